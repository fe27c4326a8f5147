// Repair of missing and black thumbnails, and the colour backfill of
// loaded items.

#include <QCoro/QCoroTask>

#include <algorithm>
#include <string_view>

#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "gallery/gallery_thumbs.h"
#include "gallery/gallery_thumbs_impl.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/thumb_colors.h"

namespace orlimar {

using std::chrono::milliseconds;
using Impl = GalleryThumbnails::Impl;

namespace {

constexpr milliseconds kBusyWait{2000};
constexpr milliseconds kHealMotionWait{90};
constexpr milliseconds kRebuildMotionWait{120};
constexpr milliseconds kRebuildStepPause{16};
constexpr milliseconds kRebuildPassPause{120};
constexpr milliseconds kColorFirstDelay{320};
constexpr milliseconds kColorBusyDelay{500};
constexpr milliseconds kColorNextDelay{32};
constexpr int kColorSlice = 256;
constexpr int kColorPendingCap = 4096;
constexpr int kBlackTriedCap = 4096;

// Waits while the level is mounted and the app is busy, a pinch runs or the
// list is flung. False when the level went away meanwhile.
QCoro::Task<bool> waitForQuiet(std::weak_ptr<Impl> weak, engine::Clock& clock, milliseconds motionWait) {
  for (;;) {
    Impl* s = Impl::live(weak);
    if (!s || !s->mounted()) co_return false;
    milliseconds wait{0};
    if (s->host.appBusy())
      wait = kBusyWait;
    else if (s->host.inPinch() || s->host.flinging())
      wait = motionWait;
    if (wait == milliseconds(0)) co_return true;
    co_await engine::delay(wait, clock);
  }
}

// Whether an item may be read whole to make its thumbnail again: an image
// of a known size within the cap. Videos get theirs from the frame grabber.
bool mayReadWhole(const VaultItem& item) {
  return !item.isFolder && isImageFileName(item.name) && item.size > 0 &&
         qint64(item.size) <= GalleryThumbnails::kHealReadLimit;
}

// Reads the image and makes its thumbnail; true when one was stored.
QCoro::Task<bool> remakeThumb(std::weak_ptr<Impl> weak, std::shared_ptr<AppVault> vault, QString id) {
  const QByteArray bytes = co_await vault->readImage(id);
  Impl* s = Impl::live(weak);
  if (!s || !s->mounted()) co_return false;
  const bool made = co_await s->host.makeImageThumbBytes(id, bytes);
  co_return made&& Impl::live(weak);
}

QCoro::Task<ThumbResult> healOne(std::weak_ptr<Impl> weak, QString id, quint64 sizeBytes) {
  Impl* s = Impl::live(weak);
  if (!s) co_return std::nullopt;
  const std::shared_ptr<AppVault> vault = s->host.vault();
  if (!vault) co_return std::nullopt;
  if (sizeBytes == 0) {
    // Unknown size: ask the catalog before reading anything whole.
    const std::vector<QString> ids(1, id);
    const std::vector<VaultItem> found = co_await vault->getMany(ids);
    if (found.empty() || !mayReadWhole(found.front())) co_return std::nullopt;
  } else if (qint64(sizeBytes) > GalleryThumbnails::kHealReadLimit) {
    co_return std::nullopt;  // the caller asked on the image side; only the size is left to check
  }
  if (!co_await remakeThumb(weak, vault, id)) co_return std::nullopt;
  ThumbResult healed;
  if (Impl* now = Impl::live(weak)) healed = now->cachedThumb(id, false);
  co_return healed;
}

// The item's file is not on this computer yet (a sync still brings it).
bool notLocalYet(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string_view(e.what()).find("cloud file is not downloaded") != std::string_view::npos;
  } catch (...) {
    return false;  // not a failure with a message: none of that kind
  }
}

QCoro::Task<> healWorker(std::weak_ptr<Impl> weak, engine::Clock& clock, QString id, quint64 sizeBytes,
                         ThumbCompleter completer) {
  ThumbResult result;
  bool retryLater = false;
  if (co_await waitForQuiet(weak, clock, kHealMotionWait)) {
    try {
      result = co_await healOne(weak, id, sizeBytes);
    } catch (...) {
      // A file that a sync has yet to bring is tried again once it may be
      // here (the next request after a sync notice); any other failure is
      // reported and not tried again.
      retryLater = notLocalYet(std::current_exception());
      if (!retryLater) engine::reportFailure(QStringLiteral("gallery.thumbs.heal"), std::current_exception());
    }
  }
  Impl* s = Impl::live(weak);
  if (s) s->healWaiters.remove(id);
  if (s && retryLater) s->healAttempted.remove(id);
  completer.setValue(result);
  if (!s) co_return;
  s->trimHealAttempts();
  --s->healRunning;
  if (s->mounted()) s->pumpHealQueue();
}

QCoro::Task<bool> rebuildBlackOne(std::weak_ptr<Impl> weak, engine::Clock& clock, std::shared_ptr<AppVault> vault,
                                  std::optional<VaultItem> item) {
  if (!item || !mayReadWhole(*item)) co_return false;
  if (!co_await waitForQuiet(weak, clock, kRebuildMotionWait)) co_return false;
  bool made = false;
  try {
    made = co_await remakeThumb(weak, vault, item->id);
    if (made) thumbColorForget(item->id);  // the next backfill measures the new thumbnail
  } catch (...) {
    engine::reportFailure(QStringLiteral("gallery.thumbs.black"), std::current_exception());
  }
  // The clock outlives the level, not necessarily this step.
  if (Impl::live(weak)) co_await engine::delay(kRebuildStepPause, clock);
  co_return made;
}

QCoro::Task<> rebuildBlackThumbs(std::weak_ptr<Impl> weak, engine::Clock& clock) {
  for (;;) {
    Impl* s = Impl::live(weak);
    if (!s || !s->mounted()) co_return;
    QSet<QString>& black = ThumbColorTable::instance().black();
    std::vector<QString> untried;
    for (const QString& id : std::as_const(black))
      if (!s->blackRebuildTried.contains(id)) untried.push_back(id);
    std::sort(untried.begin(), untried.end());
    black.clear();
    const size_t take = std::min<size_t>(untried.size(), GalleryThumbnails::kBlackRebuildPass);
    for (size_t i = take; i < untried.size(); ++i) black.insert(untried[i]);
    if (take == 0) co_return;
    const std::vector<QString> batch(untried.begin(), untried.begin() + qsizetype(take));
    for (const QString& id : batch) s->blackRebuildTried.put(id, true);
    while (s->blackRebuildTried.size() > kBlackTriedCap) s->blackRebuildTried.remove(s->blackRebuildTried.oldestKey());

    const std::shared_ptr<AppVault> vault = s->host.vault();
    if (!vault) co_return;
    const std::vector<VaultItem> items = co_await vault->getMany(batch);
    QHash<QString, VaultItem> byId;
    for (const VaultItem& item : items) byId.insert(item.id, item);
    bool any = false;
    for (const QString& id : batch) {
      std::optional<VaultItem> item;
      if (const auto it = byId.constFind(id); it != byId.constEnd()) item = *it;
      const bool made = co_await rebuildBlackOne(weak, clock, vault, std::move(item));
      any = any || made;
    }
    s = Impl::live(weak);
    if (any && s && s->mounted()) {
      co_await s->host.refreshSilently();
      if (!Impl::live(weak)) co_return;
      co_await thumbColorSave(vault);
    }
    if (!Impl::live(weak)) co_return;
    co_await engine::delay(kRebuildPassPause, clock);
  }
}

QCoro::Task<> drainColorBackfill(std::weak_ptr<Impl> weak, engine::Clock& clock) {
  Impl* s = Impl::live(weak);
  if (!s || !s->mounted() || s->colorRunning || s->colorPending.empty()) co_return;
  GalleryThumbHost& host = s->host;
  if (host.flinging() || host.scrolling() || host.inPinch() || host.zoomAnimating() || host.appBusy()) {
    s->scheduleColorBackfill(kColorBusyDelay);
    co_return;
  }
  s->colorRunning = true;
  std::vector<QString> ids;
  while (!s->colorPending.empty() && int(ids.size()) < kColorSlice) {
    ids.push_back(s->colorPending.oldestKey());
    s->colorPending.remove(ids.back());
  }
  const std::shared_ptr<AppVault> vault = host.vault();
  std::exception_ptr failure;
  try {
    if (!vault) throw std::runtime_error("no vault");
    co_await thumbColorLoad(vault);
    s = Impl::live(weak);
    if (s && s->mounted()) {
      co_await thumbColorBackfill(vault, ids);
      s = Impl::live(weak);
      if (s && s->mounted()) co_await rebuildBlackThumbs(weak, clock);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  s = Impl::live(weak);
  if (s) {
    s->colorRunning = false;
    if (s->mounted() && !s->colorPending.empty()) s->scheduleColorBackfill(kColorNextDelay);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

ThumbFuture Impl::healMissingThumb(const QString& id, quint64 sizeBytes) {
  if (const ThumbCompleter* waiting = healWaiters.find(id)) return waiting->future();
  if (healAttempted.contains(id) || disposed) return engine::makeReadyFuture(ThumbResult());
  healAttempted.put(id, true);
  if (int(healQueue.size()) >= GalleryThumbnails::kHealQueueCap) {
    // The oldest waiting request gives way; it may be tried again later.
    const QString oldest = healQueue.front();
    healQueue.pop_front();
    healAttempted.remove(oldest);
    healSizes.remove(oldest);
    if (auto completer = healWaiters.take(oldest)) completer->setValue(std::nullopt);
  }
  ThumbCompleter completer;
  healWaiters.put(id, completer);
  healQueue.push_back(id);
  healSizes.insert(id, sizeBytes);
  pumpHealQueue();
  return completer.future();
}

void Impl::pumpHealQueue() {
  while (healRunning < GalleryThumbnails::kHealWorkers && !healQueue.empty()) {
    const QString id = healQueue.front();
    healQueue.pop_front();
    const ThumbCompleter* completer = healWaiters.find(id);
    if (!completer) continue;
    ++healRunning;
    spawn(healWorker(weak(), clock, id, healSizes.take(id), *completer), "gallery.thumbs.heal");
  }
}

void Impl::trimHealAttempts() {
  if (healAttempted.size() <= GalleryThumbnails::kHealAttemptsCap) return;
  std::vector<QString> drop;
  int excess = healAttempted.size() - GalleryThumbnails::kHealAttemptsCap;
  for (const auto& [id, unused] : healAttempted) {
    if (excess == 0) break;
    if (healWaiters.contains(id)) continue;
    drop.push_back(id);
    --excess;
  }
  for (const QString& id : drop) healAttempted.remove(id);
}

void Impl::scheduleColorBackfill(milliseconds delay) {
  colorTimer = clock.singleShot(delay, [weak = weak(), &clock = clock] {
    if (Impl* s = Impl::live(weak)) s->spawn(drainColorBackfill(weak, clock), "gallery.thumbs.colors");
  });
}

void GalleryThumbnails::onItemsLoaded(const VaultItemList& items) {
  Impl& d = *d_;
  if (!items || !d.mounted()) return;
  for (const VaultItem& item : *items)
    if (!item.isFolder && !d.colorPending.contains(item.id)) d.colorPending.put(item.id, true);
  while (d.colorPending.size() > kColorPendingCap) d.colorPending.remove(d.colorPending.oldestKey());
  d.scheduleColorBackfill(kColorFirstDelay);
}

}  // namespace orlimar
