#include <gtest/gtest.h>

#include <QScopeGuard>
#include <QTest>

#include "engine/async/frame_scheduler.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/testing.h"
#include "engine/testkit/ui_test_support.h"
#include "gallery_commands/visual_search_port.h"
#include "l10n/locale_scope.h"
#include "l10n/texts.h"
#include "security/app_lifecycle.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "settings_pages/advanced_settings_page.h"
#include "settings_pages/maintenance_page.h"
#include "engine/ui/scope.h"
#include "settings_pages/search_page.h"
#include "settings/settings.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/feedback/app_busy.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_text.h"
#include "vault/testkit/vault_test_support.h"

namespace orlimar {
namespace {

class AdvancedScreen : public engine::uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    home = pushHome();
    VaultSectionScope::provide(window.get(), &section);
    SettingsScope::provide(window.get(), settings.get());
    engine::Scope<VisualSearchToggles>::provide(window.get(), &toggles);
    appVault() = real.vault;
    appUnlocked().setValue(true);
  }
  void TearDown() override {
    appUnlocked().setValue(false);
    appVault().reset();
    engine::Scope<VisualSearchToggles>::withdraw(window.get());
    SettingsScope::provide(window.get(), nullptr);
    VaultSectionScope::provide(window.get(), nullptr);
    UiTest::TearDown();
  }
  template<typename T = QWidget>
  T* find(const char* name) const {
    return nav->currentRoute()->page()->findChild<T*>(QString::fromLatin1(name));
  }
  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settleFrames();
  }
  MaintenancePage* pushMaintenance() {
    auto* page = new MaintenancePage(real.vault, MaintenanceKind::previews);
    pushRoute(engine::fadeThrough(page));
    settleFrames();
    return page;
  }

  LocaleScope locale{QStringList{QStringLiteral("en")}};
  VaultSectionScope section{[] { return true; }};
  std::shared_ptr<testing::MemoryPreferences> store = std::make_shared<testing::MemoryPreferences>();
  std::shared_ptr<SettingsController> settings = std::make_shared<SettingsController>(store);
  testing::RealVault real;
  // The search page's switches; empty ones are visual search's own.
  VisualSearchToggles toggles;
  engine::Route* home = nullptr;
};

TEST_F(AdvancedScreen, SearchRowFollowsVisualSearch) {
  pushRoute(engine::fadeThrough(makeAdvancedSettingsPage({real.vault, {}})));
  settleFrames();
  QWidget* search = find("advanced-rebuild-search");
  ASSERT_NE(search, nullptr);
  EXPECT_NE(find("advanced-rebuild-previews"), nullptr);
  EXPECT_NE(find("advanced-integrity"), nullptr);
  EXPECT_FALSE(search->isVisible());
  engine::testkit::waitFor(settings->setVisualSearchEnabled(true));
  settleFrames();
  EXPECT_TRUE(search->isVisible()) << "added without leaving the page";
  engine::testkit::waitFor(settings->setVisualSearchEnabled(false));
  settleFrames();
  EXPECT_FALSE(search->isVisible());
}

// The visual search page follows the setting while it is open (its rows for text search and the
// scores appear and go), also when visual search installed its switches.
TEST_F(AdvancedScreen, VisualSearchPageFollowsTheSettingWhileOpen) {
  engine::ScopedOverride toggle(toggles.toggleVisualSearch, [](QWidget*, bool) {});
  pushRoute(engine::fadeThrough(makeSearchSettingsPage({real.vault, {}})));
  settleFrames();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // as the program's event loop does
  QWidget* text = find("search-text");
  ASSERT_NE(text, nullptr);
  EXPECT_FALSE(text->isVisible());
  engine::testkit::waitFor(settings->setVisualSearchEnabled(true));
  settleFrames();
  EXPECT_TRUE(text->isVisible());
  engine::testkit::waitFor(settings->setVisualSearchEnabled(false));
  settleFrames();
  EXPECT_FALSE(text->isVisible());
}

TEST_F(AdvancedScreen, VisualSearchRowsFollowTheIndexAndTheTextModel) {
  std::vector<bool> textAsks;
  engine::ScopedOverride toggleVisual(toggles.toggleVisualSearch, [](QWidget*, bool) {});
  engine::ScopedOverride toggleText(toggles.toggleTextSearch, [&](QWidget*, bool on) { textAsks.push_back(on); });
  const auto restore = qScopeGuard([] {
    visualIndexStatus().setValue({});
    textSearchStatus().setValue(TextSearchPhase::unavailable);
    textModelDownload().setValue({});
  });
  engine::testkit::waitFor(settings->setVisualSearchEnabled(true));
  pushRoute(engine::fadeThrough(makeSearchSettingsPage({real.vault, {}})));
  settleFrames();
  auto* visual = static_cast<SettingsListRow*>(find("search-visual"));
  auto* text = static_cast<SettingsListRow*>(find("search-text"));
  ASSERT_TRUE(visual && text);

  visualIndexStatus().setValue({.phase = VisualIndexPhase::indexing, .done = 3, .total = 10});
  EXPECT_EQ(visual->subtitle(), QStringLiteral("Indexing photos · 3/10"));
  EXPECT_EQ(visual->switchState(), std::nullopt);
  visualIndexStatus().setValue({.phase = VisualIndexPhase::ready});
  EXPECT_EQ(visual->subtitle(), QStringLiteral("Visual search ready"));
  EXPECT_EQ(visual->switchState(), std::optional<bool>(true));

  // The text switch is on exactly when the model is ready, so a tap turns it off, or on again after a failure.
  struct Case {
    TextSearchPhase phase;
    TextModelDownload download;
    const char* line;
    std::optional<bool> switchOn;
    std::optional<bool> tapAsks;
  };
  const Case cases[] = {
      {TextSearchPhase::unavailable, {}, "Find photos by typing", false, true},
      {TextSearchPhase::downloading, {50, 200}, "Downloading text-search model · 25%", std::nullopt, std::nullopt},
      {TextSearchPhase::preparing, {}, "Preparing text search", std::nullopt, std::nullopt},
      {TextSearchPhase::ready, {}, "Text search ready", true, false},
      {TextSearchPhase::error, {}, "Download failed", false, true},
  };
  for (const Case& c : cases) {
    textModelDownload().setValue(c.download);
    textSearchStatus().setValue(c.phase);
    EXPECT_TRUE(text->subtitle().startsWith(QString::fromUtf8(c.line))) << text->subtitle().toStdString();
    EXPECT_EQ(text->switchState(), c.switchOn) << c.line;
    textAsks.clear();
    text->click();
    EXPECT_EQ(textAsks.empty() ? std::nullopt : std::optional<bool>(textAsks.front()), c.tapAsks) << c.line;
  }
}

TEST_F(AdvancedScreen, SearchRebuildAsksOnlyWhileVisualSearchCanRebuild) {
  QWidget* row = new QWidget(home->page());
  const auto asks = [&] {
    auto opened = openMaintenance(row, real.vault, MaintenanceKind::search);
    settleFrames();
    const bool asked = find("VaultDialogConfirm") != nullptr;
    if (asked) click(find("VaultDialogCancel"));
    engine::testkit::waitFor(opened);
    return asked;
  };
  auto& port = visualIndexRebuildPort();
  port.rebuild = [](std::shared_ptr<AppVault>, std::function<void(MaintenanceCounts)>, std::function<bool()>) {
    return engine::makeReadyFuture(MaintenanceCounts{});
  };
  EXPECT_FALSE(asks()) << "visual search off";
  engine::testkit::waitFor(settings->setVisualSearchEnabled(true));
  EXPECT_TRUE(asks());
  port.memoryBreakerSet = [] { return true; };
  EXPECT_FALSE(asks()) << "the memory breaker is set";
  port = {};
  EXPECT_FALSE(asks()) << "visual search installed no rebuild";
  EXPECT_EQ(nav->currentRoute(), home);
}

TEST_F(AdvancedScreen, TipResetFailureCardThenRetry) {
  store->values[QStringLiteral("coachHintsShown")] = QStringList{QStringLiteral("gear")};
  store->values[QStringLiteral("gearPeekCount")] = qint64(2);
  auto* tile = static_cast<SettingsFeedbackRow*>(makeResetHintsTile({real.vault, {}}));
  pushRoute(engine::fadeThrough(tile));
  settleFrames();

  store->removalFails = true;
  click(tile->row());
  EXPECT_EQ(tile->failureMessage(), texts().resetHintsFailed());
  EXPECT_TRUE(store->values.contains(QStringLiteral("gearPeekCount")));

  // Privacy-locked: a tap does nothing.
  store->removalFails = false;
  appPrivacyLocked().setValue(true);
  click(tile->row());
  EXPECT_TRUE(store->values.contains(QStringLiteral("gearPeekCount")));
  appPrivacyLocked().setValue(false);
  settleFrames();

  click(tile->row());
  EXPECT_TRUE(tile->failureMessage().isEmpty()) << "the card goes once the reset is confirmed";
  EXPECT_FALSE(store->values.contains(QStringLiteral("coachHintsShown")));
  EXPECT_FALSE(store->values.contains(QStringLiteral("gearPeekCount")));
}

TEST_F(AdvancedScreen, MaintenanceOutcomes) {
  // An empty vault: done at once, 0 of 0, no bar.
  MaintenancePage* empty = pushMaintenance();
  ASSERT_TRUE(engine::testkit::pumpUntil([&] {
    settleFrames();
    return !empty->running();
  }));
  EXPECT_EQ(empty->statusText(), texts().done());
  EXPECT_FALSE(find("maintenanceProgress")->isVisible());
  EXPECT_EQ(find<KitText>("maintenancePosition")->text(), QStringLiteral("0 / 0"));
  click(find("maintenanceAction"));
  EXPECT_EQ(nav->currentRoute(), home) << "Got it leaves the page";

  // Stopped while running, by each cause: the outcome is Stopped, part of
  // the items done, the busy state left.
  for (int i = 0; i < 30; ++i)
    testing::await(
        real.vault->importBytes({}, QStringLiteral("f%1.bin").arg(i), QByteArray(10, 'x'), 0, INT32_MIN, INT32_MIN, 6));
  const std::vector<std::pair<const char*, std::function<void()>>> causes = {
      {"a blocked pop",
       [this] {
         auto popped = nav->maybePop();
         settleFrames();
         EXPECT_FALSE(engine::testkit::waitFor(popped)) << "no leaving while running";
       }},
      {"the app going to the background", [] { AppLifecycle::instance().report(AppLifecycleState::paused); }},
      {"the privacy lock", [] { appPrivacyLocked().setValue(true); }},
  };
  for (const auto& [cause, stop] : causes) {
    SCOPED_TRACE(cause);
    MaintenancePage* page = pushMaintenance();
    ASSERT_TRUE(engine::testkit::pumpUntil([&] {
      settleFrames();
      return page->counts().total > 0;
    }));
    stop();
    ASSERT_TRUE(engine::testkit::pumpUntil([&] {
      settleFrames();
      return !page->running();
    }));
    AppLifecycle::instance().report(AppLifecycleState::resumed);
    appPrivacyLocked().setValue(false);
    settleFrames();
    EXPECT_EQ(page->statusText(), texts().maintenanceStopped());
    EXPECT_LT(page->counts().processed(), 30);
    EXPECT_EQ(AppBusyState::instance().depth(), 0);
    click(find("maintenanceAction"));
    EXPECT_EQ(nav->currentRoute(), home);
  }
}

}  // namespace
}  // namespace orlimar
