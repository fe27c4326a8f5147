#pragma once

// The one place where changes of a vault's hidden state (and, for sync
// pulls, of its content) are announced. UI thread only.
//
//   auto sub = VaultPrivacyChanges::revision().listen([this](const qint64&) {
//     if (VaultPrivacyChanges::lastVaultIs(vault_.get()) && VaultPrivacyChanges::lastVisibility())
//       reload();
//   });
//
// Listeners run synchronously inside changed().

#include <QtGlobal>

#include <functional>
#include <memory>

#include "engine/async/future.h"
#include "engine/async/value_notifier.h"

namespace orlimar {

class AppVault;

class VaultPrivacyChanges {
 public:
  VaultPrivacyChanges() = delete;

  // Grows by one with every notice.
  static engine::ValueNotifier<qint64>& revision();
  // The vault of the latest notice; null before the first one and once that
  // vault object is gone.
  static std::shared_ptr<AppVault> lastVault();
  static bool lastVaultIs(const AppVault* vault);
  // Whether the latest notice concerned hidden visibility (else content only).
  static bool lastVisibility();

  // Records the notice and raises revision.
  static void changed(const std::shared_ptr<AppVault>& vault, bool visibility = true);

  // Pulls the vault's changes from disk and announces them while isCurrent
  // holds (asked after the pull and again after the revision was re-read):
  // a changed visibility revision (or one that can no longer be read) owes
  // an AutoFill clear for that vault; an owed clear is started, then, when
  // anything changed, the notice is raised and onChanged runs, and only then
  // is the clear awaited and the debt settled. A failed revision read before
  // the pull fails the call at once; a failed pull still lets the steps
  // above run before its failure is passed on; a failing clear fails the call
  // and stays owed, so the next pull of that vault tries it again.
  static engine::Future<void> pullAndNotify(std::shared_ptr<AppVault> vault, std::function<bool()> isCurrent,
                                            std::function<void()> onChanged);

  // The AutoFill clear is securityHooks().privacyAutofillClear (the password
  // manager installs it). None installed: nothing is exported, so there is
  // nothing to clear.

  // Whether an AutoFill clear is still owed for vault.
  static bool clearOwed(const AppVault* vault);
};

}  // namespace orlimar
