/*
 * Finds missing positions by reading item metadata and stores them in the catalog, with a dialog
 * around the run. Control goes from backfillFlow, which asks and shows progress, through
 * backfillGeo to a Walk that visits catalog pages, locates one item at a time and flushes finds in
 * batches. Locating an item runs a blocking parser on the thread pool, whose range requests are
 * posted back to the application's thread and served from a chunk cache. That thread must stay
 * free while a parser waits, which is why the steps there are coroutines. The chunk cache, the
 * walk and the set of active vaults are therefore used without locks.
 */
#include "map/geo_backfill.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>
#include <future>
#include <stdexcept>

#include "engine/async/run_on.h"
#include "import/origin_meta.h"
#include "l10n/app_localizations.h"
#include "settings_actions/owned_settings_route.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/feedback/app_busy.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/catalog_pages.h"
#include "vault/media_kinds.h"

namespace orlimar {

// ---- CachedRangeReader

namespace {

// Reads one chunk from the source and caches it. The state is taken by value, so it outlives the
// reader if that goes during the read. The last chunk is cut at the size: with 300000 bytes, index
// 1 covers 262144 to 300000, which is 37856 bytes.
QCoro::Task<QByteArray> readChunk(std::shared_ptr<CachedRangeReader::State> s, qint64 index) {
  const qint64 start = index * CachedRangeReader::kChunkSize;
  const qint64 end = std::min(start + CachedRangeReader::kChunkSize, s->size);
  auto reading = s->source(start, end);
  QByteArray bytes = co_await reading;
  // Extra bytes would break the offsets readJoined computes from the chunk index. A short answer
  // is accepted and cached as it is.
  if (bytes.size() > end - start) throw std::logic_error("Range source returned excess bytes");
  s->chunks.insert(index, bytes);
  // Removing the index before appending it keeps it in the order list once, so the list and the
  // hash hold the same chunks and eviction takes the least recently used.
  s->order.removeAll(index);
  s->order.append(index);
  while (s->order.size() > CachedRangeReader::kChunkLimit) s->chunks.remove(s->order.takeFirst());
  co_return bytes;
}

// Looks in the cache first, then among the reads under way, and starts a source read only when
// both miss. A cache hit moves the chunk to the recent end of the order list.
engine::Future<QByteArray> chunkOf(const std::shared_ptr<CachedRangeReader::State>& s, qint64 index) {
  if (const auto hit = s->chunks.constFind(index); hit != s->chunks.constEnd()) {
    s->order.removeAll(index);
    s->order.append(index);
    return engine::makeReadyFuture(QByteArray(*hit));
  }
  if (const auto shared = s->inFlight.constFind(index); shared != s->inFlight.constEnd()) return *shared;
  auto reading = engine::toFuture(readChunk(s, index));
  // A read that is already finished has nothing left to share, so only pending ones are entered.
  if (!reading.isFinished()) {
    s->inFlight.insert(index, reading);
    std::weak_ptr<CachedRangeReader::State> weak = s;
    // The callback holds the state weakly, so it doesn't keep the cache alive by itself. The
    // comparison makes it remove its own read's entry and not a later one under the same index.
    reading.then(nullptr, [weak, index, reading] {
      const auto state = weak.lock();
      if (state && state->inFlight.value(index) == reading) state->inFlight.remove(index);
    });
  }
  return reading;
}

// Needs 0 <= start < end <= size, which read() ensures. A range from 262000 to 262200 takes the
// last 144 bytes of chunk 0 and the first 56 of chunk 1.
QCoro::Task<QByteArray> readJoined(std::shared_ptr<CachedRangeReader::State> s, qint64 start, qint64 end) {
  constexpr qint64 chunk = CachedRangeReader::kChunkSize;
  const qint64 first = start / chunk;
  // The end is exclusive: a range ending at 262144 needs only chunk 0, where end / chunk would
  // name chunk 1 as well.
  const qint64 last = (end - 1) / chunk;
  QByteArray joined;
  for (qint64 i = first; i <= last; ++i) {
    auto getting = chunkOf(s, i);
    const QByteArray bytes = co_await getting;
    // Both offsets are limited to the bytes that came, so a short chunk yields fewer bytes instead
    // of an access past its end.
    const qint64 from = std::clamp<qint64>(start - i * chunk, 0, bytes.size());
    const qint64 to = std::clamp<qint64>(end - i * chunk, from, bytes.size());
    // One chunk: the part is a view of the cached bytes, not a copy.
    if (first == last) co_return bytes.sliced(from, to - from);
    joined.append(bytes.constData() + from, to - from);
    // After a short chunk the following bytes would be joined at the wrong offset, so the result
    // ends here.
    if (bytes.size() < std::min(chunk, s->size - i * chunk)) break;
  }
  co_return joined;
}

}  // namespace

CachedRangeReader::CachedRangeReader(Source source, qint64 size) : state_(std::make_shared<State>()) {
  if (size < 0) throw std::invalid_argument("Invalid range reader limits");
  state_->source = std::move(source);
  state_->size = size;
}

engine::Future<QByteArray> CachedRangeReader::read(qint64 start, qint64 end) {
  start = std::clamp<qint64>(start, 0, state_->size);
  end = std::clamp<qint64>(end, 0, state_->size);
  // A range that is empty, reversed or wholly outside the object is answered without touching the
  // source.
  if (start >= end) return engine::makeReadyFuture(QByteArray());
  return engine::toFuture(readJoined(state_, start, end));
}

// ---- One item's location

namespace {

constexpr auto kItemReadTimeout = std::chrono::seconds(60);

// A blocking reader for the metadata parsers, which run off the UI thread: every range is read on
// the UI thread through the cached reader and waited for here.
RangeReader blockingReader(std::shared_ptr<CachedRangeReader> reader) {
  return [reader](qint64 start, qint64 end) -> QByteArray {
    // Shared with the callback, because the answer may still arrive after the wait below has timed
    // out and this function has returned.
    auto reply = std::make_shared<std::promise<QByteArray>>();
    std::future<QByteArray> answer = reply->get_future();
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) throw std::runtime_error("no event loop");
    // Queued onto the application's thread, where the cache is used. Calling this reader on that
    // thread would block the loop that has to deliver the answer, and the wait would run to its
    // limit.
    QMetaObject::invokeMethod(
        app,
        [reader, start, end, reply] {
          reader->read(start, end).then(nullptr, [reply](const engine::Future<QByteArray>& f) {
            try {
              reply->set_value(f.result());
            } catch (...) {
              reply->set_exception(std::current_exception());
            }
          });
        },
        Qt::QueuedConnection);
    // The limit applies to one range, so an item that takes several reads may take longer in
    // total.
    if (answer.wait_for(kItemReadTimeout) != std::future_status::ready) throw std::runtime_error("item read timed out");
    return answer.get();
  };
}

QCoro::Task<MicroDegrees> locateItem(std::shared_ptr<AppVault> vault, VaultItem item) {
  const MicroDegrees none{kNoLatitude, kNoLatitude};
  // The cap comes before the cast, since a larger unsigned size would turn negative.
  const qint64 size = static_cast<qint64>(std::min<uint64_t>(item.size, uint64_t(INT64_MAX)));
  if (size <= 0 || !vault) co_return none;
  // The file name alone decides which parser runs, and a name that counts as both is treated as an
  // image.
  const bool image = isImageFileName(item.name);
  const bool video = !image && isVideoFileName(item.name);
  if (!image && !video) co_return none;
  try {
    auto reader = std::make_shared<CachedRangeReader>(
        [vault, id = item.id](qint64 start, qint64 end) {
          return vault->readRange(id, uint64_t(start), uint64_t(end));
        },
        size);
    const RangeReader read = blockingReader(reader);
    // The parser blocks on its reads, so it runs on the pool while this coroutine suspends and
    // leaves the application's thread to serve them.
    auto parsed = engine::runOn(*QThreadPool::globalInstance(), [read, size, image] {
      return image ? progressiveExifMeta(read, size, true) : videoMetaFromReader(read, size, true);
    });
    const OriginMeta meta = co_await parsed;
    if (!meta.hasPlace()) co_return none;
    co_return MicroDegrees{meta.lat, meta.lon};
  } catch (...) {
    // A failed read or parse counts as no location, so one bad item doesn't end the walk.
    co_return none;
  }
}

}  // namespace

engine::Future<MicroDegrees> vaultGeoForItem(std::shared_ptr<AppVault> vault, VaultItem item) {
  return engine::toFuture(locateItem(std::move(vault), std::move(item)));
}

// ---- The walk

namespace {

// State of one run, shared by the page visits. Finds wait in pending across page borders until a
// batch is full: two pages with 20 finds each cause one write of 32 and leave 8.
struct Walk {
  std::shared_ptr<AppVault> vault;
  std::function<bool()> isCancelled;
  std::function<engine::Future<MicroDegrees>(const VaultItem&)> locate;
  std::vector<GeoSet> pending;
  GeoBackfillCounts counts;

  // A failed write ends the walk just as cancelling does. An empty isCancelled means the run can't
  // be cancelled.
  bool stop() const { return counts.failed || (isCancelled && isCancelled()); }

  QCoro::Task<> flush() {
    if (pending.empty()) co_return;
    std::vector<GeoSet> batch;
    // Pending is emptied before the write suspends, so a batch is handed over once and isn't
    // retried if it fails.
    batch.swap(pending);
    try {
      auto writing = vault->setGeoMany(batch);
      const GeoSetResult result = co_await writing;
      // Hits are the updates the vault reports, not the positions found, and are added even when
      // the batch as a whole isn't ok.
      counts.hit += result.updated;
      if (!result.ok) counts.failed = true;
    } catch (...) {
      counts.failed = true;
    }
  }

  QCoro::Task<> visitPage(std::vector<VaultItem> items) {
    for (const VaultItem& item : items) {
      // Checked between items, so a cancel takes effect once the item being read is done.
      if (stop()) co_return;
      // Items that already have a latitude are passed over and don't count as scanned.
      if (item.latE6 != kNoLatitude) continue;
      auto locating = locate(item);
      const MicroDegrees found = co_await locating;
      ++counts.scanned;
      if (found.lat != kNoLatitude && found.lon != kNoLatitude)
        pending.push_back(GeoSet{item.id, int32_t(found.lat), int32_t(found.lon)});
      if (int(pending.size()) >= kGeoBatchSize) {
        auto flushing = flush();
        co_await flushing;
      }
    }
  }
};

QCoro::Task<GeoBackfillCounts> runWalk(std::shared_ptr<Walk> walk, int hiddenMode,
                                       std::function<void(qint64, qint64)> onProgress) {
  try {
    auto visiting = visitVaultCatalogPages(
        walk->vault, true,
        [walk, onProgress](const std::vector<VaultItem>& items, qint64 done, qint64 total) {
          // The inner coroutine gets everything as parameters, which are copied into its frame.
          // Captures would live in the temporary lambda and be gone after the first suspension,
          // and the page is copied because items is only a reference.
          return engine::toFuture([](std::shared_ptr<Walk> w, std::vector<VaultItem> page, qint64 done, qint64 total,
                                     std::function<void(qint64, qint64)> progress) -> QCoro::Task<> {
            auto visiting = w->visitPage(std::move(page));
            co_await visiting;
            if (progress) progress(done, total);
          }(walk, items, done, total, onProgress));
        },
        [walk] { return walk->stop(); }, false, hiddenMode);
    co_await visiting;
    // Writes the last finds, fewer than a full batch. This also happens after a cancel, so
    // positions already found are kept; after a failure nothing more is written.
    if (!walk->counts.failed) {
      auto flushing = walk->flush();
      co_await flushing;
    }
  } catch (...) {
    // An exception becomes the failed flag, so the caller still gets the counts reached so far.
    walk->counts.failed = true;
  }
  co_return walk->counts;
}

}  // namespace

engine::Future<GeoBackfillCounts> backfillGeo(std::shared_ptr<AppVault> vault, int hiddenMode,
                                              std::function<bool()> isCancelled,
                                              std::function<void(qint64, qint64)> onProgress,
                                              std::function<engine::Future<MicroDegrees>(const VaultItem&)> locate) {
  auto walk = std::make_shared<Walk>();
  walk->vault = vault;
  walk->isCancelled = std::move(isCancelled);
  walk->locate = locate ? std::move(locate) : [vault](const VaultItem& item) { return vaultGeoForItem(vault, item); };
  return engine::toFuture(runWalk(std::move(walk), hiddenMode, std::move(onProgress)));
}

// The order of the tests matters: a run both cancelled and failed is reported as stopped, and
// "nothing pending" is told apart from "scanned but no metadata found" by the scanned count.
QString geoBackfillMessage(const AppLocalizations& t, const GeoBackfillResult& r) {
  const QString dot = QStringLiteral(" · ");
  if (r.cancelled) return t.maintenanceStopped() + dot + t.geoBackfillDone(r.scanned, r.hit);
  if (r.failed) return t.geoBackfillDone(r.scanned, r.hit) + dot + t.geoBackfillPartialFail();
  if (r.scanned == 0) return t.geoBackfillNoPending();
  if (r.hit > 0) return t.geoBackfillDone(r.scanned, r.hit);
  return t.geoBackfillNoMetadata(r.scanned);
}

// ---- The flow

namespace {

// A value with a result set means the run is over; until then done and total describe its
// progress.
struct BackfillProgress {
  qint64 done = 0;
  std::optional<GeoBackfillResult> result;
  bool stopping = false;
  qint64 total = 0;
  bool operator==(const BackfillProgress&) const = default;
};

// Vaults with a flow under way, keyed by address. The flow holds its vault by shared pointer until
// the key is removed, so the address can't pass to another vault meanwhile.
QSet<const AppVault*>& activeBackfills() {
  static QSet<const AppVault*> active;
  return active;
}

class GeoBackfillPresentation : public OwnedTaskPresentation<BackfillProgress> {
 public:
  explicit GeoBackfillPresentation(SettingsTaskSource source)
      : OwnedTaskPresentation(std::move(source), BackfillProgress{}) {}

  void update(qint64 done, qint64 total) { updateProgress(BackfillProgress{done, std::nullopt, false, total}); }

  void cancel() {
    if (!beginCancellation()) return;
    BackfillProgress v = value();
    v.stopping = true;
    // Later progress updates carry stopping = false, so this member keeps the button in its
    // stopping state until the result arrives.
    stopping_ = true;
    if (content_) presentValue(content_, v);
  }

 protected:
  QWidget* createPresentation() override {
    const auto& t = AppLocalizations::current();
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("geo-backfill-progress"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(12);
    auto* title = new QLabel(t.geoBackfillTitle(), body);
    title->setFont(textStyle(TextRole::titleMedium).font);
    column->addWidget(title);
    bar_ = new QProgressBar(body);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(6);
    bar_->setStyleSheet(QStringLiteral("QProgressBar{border:none;border-radius:3px;background:%1;}"
                                       "QProgressBar::chunk{border-radius:3px;background:%2;}")
                            .arg(P::surfaceEdge().name(), P::brass().name()));
    column->addWidget(bar_);
    text_ = new QLabel(body);
    text_->setObjectName(QStringLiteral("geo-backfill-text"));
    text_->setWordWrap(true);
    text_->setFont(textStyle(TextRole::bodyMedium).font);
    column->addWidget(text_);
    button_ = new QPushButton(body);
    button_->setObjectName(QStringLiteral("geo-backfill-button"));
    // One button serves both phases: it cancels while no result is set and closes the dialog
    // afterwards.
    QObject::connect(button_, &QPushButton::clicked, body, [this] {
      if (value().result)
        close();
      else
        cancel();
    });
    column->addWidget(button_, 0, Qt::AlignRight);
    content_ = new VaultCard(body, P::brass(), {.maxWidth = 360});
    return content_;
  }

  void presentValue(QWidget*, const BackfillProgress& v) override {
    const auto& t = AppLocalizations::current();
    const bool stopping = v.stopping || stopping_;
    if (v.result) {
      bar_->setVisible(false);
      text_->setText(geoBackfillMessage(t, *v.result));
      button_->setText(t.close());
      button_->setEnabled(true);
      return;
    }
    bar_->setVisible(true);
    if (v.total < 1) {
      // A range of 0 to 0 makes QProgressBar show a busy indicator, used while the total is
      // unknown or zero.
      bar_->setRange(0, 0);
    } else {
      bar_->setRange(0, int(std::min<qint64>(v.total, INT32_MAX)));
      bar_->setValue(int(std::min<qint64>(v.done, INT32_MAX)));
    }
    text_->setText(QStringLiteral("%1 / %2").arg(v.done).arg(v.total));
    button_->setText(stopping ? t.maintenanceStopping() : t.cancel());
    button_->setEnabled(!stopping);
  }

  bool dismissible() const override { return false; }

 private:
  // The widget tree owns these widgets, so the guarded pointers turn null when it is destroyed.
  QPointer<QWidget> content_;
  QPointer<QProgressBar> bar_;
  QPointer<QLabel> text_;
  QPointer<QPushButton> button_;
  bool stopping_ = false;
};

// Runs on values of its own, since the page may be destroyed at a suspension; context is then null
// and source is asked again after the waits.
QCoro::Task<std::optional<GeoBackfillResult>> backfillFlow(QPointer<QWidget> context, std::shared_ptr<AppVault> vault,
                                                           int hiddenMode, std::function<bool()> isCurrent) {
  if (!context || !vault) co_return std::nullopt;
  const SettingsTaskSource source(context, isCurrent);
  if (!source.current()) co_return std::nullopt;
  const AppVault* key = vault.get();
  if (activeBackfills().contains(key)) co_return std::nullopt;
  // No suspension lies between the test and the insert, so two calls can't both pass. The key is
  // set before the question is asked, which also turns away a second call while the first is still
  // asking. Every later exit must remove it, or this vault would be refused from then on.
  activeBackfills().insert(key);
  const auto& t = AppLocalizations::current();
  std::unique_ptr<GeoBackfillPresentation> presentation;
  try {
    SettingsTaskConfirmOptions options;
    options.cancelLabel = t.cancel();
    auto asked = showSettingsTaskConfirm(source, t.enable(), glyphs::location(), t.geoBackfillPrompt(),
                                         t.geoBackfillTitle(), std::move(options));
    const std::optional<bool> answer = co_await asked;
    if (!answer.value_or(false) || !source.current()) {
      activeBackfills().remove(key);
      co_return std::nullopt;
    }

    presentation = std::make_unique<GeoBackfillPresentation>(source);
    engine::Future<void> shown = presentation->show();
    GeoBackfillPresentation* progress = presentation.get();
    // Lives in the coroutine frame. The callbacks may refer to it and to the raw progress pointer
    // because the run is awaited before either goes.
    qint64 lastTotal = 0;
    auto running = engine::toFuture(withBusy(
        [vault, hiddenMode, progress, &lastTotal] {
          return backfillGeo(
              vault, hiddenMode, [progress] { return progress->isCancelled(); },
              [progress, &lastTotal](qint64 done, qint64 total) {
                lastTotal = total;
                progress->update(done, total);
              });
        },
        t.geoBackfillTitle()));
    const GeoBackfillCounts counts = co_await running;
    const GeoBackfillResult result{presentation->isCancelled(), counts.failed, counts.hit, counts.scanned};
    // Setting the result turns the dialog into its closing state, and the flow then waits for the
    // dialog to end before showing the snack bar.
    presentation->complete(BackfillProgress{counts.scanned, result, false, lastTotal});
    try {
      co_await shown;
    } catch (...) {
      // Only the dialog's end is awaited.
    }
    if (!presentation->isDisposed() && source.allowed() && context && source.current()) {
      // Cancelled is tested before failed, as in geoBackfillMessage, so tone and text agree.
      const VaultFeedbackTone tone = result.cancelled ? VaultFeedbackTone::neutral
                                     : result.failed  ? VaultFeedbackTone::error
                                                      : VaultFeedbackTone::success;
      showVaultSnack(context, geoBackfillMessage(t, result), {.tone = tone});
    }
    presentation->close();
    presentation->dispose();
    activeBackfills().remove(key);
    co_return result;
  } catch (...) {
    // There is no presentation yet if the confirmation itself failed.
    if (presentation) {
      presentation->close();
      presentation->dispose();
    }
    activeBackfills().remove(key);
    throw;
  }
}

}  // namespace

engine::Future<std::optional<GeoBackfillResult>> runGeoBackfill(QWidget* context, std::shared_ptr<AppVault> vault,
                                                                int hiddenMode, std::function<bool()> isCurrent) {
  return engine::toFuture(backfillFlow(QPointer<QWidget>(context), std::move(vault), hiddenMode, std::move(isCurrent)));
}

}  // namespace orlimar
