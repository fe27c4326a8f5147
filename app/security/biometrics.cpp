/*
 * Runs the keychain and LocalAuth queries behind biometric unlock as coroutines, which the
 * functions at the end hand out as futures. Errors from those calls are caught inside the tasks
 * and become a plain answer: an unset kind or false.
 */
#include "security/biometrics.h"

#include <QCoro/QCoroTask>

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/platform/keychain.h"
#include "engine/ui/secret_text.h"
#include "security/local_auth.h"
#include "session/session_flags.h"

namespace orlimar {

namespace {

std::optional<BiometricKind> preferredKind(const std::vector<BiometricKind>& kinds) {
  if (kinds.empty()) return std::nullopt;
  // The list's order matters only when it has neither face nor fingerprint: fingerprint followed
  // by face still gives face.
  const auto has = [&](BiometricKind k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };
  if (has(BiometricKind::face)) return BiometricKind::face;
  if (has(BiometricKind::fingerprint)) return BiometricKind::fingerprint;
  return kinds.front();
}

QCoro::Task<> detectTask() {
  if (detectedBioKind().value()) co_return;
  try {
    const auto auth = LocalAuth::instance();
    const auto asking = auth->availableBiometrics();
    const auto kinds = co_await asking;
    // A caller that finished first may have set it meanwhile: keep the first answer.
    if (!detectedBioKind().value()) detectedBioKind().setValue(preferredKind(kinds));
  } catch (...) {
    // Unknown: the next call asks again.
  }
}

QCoro::Task<bool> availableTask() {
  try {
    auto auth = LocalAuth::instance();
    const bool supported = co_await auth->isDeviceSupported();
    if (!supported) co_return false;
    co_return co_await auth->canCheckBiometrics();
  } catch (...) {
    // Unknown counts as unavailable.
    co_return false;
  }
}

QCoro::Task<bool> storedTask() {
  try {
    const auto keychain = engine::Keychain::instance();
    const auto reading = keychain->read(kVaultMasterPasswordKey);
    auto value = co_await reading;
    const bool held = value.has_value();
    if (value) engine::wipeSecret(*value);
    co_return held;
  } catch (...) {
    // A keychain that cannot be read counts as not holding it.
    co_return false;
  }
}

// The password is taken by value because the coroutine outlives the call, and with it the caller's
// reference.
QCoro::Task<bool> updateTask(QString newPassword) {
  auto keychain = engine::Keychain::instance();
  bool ok = true;
  try {
    auto existing = co_await keychain->read(kVaultMasterPasswordKey);
    // Without an item nothing is written, so a password change cannot turn biometric unlock on.
    if (existing) {
      engine::wipeSecret(*existing);
      co_await keychain->write(kVaultMasterPasswordKey, newPassword);
    }
  } catch (...) {
    ok = false;
  }
  // The removal stands outside the handler above because C++ does not allow co_await inside a
  // catch block; `ok` carries the failure here.
  if (!ok) {
    try {
      co_await keychain->remove(kVaultMasterPasswordKey);
    } catch (...) {
      // Nothing more can be done; biometric unlock stays broken until set up again.
    }
  }
  // Both try blocks swallow their errors, so this wipe is reached after a failure too.
  engine::wipeSecret(newPassword);
  co_return ok;
}

}  // namespace

engine::Future<void> detectBioKind() { return engine::toFuture(detectTask()); }

engine::Future<bool> biometricAvailable() { return engine::toFuture(availableTask()); }

engine::Future<bool> biometricPasswordStored() { return engine::toFuture(storedTask()); }

engine::Future<bool> updateBiometricPassword(const QString& newPassword) {
  return engine::toFuture(updateTask(newPassword));
}

}  // namespace orlimar
