/*
 * Checks the timing rules that timer users rely on, mostly on a fake clock whose time moves only
 * through advance(), so due times can be compared exactly. One test runs the real clock and pumps
 * the event loop instead. The debouncer tests build on the same fake clock, passed in by
 * reference, so it must outlive the debouncer.
 */
#include "engine/async/debouncer.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/testing.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

using namespace orlimar::engine;
using namespace std::chrono_literals;

TEST(FakeClock, FiresDueTimersInOrderWithNowAtTheirDueTime) {
  FakeClock clock;
  std::vector<std::pair<std::string, long>> fired;
  auto record = [&](std::string name) {
    return [&, name] { fired.emplace_back(name, static_cast<long>(clock.now().count())); };
  };
  auto late = clock.singleShot(300ms, record("late"));
  auto early = clock.singleShot(100ms, record("early"));
  auto tieA = clock.singleShot(200ms, record("tieA"));
  auto tieB = clock.singleShot(200ms, record("tieB"));
  // Declared outside the callback because destroying a handle cancels its timer; a local handle in
  // the spawner would drop the nested timer at once.
  TimerHandle nested;
  auto spawner = clock.singleShot(150ms, [&] {
    fired.emplace_back("spawner", static_cast<long>(clock.now().count()));
    nested = clock.singleShot(100ms, record("nested"));  // due 250: inside the window
  });
  auto outside = clock.singleShot(301ms, record("outside"));

  // The end of the window is inclusive: the timer due at 300 fires, the one due at 301 stays
  // active. Equal due times fire in order of creation.
  clock.advance(300ms);
  const std::vector<std::pair<std::string, long>> expected{{"early", 100}, {"spawner", 150}, {"tieA", 200},
                                                           {"tieB", 200},  {"nested", 250},  {"late", 300}};
  EXPECT_EQ(fired, expected);
  EXPECT_EQ(clock.now(), 300ms);
  EXPECT_TRUE(outside.isActive());
  EXPECT_FALSE(early.isActive());
}

TEST(FakeClock, CancelledTimersNeverFire) {
  FakeClock clock;
  int count = 0;
  {
    auto dropped = clock.singleShot(10ms, [&] { ++count; });
  }  // destroyed handle cancels
  auto cancelled = clock.singleShot(10ms, [&] { ++count; });
  cancelled.cancel();
  TimerHandle victim = clock.singleShot(20ms, [&] { count += 100; });
  auto killer = clock.singleShot(10ms, [&] { victim.cancel(); });
  TimerHandle self;
  self = clock.periodic(5ms, [&] {
    ++count;
    self.cancel();  // cancelling itself from its own callback
  });
  clock.advance(1s);
  // The single count comes from the periodic timer's first tick at 5 ms. Had the victim fired at
  // 20 ms, the total would be 101.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(FakeClock, PeriodicTimerAndWallTime) {
  FakeClock clock;
  const QDateTime start = clock.wallNow();
  std::vector<long> ticks;
  auto tick = clock.periodic(30s, [&] { ticks.push_back(static_cast<long>(clock.now().count() / 1000)); });
  // 95 s holds three full periods; the last 5 s move both clocks without a tick.
  clock.advance(95s);
  EXPECT_EQ(ticks, (std::vector<long>{30, 60, 90}));
  EXPECT_EQ(start.msecsTo(clock.wallNow()), 95000);
}

TEST(SystemClock, SingleShotFiresAndCancelledDoesNot) {
  SystemClock clock;
  bool fired = false, cancelledFired = false;
  auto t = clock.singleShot(1ms, [&] { fired = true; });
  auto c = clock.singleShot(1ms, [&] { cancelledFired = true; });
  c.cancel();
  ASSERT_TRUE(testkit::pumpUntil([&] { return fired; }));
  EXPECT_FALSE(t.isActive());
  // Gives a wrongly surviving timeout the chance to run before the check.
  testkit::pumpEvents();
  EXPECT_FALSE(cancelledFired);
}

TEST(Clock, InstanceCanBeReplacedInTests) {
  FakeClock fake;
  Clock* system = &Clock::instance();
  {
    ScopedClock scoped(fake);
    EXPECT_EQ(&Clock::instance(), &fake);
  }
  EXPECT_EQ(&Clock::instance(), system);
}

TEST(Debouncer, RunsTheLastCallbackAfterThePause) {
  FakeClock clock;
  Debouncer debounce(400ms, clock);
  std::vector<int> runs;
  debounce.run([&] { runs.push_back(1); });
  clock.advance(300ms);
  debounce.run([&] { runs.push_back(2); });  // restarts the wait
  // The second run() came at 300 ms, so its callback is due at 700 ms; this stops at 699.
  clock.advance(399ms);
  EXPECT_TRUE(runs.empty());
  clock.advance(1ms);
  EXPECT_EQ(runs, std::vector<int>{2});
  EXPECT_FALSE(debounce.isPending());

  debounce.run([&] { runs.push_back(3); });
  debounce.flush();
  EXPECT_EQ(runs, (std::vector<int>{2, 3}));
  clock.advance(1s);
  EXPECT_EQ(runs.size(), 2u);  // flushed callbacks do not run again

  debounce.run([&] { runs.push_back(4); });
  debounce.cancel();
  clock.advance(1s);
  // cancel() emptied the pending callback, so flush() finds nothing to run.
  debounce.flush();
  EXPECT_EQ(runs.size(), 2u);
}
