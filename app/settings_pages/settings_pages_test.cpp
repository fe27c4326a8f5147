// The settings screen, its navigation and its pages over a settings
// controller whose preference store answers each write when the test says.
#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>

#include <cmath>
#include <QTest>

#include <algorithm>
#include <deque>
#include <memory>

#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "settings/testkit/memory_store.h"
#include "shell/frame/testkit/frame_test_support.h"
#include "l10n/texts.h"
#include "security/biometric_setting_tile.h"
#include "session/session_flags.h"
#include "settings_pages/settings_pages.h"
#include "settings_pages/settings_screen.h"
#include "settings/settings.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/snack_bar.h"

namespace orlimar {
namespace {

using engine::testkit::pumpEvents;
using engine::testkit::pumpUntil;

// Each test works on a real SettingsController over the memory store, offered to the window
// through SettingsScope, with home_ as the first route. Members are destroyed in reverse order of
// declaration, so win_ and the pages in it go before settings_; keep win_ declared below
// settings_.
class SettingsPages : public ::testing::Test {
 protected:
  // The privacy lock is a flag shared beyond the fixture, so it is cleared before anything is
  // opened: while it is set, openVaultSettings opens nothing. The controller is provided on the
  // window before home_ is pushed, so each page placed below the window later finds it by walking
  // up.
  void SetUp() override {
    testing::englishLocale();
    appPrivacyLocked().setValue(false);
    settings_ = std::make_unique<SettingsController>(store_);
    SettingsScope::provide(win_.window.get(), settings_.get());
    home_ = new QWidget;
    win_.navigator->push(engine::fadeThrough(home_));
    win_.settle();
  }
  // Takes the controller out of the scope while the window and the controller both still exist;
  // the members are destroyed only after this.
  void TearDown() override { SettingsScope::provide(win_.window.get(), nullptr); }

  // Opens the settings screen from home and waits until it shows.
  SettingsScreen* openScreen() {
    // Called directly, not through the shell's opener, so this works without
    // installSettingsScreen(). The future stays in opened_ because it finishes only when the
    // screen is closed, not when it shows. The result is null when nothing opened, which some
    // tests rely on.
    opened_ = openVaultSettings(home_, vault_, {});
    win_.settle();
    return screen();
  }
  SettingsScreen* screen() const { return find<SettingsScreen>(QStringLiteral("settingsScreen")); }
  // The kit's widgets have no meta-object of their own: found by name and
  // dynamic type.
  template<typename T>
  T* find(const QString& name) const {
    // A widget with the right name but another type is passed over and the search goes on; the
    // first match wins, and null means there is none.
    for (QWidget* w : win_.window->findChildren<QWidget*>(name))
      if (auto* found = dynamic_cast<T*>(w)) return found;
    return nullptr;
  }
  // The key is sent straight to one widget, whatever has the focus. A page that hands its focus on
  // gets it at its proxy, where a real key press would arrive too.
  void escape(QWidget* page) {
    QWidget* target = page->focusProxy() ? page->focusProxy() : page;
    QTest::keyClick(target, Qt::Key_Escape);
    win_.settle();
  }

  // Replaces the platform's foreground hook for as long as the fixture lives, so the tests do not
  // depend on whether their window is really in front.
  engine::ScopedOverride<std::function<bool()>> foreground_{engine::platformHooks().foreground, [] { return true; }};
  std::shared_ptr<testing::MemoryStore> store_ = std::make_shared<testing::MemoryStore>();
  std::unique_ptr<SettingsController> settings_;
  std::shared_ptr<testing::TestVault> vault_ = std::make_shared<testing::TestVault>();
  testing::NavigatorWindow win_{QSize(900, 900)};
  QWidget* home_ = nullptr;
  engine::Future<void> opened_;
};

// ---- The layout kit ----

TEST_F(SettingsPages, GroupedListsMakeNoEmptyCardsAndDrawDividersOnlyBetweenShownRows) {
  // Fixed heights make the divider positions below exact numbers instead of values that depend on
  // font or style.
  auto row = [](int height) {
    auto* w = new QWidget;
    w->setFixedHeight(height);
    return w;
  };
  QWidget* hiddenRow = row(40);
  hiddenRow->hide();
  QWidget* zeroRow = row(0);
  // Breaks stand first, doubled in the middle and last, the places where an empty card could
  // appear. The header and footer also end the first card, with no break beside them, so the
  // twelve children give three cards.
  const std::vector<QWidget*> children{settingsGroupBreak(),
                                       row(40),
                                       settingsHeader(QStringLiteral("H")),
                                       settingsFooter(QStringLiteral("F")),
                                       zeroRow,
                                       hiddenRow,
                                       row(40),
                                       row(40),
                                       settingsGroupBreak(),
                                       settingsGroupBreak(),
                                       row(40),
                                       settingsGroupBreak()};
  QScrollArea* list = settingsGrouped(children);
  list->setParent(home_);
  list->resize(600, 800);
  list->show();
  win_.settle();

  const std::vector<VaultSettingsRows*> cards = settingsCards(list);
  ASSERT_EQ(cards.size(), 3u);  // [row] H F [zero hidden row row] [row]
  EXPECT_TRUE(cards[0]->dividerPositions().empty());
  // The zero-height and hidden rows count for nothing: one divider, above the last row.
  ASSERT_EQ(cards[1]->dividerPositions().size(), 1u);
  // The zero-height row adds 0 and the hidden row adds nothing, so the first visible row covers 0
  // to 40 and the last one starts at 40, where the divider belongs.
  EXPECT_EQ(cards[1]->dividerPositions()[0], 40);
  EXPECT_EQ(cards[1]->dividerThickness(), 0.6);
  // No dividers on a card 56 wide or less.
  cards[1]->setFixedWidth(56);
  win_.settle();
  EXPECT_TRUE(cards[1]->dividerPositions().empty());
}

// ---- Navigation ----

TEST_F(SettingsPages, OpensOneScreenRunsItsStepsFirstAndGoesBackOnEscape) {
  installSettingsScreen();
  QStringList steps;
  // Held open by the test, so the first step stays unfinished for as long as the checks need. The
  // second step must not start before it is done.
  engine::Promise<void> firstStep;
  const auto preSteps = std::vector<std::function<engine::Future<void>()>>{[&] {
                                                                             steps << QStringLiteral("photos");
                                                                             return firstStep.future();
                                                                           },
                                                                           [&] {
                                                                             steps << QStringLiteral("files");
                                                                             return engine::makeReadyFuture();
                                                                           }};
  // Two quick requests (the gear and the shortcut): one screen.
  const auto first = openVaultSettings(home_, vault_, preSteps);
  const auto second = openVaultSettings(home_, vault_, preSteps);
  win_.settle();
  // The first call already owns the navigator, so the second returns without running a step or
  // waiting for the screen. The steps therefore hold one "photos", not two.
  EXPECT_TRUE(second.isFinished());
  EXPECT_EQ(steps, QStringList{QStringLiteral("photos")});
  EXPECT_EQ(screen(), nullptr);  // not before the steps are done
  firstStep.setValue();
  win_.settle();
  EXPECT_EQ(steps, (QStringList{QStringLiteral("photos"), QStringLiteral("files")}));
  ASSERT_NE(screen(), nullptr);
  EXPECT_EQ(win_.window->findChildren<QWidget*>(QStringLiteral("settingsScreen")).size(), 1);

  // A row pushes its page; Escape goes back to the screen, then home.
  screen()->row(QStringLiteral("playback"))->click();
  win_.settle();
  QWidget* page = find<QWidget>(QStringLiteral("playbackSettingsPage"));
  ASSERT_NE(page, nullptr);
  // Pressed on the page first and on the screen second: each Escape takes away one route, so the
  // screen must still be there for the second press.
  escape(page);
  EXPECT_EQ(find<QWidget>(QStringLiteral("playbackSettingsPage")), nullptr);
  escape(screen());
  EXPECT_EQ(screen(), nullptr);
  // The opening call waits for the screen's route to close, so its future finishes here and not
  // when the screen came up.
  EXPECT_TRUE(first.isFinished());

  // Closed: the next request opens it again.
  ASSERT_NE(openScreen(), nullptr);
}

// Two ways an opening can end without a screen, by the lock and by an error. Each is followed by a
// normal opening, which would find the navigator still taken if the entry had been left behind.
TEST_F(SettingsPages, AnAbandonedOpeningReleasesTheNavigator) {
  // Locked while the steps run: nothing opens, and a later request opens it.
  engine::Promise<void> step;
  openVaultSettings(home_, vault_, {[&] { return step.future(); }, [] { return engine::makeReadyFuture(); }});
  // Locked before the step is answered, so that the check made before the second step already sees
  // the lock. In the other order the opening could get past it.
  appPrivacyLocked().setValue(true);
  step.setValue();
  win_.settle();
  EXPECT_EQ(screen(), nullptr);
  appPrivacyLocked().setValue(false);
  ASSERT_NE(openScreen(), nullptr);
  escape(screen());
  ASSERT_EQ(screen(), nullptr);

  // A failing step: its error reaches the caller, nothing opens, the guard is released.
  const auto failed = openVaultSettings(
      home_, vault_,
      {[] { return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("flush failed"))); }});
  win_.settle();
  ASSERT_TRUE(failed.isFinished());
  // The exception is kept in the future and thrown again by result(), which is how a caller of
  // openVaultSettings learns of a failed step.
  EXPECT_THROW(failed.result(), std::runtime_error);
  EXPECT_EQ(screen(), nullptr);
  EXPECT_NE(openScreen(), nullptr);
}

// The store is gated only after the screen is open, so both subtitles start from the defaults and
// the two writes then wait for their answers. Until those come, the controller keeps the old
// values and the rows must show them.
TEST_F(SettingsPages, RowSubtitlesFollowAdoptedSettings) {
  installSettingsScreen();
  SettingsScreen* s = openScreen();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->row(QStringLiteral("general"))->subtitle(), texts().systemDefault());
  EXPECT_EQ(s->row(QStringLiteral("display"))->subtitle(), texts().themeSystem());
  store_->gated = true;
  settings_->setLocale(QStringLiteral("de"));
  settings_->setThemeMode(ThemeMode::dark);
  pumpEvents();
  EXPECT_EQ(s->row(QStringLiteral("display"))->subtitle(), texts().themeSystem());  // not yet acknowledged
  // One answer for each waiting write: the locale was queued first, the theme second.
  store_->answer(true);
  store_->answer(true);
  ASSERT_TRUE(pumpUntil([&] { return settings_->themeMode() == ThemeMode::dark; }));
  EXPECT_EQ(s->row(QStringLiteral("general"))->subtitle(), QStringLiteral("Deutsch"));
  EXPECT_EQ(s->row(QStringLiteral("display"))->subtitle(), texts().themeDark());
  // A code that is not among the supported languages is shown as it is, not as an empty subtitle.
  EXPECT_EQ(settingsLanguageLabel(QStringLiteral("xx")), QStringLiteral("xx"));
}

TEST_F(SettingsPages, EveryShownTextFollowsALanguageSwitchAtOnce) {
  installSettingsScreen();
  SettingsScreen* s = openScreen();
  ASSERT_NE(s, nullptr);
  s->row(QStringLiteral("general"))->click();
  win_.settle();
  // Every text a page shows: its labels and its rows' titles.
  const auto shown = [](const QWidget* page) {
    QStringList out;
    // Visibility is asked relative to page, so the settings screen can be read even while the
    // general page covers it. Labels below a hidden widget are left out, which keeps a replaced
    // page that still waits for its deletion from counting.
    for (const QLabel* label : page->findChildren<QLabel*>())
      if (label->isVisibleTo(page)) out << label->text();
    for (QWidget* w : page->findChildren<QWidget*>())
      if (auto* row = dynamic_cast<SettingsListRow*>(w); row && row->isVisibleTo(page)) out << row->title();
    return out;
  };
  using Text = QString (AppLocalizations::*)() const;
  // Holds the text as a member pointer so that the same entry can be read once in English and once
  // in Japanese. "General" is listed twice because it stands both on the screen's row and on the
  // page itself.
  struct Shown {
    Text text;
    bool onScreen;  // else on the general page
    QString english = {};
  };
  std::vector<Shown> cases{{&AppLocalizations::settings, true},       {&AppLocalizations::general, true},
                           {&AppLocalizations::security, true},       {&AppLocalizations::playbackSection, true},
                           {&AppLocalizations::displaySection, true}, {&AppLocalizations::general, false},
                           {&AppLocalizations::language, false},      {&AppLocalizations::photoVideoTimeField, false}};
  // Must run before the switch: texts() answers in the language in force, so the English wording
  // cannot be read afterwards.
  for (Shown& c : cases) c.english = (texts().*c.text)();
  // A failed ASSERT returns from the test at once. The destructor still puts the requested
  // language back then, so the Japanese setting does not leak out of this test.
  struct Restore {
    ~Restore() { testing::englishLocale().setRequestedLanguage(QString()); }
  } restore;
  testing::englishLocale().setRequestedLanguage(QStringLiteral("ja"));
  win_.settle();
  ASSERT_EQ(testing::englishLocale().languageCode(), QStringLiteral("ja"));
  // Taken from the route and read after the switch, because the content below the route's page is
  // built anew when the language changes; pointers to its old labels would be stale.
  const QWidget* general = win_.navigator->currentRoute()->page();
  const QStringList onScreen = shown(s);
  const QStringList onPage = shown(general);
  for (const Shown& c : cases) {
    const QString japanese = (texts().*c.text)();
    // If both languages had the same wording, the two checks below would contradict each other, so
    // such an entry stops the test here.
    ASSERT_NE(japanese, c.english);
    const QStringList& where = c.onScreen ? onScreen : onPage;
    EXPECT_TRUE(where.contains(japanese)) << japanese.toStdString();
    EXPECT_FALSE(where.contains(c.english)) << c.english.toStdString();
  }
}

// ---- Tiles and their failures ----

TEST_F(SettingsPages, AFailureShowsOnItsRowOnlyWhileItIsTheLatestWriteOfTheSetting) {
  installSettingsScreen();
  openScreen()->row(QStringLiteral("general"))->click();
  win_.settle();
  auto* photoTime = find<SettingsPickerTile<bool>>(QStringLiteral("settings-photoTime"));
  ASSERT_NE(photoTime, nullptr);
  EXPECT_EQ(photoTime->shownLabel(), texts().timeCaptured());

  // Choosing the adopted value starts nothing.
  photoTime->apply(true);
  EXPECT_FALSE(photoTime->isSaving());
  EXPECT_TRUE(store_->writes.isEmpty());

  // From here on each write waits in the store until answer() is called, to the end of this test.
  // This also holds for the file time part below.
  store_->gated = true;
  photoTime->apply(false);
  EXPECT_TRUE(photoTime->isSaving());
  EXPECT_FALSE(photoTime->field()->isEffectivelyEnabled());
  photoTime->apply(false);  // ignored while saving
  // Two apply() calls but one waiting write: the second call was dropped, not queued behind the
  // first.
  EXPECT_EQ(store_->pending.size(), 1u);
  store_->answer(false);
  ASSERT_TRUE(pumpUntil([&] { return !photoTime->isSaving(); }));
  ASSERT_TRUE(photoTime->showsFailure());
  EXPECT_EQ(photoTime->failureMessage(),
            texts().settingsChoiceSaveUnconfirmed(texts().photoVideoTimeField() + QStringLiteral(" · ") +
                                                  texts().timeImported()));
  EXPECT_EQ(photoTime->shownLabel(), texts().timeCaptured());  // the adopted value stays

  // "Try again" writes the failed value; the card stays while it runs.
  photoTime->card()->fields().onAction();
  EXPECT_TRUE(photoTime->isSaving());
  EXPECT_TRUE(photoTime->showsFailure());
  // The retry carries the failed value without a new choice by the user: after this answer the
  // label changes from captured to imported.
  store_->answer(true);
  ASSERT_TRUE(pumpUntil([&] { return !photoTime->isSaving(); }));
  EXPECT_FALSE(photoTime->showsFailure());
  EXPECT_EQ(photoTime->shownLabel(), texts().timeImported());

  // A failure is dropped once another write of the setting was queued after it.
  auto* fileTime = find<SettingsPickerTile<bool>>(QStringLiteral("settings-fileTime"));
  fileTime->apply(true);
  settings_->setFileTimeUseOrigin(true);  // from elsewhere, after the tile's write
  // Two writes of the same setting are waiting. This answer fails the older one, which the tile
  // made; its message would be out of date because the newer write decides the value.
  store_->answer(false);
  ASSERT_TRUE(pumpUntil([&] { return !fileTime->isSaving(); }));
  EXPECT_FALSE(fileTime->showsFailure());
  store_->answer(true);
  ASSERT_TRUE(pumpUntil([&] { return settings_->fileTimeUseOrigin(); }));
  EXPECT_FALSE(fileTime->showsFailure());
}

TEST_F(SettingsPages, AFailureAfterThePageClosedGoesToTheScreenOnlyWhileItIsOnTop) {
  installSettingsScreen();
  SettingsScreen* s = openScreen();
  SnackMessenger* snacks = SnackMessenger::of(s);
  ASSERT_NE(snacks, nullptr);
  // Starts a write on the playback page and closes the page before the answer comes, so the tile
  // can no longer show the failure and the screen's fallback gets it. coverScreen puts another
  // route over the screen first.
  const auto failAfterClose = [&](bool coverScreen) {
    s->row(QStringLiteral("playback"))->click();
    win_.settle();
    // A failed write leaves the adopted value alone, so the second run finds the same state as the
    // first and toggles in the same direction.
    auto* repeat = find<SettingsToggleTile>(QStringLiteral("settings-slideshowRepeat"));
    EXPECT_EQ(repeat->isOn(), settings_->slideshowRepeat());
    store_->gated = true;
    repeat->toggle();
    EXPECT_TRUE(repeat->button()->isBusy());
    escape(find<QWidget>(QStringLiteral("playbackSettingsPage")));
    if (coverScreen) {
      win_.navigator->push(engine::fadeThrough(new QWidget));
      win_.settle();
    }
    store_->answer(false);
    win_.settle();
    store_->gated = false;
  };
  // The covered case runs first. It expects no snack bar, and one left by the other case would
  // spoil that check.
  failAfterClose(true);
  EXPECT_FALSE(snacks->current().isValid());
  // Removes the covering route, so that the settings screen is on top again for the second run.
  win_.navigator->pop();
  win_.settle();
  failAfterClose(false);
  EXPECT_TRUE(snacks->current().isValid());
}

TEST_F(SettingsPages, TogglesNameTheirTitleAndTheChangeThatFailed) {
  installSettingsScreen();
  openScreen()->row(QStringLiteral("playback"))->click();
  win_.settle();
  auto* mute = find<SettingsToggleTile>(QStringLiteral("settings-videoMute"));
  ASSERT_NE(mute, nullptr);
  store_->gated = true;
  // Each round lets the tile's change fail and then writes the same value through the controller
  // with success, so the next round goes the other way. If muting starts off, round 0 fails to
  // enable it and then adopts on; round 1 fails to disable it.
  for (int round = 0; round < 2; ++round) {
    const bool on = !settings_->videoMuteOnOpen();
    SCOPED_TRACE(on);
    mute->toggle();
    store_->answer(false);
    ASSERT_TRUE(pumpUntil([&] { return !mute->isSaving(); }));
    ASSERT_TRUE(mute->showsFailure());
    EXPECT_EQ(mute->isOn(), !on);
    EXPECT_EQ(mute->failureMessage(),
              texts().settingsChoiceSaveUnconfirmed(texts().muteVideoOnOpen() + QStringLiteral(" · ") +
                                                    (on ? texts().enable() : texts().disable())));
    // The other way round next.
    settings_->setVideoMuteOnOpen(on);
    store_->answer(true);
    ASSERT_TRUE(pumpUntil([&] { return settings_->videoMuteOnOpen() == on; }));
    // The failure card goes away once a later write of the setting is adopted, even though that
    // write did not come from the tile.
    EXPECT_FALSE(mute->showsFailure());
  }
  // Input while the privacy lock covers the application starts no write.
  appPrivacyLocked().setValue(true);
  mute->toggle();
  EXPECT_FALSE(mute->isSaving());
  appPrivacyLocked().setValue(false);
}

// ---- Pages ----

TEST_F(SettingsPages, GeneralPageListsItsChoicesInOrderAndFollowsTheLocationSwitch) {
  installSettingsScreen();
  openScreen()->row(QStringLiteral("general"))->click();
  win_.settle();
  auto* language = find<SettingsPickerTile<std::optional<QString>>>(QStringLiteral("settings-language"));
  ASSERT_NE(language, nullptr);
  // The order is checked along with the names: the system default leads, and each language is
  // written in its own script, whatever language the interface has.
  QStringList labels;
  for (const auto& [code, label] : language->options()) labels << label;
  EXPECT_EQ(labels, (QStringList{texts().systemDefault(), QStringLiteral("English"), QStringLiteral("中文"),
                                 QStringLiteral("日本語"), QStringLiteral("한국어"), QStringLiteral("Français"),
                                 QStringLiteral("Deutsch"), QStringLiteral("Español"), QStringLiteral("Русский")}));
  auto* fileTime = find<SettingsPickerTile<bool>>(QStringLiteral("settings-fileTime"));
  EXPECT_FALSE(fileTime->options().front().first);  // import time first for other files

  settings_->setLocale(QStringLiteral("de"));
  pumpEvents();
  language->apply(std::nullopt);  // the system language removes the stored one
  ASSERT_TRUE(pumpUntil([&] { return !settings_->locale().has_value(); }));
  // Choosing the system language must remove the key, not store a value for it, so the store's log
  // is checked and not just the controller's empty locale.
  EXPECT_TRUE(store_->writes.contains(QStringLiteral("locale removed")));

  QWidget* backfillRow = find<QWidget>(QStringLiteral("settings-geoBackfill"));
  ASSERT_NE(backfillRow, nullptr);
  // Read first and then inverted, so the test holds whether the location index starts on or off.
  // The row's visibility is checked on both sides of the switch without reopening the page.
  const bool on = settings_->geoIndexEnabled();
  EXPECT_EQ(backfillRow->isVisible(), on);
  settings_->setGeoIndexEnabled(!on);
  ASSERT_TRUE(pumpUntil([&] { return settings_->geoIndexEnabled() != on; }));
  EXPECT_EQ(backfillRow->isVisible(), !on);
}

TEST_F(SettingsPages, DisplayPageShowsTheNearestTextSizeAndTheExactScale) {
  // The cases cover both ends, the gaps and a tie. 0.8 and 1.4 lie outside the range and take the
  // nearest end; 0.9 is 0.05 from 0.85 and 0.1 from 1.0; 1.075 is midway between 1.0 and 1.15 and
  // takes 1.0; not-a-number takes the first size.
  const struct {
    double scale;
    double nearest;
  } cases[] = {{0.8, 0.85}, {0.9, 0.85}, {1.075, 1.0}, {1.2, 1.15}, {1.4, 1.3}, {std::nan(""), 0.85}};
  for (const auto& c : cases) EXPECT_EQ(nearestFontSize(c.scale), c.nearest) << c.scale;
  EXPECT_EQ(fontScalePercent(1.15), QStringLiteral("115%"));

  // 0.9 is not an offered size. The picker must then show its nearest neighbour, 0.85 "Small",
  // while the preview tells the real scale, 90%. Opening the page must not round the stored value.
  settings_->setTextScale(0.9);
  pumpEvents();
  installSettingsScreen();
  openScreen()->row(QStringLiteral("display"))->click();
  win_.settle();
  auto* size = find<SettingsPickerTile<double>>(QStringLiteral("settings-fontSize"));
  auto* preview = find<QLabel>(QStringLiteral("fontPreviewPercent"));
  ASSERT_TRUE(size && preview);
  EXPECT_EQ(size->shownLabel(), texts().fontSmall());
  EXPECT_EQ(preview->text(), QStringLiteral("90%"));
  auto* theme = find<SettingsPickerTile<ThemeMode>>(QStringLiteral("settings-theme"));
  EXPECT_EQ(theme->options()[0].first, ThemeMode::system);
  EXPECT_EQ(theme->options()[2].first, ThemeMode::dark);

  size->apply(1.3);
  ASSERT_TRUE(pumpUntil([&] { return settings_->textScale() == 1.3; }));
  EXPECT_EQ(preview->text(), QStringLiteral("130%"));
  const int writes = store_->writes.size();
  // Moves the field away from the adopted 1.3 first. The following apply(1.3) differs from what
  // the field shows but equals the adopted value, and the comparison must be with the latter.
  size->field()->setValue(1.0);
  size->apply(1.3);  // the adopted value: no write
  EXPECT_EQ(store_->writes.size(), writes);
}

TEST_F(SettingsPages, SecurityPageKeepsTheRebuildAloneAndNoDividerForAnEmptyBiometricRow) {
  installSettingsScreen();
  openScreen()->row(QStringLiteral("security"))->click();
  win_.settle();
  QWidget* page = find<QWidget>(QStringLiteral("securitySettingsPage"));
  ASSERT_NE(page, nullptr);
  const std::vector<VaultSettingsRows*> cards = settingsCards(page->findChild<QScrollArea*>());
  ASSERT_EQ(cards.size(), 2u);
  // The rebuild row has a card to itself: it is in the second card, and a card without dividers
  // shows no second row.
  EXPECT_NE(cards[1]->findChild<QWidget*>(QStringLiteral("settings-rebuild")), nullptr);
  EXPECT_TRUE(cards[1]->dividerPositions().empty());
  // Under the privacy lock the biometric row takes no space and leaves no
  // doubled divider: one divider above each other row that has a height.
  appPrivacyLocked().setValue(true);
  win_.settle();
  QWidget* biometric = nullptr;
  int rowsWithHeight = 0;
  // Only direct children are rows. The widget named settingsDividers is a direct child as well, so
  // it is left out of the count by name, while the biometric row drops out through its height of
  // 0.
  for (QWidget* row : cards[0]->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (dynamic_cast<BiometricSettingTile*>(row)) biometric = row;
    if (!row->isHidden() && row->height() > 0 && row->objectName() != QStringLiteral("settingsDividers"))
      ++rowsWithHeight;
  }
  ASSERT_NE(biometric, nullptr);
  EXPECT_EQ(biometric->height(), 0);
  const std::vector<int> ys = cards[0]->dividerPositions();
  // A divider stands between neighbours only, so five rows with a height would give four dividers.
  EXPECT_EQ(static_cast<int>(ys.size()), rowsWithHeight - 1);
  // Looks for a neighbouring pair in which the second position is not larger than the first, and
  // expects none. A divider drawn for the empty biometric row would repeat a position, such as 40,
  // 40, and be found here.
  EXPECT_TRUE(std::adjacent_find(ys.begin(), ys.end(), std::greater_equal<int>()) == ys.end());
  appPrivacyLocked().setValue(false);
}

}  // namespace
}  // namespace orlimar
