#pragma once

// The thumbnail pipeline of one library level: the encoded thumbnail caches
// (entry cap and byte budget, recency, epoch), the request queue that reads
// stored thumbnails in batches nearest the viewport centre, decoded images
// and pins in the application's image cache, warm prefetch around an anchor,
// repair of missing and black thumbnails, the colour backfill, hi-res cells,
// whole-file reads and the bundle that lends all of it to the viewer.
//
// UI thread only. The level (GalleryThumbHost) outlives this object; work
// that is still running when it is disposed or destroyed ends without
// touching it, and every open request completes with none.

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "vault/bridge/bridge_records.h"
#include "vault/media/media_reuse.h"
#include "vault/paged_catalog.h"

namespace orlimar {

class AppVault;

struct GalleryScrollMetrics {
  bool hasPosition = false;   // the scroll view is laid out
  double offset = 0;          // current scroll offset (px)
  double viewportHeight = 0;  // px
  double maxExtent = 0;       // maximum scroll offset (px)
};

// What the pipeline needs of its level (the screen implements it).
class GalleryThumbHost {
 public:
  virtual ~GalleryThumbHost() = default;
  virtual bool isMounted() const = 0;                   // level alive and not disposed
  virtual std::shared_ptr<AppVault> vault() const = 0;  // the level's vault
  virtual GalleryScrollMetrics scrollMetrics() const = 0;
  virtual int columns() const = 0;       // 1 in the list layout
  virtual double rowPitch() const = 0;   // cell side plus gap, or the list row height
  virtual double gridWidth() const = 0;  // 0 until laid out
  virtual bool listLayout() const = 0;
  virtual double devicePixelRatio() const = 0;
  // The paged timeline query while the paged timeline is in use, else null.
  virtual PagedCatalogQuery* pagedTimeline() const = 0;
  virtual VaultItemList shownItems() const = 0;  // never null
  virtual bool flinging() const = 0;             // velocity > 1800 px/s sampled < 120 ms ago
  virtual bool scrolling() const = 0;            // the scroll view is moving
  virtual bool inPinch() const = 0;
  virtual bool zoomAnimating() const = 0;
  virtual bool appBusy() const = 0;  // an import runs
  virtual quint64 privacyEpoch() const = 0;
  virtual int hiddenVisibility() const = 0;  // the level's hidden visibility (as its int value)
  // The level's vault is still the app's current vault, the app is unlocked
  // and not privacy-locked.
  virtual bool mayShowVault() const = 0;
  // New bytes or a new decoded image for an item: repaint its cell.
  virtual void thumbnailChanged(const QString& id) = 0;
  // A silent reload of the level (after black thumbnails were rebuilt).
  virtual engine::Future<void> refreshSilently() = 0;
  // Makes, stores and caches a fresh thumbnail from image bytes.
  virtual engine::Future<bool> makeImageThumbBytes(const QString& id, const QByteArray& bytes) = 0;
};

// The split of pending thumbnail requests around the viewport centre.
struct ThumbnailQueueWindow {
  std::vector<QString> inside;   // within the window, in request order
  std::vector<QString> batch;    // the (at most 64) nearest to the centre, nearest first
  std::vector<QString> outside;  // beyond the window or not in the order, in request order
};

// The window reaches radius = n + (n + 1) / 2 positions (n = max(visible, 1))
// on each side of `centre`. Candidates are taken in order, each id once;
// among equal distances the earlier request wins a place in the batch.
ThumbnailQueueWindow partitionThumbnailQueueWindow(qint64 centre, const std::vector<QString>& candidates,
                                                   const QHash<QString, qint64>& order, qint64 visible);

class GalleryThumbnails {
 public:
  static constexpr int kBatchSize = 64;
  static constexpr int kMaxPins = 120;
  static constexpr int kHiResFutureCap = 32;
  static constexpr qint64 kHiResByteBudget = 48LL * 1024 * 1024;
  static constexpr int kOriginalReadsShared = 32;
  static constexpr qint64 kWholeFileThumbLimit = 1024 * 1024;
  // Repair reads a whole image only up to this size.
  static constexpr qint64 kHealReadLimit = 64LL * 1024 * 1024;
  static constexpr int kHealWorkers = 2;
  static constexpr int kHealQueueCap = 96;
  static constexpr int kHealAttemptsCap = 4096;
  static constexpr int kBlackRebuildPass = 30;
  static constexpr std::chrono::milliseconds kFlingRetry{90};

  // host and clock outlive this object.
  GalleryThumbnails(GalleryThumbHost& host, engine::Clock& clock = engine::Clock::instance());
  ~GalleryThumbnails();  // = dispose() when not yet disposed
  GalleryThumbnails(const GalleryThumbnails&) = delete;
  GalleryThumbnails& operator=(const GalleryThumbnails&) = delete;

  // ---- caches (entry cap and byte budget, recency, epoch)
  void setThumbCap(int cap);  // 280, 600 or 900
  int thumbCap() const;
  // clamp(cap × 64 KiB, 24 MiB, 48 MiB), over both sides together.
  qint64 thumbByteBudget() const;
  qint64 thumbBytesTotal() const;
  quint64 thumbEpoch() const;
  std::optional<QByteArray> cachedThumb(const QString& id);       // image side; a hit counts as a use
  std::optional<QByteArray> cachedVideoThumb(const QString& id);  // video side
  // False when refused (not mounted) or evicted at once by the budget.
  // Applies the byte budget, not the entry cap: follow with a trim.
  bool storeThumbBytes(const QString& id, const QByteArray& bytes, bool video);
  void trimImageThumbCache();
  void trimVideoThumbCache();
  void invalidateThumb(const QString& id);

  // ---- requests (one native read in flight, nearest the viewport centre first)
  engine::Future<std::optional<QByteArray>> imgThumb(const QString& id, quint64 sizeBytes = 0);
  engine::Future<std::optional<QByteArray>> videoThumb(const QString& id);
  void scheduleThumbFlush(std::chrono::milliseconds delay = {});
  void dropIdleViewport();  // the shown list or the layout changed

  // ---- decoded images, pins, warm prefetch
  static int thumbBucketFor(double logicalWidth, double devicePixelRatio);
  int pinWidth() const;
  int pinCount() const;
  // Cached image thumbnails, and image thumbnail loads (finished or not).
  int imageThumbCount() const;
  int imageThumbLoads() const;
  // The item's cached thumbnail decoded at `width` px from the application's
  // image cache; when it is not decoded yet, starts the decode on the media
  // pool and answers none (thumbnailChanged(id) follows).
  std::optional<QImage> decodedThumb(const QString& id, int width);
  void unpinAllThumbs();
  void warmVisibleCenter();
  engine::Future<void> warmFromAnchor(qint64 anchor, int columns);
  void cancelWarmPrefetch();

  // ---- repair and colours
  void onItemsLoaded(const VaultItemList& items);  // adds to the colour backfill set, arms the 320 ms drain

  // ---- hi-res cells and the viewer bundle
  engine::Future<std::optional<QByteArray>> hiResImg(const QString& id);
  engine::Future<std::optional<QByteArray>> hiResDoc(const QString& id, const QString& name);
  std::optional<QByteArray> cachedHiRes(const QString& id);
  std::optional<QImage> decodedHiRes(const QString& id, int width);  // like decodedThumb
  qint64 hiResBytesTotal() const;
  std::optional<QByteArray> cachedMediaOriginal(const QString& id);
  MediaReuse mediaReuse();

  // ---- lifecycle
  void onSyncTick();                // drops futures that have no cached bytes (failed/pending reads retried)
  void releaseForMemoryPressure();  // cancels warm prefetch, unpins, clears every cache, raises the epoch
  void dispose();                   // releases everything, completes every open request and heal with none

  struct Impl;

 private:
  std::shared_ptr<Impl> d_;
};

}  // namespace orlimar
