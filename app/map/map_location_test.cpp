// Device location over "orlimar/location": the shared fix, the replies it accepts, the missing
// runner, and the capture-location card's states as the runner answers.

#include "map/location.h"

#include <gtest/gtest.h>

#include <QLabel>

#include "engine/channels/method_channel.h"
#include "engine/testkit/testing.h"
#include "l10n/app_localizations.h"
#include "settings/settings.h"
#include "shell/feedback/action_feedback.h"
#include "vault/testkit/vault_test_support.h"

namespace orlimar {
namespace {

using engine::Value;
using engine::testkit::pumpEvents;
using engine::testkit::waitFor;

// The runner's end of the channel, answering as the test says.
struct FakeLocationRunner {
  engine::MethodChannel channel{OrLocation::kChannel, engine::BinaryMessenger::platform()};
  QStringList calls;
  // Null unless a test sets it, so by default the runner grants access yet has no position to
  // give.
  Value fixReply;
  Value statusReply = "granted";
  Value settingsReply = true;
  // While this holds a promise, "fix" stays unanswered until the test sets its value, which lets a
  // test act in the middle of a request.
  std::optional<engine::Promise<Value>> heldFix;

  FakeLocationRunner() {
    channel.setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<Value> {
      // Logged before any waiting, so a held call counts as well.
      calls << call.method;
      if (call.method == location_channel::method::fix) {
        if (heldFix) {
          auto f = heldFix->future();
          co_return co_await f;
        }
        co_return Value(fixReply);  // a copy: the handler's value is moved out
      }
      if (call.method == location_channel::method::status) co_return Value(statusReply);
      if (call.method == location_channel::method::openSettings) co_return Value(settingsReply);
      throw engine::NotImplementedException();
    });
  }
};

// A fix() made while another is outstanding returns the same future, and the runner hears one
// call. Once that call is answered nothing is kept: the next fix() makes a second call and gets
// the new position.
TEST(OrLocation, ConcurrentFixesShareOneCall) {
  FakeLocationRunner runner;
  runner.heldFix = engine::Promise<Value>();
  auto a = OrLocation::fix();
  auto b = OrLocation::fix();
  EXPECT_TRUE(a == b);
  pumpEvents();
  runner.heldFix->setValue(Value::list({48858400, 2294500}));
  EXPECT_EQ(waitFor(a), (MicroDegrees{48858400, 2294500}));
  EXPECT_EQ(runner.calls, QStringList{"fix"});
  // The next fix asks again.
  runner.heldFix.reset();
  runner.fixReply = Value::list({1, 2});
  EXPECT_EQ(waitFor(OrLocation::fix()), (MicroDegrees{1, 2}));
  EXPECT_EQ(runner.calls.size(), 2);
}

// The replies are, in turn, a third element, a fraction, a number sent as text, null, a bare
// string and a list that is too short. Each yields an empty result, not an error.
TEST(OrLocation, RepliesOtherThanTwoIntegersAreNoFix) {
  FakeLocationRunner runner;
  const Value replies[] = {Value::list({1, 2, 30}), Value::list({1.5, 2}), Value::list({"1", 2}), Value(), Value("x"),
                           Value::list({1})};
  for (const Value& reply : replies) {
    SCOPED_TRACE(reply.debugString().toStdString());
    runner.fixReply = reply;
    EXPECT_EQ(waitFor(OrLocation::fix()), std::nullopt);
  }
}

// The three known texts map to their own values; another text, null or a number falls back to
// unknown. For openSettings() the text "yes" does not count as true.
TEST(OrLocation, PermissionTexts) {
  FakeLocationRunner runner;
  const std::pair<Value, LocationPermission> cases[] = {
      {"notDetermined", LocationPermission::notDetermined},
      {"denied", LocationPermission::denied},
      {"granted", LocationPermission::granted},
      {"restricted", LocationPermission::unknown},
      {Value(), LocationPermission::unknown},
      {Value(3), LocationPermission::unknown},
  };
  for (const auto& [reply, permission] : cases) {
    runner.statusReply = reply;
    EXPECT_EQ(waitFor(OrLocation::permission()), permission) << reply.debugString().toStdString();
  }
  runner.settingsReply = Value("yes");
  EXPECT_FALSE(waitFor(OrLocation::openSettings()));
}

// No fake is declared here, so nothing answers the channel. The calls must still complete with
// their fallback values instead of throwing.
TEST(OrLocation, WithoutARunnerNothingFails) {
  EXPECT_EQ(waitFor(OrLocation::fix()), std::nullopt);
  EXPECT_EQ(waitFor(OrLocation::status()), QStringLiteral("unknown"));
  EXPECT_EQ(waitFor(OrLocation::permission()), LocationPermission::unknown);
  EXPECT_FALSE(waitFor(OrLocation::openSettings()));
}

TEST(LocationAccessController, TurningOffDuringARequestDropsItsResult) {
  FakeLocationRunner runner;
  runner.heldFix = engine::Promise<Value>();
  LocationAccessController c;
  // Enabling does not call the runner by itself: the log at the end holds just the "fix" from
  // request().
  c.setEnabled(true);
  auto asked = c.request();
  EXPECT_TRUE(c.requesting());
  EXPECT_TRUE(c.userActed());
  pumpEvents();
  c.setEnabled(false);
  // A null fix would normally end as unavailable, as the next test shows. Here it arrives after
  // the switch went off and must leave no trace in the controller.
  runner.heldFix->setValue(Value());
  waitFor(asked);
  pumpEvents();
  EXPECT_FALSE(c.requesting());
  EXPECT_FALSE(c.fixUnavailable());
  EXPECT_EQ(c.permission(), LocationPermission::unknown);
  EXPECT_EQ(runner.calls, QStringList{"fix"});  // no check after the late answer
}

TEST(LocationAccessController, GrantedWithoutAPositionIsUnavailable) {
  FakeLocationRunner runner;
  LocationAccessController c;
  c.setEnabled(true);
  // The fake's defaults apply: status "granted" and a null fix. That pair sets fixUnavailable(),
  // and a later request that does get a position clears it.
  waitFor(c.request());
  EXPECT_EQ(c.permission(), LocationPermission::granted);
  EXPECT_TRUE(c.fixUnavailable());
  runner.fixReply = Value::list({1, 2});
  waitFor(c.request());
  EXPECT_FALSE(c.fixUnavailable());
}

// ---- The card

class CaptureCard : public ::testing::Test {
 protected:
  std::shared_ptr<testing::MemoryPreferences> prefs = std::make_shared<testing::MemoryPreferences>();
  std::unique_ptr<SettingsController> settings;
  // Declared after settings and so destroyed before it; the card, a child of host, never outlives
  // the controller it reads.
  QWidget host;
  CaptureLocationStatus* card = nullptr;

  // Preferences are written before the controller and the card are built, so both start from them.
  // A fake runner has to exist, with its replies set, before this call, because the card may ask
  // while it settles.
  void make(bool capture, bool record = true) {
    prefs->values[QStringLiteral("captureGeo")] = capture;
    prefs->values[QStringLiteral("geoIndexEnabled")] = record;
    settings = std::make_unique<SettingsController>(prefs);
    SettingsScope::provide(&host, settings.get());
    card = new CaptureLocationStatus(&host);
    host.show();
    settle();
  }
  // Takes the scope off host while the controller is still alive.
  void TearDown() override { SettingsScope::provide(&host, nullptr); }

  // Null when the card has no notice at all; findChild also finds hidden widgets, so null means
  // gone, not merely invisible.
  VaultFeedbackCard* notice() { return host.findChild<VaultFeedbackCard*>(QStringLiteral("capture-location-access")); }
  // Until the card has heard every answer.
  void settle() {
    auto& c = card->controller();
    engine::testkit::pumpUntil([&] { return !c.checking() && !c.requesting() && !c.openingSettings(); });
    pumpEvents();
  }
  QString noticeText() {
    auto* n = notice();
    return n ? n->fields().message : QString();
  }
  // Pumps until the card shows the notice (bounded); the answers take a few turns.
  bool shows(const QString& message) {
    engine::testkit::pumpUntil([&] { return noticeText() == message; });
    // Compared again because the pumping may have stopped at its bound without the message
    // appearing.
    return noticeText() == message;
  }
};

TEST_F(CaptureCard, WithoutARunnerShowsUnknownThenSettingsFailed) {
  make(true);
  const auto& t = AppLocalizations::current();
  EXPECT_TRUE(shows(t.captureGeoPermissionUnknown())) << noticeText().toStdString();
  // With nobody to open the settings, the failure replaces the permission notice and takes the
  // error tone.
  card->controller().openSettings();
  EXPECT_TRUE(shows(t.captureGeoSettingsFailed())) << noticeText().toStdString();
  EXPECT_EQ(notice()->fields().tone, VaultFeedbackTone::error);
}

TEST_F(CaptureCard, FollowsThePermission) {
  FakeLocationRunner runner;
  const auto& t = AppLocalizations::current();
  runner.statusReply = "denied";
  make(true);
  EXPECT_TRUE(shows(t.captureGeoPermissionDenied())) << noticeText().toStdString();
  EXPECT_EQ(notice()->fields().actionLabel, t.captureGeoSystemSettings());

  runner.statusReply = "notDetermined";
  // Changing the fake's reply does not reach the card by itself; refresh() asks the runner again.
  waitFor(card->controller().refresh());
  EXPECT_TRUE(shows(t.captureGeoPermissionNeeded())) << noticeText().toStdString();

  // Back from the system settings with access granted.
  runner.statusReply = "granted";
  waitFor(card->controller().refresh());
  settle();
  EXPECT_EQ(notice(), nullptr);
  auto* granted = host.findChild<QLabel*>(QStringLiteral("capture-location-granted"));
  ASSERT_NE(granted, nullptr);
  EXPECT_EQ(granted->text(), t.captureGeoPermissionGranted());
}

TEST_F(CaptureCard, HiddenWhileCapturingLocationsIsOff) {
  FakeLocationRunner runner;
  make(false);
  EXPECT_FALSE(card->isVisible());
  EXPECT_EQ(notice(), nullptr);
  // The runner is there just to show that a switched-off card asks it nothing.
  EXPECT_TRUE(runner.calls.isEmpty());
}

}  // namespace
}  // namespace orlimar
