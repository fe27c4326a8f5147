#pragma once

// The runner's end of "orlimar/sync_network" (spelled in
// sync/sync_network_channel.h): what kind of network path the
// machine has, for App's sync network policy.
//
//   auto bridge = std::make_unique<SyncNetworkBridge>(messenger, QDBusConnection::systemBus());
//
// NetworkManager is watched over D-Bus (its manager object's State,
// Connectivity, Metered and PrimaryConnectionType). Every change is read
// afresh, stored as the last snapshot, and App is called "changed" (no
// argument), after which it asks "snapshot". A snapshot is a map of five
// booleans: "connected" (globally connected), "metered" (NetworkManager says
// yes or guesses yes; unknown counts as not metered), "constrained" (no such
// notion here: always false), "wifi" and "cellular" (the primary
// connection's type). An empty map means that no state has been read yet, or
// that NetworkManager is not on the bus: the path is then unknown rather
// than absent. UI thread only.

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/async/future.h"
#include "engine/channels/method_codec.h"
#include "engine/channels/value.h"

class QDBusServiceWatcher;

namespace orlimar::engine {
class BinaryMessenger;
class MethodChannel;
}  // namespace orlimar::engine

namespace orlimar {

class SyncNetworkBridge final : public QObject {
  Q_OBJECT

 public:
  // `bus` is where NetworkManager lives: the system bus in the program, a
  // private bus in tests.
  SyncNetworkBridge(engine::BinaryMessenger& messenger, QDBusConnection bus, QObject* parent = nullptr);
  ~SyncNetworkBridge() override;

  // The five-key map of NetworkManager's manager properties.
  static engine::Value snapshotOf(const QVariantMap& managerProperties);

  // The channel's handler: "snapshot".
  QCoro::Task<engine::Value> handle(engine::MethodCall call);

  const engine::Value& lastSnapshot() const { return last_; }

 private slots:
  void managerChanged();
  void serviceGone();

 private:
  // Reads the manager properties; none when NetworkManager does not answer.
  engine::Future<std::optional<QVariantMap>> readManager() const;
  void refresh();

  QDBusConnection bus_;
  std::unique_ptr<engine::MethodChannel> channel_;
  QDBusServiceWatcher* watcher_ = nullptr;
  engine::Value last_;
  bool present_ = false;
  // Counts reads; an answer that a later read or the service's departure
  // overtook is dropped.
  std::uint64_t reads_ = 0;
};

}  // namespace orlimar
