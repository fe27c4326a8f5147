#include "gallery_commands/visual_search_port.h"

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

VisualIndexPhase visualIndexPhase() {
  const auto& phase = visualSearchHooks().indexPhase;
  return phase ? phase() : VisualIndexPhase::idle;
}

}  // namespace orlimar
