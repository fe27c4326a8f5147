#pragma once

// Sensitive leases: a short permission, won by biometrics or by typing the
// master password again, to see or handle sensitive things of one vault
// (hidden items, revealed passwords).
//
//   lease_ = new SensitiveLease(vault, {.revokeOnContentChange = false}, this);
//   connect(lease_, &SensitiveLease::changed, this, &Page::onLeaseChanged);
//   const bool ok = co_await lease_->authorize(this);   // prompt unless still valid
//   if (!guard || !ok) co_return;
//
// A lease ends on its own after its duration (120 s unless set), when the
// application leaves the foreground (except for the inactive state caused by
// its own biometric prompt), on revokeAll (desktop lock, relock teardown),
// when its duration changes, and, for leases made with revokeOnContentChange,
// on every privacy notice for its vault. Without a revoke it is still not
// valid while the session check fails (another vault is current, the app is
// locked or the privacy lock is up).
//
// The session check and the password prompt are hooks that start-up installs
// (installSensitiveLeaseHooks). A lease whose hooks are missing is never
// valid and never granted. UI thread only.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/async/value_notifier.h"
#include "security/app_lifecycle.h"

namespace orlimar {

class AppVault;

// A lease checks the session itself (sessionVaultCheck) and asks for the
// master password through securityHooks().leases (security/security_hooks.h).

struct SensitiveLeaseOptions {
  bool revokeOnContentChange = true;
};

class SensitiveLease final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kDefaultDuration{std::chrono::seconds(120)};
  static constexpr std::chrono::milliseconds kBiometricDismissalWait{std::chrono::seconds(5)};

  explicit SensitiveLease(std::shared_ptr<AppVault> vault, SensitiveLeaseOptions options = {},
                          QObject* parent = nullptr);
  ~SensitiveLease() override;

  // Granted, not expired, not disposed, and the session check passes.
  bool valid() const;
  // True when the lease is granted on return. A valid lease answers true at
  // once without restarting its duration; a second call while one runs, or
  // a disposed lease, answers false at once.
  engine::Future<bool> authorize(QWidget* context);
  // Ends the grant (notifies even when nothing was granted).
  void revoke();
  // Raises the session revision, then revokes every live lease in creation order.
  static void revokeAll();
  // Throws std::invalid_argument for a duration of zero or less; the same
  // duration changes nothing; another one is stored and revokes the lease.
  void setDuration(std::chrono::milliseconds duration);
  std::chrono::milliseconds duration() const { return duration_; }

  // A test of whether no revokeAll happened since now and the vault still
  // passes the session check (it must pass now, too).
  static std::function<bool()> captureSession(const std::shared_ptr<AppVault>& vault);
  // Raised by every revokeAll.
  static engine::ValueNotifier<qint64>& sessionRevision();

  // Fed by the application's lifecycle; public so that owners and tests can feed it.
  void didChangeAppLifecycleState(AppLifecycleState state);

  // Final: no listener is notified, waits and timers end.
  void dispose();
  bool isDisposed() const { return disposed_; }
  bool isAuthorizing() const { return authorising_; }
  const AppVault* vaultIdentity() const { return vaultId_; }

 signals:
  void changed();

 private:
  QCoro::Task<bool> runAuthorize(QPointer<QWidget> context);
  engine::Future<void> waitForBiometricDismissal();
  void finishForegroundWait();
  void revokeSteps();
  bool vaultPasses() const;
  bool requestCurrent(quint64 generation, const QPointer<QWidget>& context) const;

  std::weak_ptr<AppVault> vault_;
  const AppVault* vaultId_;
  bool revokeOnContentChange_;
  std::chrono::milliseconds duration_ = kDefaultDuration;
  std::optional<std::chrono::milliseconds> grantedAt_;  // the running stopwatch
  engine::TimerHandle expiry_;
  std::optional<engine::Promise<void>> foregroundWait_;
  engine::TimerHandle foregroundTimeout_;
  quint64 generation_ = 0;
  bool disposed_ = false;
  bool authorising_ = false;
  engine::Subscription privacySub_;
  engine::Subscription lifecycleSub_;
};

// Registers the relock step that revokes every lease and clears the
// sensitive clipboard, and the clipboard's clearing at quit. Start-up calls
// it once.
void installSensitiveLeaseHooks();

// The session check of every lease: vault is the session's current vault and
// the application is unlocked and not privacy-locked.
bool sessionVaultCheck(const std::shared_ptr<AppVault>& vault);

}  // namespace orlimar
