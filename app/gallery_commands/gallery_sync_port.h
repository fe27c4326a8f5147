#pragma once

// The sync state the library's sync badge shows, as the sync subsystem
// reports it. The running folder/iCloud controller (appSyncController()) and
// the running remote mirror (appMirrorState()) are session services; the
// ones that take part in the badge also implement SyncStatusSource. The sync
// subsystem fills syncBadgeHooks(); until it does, the badge sees no network
// block, no location waiting for recovery, and cannot start a round.
//
//   class RemoteMirror : public SessionService, public SyncStatusSource { ... };
//   syncBadgeHooks().syncNow = [](QWidget* context, QWidget* focus, QWidget* fallback) { ... };
//
// UI thread only.

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/async/value_notifier.h"

#include <QDateTime>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace orlimar {

class AppVault;
class SessionService;
enum class SyncNetworkBlock;

// What a sync controller or mirror tells about its rounds.
class SyncStatusSource {
 public:
  virtual ~SyncStatusSource() = default;
  // A round (or a pull) runs.
  virtual engine::ValueNotifier<bool>& syncBusy() = 0;
  // The failure of the last round; null once a round succeeded.
  virtual engine::ValueNotifier<std::exception_ptr>& syncLastError() = 0;
  // When the last round succeeded; none before the first.
  virtual engine::ValueNotifier<std::optional<QDateTime>>& syncLastSuccess() = 0;
  // The sync channel it serves ("icloud", "folder", "webdav", …) and its vault.
  virtual QString syncChannel() const = 0;
  virtual std::shared_ptr<AppVault> syncVault() const = 0;
  // The mirror's round itself runs (a mirror only; false elsewhere).
  virtual bool roundRunning() { return syncBusy().value(); }
};

// The status side of a session service, or null when it reports none.
SyncStatusSource* syncStatusOf(const std::shared_ptr<SessionService>& service);

struct SyncBadgeHooks {
  // Why the network policy holds sync back now; none when it may run.
  // Empty: none, or offline while vault access knows the network is down.
  std::function<std::optional<SyncNetworkBlock>()> networkBlock;
  // Listens to changes of the network policy. Empty: nothing to hear.
  std::function<engine::Subscription(std::function<void()> changed)> listenNetwork;
  // A sync location waits for recovery (manual sync does not apply). Empty: false.
  std::function<bool()> locationAwaitsRecovery;
  // The sync-now flow: confirms the network when needed and starts a round;
  // focus goes back to focus (else fallback) afterwards. Empty: nothing.
  std::function<engine::Future<void>(QWidget* context, QWidget* focus, QWidget* fallback)> syncNow;
};
SyncBadgeHooks& syncBadgeHooks();

// A manual sync was asked for and has not started yet (the sync subsystem sets it).
engine::ValueNotifier<bool>& manualSyncPending();

}  // namespace orlimar
