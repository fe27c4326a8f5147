#pragma once

// Which stored bytes stand for a catalog item in the visual index: its thumbnail when it has one,
// else for images a browsing preview or the full image, and nothing for everything else.
//
//   auto bytes = co_await readIndexImage(vault, id);   // none: the item cannot be embedded
//
// Items that only a thumbnail can show (videos, text files, PDFs) and have none yet fail with
// IndexImagePending, so they are tried again later instead of being remembered as failed.

#include "engine/async/future.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

namespace orlimar {

class AppVault;

class IndexImagePending : public std::runtime_error {
 public:
  IndexImagePending() : std::runtime_error("Index image is awaiting a thumbnail") {}
};

// Whether the first bytes of an item carry the signature of a raster image format.
bool rasterHeader(const QByteArray& head);

// The bytes to embed for item id, or none. Errors of the vault reads propagate.
engine::Future<std::optional<QByteArray>> readIndexImage(std::shared_ptr<AppVault> vault, const QString& id);

}  // namespace orlimar
