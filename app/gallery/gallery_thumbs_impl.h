#pragma once

// The private state of GalleryThumbnails, shared by its source files.
//
// Coroutines never hold the state across a wait: they carry a weak
// reference and take it again after every co_await (live()), so a level
// that was disposed or destroyed meanwhile is never touched.

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>

#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "engine/async/future.h"
#include "engine/ui/image_cache.h"
#include "engine/ui/ordered_map.h"
#include "gallery/gallery_thumbs.h"
#include "vault/media/display_reads.h"
#include "vault/media_kinds.h"

namespace orlimar {

using ThumbResult = std::optional<QByteArray>;
using ThumbFuture = engine::Future<ThumbResult>;
using ThumbCompleter = engine::Promise<ThumbResult>;

// Cached encoded bytes with what is known about them: where they came from
// (none: a stored thumbnail), a serial that names these very bytes in the
// image cache, and the widths they were decoded at.
struct CachedBytes {
  QByteArray bytes;
  std::optional<MediaSourceKind> tag;
  quint64 serial = 0;
  QSet<int> requested;  // widths a decode was started for
  QSet<int> decoded;    // widths that decoded at least once
  QSet<int> failed;     // widths that did not decode
};

enum class CacheSide { image, video, hiRes };

struct GalleryThumbnails::Impl : std::enable_shared_from_this<GalleryThumbnails::Impl> {
  Impl(GalleryThumbHost& h, engine::Clock& c) : host(h), clock(c) {}

  GalleryThumbHost& host;
  engine::Clock& clock;
  std::unique_ptr<QObject> context = std::make_unique<QObject>();  // continuations die with it
  bool disposed = false;

  // ---- caches
  engine::OrderedMap<ThumbFuture> imgFutures, videoFutures;
  engine::OrderedMap<CachedBytes> imgBytes, videoBytes;
  engine::OrderedMap<bool> thumbLru;  // value: video side
  qint64 thumbBytesTotal = 0;
  int thumbCap = 280;
  quint64 thumbEpoch = 0;

  // ---- requests
  engine::OrderedMap<ThumbCompleter> queue, parked;
  QSet<QString> inFlight;
  bool flushScheduled = false;
  bool flushRunning = false;
  engine::TimerHandle flushTimer;
  struct IdleViewport {
    std::shared_ptr<const void> revision;
    qint64 centre;
    qint64 visible;
    bool operator==(const IdleViewport&) const = default;
  };
  std::optional<IdleViewport> idleViewport;
  VaultItemList orderList;  // the list the cached order map was built from
  std::shared_ptr<const QHash<QString, qint64>> orderListMap;

  // ---- pins and warm prefetch
  struct PinnedDecode {
    int width;
    quint64 serial;
    engine::ImageCache::Pin pin;
  };
  engine::OrderedMap<PinnedDecode> pins;
  struct WarmKey {
    const void* source;
    quint64 openGeneration;
    quint64 exclusionRevision;
    quint64 epoch;
    qint64 anchor;
    int columns;
    int pinWidth;
    bool operator==(const WarmKey&) const = default;
  };
  quint64 warmGen = 0;
  std::optional<WarmKey> warmKey;
  engine::Future<void> warmFuture;

  // ---- repair and colours
  std::deque<QString> healQueue;
  engine::OrderedMap<ThumbCompleter> healWaiters;
  QHash<QString, quint64> healSizes;
  int healRunning = 0;
  engine::OrderedMap<bool> healAttempted;
  engine::OrderedMap<bool> blackRebuildTried;
  engine::OrderedMap<bool> colorPending;
  engine::TimerHandle colorTimer;
  bool colorRunning = false;

  // ---- hi-res
  engine::OrderedMap<ThumbFuture> hiResImgFutures, hiResDocFutures;
  // The reads behind hiResImgFutures while they run, with the kind of bytes
  // they answer: what the viewer borrows of a read in flight.
  engine::OrderedMap<engine::Future<std::optional<DisplayBytes>>> hiResReads;
  engine::OrderedMap<CachedBytes> hiResBytes;
  engine::OrderedMap<bool> hiResLru;  // value: document render
  qint64 hiResBytesTotal = 0;
  engine::OrderedMap<engine::Future<QByteArray>> originalReads;

  // The state when it is still in use by a mounted-or-not, undisposed level.
  static Impl* live(const std::weak_ptr<Impl>& weak) {
    const auto strong = weak.lock();
    return strong && !strong->disposed ? strong.get() : nullptr;
  }
  bool mounted() const { return !disposed && host.isMounted(); }
  std::weak_ptr<Impl> weak() { return weak_from_this(); }
  void spawn(QCoro::Task<> task, const char* label);

  // caches
  qint64 byteBudget() const;
  engine::OrderedMap<CachedBytes>& bytesOf(CacheSide side);
  CachedBytes* entryFor(CacheSide side, const QString& id, quint64 serial);
  std::optional<QByteArray> cachedThumb(const QString& id, bool video);
  bool storeThumbBytes(const QString& id, const QByteArray& bytes, bool video, std::optional<MediaSourceKind> tag);
  void removeThumbBytes(const QString& id, bool video);
  void trimThumbByteCache();
  void evictThumbCacheEntry(const QString& id, bool video);
  void trimThumbCache(bool video);
  void releaseThumbConsumer(const QString& id);
  void invalidateThumb(const QString& id);
  void storeFetched(const QString& id, const QByteArray& bytes, bool video, std::optional<MediaSourceKind> tag);
  void dropDecoded(const QString& id, const CachedBytes& entry);
  void releaseCaches();

  // requests
  ThumbFuture request(const QString& id, bool video, quint64 sizeBytes);
  ThumbFuture requestSidecar(const QString& id);
  void scheduleThumbFlush(std::chrono::milliseconds delay);
  std::shared_ptr<const void> orderRevision();
  std::shared_ptr<const QHash<QString, qint64>> orderMap(qint64& total);
  std::pair<qint64, qint64> thumbnailViewport(qint64 total) const;

  // decoded images and pins
  int pinWidth() const;
  std::optional<int> gridDecodeWidth() const;
  static QString decodeKey(const QString& id, quint64 serial, int width);
  bool hasDecoded(const QString& id, const CachedBytes& entry, int width) const;
  void pinThumb(const QString& id, CacheSide side, int width);
  void removePin(const QString& id) { pins.remove(id); }
  engine::Future<QImage> startDecode(const QString& id, CacheSide side, CachedBytes& entry, int width);
  std::optional<QImage> decoded(const QString& id, CacheSide side, int width);
  void warmOne(const VaultItem& item, bool video, int width);

  // repair and colours
  ThumbFuture healMissingThumb(const QString& id, quint64 sizeBytes);
  void pumpHealQueue();
  void trimHealAttempts();
  void scheduleColorBackfill(std::chrono::milliseconds delay);

  // hi-res and whole-file reads
  std::optional<QByteArray> cachedHiRes(const QString& id);
  void storeHiResBytes(const QString& id, const QByteArray& bytes, bool document, MediaSourceKind kind);
  void removeHiResBytes(const QString& id);
  void trimHiRes();
  std::optional<QByteArray> cachedMediaOriginal(const QString& id) const;
  engine::Future<QByteArray> readMediaOriginal(const QString& id);
  MediaDisplaySource displaySource(const QString& id, const CachedBytes& entry) const;

  void dispose();
};

// Names cached bytes in the shared image cache; unique in the process, so
// new bytes of an item never meet the decodes of its old bytes.
quint64 nextBytesSerial();

// Answers once the event loop had a turn (queued work and input ran).
engine::Future<void> nextTurn();

}  // namespace orlimar
