#pragma once

// Hiding and un-hiding items: the command of the gallery and the password
// list.
//
//   if (co_await hideResources(this, vault, selectedIds(), true)) { leaveSelection(); reload(); }
//
// Hiding asks first (un-hiding does not); then the vault is updated, the
// AutoFill store is told to forget what may now be hidden, and the change is
// announced through VaultPrivacyChanges, so every open view checks what it
// shows. The outcome is reported by a snack bar; no failure leaves the call.
// UI thread only.

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "engine/async/future.h"

namespace orlimar {

class AppVault;

// True when the vault was updated. False without asking or touching the
// vault for an empty list or a context whose source is not current, and
// false when the user did not confirm or the update failed.
engine::Future<bool> hideResources(QWidget* context, const std::shared_ptr<AppVault>& vault, std::vector<QString> ids,
                                   bool hidden);

// After every update it starts the AutoFill clear of
// securityHooks().hiddenAutofillClear (security/security_hooks.h).

}  // namespace orlimar
