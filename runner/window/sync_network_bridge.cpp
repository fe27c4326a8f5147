/*
 * Keeps a snapshot of NetworkManager's state and serves it to App over a method channel. D-Bus
 * signals lead to refresh(), which reads all properties through readManager(), converts them with
 * snapshotOf(), stores the result in `last_` and then calls "changed". A request from App goes
 * through handle(), which reads again without storing and falls back on `last_`. `reads_` numbers
 * the refreshes so that only the newest may store its answer.
 */
#include "window/sync_network_bridge.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QPointer>

#include "engine/channels/binary_messenger.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "sync/sync_network_channel.h"

namespace orlimar {

namespace {

const QString kNmService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kNmPath = QStringLiteral("/org/freedesktop/NetworkManager");
// Same text as the service name, but used as an interface: the argument of GetAll and the source
// of the older signals.
const QString kNmInterface = QStringLiteral("org.freedesktop.NetworkManager");
const QString kNmProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// NMState: connected with global reachability.
constexpr uint kNmConnectedGlobal = 70;
// NMMetered: yes, and guessed yes. Unknown (0) counts as not metered.
constexpr uint kNmMeteredYes = 1;
constexpr uint kNmMeteredGuessYes = 3;

}  // namespace

// The channel comes first, so App gets an answer even without a bus. `last_` starts as an empty
// map, the form that the emptiness checks below rely on.
SyncNetworkBridge::SyncNetworkBridge(engine::BinaryMessenger& messenger, QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), last_(engine::Value::Map{}) {
  channel_ = std::make_unique<engine::MethodChannel>(sync_network_channel::name.toString(), messenger);
  QPointer<SyncNetworkBridge> self(this);
  channel_->setMethodCallHandler([self](engine::MethodCall call) -> QCoro::Task<engine::Value> {
    if (!self) throw engine::NotImplementedException();
    co_return co_await self->handle(std::move(call));
  });
  // With no bus nothing is watched or read, and "snapshot" keeps answering with the empty map.
  if (!bus_.isConnected()) return;

  watcher_ = new QDBusServiceWatcher(
      kNmService, bus_, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
  connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, &SyncNetworkBridge::managerChanged);
  connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &SyncNetworkBridge::serviceGone);
  // Current NetworkManager sends the standard signal; older ones their own
  // PropertiesChanged and StateChanged on the manager's interface.
  bus_.connect(kNmService, kNmPath, kNmProperties, QStringLiteral("PropertiesChanged"), this, SLOT(managerChanged()));
  bus_.connect(kNmService, kNmPath, kNmInterface, QStringLiteral("PropertiesChanged"), this, SLOT(managerChanged()));
  bus_.connect(kNmService, kNmPath, kNmInterface, QStringLiteral("StateChanged"), this, SLOT(managerChanged()));
  // Comes after the subscriptions, so a change during this first read still triggers another one.
  refresh();
}

SyncNetworkBridge::~SyncNetworkBridge() {
  if (bus_.isConnected()) {
    // Each disconnect has to repeat the arguments of its connect in the constructor.
    bus_.disconnect(kNmService, kNmPath, kNmProperties, QStringLiteral("PropertiesChanged"), this,
                    SLOT(managerChanged()));
    bus_.disconnect(kNmService, kNmPath, kNmInterface, QStringLiteral("PropertiesChanged"), this,
                    SLOT(managerChanged()));
    bus_.disconnect(kNmService, kNmPath, kNmInterface, QStringLiteral("StateChanged"), this, SLOT(managerChanged()));
  }
}

// A missing property converts to 0 or an empty string and so gives false. State 70, Metered 3 and
// type "gsm" give connected, metered and cellular; State 60 would not count as connected.
engine::Value SyncNetworkBridge::snapshotOf(const QVariantMap& p) {
  const QString type = p.value(QStringLiteral("PrimaryConnectionType")).toString();
  const uint metered = p.value(QStringLiteral("Metered")).toUInt();
  return engine::Value::map({
      {sync_network_channel::key::connected, p.value(QStringLiteral("State")).toUInt() == kNmConnectedGlobal},
      {sync_network_channel::key::metered, metered == kNmMeteredYes || metered == kNmMeteredGuessYes},
      {sync_network_channel::key::constrained, false},
      {sync_network_channel::key::wifi, type == QLatin1String("802-11-wireless")},
      {sync_network_channel::key::cellular, type == QLatin1String("gsm") || type == QLatin1String("cdma")},
  });
}

engine::Future<std::optional<QVariantMap>> SyncNetworkBridge::readManager() const {
  engine::Promise<std::optional<QVariantMap>> promise;
  QDBusMessage call = QDBusMessage::createMethodCall(kNmService, kNmPath, kNmProperties, QStringLiteral("GetAll"));
  call << kNmInterface;
  // As a child of the bridge, the watcher dies with it, and the unfulfilled promise then reaches
  // handle() as a BrokenPromiseException. The const_cast is there only because a parent must be
  // non-const.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), const_cast<SyncNetworkBridge*>(this));
  connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [promise](QDBusPendingCallWatcher* w) mutable {
    QDBusPendingReply<QVariantMap> reply = *w;
    // Deferred, since the watcher is still emitting the signal that runs this lambda.
    w->deleteLater();
    promise.setValue(reply.isError() ? std::nullopt : std::optional<QVariantMap>(reply.value()));
  });
  return promise.future();
}

void SyncNetworkBridge::refresh() {
  const std::uint64_t read = ++reads_;
  QPointer<SyncNetworkBridge> self(this);
  readManager().then(this, [self, read](const engine::Future<std::optional<QVariantMap>>& done) {
    // If signals start reads 4 and 5, answer 4 finds `reads_` at 5 and is dropped, whichever order
    // they arrive in.
    if (!self || read != self->reads_) return;
    const std::optional<QVariantMap> properties = done.result();
    // An error reply counts as absence: `present_` goes false and the stored map becomes empty.
    self->present_ = properties.has_value();
    const engine::Value next = properties ? snapshotOf(*properties) : engine::Value(engine::Value::Map{});
    // Taken before `last_` is overwritten. The maps themselves are not compared, so App may hear
    // "changed" for an identical snapshot.
    const bool wasEmpty = self->last_.toMap().empty();
    self->last_ = next;
    // Nothing to tell while nothing was ever known.
    if (next.toMap().empty() && wasEmpty) return;
    (void)self->channel_->invokeMethod(sync_network_channel::method::changed.toString());
  });
}

// The signals' arguments are ignored; whatever arrived, the properties are read anew.
void SyncNetworkBridge::managerChanged() { refresh(); }

void SyncNetworkBridge::serviceGone() {
  ++reads_;  // a read on its way answers for a service that is gone
  present_ = false;
  // App already has the path as unknown, so there is nothing to announce.
  if (last_.toMap().empty()) return;
  last_ = engine::Value(engine::Value::Map{});
  (void)channel_->invokeMethod(sync_network_channel::method::changed.toString());
}

QCoro::Task<engine::Value> SyncNetworkBridge::handle(engine::MethodCall call) {
  if (call.method != sync_network_channel::method::snapshot) throw engine::NotImplementedException();
  if (last_.toMap().empty() || !present_) co_return engine::Value(last_);
  // Read now: the path may have changed since the last "changed". The fresh
  // value is not stored; the next change signal does that.
  QPointer<SyncNetworkBridge> self(this);
  // Copied before the wait, because `last_` is gone if the bridge is destroyed meanwhile.
  const engine::Value stored = last_;
  std::optional<QVariantMap> now;
  try {
    // Calls readManager() and not refresh(), which leaves `reads_` alone and so does not discard a
    // refresh under way.
    now = co_await readManager();
  } catch (const engine::BrokenPromiseException&) {
    // The bridge went away while asking.
    co_return stored;
  }
  if (!self) co_return stored;
  // Uses `last_` as it is now, not `stored`: serviceGone() may have emptied it during the wait.
  if (!now) co_return engine::Value(self->last_);
  co_return snapshotOf(*now);
}

}  // namespace orlimar
