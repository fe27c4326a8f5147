#pragma once

// Session flags and authentication marks shared by the unlock screen, the
// app lock, the privacy shield, the sensitive leases and other screens.
// All live on the UI thread.

#include <cstdint>

#include "engine/async/value_notifier.h"

namespace orlimar {

// A vault session is live: set true only when the unlock screen enters a
// vault, false by the relock teardown.
engine::ValueNotifier<bool>& appUnlocked();

// The app lock's overlay is up or a relock is in progress; input, shortcuts
// and sensitive actions are refused while it is true. Written by the app lock only.
engine::ValueNotifier<bool>& appPrivacyLocked();

}  // namespace orlimar
