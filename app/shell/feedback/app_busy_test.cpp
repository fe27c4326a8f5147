/*
 * Exercises the busy state, the progress slot and runOrSnack through their public calls, and also
 * covers the keep-awake, pooled mapping and text helpers. BusyTest builds its own AppBusyState on
 * its own frame scheduler, so its tests leave AppBusyState::instance() alone and can run a frame
 * with pumpFrame. Most asynchronous cases start a call on a Promise the test holds, pump events
 * until the call is suspended, then settle the promise and check the outcome. Refusals and snacks
 * are recorded in vectors for the checks.
 */
#include "shell/feedback/app_busy.h"

#include "engine/async/combinators.h"
#include "engine/testkit/testing.h"
#include "engine/platform/keep_awake.h"
#include "shell/kit/human_format.h"
#include "engine/async/pooled_map.h"
#include "engine/ui/scope.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTextLayout>
#include <QWidget>

#include <limits>
#include <map>
#include <stdexcept>

namespace orlimar {
namespace {

using engine::Future;
using engine::Promise;
using engine::testkit::pumpEvents;
using engine::testkit::run;
using engine::testkit::waitFor;

// One call of the refusal hook: the page it was aimed at and the label it was given.
struct Refusal {
  QWidget* context;
  std::optional<QString> label;
};

class BusyTest : public ::testing::Test {
 protected:
  BusyTest() {
    busy.setRefusalHook([this](QWidget* context, const std::optional<QString>& label) {
      refusals.push_back({context, label});
    });
  }

  // Declared before busy, which keeps a reference to it. Members are destroyed in reverse order,
  // so the scheduler outlives the state.
  engine::FrameScheduler frames;
  AppBusyState busy{frames};
  std::vector<Refusal> refusals;
  QWidget page;
};

TEST_F(BusyTest, RefusalNamesTheOldestLabelStillHeld) {
  EXPECT_FALSE(busy.blockLibraryOpIfBusy(&page));
  EXPECT_TRUE(refusals.empty());

  // Three entries give two labels: the second "Import" raises the count of the existing pair to 2
  // instead of adding another, and "Import" keeps its place in front of "Copy".
  const qint64 a1 = busy.enter(QStringLiteral("Import"));
  const qint64 b = busy.enter(QStringLiteral("Copy"));
  const qint64 a2 = busy.enter(QStringLiteral("Import"));
  EXPECT_TRUE(busy.importing().value());
  EXPECT_EQ(busy.labels(), (QStringList{QStringLiteral("Import"), QStringLiteral("Copy")}));

  ASSERT_TRUE(busy.blockLibraryOpIfBusy(&page));
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].context, &page);
  EXPECT_EQ(refusals[0].label, QStringLiteral("Import"));

  // Two holders share "Import": it stays until both have left.
  busy.leave(a1, QStringLiteral("Import"));
  ASSERT_TRUE(busy.blockLibraryOpIfBusy(&page));
  EXPECT_EQ(refusals.back().label, QStringLiteral("Import"));
  // The count of "Import" goes from 1 to 0 and the pair disappears, so "Copy" becomes the oldest
  // label even though this holder entered after it.
  busy.leave(a2, QStringLiteral("Import"));
  ASSERT_TRUE(busy.blockLibraryOpIfBusy(&page));
  EXPECT_EQ(refusals.back().label, QStringLiteral("Copy"));

  // These are set without taking the progress slot. The last leave below clears the label and the
  // mode, but not the value.
  busy.progressLabel().setValue(QStringLiteral("3 of 9"));
  busy.progressMode().setValue(GalleryMode::files);
  busy.progress().setValue(0.4);
  busy.leave(b, QStringLiteral("Copy"));
  EXPECT_FALSE(busy.importing().value());
  EXPECT_EQ(busy.depth(), 0);
  EXPECT_EQ(busy.progressLabel().value(), QString());
  EXPECT_EQ(busy.progressMode().value(), std::nullopt);
  EXPECT_DOUBLE_EQ(busy.progress().value(), 0.4);  // kept
}

TEST_F(BusyTest, UnlabelledHolderIsRefusedWithoutALabel) {
  const qint64 token = busy.enter();
  ASSERT_TRUE(busy.blockLibraryOpIfBusy(&page));
  EXPECT_EQ(refusals.back().label, std::nullopt);
  busy.leave(token);
  // An extra leave with a current token never takes the depth below zero.
  busy.leave(token);
  EXPECT_EQ(busy.depth(), 0);
  // Had the extra leave taken the depth to -1, this entry would only bring it back to 0 and the
  // app would look idle.
  busy.enter();
  EXPECT_TRUE(busy.importing().value());
}

// Counts its stops, so a test can tell exactly one from none or several.
struct StoppableImport : ActiveImport {
  int stops = 0;
  void stop() override { ++stops; }
};

TEST_F(BusyTest, ResetEndsEveryHoldAndIgnoresTheirLaterLeaves) {
  // The test keeps its own shared pointer, so the count can still be read after the reset has
  // emptied activeImport.
  auto import = std::make_shared<StoppableImport>();
  busy.activeImport().setValue(import);
  // The token equals the epoch at entry, so the reset below, which raises the epoch by one, makes
  // it stale.
  const qint64 old = busy.enter(QStringLiteral("Import"));
  const qint64 epoch = busy.epoch().value();

  busy.reset();
  EXPECT_EQ(busy.epoch().value(), epoch + 1);
  EXPECT_FALSE(busy.importing().value());
  EXPECT_EQ(import->stops, 1);
  EXPECT_EQ(busy.activeImport().value(), nullptr);

  // fresh carries the new epoch and old the previous one. If old were accepted below, the depth
  // would fall to 0 and end a hold that is still running.
  const qint64 fresh = busy.enter(QStringLiteral("Copy"));
  busy.leave(old, QStringLiteral("Import"));  // dead token: nothing changes
  EXPECT_EQ(busy.depth(), 1);
  EXPECT_TRUE(busy.importing().value());
  busy.leave(fresh, QStringLiteral("Copy"));
  EXPECT_FALSE(busy.importing().value());
}

TEST_F(BusyTest, ResetDuringAFramePublishesAfterIt) {
  bool inFrame = true;
  // Plays the part of the runner: while inFrame is true, a reset has to put off its publication.
  busy.setFrameInProgressProbe([&] { return inFrame; });
  busy.enter(QStringLiteral("Import"));
  busy.progress().setValue(0.7);

  // The reset works in two steps: depth and labels are cleared at once, while the busy flag and
  // the progress value 0.7 stay until the frame has run.
  busy.reset();
  EXPECT_TRUE(busy.importing().value());  // waits for the frame's end
  EXPECT_EQ(busy.depth(), 0);
  inFrame = false;
  frames.pumpFrame();
  EXPECT_FALSE(busy.importing().value());
  EXPECT_DOUBLE_EQ(busy.progress().value(), 0.0);

  // A holder that enters between the reset and the deferred publication
  // keeps the app busy.
  inFrame = true;
  busy.enter();
  // This reset leaves the depth at 0 and a publication pending. The entry after it raises the
  // depth to 1, so the publication has to leave the flag alone.
  busy.reset();
  busy.enter(QStringLiteral("Rebuild"));
  frames.pumpFrame();
  EXPECT_TRUE(busy.importing().value());
  EXPECT_EQ(busy.labels(), QStringList{QStringLiteral("Rebuild")});
}

TEST_F(BusyTest, WithBusyHoldsWhileTheActionRunsAndLeavesOnFailure) {
  Promise<int> answer;
  // The action's future stays pending until the test answers it, which gives time to look at the
  // state while the hold is inside.
  auto result = engine::toFuture(busy.withBusy([&] { return answer.future(); }, QStringLiteral("Optimise")));
  pumpEvents();
  EXPECT_TRUE(busy.importing().value());
  EXPECT_EQ(busy.labels(), QStringList{QStringLiteral("Optimise")});
  answer.setValue(42);
  EXPECT_EQ(waitFor(result), 42);
  EXPECT_FALSE(busy.importing().value());
  EXPECT_TRUE(busy.labels().isEmpty());

  auto failing = engine::toFuture(busy.withBusy(
      []() -> QCoro::Task<void> {
        throw std::domain_error("disk full");
        // Never reached, but it makes the lambda a coroutine: the exception is then stored in the
        // task and comes out at the co_await inside withBusy, not at the call of the lambda.
        co_return;
      },
      QStringLiteral("Copy")));
  // Caught by hand rather than with EXPECT_THROW, so that the message can show that the failure
  // came through unchanged.
  try {
    waitFor(failing);
    FAIL() << "the failure was swallowed";
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_FALSE(busy.importing().value());
  EXPECT_EQ(busy.depth(), 0);
}

TEST_F(BusyTest, ProgressSlotServesOneHolderAtATime) {
  auto first = busy.progressEnter(GalleryMode::media);
  const auto firstToken = waitFor(first);
  ASSERT_TRUE(firstToken);
  EXPECT_TRUE(busy.progressBusy());
  EXPECT_EQ(busy.progressMode().value(), GalleryMode::media);

  // Both calls find the slot taken and wait. The order of these two lines decides who is served
  // first.
  auto second = busy.progressEnter(GalleryMode::files);
  auto third = busy.progressEnter(GalleryMode::media);
  pumpEvents();
  EXPECT_FALSE(second.isFinished());

  busy.progressLabel().setValue(QStringLiteral("Importing"));
  busy.progressLeave(*firstToken);
  // Checked before events are pumped: the leave itself clears the label, without waiting for the
  // next holder.
  EXPECT_EQ(busy.progressLabel().value(), QString());
  const auto secondToken = waitFor(second);
  ASSERT_TRUE(secondToken);
  EXPECT_NE(*secondToken, *firstToken);
  EXPECT_EQ(busy.progressMode().value(), GalleryMode::files);
  EXPECT_FALSE(third.isFinished());  // waits again behind the second

  // A reset wakes the waiter with none; the old holder's leave is ignored.
  busy.progressReset();
  EXPECT_EQ(waitFor(third), std::nullopt);
  EXPECT_FALSE(busy.progressBusy());
  auto fourth = busy.progressEnter(GalleryMode::media);
  const auto fourthToken = waitFor(fourth);
  ASSERT_TRUE(fourthToken);
  // The reset has already ended the second holder. If its token were not compared with the current
  // one, this leave would free the slot under the fourth holder.
  busy.progressLeave(*secondToken);
  EXPECT_TRUE(busy.progressBusy());
}

TEST(ShouldShowAppProgress, OnlyForTheBusyGalleryWithALabel) {
  struct Case {
    bool busy;
    QString label;
    GalleryMode asking;
    std::optional<GalleryMode> progressMode;
    bool shown;
  };
  const QString label = QStringLiteral("2 of 5");
  // Only the first row is shown. The others fail for one reason each: not busy, empty label,
  // progress of the other section, no section set.
  const Case cases[] = {
      {true, label, GalleryMode::media, GalleryMode::media, true},
      {false, label, GalleryMode::media, GalleryMode::media, false},
      {true, QString(), GalleryMode::media, GalleryMode::media, false},
      {true, label, GalleryMode::media, GalleryMode::files, false},
      {true, label, GalleryMode::files, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldShowAppProgress(c.busy, c.label, c.asking, c.progressMode), c.shown);
  }
}

// Keeps the number of inhibitions in force in a counter owned by the test, in place of a real
// screen saver service.
class ScriptedInhibitor : public engine::ScreenSaverInhibitor {
 public:
  explicit ScriptedInhibitor(int* inhibited) : inhibited_(inhibited) {}
  void inhibit(const QString&, const QString&, InhibitDone done) override {
    // Answers within the call itself. When done returns false the inhibition is not kept, so the
    // count is taken back.
    ++*inhibited_;
    if (!done(7u)) --*inhibited_;
  }
  void uninhibit(quint32) override { --*inhibited_; }

 private:
  // Points outside the object because KeepAwake owns the inhibitor, while the test needs to read
  // the number.
  int* inhibited_;
};

TEST(KeepAwakeWhileBusy, HoldsTheWakeLockExactlyWhileBusy) {
  int inhibited = 0;
  // Built after inhibited, so it is destroyed first and the inhibitor's pointer stays valid
  // throughout.
  engine::KeepAwake keepAwake(std::make_unique<ScriptedInhibitor>(&inhibited));
  engine::ValueNotifier<bool> busy(false);
  {
    auto sub = keepAwakeWhileBusy(busy, keepAwake);
    EXPECT_EQ(keepAwake.holderCount(), 0);
    busy.setValue(true);
    EXPECT_EQ(keepAwake.holderCount(), 1);
    EXPECT_EQ(inhibited, 1);
    busy.setValue(false);
    EXPECT_EQ(keepAwake.holderCount(), 0);
    EXPECT_EQ(inhibited, 0);
    // Busy stays true when the block ends, so the release checked below can only come from the end
    // of the subscription.
    busy.setValue(true);
  }
  // Cancelling the wiring lets go of a held lock.
  EXPECT_EQ(keepAwake.holderCount(), 0);
  EXPECT_EQ(inhibited, 0);
}

// The pages lie on a screen that records its neutral snacks.
class RunOrSnackTest : public ::testing::Test {
 protected:
  // Provided on the screen, not on a page: a snack for a page below it has to find the presenter
  // by looking upward.
  RunOrSnackTest() { engine::Scope<NeutralSnackPresenter>::provide(&screen, &presenter_); }

  std::vector<std::pair<QWidget*, QString>> snacks;
  // Declared before screen, so it outlives the widget that was given its address.
  NeutralSnackPresenter presenter_{
      [this](QWidget* context, const QString& message) { snacks.emplace_back(context, message); }};
  QWidget screen;
};

TEST_F(RunOrSnackTest, AnswersTheValueOrNoneWithASnack) {
  QWidget page(&screen);
  EXPECT_EQ(run(runOrSnack(
                &page, [] { return engine::makeReadyFuture(5); }, QStringLiteral("Failed"))),
            5);
  EXPECT_TRUE(snacks.empty());

  const auto failed = run(runOrSnack(
      &page,
      []() -> Future<int> { return engine::makeFailedFuture<int>(std::make_exception_ptr(std::runtime_error("x"))); },
      QStringLiteral("Couldn’t save")));
  // The failure arrives as an empty optional and not as an exception, so run returns normally
  // here.
  EXPECT_EQ(failed, std::nullopt);
  ASSERT_EQ(snacks.size(), 1u);
  EXPECT_EQ(snacks[0].first, &page);
  EXPECT_EQ(snacks[0].second, QStringLiteral("Couldn’t save"));

  // Not current: the action never runs.
  bool ran = false;
  const bool done = run(runOrSnack(
      &page,
      [&]() -> QCoro::Task<void> {
        ran = true;
        co_return;
      },
      QStringLiteral("Failed"), [] { return false; }));
  // An action without a value gives a bool instead of an optional, and false also stands for an
  // action that was not started.
  EXPECT_FALSE(done);
  EXPECT_FALSE(ran);
}

TEST_F(RunOrSnackTest, NoSnackOnceTheSourceIsNoLongerCurrentOrGone) {
  bool current = true;
  auto page = std::make_unique<QWidget>(&screen);
  Promise<int> answer;
  auto result = engine::toFuture(runOrSnack(
      page.get(), [&] { return answer.future(); }, QStringLiteral("Failed"), [&] { return current; }));
  // The action has already started, so the check at the start has passed. This exercises the
  // second check, made when the failure is reported.
  current = false;
  answer.setException(std::runtime_error("late"));
  EXPECT_EQ(waitFor(result), std::nullopt);
  EXPECT_TRUE(snacks.empty());

  Promise<int> second;
  // No isCurrent is passed, so only the context can hold the snack back: runOrSnack keeps it in a
  // QPointer, which turns null when the page is destroyed.
  auto gone = engine::toFuture(runOrSnack(
      page.get(), [&] { return second.future(); }, QStringLiteral("Failed")));
  page.reset();
  second.setException(std::runtime_error("late"));
  EXPECT_EQ(waitFor(gone), std::nullopt);
  EXPECT_TRUE(snacks.empty());
}

// ---- pooledMap ------------------------------------------------------------------------------

TEST(PooledMap, ResultsFollowTheItemsWhateverOrderTheyFinishIn) {
  // calls[item] creates the promise when a worker asks for it, so the keys also show which items
  // have been started.
  std::map<int, Promise<QString>> calls;
  auto result = pooledMap(
      std::vector<int>{1, 2, 3}, [&](const int& item) { return calls[item].future(); }, 3);
  pumpEvents();
  ASSERT_EQ(calls.size(), 3u);
  // Answered in the order 3, 1, 2, while the result has to come out in the order of the items.
  calls[3].setValue(QStringLiteral("c"));
  calls[1].setValue(QStringLiteral("a"));
  calls[2].setValue(QStringLiteral("b"));
  EXPECT_EQ(waitFor(result), (std::vector<QString>{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
}

TEST(PooledMap, NeverRunsMoreThanTheLimitAtOnce) {
  for (int limit : {1, 2, 3}) {
    int inFlight = 0;
    int peak = 0;
    std::vector<int> started;
    auto square = [&](const int& item) -> QCoro::Task<int> {
      started.push_back(item);
      // Counts this call before comparing, so peak includes it.
      peak = std::max(peak, ++inFlight);
      // Suspends even with no delay, which lets the other workers start before this one is counted
      // out. Without it each call would end at once and peak would stay at 1.
      co_await engine::delay(std::chrono::milliseconds(0));
      --inFlight;
      co_return item* item;
    };
    auto result = pooledMap(std::vector<int>{1, 2, 3, 4, 5, 6, 7}, square, limit);
    EXPECT_EQ(waitFor(result), (std::vector<int>{1, 4, 9, 16, 25, 36, 49})) << limit;
    // Equality also shows that the limit is used in full, not merely respected.
    EXPECT_EQ(peak, limit);
    EXPECT_EQ(started, (std::vector<int>{1, 2, 3, 4, 5, 6, 7})) << "items are taken in list order";
  }
}

TEST(PooledMap, FailsWithTheFirstFailureOnceEveryWorkerHasEnded) {
  std::map<int, Promise<int>> calls;
  auto result = pooledMap(
      std::vector<int>{0, 1, 2, 3}, [&](const int& item) { return calls[item].future(); }, 2);
  pumpEvents();
  calls[0].setException(std::invalid_argument("first"));
  pumpEvents();
  // The failed worker has ended; the other one goes on taking items.
  EXPECT_FALSE(result.isFinished());
  // count looks without inserting; calls[2] would create the entry and spoil the check.
  EXPECT_EQ(calls.count(2), 0u);
  calls[1].setValue(1);
  pumpEvents();
  // Item 2 was taken by the worker that finished item 1, as the one that had item 0 is gone.
  ASSERT_EQ(calls.count(2), 1u);
  calls[2].setException(std::logic_error("second"));
  pumpEvents();
  // Every worker has failed: item 3 is never processed.
  EXPECT_EQ(calls.count(3), 0u);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return result.isFinished(); }));
  // The logic_error of item 2 came later and is not the one reported. It would not match here,
  // since invalid_argument is the derived type.
  EXPECT_THROW(result.result(), std::invalid_argument);
}

TEST(PooledMap, EmptyListAndLimits) {
  bool called = false;
  auto empty = pooledMap(std::vector<int>{}, [&](const int&) {
    called = true;
    return engine::makeReadyFuture(0);
  });
  // Checked without pumping: an empty list gives a finished future straight away.
  EXPECT_TRUE(empty.isFinished());
  EXPECT_TRUE(empty.result().empty());
  EXPECT_FALSE(called);

  EXPECT_EQ(pooledMapDefaultLimit(4), 2);  // ten items on four processors: two workers
  EXPECT_EQ(pooledMapDefaultLimit(1), 2);
  EXPECT_EQ(pooledMapDefaultLimit(12), 10);
  // The limit of 0 is refused by the call itself; a failure stored in the returned future would
  // not be seen here.
  EXPECT_THROW(pooledMap(
                   std::vector<int>{1}, [](const int& i) { return engine::makeReadyFuture(i); }, 0),
               std::invalid_argument);
}

// ---- Text forms ----------------------------------------------------------------------------------

TEST(HumanSize, DecimalUnitsWithCarry) {
  struct Case {
    quint64 bytes;
    const char* text;
  };
  // KB and MB show one decimal, GB two, and GB is the largest unit. The unit is chosen after
  // rounding: 999950 bytes are 999.95 KB, which would round to 1000.0, so they become 1.0 MB. The
  // tie at 2005000000 needs care, because the double nearest to 2.005 lies just below it and would
  // print as 2.00.
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1049, "1.0 KB"},
      {1050, "1.1 KB"},  // ties round upward
      {1536, "1.5 KB"},
      {999949, "999.9 KB"},
      {999950, "1.0 MB"},  // never "1000.0 KB"
      {1000000, "1.0 MB"},
      {1500000, "1.5 MB"},
      {999949999, "999.9 MB"},
      {999950000, "1.00 GB"},  // never "1000.0 MB"
      {2000000000, "2.00 GB"},
      {2004999999, "2.00 GB"},
      {2005000000, "2.01 GB"},
      {1234000000000, "1234.00 GB"},
      {std::numeric_limits<quint64>::max(), "18446744073.71 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
  // The second argument drops the space between number and unit.
  EXPECT_EQ(humanSize(1536, true), QStringLiteral("1.5KB"));
  EXPECT_EQ(humanSize(12, true), QStringLiteral("12B"));
}

TEST(HumanTime, LocalDateAndMinute) {
  // Built from local time, so the expected text holds in whatever time zone the test runs. The 41
  // seconds are cut off, not rounded up to 09:06.
  const qint64 ms = QDateTime(QDate(2025, 2, 3), QTime(9, 5, 41), Qt::LocalTime).toMSecsSinceEpoch();
  EXPECT_EQ(humanTime(ms, false), QStringLiteral("2025-02-03 09:05"));
  EXPECT_EQ(humanTime(ms, true), QStringLiteral("2025-02-03"));
  // Zero and negative times count as no time and give an empty text.
  EXPECT_EQ(humanTime(0, false), QString());
  EXPECT_EQ(humanTime(-5, true), QString());
}

// A name with bidirectional controls is drawn in the order it is stored:
// each character to the right of the one before it.
TEST(DisplayedName, BidiControlsCannotReorderAName) {
  struct Case {
    QString name;
    QString shown;
  };
  const QString fsi(QChar(0x2068));
  const QString pdi(QChar(0x2069));
  // A plain name stays as it is. A name with controls loses them and is wrapped in an isolate: the
  // right-to-left override in the second row would otherwise make "gpj.exe" read as "exe.jpg".
  const Case cases[] = {
      {QStringLiteral("holiday.jpg"), QStringLiteral("holiday.jpg")},
      {QStringLiteral("NAME-\u202Egpj.exe"), fsi + QStringLiteral("NAME-gpj.exe") + pdi},
      {QStringLiteral("a\u202Bb\u202Cc\u2067d\u2069\u200Fe\u061C"), fsi + QStringLiteral("abcde") + pdi},
      {QStringLiteral("\u2066x\u200E"), fsi + QStringLiteral("x") + pdi},
  };
  for (const Case& c : cases) {
    const QString shown = displayedName(c.name);
    EXPECT_EQ(shown, c.shown) << c.name.toStdString();
    QTextLayout layout(shown, QFont(QStringLiteral("DejaVu Sans"), 12));
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    // Leaves out the isolate marks at both ends, which have no width of their own. For
    // "NAME-gpj.exe" the text has 14 units, and the loop compares positions 1 to 12.
    const qsizetype first = shown.startsWith(fsi) ? 1 : 0;
    const qsizetype last = shown.size() - first;
    // cursorToX gives the edge where a character begins, so strictly growing values mean that
    // nothing is drawn right to left.
    for (qsizetype i = first + 1; i < last; ++i)
      EXPECT_LT(line.cursorToX(int(i - 1)), line.cursorToX(int(i))) << c.name.toStdString() << " at " << i;
  }
}

}  // namespace
}  // namespace orlimar
