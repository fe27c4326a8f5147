/*
 * Checks how results travel from a Promise to awaiting coroutines, then continuations, the
 * combinators and spawned tasks. Completion only queues the code that waits, so the tests look at
 * state right after setting a result, when nothing may have run yet, and again after turning the
 * event loop with pumpUntil, pumpEvents or waitFor. Timers use a FakeClock that moves only on
 * advance, which lets the time-out tests check exact limits without sleeping.
 */
#include "engine/async/combinators.h"
#include "engine/testkit/fake_clock.h"
#include "engine/async/future.h"
#include "engine/async/spawn.h"
#include "engine/testkit/testing.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <thread>

using namespace orlimar::engine;
using namespace std::chrono_literals;
using testkit::pumpEvents;
using testkit::pumpUntil;
using testkit::waitFor;

namespace {

struct Resumption {
  int value = 0;
  bool done = false;
  QThread* thread = nullptr;
};

// Starts at once and runs up to the first unfinished await, so callers can drop the returned task.
// It writes to r after resuming, so r must live until done is true; done is set last for that
// reason.
QCoro::Task<> awaitInto(Future<int> f, Resumption& r) {
  r.value = co_await f;
  r.thread = QThread::currentThread();
  r.done = true;
}

// Turns the outcome into text, so a test can compare the message an awaiter received instead of
// catching the exception itself.
QCoro::Task<QString> awaitError(Future<int> f) {
  try {
    co_await f;
  } catch (const std::exception& e) {
    co_return QString::fromUtf8(e.what());
  }
  co_return QStringLiteral("no error");
}

}  // namespace

TEST(Future, SeveralAwaitersResumeOnUiThreadAfterCompletionFromWorker) {
  Promise<int> promise;
  Resumption a, b;
  awaitInto(promise.future(), a);
  awaitInto(promise.future(), b);
  // The copied promise shares the result slot with the outer one, so the end of the worker does
  // not break the future.
  std::thread worker([promise]() mutable { promise.setValue(7); });
  // After the join the value is certainly set, so the next check proves that resumption waits for
  // the event loop and is not merely late.
  worker.join();
  EXPECT_FALSE(a.done);  // resumption is queued, never run inside setValue
  ASSERT_TRUE(pumpUntil([&] { return a.done && b.done; }));
  EXPECT_EQ(a.value, 7);
  EXPECT_EQ(b.value, 7);
  EXPECT_EQ(a.thread, QCoreApplication::instance()->thread());
  EXPECT_EQ(b.thread, QCoreApplication::instance()->thread());
}

TEST(Future, NotResumedSynchronouslyOnUiThreadEither) {
  Promise<int> promise;
  Resumption r;
  awaitInto(promise.future(), r);
  promise.setValue(1);
  EXPECT_FALSE(r.done);
  ASSERT_TRUE(pumpUntil([&] { return r.done; }));
}

TEST(Future, AwaitingAFinishedFutureContinuesAtOnce) {
  Resumption r;
  // The awaiter finds the future finished and never suspends, so r is filled before this call
  // returns and no event loop turn is needed.
  awaitInto(makeReadyFuture(5), r);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.value, 5);
}

TEST(Future, ExceptionReachesEveryAwaiterAndResult) {
  Promise<int> promise;
  // Both coroutines are already suspended on the same slot when the error is set, so each must get
  // its own rethrow of the one stored exception.
  auto first = toFuture(awaitError(promise.future()));
  auto second = toFuture(awaitError(promise.future()));
  EXPECT_TRUE(promise.setException(std::runtime_error("disk full")));
  EXPECT_FALSE(promise.setValue(3));  // the first result wins
  EXPECT_EQ(waitFor(first), "disk full");
  EXPECT_EQ(waitFor(second), "disk full");
  EXPECT_TRUE(promise.future().hasError());
  EXPECT_THROW(promise.future().result(), std::runtime_error);
}

TEST(Future, DroppedPromiseBreaksTheFuture) {
  Future<int> future;
  {
    Promise<int> promise;
    future = promise.future();
    { Promise<int> copy = promise; }  // copies share the slot; only the last one breaks it
    EXPECT_FALSE(future.isFinished());
  }
  // No event loop turn is needed: destroying the last promise copy stores the error directly. The
  // future itself holds only the result slot and does not keep the promise side alive.
  ASSERT_TRUE(future.isFinished());
  EXPECT_THROW(future.result(), BrokenPromiseException);
  EXPECT_EQ(waitFor(toFuture(awaitError(future))), "broken promise");
}

TEST(Future, IdentityIsTheSharedSlot) {
  Promise<int> p1, p2;
  Future<int> a = p1.future();
  Future<int> copy = a;
  EXPECT_EQ(a, copy);
  EXPECT_EQ(a, p1.future());
  EXPECT_FALSE(a == p2.future());
  EXPECT_FALSE(Future<int>().isValid());
  // An invalid future has no slot to ask, so even isFinished throws; only isValid, assignment and
  // comparison work on it.
  EXPECT_THROW(Future<int>().isFinished(), std::logic_error);
  EXPECT_THROW(a.result(), std::logic_error);  // not finished yet
}

TEST(Future, ThenRunsQueuedOnContextAndChains) {
  QObject context;
  Promise<int> promise;
  bool called = false;
  Future<QString> chained = promise.future().then(&context, [&](const Future<int>& f) {
    called = true;
    return QString::number(f.result() * 2);
  });
  promise.setValue(21);
  EXPECT_FALSE(called);
  // The callback doubles 21 and its return value finishes the chained future, which waitFor
  // reaches by running the queued call.
  EXPECT_EQ(waitFor(chained), "42");

  // This callback takes no argument, which then also accepts. The source is finished already, yet
  // the call is still queued, and the exception goes into the returned future.
  Future<void> failing = makeReadyFuture(1).then(&context, []() { throw std::runtime_error("boom"); });
  EXPECT_THROW(waitFor(failing), std::runtime_error);
}

TEST(Future, ThenOnDestroyedContextIsNeverCalled) {
  Promise<int> promise;
  bool called = false;
  Future<void> chained;
  {
    QObject context;
    chained = promise.future().then(&context, [&] { called = true; });
  }
  // Completion still posts the continuation, but the queued call finds the context gone and drops
  // it. That destroys the last copy of the chained promise, hence the BrokenPromiseException
  // below.
  promise.setValue(1);
  pumpEvents();
  EXPECT_FALSE(called);
  EXPECT_THROW(waitFor(chained), BrokenPromiseException);

  // Destroyed after completion but before the queued call ran.
  auto context = std::make_unique<QObject>();
  Future<void> late = makeReadyFuture(1).then(context.get(), [&] { called = true; });
  context.reset();
  pumpEvents();
  EXPECT_FALSE(called);
  EXPECT_THROW(waitFor(late), BrokenPromiseException);
}

TEST(Combinators, WhenAllKeepsOrderAndFailsOnFirstFailure) {
  Promise<int> a, b, c;
  auto all = whenAll(std::vector{a.future(), b.future(), c.future()});
  // Finishing in the order c, a, b shows that results follow the input positions: 1, 2, 3 and not
  // 3, 1, 2.
  c.setValue(3);
  a.setValue(1);
  EXPECT_FALSE(all.isFinished());
  b.setValue(2);
  EXPECT_EQ(waitFor(all), (std::vector{1, 2, 3}));

  Promise<int> d, e;
  auto failed = whenAll(std::vector{d.future(), e.future()});
  // d is still open here, so the failure has to come through without waiting for the other inputs.
  e.setException(std::runtime_error("second failed"));
  EXPECT_THROW(waitFor(failed), std::runtime_error);

  // With no inputs there is no completion to wait for, so the result must be an empty list and not
  // a future that never finishes.
  EXPECT_TRUE(waitFor(whenAll(std::vector<Future<int>>{})).empty());

  Promise<void> v1, v2;
  auto voids = whenAll(std::vector{v1.future(), v2.future()});
  v1.setValue();
  EXPECT_FALSE(voids.isFinished());
  v2.setValue();
  EXPECT_NO_THROW(waitFor(voids));
}

TEST(Combinators, RaceTakesTheFirstOutcome) {
  Promise<int> slow, fast;
  auto first = race(std::vector{slow.future(), fast.future()});
  fast.setValue(2);
  // Comes second although slow is first in the list, so the result 2 shows that time decides and
  // not position.
  slow.setValue(1);
  EXPECT_EQ(waitFor(first), 2);

  Promise<int> ok, bad;
  auto failed = race(std::vector{ok.future(), bad.future()});
  // A failure counts as an outcome too: it ends the race while ok is still open.
  bad.setException(std::runtime_error("lost"));
  EXPECT_THROW(waitFor(failed), std::runtime_error);

  EXPECT_THROW(waitFor(race(std::vector<Future<int>>{})), std::invalid_argument);
}

TEST(Combinators, WithTimeoutAndDelayOnFakeClock) {
  FakeClock clock;
  Promise<int> never;
  auto timed = withTimeout(never.future(), 2000ms, clock);
  // One millisecond short of the limit; the next advance makes 1999 + 1 = 2000 and fires the
  // time-out.
  clock.advance(1999ms);
  EXPECT_FALSE(timed.isFinished());
  clock.advance(1ms);
  try {
    waitFor(timed);
    FAIL() << "expected a time-out";
  } catch (const TimeoutException& e) {
    EXPECT_EQ(e.after(), 2000ms);
  }

  Promise<int> quick;
  auto answered = withTimeout(quick.future(), 2000ms, clock);
  quick.setValue(9);
  EXPECT_EQ(waitFor(answered), 9);
  EXPECT_EQ(clock.pendingTimers(), 0);  // the time-out timer was released
  // The clock moves from 2000 to 7000 ms, well past the 4000 ms at which this time-out would have
  // fired, and the answer stays 9.
  clock.advance(5000ms);
  EXPECT_EQ(waitFor(answered), 9);

  auto slept = delay(400ms, clock);
  clock.advance(399ms);
  EXPECT_FALSE(slept.isFinished());
  clock.advance(1ms);
  EXPECT_TRUE(slept.isFinished());

  Future<void> orphan;
  {
    FakeClock shortLived;
    orphan = delay(10ms, shortLived);
  }
  // An unfinished future would throw std::logic_error here, so this exception type shows that
  // destroying the clock finished the delay.
  EXPECT_THROW(orphan.result(), BrokenPromiseException);  // never hangs
}

namespace {

// Replaces the failure reporter for the life of the object and puts the earlier one back
// afterwards. The installed lambda holds this, so the object must stay in place until its
// destructor has run.
struct ReporterCapture {
  std::vector<std::pair<QString, QString>> reports;
  FailureReporter previous;
  ReporterCapture() {
    previous = setFailureReporter([this](const QString& label, std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        reports.emplace_back(label, QString::fromUtf8(ex.what()));
      }
    });
  }
  ~ReporterCapture() { setFailureReporter(previous); }
};

QCoro::Task<> failAfter(Future<void> gate) {
  co_await gate;
  throw std::runtime_error("write failed");
}

QCoro::Task<> guardedStep(QObject* owner, Future<void> gate, bool& touched) {
  // Made before the first await, while the owner still exists; the check after the await then
  // notices if the owner died in between.
  const Guard guard(owner);
  co_await gate;
  guard.check();
  touched = true;
}

}  // namespace

TEST(Spawn, FailureReachesTheReporterAndOwnerGoneIsQuiet) {
  ReporterCapture capture;
  QObject owner;
  Promise<void> gate;
  spawn(&owner, failAfter(gate.future()), QStringLiteral("settings.write"));
  // The gate is already open, so the task throws while spawn is still running. That is why "sync"
  // is reports[0] although it was spawned second.
  spawn(&owner, failAfter(makeReadyFuture()), QStringLiteral("sync"));
  ASSERT_EQ(capture.reports.size(), 1u);  // the synchronous failure is not lost either
  gate.setValue();
  ASSERT_TRUE(pumpUntil([&] { return capture.reports.size() == 2; }));
  EXPECT_EQ(capture.reports[0], std::make_pair(QStringLiteral("sync"), QStringLiteral("write failed")));
  EXPECT_EQ(capture.reports[1].first, "settings.write");

  bool touched = false;
  auto doomed = std::make_unique<QObject>();
  Promise<void> gate2;
  spawn(doomed.get(), guardedStep(doomed.get(), gate2.future(), touched), QStringLiteral("guarded"));
  // The task is suspended on gate2 at this point, so its owner dies mid-wait. Opening the gate
  // resumes it, and the count of 2 below shows that the early exit is not reported as a failure.
  doomed.reset();
  gate2.setValue();
  pumpEvents();
  EXPECT_FALSE(touched);
  EXPECT_EQ(capture.reports.size(), 2u);
}
