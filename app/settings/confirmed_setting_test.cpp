/*
 * Checks the confirmed setting by driving its coroutine by hand. The fixture installs a fake
 * clock, so time passes only through advance(), and ManualSteps holds a write open until the test
 * answers it. A typical case queues changes, answers them or lets time pass, pumps events so that
 * the coroutine can go on, and then compares the value, the recorded calls and the commit count.
 * Together the cases cover order, failure, the time budget, the moment of adoption and a setting
 * destroyed during a write.
 */
#include "settings/confirmed_setting.h"

#include "engine/testkit/fake_clock.h"
#include "engine/testkit/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using engine::testkit::pumpEvents;

// Write steps answered by hand: each call records its name and leaves a
// promise to complete later.
struct ManualSteps {
  std::vector<std::string> calls;
  std::vector<engine::Promise<bool>> answers;

  ConfirmedSetting<int>::Write step(std::string name) {
    return [this, name] {
      calls.push_back(name);
      engine::Promise<bool> answer;
      // The stored copy shares its state with the promise whose future is returned, so answer(i)
      // completes the very future the setting awaits.
      answers.push_back(answer);
      return answer.future();
    };
  }
  void answer(std::size_t i, bool stored = true) { answers.at(i).setValue(stored); }
};

class ConfirmedSettingTest : public ::testing::Test {
 protected:
  engine::FakeClock clock;
  // The coroutine takes its deadline from Clock::instance(), so the fake must be in place before a
  // change is queued. Declared after clock, this member is destroyed before the object it refers
  // to.
  engine::ScopedClock useClock{clock};
  ManualSteps steps;
  int commits = 0;
  std::function<void()> committed() {
    return [this] { ++commits; };
  }
};

TEST_F(ConfirmedSettingTest, WritesOfOneSettingRunOneAfterAnotherAndTheLastAdoptedWins) {
  ConfirmedSetting<int> setting(0);
  auto first = setting.save(1, steps.step("first"), committed());
  auto second = setting.save(2, steps.step("second"), committed());

  EXPECT_EQ(setting.revision(), 2);
  EXPECT_EQ(steps.calls, std::vector<std::string>{"first"});  // the first step runs at the call
  EXPECT_EQ(setting.value(), 0);

  steps.answer(0);
  // Adoption waits for a later turn even after the answer. Pumping runs that turn, finishes the
  // first change and lets the second one call its step.
  pumpEvents();
  ASSERT_TRUE(first.isFinished());
  EXPECT_NO_THROW(first.result());
  EXPECT_EQ(setting.value(), 1);
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"first", "second"}));

  steps.answer(1);
  engine::testkit::waitFor(second);
  EXPECT_EQ(setting.value(), 2);
  EXPECT_EQ(commits, 2);
}

// Three ways a write step can go wrong, each reaching the caller as a different exception.
enum class Outcome { answersFalse, fails, timesOut };

TEST_F(ConfirmedSettingTest, AFailedWriteKeepsTheOldValueAndDoesNotBlockTheNext) {
  for (Outcome outcome : {Outcome::answersFalse, Outcome::fails, Outcome::timesOut}) {
    SCOPED_TRACE(static_cast<int>(outcome));
    // A new recorder for each round, so that index 0 is again the bad write and index 1 the one
    // behind it.
    ManualSteps local;
    ConfirmedSetting<int> setting(7);
    int localCommits = 0;
    auto bad = setting.save(8, local.step("bad"), [&] { ++localCommits; });
    auto next = setting.save(9, local.step("next"), [&] { ++localCommits; });

    switch (outcome) {
      case Outcome::answersFalse:
        local.answer(0, false);
        break;
      case Outcome::fails:
        local.answers.at(0).setException(std::runtime_error("disk full"));
        break;
      case Outcome::timesOut:
        // Lands exactly on the deadline, which already counts as timed out. The next write takes
        // its own deadline afterwards, so this jump costs it nothing.
        clock.advance(ConfirmedSetting<int>::kTimeout);
        break;
    }
    pumpEvents();
    ASSERT_TRUE(bad.isFinished());
    // SettingStateError derives from std::runtime_error, so its handler has to stand before the
    // general one, which would otherwise catch it.
    try {
      bad.result();
      ADD_FAILURE() << "the write should have failed";
    } catch (const SettingStateError& e) {
      EXPECT_EQ(outcome, Outcome::answersFalse);
      EXPECT_STREQ(e.what(), "Setting write not acknowledged");
    } catch (const engine::TimeoutException&) {
      EXPECT_EQ(outcome, Outcome::timesOut);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(outcome, Outcome::fails);
      EXPECT_STREQ(e.what(), "disk full");
    }
    EXPECT_EQ(setting.value(), 7);
    EXPECT_EQ(setting.revision(), 2);  // a failed write still counts
    EXPECT_EQ(localCommits, 0);

    // The write queued behind it starts right after the failure.
    ASSERT_EQ(local.calls.size(), 2u);
    local.answer(1);
    engine::testkit::waitFor(next);
    EXPECT_EQ(setting.value(), 9);
    EXPECT_EQ(localCommits, 1);
  }
}

TEST_F(ConfirmedSettingTest, ALateAnswerIsIgnoredAndTheStepsAfterItNeverStart) {
  ConfirmedSetting<int> setting(0);
  std::vector<ConfirmedSetting<int>::Write> two{steps.step("consent"), steps.step("value")};
  auto write = setting.saveSteps(1, std::move(two), committed());

  // One millisecond short of the 5000 ms budget, so the change must still be waiting; the next
  // advance uses up the rest.
  clock.advance(4999ms);
  pumpEvents();
  EXPECT_FALSE(write.isFinished());
  clock.advance(1ms);
  pumpEvents();
  ASSERT_TRUE(write.hasError());
  EXPECT_THROW(write.result(), engine::TimeoutException);

  steps.answer(0);  // the store finally answers
  pumpEvents();
  EXPECT_EQ(steps.calls, std::vector<std::string>{"consent"});
  EXPECT_EQ(setting.value(), 0);
  EXPECT_EQ(commits, 0);
}

TEST_F(ConfirmedSettingTest, TheBudgetOfAWriteStartsWhenItStartsRunning) {
  ConfirmedSetting<int> setting(0);
  std::vector<engine::Future<void>> writes;
  for (int i = 1; i <= 3; ++i) writes.push_back(setting.save(i, steps.step(std::to_string(i)), committed()));

  // Write 1 runs from 0 to 4 s, write 2 from 4 to 8 s and write 3 from 8 to 12 s. Were the budget
  // counted from the save calls, write 2 would fail at 5 s.
  for (std::size_t i = 0; i < 3; ++i) {
    clock.advance(4s);  // 12 s in all, each write within its own 5 s
    // Answer i exists only once the previous round's pump has started that write; stopping here
    // keeps at(i) within range.
    ASSERT_EQ(steps.answers.size(), i + 1);
    steps.answer(i);
    pumpEvents();
    ASSERT_TRUE(writes[i].isFinished());
    EXPECT_NO_THROW(writes[i].result());
  }
  EXPECT_EQ(setting.value(), 3);
  EXPECT_EQ(commits, 3);
}

TEST_F(ConfirmedSettingTest, UpdatesApplyToTheValueAdoptedWhenTheyStart) {
  ConfirmedSetting<int> bits(0);
  std::vector<int> stored;
  auto setBit = [&](int bit) {
    return bits.update([bit](const int& adopted) { return adopted | bit; },
                       [&](const int& candidate) {
                         stored.push_back(candidate);
                         return engine::makeReadyFuture(true);
                       });
  };
  // The first update turns 0 into 1 and the second, starting after it, computes 1 | 4 = 5. Had
  // both read the value at the call, the second would have stored 4.
  auto a = setBit(1);
  auto b = setBit(4);
  // Waiting for the second is enough, since it cannot start before the first has finished.
  engine::testkit::waitFor(b);
  EXPECT_TRUE(a.isFinished());
  EXPECT_EQ(bits.value(), 5);
  EXPECT_EQ(stored, (std::vector<int>{1, 5}));

  // When the first fails, the second applies to the old value.
  ConfirmedSetting<int> other(0);
  auto failing =
      other.update([](const int& v) { return v | 1; }, [](const int&) { return engine::makeReadyFuture(false); });
  auto applied =
      other.update([](const int& v) { return v | 4; }, [](const int&) { return engine::makeReadyFuture(true); });
  engine::testkit::waitFor(applied);
  EXPECT_TRUE(failing.hasError());
  // The refused candidate 1 was never adopted, so the second update computes 0 | 4 = 4; a 5 would
  // mean that it had leaked through.
  EXPECT_EQ(other.value(), 4);
}

TEST_F(ConfirmedSettingTest, AnEmptyStepListIsAdoptedAfterTheCallReturns) {
  ConfirmedSetting<int> setting(0);
  // With no steps there is no write to wait for; the delay comes from the ready future the
  // coroutine awaits before it assigns the value.
  auto write = setting.saveSteps(5, {}, committed());
  EXPECT_EQ(setting.value(), 0);  // listeners never run inside the call
  EXPECT_EQ(commits, 0);
  engine::testkit::waitFor(write);
  EXPECT_EQ(setting.value(), 5);
  EXPECT_EQ(commits, 1);
}

TEST_F(ConfirmedSettingTest, AWriteOutlivingItsSettingFinishesWithoutCallingBack) {
  auto setting = std::make_unique<ConfirmedSetting<int>>(0);
  auto write = setting->save(1, steps.step("orphan"), committed());
  // The destructor only marks the owner as gone. The coroutine shares ownership of the core, so
  // the write can still finish and its future completes, but the commit callback is skipped.
  setting.reset();
  steps.answer(0);
  engine::testkit::waitFor(write);
  EXPECT_EQ(commits, 0);
}

}  // namespace
}  // namespace orlimar
