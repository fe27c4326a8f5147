/*
 * Keeps sync running for the currently unlocked vault. A launch replaces the controller at once,
 * and on the next frame starts it and then a mirror, whose set-up is a coroutine that suspends
 * while the backend and its namespace are fetched. Because a relock or another launch can happen
 * during any suspension, the code takes a snapshot before waiting and compares it with the live
 * state after each wait; stale work closes what it built and leaves. The manual round follows the
 * same pattern with a lease added. The shared state has no lock, so it all has to stay on the UI
 * thread.
 */
#include "sync/sync_launch.h"

#include "engine/async/frame_scheduler.h"
#include "engine/async/spawn.h"
#include "security/security_hooks.h"
#include "security/vault_privacy_changes.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "settings_actions/settings_action_lease.h"
#include "settings/diag.h"
#include "settings/key_value_store.h"
#include "shell/feedback/shell_hooks.h"
#include "shell/feedback/vault_source.h"
#include "sync/icloud.h"
#include "sync/remote_mirror.h"
#include "sync/sync_network.h"
#include "sync/sync_network_ui.h"
#include "sync/sync_preferences.h"
#include "sync_transport/credential_store.h"
#include "sync_transport/sync_remote.h"
#include "vault/bridge/native_handles.h"
#include "vault/sync_channels.h"
#include "vault/sync_services.h"
#include "vault_ui/vault_local.h"
#include "vault/vault_hooks.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <utility>

namespace orlimar {

namespace launchdetail {

// Process-wide state of the launch.
struct LaunchState {
  // Set by every launch, the local channel included, and cleared on relock. Null means there is no
  // session, which makes manualSyncAvailable() false.
  std::shared_ptr<AppVault> syncVault;
  // Moved on by each start and each stop, never back. A launch moves it twice: from 4, its
  // stopMirror() makes it 5 and the later start takes 6, so a start still holding 4 is stale.
  std::uint64_t mirrorGeneration = 0;
  // Built by a start and not yet handed to a mirror; whoever replaces or
  // clears it closes it.
  std::shared_ptr<sync::SyncBackend> pendingBackend;
};

// A function-local static, so the reference that runMirrorStart() keeps across its suspensions
// stays valid.
LaunchState& launchState() {
  static LaunchState state;
  return state;
}

// Accepts null and lets no exception out. It runs inside the catch block of runMirrorStart(),
// where a second exception would replace the one about to be rethrown.
void closeBackend(const std::shared_ptr<sync::SyncBackend>& backend) {
  if (!backend) return;
  try {
    backend->close();
  } catch (...) {
    engine::reportFailure(QStringLiteral("sync launch: closing a backend"), std::current_exception());
  }
}

// A mirror start is current while no other start or stop came, the same
// vault is launched and the controller it saw still runs.
struct MirrorStart {
  std::uint64_t generation = 0;
  std::shared_ptr<AppVault> vault;
  // May be null when no controller ran at the start. The start is then current only while the slot
  // stays empty, and mirrorPull() returns false.
  std::shared_ptr<SessionService> controller;

  bool operator()() const {
    const LaunchState& state = launchState();
    return state.mirrorGeneration == generation && state.syncVault == vault && appSyncController() == controller;
  }
};

// Looks the port up on each call, so a replaced entry takes effect at once, even for hooks that
// are already installed.
SyncNetwork& network() {
  SyncNetwork* network = syncLaunchPorts().network;
  return network ? *network : SyncNetwork::instance();
}

// The channel's backend of its stored settings.
QCoro::Task<std::shared_ptr<sync::SyncBackend>> storedBackend(QString channel) {
  // Null for an unknown channel or one without a backend builder, which the mirror start treats as
  // nothing to do. The channel is taken by value because the coroutine can outlive the caller's
  // string.
  const auto known = SyncChannels::find(channel);
  if (!known || !known->storedBackend) co_return std::shared_ptr<sync::SyncBackend>();
  try {
    const engine::Future<std::shared_ptr<sync::SyncBackend>> built = known->storedBackend();
    // Awaited inside the try, so a recovery error delivered by the future is caught as well as one
    // thrown by the call itself. Other exceptions pass to the caller.
    co_return co_await built;
  } catch (const CredentialRecoveryRequired&) {
    // The rounds fail with it, so the status views show what to restore.
    co_return std::make_shared<sync::CredentialUnavailableBackend>(std::current_exception());
  }
}

void releasePending(const std::shared_ptr<sync::SyncBackend>& backend) {
  LaunchState& state = launchState();
  // Compared first because a newer start may have put its own backend here while this one was
  // suspended; clearing without the test would drop that backend unclosed.
  if (state.pendingBackend == backend) state.pendingBackend.reset();
}

// The mirror's pull: the controller the start saw applies the downloads.
// Files that came down without changing an item (the data of items already
// listed) still tell the screens, whose tiles then ask for them again.
QCoro::Task<bool> mirrorPull(MirrorStart start) {
  const auto controller = std::dynamic_pointer_cast<SyncController>(start.controller);
  if (!start() || !controller) co_return false;
  // Both revisions are read before the pull so that it can be told whether the pull itself
  // announced anything. With 7 before and 7 after an applied pull, the revision is set to 8 here;
  // if the pull already moved it to 8, it is left alone.
  const std::int64_t before = controller->changeRevision().value();
  const qint64 notices = VaultPrivacyChanges::revision().value();
  const bool applied = co_await controller->pull();
  if (applied && start() && controller->changeRevision().value() == before)
    controller->changeRevision().setValue(before + 1);
  // The currency test is repeated because setting the revision above can run listeners.
  if (applied && start() && VaultPrivacyChanges::revision().value() == notices)
    VaultPrivacyChanges::changed(start.vault, false);
  co_return applied;
}

// The closure copies the whole snapshot, so the vault and controller stay alive as long as the
// mirror keeps it.
RemoteMirror::IsCurrent mirrorIsCurrent(MirrorStart start) {
  return [start] { return engine::makeReadyFuture(start()); };
}

RemoteMirror::PullChanges mirrorPullChanges(MirrorStart start) {
  return [start] { return engine::toFuture(mirrorPull(start)); };
}

QCoro::Task<> runMirrorStart(QString root, std::shared_ptr<AppVault> vault) {
  LaunchState& state = launchState();
  // The generation moves before the first suspension, so every earlier start is stale from here
  // on, even if this one ends early for a channel that is not remote.
  MirrorStart start{++state.mirrorGeneration, vault, appSyncController()};
  if (auto old = std::exchange(state.pendingBackend, nullptr)) closeBackend(old);

  const QString channel = syncLaunchPorts().location().channel;
  if (!syncChannelIsRemote(channel)) co_return;
  const std::shared_ptr<sync::SyncBackend> backend = co_await syncLaunchPorts().backendFor(channel);
  if (!backend) co_return;
  // The backend is not registered as pending yet, so no stop could have reached it and it has to
  // be closed here.
  if (!start()) {
    closeBackend(backend);
    co_return;
  }

  // From here until the mirror takes over, stopMirror() or a newer start can close the backend
  // while the namespace is being fetched.
  state.pendingBackend = backend;
  // Declared outside the try so that the catch block can close the wrapper when it exists and the
  // bare backend when it does not.
  std::shared_ptr<sync::NamespacedSyncBackend> namespaced;
  bool published = false;
  try {
    const QString ns = co_await vault->syncNamespace(channel);
    if (!start()) {
      releasePending(backend);
      closeBackend(backend);
      co_return;
    }
    namespaced = std::make_shared<sync::NamespacedSyncBackend>(backend, ns);
    auto mirror = std::make_shared<RemoteMirror>(root, namespaced, mirrorIsCurrent(start), network(),
                                                 mirrorPullChanges(start), vault);
    if (start()) {
      setAppMirror(mirror);
      // Set before start(), so if that throws, the backend is left to the mirror already in the
      // slot instead of being closed underneath it.
      published = true;
      mirror->start();
      releasePending(backend);  // the mirror owns the backend now
    } else {
      // Reached when the start went stale while the mirror was being built. The mirror was never
      // published, so nobody else would dispose of it.
      mirror->dispose();
      releasePending(backend);
      closeBackend(namespaced);
    }
  } catch (...) {
    releasePending(backend);
    if (!published) closeBackend(namespaced ? std::static_pointer_cast<sync::SyncBackend>(namespaced) : backend);
    throw;
  }
}

// What a manual round saw when it began. Mirror and controller may be null, and then match only
// while none is running. It does not cover the context widget, which callers test separately.
struct ManualRound {
  QPointer<SettingsActionLease> lease;
  std::shared_ptr<RemoteMirror> mirror;
  std::shared_ptr<SyncController> controller;
  SyncLocation location;

  bool operator()() const {
    return lease && lease->current() && runningMirror() == mirror && runningSyncController() == controller &&
           syncLaunchPorts().location() == location && !syncLaunchPorts().locationRecoveryRequired();
  }
};

// A change of the location meanwhile revokes the lease, which closes its
// dialog and ends the round.
engine::Subscription revokeOnLocationChange(QPointer<SettingsActionLease> lease, SyncLocation location) {
  const auto preferences = std::dynamic_pointer_cast<SyncPreferences>(SyncLocationStore::instance());
  // A store of another type gives no notifications. The round then notices a changed location only
  // at its next currency test.
  if (!preferences) return {};
  return preferences->changes().listen([lease, location](const qint64&) {
    if (!lease) return;
    // The notification does not say what changed, so the location is compared and other preference
    // changes leave the lease alone.
    if (syncLaunchPorts().location() != location || syncLaunchPorts().locationRecoveryRequired()) lease->revoke();
  });
}

QCoro::Task<> finishLease(QPointer<SettingsActionLease> lease) {
  if (lease) co_await lease->finish();
}

// Waits a frame because restoreSyncControlFocus() skips a disabled control, and a control that
// follows captureSyncControlSource() is off until the pending flag has dropped.
void finishAfterNextFrame(QPointer<QWidget> context, QPointer<QWidget> focus, QPointer<QWidget> fallback,
                          ManualRound current) {
  engine::FrameScheduler::instance().addPostFrameCallback([context, focus, fallback, current] {
    // Focus comes before the lease is finished, since current() needs a lease that is still
    // current. The lease is finished even when focus is not restored.
    if (context && current()) restoreSyncControlFocus(focus, fallback);
    engine::spawn(nullptr, finishLease(current.lease), QStringLiteral("sync now: lease"));
  });
}

QCoro::Task<> runManualRound(QPointer<QWidget> context, QPointer<QWidget> focus, QPointer<QWidget> fallback) {
  engine::ValueNotifier<bool>& pending = manualSyncPending();
  SyncLaunchPorts& ports = syncLaunchPorts();
  // No suspension lies between this test and setting the flag below, so two quick presses cannot
  // both begin a round.
  if (pending.value() || !context || ports.locationRecoveryRequired()) co_return;
  const SyncLocation location = ports.location();
  if (!manualSyncAvailable(location.channel) || manualSyncRoundBusy(location.channel)) co_return;

  auto* lease = new SettingsActionLease(context);
  if (!lease->current()) {
    co_await lease->finish();
    co_return;
  }
  // Taken before the first wait of the round, so that any later change of lease, mirror,
  // controller or location counts against it.
  const ManualRound current{lease, runningMirror(), runningSyncController(), location};
  const std::function<bool()> isCurrent = current;

  engine::Subscription listener = revokeOnLocationChange(lease, location);

  pending.setValue(true);
  std::exception_ptr failure;
  try {
    co_await network().refresh();
    if (context && current()) {
      // An empty answer ends the round without an error. True and false both go on, and the value
      // is passed along as the metered-network permission.
      const std::optional<bool> allowMetered = co_await vaultConfirmSyncNetwork(context, 0, true, isCurrent);
      // Tests only the lease, not current(), so the wait for its routes also happens when the
      // round has gone stale. Currency is checked again right after.
      if (current.lease) co_await current.lease->waitForRoutes();
      if (allowMetered && context && current()) {
        // With a mirror the controller is not called here, because the mirror was given
        // mirrorPull() to have its downloads applied. Without one, the controller prefetches first
        // and pulls only if the round is still current.
        if (current.mirror) {
          co_await current.mirror->reconcile(*allowMetered);
        } else if (current.controller) {
          co_await current.controller->prefetchCloudChanges(*allowMetered, isCurrent);
          if (context && current()) co_await current.controller->pull();
        }
      }
    }
  } catch (...) {
    // Kept rather than handled here, since a coroutine cannot await inside a catch block and the
    // clean-up below has to run for success and failure alike.
    failure = std::current_exception();
  }
  // The failure is logged even for a stale round but shown only while the round is current, so a
  // relocked or moved session gets no message about the old one.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      Diag::log(QStringLiteral("Manual sync failed"), e);
    } catch (...) {
      Diag::log(QStringLiteral("Manual sync failed"), QStringLiteral("unknown error"));
    }
    // A network pause is shown as a pause, in the neutral tone.
    if (context && current()) showSyncFailure(context, failure);
  }

  listener.cancel();
  // Has to be reached on every path that set it; left true, each later round would return at its
  // first test.
  pending.setValue(false);
  if (context && current()) {
    finishAfterNextFrame(context, focus, fallback, current);
    co_return;
  }
  // A stale round finishes its lease at once and leaves the focus where it is.
  if (current.lease) co_await current.lease->finish();
}

}  // namespace launchdetail

using namespace launchdetail;

SyncLaunchPorts& syncLaunchPorts() {
  static SyncLaunchPorts ports = [] {
    SyncLaunchPorts p;
    p.backendFor = [](const QString& channel) { return engine::toFuture(storedBackend(channel)); };
    p.location = [] { return SyncLocationStore::instance()->location(); };
    p.locationRecoveryRequired = [] {
      const auto preferences = std::dynamic_pointer_cast<SyncPreferences>(SyncLocationStore::instance());
      return preferences && preferences->recoveryRequired();
    };
    p.makeController = [](std::shared_ptr<AppVault> vault, QString root, QString channel) {
      // Reads the ports when called, not while they are being built; calling syncLaunchPorts()
      // during its own static initialisation would re-enter it.
      return SyncController::create(std::move(vault), std::move(root), std::move(channel), syncLaunchPorts().network);
    };
    return p;
  }();
  return ports;
}

std::shared_ptr<SyncController> runningSyncController() {
  return std::dynamic_pointer_cast<SyncController>(appSyncController());
}

std::shared_ptr<RemoteMirror> runningMirror() { return std::dynamic_pointer_cast<RemoteMirror>(appMirror()); }

std::shared_ptr<AppVault> syncVault() { return launchState().syncVault; }

// The slot is emptied before dispose(), so code run by the disposal finds no controller. The
// mirror is stopped before the new vault is recorded, and a local channel ends there with the
// vault set but nothing running.
void launchSync(std::shared_ptr<AppVault> vault, QString root, QString channel) {
  if (auto controller = std::exchange(appSyncController(), nullptr)) controller->dispose();
  stopMirror();
  launchState().syncVault = vault;
  appVault() = vault;
  if (SyncChannels::placeOf(channel) == SyncChannelPlace::local) return;

  const std::shared_ptr<SyncController> controller = syncLaunchPorts().makeController(vault, root, channel);
  appSyncController() = controller;
  engine::FrameScheduler::instance().addPostFrameCallback([vault, controller, root] {
    // Two launches within one frame queue two callbacks; the first finds another controller in the
    // slot and does nothing.
    if (launchState().syncVault != vault || appSyncController() != controller) return;
    // The controller starts first because the mirror start takes it into its snapshot and sends
    // its pulls through it.
    controller->start();
    // The future is passed as a parameter, not captured: parameters live in the coroutine frame,
    // while captures would die with the temporary lambda.
    engine::spawn(
        nullptr, [](engine::Future<void> started) -> QCoro::Task<> { co_await started; }(startMirror(root, vault)),
        QStringLiteral("sync launch: mirror"));
  });
}

engine::Future<void> startMirror(QString root, std::shared_ptr<AppVault> vault) {
  return engine::toFuture(runMirrorStart(std::move(root), std::move(vault)));
}

void stopMirror() {
  LaunchState& state = launchState();
  // Moved on even when no mirror runs, because a start may be suspended before publishing one.
  ++state.mirrorGeneration;
  if (auto backend = std::exchange(state.pendingBackend, nullptr)) closeBackend(backend);
  const std::shared_ptr<SessionService> mirror = appMirror();
  if (mirror) mirror->dispose();
  setAppMirror(nullptr);
}

// Error and failure time come from one source, the mirror first. The success time comes from the
// mirror whenever there is one, so a controller error can appear beside the mirror's last success.
// Both pointers may be null.
SyncPresentation syncPresentationOf(SyncController* controller, RemoteMirror* mirror) {
  SyncPresentation out;
  if (mirror && mirror->lastError().value()) {
    out.error = mirror->lastError().value();
    out.failedAt = mirror->lastFailure().value();
  } else if (controller) {
    out.error = controller->lastError().value();
    out.failedAt = controller->lastFailure().value();
  }
  if (mirror)
    out.succeededAt = mirror->lastSuccess().value();
  else if (controller)
    out.succeededAt = controller->lastSuccess().value();
  out.mirrorBusy = mirror && mirror->busy().value();
  out.busy = out.mirrorBusy || (controller && controller->syncing().value());
  return out;
}

// A remote channel needs a mirror of the launched vault, and a controller is optional; other
// channels need a controller and no mirror. A controller that is present must match both channel
// and vault.
bool manualSyncAvailable(const QString& channel) {
  const std::shared_ptr<AppVault>& vault = launchState().syncVault;
  if (SyncChannels::placeOf(channel) == SyncChannelPlace::local || !vault || appPrivacyLocked().value()) return false;
  const std::shared_ptr<SyncController> controller = runningSyncController();
  if (syncChannelIsRemote(channel)) {
    const std::shared_ptr<RemoteMirror> mirror = runningMirror();
    if (!mirror || mirror->vault() != vault) return false;
    if (!controller) return true;
  } else if (appMirror() || !controller) {
    return false;
  }
  return controller->channel() == channel && controller->vault() == vault;
}

bool manualSyncRoundBusy(const QString& channel) {
  const std::shared_ptr<SyncController> controller = runningSyncController();
  const std::shared_ptr<RemoteMirror> mirror = syncChannelIsRemote(channel) ? runningMirror() : nullptr;
  const SyncPresentation presentation = syncPresentationOf(controller.get(), mirror.get());
  // A busy mirror counts even while the network is blocked. A syncing controller under a block
  // counts as busy for a folder channel, but not for a system cloud channel.
  if (presentation.mirrorBusy) return true;
  // A controller waiting for a network that blocks sync is not busy; a
  // folder on this machine never waits for one.
  return presentation.busy &&
         (SyncChannels::placeOf(channel) == SyncChannelPlace::folder || !network().block().has_value());
}

// The returned test holds shared pointers, so it keeps mirror, controller and vault alive as long
// as the control keeps it. Only the widget is held weakly.
std::function<bool()> captureSyncControlSource(QWidget* context, std::shared_ptr<RemoteMirror> mirror,
                                               std::shared_ptr<SyncController> controller,
                                               std::shared_ptr<AppVault> vault, bool requireSession) {
  const SyncLocation location = syncLaunchPorts().location();
  QPointer<QWidget> guard(context);
  return [guard, mirror, controller, vault, requireSession, location] {
    if (!guard || !sourceAcceptsInput(guard) || !guard->isVisible()) return false;
    if (vault != launchState().syncVault || controller != runningSyncController()) return false;
    if (mirror != runningMirror()) return false;
    if (syncLaunchPorts().location() != location || syncLaunchPorts().locationRecoveryRequired()) return false;
    if (manualSyncPending().value()) return false;
    // Without the session requirement the source must still match and no round may be pending, but
    // availability and a busy round are ignored.
    if (!requireSession) return true;
    return manualSyncAvailable(location.channel) && !manualSyncRoundBusy(location.channel);
  };
}

// The raw widgets become QPointers in the call, so one deleted during the round reads as null
// instead of dangling.
engine::Future<void> syncNowWithNetwork(QWidget* context, QWidget* focus, QWidget* fallbackFocus) {
  return engine::toFuture(runManualRound(context, focus, fallbackFocus));
}

void restoreSyncControlFocus(QWidget* node, QWidget* fallbackFocus) {
  if (!node || !node->isVisible() || !node->isEnabled() || node->focusPolicy() == Qt::NoFocus) return;
  QWidget* primary = QApplication::focusWidget();
  // Focus that rests on nothing in particular, on the control itself, on its
  // fallback or on one of its ancestors goes back to the control; focus the
  // user moved anywhere else stays there.
  if (!primary || primary->isWindow() || primary == node || primary == fallbackFocus || primary->isAncestorOf(node))
    node->setFocus(Qt::OtherFocusReason);
}

void installSyncLaunch() {
  SecurityHooks& security = securityHooks();
  // Static so that the subscription outlives this call.
  static engine::Subscription opened;
  opened = onVaultOpened(
      [](const VaultOpened& event) { launchSync(event.vault, event.vaultDir, syncLaunchPorts().location().channel); });
  // The channel is read when the rebuild ends, not at installation, so a location changed in
  // between is respected.
  security.rebuild.restartSync = [](const std::shared_ptr<AppVault>& vault, const QString& vaultDir) {
    launchSync(vault, vaultDir, syncLaunchPorts().location().channel);
  };
  security.unlock.syncChannelIsICloud = [] { return syncChannelIsICloud(); };
  security.unlock.icloudDir = [] { return icloudVaultDir(); };
  security.unlock.prepareUnlock = [](const QString& vaultFile, std::function<bool()> isCurrent,
                                     std::function<void()> onDownloadStarted) {
    return ICloud::prepareUnlock(vaultFile, std::move(isCurrent), std::move(onDownloadStarted));
  };
  security.appLock.pullSync = [] {
    if (const auto controller = runningSyncController())
      engine::spawn(
          nullptr, [](engine::Future<bool> pulled) -> QCoro::Task<> { co_await pulled; }(controller->pull()),
          QStringLiteral("sync: pull on resume"));
  };
  shellHooks().relock.stopMirror = [] {
    stopMirror();
    // The session is over: nothing may still be offered for its vault.
    launchState().syncVault.reset();
  };
  LocalAvailabilityHost& local = vaultHooks().localAvailability;
  local.requestPull = [](const std::shared_ptr<AppVault>& vault) {
    const auto controller = runningSyncController();
    // The running controller may belong to another vault than the one asking, and its pull would
    // not help that one.
    if (!controller || controller->vault() != vault) return;
    engine::spawn(
        nullptr, [](engine::Future<bool> pulled) -> QCoro::Task<> { co_await pulled; }(controller->pull()),
        QStringLiteral("sync: pull for a local copy"));
  };
  local.strictICloud = [](const std::shared_ptr<AppVault>& vault) {
    const auto controller = runningSyncController();
    return controller && controller->vault() == vault &&
           SyncChannels::placeOf(controller->channel()) == SyncChannelPlace::systemCloud;
  };
  // The library's sync badge.
  SyncBadgeHooks& badge = syncBadgeHooks();
  badge.networkBlock = [] { return network().block(); };
  badge.listenNetwork = [](std::function<void()> changed) { return network().listen(std::move(changed)); };
  badge.locationAwaitsRecovery = [] { return syncLaunchPorts().locationRecoveryRequired(); };
  badge.syncNow = [](QWidget* context, QWidget* focus, QWidget* fallback) {
    return syncNowWithNetwork(context, focus, fallback);
  };
}

}  // namespace orlimar
