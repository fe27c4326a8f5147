#pragma once

// Home-screen shortcut requests: any part of the application may post one;
// the vault shell serves it once it can (see VaultShell).

#include "engine/async/future.h"
#include "engine/async/value_notifier.h"

#include <optional>

namespace orlimar {

enum class HomeShortcutAction { quickImportMedia, quickCapturePhoto, quickSearch, newPassword };

// The pending request; none at start.
engine::ValueNotifier<std::optional<HomeShortcutAction>>& homeShortcutRequest();

class HomeShortcuts {
 public:
  HomeShortcuts() = delete;
  // The desktop has no home-screen shortcuts to register: completes at once.
  static engine::Future<void> start();
};

}  // namespace orlimar
