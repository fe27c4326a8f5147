#pragma once

// What the unlock screen reaches of other subsystems: the `unlock` entries
// of securityHooks() (security/security_hooks.h). The vault-access and
// native-core entries start as the real functions; start-up fills the shell
// and recovery entries; the other subsystems fill their own entries. What
// starts once a vault is entered (sync, visual-index upkeep, AutoFill)
// listens to onVaultOpened (session/session.h) instead. An
// empty entry means the subsystem is absent, and the screen then behaves as
// the comment of that entry says. UI thread only.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "engine/async/future.h"
#include "vault/bridge/bridge_records.h"

class QWidget;

namespace orlimar {

class AppVault;

// A confirmation question as the shell's dialog kit asks it.
struct UnlockConfirm {
  enum class Icon { swap, lockOff };
  QString title;
  QString message;
  QString confirmLabel;
  QString cancelLabel;
  Icon icon = Icon::swap;
};

struct UnlockHooks {
  // ---- Vault folder and device identity (vault access) ----
  // They start as the functions of vault/vault_folder.h and
  // vault/device_identity.h.
  // The vault folder of the current sync location, or nothing.
  std::function<engine::Future<std::optional<QString>>()> currentVaultDir;
  // Lets the user pick a folder and stores the vault folder made from it as
  // the vault directory of the current sync location; nothing when
  // cancelled or when isCurrent fails.
  std::function<engine::Future<std::optional<QString>>(const QString& title, std::function<bool()> isCurrent)>
      pickVaultDir;
  // The store build's "folder access lost" flag.
  std::function<bool()> vaultFolderAccessLost;
  std::function<engine::Future<std::int64_t>()> deviceId;
  std::function<engine::Future<QString>()> localStateDir;

  // ---- Native core ----
  // Starts as AppVault::open.
  std::function<engine::Future<std::shared_ptr<AppVault>>(const QString& vaultDir, const QString& password,
                                                          std::uint64_t deviceId, const QString& localStateDir,
                                                          std::optional<std::uint32_t> createKdfTier)>
      openVault;
  // Starts as the native kdfRecommend.
  std::function<engine::Future<KdfRecommendation>()> kdfRecommend;

  // ---- Sync ----
  // Whether the stored sync channel is iCloud. Empty: false.
  std::function<engine::Future<bool>()> syncChannelIsICloud;
  // The vault folder inside the iCloud container, nothing without one.
  // Empty: nothing.
  std::function<engine::Future<std::optional<QString>>()> icloudDir;
  // Makes the vault file local before an open; answers isCurrent() once it
  // is local, false when it could not be made local in time. Empty: the file
  // lies in a plain local folder, so it answers isCurrent().
  std::function<engine::Future<bool>(const QString& vaultFile, std::function<bool()> isCurrent,
                                     std::function<void()> onDownloadStarted)>
      prepareUnlock;
  // Asks to use local storage instead of the unavailable iCloud vault and
  // commits the local location; true once committed. stillCurrent tells
  // whether the screen still waits for that answer. Empty: the choice is
  // not offered.
  std::function<engine::Future<bool>(QWidget* screen, std::function<bool()> stillCurrent)> switchToLocal;

  // ---- Shell ----
  // The three-section shell for an open vault (the unlock screen's route is
  // replaced by it). Required for entering.
  std::function<QWidget*(const std::shared_ptr<AppVault>& vault)> vaultShell;
  // A confirmation dialog over context; true when confirmed. Empty: the
  // question counts as cancelled.
  std::function<engine::Future<std::optional<bool>>(QWidget* context, const UnlockConfirm& question)> confirm;
  // This run's accent colour chosen at start-up when no vault existed; it is
  // stored as the accent setting when a vault is created. Empty: none.
  std::function<std::optional<quint32>()> pendingAccentColor;
  std::function<void()> clearPendingAccentColor;

  // ---- Recovery ----
  // The reset with a recovery code for the vault folder; an open vault after
  // a successful reset, else null. Empty: "Forgot password?" is not shown.
  std::function<engine::Future<std::shared_ptr<AppVault>>(QWidget* context, const QString& vaultDir)> recoveryReset;
};

}  // namespace orlimar
