#pragma once

// The network policy of every transfer the application starts itself (a
// mirror round, an iCloud download request, the copy of a vault to a new
// place): whether the current network may be used.
//
//   co_await SyncNetwork::instance().requireAllowed();   // SyncNetworkPaused when not
//
// The runner reports the machine's network path on "orlimar/sync_network":
// it calls "changed" whenever the path changes, and answers "snapshot" with
// a map of "connected", "metered", "constrained", "wifi" and "cellular"
// (an empty map until it has seen a path). The policy keeps the last
// snapshot and the user's choice to allow metered networks:
//   1. not connected                    -> paused, offline (nothing overrides it)
//   2. metered networks allowed         -> allowed
//   3. allowed this once by the user    -> allowed
//   4. constrained (low data)           -> paused, lowData
//   5. metered                          -> paused, restricted
//   6. otherwise                        -> allowed
// A snapshot that cannot be had (no handler, an error, no answer within
// 2 s) leaves the path unknown. A metered state that is not known counts as
// not metered, and a connection state that is not known as connected: a
// machine without NetworkManager syncs, and a round that finds no network
// fails as any network failure does. UI thread only.

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/value.h"
#include "engine/async/subscription.h"
#include "vault/sync_services.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

namespace engine {
class MethodChannel;
}
class KeyValueStore;

class SyncNetwork final : public QObject {
  Q_OBJECT

 public:
  // Where snapshots come from; by default "snapshot" on the channel.
  using SnapshotSource = std::function<engine::Future<engine::Value>()>;

  static constexpr std::chrono::milliseconds kSnapshotTimeout{2000};

  // The application's one monitor, made on first use over the app's end of
  // the channels.
  static SyncNetwork& instance();

  explicit SyncNetwork(engine::BinaryMessenger& messenger = engine::BinaryMessenger::app(),
                       engine::Clock& clock = engine::Clock::instance(), QObject* parent = nullptr);
  ~SyncNetwork() override;

  // Reads "syncAllowMetered" from `preferences` (anything but true reads as
  // false, without notifying), starts following the application's lifecycle
  // and the runner's "changed" calls, and completes after a first refresh.
  engine::Future<void> start(const KeyValueStore& preferences);

  // Fetches a new snapshot. Calls made while one runs share its result; the
  // running fetch is then repeated once, so the state applied last always
  // comes from a fetch begun after the last call.
  engine::Future<void> refresh();

  // Refreshes, then applies the policy above; fails with SyncNetworkPaused.
  // `allowOnce`: the user has just allowed the current network for one
  // operation.
  engine::Future<void> requireAllowed(bool allowOnce = false);

  // The reason a transfer would be paused now (no refresh, no allow-once),
  // or none.
  std::optional<SyncNetworkBlock> block() const;

  // The settings hand the acknowledged "syncAllowMetered" over here; this
  // does not write the preference. Notifies only when the value changes.
  void setAllowMetered(bool allow);

  bool allowMetered() const { return allowMetered_; }
  std::optional<bool> connected() const { return connected_; }
  std::optional<bool> metered() const { return metered_; }
  bool constrained() const { return constrained_; }
  bool hasSnapshot() const { return hasSnapshot_; }

  // Empty: back to the channel.
  void setSnapshotSource(SnapshotSource source);
  // Told the description of every snapshot that differs from the last one.
  void setOnSnapshot(std::function<void(const QString& description)> callback) { onSnapshot_ = std::move(callback); }

  // "connected=… metered=… constrained=… wifi=… cellular=…" of a snapshot
  // map (a value that is not a map counts as empty).
  static QString describe(const engine::Value& snapshot);

  // Subscribes to changes (see changed()); keep the subscription.
  engine::Subscription listen(std::function<void()> listener);

 signals:
  // The path facts changed, the first snapshot arrived, or allowMetered
  // changed.
  void changed();

 private:
  QCoro::Task<> runRefresh(engine::Promise<void> promise);
  QCoro::Task<> fetchOnce();
  void applySnapshot(const std::optional<engine::Value>& snapshot);
  engine::Future<engine::Value> defaultSnapshot();

  engine::BinaryMessenger& messenger_;
  engine::Clock& clock_;
  std::unique_ptr<engine::MethodChannel> channel_;
  SnapshotSource snapshotSource_;
  std::function<void(const QString&)> onSnapshot_;
  engine::Subscription lifecycle_;

  bool allowMetered_ = false;
  std::optional<bool> connected_;
  std::optional<bool> metered_;
  bool constrained_ = false;
  bool hasSnapshot_ = false;
  std::optional<engine::Future<void>> pendingRefresh_;
  bool refreshAgain_ = false;
  bool observing_ = false;
  std::optional<QString> lastDescription_;
};

// The policy's decision for given facts (rows 1 to 6 above).
std::optional<SyncNetworkBlock> syncNetworkDecision(std::optional<bool> connected, std::optional<bool> metered,
                                                    bool constrained, bool allowMetered, bool allowOnce);

}  // namespace orlimar
