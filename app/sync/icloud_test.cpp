// The iCloud channel client: how each operation turns the runner's answers
// and failures into its result, the error payload's decoding, and the whole
// client against the runner's own handler.
#include <gtest/gtest.h>

#include "engine/async/clock.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/testing.h"
#include "support/wait_until.h"
#include "sync/icloud.h"
#include "sync/icloud_channel.h"
#include "sync/sync_network.h"
#include "sync/sync_network_channel.h"
#include "window/icloud_channel.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace orlimar {
namespace {

using engine::Value;
using engine::testkit::pumpEvents;
using engine::testkit::waitFor;

// One entry of a report's errors list. The keys are spelled as literals here, so they have to stay
// equal to the domain and systemCode names in icloud_channel::key.
Value entry(const char* domain, qint64 code) { return Value::map({{"domain", domain}, {"systemCode", code}}); }
// Wraps entries as a full report. A map without this errors list is treated as the single entry
// itself, which is why the bare entry("Elsewhere", 1) below still decodes.
Value errors(Value::List list) { return Value::map({{"errors", Value(std::move(list))}}); }

// The choice goes by rank first and position second: the quota error wins from either end of the
// list, while 257 and 9, which rank equally, leave the first one standing. An entry that carries
// its own code keeps it even when its domain is unfamiliar.
TEST(ICloudPayload, KeepsTheMostTellingError) {
  // An empty systemCode means that the exception must carry none, not that the value is left
  // unchecked.
  struct Case {
    const char* name;
    Value payload;
    QString code;
    std::optional<qint64> systemCode;
  };
  const std::vector<Case> cases = {
      {"quota beats server, first", errors({entry("NSCocoaErrorDomain", 4354), entry("CKErrorDomain", 3)}),
       QStringLiteral("quotaExceeded"), 4354},
      {"quota beats server, last", errors({entry("CKErrorDomain", 3), entry("NSCocoaErrorDomain", 4354)}),
       QStringLiteral("quotaExceeded"), 4354},
      {"own code outranks unavailable",
       errors({Value::map({{"code", "unavailable"}}),
               Value::map({{"domain", "SomeDomain"}, {"systemCode", 7}, {"code", "busyVolume"}})}),
       QStringLiteral("busyVolume"), 7},
      {"equal ranks keep the first", errors({entry("NSCocoaErrorDomain", 257), entry("CKErrorDomain", 9)}),
       QStringLiteral("permissionDenied"), 257},
      {"disk full over file missing", errors({entry("NSCocoaErrorDomain", 260), entry("NSPOSIXErrorDomain", 28)}),
       QStringLiteral("deviceStorageFull"), 28},
      {"the map itself is the entry", Value::map({{"code", "accountUnavailable"}}),
       QStringLiteral("accountUnavailable"), std::nullopt},
      {"unknown domain without a code", entry("Elsewhere", 1), QStringLiteral("unknown"), 1},
      {"entries that are not maps", errors({Value(3), Value("x")}), QStringLiteral("unknown"), std::nullopt},
      {"not a map", Value(QStringLiteral("bad")), QStringLiteral("unknown"), std::nullopt},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which row failed.
  for (const Case& c : cases) {
    const ICloudSyncException e = ICloud::fromPayload(c.payload);
    EXPECT_EQ(e.code(), c.code) << c.name;
    EXPECT_EQ(e.systemCode(), c.systemCode) << c.name;
    // Decoding leaves the message empty in every case, even when the payload is plain text such as
    // "bad".
    EXPECT_FALSE(e.message()) << c.name;
  }
  // An absent message is printed as null, so the text has three fields whatever is missing.
  EXPECT_STREQ(ICloudSyncException(QStringLiteral("quotaExceeded"), 4354, std::nullopt).what(),
               "ICloudSyncException(quotaExceeded, 4354, null)");
}

// The runner's end played by the test: each method answers as `answer` says.
struct ScriptedRunner {
  // A value is returned, an error is thrown with the scripted value as its details, and never
  // leaves the call pending until the client's own time-out. Declining a call through
  // notImplemented is a separate case from having no handler at all.
  enum class Kind { value, error, never, notImplemented };
  struct Answer {
    Kind kind = Kind::value;
    Value value;
  };
  // Keyed by method name and read anew on each call, so a test can change an answer between calls
  // or while an operation is still polling.
  std::map<QString, Answer> answers;
  // Filled before the answer is chosen, so calls that fail or hang are recorded too.
  QStringList calls;
  std::unique_ptr<engine::MethodChannel> channel;
  // Shared by all calls scripted as never. No test completes it, so only a time-out on the
  // client's side ends such an operation.
  engine::Promise<Value> never;

  ScriptedRunner() {
    channel =
        std::make_unique<engine::MethodChannel>(icloud_channel::name.toString(), engine::BinaryMessenger::platform());
    // The handler captures this, so the runner must stay at the same address while its channel can
    // still deliver calls.
    channel->setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<Value> {
      calls << call.method;
      // The lookup inserts a default entry for a method that was not scripted, so such a call
      // succeeds with a null value instead of failing.
      const Answer answer = answers[call.method];
      switch (answer.kind) {
        case Kind::error:
          // The fixed code downloadFailed shows where a result came from: tests see it only when
          // the details name no error of their own.
          throw engine::PlatformException(QStringLiteral("downloadFailed"), QStringLiteral("no"), answer.value);
        case Kind::never:
          co_return co_await never.future();
        case Kind::notImplemented:
          throw engine::NotImplementedException();
        case Kind::value:
          break;
      }
      co_return answer.value;
    });
  }
};

// The network policy lets downloads through: a plain connected path.
struct ICloudClientFixture : ::testing::Test {
  engine::FakeClock clock;
  // Declared after clock because it refers to it; members are destroyed in reverse order, so it is
  // gone before the clock is.
  engine::ScopedClock scopedClock{clock};
  engine::MethodChannel network{sync_network_channel::name.toString(), engine::BinaryMessenger::platform()};
  void SetUp() override {
    // Unmetered, so downloads pass without allowMetered. Tests of the paused state replace this
    // handler.
    network.setMethodCallHandler([](engine::MethodCall) -> QCoro::Task<Value> {
      co_return Value::map({{"connected", true}, {"metered", false}});
    });
  }
  // Runs until finished, letting the fake time pass in steps.
  template<typename T>
  decltype(auto) settle(const engine::Future<T>& future) {
    // At most 200 steps of 100 ms, or 20 s of fake time, which outlasts the longest single limit
    // of 8 s and also a 3 s request followed by 8 s of polling.
    for (int i = 0; i < 200 && !future.isFinished(); ++i) {
      // Events run before the clock moves, so that a pending operation can handle its replies and
      // start its next timer first.
      pumpEvents();
      clock.advance(std::chrono::milliseconds(100));
    }
    return waitFor(future);
  }
  // Reduces an outcome to a string to compare: "none" for success, the stable code of a sync
  // error, "timeout" for a time-out that was passed on as it came. The general handler has to come
  // last, or it would take the specific exceptions.
  template<typename T>
  QString failure(const engine::Future<T>& future) {
    try {
      settle(future);
      return QStringLiteral("none");
    } catch (const ICloudSyncException& e) {
      return e.code();
    } catch (const engine::TimeoutException&) {
      return QStringLiteral("timeout");
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    }
  }
};

TEST_F(ICloudClientFixture, WithoutTheRunnersHandlerEverythingIsLocal) {
  const QString path = QStringLiteral("/nowhere/vault.pvlt");
  EXPECT_EQ(settle(ICloud::containerDir()), std::nullopt);
  // Even strict gives true, because a missing handler counts as a system without iCloud and not as
  // a failure.
  EXPECT_TRUE(settle(ICloud::isDownloaded(path, true)));
  EXPECT_FALSE(settle(ICloud::isUploaded(path)));
  EXPECT_EQ(settle(ICloud::downloadState(path)), std::nullopt);
  EXPECT_EQ(failure(ICloud::throwIfSyncFailed(path, true)), QStringLiteral("none"));
  // The strict download is the exception to the neutral answers: with nobody to ask, the request
  // itself has failed.
  EXPECT_EQ(failure(ICloud::download(path, false, true)), QStringLiteral("unavailable"));
  EXPECT_TRUE(settle(ICloud::downloadStatus(path))) << "answered by isDownloaded";
  EXPECT_TRUE(settle(ICloud::prepareUnlock(path, [] { return true; })));
}

TEST_F(ICloudClientFixture, EachOperationMapsTheRunnersFailures) {
  using K = ScriptedRunner::Kind;
  // One runner serves the whole test. Each call is settled before its answer is replaced, so the
  // steps do not affect each other.
  ScriptedRunner runner;
  const QString path = QStringLiteral("/c/orlimar_vault");
  const Value quota = errors({entry("NSCocoaErrorDomain", 4354)});

  // isDownloaded: null counts as true; failures only matter when strict.
  runner.answers[icloud_channel::method::isDownloaded.toString()] = {K::value, Value()};
  EXPECT_TRUE(settle(ICloud::isDownloaded(path)));
  runner.answers[icloud_channel::method::isDownloaded.toString()] = {K::never, {}};
  EXPECT_TRUE(settle(ICloud::isDownloaded(path)));
  // The same hanging call gave true above; strict lets the time-out through unchanged.
  EXPECT_EQ(failure(ICloud::isDownloaded(path, true)), QStringLiteral("timeout"));

  // isUploaded: only a true answer is true.
  runner.answers[icloud_channel::method::isUploaded.toString()] = {K::value, Value(QStringLiteral("true"))};
  // The text "true" is not a boolean, so it does not count as uploaded.
  EXPECT_FALSE(settle(ICloud::isUploaded(path)));
  runner.answers[icloud_channel::method::isUploaded.toString()] = {K::value, Value(true)};
  EXPECT_TRUE(settle(ICloud::isUploaded(path)));

  // download: the error's details decode when strict; ignored otherwise.
  runner.answers[icloud_channel::method::download.toString()] = {K::error, quota};
  // The code in the details wins over the exception's own downloadFailed, which shows only when
  // the details are null, as in the next step.
  EXPECT_EQ(failure(ICloud::download(path, false, true)), QStringLiteral("quotaExceeded"));
  EXPECT_EQ(failure(ICloud::download(path)), QStringLiteral("none"));
  runner.answers[icloud_channel::method::download.toString()] = {K::error, Value()};
  EXPECT_EQ(failure(ICloud::download(path, false, true)), QStringLiteral("downloadFailed"));
  runner.answers[icloud_channel::method::download.toString()] = {K::never, {}};
  // Here the time-out becomes a sync error with a stable code, unlike in isDownloaded and
  // downloadState, which pass it on.
  EXPECT_EQ(failure(ICloud::download(path, false, true)), QStringLiteral("unavailable"));

  // downloadState: a negative pending count means the runner could not count.
  runner.answers[icloud_channel::method::downloadState.toString()] = {
      K::value, Value::map({{"pending", 2}, {"ready", 5}, {"bytes", 900}})};
  // The fields initialise in the order bytes, pending, ready, which differs from the order in the
  // scripted map.
  EXPECT_EQ(settle(ICloud::downloadState(path)), (ICloudDownloadState{900, 2, 5}));
  runner.answers[icloud_channel::method::downloadState.toString()] = {
      K::value, Value::map({{"pending", -1}, {"ready", 0}, {"bytes", 0}})};
  EXPECT_EQ(failure(ICloud::downloadState(path)), QStringLiteral("unavailable"));
  runner.answers[icloud_channel::method::downloadState.toString()] = {K::value, Value()};
  EXPECT_EQ(settle(ICloud::downloadState(path)), std::nullopt);
  runner.answers[icloud_channel::method::downloadState.toString()] = {K::never, {}};
  EXPECT_EQ(failure(ICloud::downloadState(path)), QStringLiteral("timeout"));

  // downloadStatus: "ready", else the decoded payload.
  runner.answers[icloud_channel::method::downloadStatus.toString()] = {K::value, Value::map({{"ready", false}})};
  EXPECT_FALSE(settle(ICloud::downloadStatus(path)));
  runner.answers[icloud_channel::method::downloadStatus.toString()] = {K::value, quota};
  EXPECT_EQ(failure(ICloud::downloadStatus(path)), QStringLiteral("quotaExceeded"));
  runner.answers[icloud_channel::method::downloadStatus.toString()] = {K::value, Value()};
  EXPECT_EQ(failure(ICloud::downloadStatus(path)), QStringLiteral("unavailable"));
  runner.answers[icloud_channel::method::downloadStatus.toString()] = {K::error, quota};
  // The same quota payload decodes when it comes as an answer, but not as the details of an error
  // reply.
  EXPECT_EQ(failure(ICloud::downloadStatus(path)), QStringLiteral("unavailable"));

  // syncError: null is success, a map the folder's error, an error reply its code.
  runner.answers[icloud_channel::method::syncError.toString()] = {K::value, Value()};
  EXPECT_EQ(failure(ICloud::throwIfSyncFailed(path, false)), QStringLiteral("none"));
  runner.answers[icloud_channel::method::syncError.toString()] = {K::value, errors({entry("CKErrorDomain", 9)})};
  EXPECT_EQ(failure(ICloud::throwIfSyncFailed(path, true)), QStringLiteral("accountUnavailable"));
  runner.answers[icloud_channel::method::syncError.toString()] = {K::error, Value()};
  EXPECT_EQ(failure(ICloud::throwIfSyncFailed(path, true)), QStringLiteral("downloadFailed"));
  runner.answers[icloud_channel::method::syncError.toString()] = {K::never, {}};
  EXPECT_EQ(failure(ICloud::throwIfSyncFailed(path, true)), QStringLiteral("unavailable"));
  runner.answers[icloud_channel::method::syncError.toString()] = {K::notImplemented, {}};
  // Only success is ruled out; which failure arrives is left open.
  EXPECT_NE(failure(ICloud::throwIfSyncFailed(path, true)), QStringLiteral("none"));

  // containerDir: a path, else none.
  runner.answers[icloud_channel::method::containerDir.toString()] = {K::value, Value(QStringLiteral("/c"))};
  EXPECT_EQ(settle(ICloud::containerDir()), QStringLiteral("/c"));
  runner.answers[icloud_channel::method::containerDir.toString()] = {K::error, Value()};
  EXPECT_EQ(settle(ICloud::containerDir()), std::nullopt);
}

TEST_F(ICloudClientFixture, DownloadsWaitForTheNetworkPolicy) {
  using K = ScriptedRunner::Kind;
  ScriptedRunner runner;
  network.setMethodCallHandler([](engine::MethodCall) -> QCoro::Task<Value> {
    co_return Value::map({{"connected", true}, {"metered", true}});
  });
  // Set on the shared instance, so it applies to every policy check that follows, not just to the
  // next call.
  SyncNetwork::instance().setAllowMetered(false);
  // The pause reaches the caller although strict is off: only failures of the request itself are
  // ignored.
  EXPECT_THROW(settle(ICloud::download(QStringLiteral("/c/f"))), SyncNetworkPaused);
  EXPECT_FALSE(runner.calls.contains(icloud_channel::method::download.toString()));
  EXPECT_EQ(failure(ICloud::download(QStringLiteral("/c/f"), true)), QStringLiteral("none"));

  // downloadAll never fails and asks nothing while paused or stopped.
  settle(ICloud::downloadAll(false));
  settle(ICloud::downloadAll(true, [] { return false; }));
  // Has to be checked before the permitted calls below, since the list of calls only grows.
  EXPECT_FALSE(runner.calls.contains(icloud_channel::method::downloadAll.toString()));
  runner.answers[icloud_channel::method::downloadFolderChanges.toString()] = {K::error, Value()};
  settle(ICloud::downloadAll(true, {}, QStringLiteral("/c/orlimar_vault")));
  settle(ICloud::downloadAll(true));
  EXPECT_TRUE(runner.calls.contains(icloud_channel::method::downloadFolderChanges.toString()));
  EXPECT_TRUE(runner.calls.contains(icloud_channel::method::downloadAll.toString()));

  // prepareUnlock: a paused network means "not now".
  runner.answers[icloud_channel::method::isDownloaded.toString()] = {K::value, Value(false)};
  // The file must be scripted as not local, or prepareUnlock would return true before it reached
  // the network policy.
  EXPECT_FALSE(settle(ICloud::prepareUnlock(QStringLiteral("/c/f"), [] { return true; })));
}

TEST_F(ICloudClientFixture, PrepareUnlockPollsEightSecondsAndStopsWhenNoLongerCurrent) {
  using K = ScriptedRunner::Kind;
  ScriptedRunner runner;
  runner.answers[icloud_channel::method::isDownloaded.toString()] = {K::value, Value(false)};
  int waiting = 0;
  const auto start = clock.now();
  EXPECT_FALSE(settle(ICloud::prepareUnlock(
      QStringLiteral("/c/f"), [] { return true; }, [&] { ++waiting; })));
  EXPECT_EQ(waiting, 1);
  const auto polled = clock.now() - start;
  // The upper bound leaves 500 ms of slack because the fake clock moves in 100 ms steps.
  EXPECT_GE(polled, std::chrono::milliseconds(8000));
  EXPECT_LE(polled, std::chrono::milliseconds(8500));
  // One check before the request, then about one per 250 ms step.
  EXPECT_GE(runner.calls.count(QStringLiteral("isDownloaded")), 25);
  EXPECT_LE(runner.calls.count(QStringLiteral("isDownloaded")), 34);

  runner.calls.clear();
  bool current = true;
  const auto stopped = ICloud::prepareUnlock(QStringLiteral("/c/f"), [&] { return current; });
  pumpEvents();
  // The flag is captured by reference, so the pending operation sees the change the next time it
  // asks.
  current = false;
  EXPECT_FALSE(settle(stopped));
  EXPECT_LE(runner.calls.count(QStringLiteral("isDownloaded")), 2);

  // The file arrives during the polling.
  runner.calls.clear();
  const auto arrives = ICloud::prepareUnlock(QStringLiteral("/c/f"), [] { return true; });
  // Passes 2 s of the 8 s window, so the answer changes in the middle of the polling.
  for (int i = 0; i < 20; ++i) {
    pumpEvents();
    clock.advance(std::chrono::milliseconds(100));
  }
  runner.answers[icloud_channel::method::isDownloaded.toString()] = {K::value, Value(true)};
  EXPECT_TRUE(settle(arrives));
}

// The client against the runner's real handler on this machine (no container).
TEST_F(ICloudClientFixture, AgainstTheRunnersHandler) {
  engine::MethodChannel served(icloud_channel::name.toString(), engine::BinaryMessenger::platform());
  served.setMethodCallHandler(&handleICloudCall);
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("objects")));
  QFile file(dir.filePath(QStringLiteral("objects/a.pvf")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray(1234, 'x'));
  // Closing writes out the buffered bytes, so the handler finds the full 1234 on disk.
  file.close();

  // Waits without moving the fake clock. Advancing it as settle does could run the client into its
  // time-outs before the real handler has replied.
  const auto real = [&](auto future) {
    EXPECT_TRUE(testsupport::waitUntil([&] { return future.isFinished(); }));
    return future;
  };
  EXPECT_EQ(real(ICloud::containerDir()).result(), std::nullopt);
  EXPECT_TRUE(real(ICloud::isDownloaded(file.fileName(), true)).result());
  // One ready file of 1234 bytes and none pending: the file lies in the objects subfolder, so the
  // count goes below the given folder.
  EXPECT_EQ(real(ICloud::downloadState(dir.path())).result(), (ICloudDownloadState{1234, 0, 1}));
  EXPECT_EQ(failure(real(ICloud::throwIfSyncFailed(dir.path(), false))), QStringLiteral("none"));
  // The same folder passes when the container is not required; only required turns its absence
  // into an error.
  EXPECT_EQ(failure(real(ICloud::throwIfSyncFailed(dir.path(), true))), QStringLiteral("accountUnavailable"));
  // Nothing here can be fetched: the runner's error report decodes.
  EXPECT_EQ(failure(real(ICloud::download(file.fileName(), false, true))), QStringLiteral("fileUnavailable"));
  EXPECT_TRUE(real(ICloud::downloadStatus(file.fileName())).result());
}

}  // namespace
}  // namespace orlimar
