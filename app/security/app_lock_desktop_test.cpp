// The lifecycle and the auto-lock under a real X11 window manager: the
// window manager minimises and unmaps the windows (through xdotool), and the
// application must notice that it went to the background. Runs on its own
// desktop (tests/desktop/desktop_session.sh).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>
#include <QWidget>
#include <QWindow>

#include <memory>
#include <vector>

#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/testing.h"
#include "l10n/locale_scope.h"
#include "security/app_lifecycle.h"
#include "security/app_lock.h"
#include "security/security_hooks.h"
#include "security/testkit/security_test_fakes.h"
#include "session/session_flags.h"
#include "shell/feedback/shell_hooks.h"
#include "support/wait_until.h"

namespace orlimar {
namespace {

using engine::BinaryMessenger;
using State = AppLifecycleState;
using testsupport::waitUntil;

// Asks the window manager, as a person's click would.
void windowManager(const QString& action, const QWidget* window) {
  // Waits for xdotool to exit, not for the window manager to act, so callers still wait for the
  // effect. A failed assertion here leaves only this helper, not the calling test.
  const int status = QProcess::execute(QStringLiteral("xdotool"), {action, QString::number(window->winId())});
  ASSERT_EQ(status, 0) << "xdotool " << action.toStdString();
}

// Empty until a first state is known, which is why the first test waits for a value as well as for
// "not hidden".
std::optional<State> lifecycle() { return AppLifecycle::instance().state().value(); }

// A widget has no window handle before its native window exists. An unmapped window is not
// exposed, and the minimised flag is tested as well because exposure alone may not show it.
bool onScreen(const QWidget* window) {
  const QWindow* handle = window->windowHandle();
  return handle && handle->isExposed() && !(handle->windowStates() & Qt::WindowMinimized);
}

class DesktopLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from this SetUp only; a derived SetUp has to test IsSkipped() itself.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X11 display";
    AppLifecycle::instance();  // follows the windows from the start
  }

  void TearDown() override {
    windows_.clear();
    // Closing every window is not going to the background.
    ASSERT_TRUE(waitUntil([] { return lifecycle() != State::hidden; }));
  }

  // The fixture owns the window, and the pointer stays good until TearDown. Opening more windows
  // moves the owning pointers in the vector, not the widgets.
  QWidget* openWindow(const QString& title) {
    auto& window = windows_.emplace_back(std::make_unique<QWidget>());
    window->setWindowTitle(title);
    window->resize(320, 240);
    window->show();
    EXPECT_TRUE(waitUntil([w = window.get()] { return onScreen(w); }));
    return window.get();
  }

  std::vector<std::unique_ptr<QWidget>> windows_;
};

// The steps share two windows and build on each other. The unmapped main window in the fourth step
// counts as hidden only because the second one is still minimised from step two.
TEST_F(DesktopLifecycle, HiddenOnlyWhileEveryWindowIsMinimisedOrUnmapped) {
  QWidget* main = openWindow(QStringLiteral("main"));
  QWidget* second = openWindow(QStringLiteral("second"));
  ASSERT_TRUE(waitUntil([] { return lifecycle() && lifecycle() != State::hidden; }));

  struct Step {
    const char* what;
    const char* action;
    QWidget* window;
    bool hidden;
  };
  const std::vector<Step> steps = {
      {"one window minimised, the other on screen", "windowminimize", main, false},
      {"both minimised", "windowminimize", second, true},
      {"one brought back", "windowactivate", main, false},
      {"one unmapped, the other minimised", "windowunmap", main, true},
      {"mapped again", "windowmap", main, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const QString action = QString::fromLatin1(step.action);
    windowManager(action, step.window);
    // Activating and mapping bring the window back; minimising and unmapping take it off the
    // screen.
    const bool shown = action == QLatin1String("windowactivate") || action == QLatin1String("windowmap");
    // The window itself must have changed first, otherwise the lifecycle would be judged on the
    // state before the step.
    ASSERT_TRUE(waitUntil([&] { return onScreen(step.window) == shown; }));
    if (step.hidden) {
      // Hidden is a change that can be waited for. The other branch cannot wait, since "not
      // hidden" may already be true before the step has had any effect.
      EXPECT_TRUE(waitUntil([] { return lifecycle() == State::hidden; }));
    } else {
      engine::testkit::pumpEvents();  // the check runs queued after the window's own events
      EXPECT_NE(lifecycle(), State::hidden);
    }
  }
}

class DesktopAutoLock : public DesktopLifecycle {
 protected:
  // The overrides put the global hooks and the authentication backend back when the fixture is
  // destroyed.
  engine::ScopedOverride<SecurityHooks> security_{securityHooks()};
  engine::ScopedOverride<std::shared_ptr<LocalAuth>> localAuth_{LocalAuth::backend()};
  engine::ScopedOverride<ShellHooks> shell_{shellHooks()};
  BinaryMessenger app_;
  BinaryMessenger platform_;
  LocaleScope locale_{QStringList{QStringLiteral("en")}};

  void SetUp() override {
    DesktopLifecycle::SetUp();
    if (IsSkipped()) return;
    BinaryMessenger::link(app_, platform_);
    auto auth = std::make_shared<testing::FakeLocalAuth>();
    // With no device support, a prompt would fall back to the password instead of opening a system
    // sheet.
    auth->supported = false;
    LocalAuth::backend() = auth;
    appPrivacyLocked().setValue(false);
    // The lock hands lifecycle states to its policy only during an unlocked session; without this,
    // minimising would just reset it.
    appUnlocked().setValue(true);
  }

  void TearDown() override {
    // Ending the session resets the policy before the windows close, so closing them cannot
    // trigger a lock.
    appUnlocked().setValue(false);
    appPrivacyLocked().setValue(false);
    DesktopLifecycle::TearDown();
  }
};

TEST_F(DesktopAutoLock, MinimisingLocksAtOnceWithTheImmediateSetting) {
  QWidget* window = openWindow(QStringLiteral("vault"));
  AppLockOptions options;
  options.messenger = &app_;
  options.autoLockSeconds = [] { return 0; };  // "Immediately"
  // The window owns the lock and the lock owns the plain child, so clearing the windows frees all
  // three.
  auto* lock = new AppLock(new QWidget, options, window);
  lock->resize(window->size());
  lock->show();
  // Attaching may itself lock for a pending generation, so it has to end before the unlocked state
  // is checked.
  ASSERT_TRUE(waitUntil([lock] { return lock->attached().isFinished(); }));
  engine::testkit::pumpEvents();
  ASSERT_FALSE(lock->isLocked()) << "locked while on screen";

  windowManager(QStringLiteral("windowminimize"), window);
  // Even a delay of 0 goes through a timer and so needs a turn of the event loop, after the window
  // manager's own delay.
  EXPECT_TRUE(waitUntil([lock] { return lock->isLocked(); }));
  EXPECT_TRUE(appPrivacyLocked().value());
}

}  // namespace
}  // namespace orlimar
