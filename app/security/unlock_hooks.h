#pragma once

// What the unlock screen reaches of other subsystems. The rooms below access
// control (vault access, the native core, the shell and its dialog kit) are
// called directly, through UnlockServices; only the sync entries lead
// upwards and stay in the `unlock` entries of securityHooks()
// (security/security_hooks.h), which start-up fills. What starts once a vault
// is entered (sync, visual-index upkeep, AutoFill) listens to onVaultOpened
// (session/session.h) instead. An empty entry means the subsystem is absent,
// and the screen then behaves as the comment of that entry says. UI thread
// only.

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

// What the unlock screen and the password reset call of the rooms below
// access control. The screen is given them at construction, the reset form
// finds them above it (engine::Scope); tests give their own. Every empty
// entry is the real one (completeUnlockServices).
struct UnlockServices {
  // The vault folder of the current sync location, or nothing
  // (currentVaultDir of vault/vault_folder.h).
  std::function<engine::Future<std::optional<QString>>()> currentVaultDir;
  // Lets the user pick a folder and stores the vault folder made from it as
  // the vault directory of the current sync location; nothing when
  // cancelled or when isCurrent fails (pickVaultDir).
  std::function<engine::Future<std::optional<QString>>(const QString& title, std::function<bool()> isCurrent)>
      pickVaultDir;
  // vault/device_identity.h.
  std::function<engine::Future<std::int64_t>()> deviceId;
  std::function<engine::Future<QString>()> localStateDir;
  // AppVault::open.
  std::function<engine::Future<std::shared_ptr<AppVault>>(const QString& vaultDir, const QString& password,
                                                          std::uint64_t deviceId, const QString& localStateDir,
                                                          std::optional<std::uint32_t> createKdfTier)>
      openVault;
  // The native kdfRecommend.
  std::function<engine::Future<KdfRecommendation>()> kdfRecommend;
  // The three-section shell for an open vault (the unlock screen's route is
  // replaced by it): a VaultShell.
  std::function<QWidget*(const std::shared_ptr<AppVault>& vault)> vaultShell;
  // A confirmation dialog over context (the dialog kit's); true when confirmed.
  std::function<engine::Future<std::optional<bool>>(QWidget* context, const UnlockConfirm& question)> confirm;
  // This run's accent colour chosen at start-up when no vault existed
  // (appRunAccent); it is stored as the accent setting when a vault is
  // created, then cleared.
  std::function<std::optional<quint32>()> pendingAccentColor;
  std::function<void()> clearPendingAccentColor;
};

// services with the real ones in their gaps; asking is the widget a folder
// pick is asked for.
UnlockServices completeUnlockServices(UnlockServices services, const QWidget* asking);
// The services provided above context, completed.
UnlockServices unlockServicesFor(const QWidget* context);

// What the unlock screen reaches of sync, which lives above access control.
struct UnlockHooks {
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
};

}  // namespace orlimar
