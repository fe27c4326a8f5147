#pragma once

// A shown window with a navigator and a settings controller over memory
// preferences: the place where import tests push library levels and meet
// the dialogs an import shows.

#include <QWidget>

#include <memory>

#include "engine/async/frame_scheduler.h"
#include "engine/testkit/settle.h"
#include "engine/testkit/testing.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "settings/settings.h"
#include "vault/testkit/vault_test_support.h"

namespace orlimar::testing {

struct ImportTestWindow {
  ImportTestWindow() {
    window->resize(1000, 800);
    SettingsScope::provide(window.get(), settings.get());
    nav = new engine::Navigator(window.get());
    nav->setGeometry(window->rect());
    window->show();
  }

  // Lets pushed routes finish their transitions.
  void settle() { engine::testkit::settleFrames(nav); }

  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::unique_ptr<SettingsController> settings = std::make_unique<SettingsController>(prefs);
  engine::Navigator* nav = nullptr;
};

}  // namespace orlimar::testing
