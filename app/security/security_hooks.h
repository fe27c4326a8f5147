#pragma once

// What access control reaches of the rooms above it (sync, the map, the
// password manager, sharing), in one place: access control calls the rooms
// below it directly. One entry is of this room: the lease's password prompt,
// which the hidden-items tests across the rooms answer here. The entries
// start empty unless their comment says otherwise, start-up (app/main) fills
// them, and an empty one behaves as its comment says. Tests replace them
// through engine::ScopedOverride. UI thread only.

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "engine/async/future.h"
#include "security/unlock_hooks.h"

class QWidget;

namespace orlimar {

class AppVault;

// What the app lock reaches of sync.
struct AppLockHooks {
  // Asks the session's folder or iCloud sync controller to pull, when one
  // runs (the sync subsystem fills it). Empty: nothing.
  std::function<void()> pullSync;
};

// What the password rebuild reaches of sync.
struct RebuildHooks {
  // Starts the session's sync again for the vault in vaultDir after a
  // rebuild that failed (the sync subsystem fills it). Empty: sync stays
  // stopped until the next unlock.
  std::function<void(const std::shared_ptr<AppVault>& vault, const QString& vaultDir)> restartSync;
};

// What the capture-location switch reaches of the map subsystem: the status
// card placed under its row, and the request for location access made
// through that card. Empty entries: no card, no request.
struct SecurityTileHooks {
  std::function<QWidget*()> captureLocationCard;
  std::function<void(QWidget* card)> requestLocationAccess;
};

// The password prompt of a sensitive lease (showVerifyPassword, which start-up
// puts here).
struct SensitiveLeaseHooks {
  // Shows the master-password verification dialog over context for vault;
  // isCurrent tells the dialog whether the request still stands (it closes
  // with false once it does not). Completes with true only when the password
  // was verified. Empty: nothing can be verified, every prompt is refused.
  std::function<engine::Future<std::optional<bool>>(QWidget* context, const std::shared_ptr<AppVault>& vault,
                                                    std::function<bool()> isCurrent)>
      verifyPassword;
};

// Removes share copies left by earlier recovery-kit hand-offs (folders
// "or_share_…" older than 600 s in the private temporary folder); completes
// when done.
using RecoveryKitShareSweep = std::function<engine::Future<void>()>;

struct SecurityHooks {
  UnlockHooks unlock;
  AppLockHooks appLock;
  RebuildHooks rebuild;
  SecurityTileHooks tiles;
  SensitiveLeaseHooks leases;

  // Clears the AutoFill export after items were hidden (the password manager
  // installs it). Empty: nothing was exported, so nothing is cleared.
  std::function<engine::Future<void>()> hiddenAutofillClear;
  // The AutoFill clear owed after a vault's privacy changed (the password
  // manager installs it). Empty: nothing was exported, so nothing is cleared.
  std::function<engine::Future<void>()> privacyAutofillClear;

  // The recovery kit's sweep of old share copies (sweepRecoveryKitShareTemp).
  RecoveryKitShareSweep recoveryKitShareSweep;
};
SecurityHooks& securityHooks();

}  // namespace orlimar
