// The switches of visual and text search and the hooks through which the rest of the application
// reaches the visual search service.

#include "vsearch/service.h"

#include "engine/ui/scope.h"
#include "gallery/gallery_memory.h"
#include "gallery_commands/gallery_bar_glyphs.h"
#include "gallery_commands/visual_search_port.h"
#include "l10n/app_localizations.h"
#include "security/app_lifecycle.h"
#include "security/security_hooks.h"
#include "security/unawaited.h"
#include "session/session.h"
#include "settings_actions/maintenance.h"
#include "settings_actions/settings_action_lease.h"
#include "settings/diag.h"
#include "settings/settings.h"
#include "shell/dialogs/dialogs.h"
#include "shell/feedback/app_busy.h"
#include "shell/feedback/shell_hooks.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/kit_glyphs.h"
#include "vault/media/derivative_jobs.h"
#include "vsearch/detector.h"
#include "vsearch/segmenter.h"
#include "vsearch/text_model_download.h"

#include <QCoro/QCoroTask>
#include <QPointer>

namespace orlimar {

namespace {

const AppLocalizations& texts() { return AppLocalizations::current(); }

// Visual-index upkeep for a vault just entered, under the busy label.
QCoro::Task<> reconcileQuietly(VisualSearchService& service, std::shared_ptr<AppVault> vault) {
  // The try also covers the withBusy call itself, so an exception thrown before the first wait
  // ends in the same handler.
  try {
    auto reconcile =
        withBusy([&service, vault] { return service.reconcileIfNeeded(vault); }, texts().visualSearchIndexing());
    co_await std::move(reconcile);
  } catch (...) {
    // Upkeep retries on its own at the next start or change; nothing is lost.
  }
}

// Gives null for a null context, so a caller can pass a guarded pointer whose widget has gone and
// test only the result.
SettingsController* settingsOf(QWidget* context) {
  return context ? engine::Scope<SettingsController>::of(context) : nullptr;
}

// The shared confirmation, bound to the asking view, its route owned by the lease.
QCoro::Task<bool> confirmSearchChange(QWidget* context, QString confirmLabel, QString message, VaultGlyph icon,
                                      SettingsActionLease* lease, QString title) {
  VaultConfirmOptions options;
  options.cancelLabel = texts().cancel();
  options.followsSource = true;
  // The route callback may run after the lease is gone, so it holds a guarded pointer and then
  // does nothing.
  QPointer<SettingsActionLease> owner(lease);
  options.onRoute = [owner](engine::Route* route) {
    if (owner) owner->own(route);
  };
  const auto asking = showVaultConfirm(context, confirmLabel, icon, message, title, std::move(options));
  const std::optional<bool> answer = co_await asking;
  // A dialog that closes without an answer yields no value and counts as a refusal.
  co_return answer.value_or(false);
}

// The two directions write the setting at opposite ends. Enabling stores it first and then
// indexes, taking it back only if the preparation fails; disabling shuts the index down first and
// stores the setting last. Both run after a confirmation, and failures derived from std::exception
// are logged and shown here instead of reaching the caller.
QCoro::Task<> toggleVisualTask(QPointer<QWidget> context, std::shared_ptr<AppVault> vault, bool enable,
                               std::function<bool()> stillCurrent) {
  if (!context || !appIsForeground()) co_return;
  QPointer<SettingsActionLease> lease(new SettingsActionLease(context, stillCurrent, /*trackCatalogChanges=*/false));
  // Must be asked again after each wait, because the view, the lease or the caller's interest can
  // end while the coroutine is suspended. The guarded pointers are captured by value, so the test
  // stays valid once their objects are destroyed.
  const auto current = [context, lease] { return context && lease && lease->current(); };
  VisualSearchService& service = VisualSearchService::instance();
  try {
    if (current()) {
      const AppLocalizations& t = texts();
      const auto asking = confirmSearchChange(context, enable ? t.enable() : t.disable(),
                                              enable ? t.visualSearchEnablePrompt() : t.visualSearchDisablePrompt(),
                                              glyphs::photos(), lease, t.visualSearch());
      const bool confirmed = co_await asking;
      // Runs after a refusal too, so the lease's routes are done with before any further step.
      if (lease) co_await lease->waitForRoutes();
      // Looked up only after the waits, since the context may have gone by then; a null result
      // skips the whole change.
      SettingsController* settings = settingsOf(context);
      if (confirmed && current() && settings) {
        QPointer<SettingsController> keep(settings);
        if (enable) {
          const auto running = withBusy(
              [&]() -> QCoro::Task<> {
                co_await keep->setVisualSearchEnabled(true);
                bool prepareFailed = false;
                try {
                  co_await service.enableAndIndex(vault);
                } catch (const VisualSearchPrepareException& e) {
                  // The developer text goes to the log; the user sees the catalogue's.
                  Diag::log(QStringLiteral("visual search could not be prepared"), e, std::nullopt,
                            QStringLiteral("WARN"));
                  // A handler cannot contain co_await, so it only raises the flag and the setting
                  // is reverted below. This handler must stand before the one for std::exception,
                  // which is a base of the prepare exception and would otherwise take it.
                  prepareFailed = true;
                } catch (const std::exception& e) {
                  // Unlike a failed preparation, a failure here leaves the setting on: visual
                  // search stays enabled and only the message tells the user.
                  Diag::log(QStringLiteral("visual indexing failed"), e, std::nullopt, QStringLiteral("WARN"));
                  if (current()) showVaultSnack(context, texts().feedbackUpdateFailed());
                }
                if (prepareFailed) {
                  // The controller may have been destroyed during the long indexing wait, so it is
                  // tested again before the setting is taken back.
                  if (keep) co_await keep->setVisualSearchEnabled(false);
                  if (current()) showVaultSnack(context, texts().feedbackUpdateFailed());
                }
              },
              texts().visualSearchIndexing());
          // The work captures this coroutine's locals by reference, so the coroutine has to wait
          // for it here before the block ends.
          co_await running;
        } else {
          const auto running = withBusy([&]() -> QCoro::Task<> {
            try {
              co_await service.disableVisualSearch(vault);
            } catch (const std::exception& e) {
              Diag::log(QStringLiteral("visual search could not be turned off"), e, std::nullopt,
                        QStringLiteral("WARN"));
              if (current()) showVaultSnack(context, texts().feedbackUpdateFailed());
            }
            // Reached after a logged failure as well, so the setting goes off even when the
            // service could not shut down properly.
            if (keep) co_await keep->setVisualSearchEnabled(false);
          });
          co_await running;
        }
      }
    }
  } catch (const std::exception& e) {
    // Takes what the inner handlers leave over, such as an error from the confirmation or from
    // writing the setting.
    Diag::log(QStringLiteral("visual search switch failed"), e, std::nullopt, QStringLiteral("WARN"));
    if (current()) showVaultSnack(context, texts().feedbackUpdateFailed());
  }
  // Placed after the try so that a refusal, a success and a reported failure all finish the lease.
  if (lease) co_await lease->finish();
}

// Turning off asks nothing, and turning on asks only when the model still has to be downloaded. A
// failed set-up is reported in the view; other errors are passed on to the caller once the lease
// is finished.
QCoro::Task<> toggleTextTask(QPointer<QWidget> context, std::shared_ptr<AppVault> vault, bool enable,
                             std::function<bool()> stillCurrent) {
  if (!context || !appIsForeground()) co_return;
  QPointer<SettingsActionLease> lease(new SettingsActionLease(context));
  // An empty stillCurrent counts as still current; calling it without the test would throw.
  const auto current = [context, lease, stillCurrent] {
    return context && lease && lease->current() && (!stillCurrent || stillCurrent());
  };
  VisualSearchService& service = VisualSearchService::instance();
  std::exception_ptr failure;
  try {
    if (!current()) {
      // nothing to do
    } else if (!enable) {
      co_await service.disableTextSearch();
    } else {
      const bool downloaded = isTextModelDownloaded();
      bool go = current();
      if (go && !downloaded) {
        const AppLocalizations& t = texts();
        const auto asking = confirmSearchChange(context, t.textSearchDownload(), t.textSearchDownloadPrompt(),
                                                galleryGlyphs::search(), lease, t.textSearch());
        // The wait binds tighter than the &&, so current() is asked after the answer and only if
        // that was yes. With the model already downloaded this block is skipped and go keeps its
        // earlier value.
        go = co_await asking && current();
      }
      if (go) {
        SettingsController* settings = settingsOf(context);
        // Without a settings controller the download starts with an empty mirror list instead of
        // being refused.
        const QStringList hosts = settings ? settings->modelMirrorHosts() : QStringList();
        const auto running = withBusy(
            [&]() -> QCoro::Task<> {
              try {
                co_await service.enableTextSearch(vault, hosts);
                // Skipped when enabling throws; after a success the cached sizes may no longer
                // match the files on disk.
                dropSettingsSizeCaches();
              } catch (const std::exception& e) {
                Diag::log(QStringLiteral("text search could not be set up"), e, std::nullopt, QStringLiteral("WARN"));
                if (current()) showVaultSnack(context, texts().textSearchError());
              }
            },
            texts().textSearch());
        co_await running;
      }
    }
  } catch (...) {
    // The exception is kept because the lease must be finished with co_await, which a handler does
    // not allow; it is rethrown after that.
    failure = std::current_exception();
  }
  if (lease) co_await lease->finish();
  if (failure) std::rethrow_exception(failure);
}

// The order matters: the stored pause ends first, then the memory breaker is cleared, and only
// then does indexing resume. With the breaker still set, the resumed operation would fail or stop.
QCoro::Task<> resumeTask(QPointer<QWidget> context, std::shared_ptr<AppVault> vault) {
  SettingsController* settings = settingsOf(context);
  if (!settings) co_return;
  QPointer<SettingsController> keep(settings);
  co_await settings->pauseVisualIndex(std::chrono::milliseconds(0));
  // Both can disappear while the pause is being written, and both are used below.
  if (!context || !keep) co_return;
  VisualSearchService& service = VisualSearchService::instance();
  service.setIndexHalted(false);
  (void)service.resumeVisualSearchIfNeeded(vault, keep->visualSearchEnabled());
  // The resumed work is not waited for, so the message appears while indexing may still be under
  // way.
  showVaultSnack(context, texts().visualIndexResumed());
}

QCoro::Task<MaintenanceCounts> rebuildForMaintenance(std::shared_ptr<AppVault> vault,
                                                     std::function<void(MaintenanceCounts)> progress,
                                                     std::function<bool()> stopped) {
  // The index has no value for the fourth count, which stays 0: a total of 40 with 38 done and 2
  // failed becomes 40, 38, 2, 0.
  const auto toCounts = [](const IndexProgress& p) { return MaintenanceCounts{p.total, p.done, p.failed, 0}; };
  const auto running = VisualSearchService::instance().rebuildVisualIndex(
      vault,
      [progress, toCounts](IndexProgress p) {
        if (progress) progress(toCounts(p));
      },
      stopped);
  const IndexProgress done = co_await running;
  co_return toCounts(done);
}

}  // namespace

// The raw widget pointer becomes a guarded one as the coroutine takes its parameters, so a widget
// destroyed later reads as null there.
engine::Future<void> toggleVisualSearchFrom(QWidget* context, std::shared_ptr<AppVault> vault, bool enable,
                                            std::function<bool()> stillCurrent) {
  return engine::toFuture(toggleVisualTask(context, std::move(vault), enable, std::move(stillCurrent)));
}

engine::Future<void> toggleTextSearchFrom(QWidget* context, std::shared_ptr<AppVault> vault, bool enable,
                                          std::function<bool()> stillCurrent) {
  return engine::toFuture(toggleTextTask(context, std::move(vault), enable, std::move(stillCurrent)));
}

engine::Future<void> clearVsearchCache() {
  return VisualSearchService::instance().disableTextSearch().then(nullptr, [](const engine::Future<void>& off) {
    // Reading the result first lets a failed switch-off throw here, before the folder is removed,
    // and passes the failure on through the returned future.
    off.result();
    removeVsearchCacheFolder();
  });
}

engine::Future<void> resumeVisualIndexFrom(QWidget* context, std::shared_ptr<AppVault> vault) {
  return engine::toFuture(resumeTask(context, std::move(vault)));
}

void installVisualSearch() {
  VisualSearchService& service = VisualSearchService::instance();
  VisualSearchHooks& hooks = visualSearchHooks();
  // The hooks hold the service by reference, which works because instance() returns the one
  // application-wide object.
  hooks.obtainController = [&service](std::shared_ptr<AppVault> vault) -> std::shared_ptr<VisualSearchController> {
    return service.obtainController(std::move(vault));
  };
  // Only reports the controller that exists at the time of the call, which may be null; it does
  // not build one.
  hooks.sharedController = [&service]() -> std::shared_ptr<VisualSearchController> {
    return service.currentController();
  };
  hooks.ensureTextReady = [&service] { return service.ensureTextReady(); };
  hooks.indexPhase = [] { return visualIndexStatus().value().phase; };
  hooks.pruneVisualIndex = [&service](QStringList ids) { return service.pruneVisualIndex(std::move(ids)); };
  hooks.toggleVisualSearch = &toggleVisualSearchFrom;
  hooks.toggleTextSearch = &toggleTextSearchFrom;
  hooks.resumeVisualIndex = &resumeVisualIndexFrom;

  // Static, so that the subscription outlives this function.
  static engine::Subscription opened;
  opened = onVaultOpened([&service](const VaultOpened& event) {
    const auto* settings = settingsOf(event.context);
    // No upkeep starts without a settings controller, with the switch off or during a pause. The
    // unlock does not wait for the upkeep.
    if (settings && settings->visualSearchEnabled() && !settings->visualIndexPaused())
      unawaited(nullptr, reconcileQuietly(service, event.vault), QStringLiteral("unlock.visualIndex"));
  });
  visualIndexNewItems() = [&service](const std::shared_ptr<AppVault>& vault) { (void)service.indexNewQuietly(vault); };
  shellHooks().relock.disposeVisualSearch = [&service] { service.disposeVisualSearch(); };

  // What a library level reaches on memory pressure and on return to the foreground.
  VisualIndexMemoryPort& memory = visualIndexMemoryPort();
  memory.operationInFlight = [&service] { return service.visualIndexOperationInFlight(); };
  memory.sessionExists = [&service] { return service.currentController() != nullptr; };
  // Only sets the flag that running operations watch; the controller stays until dispose is
  // called.
  memory.halt = [&service] { service.setIndexHalted(true); };
  memory.dispose = [&service] { service.disposeVisualSearch(); };
  memory.disposeObjectModels = [] {
    (void)disposeSharedObjectDetector();
    (void)disposeSharedSegmenter();
  };
  // The caller says whether the switch is on, and the breaker is left as it is; resumeTask clears
  // it before making the same call.
  memory.resume = [&service](std::shared_ptr<AppVault> vault, bool enabled) {
    return service.resumeVisualSearchIfNeeded(std::move(vault), enabled);
  };

  VisualIndexRebuildPort& rebuild = visualIndexRebuildPort();
  rebuild.memoryBreakerSet = [&service] { return service.indexHalted(); };
  rebuild.rebuild = [](std::shared_ptr<AppVault> vault, std::function<void(MaintenanceCounts)> progress,
                       std::function<bool()> stopped) {
    return engine::toFuture(rebuildForMaintenance(std::move(vault), std::move(progress), std::move(stopped)));
  };
}

}  // namespace orlimar
