#include "security/local_auth.h"

#include "security/security_hooks.h"

namespace orlimar {

std::shared_ptr<LocalAuth> LocalAuth::instance() { return securityHooks().localAuth; }

engine::Future<bool> UnsupportedLocalAuth::isDeviceSupported() { return engine::makeReadyFuture(false); }

engine::Future<bool> UnsupportedLocalAuth::canCheckBiometrics() { return engine::makeReadyFuture(false); }

engine::Future<std::vector<BiometricKind>> UnsupportedLocalAuth::availableBiometrics() {
  return engine::makeReadyFuture(std::vector<BiometricKind>{});
}

engine::Future<bool> UnsupportedLocalAuth::authenticate(const QString&, LocalAuthOptions) {
  return engine::makeFailedFuture<bool>(
      std::make_exception_ptr(LocalAuthUnavailable("local authentication is not available on this device")));
}

}  // namespace orlimar
