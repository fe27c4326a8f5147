// The runner's desktop lock cover driven by a fake source of system events,
// with App's end of the channel played by the test.
#include <gtest/gtest.h>

#include <QMainWindow>

#include <vector>

#include "engine/testkit/testing.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "security/desktop_lock_channel.h"
#include "window/desktop_lock_bridge.h"

namespace orlimar {
namespace {

using engine::BinaryMessenger;
using engine::MethodChannel;
using engine::Value;
using engine::testkit::pumpEvents;
using engine::testkit::waitFor;

// Drives the bridge through two messengers linked in memory: appSide records the "lock" numbers
// that reach App's end, and the bridge serves the platform end. The fake source belongs to the
// bridge but is also kept as a raw pointer, so firing it takes the same signal path as a system
// event. Tests then read the bridge's pending number, look for cover widgets by object name and
// answer "covered" by hand.
class FakeLockSignals final : public DesktopLockSignals {
 public:
  explicit FakeLockSignals(bool canListen) : canListen_(canListen) {}
  bool start() override { return listening_ = canListen_; }
  bool isListening() const override { return listening_; }
  void fire() { emit lockRequested(); }

 private:
  bool canListen_;
  bool listening_ = false;
};

struct LockBridgeFixture : ::testing::Test {
  BinaryMessenger app;
  BinaryMessenger platform;
  QMainWindow window;
  std::unique_ptr<MethodChannel> appSide;
  std::vector<std::int64_t> locks;  // "lock" calls App received
  // Borrowed from the bridge, which owns the fake. It dangles once the bridge is reset or replaced
  // other than through makeBridge, so it must not be fired after that.
  FakeLockSignals* source = nullptr;
  std::unique_ptr<DesktopLockBridge> bridge;

  void SetUp() override {
    BinaryMessenger::link(app, platform);
    window.setCentralWidget(new QWidget);
    window.resize(640, 480);
    window.show();
    appSide = std::make_unique<MethodChannel>(desktop_lock_channel::name.toString(), app);
    appSide->setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<Value> {
      if (call.method == QLatin1String("lock")) locks.push_back(call.arguments.toInt());
      co_return Value();
    });
    makeBridge(true);
  }

  void makeBridge(bool canListen) {
    // Destroys the old bridge and its fake before the new one is built on the same messenger;
    // plain assignment would build the new one first.
    bridge.reset();
    auto fake = std::make_unique<FakeLockSignals>(canListen);
    source = fake.get();
    bridge = std::make_unique<DesktopLockBridge>(&window, platform, std::move(fake));
  }

  Value call(const char* method, Value args = {}) {
    return waitFor(appSide->invokeMethod(QString::fromUtf8(method), std::move(args)));
  }
  // Searches all descendants by object name, so a second cover stacked on the first would show up
  // as 2.
  int covers() const {
    return window.centralWidget()->findChildren<QWidget*>(QStringLiteral("desktopLockCover")).size();
  }
};

TEST_F(LockBridgeFixture, LockCoversAtOnceAndOnlyTheLatestCoveredUncovers) {
  EXPECT_EQ(call("pending"), Value(std::int64_t{0}));

  source->fire();  // the screen locks …
  source->fire();  // … and then the machine sleeps
  EXPECT_EQ(bridge->pending(), 2);
  EXPECT_EQ(covers(), 1);
  QWidget* cover = bridge->cover();
  ASSERT_NE(cover, nullptr);
  EXPECT_TRUE(cover->isVisible());
  EXPECT_EQ(cover->geometry(), window.centralWidget()->rect());
  EXPECT_EQ(window.centralWidget()->childAt(10, 10), cover);
  // The cover was checked before any event ran, since it must appear synchronously; the "lock"
  // messages are looked at only after events are pumped.
  pumpEvents();
  EXPECT_EQ(locks, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(call("pending"), Value(std::int64_t{2}));

  // A late answer for the first event, and answers that are not a generation.
  EXPECT_EQ(call("covered", Value(std::int64_t{1})), Value());
  EXPECT_EQ(call("covered", Value(QStringLiteral("2"))), Value());
  EXPECT_EQ(call("covered"), Value());
  EXPECT_NE(bridge->cover(), nullptr);
  EXPECT_EQ(bridge->pending(), 2);

  // A whole double counts as a number: 2.0 matches pending generation 2, so the cover goes and
  // pending falls back to 0.
  EXPECT_EQ(call("covered", Value(2.0)), Value());
  EXPECT_EQ(bridge->cover(), nullptr);
  EXPECT_EQ(covers(), 0);
  EXPECT_EQ(call("pending"), Value(std::int64_t{0}));
}

TEST_F(LockBridgeFixture, CoverFollowsTheWindowSize) {
  source->fire();
  window.resize(900, 700);
  pumpEvents();
  ASSERT_NE(bridge->cover(), nullptr);
  EXPECT_EQ(bridge->cover()->geometry(), window.centralWidget()->rect());
}

TEST_F(LockBridgeFixture, WithoutContentStillCountsAndTellsApp) {
  auto* bare = new QMainWindow;
  bridge = std::make_unique<DesktopLockBridge>(bare, platform, std::make_unique<FakeLockSignals>(true));
  // The bridge holds the window in a QPointer, which turns null here instead of dangling. The lock
  // still gets number 1, just without a cover.
  delete bare;  // the window is gone
  bridge->lockNow();
  EXPECT_EQ(bridge->pending(), 1);
  EXPECT_EQ(bridge->cover(), nullptr);
  pumpEvents();
  EXPECT_EQ(locks, (std::vector<std::int64_t>{1}));
  call("covered", Value(std::int64_t{1}));
  EXPECT_EQ(bridge->pending(), 0);
}

TEST_F(LockBridgeFixture, PendingIsOnlyReportedWhileSystemEventsAreHeard) {
  makeBridge(false);
  // Null is kept apart from 0: 0 means that no lock is outstanding, null that the source could not
  // start listening.
  EXPECT_TRUE(call("pending").isNull());
  EXPECT_THROW(call("other"), engine::NotImplementedException);
}

TEST_F(LockBridgeFixture, GoneBridgeLeavesNoHandlerAndNoCover) {
  source->fire();
  // Lock 1 is still unanswered here, so the teardown itself has to remove the cover.
  bridge.reset();
  EXPECT_EQ(covers(), 0);
  EXPECT_THROW(call("pending"), engine::MissingHandlerException);
}

}  // namespace
}  // namespace orlimar
