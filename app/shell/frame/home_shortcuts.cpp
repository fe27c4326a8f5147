/*
 * Holds the one pending shortcut request in a function-local static, created empty on first use
 * and shared by its callers.
 */
#include "shell/frame/home_shortcuts.h"

namespace orlimar {

engine::ValueNotifier<std::optional<HomeShortcutAction>>& homeShortcutRequest() {
  static engine::ValueNotifier<std::optional<HomeShortcutAction>> request;
  return request;
}

engine::Future<void> HomeShortcuts::start() { return engine::makeReadyFuture(); }

}  // namespace orlimar
