/*
 * Checks when listeners hear something, and when they stop, for value notifiers, event streams and
 * generation tokens. A notifier calls its listeners inside setValue, and a stream with an active
 * listener delivers inside add. Events buffered before listen() wait for a queued call, so those
 * tests run pumpEvents before they look at the results. Subscriptions are kept in locals because
 * destroying one cancels it.
 */
#include "engine/async/event_stream.h"
#include "engine/async/gen.h"
#include "engine/async/spawn.h"
#include "engine/testkit/testing.h"
#include "engine/async/value_notifier.h"

#include <gtest/gtest.h>

using namespace orlimar::engine;
using testkit::pumpEvents;

// An equal value makes setValue answer false without calling anyone. The last change, to "c", is
// stored but unheard because cancelling has already erased the entry, so `heard` holds a single
// "b".
TEST(ValueNotifier, NotifiesOnlyRealChanges) {
  ValueNotifier<QString> name(QStringLiteral("a"));
  std::vector<QString> heard;
  auto sub = name.listen([&](const QString& v) { heard.push_back(v); });
  EXPECT_FALSE(name.setValue(QStringLiteral("a")));
  EXPECT_TRUE(name.setValue(QStringLiteral("b")));
  EXPECT_FALSE(name.setValue(QStringLiteral("b")));
  sub.cancel();
  name.setValue(QStringLiteral("c"));
  EXPECT_EQ(heard, std::vector<QString>{QStringLiteral("b")});
  EXPECT_EQ(name.listenerCount(), 0u);
}

// notify() walks a snapshot that still contains the second entry, but looks each id up in the live
// list before calling it. The cancel made by the first listener therefore takes effect in the same
// round.
TEST(ValueNotifier, ListenerRemovedDuringNotificationIsSkipped) {
  ValueNotifier<int> n(0);
  std::vector<std::string> calls;
  Subscription second;
  auto first = n.listen([&](const int&) {
    calls.push_back("first");
    second.cancel();
  });
  second = n.listen([&](const int&) { calls.push_back("second"); });
  n.setValue(1);
  EXPECT_EQ(calls, std::vector<std::string>{"first"});

  Subscription outlives;
  {
    ValueNotifier<int> shortLived(0);
    // The cancel function holds only a weak pointer to the notifier's core, so after the scope has
    // ended it finds nothing to erase.
    outlives = shortLived.listen([](const int&) {});
  }
  outlives.cancel();  // safe after the notifier is gone
}

TEST(EventStream, BuffersUntilListenedThenDeliversInOrderAndCloses) {
  StreamController<int> controller;
  controller.add(1);
  controller.add(2);
  std::vector<int> events;
  bool done = false;
  auto sub = controller.stream().listen([&](const int& e) { events.push_back(e); }, {}, [&] { done = true; });
  EXPECT_TRUE(events.empty());  // buffered events arrive by a queued call
  controller.add(3);            // keeps its place behind the buffer
  controller.close();
  // After close() an event is refused even though the end itself has not been delivered yet, so 4
  // is missing below.
  EXPECT_FALSE(controller.add(4));
  pumpEvents();
  EXPECT_EQ(events, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(done);

  controller.close();  // ending twice is harmless
  EXPECT_THROW(controller.stream().listen([](const int&) {}), std::logic_error);
}

// An error and a normal end exclude each other: once the error has been delivered, the close()
// that follows has no effect and `done` stays false.
TEST(EventStream, ErrorEndsTheStream) {
  StreamController<int> controller;
  std::vector<int> events;
  QString error;
  bool done = false;
  auto sub = controller.stream().listen([&](const int& e) { events.push_back(e); },
                                        [&](std::exception_ptr e) {
                                          try {
                                            std::rethrow_exception(e);
                                          } catch (const std::exception& ex) {
                                            error = QString::fromUtf8(ex.what());
                                          }
                                        },
                                        [&] { done = true; });
  controller.add(1);  // delivered at once while listening
  EXPECT_EQ(events, std::vector<int>{1});
  controller.addError(std::runtime_error("native failure"));
  controller.close();
  EXPECT_EQ(error, "native failure");
  EXPECT_FALSE(done);
}

TEST(EventStream, UnhandledErrorReachesTheFailureReporter) {
  QString reported;
  // The reporter is global to the process and this one refers to a local, so the previous reporter
  // must be put back before the test returns.
  auto previous = setFailureReporter([&](const QString& label, std::exception_ptr) { reported = label; });
  {
    StreamController<int> controller;
    auto sub = controller.stream().listen([](const int&) {});
    controller.addError(std::runtime_error("x"));
  }
  setFailureReporter(previous);
  EXPECT_EQ(reported, "event stream");
}

TEST(EventStream, CancelStopsDeliveryAndTellsTheProducer) {
  StreamController<int> controller;
  int cancels = 0;
  controller.setOnCancel([&] { ++cancels; });
  std::vector<int> events;
  Subscription sub;
  sub = controller.stream().listen([&](const int& e) {
    events.push_back(e);
    if (e == 2) sub.cancel();  // cancelling from inside the listener
  });
  controller.add(1);
  controller.add(2);
  // Once the listener has cancelled, an event is refused, not buffered as it would be before the
  // first listen().
  EXPECT_FALSE(controller.add(3));
  EXPECT_EQ(events, (std::vector<int>{1, 2}));
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(controller.hasListener());

  // Cancelling after the end does not call onCancel.
  StreamController<int> ended;
  int endedCancels = 0;
  ended.setOnCancel([&] { ++endedCancels; });
  auto s = ended.stream().listen([](const int&) {});
  ended.close();
  s.cancel();
  EXPECT_EQ(endedCancels, 0);
}

// The controller's destructor ends the stream as close() does, and at once: `done` is checked
// without pumping events. `sub` must outlive the controller, or it would be cancelled before the
// end.
TEST(EventStream, DestroyedControllerClosesTheStream) {
  bool done = false;
  Subscription sub;
  {
    StreamController<int> controller;
    sub = controller.stream().listen([](const int&) {}, {}, [&] { done = true; });
  }
  EXPECT_TRUE(done);
}

TEST(EventStream, EndedStreamListenedToAsATemporaryKeepsItsEnd) {
  // Nothing but the temporary stream owns the state once listen() returns:
  // the queued delivery must still hand over the events and the end.
  std::vector<int> events;
  bool done = false;
  QString error;
  bool cancelledGotAnything = false;
  Subscription closed, failed, cancelled;
  {
    StreamController<int> controller;
    controller.add(1);
    controller.close();
    closed = controller.stream().listen([&](const int& e) { events.push_back(e); }, {}, [&] { done = true; });
  }
  {
    StreamController<int> controller;
    controller.addError(std::runtime_error("ended early"));
    failed = controller.stream().listen([](const int&) {},
                                        [&](std::exception_ptr e) {
                                          try {
                                            std::rethrow_exception(e);
                                          } catch (const std::exception& ex) {
                                            error = QString::fromUtf8(ex.what());
                                          }
                                        });
  }
  {
    StreamController<int> controller;
    controller.add(2);
    controller.close();
    cancelled = controller.stream().listen([&](const int&) { cancelledGotAnything = true; }, {},
                                           [&] { cancelledGotAnything = true; });
  }
  // The delivery is already queued at this point; cancelling must still suppress both the event
  // and the end.
  cancelled.cancel();  // before the queued delivery runs
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(done);
  pumpEvents();
  EXPECT_EQ(events, std::vector<int>{1});
  EXPECT_TRUE(done);
  EXPECT_EQ(error, "ended early");
  EXPECT_FALSE(cancelledGotAnything);
}

// The tokens are 1 and 2: after the second next() the counter no longer equals the first.
TEST(Gen, OnlyTheLatestTokenIsCurrent) {
  Gen gen;
  const auto first = gen.next();
  EXPECT_TRUE(gen.isCurrent(first));
  const auto second = gen.next();
  EXPECT_FALSE(gen.isCurrent(first));
  EXPECT_TRUE(gen.isCurrent(second));
}
