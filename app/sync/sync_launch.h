#pragma once

// The life of sync for the unlocked vault: which SyncController and which
// RemoteMirror run, how the remote backend of a channel is built, and the
// user's "sync now".
//
//   launchSync(vault, root, channel);    // unlock and rebuild
//   startMirror(root, vault);            // again after a connection change
//   stopMirror();                        // relock, rebuild, connection forms
//
// The controller runs for every channel but the local one (also for the
// remote ones, where it applies what the mirror downloads); a mirror runs
// for the remote channels, on the backend their SyncChannel builds from the
// stored settings (vault/sync_channels.h). Every start and
// stop moves a generation on, so of several starts in flight only the last
// publishes a mirror; an older one closes what it built and ends quietly.
// The controller lives in appSyncController(), the mirror in appMirrorState()
// (session/session.h). UI thread only.

#include "engine/async/future.h"
#include "engine/async/value_notifier.h"
#include "sync/sync_controller.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace orlimar {

class AppVault;
class KeyValueStore;
class RemoteMirror;
class SyncNetwork;
struct SyncLocation;

namespace sync {
class SyncBackend;
}

using SyncControllerFactory =
    std::function<std::shared_ptr<SyncController>(std::shared_ptr<AppVault> vault, QString root, QString channel)>;

// What the launch reaches outside; tests replace entries.
struct SyncLaunchPorts {
  // The remote backend stored for a channel: none without connection
  // settings or tokens; a CredentialUnavailableBackend when the stored
  // credentials must first be restored. Other failures propagate.
  std::function<engine::Future<std::shared_ptr<sync::SyncBackend>>(const QString& channel)> backendFor;
  // The stored sync location (channel, folder, vault folder).
  std::function<SyncLocation()> location;
  // A location change was interrupted and waits for its recovery.
  std::function<bool()> locationRecoveryRequired;
  // The controller made for a launch.
  SyncControllerFactory makeController;
  // The network policy (none: SyncNetwork::instance()).
  SyncNetwork* network = nullptr;
};
SyncLaunchPorts& syncLaunchPorts();

// The running controller (appSyncController()) and mirror (appMirror()).
std::shared_ptr<SyncController> runningSyncController();
std::shared_ptr<RemoteMirror> runningMirror();
// The vault whose sync was launched last.
std::shared_ptr<AppVault> syncVault();

// Replaces the controller and mirror of the session with those of vault:
// after the next frame, while still current, the controller starts and then
// the mirror of a remote channel.
void launchSync(std::shared_ptr<AppVault> vault, QString root, QString channel);
// Builds and starts the mirror of the stored channel when it is remote.
// Completes once published or found stale; fails with an unexpected error
// of the backend's set-up.
engine::Future<void> startMirror(QString root, std::shared_ptr<AppVault> vault);
// Stops any mirror and invalidates every start in flight.
void stopMirror();

// What the status views and the sync badge show.
struct SyncPresentation {
  std::exception_ptr error;
  std::optional<QDateTime> failedAt;
  std::optional<QDateTime> succeededAt;
  bool mirrorBusy = false;
  bool busy = false;
};
SyncPresentation syncPresentationOf(SyncController* controller, RemoteMirror* mirror);

// manualSyncPending() (gallery_sync_port.h) is true while a manual round runs, confirmation included.
// Whether "sync now" is offered for channel, and whether a round of it runs.
bool manualSyncAvailable(const QString& channel);
bool manualSyncRoundBusy(const QString& channel);

// The enabled test of a "sync now" control of context, captured now.
std::function<bool()> captureSyncControlSource(QWidget* context, std::shared_ptr<RemoteMirror> mirror,
                                               std::shared_ptr<SyncController> controller,
                                               std::shared_ptr<AppVault> vault, bool requireSession = true);

// The manual round started from the control `focus`; completes when it has
// ended. Focus goes back to the control afterwards (or to nothing when the
// user moved it elsewhere meanwhile).
engine::Future<void> syncNowWithNetwork(QWidget* context, QWidget* focus, QWidget* fallbackFocus = nullptr);
void restoreSyncControlFocus(QWidget* node, QWidget* fallbackFocus);

// Fills the unlock, rebuild, app-lock, relock and vault-access entries that
// belong to sync. Start-up calls it once.
void installSyncLaunch();

}  // namespace orlimar
