// Device location against a GeoClue2 played by python3-dbusmock on a private
// bus, with App's end of "orlimar/location" played by the test.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "map/location_channel.h"
#include "support/wait_until.h"

namespace orlimar::map {
namespace {

using engine::BinaryMessenger;
using engine::MethodChannel;
using engine::Value;
using testsupport::waitUntil;

// Runs a private bus daemon and a mocked GeoClue as child processes and links two messengers: a
// call goes from appSide through app and platform to the LocationChannel, which asks GeoClue over
// the bus. SetUp brings up only the bus and the link, so a test must run connect or startGeoClue
// before call.
struct LocationFixture : ::testing::Test {
  QProcess daemon;
  QProcess geoclue;
  QString address;
  BinaryMessenger app, platform;
  std::unique_ptr<LocationChannel> channel;
  std::unique_ptr<MethodChannel> appSide;

  void SetUp() override {
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    ASSERT_TRUE(daemon.waitForStarted());
    // The daemon prints its address as a line of output; reading before that line is there would
    // leave the address empty.
    ASSERT_TRUE(waitUntil([&] { return daemon.canReadLine(); }));
    address = QString::fromUtf8(daemon.readLine().trimmed());
    BinaryMessenger::link(app, platform);
    appSide = std::make_unique<MethodChannel>(location_channel::name.toString(), app);
  }
  // The channel goes first, as it uses the connection and the platform messenger, and the bus goes
  // last. Waiting for both processes to end lets them be started again, which one test does by
  // hand; killing a GeoClue that was not started does nothing.
  void TearDown() override {
    channel.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("geoclue-test"));
    geoclue.kill();
    geoclue.waitForFinished();
    daemon.kill();
    daemon.waitForFinished();
  }

  void connect() {
    channel = std::make_unique<LocationChannel>(platform,
                                                QDBusConnection::connectToBus(address, QStringLiteral("geoclue-test")));
  }
  void startGeoClue(const QJsonObject& parameters) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    geoclue.setProcessEnvironment(env);
    geoclue.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    geoclue.start(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"), QStringLiteral("--template"),
         QStringLiteral(ORLIMAR_MAP_TESTDATA "/geoclue_mock.py"), QStringLiteral("--parameters"),
         QString::fromUtf8(QJsonDocument(parameters).toJson(QJsonDocument::Compact))});
    // The connection must exist before the wait below, which looks it up by the name that connect
    // registered.
    connect();
    ASSERT_TRUE(waitUntil(
        [&] {
          return QDBusConnection(QStringLiteral("geoclue-test"))
              .interface()
              ->isServiceRegistered(QStringLiteral("org.freedesktop.GeoClue2"))
              .value();
        },
        std::chrono::seconds(20)));
  }
  Value call(QStringView method) {
    const auto reply = appSide->invokeMethod(method.toString());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. A
    // call that failed throws from result().
    EXPECT_TRUE(waitUntil([&] { return reply.isFinished(); }));
    return reply.result();
  }
};

TEST_F(LocationFixture, WithoutGeoClueNothingIsKnown) {
  // The bus runs, but nothing on it owns GeoClue's name.
  connect();
  EXPECT_EQ(call(location_channel::method::status), Value("unknown"));
  EXPECT_TRUE(call(location_channel::method::fix).isNull());
  EXPECT_EQ(call(location_channel::method::openSettings), Value(false));
  EXPECT_THROW(call(u"track"), engine::NotImplementedException);
}

TEST_F(LocationFixture, FixFromGeoClue) {
  startGeoClue({{"lat", 48.8584}, {"lon", 2.2945}});
  EXPECT_EQ(call(location_channel::method::status), Value("granted"));
  // 48.8584 degrees times 1,000,000 is 48858400.
  EXPECT_EQ(call(location_channel::method::fix), Value::list({48858400, 2294500}));
  // Each fix asks afresh.
  EXPECT_EQ(call(location_channel::method::fix), Value::list({48858400, 2294500}));
}

TEST_F(LocationFixture, RefusedOrSilentGeoClueGivesNoFix) {
  startGeoClue({{"level", 0}, {"start", "deny"}});
  EXPECT_EQ(call(location_channel::method::status), Value("denied"));
  EXPECT_TRUE(call(location_channel::method::fix).isNull());
  TearDown();
  SetUp();
  startGeoClue({{"start", "silent"}});
  // startGeoClue has just made a new channel with the default limit of 60 seconds, so the short
  // limit has to be set after it.
  channel->fixTimeLimit = std::chrono::milliseconds(300);
  EXPECT_TRUE(call(location_channel::method::fix).isNull());
}

}  // namespace
}  // namespace orlimar::map
