#pragma once

// The application's shared cache of decoded images, bounded both by the
// number of entries and by bytes; the least recently used entry leaves
// first. Safe to use from any thread (decoders insert from the pool).
//
//   auto& cache = engine::ImageCache::instance();
//   if (auto hit = cache.find(key)) return *hit;
//   cache.insert(key, decoded);

#include <QHash>
#include <QImage>
#include <QMutex>
#include <QString>

#include <list>
#include <optional>

namespace orlimar::engine {

class ImageCache {
 public:
  ImageCache() = default;
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  static ImageCache& instance();

  // Evicts at once down to the new limits.
  void setLimits(int maxEntries, qint64 maxBytes);
  int maxEntries() const;
  qint64 maxBytes() const;

  // Replaces an entry of the same key. An image larger than the byte limit
  // on its own is not kept.
  void insert(const QString& key, const QImage& image);
  // A hit counts as a use.
  std::optional<QImage> find(const QString& key);
  void remove(const QString& key);
  void clear();

  int count() const;
  qint64 bytes() const;

 private:
  struct Entry {
    QString key;
    QImage image;
    qint64 bytes;
  };
  void evictLocked();

  mutable QMutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  QHash<QString, std::list<Entry>::iterator> index_;
  qint64 bytes_ = 0;
  int maxEntries_ = 1000;
  qint64 maxBytes_ = 100LL * 1024 * 1024;
};

}  // namespace orlimar::engine
