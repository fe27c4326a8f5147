/*
 * Fills the vault hooks with the iCloud client, a connectivity check and the sync locations, and
 * starts the network policy over the preference store. The lambdas here look up the shared
 * SyncNetwork when they are called, not when they are installed.
 */
#include "sync/sync_setup.h"

#include "engine/async/spawn.h"
#include "settings/key_value_store.h"
#include "sync/icloud.h"
#include "sync/sync_connection_forms.h"
#include "sync/sync_messages.h"
#include "sync/sync_network.h"
#include "sync/sync_preferences.h"
#include "vault/vault_hooks.h"

#include <QCoro/QCoroTask>

namespace orlimar {
namespace {

// The pointer is taken by value, so the coroutine's frame keeps the store alive until the start
// has finished.
QCoro::Task<> startNetworkPolicy(std::shared_ptr<KeyValueStore> store) {
  const auto started = SyncNetwork::instance().start(*store);
  co_await started;
}

}  // namespace

void installSyncServices() {
  vaultHooks().icloud = makeChannelICloudClient();
  installSyncMessages();
  vaultHooks().localAvailability.networkConnected = [] { return SyncNetwork::instance().connected(); };
  installSyncConnectionFlows();
}

MeteredNetworkPolicy syncMeteredNetworkPolicy() {
  return [](bool allow) { SyncNetwork::instance().setAllowMetered(allow); };
}

void startSyncServices(const std::shared_ptr<KeyValueStore>& store) {
  vaultHooks().syncLocations = SyncPreferences::of(store);
  engine::spawn(&SyncNetwork::instance(), startNetworkPolicy(store), QStringLiteral("sync-network.start"));
}

}  // namespace orlimar
