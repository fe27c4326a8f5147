/*
 * Serves thumbnail requests with one vault read per id and remembers the future, so repeated
 * requests share it. When the vault answers, the bytes go into bytes_, the host is told, and then
 * the waiters are completed. decodedThumb() turns those bytes into an image in the calling thread
 * and keeps one image per id. Invalidation, memory release and disposal raise epoch_, so an older
 * read still answers its waiters but stores nothing.
 */
#include "gallery/gallery_thumbs.h"

#include "vault/bridge/native_handles.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

namespace orlimar {

GalleryThumbnails::GalleryThumbnails(GalleryThumbHost& host, engine::Clock& clock) : host_(host) { (void)clock; }

GalleryThumbnails::~GalleryThumbnails() {
  if (!disposed_) dispose();
}

std::optional<QByteArray> GalleryThumbnails::cachedThumb(const QString& id) {
  const auto it = bytes_.constFind(id);
  if (it == bytes_.constEnd()) return std::nullopt;
  return *it;
}

std::optional<QByteArray> GalleryThumbnails::cachedVideoThumb(const QString& id) { return cachedThumb(id); }

bool GalleryThumbnails::storeThumbBytes(const QString& id, const QByteArray& bytes, bool video) {
  (void)video;
  if (disposed_ || bytes.isEmpty()) return false;
  bytes_.insert(id, bytes);
  decoded_.remove(id);
  return true;
}

void GalleryThumbnails::invalidateThumb(const QString& id) {
  ++epoch_;
  futures_.remove(id);
  bytes_.remove(id);
  decoded_.remove(id);
}

engine::Future<std::optional<QByteArray>> GalleryThumbnails::imgThumb(const QString& id, quint64 sizeBytes) {
  (void)sizeBytes;
  return read(id);
}

engine::Future<std::optional<QByteArray>> GalleryThumbnails::videoThumb(const QString& id) { return read(id); }

engine::Future<std::optional<QByteArray>> GalleryThumbnails::read(const QString& id) {
  if (disposed_) return engine::makeReadyFuture(std::optional<QByteArray>());
  if (const auto it = futures_.constFind(id); it != futures_.constEnd()) return *it;
  auto vault = host_.vault();
  if (!vault) return engine::makeReadyFuture(std::optional<QByteArray>());
  engine::Promise<std::optional<QByteArray>> promise;
  auto out = promise.future();
  futures_.insert(id, out);
  const quint64 epoch = epoch_;
  // The weak reference is tested first because the other conditions read members, which are gone
  // once the object is destroyed.
  vault->readThumbnail(id).then(nullptr, [this, alive = std::weak_ptr<bool>(alive_), id, epoch, promise, host = &host_](
                                             const engine::Future<std::optional<QByteArray>>& read) mutable {
    std::optional<QByteArray> bytes;
    if (!read.hasError()) bytes = read.result();
    if (!alive.expired() && !disposed_ && epoch == epoch_ && bytes) {
      bytes_.insert(id, *bytes);
      host->thumbnailChanged(id);
    }
    // Completed on every path, so no waiter hangs: a failed read answers none, an overtaken one
    // passes on its bytes without caching them.
    promise.setValue(bytes);
  });
  return out;
}

int GalleryThumbnails::thumbBucketFor(double logicalWidth, double devicePixelRatio) {
  const double px = logicalWidth * devicePixelRatio;
  // The upper bound is inclusive: 64 at ratio 2 is 128 px and takes 128, while 200 at ratio 2 is
  // 400 px and falls through to 256.
  for (int bucket : {48, 64, 96, 128}) {
    if (px <= bucket) return bucket;
  }
  return 256;
}

std::optional<QImage> GalleryThumbnails::decodedThumb(const QString& id, int width) {
  if (const auto it = decoded_.constFind(id); it != decoded_.constEnd() && it->width() >= std::min(width, 256))
    return *it;
  const auto bytes = bytes_.constFind(id);
  if (bytes == bytes_.constEnd()) return std::nullopt;
  QImage image = QImage::fromData(*bytes);
  if (image.isNull()) return std::nullopt;
  // Expanding makes the shorter side equal to width: 512 × 384 asked at 128 becomes about 170 ×
  // 128. Smaller images are not enlarged.
  if (image.width() > width && image.height() > width)
    image = image.scaled(width, width, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  decoded_.insert(id, image);
  return image;
}

void GalleryThumbnails::onSyncTick() {
  // Forgets requests without bytes, so the next request reads again.
  for (auto it = futures_.begin(); it != futures_.end();) {
    if (!bytes_.contains(it.key()))
      it = futures_.erase(it);
    else
      ++it;
  }
}

void GalleryThumbnails::releaseForMemoryPressure() {
  ++epoch_;
  futures_.clear();
  bytes_.clear();
  decoded_.clear();
}

void GalleryThumbnails::dispose() {
  disposed_ = true;
  ++epoch_;
  futures_.clear();
  bytes_.clear();
  decoded_.clear();
}

}  // namespace orlimar
