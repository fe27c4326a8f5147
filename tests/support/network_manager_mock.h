/*
 * Runs two child processes, a dbus-daemon and a Python mock that claims NetworkManager's name on
 * it, and drives the mock through blocking D-Bus calls. The constructor brings up the daemon and
 * the connection, so check ready() before anything that uses the bus. startNm must then succeed
 * before set can reach the mock. The destructor undoes this in reverse order.
 */
#pragma once

// NetworkManager played by python3-dbusmock on a private D-Bus daemon, for
// tests of whatever follows the machine's network path.
//
//   NetworkManagerMockBus bus;
//   ASSERT_TRUE(bus.ready());
//   ASSERT_TRUE(bus.startNm(70, 2, "802-3-ethernet"));   // connected, not metered
//   bus.set("State", NetworkManagerMockBus::var(20u));     // now disconnected

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <memory>

#include "support/wait_until.h"

namespace orlimar::testsupport {

inline const QString kNm = QStringLiteral("org.freedesktop.NetworkManager");
inline const QString kNmPath = QStringLiteral("/org/freedesktop/NetworkManager");

// A private bus, and NetworkManager's mock on it while `startNm` has it running.
class NetworkManagerMockBus {
 public:
  NetworkManagerMockBus() {
    // --nofork keeps the daemon as this direct child, so kill() in the destructor reaches it.
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    // Waits for a whole line so the address is not cut short. On failure bus_ stays null and
    // ready() answers false.
    if (!daemon_.waitForStarted() || !waitUntil([&] { return daemon_.canReadLine(); })) return;
    address_ = QString::fromUtf8(daemon_.readLine().trimmed());
    bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, QStringLiteral("nm-test")));
  }
  ~NetworkManagerMockBus() {
    stopNm();
    bus_.reset();
    // Qt keeps a named connection open after the last handle is gone, so resetting bus_ alone
    // would not close it.
    QDBusConnection::disconnectFromBus(QStringLiteral("nm-test"));
    daemon_.kill();
    daemon_.waitForFinished();
  }

  bool ready() const { return bus_ && bus_->isConnected(); }
  QDBusConnection& bus() { return *bus_; }

  // The template's manager, with the two properties it lacks.
  bool startNm(uint state, uint metered, const QString& primaryType) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Makes the mock's --session mean the private bus rather than the user's own.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    nm_.setProcessEnvironment(env);
    nm_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    nm_.start(QStringLiteral("/usr/bin/python3"),
              {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"),
               QStringLiteral("--template"), QStringLiteral("networkmanager")});
    // A started process may not have claimed its name yet, and the calls below need it on the bus.
    if (!waitUntil([&] { return bus_->interface()->isServiceRegistered(kNm).value(); })) return false;
    return mock(QStringLiteral("AddProperty"), {kNm, QStringLiteral("Metered"), var(metered)}) &&
           mock(QStringLiteral("AddProperty"),
                {kNm, QStringLiteral("PrimaryConnectionType"), QVariant::fromValue(QDBusVariant(primaryType))}) &&
           set(QStringLiteral("State"), var(state));
  }
  void stopNm() {
    // Makes a repeated stop harmless, as when a test stops the mock before the destructor does.
    if (nm_.state() == QProcess::NotRunning) return;
    nm_.kill();
    nm_.waitForFinished();
  }

  // Sets a manager property the way NetworkManager announces it.
  bool set(const QString& name, const QVariant& value) {
    QDBusMessage m = QDBusMessage::createMethodCall(kNm, kNmPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Set"));
    m << kNm << name << value;
    // An error reply or a timeout gives false.
    return bus_->call(m).type() == QDBusMessage::ReplyMessage;
  }
  // Set takes a variant, so var(20u) sends a uint32 inside a variant, not a bare uint32.
  static QVariant var(uint v) { return QVariant::fromValue(QDBusVariant(QVariant::fromValue(v))); }
  static QVariant var(const QString& v) { return QVariant::fromValue(QDBusVariant(v)); }

 private:
  bool mock(const QString& method, const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createMethodCall(kNm, kNmPath, QStringLiteral("org.freedesktop.DBus.Mock"), method);
    m.setArguments(args);
    return bus_->call(m).type() == QDBusMessage::ReplyMessage;
  }

  QProcess daemon_;
  QProcess nm_;
  QString address_;
  std::unique_ptr<QDBusConnection> bus_;
};

}  // namespace orlimar::testsupport
