/*
 * Finds the bytes to show for an item by falling back from one vault read to the next, and decodes
 * image bytes at a wanted width on the media pool. The coroutines do the reading, and the public
 * functions turn them into engine futures.
 */
#include "vault/media/display_reads.h"

#include <QCoro/QCoroTask>

#include <algorithm>

#include "vault/bridge/native_handles.h"
#include "vault/media/derivative_image.h"
#include "vault/media/image_decode.h"
#include "vault/media/media_pool.h"

namespace orlimar {

namespace {

// Parameters are taken by value because the coroutine outlives the call that started it. A failed
// read only leads on to the next source.
QCoro::Task<std::optional<DisplayBytes>> readDisplay(std::shared_ptr<AppVault> vault, QString id,
                                                     std::function<bool()> isWanted,
                                                     std::function<engine::Future<QByteArray>()> readOriginal) {
  try {
    const std::optional<QByteArray> preview = co_await vault->readPreview(id);
    if (preview && !preview->isEmpty()) co_return DisplayBytes{*preview, MediaSourceKind::preview};
  } catch (...) {
    // no preview to show: the original is next
  }
  // Asked again after each wait, before another read starts. The caller gets the same empty answer
  // as when nothing was found.
  if (!isWanted()) co_return std::nullopt;
  try {
    QByteArray original = co_await readOriginal();
    co_return DisplayBytes{std::move(original), MediaSourceKind::original};
  } catch (...) {
    // the thumbnail is the last resort
  }
  if (!isWanted()) co_return std::nullopt;
  try {
    const std::optional<QByteArray> thumbnail = co_await vault->readThumbnail(id);
    if (thumbnail) co_return DisplayBytes{*thumbnail, MediaSourceKind::thumbnail};
  } catch (...) {
    // No thumbnail either: nothing to display.
  }
  co_return std::nullopt;
}

QCoro::Task<QByteArray> readThumbOrFull(std::shared_ptr<AppVault> vault, QString id) {
  std::optional<QByteArray> thumbnail;
  try {
    thumbnail = co_await vault->readThumbnail(id);
  } catch (...) {
    // Without a thumbnail the full image is read instead.
  }
  if (thumbnail) co_return *thumbnail;
  // Outside the try block, so a failure here reaches the caller through the future.
  co_return co_await vault->readImage(id);
}

}  // namespace

engine::Future<std::optional<DisplayBytes>> readGalleryDisplay(
    std::shared_ptr<AppVault> vault, const QString& id, std::function<bool()> isWanted,
    std::function<engine::Future<QByteArray>()> readOriginal) {
  return engine::toFuture(readDisplay(std::move(vault), id, std::move(isWanted), std::move(readOriginal)));
}

engine::Future<QByteArray> thumbOrFull(std::shared_ptr<AppVault> vault, const QString& id) {
  return engine::toFuture(readThumbOrFull(std::move(vault), id));
}

QImage decodeImageAtWidth(const QByteArray& bytes, int width) {
  // The longest side that gives this width at the image's aspect ratio.
  const std::optional<QSize> size = readEncodedImageSize(bytes);
  if (!size) throw ImageDecodeError(DecodeFailure::undecodable, QStringLiteral("unknown image format"));
  const int targetWidth = std::min(width, size->width());
  // In a portrait image the height is the longest side: 3000 × 4000 at width 512 gives (4000 × 512
  // + 1500) / 3000 = 683. The 64-bit product cannot overflow.
  const int maxSide =
      size->width() >= size->height()
          ? targetWidth
          : int(std::max<qint64>(1, (qint64(size->height()) * targetWidth + size->width() / 2) / size->width()));
  DecodeOutcome decoded =
      decodeDerivativePixels(bytes, std::max(1, maxSide), DecodeColour::device, true, DecodeLayout::display);
  // The decoder reports failure in its result; here it becomes an exception.
  if (!decoded.pixels) throw ImageDecodeError(decoded.failure, decoded.reason);
  return std::move(decoded.pixels->image);
}

engine::Future<QImage> SizedImageSource::decode() const {
  // The lambda holds its own copies, so this object may be gone before the pool runs it.
  return runOnMediaPool([bytes = bytes, width = decodeWidth] { return decodeImageAtWidth(bytes, width); });
}

SizedImageSource thumbViewer512(const QByteArray& bytes) { return {bytes, 512}; }
SizedImageSource thumb256(const QByteArray& bytes) { return {bytes, 256}; }

}  // namespace orlimar
