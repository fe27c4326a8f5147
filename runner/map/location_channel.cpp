/*
 * Answers App's location requests by talking to GeoClue over D-Bus. A request enters through the
 * channel's handler and runs as a coroutine that awaits one D-Bus reply after another, so waiting
 * for GeoClue's answers does not block the event loop. Small helpers build the messages and call()
 * sends them. The position itself arrives as a signal, which a short-lived waiter object turns
 * into a future. Failures on the GeoClue side become an "unknown" permission or an empty value
 * rather than an exception.
 */
#include "map/location_channel.h"

#include "engine/channels/channel_errors.h"

#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QPointer>
#include <QTimer>

#include <cmath>

namespace orlimar::map {

using engine::Value;

namespace {

const QString kService = QStringLiteral("org.freedesktop.GeoClue2");
const QString kManagerPath = QStringLiteral("/org/freedesktop/GeoClue2/Manager");
const QString kManager = QStringLiteral("org.freedesktop.GeoClue2.Manager");
const QString kClient = QStringLiteral("org.freedesktop.GeoClue2.Client");
const QString kLocation = QStringLiteral("org.freedesktop.GeoClue2.Location");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// Unsigned on purpose: the D-Bus property has type u, and a plain int would be sent as type i.
constexpr uint kAccuracyExact = 8;

QDBusMessage getProperty(const QString& path, const QString& interface, const QString& name) {
  QDBusMessage m = QDBusMessage::createMethodCall(kService, path, kProperties, QStringLiteral("Get"));
  m << interface << name;
  return m;
}

// The value is wrapped in a QDBusVariant because the third argument of Set must travel as a D-Bus
// variant, not as the bare string or number. Like getProperty, this only builds the message.
QDBusMessage setPropertyCall(const QString& path, const QString& interface, const QString& name,
                             const QVariant& value) {
  QDBusMessage m = QDBusMessage::createMethodCall(kService, path, kProperties, QStringLiteral("Set"));
  m << interface << name << QVariant::fromValue(QDBusVariant(value));
  return m;
}

bool ok(const QDBusMessage& reply) { return reply.type() == QDBusMessage::ReplyMessage; }

// An error reply or an empty one gives an invalid QVariant, whose number conversions report
// failure. Callers can therefore test the conversion alone.
QVariant propertyValue(const QDBusMessage& reply) {
  if (!ok(reply) || reply.arguments().isEmpty()) return {};
  return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

// Receives GeoClue's LocationUpdated for one client and finishes a promise
// with the new location's path (or an error message at the time limit).
class LocationWaiter : public QObject {
  Q_OBJECT

 public:
  LocationWaiter(QDBusConnection bus, QString clientPath, std::chrono::milliseconds limit,
                 engine::Promise<QDBusMessage> promise)
      : bus_(std::move(bus)), clientPath_(std::move(clientPath)), promise_(std::move(promise)) {
    // The slot is looked up by its text signature, so this string, the one in the destructor and
    // the declaration of updated() must change together.
    bus_.connect(kService, clientPath_, kClient, QStringLiteral("LocationUpdated"), this,
                 SLOT(updated(QDBusObjectPath, QDBusObjectPath)));
    QTimer::singleShot(limit, this, [this] { finish(QDBusMessage::createError(QStringLiteral("timeout"), {})); });
  }
  ~LocationWaiter() override {
    bus_.disconnect(kService, clientPath_, kClient, QStringLiteral("LocationUpdated"), this,
                    SLOT(updated(QDBusObjectPath, QDBusObjectPath)));
  }

 public slots:
  // The promise gets a call that is ready to send, not the position: a GetAll on the new location
  // object. The first path, that of the previous location, is not needed.
  void updated(const QDBusObjectPath&, const QDBusObjectPath& now) {
    QDBusMessage m = QDBusMessage::createMethodCall(kService, now.path(), kProperties, QStringLiteral("GetAll"));
    m.setArguments({kLocation});
    finish(m);
  }

 private:
  // Runs inside the waiter's own slot or timer callback, so the object is left for the event loop
  // to delete.
  void finish(const QDBusMessage& message) {
    promise_.setValue(message);
    deleteLater();
  }

  QDBusConnection bus_;
  QString clientPath_;
  engine::Promise<QDBusMessage> promise_;
};

}  // namespace

LocationChannel::LocationChannel(engine::BinaryMessenger& messenger, QDBusConnection bus, QObject* parent)
    : QObject(parent), channel_(location_channel::name.toString(), messenger), bus_(std::move(bus)) {
  // The handler can be called after the channel object is gone. The guarded pointer is then null,
  // and the request is answered as not implemented.
  QPointer<LocationChannel> self(this);
  channel_.setMethodCallHandler([self](engine::MethodCall call) -> QCoro::Task<Value> {
    if (!self) throw engine::NotImplementedException();
    co_return co_await self->handle(std::move(call));
  });
}

LocationChannel::~LocationChannel() = default;

// Sends without blocking. The lambda's copy of the promise shares its result with the future
// returned here. A D-Bus error also arrives as a normal result, so callers must check it with
// ok().
engine::Future<QDBusMessage> LocationChannel::call(QDBusMessage message) {
  engine::Promise<QDBusMessage> promise;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [promise](QDBusPendingCallWatcher* w) mutable {
    promise.setValue(w->reply());
    w->deleteLater();
  });
  return promise.future();
}

// The time limit starts here, when the waiter is made, so it also covers the Start call that fix()
// sends afterwards.
engine::Future<QDBusMessage> LocationChannel::waitForLocation(const QString& clientPath) {
  engine::Promise<QDBusMessage> promise;
  // A child of the channel: when the channel goes, the wait ends (broken).
  auto* waiter = new LocationWaiter(bus_, clientPath, fixTimeLimit, promise);
  waiter->setParent(this);
  return promise.future();
}

QCoro::Task<Value> LocationChannel::handle(engine::MethodCall call) {
  if (call.method == location_channel::method::fix) co_return co_await fix();
  if (call.method == location_channel::method::status) co_return co_await status();
  // No settings page is opened; false tells App so.
  if (call.method == location_channel::method::openSettings) co_return Value(false);
  throw engine::NotImplementedException();
}

QCoro::Task<Value> LocationChannel::status() {
  if (!bus_.isConnected() || !bus_.interface() || !bus_.interface()->isServiceRegistered(kService).value())
    co_return Value(location_channel::permission::unknown.toString());
  const QDBusMessage reply =
      co_await call(getProperty(kManagerPath, kManager, QStringLiteral("AvailableAccuracyLevel")));
  bool isNumber = false;
  // Level 0 means denied and any higher level granted. A failed call or a value that is no number
  // counts as unknown, so an error is not mistaken for a refusal.
  const uint level = propertyValue(reply).toUInt(&isNumber);
  if (!isNumber) co_return Value(location_channel::permission::unknown.toString());
  co_return Value(
      (level > 0 ? location_channel::permission::granted : location_channel::permission::denied).toString());
}

// Returns latitude and longitude as whole micro-degrees, or an empty value when any step fails.
// GeoClue fixes the order: get a client, configure it, start it, read the location, stop it.
QCoro::Task<Value> LocationChannel::fix() {
  if (!bus_.isConnected() || !bus_.interface() || !bus_.interface()->isServiceRegistered(kService).value())
    co_return Value();
  const QDBusMessage client =
      co_await call(QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetClient")));
  if (!ok(client) || client.arguments().isEmpty()) co_return Value();
  const QString path = client.arguments().constFirst().value<QDBusObjectPath>().path();
  if (path.isEmpty()) co_return Value();
  // GeoClue wants the desktop id before Start. If the first call fails, the second is not sent.
  if (!ok(co_await call(setPropertyCall(path, kClient, QStringLiteral("DesktopId"), desktopId))) ||
      !ok(co_await call(setPropertyCall(path, kClient, QStringLiteral("RequestedAccuracyLevel"),
                                        QVariant::fromValue(kAccuracyExact)))))
    co_return Value();
  // Listen before starting, so the first position cannot slip by.
  const engine::Future<QDBusMessage> located = waitForLocation(path);
  const QDBusMessage started =
      co_await call(QDBusMessage::createMethodCall(kService, path, kClient, QStringLiteral("Start")));
  Value answer;
  // After a failed Start no signal is expected, so the wait is skipped. The waiter then stays
  // until its time limit or the end of the channel.
  if (ok(started)) {
    const QDBusMessage request = co_await located;
    // Tells the two outcomes of the waiter apart: a method call is the prepared GetAll, while the
    // time limit delivers an error message.
    if (request.type() == QDBusMessage::MethodCallMessage) {
      const QDBusMessage properties = co_await call(request);
      if (ok(properties) && !properties.arguments().isEmpty()) {
        const QVariantMap values = qdbus_cast<QVariantMap>(properties.arguments().constFirst());
        bool latOk = false, lonOk = false;
        const double lat = values.value(QStringLiteral("Latitude")).toDouble(&latOk);
        const double lon = values.value(QStringLiteral("Longitude")).toDouble(&lonOk);
        // Positions outside the valid ranges leave the answer empty. A latitude of 48.8566 and a
        // longitude of 2.3522 become 48856600 and 2352200.
        if (latOk && lonOk && std::isfinite(lat) && std::isfinite(lon) && std::abs(lat) <= 90 && std::abs(lon) <= 180)
          answer = Value::list({std::llround(lat * 1e6), std::llround(lon * 1e6)});
      }
    }
  }
  // Also reached after a failed Start, a timeout or an unusable position, so the client is not
  // left running. The reply is awaited but does not change the answer.
  co_await call(QDBusMessage::createMethodCall(kService, path, kClient, QStringLiteral("Stop")));
  co_return answer;
}

}  // namespace orlimar::map

#include "location_channel.moc"
