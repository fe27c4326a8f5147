#pragma once

// The application's shared cache of decoded images, bounded both by the
// number of entries and by bytes; the least recently used entry leaves
// first. Safe to use from any thread (decoders insert from the pool).
//
//   auto& cache = engine::ImageCache::instance();
//   if (auto hit = cache.find(key)) return *hit;
//   cache.insert(key, decoded);
//
// Pins keep an entry from eviction while a screen wants it painted at once:
//
//   ImageCache::Pin pin = cache.pin(key);              // unpins when destroyed
//   Future<QImage> image = cache.decode(key, bytes, 96, pool);
//
// A pinned entry's bytes still count against the budget; only pinned
// entries can hold the cache above its limits. clear() drops pinned entries
// and the pins themselves (a pin taken before a clear no longer counts).

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QString>
#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "engine/async/future.h"

namespace orlimar::engine {

class ImageCache {
 public:
  // Decodes encoded bytes to an image `width` px wide (never enlarged,
  // keeping the aspect ratio); throws when the bytes do not decode. Runs on
  // a pool thread.
  using Decoder = std::function<QImage(const QByteArray& bytes, int width)>;

  enum class Status { absent, pending, live };

  // Holds one pin on a key; move-only. Must not outlive its cache.
  class [[nodiscard]] Pin {
   public:
    Pin() = default;
    Pin(Pin&& other) noexcept;
    Pin& operator=(Pin&& other) noexcept;
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    ~Pin();

    bool isActive() const { return cache_ != nullptr; }
    const QString& key() const { return key_; }
    // Drops the pin now (the destructor then does nothing).
    void release();

   private:
    friend class ImageCache;
    Pin(ImageCache* cache, QString key, uint64_t epoch) : cache_(cache), key_(std::move(key)), epoch_(epoch) {}
    ImageCache* cache_ = nullptr;
    QString key_;
    uint64_t epoch_ = 0;
  };

  ImageCache() = default;
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  static ImageCache& instance();

  // Evicts at once down to the new limits (pinned entries stay).
  void setLimits(int maxEntries, qint64 maxBytes);
  int maxEntries() const;
  qint64 maxBytes() const;

  // Replaces an entry of the same key. An image larger than the byte limit
  // on its own is not kept unless its key is pinned.
  void insert(const QString& key, const QImage& image);
  // A hit counts as a use.
  std::optional<QImage> find(const QString& key);
  // Also forgets a pending decode of the key (its result is not kept).
  void remove(const QString& key);
  // Drops every entry, every pin and every pending decode's result.
  void clear();

  int count() const;
  qint64 bytes() const;

  // ---- pins
  Pin pin(const QString& key);
  bool isPinned(const QString& key) const;
  int pinnedCount() const;

  // live: decoded and held; pending: a decode() runs; absent: neither.
  Status status(const QString& key) const;

  // The key's image: at once when held (a hit counts as a use), else the
  // decode already running for the key, else a new decode of `bytes` on
  // `pool` whose result is inserted under the key and answered. A decode
  // that fails fails the future and keeps nothing. Call on the UI thread;
  // the cache must outlive the decode (the process-wide cache does).
  Future<QImage> decode(const QString& key, const QByteArray& bytes, int width, QThreadPool& pool,
                        Decoder decoder = {});

  // The default decoder: Qt's image plug-ins, orientation applied.
  static QImage decodeScaled(const QByteArray& bytes, int width);

 private:
  struct Entry {
    QString key;
    QImage image;
    qint64 bytes;
  };
  struct Pending {
    Future<QImage> future;
    uint64_t serial;
  };
  void insertLocked(const QString& key, const QImage& image);
  void eraseLocked(const QString& key);
  void evictLocked();
  void unpin(const QString& key, uint64_t epoch);
  bool finishDecode(const QString& key, uint64_t serial, const QImage* image);

  mutable QMutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  QHash<QString, std::list<Entry>::iterator> index_;
  QHash<QString, int> pins_;
  QHash<QString, Pending> pending_;
  uint64_t pinEpoch_ = 0;  // raised by clear(): older pins count no more
  uint64_t nextSerial_ = 0;
  qint64 bytes_ = 0;
  int maxEntries_ = 1000;
  qint64 maxBytes_ = 100LL * 1024 * 1024;
};

}  // namespace orlimar::engine
