/*
 * Declares the source of gallery thumbnails and the host interface through which it reaches the
 * vault and reports changes. A request returns a future, and its bytes are afterwards available
 * synchronously through the cached lookups and decodedThumb(). Entries leave the byte cache by
 * invalidation, memory release or disposal, each of which also raises the epoch.
 */
#pragma once

// A stand-in for the gallery's thumbnail pipeline with the pipeline's
// interface: reads stored thumbnails one item at a time, keeps their bytes
// and decodes them on the UI thread. The real pipeline replaces this file and
// gallery_thumbs_stub.cpp.

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "vault/paged_catalog.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace orlimar {

class AppVault;

struct GalleryScrollMetrics {
  bool hasPosition = false;
  double offset = 0;
  double viewportHeight = 0;
  double maxExtent = 0;
};

class GalleryThumbHost {
 public:
  virtual ~GalleryThumbHost() = default;
  virtual bool isMounted() const = 0;
  // May be null; a request then answers none at once and leaves no future behind.
  virtual std::shared_ptr<AppVault> vault() const = 0;
  virtual GalleryScrollMetrics scrollMetrics() const = 0;
  virtual int columns() const = 0;
  virtual double rowPitch() const = 0;
  virtual double gridWidth() const = 0;
  virtual bool listLayout() const = 0;
  virtual double devicePixelRatio() const = 0;
  virtual PagedCatalogQuery* pagedTimeline() const = 0;
  virtual VaultItemList shownItems() const = 0;
  virtual bool flinging() const = 0;
  virtual bool scrolling() const = 0;
  virtual bool inPinch() const = 0;
  virtual bool zoomAnimating() const = 0;
  virtual bool appBusy() const = 0;
  virtual quint64 privacyEpoch() const = 0;
  virtual int hiddenVisibility() const = 0;
  virtual bool mayShowVault() const = 0;
  virtual void thumbnailChanged(const QString& id) = 0;
  virtual engine::Future<void> refreshSilently() = 0;
  virtual engine::Future<bool> makeImageThumbBytes(const QString& id, const QByteArray& bytes) = 0;
};

// Keeps a reference to the host, which must therefore outlive it. After dispose() requests answer
// none and stores are refused.
class GalleryThumbnails {
 public:
  GalleryThumbnails(GalleryThumbHost& host, engine::Clock& clock = engine::Clock::instance());
  ~GalleryThumbnails();

  void setThumbCap(int cap) { cap_ = cap; }
  int thumbCap() const { return cap_; }
  quint64 thumbEpoch() const { return epoch_; }
  std::optional<QByteArray> cachedThumb(const QString& id);
  std::optional<QByteArray> cachedVideoThumb(const QString& id);
  bool storeThumbBytes(const QString& id, const QByteArray& bytes, bool video);
  void trimImageThumbCache() {}
  void trimVideoThumbCache() {}
  void invalidateThumb(const QString& id);

  engine::Future<std::optional<QByteArray>> imgThumb(const QString& id, quint64 sizeBytes = 0);
  engine::Future<std::optional<QByteArray>> videoThumb(const QString& id);
  // Does nothing, because a request starts its read itself and there is no queue to flush.
  void scheduleThumbFlush(std::chrono::milliseconds delay = {}) { (void)delay; }
  void dropIdleViewport() {}

  static int thumbBucketFor(double logicalWidth, double devicePixelRatio);
  // The largest width that thumbBucketFor() returns.
  int pinWidth() const { return 256; }
  std::optional<QImage> decodedThumb(const QString& id, int width);
  void unpinAllThumbs() {}
  void warmVisibleCenter() {}
  void cancelWarmPrefetch() {}

  void onItemsLoaded(const VaultItemList& items) { (void)items; }

  void onSyncTick();
  void releaseForMemoryPressure();
  void dispose();

 private:
  engine::Future<std::optional<QByteArray>> read(const QString& id);

  GalleryThumbHost& host_;
  int cap_ = 280;
  // Copied when a read starts and compared when it lands; a difference means the bytes must not be
  // cached.
  quint64 epoch_ = 0;
  bool disposed_ = false;
  // Finished futures stay here too, so an id that answered none is not read again until
  // onSyncTick() or an invalidation removes it.
  QHash<QString, engine::Future<std::optional<QByteArray>>> futures_;
  QHash<QString, QByteArray> bytes_;
  QHash<QString, QImage> decoded_;
  // Its value is not read. Continuations hold a weak reference, and its expiry tells them that the
  // object is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orlimar
