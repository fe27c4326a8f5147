#pragma once

// Local authentication (biometrics or the system's own password prompt), as
// the unlock screen, the app lock, the sensitive leases and the biometric
// setting use it. Linux desktops offer no such service to applications, so
// the process-wide back end reports "unsupported"; tests install a fake.

#include <QString>

#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/async/future.h"
#include "session/session_flags.h"

namespace orlimar {

// The device offers no local authentication.
class LocalAuthUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LocalAuthOptions {
  bool biometricOnly = false;  // false: the system may offer its own password instead
  bool stickyAuth = false;     // true: the prompt survives the application going to the background
};

class LocalAuth {
 public:
  virtual ~LocalAuth() = default;

  // Whether the device supports local authentication at all.
  virtual engine::Future<bool> isDeviceSupported() = 0;
  // Whether biometrics can be checked now (enrolled and not locked out).
  virtual engine::Future<bool> canCheckBiometrics() = 0;
  // The biometric kinds available on this device.
  virtual engine::Future<std::vector<BiometricKind>> availableBiometrics() = 0;
  // Shows the system prompt with reason; true when the user was recognised,
  // false when cancelled or not recognised. Fails when no prompt can be shown.
  virtual engine::Future<bool> authenticate(const QString& reason, LocalAuthOptions options) = 0;

  // The process-wide back end: UnsupportedLocalAuth unless a test or a demo
  // put its own in backend() (through engine::ScopedOverride in tests).
  static std::shared_ptr<LocalAuth> instance() { return backend(); }
  static std::shared_ptr<LocalAuth>& backend();
};

// The back end of a machine without local authentication: nothing is
// supported, no kinds are available, and a prompt fails with
// LocalAuthUnavailable.
class UnsupportedLocalAuth final : public LocalAuth {
 public:
  engine::Future<bool> isDeviceSupported() override;
  engine::Future<bool> canCheckBiometrics() override;
  engine::Future<std::vector<BiometricKind>> availableBiometrics() override;
  engine::Future<bool> authenticate(const QString& reason, LocalAuthOptions options) override;
};

}  // namespace orlimar
