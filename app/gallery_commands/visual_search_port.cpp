/*
 * Forwards each request of photo search to a hook when one is installed and otherwise gives a
 * fixed fallback. The hooks are looked up on every call, so installing one takes effect at once
 * for later calls. Status, download and index progress live in single notifiers that last for the
 * whole program, so a listener may register before any hook exists.
 */
#include "gallery_commands/visual_search_port.h"

#include "l10n/app_localizations.h"
#include "shell/feedback/snack_bar.h"

#include <stdexcept>

namespace orlimar {

VisualSearchHooks& visualSearchHooks() {
  static VisualSearchHooks hooks;
  return hooks;
}

engine::ValueNotifier<TextSearchPhase>& textSearchStatus() {
  static engine::ValueNotifier<TextSearchPhase> status(TextSearchPhase::unavailable);
  return status;
}

std::shared_ptr<VisualSearchController> obtainVisualSearchController(std::shared_ptr<AppVault> vault) {
  const auto& obtain = visualSearchHooks().obtainController;
  return obtain ? obtain(std::move(vault)) : nullptr;
}

std::shared_ptr<VisualSearchController> sharedVisualSearchController() {
  const auto& shared = visualSearchHooks().sharedController;
  return shared ? shared() : nullptr;
}

engine::Future<bool> ensureVisualTextReady() {
  const auto& ensure = visualSearchHooks().ensureTextReady;
  return ensure ? ensure() : engine::makeReadyFuture(false);
}

engine::ValueNotifier<TextModelDownload>& textModelDownload() {
  static engine::ValueNotifier<TextModelDownload> download;
  return download;
}

engine::ValueNotifier<VisualIndexStatus>& visualIndexStatus() {
  static engine::ValueNotifier<VisualIndexStatus> status;
  return status;
}

// Without the hook this falls back to the last published status, whose phase is idle until someone
// sets it.
VisualIndexPhase visualIndexPhase() {
  const auto& phase = visualSearchHooks().indexPhase;
  return phase ? phase() : visualIndexStatus().value().phase;
}

// Without the hook, switching off succeeds, as nothing is running, while switching on returns a
// failed future that the caller has to handle.
engine::Future<void> toggleVisualSearch(QWidget* context, std::shared_ptr<AppVault> vault, bool enable,
                                        std::function<bool()> stillCurrent) {
  if (const auto& toggle = visualSearchHooks().toggleVisualSearch)
    return toggle(context, std::move(vault), enable, std::move(stillCurrent));
  if (!enable) return engine::makeReadyFuture();
  return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("visual search is not available")));
}

// Unlike toggleVisualSearch, the fallback completes normally even when enabling, so success does
// not mean that text search is on. The message needs a context and is dropped once stillCurrent
// answers false; an empty stillCurrent counts as current.
engine::Future<void> toggleTextSearch(QWidget* context, std::shared_ptr<AppVault> vault, bool enable,
                                      std::function<bool()> stillCurrent) {
  if (const auto& toggle = visualSearchHooks().toggleTextSearch)
    return toggle(context, std::move(vault), enable, std::move(stillCurrent));
  // No text model can be had without the service: reported as a failed download.
  if (enable && context && (!stillCurrent || stillCurrent()))
    showVaultSnack(context, AppLocalizations::current().textSearchError());
  return engine::makeReadyFuture();
}

engine::Future<void> resumeVisualIndex(QWidget* context, std::shared_ptr<AppVault> vault) {
  if (const auto& resume = visualSearchHooks().resumeVisualIndex) return resume(context, std::move(vault));
  return engine::makeReadyFuture();
}

}  // namespace orlimar
