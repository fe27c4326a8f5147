/*
 * Exercises method channels and the messenger below them over two linked in-process ends. One end
 * installs handlers, the other sends calls, and waitFor() drives each reply to completion so that
 * its value or exception can be checked. The cases cover replies, errors, absent handlers,
 * handlers that suspend, registration order and the loss of a peer. Delivery is queued, so several
 * checks depend on being made before or after events are processed.
 */
#include "engine/testkit/testing.h"
#include "engine/channels/method_channel.h"

#include <gtest/gtest.h>

using namespace orlimar::engine;
using orlimar::engine::testkit::pumpEvents;
using orlimar::engine::testkit::waitFor;

namespace {

// Two linked ends, as App and the runner have.
struct Ends {
  BinaryMessenger app;
  BinaryMessenger platform;
  Ends() { BinaryMessenger::link(app, platform); }
};

// Returns a copy of the expected exception so its fields can be checked after the catch block
// ends. An exception of another type passes straight through, and a future that succeeds reaches
// the final throw; both fail the test.
template<typename E>
E failureOf(const Future<Value>& f) {
  try {
    waitFor(f);
  } catch (const E& e) {
    return e;
  }
  throw std::runtime_error("expected another failure");
}

}  // namespace

TEST(MethodChannel, CallsReachTheOtherEndAndRepliesComeBack) {
  Ends ends;
  MethodChannel runner(QStringLiteral("orlimar/distribution"), ends.platform);
  runner.setMethodCallHandler([](MethodCall call) -> QCoro::Task<Value> {
    if (call.method == "echo") co_return Value::map({{"got", call.arguments}});
    throw NotImplementedException();
  });
  MethodChannel app(QStringLiteral("orlimar/distribution"), ends.app);
  auto reply = app.invokeMethod(QStringLiteral("echo"), Value::list({1, "x"}));
  // Nothing has processed events since the call, so the reply cannot have arrived yet.
  EXPECT_FALSE(reply.isFinished());
  EXPECT_EQ(waitFor(reply), Value::map({{"got", Value::list({1, "x"})}}));

  // The handler throws without naming a channel or method, and the empty reply carries neither.
  // The calling side fills both in from its own call.
  auto ni = failureOf<NotImplementedException>(app.invokeMethod(QStringLiteral("other")));
  EXPECT_EQ(ni.channel(), "orlimar/distribution");
  EXPECT_EQ(ni.method(), "other");
}

TEST(MethodChannel, ErrorRepliesAndThrowingHandlers) {
  Ends ends;
  MethodChannel runner(QStringLiteral("orlimar/folder_access"), ends.platform);
  runner.setMethodCallHandler([](MethodCall call) -> QCoro::Task<Value> {
    if (call.method == "denied")
      throw PlatformException(QStringLiteral("denied"), QStringLiteral("no access"), Value::map({{"n", 1}}));
    if (call.method == "crash") throw std::runtime_error("bookmark is stale");
    co_return Value();
  });
  MethodChannel app(QStringLiteral("orlimar/folder_access"), ends.app);

  // Code, message and details travel in the error envelope, while the channel name is added by the
  // caller's end.
  auto denied = failureOf<PlatformException>(app.invokeMethod(QStringLiteral("denied")));
  EXPECT_EQ(denied.channel(), "orlimar/folder_access");
  EXPECT_EQ(denied.code(), "denied");
  EXPECT_EQ(denied.message(), "no access");
  EXPECT_EQ(denied.details(), Value::map({{"n", 1}}));

  // An ordinary exception has no code of its own, so answer() sends "error" together with the text
  // from what().
  auto crash = failureOf<PlatformException>(app.invokeMethod(QStringLiteral("crash")));
  EXPECT_EQ(crash.code(), "error");
  EXPECT_EQ(crash.message(), "bookmark is stale");
}

TEST(MethodChannel, MissingHandlerIsDistinctFromNotImplemented) {
  Ends ends;
  MethodChannel app(QStringLiteral("orlimar/location"), ends.app);
  // With no handler registered there is no envelope to decode: the byte future itself fails, and
  // invokeMethod() passes that exception on unchanged.
  auto missing = failureOf<MissingHandlerException>(app.invokeMethod(QStringLiteral("fix")));
  EXPECT_EQ(missing.channel(), "orlimar/location");

  {
    // The inner scope ends this channel's life while both messengers stay linked, so the later
    // failure comes from the removed handler and not from a lost peer.
    MethodChannel shortLived(QStringLiteral("orlimar/location"), ends.platform);
    shortLived.setMethodCallHandler([](MethodCall) -> QCoro::Task<Value> { co_return 1; });
    EXPECT_EQ(waitFor(app.invokeMethod(QStringLiteral("fix"))), Value(1));
  }
  // The destroyed channel took its handler with it.
  EXPECT_THROW(waitFor(app.invokeMethod(QStringLiteral("fix"))), MissingHandlerException);
}

TEST(MethodChannel, HandlersMayAwaitAndRunInBothDirections) {
  Ends ends;
  Promise<Value> gate;
  MethodChannel appSide(QStringLiteral("orlimar/video_compression"), ends.app);
  // A coroutine lambda reads its captures from the lambda object, not from its own frame. `gate`
  // survives the co_await because answer() holds the shared handler until the call is done.
  appSide.setMethodCallHandler([gate](MethodCall call) -> QCoro::Task<Value> {
    const Value extra = co_await gate.future();
    co_return Value::list({call.arguments, extra});
  });
  MethodChannel runnerSide(QStringLiteral("orlimar/video_compression"), ends.platform);
  runnerSide.setMethodCallHandler([](MethodCall) -> QCoro::Task<Value> { co_return "runner"; });

  auto progress = runnerSide.invokeMethod(QStringLiteral("progress"), 0.5);
  auto toRunner = appSide.invokeMethod(QStringLiteral("start"));
  // The runner's reply arrives while the app's handler is still suspended: calls in opposite
  // directions on one channel name do not block each other.
  EXPECT_EQ(waitFor(toRunner), Value("runner"));
  // Gives the progress call time to be delivered, so the next check shows a handler waiting on the
  // gate and not a message still in the queue.
  pumpEvents();
  EXPECT_FALSE(progress.isFinished());
  gate.setValue("later");
  EXPECT_EQ(waitFor(progress), Value::list({0.5, "later"}));
}

TEST(BinaryMessenger, HandlersRunQueuedAndChannelsKeepRegistrationOrder) {
  Ends ends;
  bool handled = false;
  // The id is kept for the stale removal below. The names are registered as b, a, c so that
  // alphabetical order would fail the check.
  const quint64 first = ends.platform.setMessageHandler(QStringLiteral("orlimar/b"), [&](const QByteArray& m) {
    handled = true;
    return makeReadyFuture(m + "!");
  });
  ends.platform.setMessageHandler(QStringLiteral("orlimar/a"),
                                  [](const QByteArray&) { return makeReadyFuture(QByteArray()); });
  // Throws directly instead of returning a failed future; the sender still receives the exception
  // through its reply.
  ends.platform.setMessageHandler(QStringLiteral("orlimar/c"), [](const QByteArray&) -> Future<QByteArray> {
    throw std::runtime_error("handler threw");
  });
  EXPECT_EQ(ends.platform.registeredChannels(),
            (QStringList{QStringLiteral("orlimar/b"), QStringLiteral("orlimar/a"), QStringLiteral("orlimar/c")}));
  EXPECT_TRUE(ends.app.registeredChannels().isEmpty());

  auto reply = ends.app.send(QStringLiteral("orlimar/b"), "hi");
  EXPECT_FALSE(handled);  // never inside send()
  EXPECT_EQ(waitFor(reply), QByteArray("hi!"));
  EXPECT_THROW(waitFor(ends.app.send(QStringLiteral("orlimar/c"), {})), std::runtime_error);

  // Replacing keeps the place; a stale id does not remove the newer handler.
  ends.platform.setMessageHandler(QStringLiteral("orlimar/b"),
                                  [](const QByteArray&) { return makeReadyFuture(QByteArray("new")); });
  // `first` belongs to the replaced handler, so this call must leave the new one in place.
  ends.platform.removeMessageHandler(QStringLiteral("orlimar/b"), first);
  EXPECT_EQ(waitFor(ends.app.send(QStringLiteral("orlimar/b"), {})), QByteArray("new"));
  // An empty function unregisters the channel, which leaves b and c in their earlier order.
  ends.platform.setMessageHandler(QStringLiteral("orlimar/a"), {});
  EXPECT_EQ(ends.platform.registeredChannels(),
            (QStringList{QStringLiteral("orlimar/b"), QStringLiteral("orlimar/c")}));
}

TEST(BinaryMessenger, UnlinkedPeerAnswersMissingHandler) {
  BinaryMessenger app;
  // Declared outside the block so the reply outlives the platform end.
  Future<QByteArray> reply;
  {
    BinaryMessenger platform;
    BinaryMessenger::link(app, platform);
    platform.setMessageHandler(QStringLiteral("x"), [](const QByteArray&) { return makeReadyFuture(QByteArray("y")); });
    // The message is only queued here. The platform end is destroyed before events run, so its
    // handler never answers and the pending reply fails instead of hanging.
    reply = app.send(QStringLiteral("x"), {});
  }
  EXPECT_THROW(waitFor(reply), MissingHandlerException);
}
