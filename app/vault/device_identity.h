#pragma once

// The two values that belong to this machine rather than to a vault: the
// device identifier (a positive 63-bit number that tells this installation's
// writes apart from other devices sharing the vault) and the local state
// folder where the native core keeps per-device state.

#include "engine/async/future.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

namespace engine {
class Keychain;
}
class KeyValueStore;

// The device identifier, loaded or created once per process; concurrent
// callers share one load. A failed load is forgotten so the next call tries
// again. Fails with VaultStateError "device id persistence failed" only when
// neither the keychain nor the preferences could store a new identifier.
engine::Future<std::int64_t> deviceId();

// "<application support>/orlimar_state" (an integration run's own folder in
// integration builds), created with its parents when missing; fails when it
// cannot be created. Not memoised.
engine::Future<QString> localStateDir();

// The identifier's stores and the work behind deviceId().
//
// The keychain holds the primary copy (as decimal text; it survives removal
// of the preferences), the preference store a second one (as an integer),
// both under "device_id" ("device_id_mac_store_v1" in the store build).
// A usable identifier (1 .. 2^63 − 1) found in the keychain is the answer
// even when copying it into the preferences fails, and a keychain that could
// not be read is never overwritten, so a good identifier is never replaced
// by a new one.
class DeviceIdentity {
 public:
  DeviceIdentity(std::shared_ptr<engine::Keychain> keychain, std::shared_ptr<KeyValueStore> preferences,
                 bool storeBuild);

  static QString keyFor(bool storeBuild);

  engine::Future<std::int64_t> loadOrCreate();

  // The memoised identifier of the process (deviceId()), over the process-wide
  // keychain and preferences.
  static engine::Future<std::int64_t> shared();
  // Forgets the memo (tests that swap the stores).
  static void resetShared();

 private:
  std::shared_ptr<engine::Keychain> keychain_;
  std::shared_ptr<KeyValueStore> preferences_;
  QString key_;
};

}  // namespace orlimar
