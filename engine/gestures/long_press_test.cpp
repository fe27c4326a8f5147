/*
 * Drives the recogniser on a fake clock, so the delay passes without real waiting. A table of
 * presses checks when the callback fires and what end() answers, and a second test checks that
 * begin clears the flag left by an earlier long press.
 */
#include "engine/gestures/long_press.h"

#include "engine/testkit/fake_clock.h"

#include <gtest/gtest.h>

#include <optional>

using namespace orlimar::engine;
using namespace std::chrono_literals;

TEST(LongPress, FiresOnlyForAPressHeldStillLongEnough) {
  struct Case {
    const char* name;
    std::optional<int> slop;
    QPoint moveTo;  // from the press at (100, 100)
    std::chrono::milliseconds held;
    bool stillHeld;  // the widget's own view at the due time
    bool fires;
  };
  const Case cases[] = {
      {"held still", LongPress::kSlop, {100, 100}, 500ms, true, true},
      {"released a moment early", LongPress::kSlop, {100, 100}, 499ms, true, false},
      {"moved within the slop", LongPress::kSlop, {105, 103}, 500ms, true, true},
      {"moved beyond the slop", LongPress::kSlop, {105, 104}, 500ms, true, false},
      {"no slop: moving never cancels", std::nullopt, {300, 300}, 500ms, true, true},
      {"the widget no longer pressed", LongPress::kSlop, {100, 100}, 500ms, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the recogniser, so the clock outlives it and the timer handle it owns.
    FakeClock clock;
    ScopedClock scoped(clock);
    LongPress press(c.slop);
    int fired = 0;
    press.begin(QPoint(100, 100));
    press.arm([&] { return c.stillHeld; }, [&] { ++fired; });
    press.move(c.moveTo);
    // In the 499 ms case one millisecond of the delay is still left here, so only the cancel in
    // end() keeps the callback from running during the extra second below.
    clock.advance(c.held);
    EXPECT_EQ(press.end(), c.fires);
    clock.advance(1s);  // the release stopped the wait
    EXPECT_EQ(fired, c.fires ? 1 : 0);
    EXPECT_EQ(press.origin(), QPoint(100, 100));
  }
}

TEST(LongPress, ANewPressForgetsTheLastLongPress) {
  FakeClock clock;
  ScopedClock scoped(clock);
  LongPress press;
  press.begin(QPoint(0, 0));
  press.arm([] { return true; }, [] {});
  clock.advance(LongPress::kDelay);
  EXPECT_TRUE(press.fired());
  press.begin(QPoint(0, 0));
  EXPECT_FALSE(press.fired());
  EXPECT_FALSE(press.end());
}
