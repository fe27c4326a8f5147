/*
 * Regenerates stored thumbnails and previews, and holds the shared hooks for the visual index
 * rebuild and the size figures. PreviewRebuild::run hands its callbacks and a shared counts object
 * to rebuildAll, which opens two catalog queries, pages through them and passes each item to
 * rebuildItem. That makes every derivative of an item before storing the first, then announces
 * each one stored. The stop test is asked again after awaits, because a stop can arrive during any
 * of them.
 */
#include "settings_actions/maintenance.h"

#include <stdexcept>
#include <vector>

#include "engine/async/combinators.h"
#include "session/session.h"
#include "settings/settings.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/derivative_image.h"
#include "vault/media/derivative_jobs.h"
#include "vault/media/derivative_policy.h"
#include "vault/media/video_frame.h"
#include "vault/media_kinds.h"

namespace orlimar {

namespace {

constexpr uint32_t kMaintenancePage = 128;
// Makes each announcement a distinct value, even when a thumbnail and then a preview of the same
// item are stored.
std::uint64_t derivedSequence = 0;

void announce(const std::shared_ptr<AppVault>& vault, const QString& id) {
  derivedMediaChanged().setValue(DerivedMediaChange{vault, id, ++derivedSequence});
}

QCoro::Task<bool> rebuildItem(std::shared_ptr<AppVault> vault, VaultItem item, std::function<bool()> stopped) {
  // The suffix is matched without regard to case; such items and folders count as skipped in the
  // job.
  if (item.isFolder || item.name.toLower().endsWith(QStringLiteral(".pvsecret"))) co_return false;
  std::optional<QByteArray> thumb;
  std::optional<QByteArray> preview;
  const QString ext = fileNameExtension(item.name).toLower();

  if (isImageFileName(item.name)) {
    const bool wantPreview = needsBrowsingPreview(item.name, static_cast<qint64>(item.size));
    // Small images that need no preview are shown as they are: not read.
    if (static_cast<qint64>(item.size) < kThumbMinSourceBytes && !wantPreview) co_return false;
    auto read = vault->readImage(item.id);
    const QByteArray bytes = co_await read;
    if (stopped()) co_return false;
    // Tested on the bytes actually read. A small image gets this far only because it needs a
    // preview, and then receives no thumbnail.
    if (bytes.size() >= kThumbMinSourceBytes) {
      auto made = makeWebpDerivative(bytes, kThumbMaxSide, kThumbQuality);
      thumb = co_await made;
      if (!thumb) throw std::runtime_error("Thumbnail unavailable");
      if (stopped()) co_return false;
    }
    if (wantPreview) {
      auto made = makeWebpDerivative(bytes, kPreviewMaxSide, kPreviewQuality, true);
      preview = co_await made;
      // Thrown before anything is stored, so a failed preview also leaves the thumbnail made above
      // unsaved.
      if (!preview) throw std::runtime_error("Preview unavailable");
      const bool plain = ext == u"jpg" || ext == u"jpeg" || ext == u"png" || ext == u"bmp";
      // For these formats a preview must be smaller than its source: a 2.0 MB jpg whose preview
      // comes to 2.1 MB keeps none. Other formats keep theirs at any size.
      if (plain && preview->size() >= bytes.size()) preview.reset();
    }
  } else if (isVideoFileName(item.name)) {
    auto grabbed = grabVideoFrame(vault, item.id);
    const VideoFrameGrab grab = co_await grabbed;
    if (stopped()) co_return false;
    if (grab.frame.isNull()) throw std::runtime_error("Video frame unavailable");
    auto made = encodeDerivativeImage(grab.frame, kThumbQuality);
    thumb = co_await made;
    if (!thumb) throw std::runtime_error("Video thumbnail unavailable");
  } else if (ext == u"pdf" || isTextFileName(item.name)) {
    const std::shared_ptr<DocumentThumbnailer> renderer = documentThumbnailer();
    // Without an installed renderer, documents are skipped, not failed.
    if (!renderer) co_return false;
    // The renderer asks the opposite question, whether the work is still wanted, so the stop test
    // is inverted.
    const auto stillWanted = [stopped] { return !stopped(); };
    if (ext == u"pdf") {
      const DocumentThumbnailer::Loader load = [vault, id = item.id] { return vault->readImage(id); };
      auto rendered = renderer->renderPdfThumb(item.id, load, stillWanted, kDocumentThumbSize);
      thumb = co_await rendered;
      // The stop test comes before the check for an empty result, so a render given up because of
      // a stop is not reported as a failure.
      if (stopped()) co_return false;
      if (!thumb) throw std::runtime_error("PDF thumbnail unavailable");
    } else {
      auto read = renderer->readTextPreview(vault, item.id);
      const QString text = co_await read;
      if (stopped()) co_return false;
      auto rendered = renderer->renderTextThumb(text, stillWanted, kDocumentThumbSize);
      thumb = co_await rendered;
      if (stopped()) co_return false;
      if (!thumb) throw std::runtime_error("Text thumbnail unavailable");
    }
  } else {
    co_return false;
  }

  if (stopped()) co_return false;
  if (thumb) {
    auto stored = vault->setThumbnail(item.id, *thumb);
    co_await stored;
    // Announced only after the store has completed, so listeners that reload find the new data.
    if (!stopped()) announce(vault, item.id);
  }
  // A stop here leaves the thumbnail stored while the answer is false.
  if (stopped()) co_return false;
  if (preview) {
    auto stored = vault->setPreview(item.id, *preview);
    co_await stored;
    if (!stopped()) announce(vault, item.id);
  }
  // Also false when a small image's preview was dropped for its size, since nothing was stored.
  co_return thumb.has_value() || preview.has_value();
}

struct OpenQuery {
  uint64_t id = 0;
  uint64_t total = 0;
};

// Each close has its own try, so one failure does not keep the remaining queries open.
QCoro::Task<> closeQueries(std::shared_ptr<AppVault> vault, std::vector<OpenQuery> queries) {
  for (const OpenQuery& query : queries) {
    try {
      auto closed = vault->closeCatalogQuery(query.id);
      co_await closed;
    } catch (...) {
      // A close that fails leaves nothing to undo.
    }
  }
}

QCoro::Task<> rebuildAll(std::shared_ptr<AppVault> vault, std::function<bool()> stopped, std::function<void()> publish,
                         std::chrono::milliseconds pause, std::shared_ptr<MaintenanceCounts> counts) {
  // Declared outside the try, so a query already opened is still closed when opening the second
  // one fails.
  std::vector<OpenQuery> queries;
  std::exception_ptr error;
  try {
    // Both queries are opened before any item is processed, so the total is complete at the first
    // publish.
    for (const bool media : {true, false}) {
      if (stopped()) break;
      auto opened = vault->openCatalogQuery(CatalogQueryFilter{media, false, 1}, false, 0, false);
      const CatalogQueryOpen open = co_await opened;
      queries.push_back({open.queryId, open.total});
      counts->total += static_cast<qint64>(open.total);
    }
    publish();
    for (const OpenQuery& query : queries) {
      // The stop test is part of the loop condition, so no further page is read after a stop. A
      // total of 300 gives offsets 0, 128 and 256.
      for (uint64_t offset = 0; offset < query.total && !stopped(); offset += kMaintenancePage) {
        auto read = vault->catalogQueryPage(query.id, offset, kMaintenancePage);
        const std::vector<VaultItem> page = co_await read;
        // The last page is shorter: at offset 256 of 300 it should hold 44 items, and if 40
        // arrive, 4 are counted as skipped. This keeps processed() in step with the total.
        const uint64_t expected = std::min<uint64_t>(query.total - offset, kMaintenancePage);
        // Items that disappeared meanwhile.
        if (expected > page.size()) counts->skipped += static_cast<qint64>(expected - page.size());
        for (const VaultItem& item : page) {
          if (stopped()) break;
          // Three outcomes: empty means failed, true means stored, false means nothing was needed.
          std::optional<bool> stored;
          try {
            auto rebuilt = rebuildItemDerivatives(vault, item, stopped);
            stored = co_await rebuilt;
          } catch (...) {
            stored.reset();
          }
          // An item interrupted by a stop also answers false; leaving here keeps it from being
          // counted as skipped.
          if (stopped()) break;
          if (!stored) {
            ++counts->failed;
          } else {
            ++(*stored ? counts->updated : counts->skipped);
          }
          publish();
          // Gives the UI thread time for other work between items.
          auto paused = engine::delay(pause);
          co_await paused;
        }
      }
      if (stopped()) break;
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Runs after success, stop and failure alike. The error is held back until the queries are
  // closed, since a catch handler cannot await.
  auto closed = engine::toFuture(closeQueries(vault, queries));
  co_await closed;
  if (error) std::rethrow_exception(error);
}

}  // namespace

engine::Future<bool> rebuildItemDerivatives(std::shared_ptr<AppVault> vault, VaultItem item,
                                            std::function<bool()> stopped) {
  return engine::toFuture(rebuildItem(std::move(vault), std::move(item), std::move(stopped)));
}

PreviewRebuild::PreviewRebuild(std::shared_ptr<AppVault> vault, std::function<bool()> stopped,
                               std::function<void()> publish, std::chrono::milliseconds pause)
    : vault_(std::move(vault)), stopped_(std::move(stopped)), publish_(std::move(publish)), pause_(pause) {}

engine::Future<void> PreviewRebuild::run() {
  *counts_ = {};
  // The coroutine shares ownership of the counts and copies the callbacks, so it does not depend
  // on this object staying alive. An empty publish is replaced by a no-op; stopped has no such
  // fallback and must be callable.
  return engine::toFuture(rebuildAll(
      vault_, stopped_, publish_ ? publish_ : [] {}, pause_, counts_));
}

// Both functions are empty until installed, so callers test them before calling.
VisualIndexRebuildPort& visualIndexRebuildPort() {
  static VisualIndexRebuildPort port;
  return port;
}

// False when no breaker test is installed, so a missing hook does not block the rebuild.
bool visualIndexMemoryBreakerSet() {
  const auto& breaker = visualIndexRebuildPort().memoryBreakerSet;
  return breaker && breaker();
}

// Null settings answer false. The breaker is asked last, only when everything else allows the
// rebuild.
bool visualIndexRebuildAvailable(const SettingsController* settings) {
  return settings && settings->visualSearchEnabled() && !settings->visualIndexPaused() &&
         visualIndexRebuildPort().rebuild && !visualIndexMemoryBreakerSet();
}

engine::ValueNotifier<qint64>& settingsSizeCachesEpoch() {
  static engine::ValueNotifier<qint64> epoch(0);
  return epoch;
}

// Only the change matters to listeners; the number itself carries no size.
void dropSettingsSizeCaches() { settingsSizeCachesEpoch().setValue(settingsSizeCachesEpoch().value() + 1); }

}  // namespace orlimar
