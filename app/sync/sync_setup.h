#pragma once

// Hands the sync engine's services to the rooms below it, which reach them
// through their hooks.

#include <memory>

#include "settings/settings.h"

namespace orlimar {

class KeyValueStore;

// The iCloud client of vault access and the network facts of making objects
// local. Call once, on the UI thread, before start-up.
void installSyncServices();

// Hands the acknowledged "syncAllowMetered" to the sync network policy.
MeteredNetworkPolicy syncMeteredNetworkPolicy();

// At start-up, once the preference store is open: the sync location is
// read through SyncPreferences over it, and the network policy starts.
void startSyncServices(const std::shared_ptr<KeyValueStore>& store);

}  // namespace orlimar
