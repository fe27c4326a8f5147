#pragma once

// How a screen that shows thumbnails lends what it already holds to the
// full-screen viewer (and to other borrowers such as the item menu preview),
// and takes back what the borrower decoded or read. Every callback of a
// bundle answers nothing once its lender says the bundle is stale.

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

#include "engine/async/future.h"
#include "vault/bridge/bridge_records.h"
#include "vault/media/display_reads.h"

namespace orlimar {

// Encoded image bytes for display, where they came from, and the width at
// which they are (or are to be) decoded.
struct MediaDisplaySource {
  QByteArray bytes;
  MediaSourceKind kind = MediaSourceKind::thumbnail;
  std::optional<int> decodeWidth;
  bool operator==(const MediaDisplaySource&) const = default;
};

struct MediaReuse {
  // Thumbnail bytes the lender holds now.
  std::function<std::optional<QByteArray>(const QString& id)> cachedThumb;
  // The best display bytes the lender holds now.
  std::function<std::optional<MediaDisplaySource>(const QString& id)> bestDisplay;
  // A hi-res load the lender has running; none when there is none.
  std::function<std::optional<engine::Future<std::optional<MediaDisplaySource>>>(const QString& id)> pendingDisplay;
  // A thumbnail load the lender has running; none when there is none.
  std::function<std::optional<engine::Future<std::optional<QByteArray>>>(const QString& id)> pendingThumb;
  // The borrower hands display bytes back.
  std::function<void(const QString& id, const MediaDisplaySource& source)> offerDisplay;
  // The borrower hands thumbnail bytes back.
  std::function<void(const VaultItem& item, const QByteArray& bytes)> offerThumb;
};

}  // namespace orlimar
