#pragma once

// How screens read the stored derivatives for display. A missing derivative
// is made up for by the next source in a fixed order; nothing here produces
// derivatives.

#include <QByteArray>
#include <QImage>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "engine/async/future.h"

namespace orlimar {

class AppVault;

// Where display bytes came from.
enum class MediaSourceKind { preview, original, thumbnail };

struct DisplayBytes {
  QByteArray bytes;
  MediaSourceKind kind = MediaSourceKind::original;
  bool operator==(const DisplayBytes&) const = default;
};

// The best bytes for a large gallery tile: the stored preview, else the
// original (through readOriginal), else the stored thumbnail. isWanted tells
// whether the caller still needs the answer; once it says no, nothing more
// is read and the answer is none. Never fails.
engine::Future<std::optional<DisplayBytes>> readGalleryDisplay(
    std::shared_ptr<AppVault> vault, const QString& id, std::function<bool()> isWanted,
    std::function<engine::Future<QByteArray>()> readOriginal);

// The stored thumbnail, else the whole item (small items have no stored
// thumbnail). Fails only when reading the whole item fails.
engine::Future<QByteArray> thumbOrFull(std::shared_ptr<AppVault> vault, const QString& id);

// Encoded image bytes that are to be shown decoded at a fixed width (height
// by aspect ratio, never enlarged).
struct SizedImageSource {
  QByteArray bytes;
  int decodeWidth = 0;

  // The decoded image, on the media pool; fails with ImageDecodeError.
  engine::Future<QImage> decode() const;
};

// The bytes decoded `width` px wide (height by aspect ratio, never
// enlarged), orientation applied, laid out for drawing (DecodeLayout::display);
// HEIF through libheif. Synchronous and thread-safe (run it on the media
// pool); throws ImageDecodeError.
QImage decodeImageAtWidth(const QByteArray& bytes, int width);

// For the viewer's placeholders, film strip and preloading.
SizedImageSource thumbViewer512(const QByteArray& bytes);
// For the map's cluster tiles.
SizedImageSource thumb256(const QByteArray& bytes);

}  // namespace orlimar
