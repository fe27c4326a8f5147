/*
 * Announces visibility and content changes of a vault and settles the AutoFill clears they call
 * for. pullTask compares the visibility revision from before and after a pull, records a debt in
 * pendingClear and reports through changed(). The shared state holds vaults weakly, so neither a
 * notice nor a debt keeps one alive, and it has no lock, which ties every call to one thread.
 */
#include "security/vault_privacy_changes.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <map>

#include "security/security_hooks.h"
#include "vault/bridge/native_handles.h"

namespace orlimar {

namespace {

struct State {
  std::weak_ptr<AppVault> lastVault;
  bool lastVisibility = false;
  // Vaults that owe an AutoFill clear; entries of vaults that are gone are
  // dropped whenever the map is touched.
  std::map<std::weak_ptr<AppVault>, bool, std::owner_less<std::weak_ptr<AppVault>>> pendingClear;
};

State& state() {
  static State s;
  return s;
}

// The map orders its keys by owner, so an entry keeps its place after its vault has died and can
// still be erased.
void dropGoneVaults() {
  std::erase_if(state().pendingClear, [](const auto& entry) { return entry.first.expired(); });
}

bool owes(const std::shared_ptr<AppVault>& vault) {
  dropGoneVaults();
  const auto it = state().pendingClear.find(vault);
  return it != state().pendingClear.end() && it->second;
}

// A hook that throws at once becomes a failed future, so pullTask still raises its notice and
// meets the failure only when it awaits the clear.
engine::Future<void> startClear() {
  const auto& clear = securityHooks().privacyAutofillClear;
  if (!clear) return engine::makeReadyFuture();
  try {
    return clear();
  } catch (...) {
    return engine::makeFailedFuture<void>(std::current_exception());
  }
}

QCoro::Task<> pullTask(std::shared_ptr<AppVault> vault, std::function<bool()> isCurrent,
                       std::function<void()> onChanged) {
  const std::uint64_t before = co_await vault->visibilityRevision();

  bool contentChanged = false;
  std::exception_ptr pullError;
  try {
    contentChanged = co_await vault->pull();
  } catch (...) {
    pullError = std::current_exception();
  }

  if (isCurrent()) {
    bool visibilityChanged = true;
    try {
      visibilityChanged = (co_await vault->visibilityRevision()) != before;
    } catch (...) {
      visibilityChanged = true;  // unreadable: assume it changed
    }
    if (isCurrent()) {
      if (visibilityChanged) {
        dropGoneVaults();
        state().pendingClear[vault] = true;
      }
      std::optional<engine::Future<void>> clear;
      // This also finds a debt left by an earlier call, so a pull that changed nothing can start a
      // clear without raising a notice.
      if (owes(vault)) clear = startClear();
      if (contentChanged || visibilityChanged) {
        VaultPrivacyChanges::changed(vault, visibilityChanged);
        if (onChanged) onChanged();
      }
      if (clear) {
        co_await *clear;
        state().pendingClear.erase(vault);
      }
    }
  }
  if (pullError) std::rethrow_exception(pullError);
}

}  // namespace

engine::ValueNotifier<qint64>& VaultPrivacyChanges::revision() {
  static engine::ValueNotifier<qint64> value(0);
  return value;
}

std::shared_ptr<AppVault> VaultPrivacyChanges::lastVault() { return state().lastVault.lock(); }

bool VaultPrivacyChanges::lastVaultIs(const AppVault* vault) {
  const auto last = lastVault();
  return vault != nullptr && last.get() == vault;
}

bool VaultPrivacyChanges::lastVisibility() { return state().lastVisibility; }

void VaultPrivacyChanges::changed(const std::shared_ptr<AppVault>& vault, bool visibility) {
  // Both fields are set before the revision rises, since listeners run inside setValue and read
  // them from there.
  state().lastVault = vault;
  state().lastVisibility = visibility;
  revision().setValue(revision().value() + 1);
}

engine::Future<void> VaultPrivacyChanges::pullAndNotify(std::shared_ptr<AppVault> vault,
                                                        std::function<bool()> isCurrent,
                                                        std::function<void()> onChanged) {
  if (!vault) return engine::makeFailedFuture<void>(std::make_exception_ptr(std::invalid_argument("no vault")));
  // With no callback given, the pull counts as current throughout and pullTask can call isCurrent
  // unchecked.
  if (!isCurrent) isCurrent = [] { return true; };
  return engine::toFuture(pullTask(std::move(vault), std::move(isCurrent), std::move(onChanged)));
}

bool VaultPrivacyChanges::clearOwed(const AppVault* vault) {
  dropGoneVaults();
  for (const auto& [weak, owed] : state().pendingClear) {
    if (owed && weak.lock().get() == vault) return true;
  }
  return false;
}

}  // namespace orlimar
