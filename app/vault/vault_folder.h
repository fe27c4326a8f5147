#pragma once

// Which folder is the vault, and lasting access to a folder the user picked.
//
// The vault is a folder holding the marker file "vault.pvlt" and the native
// core's files. Start-up probes currentVaultDir(), the unlock screen opens
// the vault it names and offers pickVaultDir(), the storage usage reads it,
// and the sync screens use savedVaultDir(), vaultDirFor() and
// VaultFolderAccess when the sync channel or location changes.
//
// In the store build (vaultStoreBuild()) a picked folder is reachable only
// through the runner channel "orlimar/vault_location", which keeps the
// folder's access grant; everywhere else folders are plain paths. Everything
// runs on the UI thread.

#include "engine/async/future.h"
#include "engine/async/value_notifier.h"
#include "vault/vault_hooks.h"

#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace orlimar {

// The marker file of a vault folder.
inline const QString kVaultMarkerFile = QStringLiteral("vault.pvlt");
// The folder name of a new vault inside a documents, container or picked folder.
inline const QString kDefaultVaultFolderName = QStringLiteral("orlimar_vault");
// The environment variable that points a test run at a vault folder.
inline constexpr char kTestVaultVariable[] = "ORLIMAR_TEST_VAULT";
// The runner channel that keeps the access to a folder outside the sandbox.
inline constexpr QStringView kVaultLocationChannel = u"orlimar/vault_location";

// The vault folder in effect: the integration run's folder; else a non-empty
// ORLIMAR_TEST_VAULT; else the stored vault folder, which outside the store
// build must exist. None when there is no vault folder.
engine::Future<std::optional<QString>> currentVaultDir();

// The vault folder stored in the sync location. In the store build a missing
// one falls back to vaultDirFor(channel), and a stored one is restored for
// access (a folder that moved is stored under its new path). A restore whose
// outcome keeps changing under it gives up after a few rounds with none.
engine::Future<std::optional<QString>> savedVaultDir();

// The default vault folder of a sync channel, by its place: the system
// cloud's inside the iCloud container (none without one); the folder
// channel's inside the picked sync folder (see
// VaultFolderAccess::vaultPathForFolder); any other channel inside the
// documents folder.
engine::Future<std::optional<QString>> vaultDirFor(const QString& channel);

// The integration run's vault folder, or none in every shipped build.
engine::Future<std::optional<QString>> integrationVaultDir();

// Lets the user pick a folder and stores the vault folder it implies as the
// vault folder of the current sync location. None when the user cancels, the
// sync location changed while the chooser was open, the store refused, or
// isCurrent (the asking screen is still the current one) answers false
// before the chooser, after it or before storing.
// The folder is chosen as VaultFolderAccess::pick() does for context.
engine::Future<std::optional<QString>> pickVaultDir(const QString& title, std::function<bool()> isCurrent,
                                                    const QWidget* context = nullptr);

// The folder chooser used outside the store build: answers the chosen
// folder, or none when cancelled.
using DirectoryChooser = std::function<engine::Future<std::optional<QString>>(const QString& title)>;

// The folder chooser of the screens below the widget that provides it
// (engine::Scope): tests answer there in place of the user.
struct VaultFolderChooser {
  DirectoryChooser choose;
};

// Access to picked folders (process-wide).
class VaultFolderAccess {
 public:
  VaultFolderAccess() = delete;

  // Outside the store build: `path` unchanged. In the store build: the path
  // to use after the runner resolved the folder's access grant (it differs
  // when the folder moved), or none when there is no access (an unacceptable
  // path, a refusal, a failure, a 3-second silence, or a pick meanwhile).
  // Concurrent restores of one path share one channel call. For the active
  // vault the outcome sets accessRequired().
  static engine::Future<std::optional<QString>> restore(const QString& path, bool activeVault = true);

  // Lets the user choose a folder: outside the store build the
  // VaultFolderChooser above context, else chooseDirectoryWithDialog(); in
  // the store build the runner's chooser (which saves an access grant).
  // Fails with PlatformException "folder_access_invalid" for an unacceptable
  // answer; the runner's errors ("busy", "folder_access_save",
  // "unavailable") reach the caller unchanged.
  static engine::Future<std::optional<QString>> pick(const QString& title, const QWidget* context = nullptr);

  // The folder itself when it holds "vault.pvlt", else folder + "/orlimar_vault".
  static engine::Future<QString> vaultPathForFolder(const QString& folder);

  // True while the active vault folder could not be restored (the unlock
  // screen then asks the user to choose the folder again); a pick clears it.
  static engine::ValueNotifier<bool>& accessRequired();

  // An absolute path without NUL characters.
  static bool isAcceptablePath(const QString& path);

  // The default directory chooser: a non-blocking folder dialog over the
  // active window; none when cancelled.
  static engine::Future<std::optional<QString>> chooseDirectoryWithDialog(const QString& title);
};

}  // namespace orlimar
