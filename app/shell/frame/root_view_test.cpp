/*
 * Runs a real OrlimarApp on in-memory settings and checks what reaches the process-wide state:
 * palette, application font, language and navigator. The fixture resets the run accent and the
 * requested language around each test, because both outlive the window. Tests change a setting
 * through commit(), which waits for the write, and then read the global result straight away. The
 * guard chain test puts stub widgets into the shell hooks and walks the parents from the navigator
 * outwards. The last test needs no window, as it checks a pure function.
 */
#include "shell/frame/root_view.h"

#include "engine/platform/scoped_override.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"
#include "l10n/locale_scope.h"
#include "settings/settings.h"
#include "shell/frame/desktop_exit.h"
#include "shell/frame/testkit/frame_test_support.h"
#include "shell/frame/platform_brightness.h"
#include "shell/feedback/shell_hooks.h"

#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <chrono>

namespace orlimar {
namespace {

using testing::MemoryStore;

class RootViewTest : public ::testing::Test {
 protected:
  // The guard chain test assigns to the global shellHooks() and never puts the old hooks back
  // itself, so the override has to live as long as the fixture.
  engine::ScopedOverride<ShellHooks> shell_{shellHooks()};

  // The language and the run accent are globals, so a value left by an earlier test in the same
  // process would change what the window shows here.
  void SetUp() override {
    testing::englishLocale().setRequestedLanguage(QString());
    appRunAccent().reset();
    settings = std::make_shared<SettingsController>(std::make_shared<MemoryStore>());
  }
  void TearDown() override {
    appRunAccent().reset();
    testing::englishLocale().setRequestedLanguage(QString());
  }

  // Events are pumped after show(), so a test starts with the window already shown at 900 by 640
  // and its first events handled.
  std::unique_ptr<OrlimarApp> makeApp() {
    auto app = std::make_unique<OrlimarApp>(settings);
    app->resize(900, 640);
    app->show();
    engine::testkit::pumpEvents();
    return app;
  }

  // Blocks until the write has completed; the expectations after it read global state without
  // waiting again.
  void commit(engine::Future<void> write) { engine::testkit::waitFor(write); }

  std::shared_ptr<SettingsController> settings;
};

TEST_F(RootViewTest, BrightnessFollowsTheThemeModeAndThePlatform) {
  PlatformBrightness::instance().setValue(Brightness::light);
  commit(settings->setThemeMode(ThemeMode::system));
  auto app = makeApp();
  int rebuilds = 0;
  // Connected after makeApp(), so rebuilds during construction are not counted.
  QObject::connect(app.get(), &OrlimarApp::rebuilt, [&rebuilds] { ++rebuilds; });
  EXPECT_EQ(P::brightness(), Brightness::light);

  PlatformBrightness::instance().setValue(Brightness::dark);  // the desktop switches to dark
  // No events are pumped in between: the rebuild has to happen inside setValue().
  EXPECT_EQ(rebuilds, 1);
  EXPECT_EQ(P::brightness(), Brightness::dark);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), P::ink());

  commit(settings->setThemeMode(ThemeMode::light));
  EXPECT_EQ(P::brightness(), Brightness::light);
  PlatformBrightness::instance().setValue(Brightness::light);  // a rebuild, nothing visible changes
  PlatformBrightness::instance().setValue(Brightness::dark);
  // One rebuild for the first switch to dark, one for the light mode, and two for the platform
  // changes that the fixed mode then hides: 1 + 1 + 2 = 4.
  EXPECT_EQ(rebuilds, 4);
  EXPECT_EQ(P::brightness(), Brightness::light);
  // The platform value is a singleton that the fixture does not reset, so the test leaves it on
  // light.
  PlatformBrightness::instance().setValue(Brightness::light);
}

TEST_F(RootViewTest, TheRunAccentWinsUntilItIsCleared) {
  commit(settings->setAccentColor(0xFF5B8DEF));
  // Set before the window exists, so the first look already has to prefer it to the stored accent.
  appRunAccent() = 0xFF36C77B;
  auto app = makeApp();
  EXPECT_EQ(P::accent(), QColor::fromRgba(0xFF36C77B));
  // Vault creation stores the run accent and clears it; the next
  // notification shows the stored accent.
  appRunAccent().reset();
  // The run accent is a plain optional and announces nothing when cleared; this write supplies the
  // notification.
  commit(settings->setAccentColor(0xFF9B8CFF));
  EXPECT_EQ(P::accent(), QColor::fromRgba(0xFF9B8CFF));
}

// A brightness or accent change on a shown window fades the old look out;
// a change of anything else does not.
TEST_F(RootViewTest, ABrightnessChangeFadesTheOldLookOut) {
  auto app = makeApp();
  app->resize(400, 300);
  app->show();
  const auto fade = [&] { return app->findChild<QWidget*>(QStringLiteral("themeFade")); };
  commit(settings->setTextScale(1.1));
  EXPECT_EQ(fade(), nullptr);
  // Picks the opposite of the current brightness, so the look changes whatever the platform
  // reports.
  commit(settings->setThemeMode(P::brightness() == Brightness::dark ? ThemeMode::light : ThemeMode::dark));
  ASSERT_NE(fade(), nullptr);
  EXPECT_EQ(fade()->geometry(), app->rect());
  // A finished fade may be hidden or already deleted; both count as gone.
  testsupport::waitUntil([&] { return !fade() || !fade()->isVisible(); });
  EXPECT_TRUE(!fade() || fade()->isHidden());
  // The text scale is global too, so it goes back to 1.0 for later tests.
  commit(settings->setTextScale(1.0));
}

TEST_F(RootViewTest, LanguageAndTextScaleFollowTheSettings) {
  auto app = makeApp();
  EXPECT_EQ(LocaleScope::instance()->languageCode(), QStringLiteral("en"));
  commit(settings->setLocale(QStringLiteral("de")));
  EXPECT_EQ(LocaleScope::instance()->languageCode(), QStringLiteral("de"));
  commit(settings->setLocale(std::nullopt));
  EXPECT_EQ(LocaleScope::instance()->languageCode(), QStringLiteral("en"));

  // Read while the scale is still 1.0; the later values are compared with it.
  const double base = app->theme().font.pointSizeF();
  commit(settings->setTextScale(1.2));
  EXPECT_DOUBLE_EQ(appTextScale().value(), 1.2);
  EXPECT_NEAR(QApplication::font().pointSizeF(), base * 1.2, 0.01);
  commit(settings->setTextScale(1.0));
  EXPECT_NEAR(QApplication::font().pointSizeF(), base, 0.01);
}

TEST_F(RootViewTest, TheNavigatorSitsInsideTheGuardChainAndStartsOnTheUnlockScreen) {
  QStringList wrapped;
  RootViewHooks& parts = shellHooks().rootView;
  parts.appLock = [&wrapped](QWidget* child) {
    wrapped << QStringLiteral("lock(%1)").arg(child->objectName());
    auto* lock = new QWidget;
    lock->setObjectName(QStringLiteral("appLock"));
    child->setParent(lock);
    return lock;
  };
  parts.privacyShield = [&wrapped](QWidget* child) {
    wrapped << QStringLiteral("shield(%1)").arg(child->objectName());
    auto* shield = new QWidget;
    shield->setObjectName(QStringLiteral("privacyShield"));
    child->setParent(shield);
    return shield;
  };
  parts.unlockScreen = [] {
    auto* page = new QLabel(QStringLiteral("unlock"));
    page->setObjectName(QStringLiteral("unlockScreen"));
    return page;
  };
  auto app = makeApp();
  // The hooks run from the inside out: the lock receives the navigator, then the shield receives
  // the finished lock.
  EXPECT_EQ(wrapped, (QStringList{"lock(appNavigator)", "shield(appLock)"}));
  engine::Navigator* navigator = appNavigator();
  ASSERT_EQ(navigator, app->navigator());

  // From the navigator outwards: app lock, privacy shield, exit guard, overlay.
  QStringList chain;
  for (QWidget* w = navigator->parentWidget(); w && w != app.get(); w = w->parentWidget()) {
    if (!w->objectName().isEmpty()) chain << w->objectName();
  }
  // Only the three innermost named widgets are compared, so named widgets further out do not
  // matter here.
  EXPECT_EQ(chain.mid(0, 3), (QStringList{"appLock", "privacyShield", "desktopExitGuard"}));
  EXPECT_EQ(engine::Overlay::of(navigator), app->overlay());
  EXPECT_EQ(DesktopExitGuard::current(), app->exitGuard());
  ASSERT_EQ(navigator->routes().size(), 1u);
  EXPECT_EQ(navigator->routes().front()->page()->objectName(), QStringLiteral("unlockScreen"));

  // A relock replaces the whole stack with a fresh unlock screen.
  (void)navigator->push(engine::makePageRoute(new QLabel(QStringLiteral("shell"))));
  (void)navigator->push(engine::makePageRoute(new QLabel(QStringLiteral("settings"))));
  // Ends the push transitions first, so the relock starts from a settled stack of three routes.
  navigator->finishAnimations();
  showUnlockScreenAfterRelock();
  // Several rounds, as events handled in one round can start work that the next has to finish.
  for (int i = 0; i < 3; ++i) {
    engine::testkit::pumpEvents();
    navigator->finishAnimations();
  }
  ASSERT_EQ(navigator->routes().size(), 1u);
  EXPECT_EQ(navigator->routes().front()->page()->objectName(), QStringLiteral("unlockScreen"));
  // A duration of zero is what sets the relock apart from the page transition used after a reset.
  EXPECT_EQ(navigator->routes().front()->transitionDuration(), std::chrono::milliseconds(0));

  app.reset();
  EXPECT_EQ(appNavigator(), nullptr);
  EXPECT_EQ(DesktopExitGuard::current(), nullptr);
}

// The fixed modes are paired with the opposite platform value, so returning the platform unchanged
// would fail.
TEST(ResolveBrightness, SystemFollowsThePlatform) {
  EXPECT_EQ(resolveBrightness(ThemeMode::dark, Brightness::light), Brightness::dark);
  EXPECT_EQ(resolveBrightness(ThemeMode::light, Brightness::dark), Brightness::light);
  EXPECT_EQ(resolveBrightness(ThemeMode::system, Brightness::dark), Brightness::dark);
  EXPECT_EQ(resolveBrightness(ThemeMode::system, Brightness::light), Brightness::light);
}

}  // namespace
}  // namespace orlimar
