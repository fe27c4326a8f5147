#pragma once

// Biometric unlock: the keychain item that holds the master password for it,
// the detection of the machine's biometric kind and the availability test.
// UI thread only.
//
// The item `vault_master_pw` holds the master password as text; biometric
// unlock is on exactly when it exists. The unlock screen writes it after an
// open with the enrol box ticked, reads it for a biometric unlock, and
// deletes it after creating a vault and when the user confirms that it is
// stale; the biometric setting deletes it when turned off; a password change
// or a recovery reset rewrites it through updateBiometricPassword.

#include <QString>

#include "engine/async/future.h"

namespace orlimar {

// The keychain key of the stored master password.
inline const QString kVaultMasterPasswordKey = QStringLiteral("vault_master_pw");

// When detectedBioKind is still unknown, asks LocalAuth for the available
// kinds and sets face when the list holds face, else fingerprint when it
// holds fingerprint, else the first kind of a non-empty list. An empty list
// or any error leaves it unknown, so the next call asks again. Never fails.
engine::Future<void> detectBioKind();

// True when LocalAuth reports that the device supports local authentication
// and that biometrics can be checked; false otherwise and on any error.
engine::Future<bool> biometricAvailable();

// Whether the keychain holds the stored master password; any error counts
// as not held. The secret read for the test is wiped at once.
engine::Future<bool> biometricPasswordStored();

// Keeps the stored copy consistent with a new master password: rewrites it
// only when it exists and answers true (also when there is none). On any
// error it deletes the item, ignoring the deletion's own errors, and answers
// false, so a stale copy is never left behind. Never fails.
engine::Future<bool> updateBiometricPassword(const QString& newPassword);

}  // namespace orlimar
