#pragma once

// The sync screens' tests: a window with a real navigator, the vault section
// current, English texts and a preference file of the test's own.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "engine/async/frame_scheduler.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/preference_store.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/navigator.h"
#include "l10n/locale_scope.h"
#include "shell/feedback/vault_source.h"
#include "shell/frame/root_view.h"
#include "shell/frame/testkit/frame_test_support.h"
#include "vault/sync_services.h"

namespace orlimar::testing {

// A sync location the test sets; it never stores a moved vault folder.
class FixedLocation final : public SyncLocationStore {
 public:
  SyncLocation shown;
  SyncLocation location() const override { return shown; }
  engine::Future<bool> replaceDirectory(const SyncLocation&, const QString&, std::function<bool()>) override {
    return engine::makeReadyFuture(false);
  }
};

struct SyncPageFixture : ::testing::Test {
  QTemporaryDir dir;
  engine::ScopedOverride<std::shared_ptr<engine::PreferenceStore>> prefs{
      engine::platformHooks().preferences,
      std::make_shared<engine::PreferenceStore>(dir.filePath(QStringLiteral("prefs.json")))};
  LocaleScope locale{QStringList{QStringLiteral("en")}};
  NavigatorWindow window;
  VaultSectionScope section{[] { return true; }};

  void SetUp() override {
    setAppNavigator(window.navigator);
    VaultSectionScope::provide(window.window.get(), &section);
  }
  void TearDown() override {
    VaultSectionScope::provide(window.window.get(), nullptr);
    setAppNavigator(nullptr);
  }
  void settle() {
    for (int i = 0; i < 4; ++i) {
      window.settle();
      engine::FrameScheduler::instance().pumpFrame();
    }
  }
  // The widget of that name on the top route's page.
  QWidget* top(const char* name) const {
    return window.navigator->currentRoute()->page()->findChild<QWidget*>(QString::fromLatin1(name));
  }
  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
  }
};

}  // namespace orlimar::testing
