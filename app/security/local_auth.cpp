/*
 * Answers each local authentication query at once with a ready future, and keeps the process-wide
 * back end in a static built on first use.
 */
#include "security/local_auth.h"

namespace orlimar {

std::shared_ptr<LocalAuth>& LocalAuth::backend() {
  static std::shared_ptr<LocalAuth> backend = std::make_shared<UnsupportedLocalAuth>();
  return backend;
}

engine::Future<bool> UnsupportedLocalAuth::isDeviceSupported() { return engine::makeReadyFuture(false); }

engine::Future<bool> UnsupportedLocalAuth::canCheckBiometrics() { return engine::makeReadyFuture(false); }

engine::Future<std::vector<BiometricKind>> UnsupportedLocalAuth::availableBiometrics() {
  return engine::makeReadyFuture(std::vector<BiometricKind>{});
}

// The error travels inside the returned future, so this call itself does not throw it.
engine::Future<bool> UnsupportedLocalAuth::authenticate(const QString&, LocalAuthOptions) {
  return engine::makeFailedFuture<bool>(
      std::make_exception_ptr(LocalAuthUnavailable("local authentication is not available on this device")));
}

}  // namespace orlimar
