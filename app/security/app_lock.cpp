/*
 * Puts a cover over the navigator and takes it away again, keeping the overlay and the shared
 * appPrivacyLocked flag in step. A lock comes from the policy's hide timer or return check, from a
 * "lock" call or pending generation on the channel, or from relocking. Each of them raises
 * lockGen_; a running prompt or relock compares that with its own copy, so an old result cannot
 * uncover a newer lock. Coroutines that use members after an await test a Guard first, because the
 * widget may be destroyed in the meantime.
 */
#include "security/app_lock.h"

#include <QVBoxLayout>

#include <exception>

#include "engine/async/frame_scheduler.h"
#include "engine/async/spawn.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "l10n/app_localizations.h"
#include "security/biometrics.h"
#include "security/desktop_lock_channel.h"
#include "security/local_auth.h"
#include "security/lock_covers.h"
#include "session/session_flags.h"
#include "security/unlock_widgets.h"
#include "settings/settings.h"
#include "shell/feedback/feedback_support.h"
#include "shell/frame/relock.h"
#include "shell/frame/root_view.h"
#include "session/session.h"
#include "security/lease.h"
#include "security/security_hooks.h"
#include "shell/feedback/shell_hooks.h"
#include "vault/bridge/native_handles.h"

namespace orlimar {

using namespace std::chrono_literals;

namespace {

// Completes after the window has painted its next frame.
engine::Future<void> nextFrame() {
  engine::Promise<void> promise;
  // The callback keeps its own copy of the promise, as this function returns before the frame. A
  // frame that never comes reaches the awaiting caller as BrokenPromiseException.
  engine::FrameScheduler::instance().addPostFrameCallback([promise]() mutable { promise.setValue(); });
  return promise.future();
}

std::int64_t wallNowMs() { return engine::Clock::instance().wallNow().toMSecsSinceEpoch(); }

// Skips an empty hook and reports one that throws, so the steps after it in lifecycleChanged still
// run.
template<typename F>
void runHook(const char* what, F&& hook) {
  if (!hook) return;
  try {
    hook();
  } catch (...) {
    engine::reportFailure(QString::fromLatin1(what), std::current_exception());
  }
}

}  // namespace

// ---- DesktopLockPolicy ----------------------------------------------------------------------------

DesktopLockPolicy::DesktopLockPolicy(std::function<void()> onLock, std::function<int()> seconds)
    : onLock_(std::move(onLock)), seconds_(std::move(seconds)), started_(engine::Clock::instance().now()) {}

// The timer callback holds a raw this, so the timer must be cancelled before the members go.
DesktopLockPolicy::~DesktopLockPolicy() { dispose(); }

// Time since construction; only differences between two such values are used.
std::chrono::milliseconds DesktopLockPolicy::now() const { return engine::Clock::instance().now() - started_; }

// Hidden opens a period, resumed or inactive closes it, and paused or detached leave it running.
// With a delay of 60, hidden at 10 s and resumed at 70 s gives 60 >= 60, so the return locks if
// the timer has not.
void DesktopLockPolicy::lifecycle(AppLifecycleState state) {
  if (disposed_) return;
  switch (state) {
    case AppLifecycleState::hidden: {
      // Keeping the first time means that a repeated report at 30 s does not push a 60 s lock out
      // to 90 s.
      if (hiddenAt_) return;  // already armed
      hiddenAt_ = now();
      const int seconds = seconds_();
      // Without a timer hiddenAt_ still stands, so a delay that becomes zero or more before the
      // return is judged there.
      if (seconds < 0) return;
      std::weak_ptr<bool> alive = alive_;
      timer_ = engine::Clock::instance().singleShot(std::chrono::seconds(seconds), [this, alive] {
        // alive comes first, since the other operands read members of a policy that may be gone.
        // The delay is read again only to notice a switch to never; its length was fixed on
        // arming.
        if (alive.expired() || disposed_ || !hiddenAt_ || seconds_() < 0) return;
        expire();
      });
      return;
    }
    case AppLifecycleState::resumed:
    case AppLifecycleState::inactive: {
      const int seconds = seconds_();
      // onLock_ may destroy this policy, so the reset below needs a witness that outlives it.
      std::weak_ptr<bool> alive = alive_;
      // Uses the delay as it is now: armed with 300, then set to 60, a return after 61 s locks.
      if (hiddenAt_ && seconds >= 0 && now() - *hiddenAt_ >= std::chrono::seconds(seconds)) expire();
      if (!alive.expired()) reset();
      return;
    }
    case AppLifecycleState::paused:
    case AppLifecycleState::detached:
      return;
  }
}

// The timer and the return check both end here. The mark is set before the callback, so whichever
// comes second in the same period does nothing.
void DesktopLockPolicy::expire() {
  if (expired_) return;
  expired_ = true;
  if (onLock_) onLock_();
}

void DesktopLockPolicy::reset() {
  timer_.cancel();
  hiddenAt_.reset();
  expired_ = false;
}

// Ignores the delay and the expired mark. The reset comes first, so a timer already running cannot
// lock a second time for the same absence.
void DesktopLockPolicy::systemLock() {
  if (disposed_) return;
  reset();
  if (onLock_) onLock_();
}

// Final: disposed_ is not cleared again, and lifecycle() and systemLock() return early from here
// on.
void DesktopLockPolicy::dispose() {
  disposed_ = true;
  reset();
}

// ---- AppLock ----------------------------------------------------------------------------------------

AppLock::AppLock(QWidget* child, AppLockOptions options, QWidget* parent)
    : QWidget(parent), child_(child), options_(std::move(options)) {
  setObjectName(QStringLiteral("appLock"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (child_) layout->addWidget(child_);

  // The overlay: the cover with its two actions.
  auto* actions = new QWidget;
  auto* column = new QVBoxLayout(actions);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  bioButton_ = new UnlockButton(UnlockButton::Kind::filled, QStringLiteral("appLockBiometric"), actions);
  passwordButton_ = new UnlockButton(UnlockButton::Kind::text, QStringLiteral("appLockPassword"), actions);
  column->addWidget(bioButton_);
  column->addWidget(passwordButton_, 0, Qt::AlignHCenter);
  connect(bioButton_, &QAbstractButton::clicked, this, [this] { authenticate(); });
  connect(passwordButton_, &QAbstractButton::clicked, this, [this] { relock(); });
  auto* cover = new PrivacyCover(actions);
  cover->setObjectName(QStringLiteral("appLockCover"));
  // Focus given to the cover lands on the biometric button, so the keyboard works there at once.
  cover->setFocusProxy(bioButton_);
  slot_ = std::make_unique<CoverSlot>(this, child_, cover, CoverSlot::appLockRank);
  refreshButtons();

  // The fallback is called at each reading, so a changed setting counts without building a new
  // policy.
  std::function<int()> seconds =
      options_.autoLockSeconds ? options_.autoLockSeconds : [] { return currentAutoLockSeconds(); };
  policy_ = std::make_unique<DesktopLockPolicy>([this] { lockDesktop(); }, std::move(seconds));

  engine::BinaryMessenger& messenger = options_.messenger ? *options_.messenger : engine::BinaryMessenger::app();
  channel_ = std::make_unique<engine::MethodChannel>(desktop_lock_channel::name.toString(), messenger);
  // A QCoro task starts running at once, so the slot, policy and channel it uses must exist by
  // now.
  attached_ = engine::toFuture(attachDesktopLock());

  lifecycleSub_ = AppLifecycle::instance().state().listen(
      [this](const std::optional<AppLifecycleState>& state) { lifecycleChanged(state); });
  unlockedSub_ = appUnlocked().listen([this](const bool& unlocked) { sessionChanged(unlocked); });
  bioKindSub_ = detectedBioKind().listen([this](const auto&) { refreshButtons(); });
  (void)detectBioKind().then(this, [this] { refreshButtons(); });
}

// The lifecycle subscription and the policy stop first, so that no timer or state change can raise
// the cover while the channel and the slot are taken down.
AppLock::~AppLock() {
  lifecycleSub_.cancel();
  policy_->dispose();
  unlockedSub_.cancel();
  bioKindSub_.cancel();
  channel_.reset();  // removes the handler of the channel
  desktopLockBridgeReady().setValue(false);
  slot_.reset();
}

PrivacyCover* AppLock::cover() const { return static_cast<PrivacyCover*>(slot_->cover()); }

void AppLock::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  slot_->relayout();
}

// Changes only the overlay, the buttons and the signal; callers set appPrivacyLocked just before.
// An unchanged value returns early, so lockedChanged marks real changes only.
void AppLock::setLocked(bool locked) {
  if (locked_ == locked) return;
  locked_ = locked;
  slot_->setShown(locked);
  refreshButtons();
  emit lockedChanged(locked);
}

void AppLock::refreshButtons() {
  const AppLocalizations& texts = AppLocalizations::current();
  bioButton_->setText(texts.unlockBiometric());
  // An undetected kind also shows the fingerprint.
  bioButton_->setIcon(detectedBioKind().value() == BiometricKind::face ? glyphs::face() : glyphs::fingerprint());
  passwordButton_->setText(texts.unlockWithPassword());
  bioButton_->setEnabled(!authenticating_);
  passwordButton_->setEnabled(!authenticating_);
}

// The policy's lock callback. Raising lockGen_ makes a prompt that is still open fail its
// comparison when it answers.
void AppLock::lockDesktop() {
  ++lockGen_;
  appPrivacyLocked().setValue(true);
  SensitiveLease::revokeAll();
  setLocked(true);
}

void AppLock::lifecycleChanged(std::optional<AppLifecycleState> state) {
  if (!state) return;
  // The policy is told before anything else, so an overdue lock is already up when the prompt
  // below is decided. Without an unlocked session there is nothing to time.
  if (appUnlocked().value())
    policy_->lifecycle(*state);
  else
    policy_->reset();
  if (*state != AppLifecycleState::resumed) return;
  runHook("app lock: sync pull", securityHooks().appLock.pullSync);
  engine::spawn(this, ensureMediaProxy(), QStringLiteral("app lock: media proxy"));
  // The automatic prompt, unless a system sheet was shown or closed just now.
  if (locked_ && !authenticating_ && wallNowMs() >= authSheetQuietUntil()) authenticate();
}

// A hidden report that came before the unlock was dropped by the reset in lifecycleChanged. It is
// repeated here, and the delay then counts from the unlock.
void AppLock::sessionChanged(bool unlocked) {
  if (unlocked) {
    if (AppLifecycle::instance().state().value() == AppLifecycleState::hidden)
      policy_->lifecycle(AppLifecycleState::hidden);
  } else {
    policy_->reset();
  }
}

QCoro::Task<> AppLock::ensureMediaProxy() {
  // The local pointer keeps the vault alive across the await, even if the session ends meanwhile.
  std::shared_ptr<AppVault> vault = appVault();
  if (!vault) co_return;
  try {
    if (co_await vault->ensureMediaProxy()) mediaProxyGen().setValue(mediaProxyGen().value() + 1);
  } catch (...) {
    // A proxy that could not be restarted leaves the generation as it is.
  }
}

QCoro::Task<engine::Value> AppLock::handleCall(QString method, engine::Value arguments) {
  // Awaiting the lock holds back the reply until "covered" has been sent. Other methods, or an
  // argument that is no integer, get an empty value.
  if (method == desktop_lock_channel::method::lock && arguments.isInt()) co_await desktopSystemLock(arguments.toInt());
  co_return engine::Value();
}

QCoro::Task<> AppLock::desktopSystemLock(std::int64_t generation) {
  // Only a rising generation locks: after 4, both 3 and 4 return here. Since the counter starts at
  // 0, a pending 0 means no lock.
  if (generation <= lastSystemLockGen_) co_return;
  // Stored before the first await, so a repeat arriving while the frame is pending is dropped.
  lastSystemLockGen_ = generation;
  advanceSystemLockGen();
  // Runs lockDesktop synchronously; the overlay is therefore up before the wait for its frame
  // begins.
  policy_->systemLock();
  const engine::Guard guard(this);
  // "covered" only once the overlay has been painted.
  co_await nextFrame();
  if (!guard) co_return;
  try {
    co_await channel_->invokeMethod(desktop_lock_channel::method::covered.toString(), engine::Value(generation));
  } catch (const engine::ChannelException&) {
    // No runner bridge, or it refused: nothing more to tell it.
  }
}

QCoro::Task<> AppLock::attachDesktopLock() {
  desktopLockBridgeReady().setValue(false);
  // Installed before asking for the pending generation, so a lock sent in between finds a handler.
  channel_->setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<engine::Value> {
    return handleCall(std::move(call.method), std::move(call.arguments));
  });
  const engine::Guard guard(this);
  try {
    const engine::Value pending = co_await channel_->invokeMethod(desktop_lock_channel::method::pending.toString());
    // An empty or negative answer leaves the bridge marked not ready, while 0 passes and locks
    // nothing.
    if (!guard || !pending.isInt() || pending.toInt() < 0) co_return;
    co_await desktopSystemLock(pending.toInt());
    if (!guard) co_return;
    // Set only after a pending lock has been painted and answered.
    desktopLockBridgeReady().setValue(true);
  } catch (const engine::ChannelException&) {
    // No bridge: the shield also covers the window while it is inactive.
  } catch (const engine::BrokenPromiseException&) {
    // The frame scheduler went away with the window.
  } catch (...) {
    engine::reportFailure(QStringLiteral("app lock: attach"), std::current_exception());
  }
}

void AppLock::authenticate() { engine::spawn(this, authenticateTask(), QStringLiteral("app lock: authenticate")); }

void AppLock::relock() { engine::spawn(this, relockTask(), QStringLiteral("app lock: relock")); }

QCoro::Task<> AppLock::authenticateTask() {
  if (authenticating_ || relocking_) co_return;
  const engine::Guard guard(this);
  const std::int64_t gen = lockGen_;
  const std::shared_ptr<AppVault> vault = appVault();
  // With no open session a recognised user would have nothing to return to, so the unlock screen
  // is shown instead.
  if (!appUnlocked().value() || !vault) {
    co_await relockTask();
    co_return;
  }
  authenticating_ = true;
  refreshButtons();
  bool fallBackToPassword = false;
  try {
    const std::shared_ptr<LocalAuth> auth = LocalAuth::instance();
    const bool supported = co_await auth->isDeviceSupported();
    bool biometrics = false;
    if (supported) biometrics = co_await auth->canCheckBiometrics();
    if (!supported || !biometrics) {
      // Only noted here; the relock starts once authenticating_ is cleared and the buttons work
      // again.
      fallBackToPassword = true;
    } else {
      const QString reason = AppLocalizations::current().unlockBiometric();
      authSheetBegin();
      bool recognised = false;
      try {
        recognised = co_await auth->authenticate(reason, LocalAuthOptions{.biometricOnly = false, .stickyAuth = true});
      } catch (...) {
        // The sheet must be ended on this path too, since lifecycleChanged holds back its prompt
        // according to the sheet's times.
        authSheetEnd();
        throw;
      }
      authSheetEnd();
      // The guard is tested before lockGen_ is read. If a system lock raised lockGen_ from 1 to 2
      // during the prompt, success is dropped and the cover stays; a replaced vault or ended
      // session has the same effect.
      if (recognised && guard && lockGen_ == gen && appVault() == vault && appUnlocked().value()) {
        appPrivacyLocked().setValue(false);
        setLocked(false);
      }
    }
  } catch (...) {
    // Refusals and errors of the prompt leave the overlay up; no message.
  }
  if (!guard) co_return;
  authenticating_ = false;
  refreshButtons();
  if (fallBackToPassword) relock();
}

QCoro::Task<> AppLock::relockTask() {
  if (relocking_) co_return;
  relocking_ = true;
  // Ends the claim of any open prompt and gives this relock its own number for the check at the
  // end.
  const std::int64_t gen = ++lockGen_;
  appPrivacyLocked().setValue(true);
  setLocked(true);
  const engine::Guard guard(this);
  std::exception_ptr failure;
  try {
    co_await relockTeardown();
  } catch (...) {
    // The session state is gone even when closing the vault failed: the
    // unlock screen still comes up, and the failure is reported afterwards.
    failure = std::current_exception();
  }
  if (!guard) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  // Without a navigator no unlock screen can be shown, so the overlay stays up.
  if (!appNavigator()) {
    relocking_ = false;
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  showUnlockScreenAfterRelock();
  try {
    // The unlock screen must be painted under the cover first, or the old content could show for a
    // moment.
    co_await nextFrame();
  } catch (const engine::BrokenPromiseException&) {
    // The window went away; the overlay simply stays.
  }
  if (!guard) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  // A lock that arrived during the teardown or the frame has raised lockGen_ and keeps its cover.
  if (lockGen_ == gen) {
    appPrivacyLocked().setValue(false);
    setLocked(false);
  }
  relocking_ = false;
  if (failure) std::rethrow_exception(failure);
}

// Stores factories only; each widget is made when its factory is called.
void installAppLockParts() {
  RootViewHooks& parts = shellHooks().rootView;
  parts.privacyShield = [](QWidget* child) { return new BackgroundPrivacyShield(child); };
  parts.appLock = [](QWidget* child) { return new AppLock(child); };
}

}  // namespace orlimar
