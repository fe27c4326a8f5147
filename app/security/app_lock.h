#pragma once

// The app lock: hides an unlocked session behind a cover after the auto-lock
// delay, on system sleep, screen lock or session switch, and lets the user
// back in with biometrics or through the unlock screen.
//
//   shellHooks().rootView.appLock = [](QWidget* navigator) { return new AppLock(navigator); };
//   // or simply: installAppLockParts();   (the lock and the background shield)
//
// DesktopLockPolicy times the auto-lock on the injectable clock. AppLock
// sits above the root navigator, owns the policy, serves "lock" on the
// "orlimar/desktop_lock" channel, and is the only writer of appPrivacyLocked,
// systemLockGen, mediaProxyGen and desktopLockBridgeReady. Its overlay is a
// PrivacyCover in the overlay's Covers layer, above every dialog, menu and
// sheet. UI thread only.

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/channels/value.h"
#include "security/app_lifecycle.h"

namespace orlimar {

namespace engine {
class BinaryMessenger;
class MethodChannel;
}  // namespace engine

class AppVault;
class CoverSlot;
class PrivacyCover;
class UnlockButton;

// ---- The timing policy -------------------------------------------------------------------------

// Locks once per hidden period: by a timer armed when the application is
// hidden, or by the check when it comes back (for a timer that did not fire
// while the machine slept). seconds(): -1 never, 0 at once, else the delay.
class DesktopLockPolicy {
 public:
  DesktopLockPolicy(std::function<void()> onLock, std::function<int()> seconds);
  ~DesktopLockPolicy();
  DesktopLockPolicy(const DesktopLockPolicy&) = delete;
  DesktopLockPolicy& operator=(const DesktopLockPolicy&) = delete;

  void lifecycle(AppLifecycleState state);
  // Cancels the timer and forgets the hidden time and the expired mark.
  void reset();
  // Locks at once.
  void systemLock();
  void dispose();

  bool isArmed() const { return hiddenAt_.has_value(); }
  bool hasTimer() const { return timer_.isActive(); }

 private:
  std::chrono::milliseconds now() const;
  void expire();

  std::function<void()> onLock_;
  std::function<int()> seconds_;
  std::chrono::milliseconds started_;
  std::optional<std::chrono::milliseconds> hiddenAt_;
  engine::TimerHandle timer_;
  bool disposed_ = false;
  bool expired_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Locking ends every sensitive lease; what it reaches of sync is
// securityHooks().appLock (security/security_hooks.h).

// ---- The lock --------------------------------------------------------------------------------------

struct AppLockOptions {
  // The end of "orlimar/desktop_lock"; null: BinaryMessenger::app().
  engine::BinaryMessenger* messenger = nullptr;
  // The auto-lock delay; empty: the committed autoLockSeconds setting.
  std::function<int()> autoLockSeconds;
};

class AppLock final : public QWidget {
  Q_OBJECT

 public:
  // Takes ownership of child (the navigator), which fills the lock.
  explicit AppLock(QWidget* child, AppLockOptions options = {}, QWidget* parent = nullptr);
  ~AppLock() override;

  QWidget* child() const { return child_; }
  bool isLocked() const { return locked_; }
  bool isAuthenticating() const { return authenticating_; }
  bool isRelocking() const { return relocking_; }
  std::int64_t lockGen() const { return lockGen_; }
  std::int64_t lastSystemLockGen() const { return lastSystemLockGen_; }
  DesktopLockPolicy& policy() { return *policy_; }
  PrivacyCover* cover() const;
  // Completes when attaching to the runner's bridge has ended (ready or not).
  engine::Future<void> attached() const { return attached_; }

  // The overlay's two buttons: the biometric prompt, and back to the unlock
  // screen. Both do nothing while a prompt runs.
  void authenticate();
  void relock();

 signals:
  void lockedChanged(bool locked);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void lockDesktop();
  void setLocked(bool locked);
  void refreshButtons();
  void lifecycleChanged(std::optional<AppLifecycleState> state);
  void sessionChanged(bool unlocked);
  QCoro::Task<> desktopSystemLock(std::int64_t generation);
  QCoro::Task<> attachDesktopLock();
  QCoro::Task<> authenticateTask();
  QCoro::Task<> relockTask();
  QCoro::Task<> ensureMediaProxy();
  QCoro::Task<engine::Value> handleCall(QString method, engine::Value arguments);

  QWidget* child_;
  AppLockOptions options_;
  bool locked_ = false;
  bool authenticating_ = false;
  std::unique_ptr<DesktopLockPolicy> policy_;
  std::int64_t lockGen_ = 0;
  std::int64_t lastSystemLockGen_ = 0;
  bool relocking_ = false;

  std::unique_ptr<CoverSlot> slot_;
  UnlockButton* bioButton_ = nullptr;
  UnlockButton* passwordButton_ = nullptr;
  std::unique_ptr<engine::MethodChannel> channel_;
  engine::Future<void> attached_;
  engine::Subscription lifecycleSub_;
  engine::Subscription unlockedSub_;
  engine::Subscription bioKindSub_;
};

// Registers the background shield and the app lock as the root view's parts.
void installAppLockParts();

}  // namespace orlimar
