/*
 * Grants a time-limited permission tied to one vault and ends it when the session, the application
 * state or the clock says so. authorize starts a coroutine that tries biometrics, falls back to
 * the password hook, then stamps the grant time and arms an expiry timer. A lease can be revoked,
 * disposed or deleted while that coroutine is suspended, so it carries a generation number and a
 * guarded pointer and checks them again after waiting. Live leases, the count of open prompts and
 * the session revision are shared by the whole process.
 */
#include "security/lease.h"

#include <QPointer>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "l10n/app_localizations.h"
#include "security/local_auth.h"
#include "security/security_hooks.h"
#include "security/sensitive_clipboard.h"
#include "session/session_flags.h"
#include "security/vault_privacy_changes.h"
#include "shell/frame/relock.h"
#include "session/session.h"
#include "shell/feedback/shell_hooks.h"

namespace orlimar {

namespace {

// Leases not yet disposed, in creation order.
std::vector<SensitiveLease*>& liveLeases() {
  static std::vector<SensitiveLease*> live;
  return live;
}

// Biometric prompts opened by authorize and not yet closed.
int& openPrompts() {
  static int count = 0;
  return count;
}

std::chrono::milliseconds nowMs() { return engine::Clock::instance().now(); }

}  // namespace

SensitiveLease::SensitiveLease(std::shared_ptr<AppVault> vault, SensitiveLeaseOptions options, QObject* parent)
    : QObject(parent), vault_(vault), vaultId_(vault.get()), revokeOnContentChange_(options.revokeOnContentChange) {
  liveLeases().push_back(this);
  lifecycleSub_ = AppLifecycle::instance().state().listen([this](const std::optional<AppLifecycleState>& state) {
    if (state) didChangeAppLifecycleState(*state);
  });
  privacySub_ = VaultPrivacyChanges::revision().listen([this](const qint64&) {
    if (revokeOnContentChange_ && VaultPrivacyChanges::lastVaultIs(vaultId_)) revoke();
  });
}

SensitiveLease::~SensitiveLease() { dispose(); }

engine::ValueNotifier<qint64>& SensitiveLease::sessionRevision() {
  static engine::ValueNotifier<qint64> revision(0);
  return revision;
}

bool SensitiveLease::vaultPasses() const { return sessionVaultCheck(vault_.lock()); }

bool SensitiveLease::valid() const {
  if (disposed_ || !grantedAt_) return false;
  // Checked against the clock as well as by the timer: at exactly 120 s of a 120 s grant this is
  // already false, even if the expiry callback has not run yet.
  if (nowMs() - *grantedAt_ >= duration_) return false;
  return vaultPasses();
}

bool SensitiveLease::requestCurrent(quint64 generation, const QPointer<QWidget>& context) const {
  return !disposed_ && generation_ == generation && context && vaultPasses() && appIsForeground();
}

engine::Future<bool> SensitiveLease::authorize(QWidget* context) {
  if (valid()) return engine::makeReadyFuture(true);
  if (authorising_ || disposed_) return engine::makeReadyFuture(false);
  // Set before the coroutine starts, so a call made while it waits is turned away. A revoke does
  // not clear it; the end of the running request does.
  authorising_ = true;
  return engine::toFuture(runAuthorize(QPointer<QWidget>(context)));
}

QCoro::Task<bool> SensitiveLease::runAuthorize(QPointer<QWidget> context) {
  const QPointer<SensitiveLease> self(this);
  const quint64 g = generation_;

  // Biometric attempt; any failure in it counts as not authenticated.
  bool authenticated = false;
  try {
    const std::shared_ptr<LocalAuth> auth = LocalAuth::instance();
    bool available = co_await auth->isDeviceSupported();
    if (available) available = co_await auth->canCheckBiometrics();
    if (self && available && requestCurrent(g, context)) {
      // Counted for all leases, so the inactive state the sheet causes revokes none of them. The
      // count drops only after the dismissal wait, since the application may still be inactive
      // when the answer arrives.
      ++openPrompts();
      authSheetBegin();
      try {
        authenticated = co_await auth->authenticate(AppLocalizations::current().sensitiveVerify(),
                                                    LocalAuthOptions{.biometricOnly = true, .stickyAuth = false});
      } catch (...) {
        // A prompt that fails verifies nothing.
        authenticated = false;
      }
      if (self) co_await waitForBiometricDismissal();
      --openPrompts();
      authSheetEnd();
    }
  } catch (...) {
    // Biometrics that cannot be asked verify nothing.
    authenticated = false;
  }
  // The lease was deleted while waiting, so not even authorising_ may be touched from here.
  if (!self) co_return false;

  const auto finish = [this](bool result) {
    authorising_ = false;
    return result;
  };
  try {
    // A revoke, a closed widget or a lock may have come during the wait; even a biometric success
    // is dropped then, and no password dialog opens.
    if (!requestCurrent(g, context)) co_return finish(false);

    if (!authenticated) {
      const auto verify = securityHooks().leases.verifyPassword;
      const std::shared_ptr<AppVault> vault = vault_.lock();
      if (!verify || !vault) co_return finish(false);
      const auto isCurrent = [self, g, context] { return self && self->requestCurrent(g, context); };
      const std::optional<bool> verified = co_await verify(context.data(), vault, isCurrent);
      if (!self) co_return false;
      if (verified != std::optional<bool>(true)) co_return finish(false);
    }

    if (!requestCurrent(g, context)) co_return finish(false);

    // Grant.
    grantedAt_ = nowMs();
    // The handle is kept so that a revoke can cancel it; a leftover timer would end a later grant
    // early.
    expiry_ = engine::Clock::instance().singleShot(duration_, [this] { revoke(); });
    emit changed();
    co_return finish(true);
  } catch (...) {
    if (self) authorising_ = false;
    throw;
  }
}

engine::Future<void> SensitiveLease::waitForBiometricDismissal() {
  const std::optional<AppLifecycleState> state = AppLifecycle::instance().state().value();
  if (disposed_ || state != AppLifecycleState::inactive) return engine::makeReadyFuture();
  // The system sheet was just in front: wait (at most 5 s) for the
  // application to come back before the grant starts.
  engine::Promise<void> wait;
  // The stored promise is completed by resume, timeout, revoke or dispose, whichever comes first,
  // and that releases the coroutine awaiting the future.
  foregroundWait_ = wait;
  foregroundTimeout_ =
      engine::Clock::instance().singleShot(kBiometricDismissalWait, [this] { finishForegroundWait(); });
  return wait.future();
}

void SensitiveLease::finishForegroundWait() {
  foregroundTimeout_.cancel();
  // Emptied before it is completed, so a repeated or nested call finds nothing to complete twice.
  if (auto wait = std::exchange(foregroundWait_, std::nullopt)) wait->setValue();
}

void SensitiveLease::didChangeAppLifecycleState(AppLifecycleState state) {
  if (disposed_) return;
  if (state == AppLifecycleState::resumed) {
    finishForegroundWait();
    return;
  }
  if (state == AppLifecycleState::inactive && openPrompts() > 0) return;
  revoke();
}

void SensitiveLease::revokeSteps() {
  // Raised before the wait is released: a request started at generation 0 then resumes to find 1
  // and refuses.
  ++generation_;
  finishForegroundWait();
  expiry_.cancel();
  grantedAt_.reset();
}

void SensitiveLease::revoke() {
  if (disposed_) return;
  revokeSteps();
  emit changed();
}

void SensitiveLease::revokeAll() {
  engine::ValueNotifier<qint64>& revision = sessionRevision();
  // Raised first, so a listener of changed that tests an earlier captured session already gets
  // false.
  revision.setValue(revision.value() + 1);
  // A snapshot: listeners may create or dispose leases meanwhile.
  const std::vector<QPointer<SensitiveLease>> snapshot(liveLeases().begin(), liveLeases().end());
  for (const QPointer<SensitiveLease>& lease : snapshot) {
    if (lease && !lease->disposed_) lease->revoke();
  }
}

void SensitiveLease::setDuration(std::chrono::milliseconds duration) {
  if (duration <= std::chrono::milliseconds::zero())
    throw std::invalid_argument("lease duration must be positive, got " + std::to_string(duration.count()) + " ms");
  if (duration == duration_) return;
  duration_ = duration;
  // The running timer was armed with the old duration, so the grant ends instead of being
  // stretched or cut.
  revoke();
}

std::function<bool()> SensitiveLease::captureSession(const std::shared_ptr<AppVault>& vault) {
  const qint64 revision = sessionRevision().value();
  const bool passedAtCapture = sessionVaultCheck(vault);
  std::weak_ptr<AppVault> weak = vault;
  return [revision, passedAtCapture, weak] {
    // A capture made at revision 4 stays false once revokeAll makes it 5, even after the vault is
    // unlocked again.
    if (!passedAtCapture || sessionRevision().value() != revision) return false;
    return sessionVaultCheck(weak.lock());
  };
}

void SensitiveLease::dispose() {
  if (disposed_) return;
  ++generation_;
  // Set before the wait is released, so a resumed request sees a disposed lease and grants
  // nothing. No changed signal is emitted.
  disposed_ = true;
  finishForegroundWait();
  expiry_.cancel();
  grantedAt_.reset();
  std::erase(liveLeases(), this);
  privacySub_.cancel();
  lifecycleSub_.cancel();
}

bool sessionVaultCheck(const std::shared_ptr<AppVault>& vault) {
  // The null test comes first because, with no session vault, a null argument would otherwise
  // compare equal.
  return vault && appVault() == vault && appUnlocked().value() && !appPrivacyLocked().value();
}

void installSensitiveLeaseHooks() {
  shellHooks().relock.revokeLeases = [] {
    SensitiveLease::revokeAll();
    SensitiveClipboard::clearOwnCopy();
  };
  SensitiveClipboard::clearOnQuit();
}

}  // namespace orlimar
