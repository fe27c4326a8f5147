#pragma once

// What the settings core reaches of the rooms above it (sync). Entries
// start empty (the subsystem that owns the piece fills it at start-up) and
// an empty one behaves as its comment says. Tests replace entries through
// engine::ScopedOverride. UI thread only.

#include <functional>

namespace orlimar {

struct SettingsHooks {
  // Receives syncAllowMetered after each adopted change of it (the sync
  // network policy fills it). Empty: nothing is handed over.
  std::function<void(bool allowMetered)> meteredNetworkPolicy;
};
SettingsHooks& settingsHooks();

}  // namespace orlimar
