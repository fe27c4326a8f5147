// The network policy: its decisions, the coalescing of refreshes, and the
// whole path from a NetworkManager (python3-dbusmock on a private bus)
// through the runner's network bridge to the policy's answers.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>

#include "engine/async/combinators.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/testing.h"
#include "security/app_lifecycle.h"
#include "vault/testkit/vault_test_support.h"
#include "support/network_manager_mock.h"
#include "support/wait_until.h"
#include "sync/sync_network.h"
#include "window/sync_network_bridge.h"

namespace orlimar {
namespace {

using engine::Value;
using engine::testkit::pumpEvents;
using engine::testkit::waitFor;

// Builds a snapshot map as the runner would send it. A nullopt argument leaves its key out, which
// the policy reads as not known, a different case from false: path(true, std::nullopt) gives
// connected=true and constrained=false with no metered entry at all.
Value path(std::optional<bool> connected, std::optional<bool> metered, bool constrained = false) {
  Value::Map map;
  if (connected) map.emplace_back(Value(QStringLiteral("connected")), Value(*connected));
  if (metered) map.emplace_back(Value(QStringLiteral("metered")), Value(*metered));
  map.emplace_back(Value(QStringLiteral("constrained")), Value(constrained));
  return Value(std::move(map));
}

// The outcome of requireAllowed: none when allowed.
std::optional<SyncNetworkBlock> outcome(SyncNetwork& network, bool allowOnce) {
  // Turns the pause exception into a value that EXPECT_EQ can compare with a table entry. Another
  // kind of exception is not caught here, so a broken refresh cannot pass for a policy decision.
  try {
    waitFor(network.requireAllowed(allowOnce));
    return std::nullopt;
  } catch (const SyncNetworkPaused& paused) {
    return paused.block();
  }
}

TEST(SyncNetworkPolicy, DecidesByTheFirstMatchingRow) {
  using B = SyncNetworkBlock;
  struct Case {
    const char* name;
    Value snapshot;
    bool allowMetered;
    bool allowOnce;
    std::optional<B> expected;
  };
  // Rows of the policy are tested in pairs that disagree, so the order matters: path(true, true,
  // true) is both constrained and metered and must answer lowData, and the offline case sets both
  // permissions and must still answer offline.
  const std::vector<Case> cases = {
      {"offline beats everything", path(false, false), true, true, B::offline},
      {"metered allowed: unknown runs", Value(Value::Map{}), true, false, std::nullopt},
      {"metered allowed: metered runs", path(true, true), true, false, std::nullopt},
      {"metered allowed: constrained runs", path(true, true, true), true, false, std::nullopt},
      {"allowed once: metered runs", path(true, true), false, true, std::nullopt},
      // Nothing known counts as a connected network that is not metered.
      {"empty snapshot runs", Value(Value::Map{}), false, false, std::nullopt},
      {"a reply that is not a map runs", Value(QStringLiteral("up")), false, false, std::nullopt},
      {"connected not a bool runs", Value::map({{"connected", 1}, {"metered", false}}), false, false, std::nullopt},
      {"metered missing runs", path(true, std::nullopt), false, false, std::nullopt},
      {"metered unknown but low data pauses", path(true, std::nullopt, true), false, false, B::lowData},
      {"connection unknown but metered pauses", path(std::nullopt, true), false, false, B::restricted},
      {"constrained and metered is low data", path(true, true, true), false, false, B::lowData},
      {"metered is restricted", path(true, true), false, false, B::restricted},
      {"plain network runs", path(true, false), false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new policy for each case, so no snapshot or permission carries over from the case before.
    SyncNetwork network;
    network.setSnapshotSource([&] { return engine::makeReadyFuture(c.snapshot); });
    network.setAllowMetered(c.allowMetered);
    // outcome() refreshes first, so the block() check below reads the facts of this case's
    // snapshot.
    EXPECT_EQ(outcome(network, c.allowOnce), c.expected) << c.name;
    // block() is the same decision without the one-time permission.
    const auto withoutOnce =
        syncNetworkDecision(network.connected(), network.metered(), network.constrained(), c.allowMetered, false);
    // The two answers differ where only the one-time permission helps: for "allowed once: metered
    // runs" outcome() is none while block() is restricted.
    EXPECT_EQ(network.block(), withoutOnce) << c.name;
  }
}

TEST(SyncNetworkPolicy, SnapshotsAreDescribedAndNotifiedOncePerChange) {
  SyncNetwork network;
  // The source captures this variable by reference, so assigning it anew changes what the next
  // fetch answers.
  Value reply = Value(Value::Map{});
  network.setSnapshotSource([&] { return engine::makeReadyFuture(reply); });
  QStringList described;
  network.setOnSnapshot([&](const QString& d) { described << d; });
  int notified = 0;
  // The subscription is held until the end of the test, as listen() asks, so that the
  // notifications keep being counted.
  auto sub = network.listen([&] { ++notified; });

  waitFor(network.refresh());
  // The second fetch brings an equal snapshot, which must add neither a description nor a
  // notification.
  waitFor(network.refresh());
  EXPECT_EQ(described,
            QStringList{QStringLiteral("connected=null metered=null constrained=false wifi=false cellular=false")});
  EXPECT_EQ(notified, 1);  // the first snapshot counts even when nothing is known
  EXPECT_TRUE(network.hasSnapshot());

  // The cellular key is left out on purpose: the description below still has to print
  // cellular=false.
  reply = Value::map({{"connected", true}, {"metered", false}, {"constrained", false}, {"wifi", true}});
  waitFor(network.refresh());
  waitFor(network.refresh());
  EXPECT_EQ(described.size(), 2);
  EXPECT_EQ(described.last(),
            QStringLiteral("connected=true metered=false constrained=false wifi=true cellular=false"));
  EXPECT_EQ(notified, 2);

  // A change of the link kind alone is logged but changes nothing the policy uses.
  reply = Value::map({{"connected", true}, {"metered", false}, {"constrained", false}, {"cellular", true}});
  waitFor(network.refresh());
  EXPECT_EQ(described.size(), 3);
  // The description moves from wifi to cellular, so onSnapshot fires a third time, but connected,
  // metered and constrained are as before and the count of notifications stays at 2.
  EXPECT_EQ(notified, 2);

  // The first call changes false to true and takes the count from 2 to 3; the second sets the
  // value already held and must stay silent.
  network.setAllowMetered(true);
  network.setAllowMetered(true);
  EXPECT_EQ(notified, 3);
}

TEST(SyncNetworkPolicy, RefreshesDuringAFetchShareOneFurtherFetch) {
  SyncNetwork network;
  // Each fetch leaves its promise here unanswered, so the test decides when a fetch ends and can
  // count how many were begun.
  std::vector<engine::Promise<Value>> fetches;
  network.setSnapshotSource([&] {
    fetches.emplace_back();
    return fetches.back().future();
  });
  const auto first = network.refresh();
  pumpEvents();
  ASSERT_EQ(fetches.size(), 1u);

  std::vector<engine::Future<void>> callers;
  // These ten calls arrive while fetch 0 is open. Together they ask for one repeat, so the total
  // becomes 2 and not 11.
  for (int i = 0; i < 10; ++i) callers.push_back(network.refresh());
  // The running fetch answers; its answer is stale and dropped.
  fetches[0].setValue(path(false, false));
  pumpEvents();
  ASSERT_EQ(fetches.size(), 2u);
  // The dropped answer said offline. Had it been applied, hasSnapshot() would be true and the
  // callers could act on a state older than their call.
  EXPECT_FALSE(network.hasSnapshot());
  for (const auto& caller : callers) EXPECT_FALSE(caller.isFinished());

  fetches[1].setValue(path(true, false));
  for (const auto& caller : callers) waitFor(caller);
  // The call that began fetch 0 completes as well, although that fetch's own answer was dropped.
  waitFor(first);
  // The repeat is not repeated in turn: no call came in while fetch 1 was open.
  EXPECT_EQ(fetches.size(), 2u);
  EXPECT_EQ(network.connected(), true);
  EXPECT_EQ(network.block(), std::nullopt);
}

TEST(SyncNetworkPolicy, AnUnansweredSnapshotGivesUpAfterTwoSeconds) {
  engine::FakeClock clock;
  engine::BinaryMessenger app;
  SyncNetwork network(app, clock);
  // This promise is never given a value, so only the timeout can end the fetch.
  engine::Promise<Value> never;
  network.setSnapshotSource([&] { return never.future(); });
  const auto allowed = network.requireAllowed();
  // Lets the refresh get as far as waiting before the fake time moves.
  pumpEvents();
  // 1999 ms is one short of kSnapshotTimeout, so the transfer must still be waiting; the 1 ms
  // added below reaches 2000 exactly.
  clock.advance(std::chrono::milliseconds(1999));
  pumpEvents();
  EXPECT_FALSE(allowed.isFinished());
  clock.advance(std::chrono::milliseconds(1));
  // Nothing known: the transfer runs.
  waitFor(allowed);
  // Giving up still counts as having a snapshot, one in which nothing is known. That is why
  // metered() is empty rather than false.
  EXPECT_TRUE(network.hasSnapshot());
  EXPECT_EQ(network.metered(), std::nullopt);
}

TEST(SyncNetworkPolicy, WithoutTheRunnerHandlerThePathIsUnknown) {
  engine::BinaryMessenger app;
  engine::BinaryMessenger platform;
  // The ends are linked, but nobody handles "snapshot" on the platform end, so the default source
  // gets no usable answer.
  engine::BinaryMessenger::link(app, platform);
  SyncNetwork network(app);
  testing::MemoryPreferences prefs;
  // start() must complete even so; a missing runner leaves the path unknown and does not fail the
  // start.
  waitFor(network.start(prefs));
  EXPECT_EQ(network.connected(), std::nullopt);
  EXPECT_EQ(network.block(), std::nullopt);
  EXPECT_FALSE(network.allowMetered());
  EXPECT_EQ(outcome(network, false), std::nullopt);
}

TEST(SyncNetworkPolicy, ReturningToTheForegroundRefreshes) {
  engine::BinaryMessenger app;
  SyncNetwork network(app);
  int fetches = 0;
  network.setSnapshotSource([&] {
    ++fetches;
    return engine::makeReadyFuture(path(true, false));
  });
  testing::MemoryPreferences prefs;
  // A real bool, which is the only form start() accepts as permission.
  prefs.values.insert(QStringLiteral("syncAllowMetered"), true);
  waitFor(network.start(prefs));
  EXPECT_TRUE(network.allowMetered());
  // This one fetch is the refresh that start() itself waits for.
  EXPECT_EQ(fetches, 1);
  AppLifecycle::instance().report(AppLifecycleState::inactive);
  pumpEvents();
  // Leaving the foreground must not fetch; only the return to resumed below may raise the count.
  EXPECT_EQ(fetches, 1);
  AppLifecycle::instance().report(AppLifecycleState::resumed);
  // The lifecycle report hands back no future to wait on, so the test pumps events until the
  // second fetch has begun.
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return fetches == 2; }));
}

// The runner's bridge follows a NetworkManager on a private bus and calls
// "changed"; the policy fetches the snapshot and decides.
TEST(SyncNetworkPolicy, FollowsNetworkManagerThroughTheRunnersBridge) {
  using B = SyncNetworkBlock;
  testsupport::NetworkManagerMockBus bus;
  ASSERT_TRUE(bus.ready());
  engine::BinaryMessenger app;
  engine::BinaryMessenger platform;
  engine::BinaryMessenger::link(app, platform);
  // The bridge is in place before start(), so the first snapshot request already finds a handler,
  // although the bus has no NetworkManager yet.
  SyncNetworkBridge bridge(platform, bus.bus());
  SyncNetwork network(app);
  testing::MemoryPreferences prefs;
  prefs.values.insert(QStringLiteral("syncAllowMetered"), QStringLiteral("yes"));  // not a bool: not allowed
  waitFor(network.start(prefs));
  EXPECT_FALSE(network.allowMetered());
  // No NetworkManager on the bus: nothing is known and sync runs.
  EXPECT_EQ(network.connected(), std::nullopt);
  EXPECT_EQ(outcome(network, false), std::nullopt);
  QStringList described;
  network.setOnSnapshot([&](const QString& d) { described << d; });

  // block() does not refresh. It can reach the expected value only when the bridge has called
  // "changed" and the policy has fetched again by itself, and that is the path under test.
  const auto settlesAt = [&](std::optional<B> expected) {
    return testsupport::waitUntil([&] { return network.block() == expected; });
  };
  using Bus = testsupport::NetworkManagerMockBus;
  constexpr uint kConnectedGlobal = 70;
  constexpr uint kDisconnected = 20;

  // NetworkManager does not know the cost (Metered 0): not metered.
  ASSERT_TRUE(bus.startNm(kConnectedGlobal, 0, QStringLiteral("802-3-ethernet")));
  // Waits on connected() because block() is none already while the path is unknown, and a wait on
  // it would end before the bridge had reported anything.
  ASSERT_TRUE(testsupport::waitUntil([&] { return network.connected() == true; }));
  // The bridge turns NetworkManager's unknown cost into false, so the policy receives a known
  // value here and not a missing one.
  EXPECT_EQ(network.metered(), false);
  EXPECT_EQ(outcome(network, false), std::nullopt);
  EXPECT_TRUE(
      described.contains(QStringLiteral("connected=true metered=false constrained=false wifi=false cellular=false")));
  // Guessed metered: paused.
  ASSERT_TRUE(bus.set(QStringLiteral("Metered"), Bus::var(3u)));
  ASSERT_TRUE(settlesAt(B::restricted));
  // Metered 2 is NetworkManager's plain no, so the pause must lift without a call to
  // requireAllowed().
  ASSERT_TRUE(bus.set(QStringLiteral("Metered"), Bus::var(2u)));
  ASSERT_TRUE(settlesAt(std::nullopt));

  // A metered Wi-Fi: paused until the user allows it once or for good.
  ASSERT_TRUE(bus.set(QStringLiteral("Metered"), Bus::var(1u)));
  ASSERT_TRUE(bus.set(QStringLiteral("PrimaryConnectionType"), Bus::var(QStringLiteral("802-11-wireless"))));
  ASSERT_TRUE(settlesAt(B::restricted));
  EXPECT_EQ(outcome(network, false), B::restricted);
  // The permission belongs to this one call. Nothing is stored, and block() would still answer
  // restricted.
  EXPECT_EQ(outcome(network, true), std::nullopt);
  network.setAllowMetered(true);
  EXPECT_EQ(outcome(network, false), std::nullopt);

  // Offline: nothing lets a transfer through.
  ASSERT_TRUE(bus.set(QStringLiteral("State"), Bus::var(kDisconnected)));
  // allowMetered is still true from the step above, so with allowOnce in the next check both
  // permissions are set and offline wins over them.
  ASSERT_TRUE(settlesAt(B::offline));
  EXPECT_EQ(outcome(network, true), B::offline);

  // NetworkManager leaves the bus: the path is unknown again, and sync runs.
  network.setAllowMetered(false);
  bus.stopNm();
  ASSERT_TRUE(testsupport::waitUntil([&] { return network.connected() == std::nullopt; }));
  // The metered permission was withdrawn before NetworkManager stopped, so this answer comes from
  // the unknown path and not from the setting.
  EXPECT_EQ(outcome(network, false), std::nullopt);
}

}  // namespace
}  // namespace orlimar
