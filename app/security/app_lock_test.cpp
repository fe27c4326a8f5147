// The app lock, its timing policy, the privacy covers and the application's
// side of the desktop lock channel, on the fake clock and hand-pumped frames.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <chrono>
#include <functional>
#include <vector>

#include "engine/testkit/fake_clock.h"
#include "engine/async/frame_scheduler.h"
#include "engine/testkit/testing.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"
#include "l10n/locale_scope.h"
#include "security/app_lock.h"
#include "security/desktop_lock_channel.h"
#include "security/lock_covers.h"
#include "security/testkit/security_test_fakes.h"
#include "session/session_flags.h"
#include "shell/frame/root_view.h"
#include "shell/kit/theme.h"
#include "session/session.h"
#include "vault/testkit/vault_test_support.h"
#include "security/security_hooks.h"
#include "shell/feedback/shell_hooks.h"

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using engine::BinaryMessenger;
using engine::FakeClock;
using engine::MethodChannel;
using engine::Value;
using engine::testkit::pumpEvents;
using engine::testkit::pumpUntil;
using State = AppLifecycleState;

// ---- The timing policy ----------------------------------------------------------------------

struct PolicyStep {
  // The kind decides which field is read: report uses state, advance uses by, and setDelay uses
  // delay.
  enum Kind { report, advance, setDelay } kind;
  State state = State::resumed;
  std::chrono::milliseconds by{0};
  int delay = 0;
};
PolicyStep report(State s) { return {PolicyStep::report, s}; }
PolicyStep advance(std::chrono::milliseconds by) { return {PolicyStep::advance, State::resumed, by}; }
PolicyStep delay(int seconds) { return {PolicyStep::setDelay, State::resumed, 0ms, seconds}; }

// delay is the setting at the start of the case, and locks the total number of callbacks expected
// at its end.
struct PolicyCase {
  const char* name;
  int delay;
  std::vector<PolicyStep> steps;
  int locks;
};

// Each case gets a fresh clock and policy. The cases at 59 s and 60 s mark the boundary: 59 >= 60
// fails, so the return clears the timer, while at 60 s the timer fires and the return adds no
// second lock.
TEST(DesktopLockPolicy, LocksOncePerHiddenPeriodAfterTheDelay) {
  const std::vector<PolicyCase> cases = {
      {"delay 0 locks on the next turn", 0, {report(State::hidden), advance(0ms)}, 1},
      {"delay 0 returning before the timer still locks once",
       0,
       {report(State::hidden), report(State::resumed), advance(1s)},
       1},
      {"never", -1, {report(State::hidden), advance(24h), report(State::resumed)}, 0},
      {"59 s away", 60, {report(State::hidden), advance(59s), report(State::resumed), advance(10min)}, 0},
      {"60 s away: the timer locks, the return does not lock again",
       60,
       {report(State::hidden), advance(60s), report(State::resumed)},
       1},
      {"inactive counts as a return", 60, {report(State::hidden), advance(59s), report(State::inactive)}, 0},
      {"a second hidden report does not re-arm",
       60,
       {report(State::hidden), advance(30s), report(State::hidden), advance(30s)},
       1},
      {"switching to never stops a pending lock", 60, {report(State::hidden), delay(-1), advance(2min)}, 0},
      {"a shorter delay applies at the return",
       300,
       {report(State::hidden), advance(61s), delay(60), report(State::resumed)},
       1},
      {"paused keeps the hidden period", 60, {report(State::hidden), report(State::paused), advance(60s)}, 1},
      {"each hidden period locks again",
       0,
       {report(State::hidden), advance(0ms), report(State::resumed), report(State::hidden), advance(0ms)},
       2},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // Installed before the policy is built, because its constructor reads the clock for its
    // starting time.
    engine::ScopedClock installed(clock);
    int delaySeconds = c.delay;
    int locks = 0;
    // Both callbacks capture by reference, so a setDelay step changes what the policy reads in the
    // middle of a hidden period.
    DesktopLockPolicy policy([&] { ++locks; }, [&] { return delaySeconds; });
    for (const PolicyStep& step : c.steps) {
      switch (step.kind) {
        case PolicyStep::report:
          policy.lifecycle(step.state);
          break;
        case PolicyStep::advance:
          clock.advance(step.by);
          break;
        case PolicyStep::setDelay:
          delaySeconds = step.delay;
          break;
      }
    }
    EXPECT_EQ(locks, c.locks);
  }
}

// Covers the two ways to call off a pending lock. After a reset the policy can be armed again, as
// the second hidden report does; after dispose even a system lock is ignored.
TEST(DesktopLockPolicy, DisposedOrResetPolicyNeverLocks) {
  FakeClock clock;
  engine::ScopedClock installed(clock);
  int locks = 0;
  DesktopLockPolicy policy([&] { ++locks; }, [] { return 60; });
  policy.lifecycle(State::hidden);
  policy.reset();
  clock.advance(2min);
  EXPECT_EQ(locks, 0);
  policy.lifecycle(State::hidden);
  policy.dispose();
  clock.advance(2min);
  policy.lifecycle(State::resumed);
  policy.systemLock();
  EXPECT_EQ(locks, 0);
}

// ---- The app lock in a window ---------------------------------------------------------------------

// A vault whose close fails; every other call is refused.
class FailingCloseVault final : public testing::ForwardingVault {
 public:
  int closes = 0;
  // The answer to ensureMediaProxy(); true makes the lock raise mediaProxyGen on resume.
  bool proxyRestarted = false;
  // The error arrives through the future, so it surfaces where the teardown awaits the close and
  // not at the call itself.
  engine::Future<void> close() override {
    ++closes;
    return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("disk gone")));
  }
  engine::Future<bool> ensureMediaProxy() override { return engine::makeReadyFuture(proxyRestarted); }
};

class AppLockFixture : public ::testing::Test {
 protected:
  // These put the global hooks and the backend back after each test, whatever the test assigned to
  // them.
  engine::ScopedOverride<SecurityHooks> security_{securityHooks()};
  engine::ScopedOverride<std::shared_ptr<LocalAuth>> localAuth_{LocalAuth::backend()};
  engine::ScopedOverride<ShellHooks> shell_{shellHooks()};

  void SetUp() override {
    BinaryMessenger::link(app_, platform_);
    LocalAuth::backend() = auth_;
    auth_->supported = false;  // no biometrics unless a test says so
    detectedBioKind().setValue(std::nullopt);
    appUnlocked().setValue(false);
    appPrivacyLocked().setValue(false);
    desktopLockBridgeReady().setValue(false);
    // A state left by an earlier test would otherwise reach the new lock and shield.
    AppLifecycle::instance().report(State::resumed);
    shellHooks().rootView.unlockScreen = [] {
      auto* page = new QWidget;
      page->setObjectName(QStringLiteral("unlockPage"));
      return page;
    };
    // Plays the platform's end of the channel: it answers "pending" and records the generations
    // reported as covered.
    runner_ = std::make_unique<MethodChannel>(desktop_lock_channel::name.toString(), platform_);
    runner_->setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<Value> {
      // Read at the time of the call, so a test can set the answer before it creates a lock.
      if (call.method == QLatin1String("pending")) co_return Value(pendingAnswer_);
      if (call.method == QLatin1String("covered")) covered_.push_back(call.arguments.toInt());
      co_return Value();
    });
  }

  void TearDown() override {
    // The widgets go before the session flags change, so no lock or shield is left to react to the
    // clean-up.
    delete window_;
    appVault().reset();
    appUnlocked().setValue(false);
    appPrivacyLocked().setValue(false);
  }

  // The root view's chain: overlay → shield → lock → navigator on the unlock page.
  void build() {
    window_ = new QWidget;
    window_->resize(800, 600);
    overlay_ = new engine::Overlay(window_);
    overlay_->setGeometry(window_->rect());
    navigator_ = new engine::Navigator;
    // relockTask looks for this navigator; without it the relock would stop with the overlay still
    // up.
    setAppNavigator(navigator_);
    AppLockOptions options;
    options.messenger = &app_;
    options.autoLockSeconds = [this] { return autoLock_; };
    lock_ = new AppLock(navigator_, options);
    shield_ = new BackgroundPrivacyShield(lock_);
    overlay_->setContent(shield_);
    navigator_->push(engine::makePageRoute(RootViewParts::unlockScreen()));
    window_->show();
    window_->activateWindow();
    QApplication::setActiveWindow(window_);
    navigator_->finishAnimations();
    // The default pending answer of 0 needs no painted frame, so attaching ends here without
    // pumping one.
    pumpUntil([this] { return lock_->attached().isFinished(); });
  }

  void unlockSession(std::shared_ptr<AppVault> vault) {
    // The vault is set before the flag, because listeners of the flag run on the change and should
    // find the session complete.
    appVault() = std::move(vault);
    appUnlocked().setValue(true);
  }

  void sendLock(std::int64_t generation) {
    // The reply is kept and not awaited: it stays open until a frame is pumped, which lets a test
    // look at the time in between.
    lockReply_ = MethodChannel(desktop_lock_channel::name.toString(), platform_)
                     .invokeMethod(QStringLiteral("lock"), Value(generation));
    pumpEvents();
  }

  // childAt() gives the deepest visible widget at the point, and so tells which one a click there
  // would reach.
  QWidget* topmostAt(const QPoint& p) const { return overlay_->childAt(p); }

  BinaryMessenger app_;
  BinaryMessenger platform_;
  std::shared_ptr<testing::FakeLocalAuth> auth_ = std::make_shared<testing::FakeLocalAuth>();
  std::unique_ptr<MethodChannel> runner_;
  Value pendingAnswer_ = Value(std::int64_t{0});
  std::vector<std::int64_t> covered_;
  engine::Future<Value> lockReply_;
  int autoLock_ = 60;
  LocaleScope locale_{QStringList{QStringLiteral("en")}};
  QWidget* window_ = nullptr;
  engine::Overlay* overlay_ = nullptr;
  engine::Navigator* navigator_ = nullptr;
  AppLock* lock_ = nullptr;
  BackgroundPrivacyShield* shield_ = nullptr;
};

// Frames are pumped by hand, which splits the lock in two: the overlay and the flag change at
// once, while the "covered" message and the reply wait for the frame.
TEST_F(AppLockFixture, SystemLockAnswersCoveredOnlyAfterTheOverlayWasPainted) {
  build();
  EXPECT_TRUE(desktopLockBridgeReady().value());
  EXPECT_FALSE(lock_->isLocked());
  const std::int64_t before = systemLockGen();

  sendLock(4);
  EXPECT_TRUE(lock_->isLocked());
  EXPECT_TRUE(appPrivacyLocked().value());
  EXPECT_EQ(systemLockGen(), before + 1);
  EXPECT_TRUE(lock_->cover()->isVisible());
  EXPECT_TRUE(covered_.empty()) << "answered before a frame was drawn";
  EXPECT_FALSE(lockReply_.isFinished());

  // This one frame completes nextFrame(), after which "covered" goes out and the call returns its
  // empty value.
  engine::FrameScheduler::instance().pumpFrame();
  pumpUntil([this] { return lockReply_.isFinished(); });
  EXPECT_EQ(covered_, (std::vector<std::int64_t>{4}));
  EXPECT_TRUE(lockReply_.result().isNull());

  // Old and repeated generations are answered but neither lock nor cover again.
  sendLock(3);
  // Equal to the last accepted generation, so it is refused just like the lower 3 before it.
  sendLock(4);
  engine::FrameScheduler::instance().pumpFrame();
  pumpEvents();
  EXPECT_EQ(covered_, (std::vector<std::int64_t>{4}));
  EXPECT_EQ(systemLockGen(), before + 1);
}

TEST_F(AppLockFixture, LockCoverPaintsTheThemesGroundWithAReadableTitle) {
  // The palette belongs to the whole application and is restored at the end, or later tests would
  // run with the last theme.
  const QPalette before = QApplication::palette();
  build();
  sendLock(1);
  engine::FrameScheduler::instance().pumpFrame();
  pumpEvents();
  QWidget* cover = lock_->cover();
  ASSERT_TRUE(cover->isVisible());
  const auto* title = cover->findChild<QLabel*>(QStringLiteral("privacyCoverTitle"));
  ASSERT_NE(title, nullptr);
  // The theme changes while the cover stands, as when the settings load.
  for (const Brightness b : {Brightness::dark, Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(b == Brightness::light ? "light" : "dark");
    // Dark, light and dark again, so the standing cover is repainted for a change in both
    // directions.
    applyTheme(buildTheme(b));
    pumpEvents();
    const QImage shot = window_->grab().toImage();
    // The corner lies beyond the glow: the window's own ground.
    EXPECT_EQ(shot.pixelColor(2, 2).rgb(), P::ink().rgb());
    // Beside the title's text (the label spans the column) the cover shows
    // through; the title reads on it.
    const QColor ground = shot.pixelColor(title->mapTo(window_, QPoint(2, title->height() / 2)));
    EXPECT_EQ(title->palette().color(QPalette::WindowText), P::text());
    // Compared with the pixel really painted beside the text, since the cover's ground there need
    // not equal a theme colour.
    EXPECT_GE(contrastRatio(relativeLuminance(P::text()), relativeLuminance(ground)), 4.5);
  }
  QApplication::setPalette(before);
}

TEST_F(AppLockFixture, AttachTreatsPendingLikeALock) {
  struct Case {
    const char* name;
    Value pending;
    bool locked;
    bool ready;
  };
  // 0 marks the bridge ready without locking, 2 locks and is answered with covered 2, and an empty
  // value leaves the bridge not ready.
  const std::vector<Case> cases = {
      {"no cover up", Value(std::int64_t{0}), false, true},
      {"a lock before App listened", Value(std::int64_t{2}), true, true},
      {"no bridge support", Value(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    covered_.clear();
    pendingAnswer_ = c.pending;
    // build() is not used here, because it pumps no frames and attaching with a pending 2 would
    // not end.
    window_ = new QWidget;
    AppLockOptions options;
    options.messenger = &app_;
    auto* lock = new AppLock(new QWidget, options, window_);
    pumpUntil([&] {
      // A pending lock waits for a painted frame inside the attach, so frames have to be pumped
      // while waiting for it.
      engine::FrameScheduler::instance().pumpFrame();
      return lock->attached().isFinished();
    });
    EXPECT_EQ(lock->isLocked(), c.locked);
    EXPECT_EQ(desktopLockBridgeReady().value(), c.ready);
    EXPECT_EQ(covered_, c.locked ? std::vector<std::int64_t>{c.pending.toInt()} : std::vector<std::int64_t>{});
    delete window_;
    window_ = nullptr;
    // The destructor of the lock takes the ready flag back in every case.
    EXPECT_FALSE(desktopLockBridgeReady().value());
  }
}

TEST_F(AppLockFixture, CoversLieAboveAnOpenDialogWhichGetsNoInput) {
  build();
  auto* field = new QLineEdit;
  field->setObjectName(QStringLiteral("dialogField"));
  navigator_->push(engine::makeDialogRoute(field));
  navigator_->finishAnimations();
  field->setFocus();
  const QPoint inDialog = field->mapTo(overlay_, field->rect().center());
  // Makes sure the point really hits the field first; otherwise the check under the cover would
  // prove nothing.
  ASSERT_EQ(topmostAt(inDialog), field);

  sendLock(1);
  QWidget* cover = lock_->cover();
  EXPECT_TRUE(cover->isAncestorOf(topmostAt(inDialog)) || topmostAt(inDialog) == cover);
  // The keys go straight to the field, past the focus, so the empty text shows that the dialog is
  // blocked and not merely hidden from view.
  QTest::keyClicks(field, QStringLiteral("secret"));
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_FALSE(field->hasFocus());

  // Going to the background lays the shield's cover above the lock's.
  AppLifecycle::instance().report(State::hidden);
  EXPECT_TRUE(shield_->isCovered());
  QWidget* top = topmostAt(inDialog);
  EXPECT_TRUE(top == shield_->cover() || shield_->cover()->isAncestorOf(top));
  AppLifecycle::instance().report(State::resumed);
  // The two covers are independent: coming back removes the shield's, while the lock's own stays
  // until the user is let in.
  EXPECT_FALSE(shield_->isCovered());
  EXPECT_TRUE(lock_->isLocked());
}

TEST_F(AppLockFixture, ShieldFollowsTheForegroundAndTheBridge) {
  struct Case {
    std::optional<State> state;
    bool ready;
    bool covered;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false},   {State::resumed, false, false}, {State::inactive, false, true},
      {State::inactive, true, false}, {State::hidden, true, true},    {State::paused, true, true},
      {State::detached, false, true},
  };
  // The rule is tested as a plain function first. In this table the bridge makes the difference
  // for the inactive state: it needs the cover only while the bridge is not ready.
  for (const Case& c : cases) EXPECT_EQ(shieldNeedsCover(c.state, c.ready), c.covered);

  build();
  AppLifecycle::instance().report(State::inactive);
  // Changing the flag alone must update the shield, with no new lifecycle report.
  desktopLockBridgeReady().setValue(false);
  EXPECT_TRUE(shield_->isCovered());
  desktopLockBridgeReady().setValue(true);  // the bridge became ready while inactive
  EXPECT_FALSE(shield_->isCovered());
}

TEST_F(AppLockFixture, RelockWithAFailingCloseStillReachesTheUnlockScreen) {
  build();
  auto vault = std::make_shared<FailingCloseVault>();
  unlockSession(vault);
  // Two more routes lie above the unlock page, so the single route at the end shows that the
  // relock cleared the stack.
  navigator_->push(engine::makePageRoute(new QWidget));
  navigator_->push(engine::makeDialogRoute(new QWidget));
  navigator_->finishAnimations();
  // The password button sits on the cover, so the lock has to be up before it can be clicked.
  sendLock(1);
  engine::FrameScheduler::instance().pumpFrame();
  pumpEvents();

  std::vector<QString> failures;
  engine::setFailureReporter([&](const QString& label, std::exception_ptr) { failures.push_back(label); });
  lock_->cover()->findChild<QAbstractButton*>(QStringLiteral("appLockPassword"))->click();
  pumpEvents();
  EXPECT_EQ(vault->closes, 1);
  EXPECT_FALSE(appUnlocked().value());
  EXPECT_EQ(appVault(), nullptr);
  // The teardown is finished here, but relockTask still waits for the frame that paints the unlock
  // screen.
  EXPECT_TRUE(appPrivacyLocked().value()) << "cleared before the unlock screen was drawn";

  navigator_->finishAnimations();
  // Releases that wait; lockGen_ has not changed since the relock began, so the flag and the
  // overlay are cleared.
  engine::FrameScheduler::instance().pumpFrame();
  pumpUntil([this] { return !lock_->isRelocking(); });
  // The reporter refers to a local vector, so it must be removed before the test ends.
  engine::setFailureReporter({});
  ASSERT_EQ(navigator_->routes().size(), 1u);
  EXPECT_EQ(navigator_->currentRoute()->page()->objectName(), QStringLiteral("unlockPage"));
  EXPECT_FALSE(appPrivacyLocked().value());
  EXPECT_FALSE(lock_->isLocked());
  // relockTask keeps the close error until the unlock screen is up and then throws it again, so it
  // arrives exactly once.
  EXPECT_EQ(failures.size(), 1u) << "the failed close is still reported";
}

TEST_F(AppLockFixture, AutoLockOnTheClockThenTheResumePrompt) {
  FakeClock clock;
  // Must be in place before build(), as the policy takes its starting time and its timers from the
  // installed clock.
  engine::ScopedClock installed(clock);
  build();
  auto vault = std::make_shared<FailingCloseVault>();
  vault->proxyRestarted = true;
  unlockSession(vault);
  // Set before the first return, so the missing prompt there comes from the sheet just closed and
  // not from lacking support.
  auth_->supported = true;
  const std::int64_t proxyGen = mediaProxyGen().value();

  AppLifecycle::instance().report(State::hidden);
  clock.advance(59s);
  EXPECT_FALSE(lock_->isLocked());
  // 59 s and 1 s make up the 60 s of autoLock_, and the timer fires while the application is still
  // hidden.
  clock.advance(1s);
  EXPECT_TRUE(lock_->isLocked());

  // Right after a system sheet closed: no automatic prompt, the buttons still work.
  authSheetEnd();
  AppLifecycle::instance().report(State::resumed);
  pumpEvents();
  EXPECT_EQ(auth_->prompts, 0);
  EXPECT_TRUE(lock_->isLocked());
  // The proxy is looked after on each return with an open session, even when the automatic prompt
  // is held back.
  EXPECT_EQ(mediaProxyGen().value(), proxyGen + 1);

  AppLifecycle::instance().report(State::hidden);
  // Long enough for the quiet time after the sheet to pass, and far below the 60 s that would lock
  // again.
  clock.advance(3s);
  AppLifecycle::instance().report(State::resumed);
  pumpUntil([this] { return !lock_->isLocked(); });
  EXPECT_EQ(auth_->prompts, 1);
  EXPECT_FALSE(appPrivacyLocked().value());
}

TEST_F(AppLockFixture, UnlockingWhileHiddenArmsAndRelockingDisarms) {
  FakeClock clock;
  engine::ScopedClock installed(clock);
  build();
  AppLifecycle::instance().report(State::hidden);
  // With no session open, the hidden report only resets the policy.
  EXPECT_FALSE(lock_->policy().isArmed());
  unlockSession(std::make_shared<FailingCloseVault>());
  // sessionChanged repeats the hidden state on unlocking, so the delay runs although no new report
  // came.
  EXPECT_TRUE(lock_->policy().isArmed());
  appUnlocked().setValue(false);
  EXPECT_FALSE(lock_->policy().isArmed());
  // Two minutes is past the 60 s delay, so a timer left behind by the ended session would show
  // here.
  clock.advance(2min);
  EXPECT_FALSE(lock_->isLocked());
  AppLifecycle::instance().report(State::resumed);
}

TEST_F(AppLockFixture, PromptResultAfterANewSystemLockKeepsTheOverlay) {
  build();
  unlockSession(std::make_shared<FailingCloseVault>());
  auth_->supported = true;
  // A prompt that answers only when the test says so.
  struct HeldAuth final : LocalAuth {
    // Left open until the test sets it, which keeps the prompt pending while a second system lock
    // arrives.
    engine::Promise<bool> answer;
    engine::Future<bool> isDeviceSupported() override { return engine::makeReadyFuture(true); }
    engine::Future<bool> canCheckBiometrics() override { return engine::makeReadyFuture(true); }
    engine::Future<std::vector<BiometricKind>> availableBiometrics() override {
      return engine::makeReadyFuture(std::vector<BiometricKind>{});
    }
    engine::Future<bool> authenticate(const QString&, LocalAuthOptions) override { return answer.future(); }
  };
  auto held = std::make_shared<HeldAuth>();
  LocalAuth::backend() = held;
  sendLock(1);
  lock_->authenticate();
  pumpEvents();
  EXPECT_TRUE(lock_->isAuthenticating());
  // The prompt began with lockGen_ at 1 and this lock raises it to 2, so the positive answer below
  // no longer matches and must not uncover anything.
  sendLock(2);
  held->answer.setValue(true);
  // The prompt still ends properly: authenticating_ is cleared and the buttons work again,
  // although the answer was dropped.
  pumpUntil([this] { return !lock_->isAuthenticating(); });
  EXPECT_TRUE(lock_->isLocked());
  EXPECT_TRUE(appPrivacyLocked().value());
}

}  // namespace
}  // namespace orlimar
