#pragma once

// Session flags and authentication marks shared by the unlock screen, the
// app lock, the privacy shield, the sensitive leases and other screens.
// All live on the UI thread.

#include <cstdint>
#include <optional>

#include "engine/async/value_notifier.h"

namespace orlimar {

// A vault session is live: set true only when the unlock screen enters a
// vault, false by the relock teardown.
engine::ValueNotifier<bool>& appUnlocked();

// The app lock's overlay is up or a relock is in progress; input, shortcuts
// and sensitive actions are refused while it is true. Written by the app lock only.
engine::ValueNotifier<bool>& appPrivacyLocked();

// ---- System locks ----------------------------------------------------------------

// Counts the system locks (sleep, screen lock, session switch) that the app
// lock accepted, from 0. An open or a creation that saw it change while it
// ran is abandoned, so no session starts behind the lock cover.
std::int64_t systemLockGen();
// Raises systemLockGen by one and answers the new value. The app lock only.
std::int64_t advanceSystemLockGen();

// ---- Authentication-sheet marks ----------------------------------------------------

// Wall-clock milliseconds since the epoch before which the app lock makes no
// automatic biometric prompt on resume; 0 until a sheet was first marked.
std::int64_t authSheetQuietUntil();
// Called just before a system authentication sheet is shown: quiet for the
// next two minutes. Answers the new mark.
std::int64_t authSheetBegin();
// Called when such a sheet has closed (normally or by an error) and when a
// vault was entered: quiet for the next three seconds. Answers the new mark.
std::int64_t authSheetEnd();

// ---- Runner and media marks --------------------------------------------------------

// Raised when the vault core's local media proxy was restarted on resume; the
// media viewer's pages listen to it. Written by the app lock.
engine::ValueNotifier<std::int64_t>& mediaProxyGen();

// The runner has confirmed that it covers the window itself on system locks;
// the background shield reads it. Written by the app lock only.
engine::ValueNotifier<bool>& desktopLockBridgeReady();

// ---- Biometrics ----------------------------------------------------------------------

// The biometric kinds a local-authentication back end can report.
enum class BiometricKind { face, fingerprint, iris, strong, weak };

// The biometric kind of this machine, unknown (nothing) until detectBioKind
// (biometrics.h) found one. Controls show a face icon for face and a
// fingerprint icon otherwise.
engine::ValueNotifier<std::optional<BiometricKind>>& detectedBioKind();

}  // namespace orlimar
