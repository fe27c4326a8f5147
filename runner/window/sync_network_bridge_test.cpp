// The network path bridge against a NetworkManager played by python3-dbusmock
// on a private bus, with App's end of the channel played by the test.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>

#include "engine/testkit/testing.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "support/network_manager_mock.h"
#include "support/wait_until.h"
#include "sync/sync_network_channel.h"
#include "window/sync_network_bridge.h"

namespace orlimar {
namespace {

using engine::BinaryMessenger;
using engine::MethodChannel;
using engine::Value;
using testsupport::waitUntil;

using PrivateBus = testsupport::NetworkManagerMockBus;

struct SyncNetworkFixture : ::testing::Test {
  PrivateBus bus;
  BinaryMessenger app;
  BinaryMessenger platform;
  std::unique_ptr<MethodChannel> appSide;
  int changes = 0;  // "changed" calls App received
  std::unique_ptr<SyncNetworkBridge> bridge;

  void SetUp() override {
    ASSERT_TRUE(bus.ready());
    BinaryMessenger::link(app, platform);
    appSide = std::make_unique<MethodChannel>(sync_network_channel::name.toString(), app);
    appSide->setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<Value> {
      EXPECT_EQ(call.method, QStringLiteral("changed"));
      EXPECT_TRUE(call.arguments.isNull());
      ++changes;
      co_return Value();
    });
  }

  Value snapshot() {
    const auto reply = appSide->invokeMethod(QStringLiteral("snapshot"));
    EXPECT_TRUE(waitUntil([&] { return reply.isFinished(); }));
    return reply.result();
  }
  // Lets everything the bus announced so far reach App. The bridge's reads
  // go over the same connection as the signals: a signal queued ahead of a
  // read's answer is handled first, and the read it starts answers ahead of
  // a second read.
  void settleBus() {
    (void)snapshot();
    (void)snapshot();
    testsupport::drainEvents();
  }
  bool changedAgain(int before) {
    return waitUntil([&] { return changes > before; });
  }
  static Value path(bool connected, bool metered, bool wifi, bool cellular) {
    return Value::map({{"connected", connected},
                       {"metered", metered},
                       {"constrained", false},
                       {"wifi", wifi},
                       {"cellular", cellular}});
  }
};

constexpr uint kConnectedGlobal = 70;
constexpr uint kConnectedSite = 60;
constexpr uint kDisconnected = 20;

TEST_F(SyncNetworkFixture, WithoutNetworkManagerThePathIsUnknown) {
  bridge = std::make_unique<SyncNetworkBridge>(platform, bus.bus());
  EXPECT_EQ(snapshot(), Value(Value::Map{}));
  EXPECT_EQ(changes, 0);
  EXPECT_THROW(engine::testkit::waitFor(appSide->invokeMethod(QStringLiteral("other"))),
               engine::NotImplementedException);
}

TEST_F(SyncNetworkFixture, FollowsConnectivityMeteringAndTheLinkKind) {
  ASSERT_TRUE(bus.startNm(kConnectedGlobal, 2, QStringLiteral("802-3-ethernet")));
  bridge = std::make_unique<SyncNetworkBridge>(platform, bus.bus());
  ASSERT_TRUE(changedAgain(0));
  EXPECT_EQ(snapshot(), path(true, false, false, false));

  // NetworkManager's metered states: 1 yes, 2 no, 3 guessed yes, 4 guessed no, 0 unknown.
  const std::vector<std::pair<uint, bool>> metered = {{1, true}, {4, false}, {3, true}, {0, false}, {2, false}};
  for (const auto& [state, expected] : metered) {
    const int before = changes;
    ASSERT_TRUE(bus.set(QStringLiteral("Metered"), PrivateBus::var(state)));
    ASSERT_TRUE(changedAgain(before)) << state;
    EXPECT_EQ(bridge->lastSnapshot()[u"metered"], Value(expected)) << state;
    EXPECT_EQ(snapshot()[u"metered"], Value(expected)) << state;
  }

  // A mobile link, then a Wi-Fi link without internet access, then nothing.
  int before = changes;
  ASSERT_TRUE(bus.set(QStringLiteral("PrimaryConnectionType"), PrivateBus::var(QStringLiteral("gsm"))));
  ASSERT_TRUE(changedAgain(before));
  EXPECT_EQ(snapshot(), path(true, false, false, true));

  before = changes;
  ASSERT_TRUE(bus.set(QStringLiteral("PrimaryConnectionType"), PrivateBus::var(QStringLiteral("802-11-wireless"))));
  ASSERT_TRUE(bus.set(QStringLiteral("State"), PrivateBus::var(kConnectedSite)));
  ASSERT_TRUE(waitUntil([&] { return bridge->lastSnapshot() == path(false, false, true, false) && changes > before; }));
  EXPECT_EQ(snapshot(), path(false, false, true, false));

  before = changes;
  ASSERT_TRUE(bus.set(QStringLiteral("State"), PrivateBus::var(kDisconnected)));
  ASSERT_TRUE(changedAgain(before));
  EXPECT_EQ(snapshot()[u"connected"], Value(false));
}

TEST_F(SyncNetworkFixture, ServiceVanishingMakesThePathUnknownUntilItReturns) {
  ASSERT_TRUE(bus.startNm(kConnectedGlobal, 1, QStringLiteral("802-11-wireless")));
  bridge = std::make_unique<SyncNetworkBridge>(platform, bus.bus());
  ASSERT_TRUE(changedAgain(0));
  EXPECT_EQ(snapshot(), path(true, true, true, false));

  int before = changes;
  bus.stopNm();
  ASSERT_TRUE(changedAgain(before));
  EXPECT_EQ(snapshot(), Value(Value::Map{}));

  before = changes;
  ASSERT_TRUE(bus.startNm(kConnectedGlobal, 2, QStringLiteral("802-3-ethernet")));
  ASSERT_TRUE(waitUntil([&] { return bridge->lastSnapshot() == path(true, false, false, false) && changes > before; }));
  EXPECT_EQ(snapshot(), path(true, false, false, false));
}

TEST_F(SyncNetworkFixture, SnapshotReadsThePathNowAndALaterBridgeTakesTheChannel) {
  ASSERT_TRUE(bus.startNm(kConnectedGlobal, 2, QStringLiteral("802-3-ethernet")));
  bridge = std::make_unique<SyncNetworkBridge>(platform, bus.bus());
  ASSERT_TRUE(changedAgain(0));

  // A change whose signal has not been handled yet is already in the answer.
  ASSERT_TRUE(bus.set(QStringLiteral("State"), PrivateBus::var(kDisconnected)));
  EXPECT_EQ(snapshot()[u"connected"], Value(false));
  // The first bridge takes that signal before it goes, or the second one
  // would count it too.
  ASSERT_TRUE(waitUntil([&] { return bridge->lastSnapshot()[u"connected"] == Value(false); }));

  // A second bridge replaces the first: one "changed" per change, from the new one.
  const int first = changes;
  bridge = std::make_unique<SyncNetworkBridge>(platform, bus.bus());
  ASSERT_TRUE(changedAgain(first));
  // Signals of the earlier change still on their way may reach the new bridge
  // too: count from a quiet moment.
  settleBus();
  const int before = changes;
  ASSERT_TRUE(bus.set(QStringLiteral("State"), PrivateBus::var(kConnectedGlobal)));
  ASSERT_TRUE(changedAgain(before));
  settleBus();
  EXPECT_EQ(changes, before + 1);
  EXPECT_EQ(snapshot()[u"connected"], Value(true));
}

}  // namespace
}  // namespace orlimar
