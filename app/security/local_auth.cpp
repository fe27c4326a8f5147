#include "security/local_auth.h"

#include <mutex>

namespace orlimar {

namespace {

std::mutex g_mutex;

std::shared_ptr<LocalAuth>& slot() {
  static std::shared_ptr<LocalAuth> auth = std::make_shared<UnsupportedLocalAuth>();
  return auth;
}

}  // namespace

std::shared_ptr<LocalAuth> LocalAuth::instance() {
  std::lock_guard lock(g_mutex);
  return slot();
}

void LocalAuth::setInstance(std::shared_ptr<LocalAuth> auth) {
  std::lock_guard lock(g_mutex);
  slot() = auth ? std::move(auth) : std::make_shared<UnsupportedLocalAuth>();
}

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
