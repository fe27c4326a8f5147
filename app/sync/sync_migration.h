#pragma once

// Moving the vault when the sync channel changes, and the settings flows
// around it.
//
// switchSyncChannel asks for whatever the new channel needs (a folder, a
// connection form, an account), then migrateAndReopen confirms with the
// user, copies the vault to its new folder behind a progress dialog, records
// where the old copy stays ("sync_previous_locations_v1"), commits the new
// location, ends the unlocked session and shows the unlock screen for the
// vault at its new place. Every step runs under the caller's settings
// action lease and ends quietly once the lease is no longer current.
// UI thread only.

#include "engine/async/future.h"
#include "sync_transport/sync_oauth.h"
#include "vault/sync_services.h"

#include <QJsonArray>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

namespace sync {
class SyncBackend;
}

class KeyValueStore;
class SettingsActionLease;
class SyncPreferences;

inline const QString kSyncPreviousLocationsKey = QStringLiteral("sync_previous_locations_v1");

// The decoded previous-location list: every element a JSON object; anything
// else (missing, not JSON, not a list, an element that is not an object)
// gives an empty list.
QJsonArray readSyncBackups(const KeyValueStore& store);

// An existing folder with its symbolic links resolved; else the absolute path.
QString canonicalSyncLocation(const QString& path);

// The folder channel and the remote ones: the sync rows offer to edit their
// settings.
bool syncChannelHasConfig(const QString& channel);

// A vault that another installation keeps on a remote store: the store (its
// root, not one vault's namespace) and the vault's sync namespace.
struct RemoteVault {
  std::shared_ptr<sync::SyncBackend> backend;
  QString syncNamespace;
};

// The namespace of a vault on the remote store other than the open one:
// every namespace that holds a "vault.pvlt" counts. None when the open
// vault's own namespace (`own`) is there, or when there is no vault; the
// lowest namespace when there are several. Fails with the listing's error.
engine::Future<std::optional<QString>> findRemoteVault(std::shared_ptr<sync::SyncBackend> backend,
                                                       std::optional<QString> own);

// Where a joined vault goes on this computer: `to` itself when no vault is
// there and it is not the current vault's folder, else a folder beside it
// named after the joined namespace. The current vault is never touched.
QString joinedVaultDir(const QString& to, const std::optional<QString>& from, const QString& syncNamespace);

// Where the vault in use goes when the new channel keeps it at `to`: `to`
// itself, unless `to` holds a copy of that same vault (the vault id in the
// clear header of both "vault.pvlt" files is the same: an old location kept
// as a backup, an earlier copy). Such a copy is never taken for the vault in
// use, nor changed: the vault goes to the first free folder beside it
// ("<to>-2", "<to>-3", …). A vault of another id at `to` leaves `to` as it
// is (it is offered as another vault). Reads the headers off the UI thread.
engine::Future<QString> carriedVaultDir(QString to, std::optional<QString> from);

// Downloads the metadata and control files of the remote vault into
// folder, each through a temporary file, "vault.pvlt" last so that the
// folder only looks like a vault once the rest is there. The data files
// follow through the mirror once the vault is open. mayContinue is tested
// before every file; false ends with VaultMigrationCancelled.
engine::Future<void> downloadRemoteVault(RemoteVault remote, QString folder, std::function<bool()> mayContinue);

// The copy-and-commit part of a move, after the user confirmed.
struct VaultMove {
  std::optional<QString> from;  // the current vault folder, if any
  QString to;                   // the new vault folder
  QString channel;              // before the switch
  QString targetChannel;        // after it
  bool fromICloud = false;      // the vault leaves the iCloud container: download it first
  bool allowOnce = false;       // the user allowed the current network for this move
  bool cleanupOffered = false;  // a previous-location record is kept
  bool cleanupLater = false;    // the user ticked the cleanup review box
  // Canonical paths taken before the confirmation; records with this source,
  // channel and target are replaced.
  std::optional<QString> canonicalFrom;
  QString canonicalTo;
  std::shared_ptr<KeyValueStore> store;
  // Commits the new location; receives the move's continuation test.
  std::function<engine::Future<void>(std::function<bool()> mayContinue)> commit;
  // Joining a vault of the remote store: it is downloaded instead of copied.
  std::optional<RemoteVault> join;
  bool copied = false;  // set by the move once the copy ran
};

// Runs the move: the iCloud download when leaving iCloud, the copy (or the
// download of a joined remote vault, or the new folder alone when a vault is
// already there or there is none to copy),
// the previous-location record, then the commit. mayContinue is tested
// before and after every step; false ends the move with
// VaultMigrationCancelled. Fails with SyncNetworkPaused,
// VaultMigrationException (settingsNotSaved: the record was not stored; the
// location is then not committed), the copy's errors or the commit's.
engine::Future<void> runVaultMove(VaultMove move, std::function<bool()> mayContinue);

// The connection screens the built-in channels' SyncChannel::connect opens
// (when picked and from the sync rows' edit action); tests answer them. An
// empty entry answers false: the switch to that channel stops.
struct SyncConnectionFlows {
  // The WebDAV and S3 connection forms: true once settings were saved.
  std::function<engine::Future<bool>(QWidget* context, SettingsActionLease* lease)> configWebDav;
  std::function<engine::Future<bool>(QWidget* context, SettingsActionLease* lease)> configS3;
  // The sign-in to an account of an OAuth provider: true once connected.
  std::function<engine::Future<bool>(QWidget* context, const QString& provider, std::function<bool()> isCurrent)>
      connectAccount;
};
SyncConnectionFlows& syncConnectionFlows();

// The settings flow of the channel picker. For a remote channel it first
// looks for a vault of another installation on the store (findRemoteVault);
// when there is one, the move joins it instead of starting a second vault
// beside it. Failures other than cancellation, the failed lookup included,
// reach the caller (showSyncFailure shows them). A channel that signs in to
// an account of a provider without a client in providers stops with a snack;
// any other remote channel asks its SyncChannel::connect first.
engine::Future<void> switchSyncChannel(QWidget* context, std::shared_ptr<SyncPreferences> preferences, QString channel,
                                       SettingsActionLease* lease,
                                       const sync::OAuthProviders& providers = sync::OAuthProviders::builtIn());

// Confirms, moves and reopens (see the top of this file). `commit` commits
// the new location with the continuation test it is given. With `join`,
// `to` receives that remote vault (the confirmation says so) and the user
// unlocks it with its own password.
engine::Future<void> migrateAndReopen(QWidget* context, std::optional<QString> from, QString to,
                                      std::function<engine::Future<void>(std::function<bool()>)> commit,
                                      SettingsActionLease* lease, QString channel, QString targetChannel,
                                      bool fromICloud = false, std::optional<RemoteVault> join = std::nullopt);

// The card the sync rows show while the location needs recovery: an error
// card with a retry action.
QWidget* makeSyncLocationRecoveryTile(std::shared_ptr<SyncPreferences> preferences,
                                      std::function<void(const QString&)> onFailure = {}, QWidget* parent = nullptr);

}  // namespace orlimar
