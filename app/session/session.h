#pragma once

// The session globals of an unlocked vault. Everything here lives on the UI
// thread. The relock teardown empties them all; the unlock fills appVault
// and the sync launch fills the controller and the mirror.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

class QWidget;

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/async/value_notifier.h"

namespace orlimar {

class AppVault;

// Whatever runs sync for the session: disposed by the relock teardown.
class SessionService {
 public:
  virtual ~SessionService() = default;
  virtual void dispose() = 0;
};

// A thumbnail or preview that was rebuilt: the gallery refreshes that item
// when the vault is its own.
struct DerivedMediaChange {
  std::shared_ptr<AppVault> vault;
  QString itemId;
  std::uint64_t sequence = 0;
  bool operator==(const DerivedMediaChange&) const = default;
};

// The current vault; compared by identity (the very object) by long-running
// pages and by the sensitive lease's session test.
std::shared_ptr<AppVault>& appVault();

// The running folder/iCloud sync controller of the session, if any.
std::shared_ptr<SessionService>& appSyncController();

// The running remote mirror, if any (appMirror reads it, setAppMirror writes it).
engine::ValueNotifier<std::shared_ptr<SessionService>>& appMirrorState();
inline std::shared_ptr<SessionService> appMirror() { return appMirrorState().value(); }
inline void setAppMirror(std::shared_ptr<SessionService> mirror) { appMirrorState().setValue(std::move(mirror)); }

engine::ValueNotifier<std::optional<DerivedMediaChange>>& derivedMediaChanged();

// A catalog file of the vault that the core found damaged or missing when it
// opened the vault (e.g. "oplog/<name>"); the maintenance page shows them.
struct VaultDamage {
  QString path;
  QString detail;
  bool missing = false;
  bool operator==(const VaultDamage&) const = default;
};
// The damage reported for the current vault (empty when intact or not yet
// known); emptied by the relock teardown.
std::vector<VaultDamage>& appVaultDamage();

// Work that has to finish while the vault is still open before a relock
// closes it, such as a library level's pending deletes. The relock teardown
// (shell/frame/relock.h) calls every step registered at that moment, while
// appVault and appUnlocked still hold, and awaits them all before anything
// else of the session is dropped; it gives up on them after a few seconds.
// A failing step is logged. Cancelling the subscription (or destroying it)
// unregisters the step; a teardown that already called it still awaits it.
using RelockPreCloseStep = std::function<engine::Future<void>()>;
engine::Subscription addRelockPreCloseStep(RelockPreCloseStep step);
// The registered steps, oldest first.
std::vector<RelockPreCloseStep> relockPreCloseSteps();

// A vault the user has just entered, from the unlock screen: by then it is
// appVault(). Sync, visual search and AutoFill start their work for it.
// context is the screen that opened it (its scope holds the settings); it is
// valid during the announcement only.
struct VaultOpened {
  std::shared_ptr<AppVault> vault;
  QString vaultDir;
  QWidget* context = nullptr;
};
using VaultOpenedListener = std::function<void(const VaultOpened&)>;
// Listeners hear each announcement in the order they subscribed; one that
// throws does not keep the others from hearing it.
engine::Subscription onVaultOpened(VaultOpenedListener listener);
// Tells every listener; answers the failures of those that threw, in order.
std::vector<std::exception_ptr> announceVaultOpened(const VaultOpened& opened);

}  // namespace orlimar
