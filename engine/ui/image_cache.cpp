#include "engine/ui/image_cache.h"

#include <QMutexLocker>

#include <algorithm>

namespace orlimar::engine {

ImageCache& ImageCache::instance() {
  static ImageCache cache;
  return cache;
}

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
  if (const auto it = index_.constFind(key); it != index_.constEnd()) {
    bytes_ -= (*it)->bytes;
    entries_.erase(*it);
    index_.erase(it);
  }
  const qint64 size = image.sizeInBytes();
  if (image.isNull() || size > maxBytes_ || maxEntries_ == 0) return;
  entries_.push_front(Entry{key, image, size});
  index_.insert(key, entries_.begin());
  bytes_ += size;
  evictLocked();
}

std::optional<QImage> ImageCache::find(const QString& key) {
  QMutexLocker lock(&mutex_);
  const auto it = index_.constFind(key);
  if (it == index_.constEnd()) return std::nullopt;
  entries_.splice(entries_.begin(), entries_, *it);
  return entries_.front().image;
}

void ImageCache::remove(const QString& key) {
  QMutexLocker lock(&mutex_);
  if (const auto it = index_.constFind(key); it != index_.constEnd()) {
    bytes_ -= (*it)->bytes;
    entries_.erase(*it);
    index_.erase(it);
  }
}

void ImageCache::clear() {
  QMutexLocker lock(&mutex_);
  entries_.clear();
  index_.clear();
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

void ImageCache::evictLocked() {
  while (!entries_.empty() && (static_cast<qint64>(entries_.size()) > maxEntries_ || bytes_ > maxBytes_)) {
    bytes_ -= entries_.back().bytes;
    index_.remove(entries_.back().key);
    entries_.pop_back();
  }
}

}  // namespace orlimar::engine
