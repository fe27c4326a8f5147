#pragma once

// What vault access reaches of the rooms above it (sync, documents, the
// frame's store-build probe), in one place. Entries start as the defaults
// their comments name; start-up (app/main) or the subsystem above fills
// them, and an empty one behaves as its comment says.
// Callers call the entries; tests replace them through
// engine::ScopedOverride. Written on the UI thread before the work that
// reads them starts.

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "engine/async/future.h"

class QWidget;

namespace orlimar {

class AppVault;
class DocumentThumbnailer;
class ICloudClient;
class SyncLocationStore;
class VaultDownloadDialog;
enum class SyncNetworkBlock;

// What making vault objects local (vault/vault_local.h) reaches of the sync
// subsystem and the UI kit. Members left empty use their defaults.
struct LocalAvailabilityHost {
  // Whether the screen of `context` still owns its vault source (the vault
  // source token's test). Default: true while the context exists.
  std::function<bool(QWidget* context)> sourceIsCurrent;
  // The metered-network confirmation: false when the network may be used
  // without asking, true when the user allowed a metered network once, none
  // when offline (with a snack when notifyOffline) or refused.
  // Default: false.
  std::function<engine::Future<std::optional<bool>>(QWidget* context, qint64 bytes, bool notifyOffline,
                                                    std::function<bool()> canContinue)>
      confirmSyncNetwork;
  // The network policy's connected flag (none while unknown). Default: none.
  std::function<std::optional<bool>()> networkConnected;
  // Asks the running sync controller to pull when it runs for this vault (not
  // awaited). Default: nothing.
  std::function<void(const std::shared_ptr<AppVault>& vault)> requestPull;
  // Whether iCloud errors are reported (the running sync channel is iCloud).
  // Default: false.
  std::function<bool(const std::shared_ptr<AppVault>& vault)> strictICloud;
  // Shows the dialog bound to the context's vault source (it takes the
  // dialog) and answers its result; none counts as false. Default: a
  // non-dismissible dialog route on the context's root navigator.
  std::function<engine::Future<std::optional<bool>>(QWidget* context, VaultDownloadDialog* dialog)> showDialog;
  // A short message below the context. Default: written to the log.
  std::function<void(QWidget* context, const QString& message)> showSnack;
  // The label of a network pause. Default: the sync status texts.
  std::function<QString(SyncNetworkBlock block)> networkPauseLabel;
  // The message of a sync or iCloud failure. Default: "Sync failed".
  std::function<QString(std::exception_ptr error)> syncErrorMessage;
};

struct VaultHooks {
  // The sync location store (read through SyncLocationStore::instance()).
  // Empty: a PreferenceSyncLocationStore over the application's preferences.
  std::shared_ptr<SyncLocationStore> syncLocations;
  // The iCloud client (read through ICloudClient::instance()). Empty: a
  // LocalFilesICloud, made on first use.
  std::shared_ptr<ICloudClient> icloud;
  // Whether this process is the sandboxed store build (vaultStoreBuild()).
  // Starts as false; start-up connects the store-build probe's flag.
  std::function<bool()> storeBuild;
  LocalAvailabilityHost localAvailability;
  // The document subsystem's thumbnail renderers (read through
  // documentThumbnailer()). Empty: documents get no thumbnail.
  std::shared_ptr<DocumentThumbnailer> documentThumbnailer;
};
VaultHooks& vaultHooks();

}  // namespace orlimar
