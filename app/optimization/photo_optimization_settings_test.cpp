// The photo optimisation settings page over a real settings controller:
// the availability check, the switches with their confirmations, the
// presets and a failed write with its retry.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QJsonObject>

#include <memory>

#include "engine/async/frame_scheduler.h"
#include "engine/testkit/settle.h"
#include "engine/testkit/test_wait.h"
#include "engine/testkit/testing.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "optimization/optimized_import_index.h"
#include "optimization/photo_optimization_settings.h"
#include "session/session.h"
#include "settings/settings.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "support/wait_until.h"
#include "vault/testkit/vault_test_support.h"

namespace orlimar {
namespace {

using engine::testkit::settleFrames;

using orlimar::testing::await;

// Fixture that shows the page in a real window, over a real SettingsController whose preferences
// live in memory. The photo check stays unanswered until a test sets the photo promise, which
// makes the time before the answer testable; the video check answers true at once.
class PhotoOptimizationPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes a locale only when none is in place; locale_ then owns it until the fixture is
    // destroyed.
    if (!LocaleScope::instance()) locale_ = std::make_unique<LocaleScope>(QStringList{QStringLiteral("en")});
    appVault() = real.vault;
    window = std::make_unique<QWidget>();
    window->resize(900, 900);
    prefs = std::make_shared<testing::MemoryPreferences>();
    settings = std::make_unique<SettingsController>(prefs);
    // The settings are provided on the window before a page is pushed below it.
    SettingsScope::provide(window.get(), settings.get());
    nav = new engine::Navigator(window.get());
    nav->setGeometry(window->rect());
    window->show();
    // Runs when the page asks, and hands out the future of the fixture's promise. open() passes
    // probes to the page, so a test that needs other answers must replace them before calling
    // open().
    probes.photo = [this] { return photo.future(); };
    probes.video = [] { return engine::makeReadyFuture(true); };
  }
  void TearDown() override {
    // The window goes first, while the settings, the preferences and the vault it worked with
    // still exist as members. nav must not be used after this.
    window.reset();
    appVault() = nullptr;
  }

  // Pushes a new page and lets the transition settle, so the returned page can be used at once.
  // Messages the page sends through its callback are collected in fallbackMessages.
  PhotoOptimizationPage* open() {
    auto* page =
        new PhotoOptimizationPage([this](const QString& message) { fallbackMessages.append(message); }, probes);
    nav->push(engine::fadeThrough(page));
    settleFrames(nav);
    return page;
  }
  // Looks a button up by object name and returns null if there is none. The tests click the result
  // directly, so a renamed button crashes the test instead of failing an expectation.
  QAbstractButton* button(QWidget* in, const char* name) {
    return in->findChild<QAbstractButton*>(QString::fromLatin1(name));
  }
  // Answers the dialog on top: its confirm or cancel button.
  void answer(bool confirm) {
    // The dialog may appear some time after the click that asked for it, so wait for its confirm
    // button. Only then is the current route's page the dialog that is to be answered.
    testsupport::waitUntil([&] { return button(nav->currentRoute()->page(), "VaultDialogConfirm") != nullptr; });
    button(nav->currentRoute()->page(), confirm ? "VaultDialogConfirm" : "VaultDialogCancel")->click();
    settleFrames(nav);
  }
  // Looks once and does not wait, so the frames must be settled first; otherwise a dialog still on
  // its way would be missed.
  bool dialogOnTop() { return button(nav->currentRoute()->page(), "VaultDialogConfirm") != nullptr; }

  std::unique_ptr<LocaleScope> locale_;
  testing::RealVault real;
  std::unique_ptr<QWidget> window;
  std::shared_ptr<testing::MemoryPreferences> prefs;
  std::unique_ptr<SettingsController> settings;
  engine::Navigator* nav = nullptr;
  engine::Promise<bool> photo;
  PhotoOptimizationProbes probes;
  QStringList fallbackMessages;
};

TEST_F(PhotoOptimizationPageTest, BeforeTheCheckAnswersOnlyTurningOffIsPossible) {
  // Written before the page opens, so that the page starts with the switch on while the check is
  // still pending.
  await(settings->setOptimizePhotos(true));
  PhotoOptimizationPage* page = open();
  QWidget* unavailable = page->findChild<QWidget*>(QStringLiteral("photo-optimization-unavailable"));
  ASSERT_TRUE(unavailable);
  // Unknown: the switch that is on can be turned off, presets are disabled,
  // no card.
  EXPECT_FALSE(page->photoAvailable());
  EXPECT_TRUE(button(page, "auto-optimize-photos")->isEnabled());
  EXPECT_FALSE(button(page, "photo-quality-0")->isEnabled());
  EXPECT_FALSE(unavailable->isVisibleTo(page));
  // Off now, without a question; then it cannot be turned on again.
  button(page, "auto-optimize-photos")->click();
  // The write is asynchronous: both the stored value and the end of the page's busy state are
  // needed before the switch is looked at.
  testsupport::waitUntil([&] { return !settings->optimizePhotos() && !page->isBusy(); });
  settleFrames(nav);
  EXPECT_FALSE(dialogOnTop());
  EXPECT_FALSE(button(page, "auto-optimize-photos")->isEnabled());

  photo.setValue(false);
  // photoAvailable() is an optional that is empty until the check answers. An answer of false also
  // counts as an answer, hence has_value().
  testsupport::waitUntil([&] { return page->photoAvailable().has_value(); });
  settleFrames(nav);
  EXPECT_TRUE(unavailable->isVisibleTo(page));
  EXPECT_FALSE(button(page, "auto-optimize-photos")->isEnabled());
}

TEST_F(PhotoOptimizationPageTest, TurningOnAsksTurningOffDoesNot) {
  // Answered before the page opens, yet the test still waits below, because the page may take up
  // even a finished future later.
  photo.setValue(true);
  PhotoOptimizationPage* page = open();
  testsupport::waitUntil([&] { return page->photoAvailable() == true; });
  settleFrames(nav);

  struct Case {
    // The row is the button's object name; on() reads the settings controller and not the widget,
    // so a switch that only looks changed does not pass.
    const char* row;
    std::function<bool()> on;
  };
  const Case cases[] = {{"auto-optimize-photos", [&] { return settings->optimizePhotos(); }},
                        {"camera-extras", [&] { return settings->allowCameraExtras(); }},
                        {"auto-optimize-videos", [&] { return settings->optimizeVideos(); }}};
  // Each switch goes through three clicks: asked and cancelled, asked and confirmed, then turned
  // off. The confirmed click must come after the cancelled one, since on() has to be false until
  // then.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    button(page, c.row)->click();
    settleFrames(nav);
    answer(false);
    testsupport::waitUntil([&] { return !page->isBusy(); });
    EXPECT_FALSE(c.on());

    button(page, c.row)->click();
    settleFrames(nav);
    answer(true);
    testsupport::waitUntil([&] { return c.on() && !page->isBusy(); });
    settleFrames(nav);

    button(page, c.row)->click();
    // Nothing answers a dialog here, so the value can reach off only if the page did not stop to
    // ask.
    testsupport::waitUntil([&] { return !c.on() && !page->isBusy(); });
    settleFrames(nav);
    EXPECT_FALSE(dialogOnTop());
  }
  // Photos and camera notes on also record the consent.
  EXPECT_TRUE(prefs->values.value(QStringLiteral("photoOptimizationConsent")) == engine::PreferenceValue(qint64(1)));
  // The loop has turned both switches off again by now, so this also shows that a recorded consent
  // stays after its switch goes off.
  EXPECT_TRUE(prefs->values.value(QStringLiteral("photoCameraExtrasConsent")) == engine::PreferenceValue(qint64(1)));
}

TEST_F(PhotoOptimizationPageTest, PresetsWriteOnlyAChangeAndAFailedWriteOffersRetry) {
  photo.setValue(true);
  PhotoOptimizationPage* page = open();
  testsupport::waitUntil([&] { return page->photoAvailable() == true; });
  settleFrames(nav);
  // The revision tells whether a write took place, which the value alone could not show when the
  // same preset is chosen again.
  const qint64 before = settings->photoQualityRevision();
  button(page, "photo-quality-1")->click();  // balanced, already chosen
  settleFrames(nav);
  EXPECT_EQ(settings->photoQualityRevision(), before);

  prefs->writeFails = true;
  button(page, "photo-quality-2")->click();
  testsupport::waitUntil([&] { return !page->policyError().isEmpty(); });
  settleFrames(nav);
  const AppLocalizations& t = AppLocalizations::current();
  // The message names the preset that was asked for, not the one still in effect.
  EXPECT_EQ(page->policyError(), t.settingsChoiceSaveUnconfirmed(t.photoQualitySpace()));
  auto* card = page->findChild<VaultFeedbackCard*>(QStringLiteral("photo-policy-error"));
  ASSERT_TRUE(card && card->isVisibleTo(page) && card->actionButton());

  prefs->writeFails = false;
  // The card's button repeats the failed choice by itself: the preset is not clicked again, and
  // compact must still arrive.
  card->actionButton()->click();
  testsupport::waitUntil([&] { return settings->photoQuality() == PhotoQuality::compact && !page->isBusy(); });
  settleFrames(nav);
  // The card found before the retry is looked at again, so the page has to hide it and not delete
  // it.
  EXPECT_FALSE(card->isVisibleTo(page));
  // The failure was shown in the page's own card, so nothing may have gone through the message
  // callback.
  EXPECT_TRUE(fallbackMessages.isEmpty());
}

}  // namespace
}  // namespace orlimar

namespace orlimar {
namespace {

TEST_F(PhotoOptimizationPageTest, TheLastImportReportShowsItsSummarySizesAndKeptReasons) {
  // Both probes are replaced before open(), as the page is given them there.
  probes.photo = [] { return engine::makeReadyFuture(true); };
  probes.video = [] { return engine::makeReadyFuture(false); };
  const AppLocalizations& t = AppLocalizations::current();

  // No report stored: no section.
  PhotoOptimizationPage* page = open();
  EXPECT_FALSE(page->findChild<SettingsListRow*>(QStringLiteral("photo-last-report")));

  PhotoOptimizationReport report;
  // One photo shrunk from 5000 to 4000 bytes and three kept, two of them for the same reason.
  report.recordOptimized(5000, 4000);
  report.keep(PhotoOptimizationReason::limits);
  report.keep(PhotoOptimizationReason::limits);
  report.keep(PhotoOptimizationReason::noSavings);
  // Stored while the page is open, so the section has to appear without opening the page again.
  await(settings->setPhotoOptimizationReportJson(report.toJson()));
  settleFrames(nav);
  auto* summary = page->findChild<SettingsListRow*>(QStringLiteral("photo-last-report"));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->title(), photoOptimizationSummary(report, t));
  EXPECT_EQ(summary->subtitle(), photoOptimizationSizes(report, t));
  QStringList reasons;
  for (const SettingsListRow* row : page->findChildren<SettingsListRow*>(QStringLiteral("photo-kept-reason")))
    reasons.append(row->title());
  // The reason limits was recorded twice but gives one row, and the rows come as limits, then
  // noSavings.
  EXPECT_EQ(reasons, (QStringList{photoKeepReason(PhotoOptimizationReason::limits, t),
                                  photoKeepReason(PhotoOptimizationReason::noSavings, t)}));
}

}  // namespace
}  // namespace orlimar
