/*
 * Keeps decoded images in a list ordered by use, with a hash from key to list node, a hash of pin
 * counts and a hash of running decodes, all guarded by one mutex. decode() answers from the list,
 * then from a running decode, and otherwise starts a pool job that ends in finishDecode(), which
 * stores the image by the same path as insert(). Inserting, setting limits and dropping a key's
 * last pin all end in evictLocked(). Methods with the Locked suffix expect the caller to hold the
 * mutex, which is not recursive.
 */
#include "engine/ui/image_cache.h"

#include <QBuffer>
#include <QImageReader>
#include <QMutexLocker>

#include <algorithm>
#include <stdexcept>

#include "engine/async/run_on.h"

namespace orlimar::engine {

ImageCache& ImageCache::instance() {
  static ImageCache cache;
  return cache;
}

// ---- pins

ImageCache::Pin::Pin(Pin&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), key_(std::move(other.key_)), epoch_(other.epoch_) {}

ImageCache::Pin& ImageCache::Pin::operator=(Pin&& other) noexcept {
  if (this != &other) {
    release();
    cache_ = std::exchange(other.cache_, nullptr);
    key_ = std::move(other.key_);
    epoch_ = other.epoch_;
  }
  return *this;
}

ImageCache::Pin::~Pin() { release(); }

void ImageCache::Pin::release() {
  // Clearing cache_ before the call makes a second release(), or the destructor after it, find
  // null and do nothing.
  if (ImageCache* cache = std::exchange(cache_, nullptr)) cache->unpin(key_, epoch_);
}

// The key needs no entry yet: a pin taken before decode() lets the later insert pass the size
// check and survive eviction.
ImageCache::Pin ImageCache::pin(const QString& key) {
  QMutexLocker lock(&mutex_);
  ++pins_[key];
  return Pin(this, key, pinEpoch_);
}

// Example: a pin is taken at epoch 0, clear() raises the epoch to 1 and the same key is pinned
// again. Releasing the old pin returns early, so the new pin's count stays at 1.
void ImageCache::unpin(const QString& key, uint64_t epoch) {
  QMutexLocker lock(&mutex_);
  if (epoch != pinEpoch_) return;  // cleared since: the pin no longer counts
  const auto it = pins_.find(key);
  if (it == pins_.end()) return;
  if (--it.value() <= 0) {
    pins_.erase(it);
    evictLocked();  // the entry may have held the cache above its limits
  }
}

bool ImageCache::isPinned(const QString& key) const {
  QMutexLocker lock(&mutex_);
  return pins_.contains(key);
}

int ImageCache::pinnedCount() const {
  QMutexLocker lock(&mutex_);
  return static_cast<int>(pins_.size());
}

// ---- entries

void ImageCache::setLimits(int maxEntries, qint64 maxBytes) {
  QMutexLocker lock(&mutex_);
  maxEntries_ = std::max(0, maxEntries);
  maxBytes_ = std::max<qint64>(0, maxBytes);
  evictLocked();
}

int ImageCache::maxEntries() const {
  QMutexLocker lock(&mutex_);
  return maxEntries_;
}

qint64 ImageCache::maxBytes() const {
  QMutexLocker lock(&mutex_);
  return maxBytes_;
}

void ImageCache::insert(const QString& key, const QImage& image) {
  QMutexLocker lock(&mutex_);
  insertLocked(key, image);
}

void ImageCache::insertLocked(const QString& key, const QImage& image) {
  // The old entry goes before the checks below, so inserting a null or oversized image still
  // removes what the key held.
  eraseLocked(key);
  const qint64 size = image.sizeInBytes();
  if (image.isNull()) return;
  if (!pins_.contains(key) && (size > maxBytes_ || maxEntries_ == 0)) return;
  entries_.push_front(Entry{key, image, size});
  index_.insert(key, entries_.begin());
  bytes_ += size;
  // The new entry can itself be evicted here when pinned entries already use up the limits.
  evictLocked();
}

void ImageCache::eraseLocked(const QString& key) {
  if (const auto it = index_.constFind(key); it != index_.constEnd()) {
    bytes_ -= (*it)->bytes;
    entries_.erase(*it);
    index_.erase(it);
  }
}

std::optional<QImage> ImageCache::find(const QString& key) {
  QMutexLocker lock(&mutex_);
  const auto it = index_.constFind(key);
  if (it == index_.constEnd()) return std::nullopt;
  // Splicing moves the node without invalidating its iterator, so index_ needs no update.
  entries_.splice(entries_.begin(), entries_, *it);
  return entries_.front().image;
}

void ImageCache::remove(const QString& key) {
  QMutexLocker lock(&mutex_);
  eraseLocked(key);
  pending_.remove(key);
}

void ImageCache::clear() {
  QMutexLocker lock(&mutex_);
  entries_.clear();
  index_.clear();
  pins_.clear();
  pending_.clear();
  ++pinEpoch_;
  bytes_ = 0;
}

int ImageCache::count() const {
  QMutexLocker lock(&mutex_);
  return static_cast<int>(index_.size());
}

qint64 ImageCache::bytes() const {
  QMutexLocker lock(&mutex_);
  return bytes_;
}

ImageCache::Status ImageCache::status(const QString& key) const {
  QMutexLocker lock(&mutex_);
  if (index_.contains(key)) return Status::live;
  if (pending_.contains(key)) return Status::pending;
  return Status::absent;
}

void ImageCache::evictLocked() {
  // Oldest first, passing over pinned entries.
  auto it = entries_.end();
  // With a limit of 2 and d, c, a from newest to oldest, a pinned: a is passed over, c is erased,
  // and the count of 2 ends the loop. When everything left is pinned, it ends at the front with
  // the limits still exceeded.
  while (it != entries_.begin() && (static_cast<qint64>(index_.size()) > maxEntries_ || bytes_ > maxBytes_)) {
    --it;
    if (pins_.contains(it->key)) continue;
    bytes_ -= it->bytes;
    index_.remove(it->key);
    it = entries_.erase(it);
  }
}

// ---- decoding

Future<QImage> ImageCache::decode(const QString& key, const QByteArray& bytes, int width, QThreadPool& pool,
                                  Decoder decoder) {
  QMutexLocker lock(&mutex_);
  if (const auto it = index_.constFind(key); it != index_.constEnd()) {
    entries_.splice(entries_.begin(), entries_, *it);
    return makeReadyFuture(entries_.front().image);
  }
  // The lookup goes by key alone: the bytes, width and decoder of this call are not used when a
  // decode of the key already runs.
  if (const auto it = pending_.constFind(key); it != pending_.constEnd()) return it->future;
  // The serial tells apart two decodes of one key. If remove() drops decode 1 and decode 2 starts,
  // the late end of 1 finds serial 2 and leaves that pending entry alone.
  const uint64_t serial = ++nextSerial_;
  if (!decoder) decoder = &ImageCache::decodeScaled;
  Promise<QImage> promise;
  pending_.insert(key, Pending{promise.future(), serial});
  lock.unlock();
  pool.start([this, key, serial, bytes, width, decoder = std::move(decoder), promise]() mutable {
    try {
      QImage image = decoder(bytes, width);
      if (image.isNull()) throw std::runtime_error("image did not decode");
      // The cache is updated before the promise, so whoever sees the future finish no longer finds
      // this decode pending. The image is also still intact here; the next line moves it away.
      finishDecode(key, serial, &image);
      promise.setValue(std::move(image));
    } catch (...) {
      finishDecode(key, serial, nullptr);
      promise.setException(std::current_exception());
    }
  });
  return promise.future();
}

bool ImageCache::finishDecode(const QString& key, uint64_t serial, const QImage* image) {
  QMutexLocker lock(&mutex_);
  const auto it = pending_.constFind(key);
  // Removed or cleared meanwhile: the result is answered but not kept.
  if (it == pending_.constEnd() || it->serial != serial) return false;
  pending_.erase(it);
  if (image) insertLocked(key, *image);
  return true;
}

QImage ImageCache::decodeScaled(const QByteArray& bytes, int width) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  QSize size = reader.size();
  if (!size.isValid()) throw std::runtime_error("unknown image format");
  // The reader reports the stored size, before orientation is applied. For a quarter turn the
  // sides are swapped so that the width compared below is the one shown.
  if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
  if (width > 0 && size.width() > width) {
    // Rounds to the nearest pixel, in 64 bits so the product cannot overflow: 400×200 at width 100
    // gives (200 × 100 + 200) / 400 = 50. Very flat images keep at least one row.
    const int height = std::max(1, int((qint64(size.height()) * width + size.width() / 2) / size.width()));
    QSize scaled(width, height);
    // Scaling happens before the turn, so the reader wants the size in stored orientation: a shown
    // 100×200 is requested as 200×100.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) scaled.transpose();
    reader.setScaledSize(scaled);
  }
  QImage image = reader.read();
  if (image.isNull()) throw std::runtime_error("image did not decode");
  return image;
}

}  // namespace orlimar::engine
