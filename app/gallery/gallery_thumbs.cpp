/*
 * Loads, caches and decodes the thumbnails of a level. A request puts a future into the map of its
 * side and a completer into the queue; a flush reads the queue in batches nearest to the viewport,
 * and completeRequest stores the bytes, falling back to the whole file or a healed thumbnail.
 * Stored bytes are decoded per width and pinned. Coroutines hold only a weak pointer and look the
 * Impl up again after each wait. Serials, epochs and generations make late results recognisable,
 * so they are dropped instead of stored.
 */
#include "gallery/gallery_thumbs.h"

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>

#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "gallery/gallery_thumbs_impl.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/display_reads.h"
#include "vault/media/media_pool.h"
#include "vault/vault_errors.h"

namespace orlimar {

using std::chrono::milliseconds;

namespace {

constexpr int kThumbBuckets[] = {48, 64, 96, 128, 256};
constexpr qint64 kThumbBudgetPerEntry = 64 * 1024;
constexpr qint64 kThumbBudgetFloor = 24LL * 1024 * 1024;
constexpr qint64 kThumbBudgetCeiling = 48LL * 1024 * 1024;
constexpr double kCellGap = 1.5;
constexpr double kGridPadding = 4;
constexpr int kWarmYieldEvery = 60;

// A width of 400 with 5 columns loses 4 for padding and 6 for four gaps, which leaves 78 per cell.
double cellWidth(double gridWidth, int columns) {
  return (gridWidth - kGridPadding - (columns - 1) * kCellGap) / columns;
}

// Place of the viewport's middle in the whole content. With a maximum offset of 9200 and a height
// of 800 it is 0.04 at the top and 0.96 at the bottom, not 0 and 1. Content without any extent
// gives 0.
double scrollFraction(const GalleryScrollMetrics& m) {
  const double denominator = m.maxExtent + m.viewportHeight;
  if (denominator <= 0) return 0;
  return std::clamp((m.offset + m.viewportHeight / 2) / denominator, 0.0, 1.0);
}

}  // namespace

// Starts at 1 and is shared by the whole process. Each stored entry gets a fresh number, so bytes
// that replace others under the same id are told apart from them.
quint64 nextBytesSerial() {
  static std::atomic<quint64> serial{0};
  return ++serial;
}

// ---- the window partition

ThumbnailQueueWindow partitionThumbnailQueueWindow(qint64 centre, const std::vector<QString>& candidates,
                                                   const QHash<QString, qint64>& order, qint64 visible) {
  const qint64 n = std::max<qint64>(visible, 1);
  // One and a half times the visible count, rounded up: 24 visible items give a radius of 36, 5
  // give 8. Anything farther from the centre is left to wait.
  const qint64 radius = n + (n + 1) / 2;
  struct Ranked {
    qint64 distance;
    qint64 order;
    QString id;
    // Nearest first; at equal distance the earlier candidate wins. Positions are unique, so the
    // set never takes two ids for the same entry.
    bool operator<(const Ranked& o) const { return distance != o.distance ? distance < o.distance : order < o.order; }
  };
  ThumbnailQueueWindow out;
  std::set<Ranked> batch;
  QSet<QString> seen;
  qint64 position = 0;
  for (const QString& id : candidates) {
    if (seen.contains(id)) continue;
    seen.insert(id);
    ++position;
    const auto it = order.constFind(id);
    // An id that the current order does not know gets -1 and goes outside, like one that is too
    // far away.
    const qint64 distance = it == order.constEnd() ? -1 : std::llabs(*it - centre);
    if (distance < 0 || distance > radius) {
      out.outside.push_back(id);
      continue;
    }
    out.inside.push_back(id);
    Ranked ranked{distance, position, id};
    if (static_cast<int>(batch.size()) < GalleryThumbnails::kBatchSize) {
      // The set holds the best candidates so far. Once it is full, a nearer one pushes out the
      // farthest, so the batch comes out sorted by distance without sorting all candidates.
      batch.insert(std::move(ranked));
    } else if (ranked < *std::prev(batch.end())) {
      batch.erase(std::prev(batch.end()));
      batch.insert(std::move(ranked));
    }
  }
  for (const Ranked& r : batch) out.batch.push_back(r.id);
  return out;
}

// ---- caches

void GalleryThumbnails::Impl::spawn(QCoro::Task<> task, const char* label) {
  engine::spawn(context.get(), std::move(task), QString::fromLatin1(label));
}

qint64 GalleryThumbnails::Impl::byteBudget() const {
  return std::clamp<qint64>(qint64(thumbCap) * kThumbBudgetPerEntry, kThumbBudgetFloor, kThumbBudgetCeiling);
}

engine::OrderedMap<CachedBytes>& GalleryThumbnails::Impl::bytesOf(CacheSide side) {
  switch (side) {
    case CacheSide::image:
      return imgBytes;
    case CacheSide::video:
      return videoBytes;
    case CacheSide::hiRes:
      break;
  }
  return hiResBytes;
}

// Finds the entry only if it still holds the bytes with this serial. Code that comes back after a
// wait uses it to notice that the entry was evicted or replaced.
CachedBytes* GalleryThumbnails::Impl::entryFor(CacheSide side, const QString& id, quint64 serial) {
  CachedBytes* entry = bytesOf(side).find(id);
  return entry && entry->serial == serial ? entry : nullptr;
}

std::optional<QByteArray> GalleryThumbnails::Impl::cachedThumb(const QString& id, bool video) {
  auto& bytes = video ? videoBytes : imgBytes;
  const CachedBytes* entry = bytes.find(id);
  if (!entry) return std::nullopt;
  // A hit counts as use in all three orders. The caps evict by the futures and the bytes, the byte
  // budget by thumbLru; an order left out would throw away a thumbnail that is in use.
  bytes.touch(id);
  (video ? videoFutures : imgFutures).touch(id);
  thumbLru.put(id, video);
  return entry->bytes;
}

bool GalleryThumbnails::Impl::storeThumbBytes(const QString& id, const QByteArray& bytes, bool video,
                                              std::optional<MediaSourceKind> tag) {
  if (!mounted()) return false;
  // The old bytes go first, so that their size leaves the total and their decoded images are
  // dropped under the old serial.
  removeThumbBytes(id, video);
  const quint64 serial = nextBytesSerial();
  (video ? videoBytes : imgBytes).put(id, CachedBytes{bytes, tag, serial, {}, {}, {}});
  thumbLru.put(id, video);
  thumbBytesTotal += bytes.size();
  trimThumbByteCache();
  // The trim may have evicted the new entry itself, when it alone exceeds the budget. The caller
  // then learns that nothing was stored.
  return entryFor(video ? CacheSide::video : CacheSide::image, id, serial) != nullptr;
}

void GalleryThumbnails::Impl::removeThumbBytes(const QString& id, bool video) {
  std::optional<CachedBytes> removed = (video ? videoBytes : imgBytes).take(id);
  thumbLru.remove(id);
  if (!removed) return;
  thumbBytesTotal = std::max<qint64>(0, thumbBytesTotal - removed->bytes.size());
  dropDecoded(id, *removed);
}

void GalleryThumbnails::Impl::dropDecoded(const QString& id, const CachedBytes& entry) {
  auto& cache = engine::ImageCache::instance();
  // Goes by the requested widths, not the decoded ones, so decodes that have not finished are
  // removed as well.
  for (int width : entry.requested) cache.remove(decodeKey(id, entry.serial, width));
}

void GalleryThumbnails::Impl::trimThumbByteCache() {
  const qint64 budget = byteBudget();
  while (thumbBytesTotal > budget && !thumbLru.empty()) {
    const QString id = thumbLru.oldestKey();
    evictThumbCacheEntry(id, *thumbLru.find(id));
  }
}

// The future has to go before releaseThumbConsumer, which keeps the completer as long as either
// side still lists the id.
void GalleryThumbnails::Impl::evictThumbCacheEntry(const QString& id, bool video) {
  (video ? videoFutures : imgFutures).remove(id);
  removeThumbBytes(id, video);
  removePin(id);
  releaseThumbConsumer(id);
}

void GalleryThumbnails::Impl::trimThumbCache(bool video) {
  // The cap holds for the futures and the bytes of a side separately.
  auto& futures = video ? videoFutures : imgFutures;
  auto& bytes = video ? videoBytes : imgBytes;
  while (futures.size() > thumbCap) evictThumbCacheEntry(futures.oldestKey(), video);
  while (bytes.size() > thumbCap) evictThumbCacheEntry(bytes.oldestKey(), video);
  trimThumbByteCache();
}

// Ends a waiting read that nobody wants any more. An id in flight is left to the flush, which
// completes it when its batch returns.
void GalleryThumbnails::Impl::releaseThumbConsumer(const QString& id) {
  if (imgFutures.contains(id) || videoFutures.contains(id) || inFlight.contains(id)) return;
  std::optional<ThumbCompleter> completer = queue.take(id);
  if (!completer) completer = parked.take(id);
  if (completer) completer->setValue(std::nullopt);  // no-op when already completed
}

// Forgets an id on both sides and in the hi-res caches. A request under way no longer finds its
// own future in the map, so its late bytes are not stored, and the raised epoch ends a running
// warm prefetch.
void GalleryThumbnails::Impl::invalidateThumb(const QString& id) {
  originalReads.remove(id);
  ++thumbEpoch;
  imgFutures.remove(id);
  videoFutures.remove(id);
  removeThumbBytes(id, false);
  removeThumbBytes(id, true);
  removePin(id);
  hiResImgFutures.remove(id);
  hiResDocFutures.remove(id);
  removeHiResBytes(id);
}

void GalleryThumbnails::Impl::storeFetched(const QString& id, const QByteArray& bytes, bool video,
                                           std::optional<MediaSourceKind> tag) {
  if (!storeThumbBytes(id, bytes, video, tag)) return;
  trimThumbCache(video);
  // trimThumbCache can evict the entry just stored; pinning and announcing it would then refer to
  // bytes that are gone.
  if (!(video ? videoBytes : imgBytes).contains(id)) return;
  pinThumb(id, video ? CacheSide::video : CacheSide::image, pinWidth());
  host.thumbnailChanged(id);
}

void GalleryThumbnails::Impl::releaseCaches() {
  // Comes before the maps are cleared, because the keys of the decoded images are built from the
  // serials and widths in the entries.
  for (auto* side : {&imgBytes, &videoBytes, &hiResBytes})
    for (const auto& [id, entry] : *side) dropDecoded(id, entry);
  imgFutures.clear();
  imgBytes.clear();
  videoFutures.clear();
  videoBytes.clear();
  thumbLru.clear();
  thumbBytesTotal = 0;
  hiResImgFutures.clear();
  hiResReads.clear();
  ++thumbEpoch;
  originalReads.clear();
  hiResDocFutures.clear();
  hiResBytes.clear();
  hiResLru.clear();
  hiResBytesTotal = 0;
}

// ---- requests

namespace {

QCoro::Task<> completeRequest(std::weak_ptr<GalleryThumbnails::Impl> weak, QString id, bool video, quint64 sizeBytes,
                              ThumbFuture sidecar, ThumbFuture mine, ThumbCompleter out) {
  using Impl = GalleryThumbnails::Impl;
  // Compares the future itself, not just the id: after an eviction and a new request the id is
  // listed again, but for someone else's future.
  const auto stillMine = [&](Impl* s) { return s && (video ? s->videoFutures : s->imgFutures).holds(id, mine); };
  ThumbResult bytes;
  try {
    bytes = co_await sidecar;
  } catch (...) {
    // A failed batch: forget this future so the next build asks again.
    if (Impl* s = Impl::live(weak); stillMine(s)) {
      (video ? s->videoFutures : s->imgFutures).remove(id);
      s->releaseThumbConsumer(id);
    }
    out.setValue(std::nullopt);
    co_return;
  }
  Impl* s = Impl::live(weak);
  // Past this block the Impl is alive, the id is an image without a stored thumbnail and the
  // request is still current. A result that is no longer current is still delivered to its waiter,
  // only not stored.
  if (bytes || video || !stillMine(s)) {
    if (bytes && stillMine(s)) s->storeFetched(id, *bytes, video, std::nullopt);
    out.setValue(bytes);
    co_return;
  }
  if (sizeBytes > 0 && qint64(sizeBytes) <= GalleryThumbnails::kWholeFileThumbLimit) {
    // Small images get no stored thumbnail: the whole file serves as one.
    ThumbResult whole;
    try {
      whole = co_await s->readMediaOriginal(id);
    } catch (...) {
      // A failed read counts as no thumbnail. Unlike after a failed batch, the future stays in the
      // map, so the id is not asked again before onSyncTick drops it.
      whole = std::nullopt;
    }
    s = Impl::live(weak);
    if (whole && stillMine(s)) s->storeFetched(id, *whole, false, MediaSourceKind::original);
    out.setValue(whole);
    co_return;
  }
  const ThumbResult healed = co_await s->healMissingThumb(id, sizeBytes);
  s = Impl::live(weak);
  if (healed && stillMine(s)) s->storeFetched(id, *healed, false, std::nullopt);
  out.setValue(healed);
}

}  // namespace

// Callers asking for the same id and side share one future, finished or not. The cachedThumb call
// is made only to mark the bytes as used.
ThumbFuture GalleryThumbnails::Impl::request(const QString& id, bool video, quint64 sizeBytes) {
  auto& futures = video ? videoFutures : imgFutures;
  if (const ThumbFuture* pending = futures.find(id)) {
    const ThumbFuture future = *pending;
    futures.touch(id);
    cachedThumb(id, video);
    return future;
  }
  if (disposed) return engine::makeReadyFuture(ThumbResult());
  ThumbCompleter out;
  const ThumbFuture mine = out.future();
  const ThumbFuture sidecar = requestSidecar(id);
  futures.put(id, mine);
  // Trimming follows the put, so the new future is the youngest and, with a cap of at least 1, is
  // not the one evicted.
  trimThumbCache(video);
  spawn(completeRequest(weak(), id, video, sizeBytes, sidecar, mine, out), "gallery.thumbs.request");
  return mine;
}

// The queue and the parked map are both searched first, so the image and video side of an id share
// one completer and the id is read once. A parked id stays parked until a flush finds it near the
// viewport.
ThumbFuture GalleryThumbnails::Impl::requestSidecar(const QString& id) {
  ThumbCompleter completer;
  if (const ThumbCompleter* queued = queue.find(id))
    completer = *queued;
  else if (const ThumbCompleter* waiting = parked.find(id))
    completer = *waiting;
  else
    queue.put(id, completer);
  scheduleThumbFlush(milliseconds(0));
  return completer.future();
}

namespace {

QCoro::Task<> flushThumbRequests(std::weak_ptr<GalleryThumbnails::Impl> weak) {
  using Impl = GalleryThumbnails::Impl;
  Impl* s = Impl::live(weak);
  if (!s) co_return;
  s->flushScheduled = false;
  if (s->flushRunning || (s->queue.empty() && s->parked.empty())) co_return;
  if (s->host.flinging()) {
    s->scheduleThumbFlush(GalleryThumbnails::kFlingRetry);
    co_return;
  }
  qint64 total = 0;
  auto revision = s->orderRevision();
  auto order = s->orderMap(total);
  auto [centre, visible] = s->thumbnailViewport(total);
  // With only parked ids left and the same order, centre and visible count as at the last
  // fruitless pass, a new partition would park them all again.
  if (s->queue.empty() && s->idleViewport == Impl::IdleViewport{revision, centre, visible}) co_return;

  s->flushRunning = true;
  std::exception_ptr failure;
  try {
    while (s->mounted() && (!s->queue.empty() || !s->parked.empty())) {
      if (s->host.flinging()) break;
      // The order map is fetched again only when the revision pointer changes. The local copy
      // keeps the old object alive, so a new list can't turn up at the same address and pass for
      // the old one.
      if (auto now = s->orderRevision(); now != revision) {
        revision = std::move(now);
        order = s->orderMap(total);
      }
      std::tie(centre, visible) = s->thumbnailViewport(total);
      std::vector<QString> candidates;
      candidates.reserve(size_t(s->queue.size() + s->parked.size()));
      for (const auto& [id, completer] : s->queue)
        if (!s->inFlight.contains(id)) candidates.push_back(id);
      for (const auto& [id, completer] : s->parked) candidates.push_back(id);
      const ThumbnailQueueWindow window = partitionThumbnailQueueWindow(centre, candidates, *order, visible);
      // Ids that scrolled away move from the queue to the parked map and those that came near move
      // back. Their completers move along, so the waiters notice nothing.
      for (const QString& id : window.outside)
        if (auto completer = s->queue.take(id)) s->parked.put(id, std::move(*completer));
      for (const QString& id : window.inside)
        if (auto completer = s->parked.take(id)) s->queue.put(id, std::move(*completer));
      std::vector<QString> ids;
      for (const QString& id : window.batch)
        if (s->queue.contains(id) && !s->inFlight.contains(id)) ids.push_back(id);
      if (ids.empty()) {
        s->idleViewport = Impl::IdleViewport{revision, centre, visible};
        break;
      }
      s->idleViewport.reset();
      for (const QString& id : ids) s->inFlight.insert(id);
      std::vector<ThumbResult> results;
      std::exception_ptr batchError;
      try {
        const std::shared_ptr<AppVault> vault = s->host.vault();
        // Handled like a failed batch: the completers get the exception and completeRequest
        // forgets the futures, so a later build can ask again.
        if (!vault) throw VaultStateError(QStringLiteral("no vault"));
        results = co_await vault->readThumbnails(ids);
      } catch (...) {
        batchError = std::current_exception();
      }
      s = Impl::live(weak);
      if (!s) co_return;  // disposed: every request was completed with none
      for (size_t i = 0; i < ids.size(); ++i) {
        s->inFlight.remove(ids[i]);
        std::optional<ThumbCompleter> completer = s->queue.take(ids[i]);
        // The completer may have been taken away during the read, in which case the result has no
        // receiver.
        if (!completer || completer->isFinished()) continue;
        if (batchError)
          completer->setException(batchError);
        else
          completer->setValue(i < results.size() ? results[i] : std::nullopt);
      }
      // Gives the event loop a turn between batches, so the completions and the input get handled
      // before the next read is chosen.
      co_await engine::nextTurn();
      s = Impl::live(weak);
      if (!s) co_return;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  s = Impl::live(weak);
  if (!s) co_return;
  // Must be reset before scheduleThumbFlush, which returns at once while a flush runs. The
  // reschedule covers a queue left over when a fling broke the loop.
  s->flushRunning = false;
  if (s->mounted() && !s->queue.empty())
    s->scheduleThumbFlush(s->host.flinging() ? GalleryThumbnails::kFlingRetry : milliseconds(0));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void GalleryThumbnails::Impl::scheduleThumbFlush(milliseconds delay) {
  // One flush at a time. Requests made during a flush are picked up by its loop, and those made
  // during the delay after a fling wait for that timer instead of starting a flush of their own.
  if (flushScheduled || flushRunning || disposed) return;
  flushScheduled = true;
  auto run = [weak = weak()] {
    Impl* s = live(weak);
    if (!s) return;
    if (!s->mounted()) {
      // Normally the flush clears this flag itself; when it is not started the flag has to be
      // cleared here, or no flush could be scheduled again.
      s->flushScheduled = false;
      return;
    }
    s->spawn(flushThumbRequests(weak), "gallery.thumbs.flush");
  };
  if (delay <= milliseconds(0))
    QMetaObject::invokeMethod(context.get(), std::move(run), Qt::QueuedConnection);
  else
    flushTimer = clock.singleShot(delay, std::move(run));
}

std::shared_ptr<const void> GalleryThumbnails::Impl::orderRevision() {
  if (PagedCatalogQuery* query = host.pagedTimeline()) return query->loadedIndexById();
  return host.shownItems();
}

std::shared_ptr<const QHash<QString, qint64>> GalleryThumbnails::Impl::orderMap(qint64& total) {
  if (PagedCatalogQuery* query = host.pagedTimeline()) {
    total = query->total();
    return query->loadedIndexById();
  }
  const VaultItemList items = host.shownItems();
  total = items ? qint64(items->size()) : 0;
  // The index map is rebuilt only for a different list object. Holding on to orderList keeps the
  // pointer comparison meaningful.
  if (items != orderList || !orderListMap) {
    auto map = std::make_shared<QHash<QString, qint64>>();
    if (items) {
      map->reserve(qsizetype(items->size()));
      for (size_t i = 0; i < items->size(); ++i) map->insert((*items)[i].id, qint64(i));  // later duplicates win
    }
    orderList = items;
    orderListMap = std::move(map);
  }
  return orderListMap;
}

std::pair<qint64, qint64> GalleryThumbnails::Impl::thumbnailViewport(qint64 total) const {
  const int cols = std::max(host.columns(), 1);
  // Without a scroll position the top is assumed, with eight rows: 24 items at 3 columns. With
  // one, a height of 800 and a pitch of 130 give 7 rows, so 21 items, and a fraction of 0.04 of
  // 1000 items puts the centre at 40.
  qint64 visible = qint64(cols) * 8;
  qint64 centre = 0;
  const GalleryScrollMetrics m = host.scrollMetrics();
  if (m.hasPosition && total > 0) {
    const double pitch = host.rowPitch();
    if (pitch > 0 && m.viewportHeight > 0)
      visible = std::max<qint64>(cols, qint64(cols) * qint64(std::ceil(m.viewportHeight / pitch)));
    centre = std::llround(scrollFraction(m) * double(total - 1));
  }
  return {centre, visible};
}

// ---- decoded images and pins

int GalleryThumbnails::thumbBucketFor(double logicalWidth, double devicePixelRatio) {
  // The smallest bucket that covers the device pixels: 78 at a ratio of 1 gives 96, at a ratio of
  // 2 the wanted 156 gives 256. Larger wishes get 256 as well.
  const double wanted = logicalWidth * devicePixelRatio;
  for (int bucket : kThumbBuckets)
    if (bucket >= wanted) return bucket;
  return 256;
}

int GalleryThumbnails::Impl::pinWidth() const {
  const double ratio = host.devicePixelRatio();
  if (host.listLayout()) return thumbBucketFor(44, ratio);
  const double width = host.gridWidth();
  const int columns = host.columns();
  if (width <= 0 || columns < 1) return 256;
  return thumbBucketFor(cellWidth(width, columns), ratio);
}

std::optional<int> GalleryThumbnails::Impl::gridDecodeWidth() const {
  const double width = host.gridWidth();
  const int columns = host.columns();
  if (width <= 0 || columns < 1) return std::nullopt;
  // Never below 256 and never above 1600 device pixels: one column of 396 at a ratio of 2 decodes
  // at 792, a cell of 131 at a ratio of 1 at 256.
  return int(std::lround(std::clamp(cellWidth(width, columns) * host.devicePixelRatio(), 256.0, 1600.0)));
}

// The serial is part of the key, so an image decoded from earlier bytes of the same id can't be
// found for the new ones.
QString GalleryThumbnails::Impl::decodeKey(const QString& id, quint64 serial, int width) {
  return QStringLiteral("gallery/%1/%2@%3").arg(id).arg(serial).arg(width);
}

bool GalleryThumbnails::Impl::hasDecoded(const QString& id, const CachedBytes& entry, int width) const {
  // The flag alone is not enough, since the image cache may have let the image go after it was
  // decoded.
  if (!entry.decoded.contains(width)) return false;
  return engine::ImageCache::instance().status(decodeKey(id, entry.serial, width)) == engine::ImageCache::Status::live;
}

engine::Future<QImage> GalleryThumbnails::Impl::startDecode(const QString& id, CacheSide side, CachedBytes& entry,
                                                            int width) {
  const bool first = !entry.requested.contains(width);
  // Recorded before the decode starts, so dropDecoded knows the key even if the entry is removed
  // halfway.
  entry.requested.insert(width);
  auto future = engine::ImageCache::instance().decode(decodeKey(id, entry.serial, width), entry.bytes, width,
                                                      mediaPool(), &decodeImageAtWidth);
  if (first) {
    future.then(context.get(),
                [weak = weak(), id, side, serial = entry.serial, width](const engine::Future<QImage>& f) {
                  Impl* s = live(weak);
                  if (!s) return;
                  // Looked up again by serial, because the entry reference passed to startDecode
                  // may not outlive the decode.
                  CachedBytes* entry = s->entryFor(side, id, serial);
                  if (!entry) return;
                  if (f.hasError()) {
                    entry->failed.insert(width);
                    return;
                  }
                  entry->decoded.insert(width);
                  if (s->mounted()) s->host.thumbnailChanged(id);
                });
  }
  return future;
}

// Answers at once with what is there. A miss starts the decode and returns none; the host is told
// through thumbnailChanged and can ask again. A width that failed is not tried again for the same
// bytes.
std::optional<QImage> GalleryThumbnails::Impl::decoded(const QString& id, CacheSide side, int width) {
  CachedBytes* entry = bytesOf(side).find(id);
  if (!entry || width <= 0) return std::nullopt;
  if (auto image = engine::ImageCache::instance().find(decodeKey(id, entry->serial, width))) {
    entry->decoded.insert(width);
    return image;
  }
  if (entry->failed.contains(width) || !mounted()) return std::nullopt;
  startDecode(id, side, *entry, width);
  return std::nullopt;
}

void GalleryThumbnails::Impl::pinThumb(const QString& id, CacheSide side, int width) {
  if (!mounted() || host.appBusy() || host.inPinch()) return;
  CachedBytes* entry = bytesOf(side).find(id);
  if (!entry) return;
  if (const PinnedDecode* pinned = pins.find(id)) {
    // A pin for the same width and the same bytes is kept. One for another width or older bytes is
    // replaced.
    if (pinned->width == width && pinned->serial == entry->serial) return;
    pins.remove(id);
  }
  PinnedDecode pinned{width, entry->serial, engine::ImageCache::instance().pin(decodeKey(id, entry->serial, width))};
  if (!entry->failed.contains(width)) startDecode(id, side, *entry, width);
  pins.put(id, std::move(pinned));
  while (pins.size() > kMaxPins) pins.remove(pins.oldestKey());
}

// ---- warm prefetch

namespace {

struct WarmRun {
  std::weak_ptr<GalleryThumbnails::Impl> weak;
  quint64 generation;
  GalleryThumbnails::Impl::WarmKey key;
  VaultItemList list;        // the list source, or null
  PagedCatalogQuery* query;  // the query source, or null
  std::shared_ptr<AppVault> vault;
  qint64 total;

  GalleryThumbnails::Impl* current() const {
    auto* s = GalleryThumbnails::Impl::live(weak);
    if (!s || !s->mounted() || s->warmGen != generation || s->host.vault() != vault || s->thumbEpoch != key.epoch ||
        s->pinWidth() != key.pinWidth)
      return nullptr;
    PagedCatalogQuery* now = s->host.pagedTimeline();
    if (query) {
      // The stored query pointer is compared with the host's current one before it is followed, so
      // a query that was closed meanwhile is not touched.
      if (now != query || query->openGeneration() != key.openGeneration ||
          query->exclusionRevision() != key.exclusionRevision)
        return nullptr;
    } else if (now || s->host.shownItems() != list) {
      return nullptr;
    }
    return s;
  }
};

QCoro::Task<> warmRun(WarmRun run) {
  // The reach in each direction: 3 columns give 36 items before and 36 after the anchor, 33
  // columns stop at 200.
  const int count = std::clamp(run.key.columns * 12, 12, 200);
  int handled = 0;
  for (int step = 0; step <= 2 * count; ++step) {
    // Alternates around the anchor: from 50 the order is 50, 49, 51, 48, 52. Positions beyond an
    // end are skipped without a substitute, so a run from 0 only goes forward.
    const qint64 offset = step == 0 ? 0 : (step % 2 == 1 ? -(step + 1) / 2 : step / 2);
    const qint64 index = run.key.anchor + offset;
    if (index < 0 || index >= run.total) continue;
    if (!run.current()) co_return;
    std::optional<VaultItem> item;
    if (run.list) {
      item = (*run.list)[size_t(index)];
    } else {
      try {
        item = co_await run.query->item(index);
      } catch (...) {
        co_return;  // a failed page read ends the run quietly; the next trigger starts anew
      }
      // Checked again after the page read, since level, viewport settings or caches may have
      // changed during it. From here to warmOne nothing suspends, so current() is not null there.
      if (!run.current()) co_return;
    }
    if (!item || item->isFolder) continue;
    const bool image = isImageFileName(item->name);
    if (!image && !isVideoFileName(item->name)) continue;
    run.current()->warmOne(*item, !image, run.key.pinWidth);
    if (++handled % kWarmYieldEvery == 0) co_await engine::nextTurn();
  }
}

}  // namespace

void GalleryThumbnails::Impl::warmOne(const VaultItem& item, bool video, int width) {
  auto& bytes = video ? videoBytes : imgBytes;
  if (bytes.contains(item.id)) {
    bytes.touch(item.id);
    (video ? videoFutures : imgFutures).touch(item.id);
    thumbLru.put(item.id, video);
    pinThumb(item.id, video ? CacheSide::video : CacheSide::image, width);
    return;
  }
  // Videos pass 0, because completeRequest uses the size only for its image fallbacks.
  request(item.id, video, video ? 0 : item.size);
}

// ---- public surface

GalleryThumbnails::GalleryThumbnails(GalleryThumbHost& host, engine::Clock& clock)
    : d_(std::make_shared<Impl>(host, clock)) {}

GalleryThumbnails::~GalleryThumbnails() { dispose(); }

void GalleryThumbnails::Impl::dispose() {
  if (disposed) return;
  if (warmFuture.isValid()) ++warmGen;
  warmKey.reset();
  warmFuture = {};
  pins.clear();
  releaseCaches();
  flushTimer.cancel();
  colorTimer.cancel();
  // Set before the waiters are completed: one that asks again in response gets a finished empty
  // future and can't refill the queue.
  disposed = true;
  // Everyone waiting ends with none; batches that return later find nothing.
  auto completeAll = [](engine::OrderedMap<ThumbCompleter>& map) {
    engine::OrderedMap<ThumbCompleter> taken;
    // The map is emptied first, so a callback that reaches back into it does not disturb the loop.
    std::swap(taken, map);
    for (auto& [id, completer] : taken) completer.setValue(std::nullopt);
  };
  completeAll(queue);
  completeAll(parked);
  completeAll(healWaiters);
  healQueue.clear();
  healSizes.clear();
  inFlight.clear();
  idleViewport.reset();
  colorPending.clear();
  orderList.reset();
  orderListMap.reset();
}

void GalleryThumbnails::dispose() { d_->dispose(); }

// A cap below 1 becomes 1. Nothing is evicted here; a smaller cap takes effect at the next trim.
void GalleryThumbnails::setThumbCap(int cap) { d_->thumbCap = std::max(1, cap); }
int GalleryThumbnails::thumbCap() const { return d_->thumbCap; }
qint64 GalleryThumbnails::thumbByteBudget() const { return d_->byteBudget(); }
qint64 GalleryThumbnails::thumbBytesTotal() const { return d_->thumbBytesTotal; }
quint64 GalleryThumbnails::thumbEpoch() const { return d_->thumbEpoch; }
std::optional<QByteArray> GalleryThumbnails::cachedThumb(const QString& id) { return d_->cachedThumb(id, false); }
std::optional<QByteArray> GalleryThumbnails::cachedVideoThumb(const QString& id) { return d_->cachedThumb(id, true); }
bool GalleryThumbnails::storeThumbBytes(const QString& id, const QByteArray& bytes, bool video) {
  return d_->storeThumbBytes(id, bytes, video, std::nullopt);
}
void GalleryThumbnails::trimImageThumbCache() { d_->trimThumbCache(false); }
void GalleryThumbnails::trimVideoThumbCache() { d_->trimThumbCache(true); }
void GalleryThumbnails::invalidateThumb(const QString& id) { d_->invalidateThumb(id); }

engine::Future<std::optional<QByteArray>> GalleryThumbnails::imgThumb(const QString& id, quint64 sizeBytes) {
  return d_->request(id, false, sizeBytes);
}
engine::Future<std::optional<QByteArray>> GalleryThumbnails::videoThumb(const QString& id) {
  return d_->request(id, true, 0);
}
void GalleryThumbnails::scheduleThumbFlush(milliseconds delay) { d_->scheduleThumbFlush(delay); }
void GalleryThumbnails::dropIdleViewport() { d_->idleViewport.reset(); }

int GalleryThumbnails::pinWidth() const { return d_->pinWidth(); }
int GalleryThumbnails::pinCount() const { return d_->pins.size(); }
int GalleryThumbnails::imageThumbCount() const { return d_->imgBytes.size(); }
int GalleryThumbnails::imageThumbLoads() const { return d_->imgFutures.size(); }
std::optional<QImage> GalleryThumbnails::decodedThumb(const QString& id, int width) {
  // The image side goes first; an id without image bytes is looked up as a video.
  if (d_->imgBytes.contains(id)) return d_->decoded(id, CacheSide::image, width);
  return d_->decoded(id, CacheSide::video, width);
}
void GalleryThumbnails::unpinAllThumbs() { d_->pins.clear(); }

void GalleryThumbnails::warmVisibleCenter() {
  Impl& d = *d_;
  if (!d.mounted()) return;
  const GalleryScrollMetrics m = d.host.scrollMetrics();
  PagedCatalogQuery* query = d.host.pagedTimeline();
  const VaultItemList items = query ? nullptr : d.host.shownItems();
  const qint64 length = query ? query->total() : (items ? qint64(items->size()) : 0);
  if (!m.hasPosition || length <= 0) return;
  const qint64 anchor = std::llround(scrollFraction(m) * double(length - 1));
  const int columns = d.host.columns();
  warmFromAnchor(anchor, columns < 1 ? 3 : columns);
}

engine::Future<void> GalleryThumbnails::warmFromAnchor(qint64 anchor, int columns) {
  Impl& d = *d_;
  if (!d.mounted()) return engine::makeReadyFuture();
  PagedCatalogQuery* query = d.host.pagedTimeline();
  const VaultItemList list = query ? nullptr : d.host.shownItems();
  const qint64 total = query ? query->total() : (list ? qint64(list->size()) : 0);
  if (total <= 0) return engine::makeReadyFuture();
  anchor = std::clamp<qint64>(anchor, 0, total - 1);
  const Impl::WarmKey key{query ? static_cast<const void*>(query) : static_cast<const void*>(list.get()),
                          query ? query->openGeneration() : 0,
                          query ? query->exclusionRevision() : 0,
                          d.thumbEpoch,
                          anchor,
                          columns,
                          d.pinWidth()};
  // The same trigger during a run joins that run. Any difference in source, epoch, anchor, columns
  // or pin width starts a new one, and the raised generation makes the old run stop at its next
  // check.
  if (d.warmKey == key && d.warmFuture.isValid()) return d.warmFuture;
  const quint64 generation = ++d.warmGen;
  d.warmKey = key;
  d.warmFuture = engine::toFuture(warmRun(WarmRun{d.weak(), generation, key, list, query, d.host.vault(), total}));
  d.warmFuture.then(d.context.get(), [weak = d.weak(), generation](const engine::Future<void>& run) {
    if (run.hasError()) engine::reportFailure(QStringLiteral("gallery.thumbs.warm"), run.exception());
    Impl* s = Impl::live(weak);
    // Only the latest run clears the shared state; an older one that ends late must not wipe the
    // key and future of its successor.
    if (s && s->warmGen == generation) {
      s->warmKey.reset();
      s->warmFuture = {};
    }
  });
  return d.warmFuture;
}

void GalleryThumbnails::cancelWarmPrefetch() {
  Impl& d = *d_;
  if (!d.warmFuture.isValid()) return;
  // The run is not interrupted. It finds the changed generation after its current wait and ends
  // there.
  ++d.warmGen;
  d.warmKey.reset();
  d.warmFuture = {};
}

// Drops the futures that have no bytes behind them, so ids that ended without a thumbnail are
// asked for again. A request still under way loses its place as well: its waiter gets the answer,
// but nothing is stored. The ids are collected first, because removing while iterating would
// disturb the loop.
void GalleryThumbnails::onSyncTick() {
  Impl& d = *d_;
  const auto dropWithout = [](engine::OrderedMap<ThumbFuture>& futures, const engine::OrderedMap<CachedBytes>& bytes) {
    std::vector<QString> stale;
    for (const auto& [id, future] : futures)
      if (!bytes.contains(id)) stale.push_back(id);
    for (const QString& id : stale) futures.remove(id);
  };
  dropWithout(d.imgFutures, d.imgBytes);
  dropWithout(d.videoFutures, d.videoBytes);
  dropWithout(d.hiResImgFutures, d.hiResBytes);
}

// The prefetch ends first so that it does not refill what is released next. Queued completers
// stay, so requests already waiting are still answered.
void GalleryThumbnails::releaseForMemoryPressure() {
  cancelWarmPrefetch();
  unpinAllThumbs();
  d_->releaseCaches();
}

}  // namespace orlimar
