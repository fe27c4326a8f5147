// The security setting tiles over a settings controller whose preference
// store acknowledges or refuses writes as each test says.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "engine/testkit/testing.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "security/security_hooks.h"
#include "security/security_tiles.h"
#include "settings/key_value_store.h"
#include "settings/settings.h"
#include "settings/testkit/memory_store.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/action_sheet.h"

namespace orlimar {
namespace {

using engine::testkit::pumpEvents;

// The settings page sits on a real navigator because the tiles ask whether their route is the
// current one: cover() and uncover() change that answer. Tests steer the outcome of a write
// through store_ and read the attempts back from store_->writes.
class SecurityTiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The controller shares store_ with the fixture, so a test can change refuse or held between
    // two writes of the same controller.
    settings_ = std::make_unique<SettingsController>(store_);
    window_ = new QWidget;
    window_->resize(480, 720);
    navigator_ = new engine::Navigator(window_);
    navigator_->setGeometry(window_->rect());
    page_ = new QWidget;
    // The tiles find their controller through the scope, so it is provided on the page before
    // add() puts a tile there.
    SettingsScope::provide(page_, settings_.get());
    layout_ = new QVBoxLayout(page_);
    navigator_->push(engine::fadeThrough(page_));
    navigator_->finishAnimations();
    window_->show();
  }
  // Runs before the fixture's members are destroyed, so the tiles under the window go while
  // settings_ and the fallback_ list their callbacks append to still exist.
  void TearDown() override { delete window_; }

  // Tile is named by the caller and Kind is deduced from the argument, so one helper serves both
  // tile classes.
  template<typename Tile, typename Kind>
  Tile* add(Kind kind) {
    auto* tile = new Tile(kind, [this](const QString& m) { fallback_ << m; });
    layout_->addWidget(tile);
    pumpEvents();
    return tile;
  }
  // Another page over the settings page.
  void cover() {
    navigator_->push(engine::fadeThrough(new QWidget));
    navigator_->finishAnimations();
  }
  void uncover() {
    navigator_->pop();
    navigator_->finishAnimations();
  }
  // Asks about the widget relative to its window: true when neither it nor a parent below the
  // window is hidden, whatever the state of the window itself.
  static bool shown(QWidget* w) { return w->isVisibleTo(w->window()); }

  // Declared first, so English is in force before the other members are built and until after they
  // are gone; the literal "After 5 min" depends on it.
  LocaleScope locale_{QStringList{QStringLiteral("en")}};
  std::shared_ptr<testing::MemoryStore> store_ = std::make_shared<testing::MemoryStore>();
  std::unique_ptr<SettingsController> settings_;
  QWidget* window_ = nullptr;
  engine::Navigator* navigator_ = nullptr;
  QWidget* page_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
  // Messages the tiles handed to the page's fallback, in order; empty means that every failure so
  // far stayed inline.
  QStringList fallback_;
};

// The same number can read differently by kind: 60 is autoLockMinutes(1) for auto-lock but
// minutesValue(1) for verification.
TEST_F(SecurityTiles, LabelsEveryOfferedValue) {
  const AppLocalizations& t = AppLocalizations::current();
  struct Case {
    SecurityTimingKind kind;
    int seconds;
    QString label;
  };
  const Case cases[] = {
      {SecurityTimingKind::autoLock, -1, t.autoLockNever()},
      {SecurityTimingKind::autoLock, 0, t.autoLockImmediate()},
      {SecurityTimingKind::autoLock, 60, t.autoLockMinutes(1)},
      {SecurityTimingKind::autoLock, 300, t.autoLockMinutes(5)},
      {SecurityTimingKind::verification, 30, t.intervalSeconds(30)},
      {SecurityTimingKind::verification, 60, t.minutesValue(1)},
      {SecurityTimingKind::verification, 600, t.minutesValue(10)},
      {SecurityTimingKind::reveal, 10, t.intervalSeconds(10)},
      {SecurityTimingKind::reveal, 120, t.minutesValue(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(securityTimingLabel(c.kind, c.seconds), c.label);
  }
  // The cases above compare with the same localization table; this literal pins the actual English
  // text once.
  EXPECT_EQ(t.autoLockMinutes(5), QStringLiteral("After 5 min"));
  // The order is part of the contract, as the sheet's entries follow it: entry 2 of verification
  // is 120.
  EXPECT_EQ(securityTimingValues(SecurityTimingKind::autoLock), (std::vector<int>{-1, 0, 60, 300}));
  EXPECT_EQ(securityTimingValues(SecurityTimingKind::verification), (std::vector<int>{30, 60, 120, 300, 600}));
  EXPECT_EQ(securityTimingValues(SecurityTimingKind::reveal), (std::vector<int>{10, 15, 30, 60, 120}));
}

TEST_F(SecurityTiles, TheSheetWritesTheChosenValueEvenWhenItIsTheCurrentOne) {
  auto* tile = add<SecurityTimingSettingTile>(SecurityTimingKind::verification);
  QTest::mouseClick(tile->row(), Qt::LeftButton);
  navigator_->finishAnimations();
  pumpEvents();
  auto* sheet = window_->findChild<VaultActionSheet*>();
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(tile->isSheetOpen());
  tile->open();  // a second sheet is refused
  pumpEvents();
  EXPECT_EQ(window_->findChildren<VaultActionSheet*>().size(), 1);
  // An assertion rather than an expectation, since the next lines index into the entries.
  ASSERT_EQ(sheet->entries().size(), 5u);
  EXPECT_EQ(sheet->entries()[2].selected, std::optional<bool>(true));  // 120 s, the default
  EXPECT_EQ(sheet->entries()[0].selected, std::optional<bool>(false));

  sheet->activate(2, false);
  navigator_->finishAnimations();
  // Both flags are needed: isApplying() is also false while the sheet is still open and nothing
  // has been written yet.
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !tile->isSheetOpen() && !tile->isApplying(); }));
  // Exactly one write, although 120 was already the current value: choosing it again is not
  // skipped.
  EXPECT_EQ(store_->writes, QStringList{QStringLiteral("passwordVerificationSeconds=120")});
  EXPECT_FALSE(shown(tile->errorCard()));
}

TEST_F(SecurityTiles, AnUnconfirmedWriteShowsARetryUntilANewerWriteOfTheSetting) {
  auto* tile = add<SecurityTimingSettingTile>(SecurityTimingKind::autoLock);
  // A refused write still appears in store_->writes, which is why 300 is listed twice at the end
  // of this test.
  store_->refuse = true;
  tile->choose(300);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !tile->isApplying(); }));
  EXPECT_EQ(tile->failedValue(), std::optional<int>(300));
  ASSERT_TRUE(shown(tile->errorCard()));
  const AppLocalizations& t = AppLocalizations::current();
  EXPECT_EQ(tile->errorCard()->fields().message, t.settingsChoiceSaveUnconfirmed(t.autoLockMinutes(5)));
  // 0 is the value from before the refused 300; the tile holds 300 only as its failed value.
  EXPECT_EQ(settings_->autoLockSeconds(), 0);  // the confirmed value stays
  EXPECT_TRUE(fallback_.isEmpty());

  // The retry writes the failed value again.
  store_->refuse = false;
  tile->errorCard()->fields().onAction();
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !tile->isApplying(); }));
  EXPECT_EQ(settings_->autoLockSeconds(), 300);
  EXPECT_FALSE(shown(tile->errorCard()));

  // A failure followed by a good write from elsewhere: the card goes.
  store_->refuse = true;
  tile->choose(60);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !tile->isApplying(); }));
  ASSERT_TRUE(shown(tile->errorCard()));
  store_->refuse = false;
  // Goes past the tile, straight to the controller. The setting is then written after the held
  // failure of 60, so that failure no longer counts as the latest write and its card is hidden.
  auto elsewhere = settings_->setAutoLockSeconds(-1);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return elsewhere.isFinished(); }));
  pumpEvents();
  EXPECT_FALSE(shown(tile->errorCard()));
  EXPECT_EQ(store_->writes, (QStringList{QStringLiteral("autoLockSeconds=300"), QStringLiteral("autoLockSeconds=300"),
                                         QStringLiteral("autoLockSeconds=60"), QStringLiteral("autoLockSeconds=-1")}));
}

TEST_F(SecurityTiles, SwitchesWriteTheirSettingAndReportFailuresWhereTheyCanBeSeen) {
  const AppLocalizations& t = AppLocalizations::current();
  auto* web = add<SecuritySwitchSettingTile>(SecuritySwitchKind::restrictedWeb);
  auto* hidden = add<SecuritySwitchSettingTile>(SecuritySwitchKind::hiddenEntry);
  EXPECT_TRUE(web->switchButton()->isChecked());  // on by default

  QTest::mouseClick(web->switchButton(), Qt::LeftButton);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !web->isApplying(); }));
  EXPECT_FALSE(settings_->restrictWebRendering());
  EXPECT_FALSE(web->switchButton()->isChecked());

  // Inline while the page is on screen.
  store_->refuse = true;
  hidden->apply(false);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !hidden->isApplying(); }));
  ASSERT_TRUE(shown(hidden->errorCard()));
  EXPECT_EQ(hidden->errorCard()->fields().message,
            t.settingsChoiceSaveUnconfirmed(t.showHiddenEntry() + QStringLiteral(" · ") + t.disable()));
  // The refused value was false, so a checked switch shows that it follows the confirmed value and
  // not the attempted one.
  EXPECT_TRUE(hidden->switchButton()->isChecked());

  // A tap while another page covers the settings does nothing.
  cover();
  // Compared as a count because the earlier writes of both switches are already in the list.
  const int writes = store_->writes.size();
  web->apply(true);
  pumpEvents();
  EXPECT_EQ(store_->writes.size(), writes);
  EXPECT_FALSE(web->isApplying());
  uncover();

  // A failure that lands while the page is covered goes to the page's fallback.
  engine::Promise<bool> answer;
  // Keeps the next write pending until the test answers it, leaving time to cover the page in
  // between.
  store_->held = answer;
  web->apply(true);
  pumpEvents();
  ASSERT_TRUE(web->isApplying());
  // The page is covered only after the write has started, since apply() does nothing on a covered
  // page.
  cover();
  // Answering false makes the pending write an unconfirmed one.
  answer.setValue(false);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !web->isApplying(); }));
  // A failure passed to the fallback is not held, so the tile has nothing to retry.
  EXPECT_FALSE(web->failedValue().has_value());
  // A single message: the earlier failure of the hidden-entry switch was shown inline and never
  // came here.
  EXPECT_EQ(fallback_,
            QStringList{t.settingsChoiceSaveUnconfirmed(t.restrictWebTitle() + QStringLiteral(" · ") + t.enable())});
}

TEST_F(SecurityTiles, CaptureLocationAsksForAccessOnlyWithTheLocationIndexOn) {
  int requests = 0;
  // Restores the global tile hooks when the test ends. It is declared after requests, so the hook
  // that refers to the counter is removed before the counter goes.
  engine::ScopedOverride<SecurityTileHooks> tiles(securityHooks().tiles);
  // Set before the tiles are added, because the capture tile is expected to have its card as soon
  // as add() returns.
  securityHooks().tiles.captureLocationCard = [] { return new QWidget; };
  securityHooks().tiles.requestLocationAccess = [&](QWidget*) { ++requests; };
  auto* index = add<SecuritySwitchSettingTile>(SecuritySwitchKind::geoIndex);
  auto* capture = add<SecuritySwitchSettingTile>(SecuritySwitchKind::captureGeo);
  ASSERT_TRUE(capture->captureLocationCard());
  EXPECT_FALSE(capture->switchButton()->isChecked());  // unset counts as off

  index->apply(false);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !index->isApplying(); }));
  capture->apply(true);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !capture->isApplying(); }));
  EXPECT_EQ(settings_->captureGeo(), std::optional<bool>(true));
  // With the index off the setting is still written; only the request for access is left out.
  EXPECT_EQ(requests, 0);

  index->apply(true);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !index->isApplying(); }));
  // The value is already true here, yet applying it again asks for access now that the index is
  // on.
  capture->apply(true);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !capture->isApplying(); }));
  EXPECT_EQ(requests, 1);
  capture->apply(false);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !capture->isApplying(); }));
  // Still 1: turning capture off asks for nothing, even with the index on.
  EXPECT_EQ(requests, 1);
}

}  // namespace
}  // namespace orlimar
