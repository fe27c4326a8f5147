/*
 * Exercises long settings actions from start to end: the lease and source that tie an action to
 * its page, the dialogs that close with them, the integrity check and the preview rebuild. The
 * tests change global state (the current vault, the privacy lock, the published integrity issues)
 * and the route stack, then run the event loop with settleFrames, waitFor or pumpUntil before
 * looking at the outcome. Where timing is the point, a check stands before the loop runs and
 * another after it. Because that state outlives a test, fixtures and test bodies put it back
 * before the next one starts.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QRandomGenerator>
#include <QFile>
#include <QLabel>
#include <QSet>
#include <QTest>

#include <limits>

#include "engine/async/event_stream.h"
#include "engine/async/frame_scheduler.h"
#include "engine/testkit/testing.h"
#include "engine/testkit/ui_test_support.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "security/vault_privacy_changes.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "settings_actions/integrity.h"
#include "settings_actions/maintenance.h"
#include "settings_actions/owned_settings_route.h"
#include "settings_actions/settings_action_lease.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_text.h"
#include "vault/testkit/vault_test_support.h"

namespace orlimar {
namespace {

// Fixture for tests that need a window with a route stack, a shown shell section and a current
// vault. home is the bottom route, so finding it on top again proves that the dialogs and pages of
// a test are gone.
class ActionScreen : public engine::uitest::UiTest {
 protected:
  // The base class comes first because pushHome and window depend on what it sets up. The section
  // is handed over by address, which ties its use by the window to the lifetime of this fixture.
  void SetUp() override {
    UiTest::SetUp();
    home = pushHome();
    VaultSectionScope::provide(window.get(), &section);
    appVault() = vault;
  }
  // Runs in the reverse direction: the lock and the vault are global and would leak into the next
  // test, and the section pointer is withdrawn while the member it points to still exists.
  void TearDown() override {
    appPrivacyLocked().setValue(false);
    appVault().reset();
    VaultSectionScope::provide(window.get(), nullptr);
    UiTest::TearDown();
  }
  // Settles the frames before returning, so a lease or source made from the page right afterwards
  // finds its route in place and on top.
  engine::Route* pushPage(const QString& name) {
    engine::Route* r = pushRoute(engine::fadeThrough(engine::uitest::makePage(name)));
    settleFrames();
    return r;
  }
  // A plain dialog pushed over everything, as the kit's dialogs are.
  engine::Route* pushDialog(const QString& name) {
    engine::Route* r = pushRoute(engine::fadeThrough(engine::uitest::makeCard(name)));
    settleFrames();
    return r;
  }
  // Returns with the confirmation already on top, or with nothing shown if the source was refused.
  // The future holds three outcomes: true or false for an answer of the user, nullopt when the
  // source did not last.
  engine::Future<std::optional<bool>> ask(const SettingsTaskSource& source, SettingsTaskConfirmOptions options = {}) {
    auto answer = showSettingsTaskConfirm(source, QStringLiteral("OK"), glyphs::info(), QStringLiteral("Sure?"),
                                          QStringLiteral("Title"), std::move(options));
    settleFrames();
    return answer;
  }
  // Searches the top route only. The confirmations share their object names, so a wider search
  // could find the button of a covered dialog. Gives nullptr when the top page has no such widget.
  QWidget* topNamed(const char* name) const {
    return nav->currentRoute()->page()->findChild<QWidget*>(QString::fromLatin1(name));
  }
  // The assertion leaves this helper only: the test is marked as failed, but its body runs on
  // after the call.
  void click(const char* name) {
    QWidget* w = topNamed(name);
    ASSERT_NE(w, nullptr) << name;
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settleFrames();
  }

  // Fixes the language, so texts compared through AppLocalizations::current() do not depend on the
  // machine.
  LocaleScope locale{QStringList{QStringLiteral("en")}};
  // Answers yes on every test, so a lease or source in these tests is never refused because its
  // section is hidden.
  VaultSectionScope section{[] { return true; }};
  std::shared_ptr<AppVault> vault = std::make_shared<testing::ForwardingVault>();
  engine::Route* home = nullptr;
};

// ---- Lease ---------------------------------------------------------------------------------------

TEST_F(ActionScreen, LeaseRevokedOnceAndOwnedDialogRemoved) {
  // Every revoking event, alone and two in one turn: one notice, the dialog
  // gone without a transition, and the lease stays revoked.
  const std::vector<std::pair<const char*, std::function<void(engine::Route * page)>>> events = {
      {"privacy lock", [](engine::Route*) { appPrivacyLocked().setValue(true); }},
      {"privacy revision", [this](engine::Route*) { VaultPrivacyChanges::changed(vault); }},
      {"page closed", [this](engine::Route* page) { nav->removeRoute(page); }},
      {"lock and page closed",
       [this](engine::Route* page) {
         appPrivacyLocked().setValue(true);
         nav->removeRoute(page);
       }},
  };
  // Each round builds its own page, lease and dialog on top of home and must leave nothing behind,
  // since the next round relies on an unlocked state and on home being on top.
  for (const auto& [what, event] : events) {
    SCOPED_TRACE(what);
    // Guarded pointers, here and for the dialog, because the event may close and delete the route
    // before the checks at the end of the round.
    const QPointer<engine::Route> page = pushPage(QStringLiteral("page"));
    auto* lease = new SettingsActionLease(page->page());
    int notices = 0;
    QObject::connect(lease, &RouteLease::changed, [&notices] { ++notices; });
    const QPointer<engine::Route> dialog = pushDialog(QStringLiteral("dialog"));
    lease->own(dialog);
    ASSERT_TRUE(lease->current() == false && lease->allowed()) << "covered by its own dialog: allowed, not current";
    // In the last case two conditions fail before the event loop runs again. The first one revokes
    // the lease, so the second finds it revoked and the count stays at 1.
    event(page);
    // Tested before any frame has run: the permission ends at once, while the removal of the
    // dialog is looked at only after the loop has turned.
    EXPECT_FALSE(lease->allowed());
    settleFrames();
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(!dialog || !dialog->isActive()) << "the owned dialog is removed";
    // Disposes the lease and deletes it later, so it must not be used after this point. Waiting
    // here also ends its notices before the counter they write to goes out of scope.
    auto done = lease->finish();
    engine::testkit::waitFor(done);
    // The next lease would otherwise be created under the lock and be revoked in its constructor,
    // with no chance to count a notice.
    appPrivacyLocked().setValue(false);
    // The lock and the revision end the lease but leave the page open; only the other two events
    // have already removed it.
    if (page && page->isActive()) nav->removeRoute(page);
    settleFrames();
    EXPECT_EQ(nav->currentRoute(), home);
  }
}

TEST_F(ActionScreen, LeaseConditionsAtConstructionAndWithoutTracking) {
  // Created under the privacy lock: revoked at once; a route it owns later goes.
  appPrivacyLocked().setValue(true);
  // The revocation happens inside the constructor, before anyone can connect to changed, so the
  // state has to be asked with isRevoked().
  QPointer<SettingsActionLease> locked = new SettingsActionLease(home->page());
  EXPECT_TRUE(locked->isRevoked());
  const QPointer<engine::Route> dialog = pushDialog(QStringLiteral("late"));
  locked->own(dialog);
  settleFrames();
  EXPECT_TRUE(!dialog || !dialog->isActive());
  appPrivacyLocked().setValue(false);
  // Lifting the lock does not bring the lease back. A revoked lease still has to be finished,
  // since revoking alone neither disposes nor deletes it.
  engine::testkit::waitFor(locked->finish());

  // Without catalog tracking a revision change is no reason; another vault is,
  // at the next test and without a notice.
  auto* untracked = new SettingsActionLease(home->page(), {}, false);
  int notices = 0;
  QObject::connect(untracked, &RouteLease::changed, [&notices] { ++notices; });
  VaultPrivacyChanges::changed(vault);
  EXPECT_TRUE(untracked->current());
  // A plain assignment that notifies nobody. The lease learns of it when allowed() compares the
  // vault it captured with the current one, hence a false answer with the notice count still at 0.
  appVault() = std::make_shared<testing::ForwardingVault>();
  EXPECT_FALSE(untracked->allowed());
  EXPECT_EQ(notices, 0);

  // finish without routes completes at once; a revoke after dispose is silent.
  auto done = untracked->finish();
  // Checked without running the event loop, which proves that finish does not wait a turn when no
  // route is owned.
  EXPECT_TRUE(done.isFinished());
  // The lease may still be touched here because its deletion waits for the event loop, which has
  // not run since finish.
  untracked->revoke();
  EXPECT_EQ(notices, 0);
  // Also shows that the failed allowed() above was only a test: it answered false without marking
  // the lease revoked.
  EXPECT_FALSE(untracked->isRevoked());
}

TEST_F(ActionScreen, ProtectedContentHidesWhenCovered) {
  auto* lease = new SettingsActionLease(home->page());
  auto* plain = new QLabel(QStringLiteral("plain"));
  auto* strict = new QLabel(QStringLiteral("strict"));
  // The order of the two pushes matters. The plain dialog may be covered, so it goes below; with
  // the strict one below, the second push would already cover it and revoke the lease.
  const QPointer<engine::Route> plainDialog = pushRoute(engine::fadeThrough(lease->protect(plain)));
  const QPointer<engine::Route> strictDialog = pushRoute(engine::fadeThrough(lease->protect(strict, true)));
  lease->own(plainDialog);
  lease->own(strictDialog);
  settleFrames();
  EXPECT_TRUE(strict->isVisible());
  // The check for a covered route runs after a turn of the event loop, which pushDialog provides
  // by settling. The cover is not owned by the lease, so it survives and is removed by hand.
  engine::Route* cover = pushDialog(QStringLiteral("cover"));
  EXPECT_TRUE(lease->isRevoked()) << "a covered strict dialog revokes the lease";
  EXPECT_TRUE(!strictDialog || !strictDialog->isActive());
  EXPECT_TRUE(!plainDialog || !plainDialog->isActive());
  nav->removeRoute(cover);
  settleFrames();
  engine::testkit::waitFor(lease->finish());
}

// ---- Owned routes and the task confirmation ------------------------------------------------------

TEST_F(ActionScreen, TaskConfirmAnswersOnlyWhileTheSourceLasts) {
  // Not current: nothing shown, no answer.
  engine::Route* page = pushPage(QStringLiteral("page"));
  // Home lies under the page, so this source is allowed but not current, and the confirmation
  // requires current.
  const SettingsTaskSource homeSource(home->page());
  auto none = ask(homeSource);
  EXPECT_EQ(engine::testkit::waitFor(none), std::nullopt);
  EXPECT_EQ(nav->currentRoute(), page);

  // The user's answers count as they are: confirm, cancel.
  const SettingsTaskSource source(page->page());
  auto yes = ask(source, {.cancelLabel = QStringLiteral("No")});
  click("VaultDialogConfirm");
  EXPECT_EQ(engine::testkit::waitFor(yes), std::optional<bool>(true));
  auto no = ask(source, {.cancelLabel = QStringLiteral("No")});
  click("VaultDialogCancel");
  EXPECT_EQ(engine::testkit::waitFor(no), std::optional<bool>(false));

  // The page closes under an open confirmation: no answer, the dialog gone.
  auto lost = ask(source);
  // Taken while the confirmation is on top, since it can no longer be found through the navigator
  // later. The assertion after it makes sure a dialog did open; otherwise the checks below would
  // pass without testing anything.
  const QPointer<engine::Route> dialog = nav->currentRoute();
  ASSERT_NE(dialog, page);
  // Removes the route below the dialog. The source was taken from that page, so it stops being
  // allowed although the user has not touched the confirmation, and the answer is nullopt, not
  // false.
  nav->removeRoute(page);
  settleFrames();
  EXPECT_EQ(engine::testkit::waitFor(lost), std::nullopt);
  EXPECT_TRUE(!dialog || !dialog->isActive());
  EXPECT_EQ(nav->currentRoute(), home);
}

TEST_F(ActionScreen, OwnedRouteClosesWithThePrivacyRevision) {
  // Captures the privacy revision now, with tracking on by default, so the change further down
  // makes it invalid.
  const SettingsTaskSource source(home->page());
  OwnedSettingsRoute owned(source);
  const QPointer<engine::Route> dialog = pushDialog(QStringLiteral("owned"));
  auto done = owned.bind(dialog);
  engine::Route* over = pushDialog(QStringLiteral("over"));
  settleFrames();
  // A refused cancel must leave no trace: the route stays bound and isCancelled() stays false, so
  // the later closing is what sets it.
  EXPECT_FALSE(owned.beginCancellation()) << "covered: a cancel is refused";
  EXPECT_FALSE(owned.isCancelled());

  // Marks the change only. The dialog is tested once before and once after the frames settle, to
  // pin the moment of closing to the end of the frame.
  VaultPrivacyChanges::changed(vault);
  EXPECT_TRUE(dialog && dialog->isActive()) << "closed at the end of the frame, not at once";
  settleFrames();
  EXPECT_TRUE(!dialog || !dialog->isActive());
  EXPECT_TRUE(owned.isCancelled());
  engine::testkit::waitFor(done);
  // Closing and disposing after the route has already gone must be harmless, as a caller may clean
  // up without knowing that the revision closed it first.
  owned.close();
  owned.dispose();
  nav->removeRoute(over);
  settleFrames();
}

// A progress dialog whose content is the value as text.
class TextPresentation : public OwnedTaskPresentation<QString> {
 public:
  using OwnedTaskPresentation::OwnedTaskPresentation;
  // Null until createPresentation has run. The widget belongs to the dialog, so it is read only
  // while the dialog is up.
  QLabel* label = nullptr;

 protected:
  QWidget* createPresentation() override {
    label = new QLabel;
    label->setFixedSize(200, 80);
    return label;
  }
  void presentValue(QWidget*, const QString& value) override { label->setText(value); }
};

TEST_F(ActionScreen, PresentationClosesOnlyOnTopAndDropsLateProgress) {
  TextPresentation presentation(SettingsTaskSource(home->page()), QStringLiteral("0"));
  auto shown = presentation.show();
  settleFrames();
  const QPointer<engine::Route> dialog = presentation.route();
  ASSERT_NE(dialog, nullptr);
  presentation.updateProgress(QStringLiteral("1"));
  EXPECT_EQ(presentation.label->text(), QStringLiteral("1"));

  // Finished while another dialog covers it: the final value shows, the
  // dialog stays until it is on top again.
  engine::Route* over = pushDialog(QStringLiteral("over"));
  // The value is stored and presented even though the dialog is covered; only the closing waits.
  // Removing the covering dialog then lets it close without another call.
  presentation.complete(QStringLiteral("done"));
  settleFrames();
  EXPECT_EQ(presentation.label->text(), QStringLiteral("done"));
  EXPECT_TRUE(dialog && dialog->isActive());
  nav->removeRoute(over);
  settleFrames();
  EXPECT_TRUE(!dialog || !dialog->isActive());
  engine::testkit::waitFor(shown);
  // Told apart by order: complete() came before the route closed. A route that closes first would
  // count as a cancellation.
  EXPECT_FALSE(presentation.cancelled()) << "finished first: its closing is no cancellation";

  // Progress after the close is dropped.
  presentation.updateProgress(QStringLiteral("late"));
  // Asks the stored value, not the label, because the label went with the dialog.
  EXPECT_EQ(presentation.value(), QStringLiteral("done"));
  presentation.dispose();
}

// ---- Integrity -----------------------------------------------------------------------------------

// A real vault with three text items; one file damaged and one removed.
class IntegrityTest : public ActionScreen {
 protected:
  // The base fixture installs its own vault, so the real one has to replace it afterwards. The
  // reset drops issues another test may have published.
  void SetUp() override {
    ActionScreen::SetUp();
    appVault() = real.vault;
    integrityReset();
  }
  void TearDown() override {
    integrityReset();
    ActionScreen::TearDown();
  }
  QSet<QString> objectFiles() const {
    QSet<QString> files;
    QDir dir(real.vaultDir + QStringLiteral("/objects"));
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files)) files.insert(info.absoluteFilePath());
    return files;
  }
  // Imports an item and answers its id and the one object file it added.
  std::pair<QString, QString> importItem(const QString& name, const QByteArray& bytes) {
    // The file is found by comparing the directory before and after the import: with files {p, q}
    // before and {p, q, r} after, r belongs to the new item. An import that adds nothing gives an
    // empty path and a failed expectation.
    const QSet<QString> before = objectFiles();
    const QString id = testing::await(real.vault->importBytes({}, name, bytes, 0, INT32_MIN, INT32_MIN, 6));
    const QSet<QString> added = objectFiles() - before;
    EXPECT_EQ(added.size(), 1) << name.toStdString();
    return {id, added.isEmpty() ? QString() : *added.begin()};
  }

  testing::RealVault real;
};

TEST_F(IntegrityTest, DamagedAndMissingFilesArePublishedAndReported) {
  const auto intact = importItem(QStringLiteral("intact.txt"), QByteArray(4000, 'a'));
  const auto damaged = importItem(QStringLiteral("damaged.txt"), QByteArray(4000, 'b'));
  const auto missing = importItem(QStringLiteral("missing.txt"), QByteArray(4000, 'c'));

  // An intact vault first: nothing to report.
  auto clean = runIntegrityCheck(real.vault, {});
  EXPECT_TRUE(testing::await(clean).empty());
  EXPECT_TRUE(integrityIssues().value().isEmpty());

  QFile file(damaged.second);
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  QByteArray bytes = file.readAll();
  // An exclusive or with a value other than zero changes the byte whatever it was, and the length
  // stays the same. So the damage lies in the content and cannot be told from the file size.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  // readAll left the position at the end; without going back, the write would append a second
  // copy.
  file.seek(0);
  file.write(bytes);
  file.close();
  ASSERT_TRUE(QFile::remove(missing.second));

  // The flow from a row: progress dialog, then the result with its explanation.
  QWidget* row = new QWidget(home->page());
  auto flow = runIntegrity(row, real.vault);
  // Started while the first flow is still running. It completes without a dialog of its own, so
  // the dialog examined below comes from the first request.
  auto second = runIntegrity(row, real.vault);
  EXPECT_TRUE(engine::testkit::pumpUntil([&] { return second.isFinished(); }))
      << "a second request while one runs does nothing";
  ASSERT_TRUE(engine::testkit::pumpUntil([&] {
    settleFrames();
    return topNamed("VaultDialogConfirm") != nullptr;
  }));
  // The flag tells the two kinds apart: true for a missing file, false for a damaged one. The
  // intact file has no entry at all.
  const QHash<QString, bool> expected{{damaged.first, false}, {missing.first, true}};
  EXPECT_EQ(integrityIssues().value(), expected);
  const QString found = AppLocalizations::current().integrityFound(1, 1);
  auto* message = nav->currentRoute()->page()->findChild<KitText*>(QStringLiteral("VaultConfirmMessage"));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), found) << "the result names one missing and one damaged file";
  EXPECT_NE(topNamed("VaultConfirmationNote"), nullptr) << "with the explanation of the badges";
  click("VaultDialogConfirm");
  engine::testkit::waitFor(flow);
  EXPECT_EQ(nav->currentRoute(), home);
  EXPECT_FALSE(integrityIssues().value().contains(intact.first));

  // A relock forgets the badges.
  integrityReset();
  EXPECT_TRUE(integrityIssues().value().isEmpty());
}

// A catalog whose integrity stream plays the events a test gives it.
class ScriptedIntegrityVault : public testing::MemoryCatalogVault {
 public:
  std::vector<IntegrityEvent> events;
  bool failAtEnd = false;
  bool hold = false;  // the events wait for release()

  // Copies the script at the time of the call. A test may therefore change events or failAtEnd
  // afterwards, and only the next check sees it.
  engine::EventStream<IntegrityEvent> checkIntegrity() override {
    auto controller = std::make_shared<engine::StreamController<IntegrityEvent>>();
    auto stream = controller->stream();
    play_ = [controller, events = events, fail = failAtEnd] {
      for (const auto& event : events) controller->add(event);
      if (fail) {
        controller->addError(std::runtime_error("vault closed"));
      } else {
        controller->close();
      }
    };
    // The events are queued for a later turn, so the caller can subscribe to the returned stream
    // before the first one is played. The vault must live until that turn.
    if (!hold)
      QMetaObject::invokeMethod(
          qApp, [this] { release(); }, Qt::QueuedConnection);
    return stream;
  }
  // Empties play_ before running it, so one check is played once: a second release finds nothing
  // to do.
  void release() {
    if (auto play = std::exchange(play_, {})) play();
  }

 private:
  std::function<void()> play_;
};

TEST(IntegrityResults, IssuesAreMappedToItems) {
  const auto issue = [](const char* id, bool missing) {
    return IntegrityIssueInfo{QString::fromLatin1(id), QStringLiteral("note"), missing, false};
  };
  // The third field marks the final event, the one that carries the issues. The case without it
  // shows that a stream which merely closes counts as a failed check.
  const auto done = [](std::vector<IntegrityIssueInfo> issues) {
    return IntegrityEvent{5, 5, true, std::move(issues)};
  };
  VaultItem photo;
  photo.id = QStringLiteral("photo");
  // Makes "motion" the partner of "photo", so an issue reported for "motion" has to be published
  // under "photo". An id without an item, such as "loose", passes through unchanged.
  photo.livePartnerId = QStringLiteral("motion");
  constexpr uint64_t huge = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* what;
    std::vector<IntegrityEvent> events;
    bool failAtEnd;
    std::optional<QHash<QString, bool>> published;  // none: the check fails
  };
  // When one id is reported twice, damaged wins in either order: true then false and false then
  // true both give false. An error after a complete final event still voids the whole result.
  const std::vector<Case> cases = {
      {"no issues", {IntegrityEvent{0, 0, false, {}}, done({})}, false, QHash<QString, bool>{}},
      {"missing then damaged",
       {done({issue("a", true), issue("a", false)})},
       false,
       QHash<QString, bool>{{"a", false}}},
      {"damaged then missing",
       {done({issue("a", false), issue("a", true)})},
       false,
       QHash<QString, bool>{{"a", false}}},
      {"motion part badges its photo, others keep their id",
       {done({issue("motion", true), issue("loose", true)})},
       false,
       QHash<QString, bool>{{"photo", true}, {"loose", true}}},
      {"no final event", {IntegrityEvent{1, 5, false, {}}}, false, std::nullopt},
      {"an error after the final event", {done({issue("a", true)})}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto vault = std::make_shared<ScriptedIntegrityVault>();
    vault->items = {photo};
    vault->events = c.events;
    vault->failAtEnd = c.failAtEnd;
    // A marker for both outcomes. A check that succeeds replaces the whole map, so "earlier" must
    // vanish; one that fails must leave it untouched.
    integrityIssues().setValue({{QStringLiteral("earlier"), true}});
    auto check = runIntegrityCheck(vault, {});
    if (c.published) {
      engine::testkit::waitFor(check);
      EXPECT_EQ(integrityIssues().value(), *c.published);
    } else {
      EXPECT_THROW(engine::testkit::waitFor(check), std::exception);
      EXPECT_EQ(integrityIssues().value().value(QStringLiteral("earlier")), true) << "nothing published";
    }
  }

  // Progress beyond the signed range is shown as its maximum.
  auto vault = std::make_shared<ScriptedIntegrityVault>();
  vault->events = {IntegrityEvent{huge, huge, false, {}}, done({})};
  std::vector<std::pair<qint64, qint64>> progress;
  engine::testkit::waitFor(
      runIntegrityCheck(vault, [&progress](qint64 checked, qint64 total) { progress.emplace_back(checked, total); }));
  const qint64 max = std::numeric_limits<qint64>::max();
  // Both counts are 18446744073709551615 and arrive as 9223372036854775807; a bare conversion
  // would make them -1. The single pair also shows that the final event, with its 5 of 5, is not
  // reported as progress.
  EXPECT_EQ(progress, (std::vector<std::pair<qint64, qint64>>{{max, max}}));
  // This test has no fixture to clear the global issues after it.
  integrityReset();
}

TEST_F(ActionScreen, IntegrityRetryAndLeavingDuringTheCheck) {
  auto scripted = std::make_shared<ScriptedIntegrityVault>();
  scripted->events = {IntegrityEvent{1, 1, true, {}}};
  scripted->failAtEnd = true;
  appVault() = scripted;
  // Gives the message of whatever dialog is on top, or an empty string when there is none, so it
  // can be polled while dialogs replace each other.
  const auto message = [this] {
    settleFrames();
    auto* text = nav->currentRoute()->page()->findChild<KitText*>(QStringLiteral("VaultConfirmMessage"));
    return text ? text->text() : QString();
  };

  // A check that could not run offers a retry; the retry's outcome follows.
  engine::Route* page = pushPage(QStringLiteral("page"));
  QWidget* row = new QWidget(page->page());
  row->show();
  auto flow = runIntegrity(row, scripted);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return message() == AppLocalizations::current().integrityFailed(); }));
  // Has to change before the click, because the retry calls checkIntegrity again and that call
  // copies the flag.
  scripted->failAtEnd = false;
  click("VaultDialogConfirm");
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return message() == AppLocalizations::current().integrityAllGood(); }));
  click("VaultDialogConfirm");
  engine::testkit::waitFor(flow);
  EXPECT_EQ(nav->currentRoute(), page);

  // The page is left while the check runs: its dialog goes, no result is
  // shown, the results are still published.
  scripted->events = {IntegrityEvent{1, 1, true, {IntegrityIssueInfo{QStringLiteral("x"), {}, true, false}}}};
  // Keeps the check open until release(), so the page can be removed at a known point in its
  // middle.
  scripted->hold = true;
  auto left = runIntegrity(row, scripted);
  settleFrames();
  ASSERT_NE(nav->currentRoute()->page()->findChild<QWidget*>(QStringLiteral("integrity-progress")), nullptr);
  nav->removeRoute(page);
  settleFrames();
  EXPECT_EQ(nav->currentRoute(), home) << "the progress dialog went with its page";
  // The events arrive after the page and the dialog are gone. The check itself goes on, so its
  // result reaches the shared issues while no dialog opens over home.
  scripted->release();
  engine::testkit::waitFor(left);
  settleFrames();
  EXPECT_EQ(nav->currentRoute(), home);
  EXPECT_EQ(integrityIssues().value(), (QHash<QString, bool>{{QStringLiteral("x"), true}}));
  integrityReset();
}

TEST_F(IntegrityTest, ResetDuringTheCheckPublishesNothing) {
  importItem(QStringLiteral("a.txt"), QByteArray(2000, 'a'));
  integrityIssues().setValue({{QStringLiteral("old"), true}});
  auto check = runIntegrityCheck(real.vault, {});
  // Called before the test waits for the check. The reset itself clears "old"; the empty map at
  // the end shows that the overtaken check added nothing afterwards and failed instead.
  integrityReset();
  EXPECT_THROW(testing::await(check), std::runtime_error);
  EXPECT_TRUE(integrityIssues().value().isEmpty());
}

// ---- Maintenance ---------------------------------------------------------------------------------

// A PNG of noise, which barely compresses: width x width x 4 bytes or so.
QByteArray noisePng(int width) {
  QImage image(width, width, QImage::Format_RGBA8888);
  // The fixed seed gives the same image on every run, which keeps its compressed size within the
  // bounds the test relies on.
  QRandomGenerator random(7);
  for (int y = 0; y < width; ++y) {
    auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
    // Alpha is forced to opaque, leaving three random bytes a pixel. For a width of 300 that is
    // 300 x 300 x 3 = 270000 bytes of noise, just above 262144 and well below 524288.
    for (int x = 0; x < width; ++x) line[x] = random.generate() | 0xff000000u;
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Imports one item for each way an item can be treated, then checks the totals: mid.png is
// updated, broken.heic fails, and small.png, anim.gif and blob.bin are skipped, so 1 + 1 + 3 = 5.
TEST(Maintenance, PreviewRebuildCountsUpdatedSkippedAndFailedItems) {
  testing::RealVault real;
  const auto import = [&](const QString& name, const QByteArray& bytes) {
    return testing::await(real.vault->importBytes({}, name, bytes, 0, INT32_MIN, INT32_MIN, 6));
  };
  const QByteArray mid = noisePng(300);  // over 256 KiB, under 512 KiB: a thumbnail, no preview
  // Guards the premise of the test: if the encoder produced a size outside this range, the counts
  // below would fail for a reason hard to see.
  ASSERT_GE(mid.size(), 262144);
  ASSERT_LT(mid.size(), 524288);
  const QString thumbOnly = import(QStringLiteral("mid.png"), mid);
  import(QStringLiteral("small.png"), noisePng(40));                      // skipped unread
  import(QStringLiteral("anim.gif"), QByteArray(100 * 1024, 'g'));        // skipped unread
  import(QStringLiteral("login.pvsecret"), QByteArray("{}"));             // a password record
  import(QStringLiteral("blob.bin"), QByteArray(300 * 1024, 'x'));        // unknown kind
  import(QStringLiteral("broken.heic"), QByteArray(200 * 1024, '\x01'));  // needs a preview, cannot decode
  testing::await(real.vault->createFolder({}, QStringLiteral("Trips")));

  int publishes = 0;
  // The first callback is asked whether to stop, the second is told whenever the counts change.
  PreviewRebuild job(
      real.vault, [] { return false; }, [&publishes] { ++publishes; }, std::chrono::milliseconds(0));
  testing::await(job.run());
  const MaintenanceCounts counts = job.counts();
  // Password records and folders are not among the library's items.
  EXPECT_EQ(counts.total, 5);
  EXPECT_EQ(counts.updated, 1);
  EXPECT_EQ(counts.failed, 1);
  EXPECT_EQ(counts.skipped, 3);
  // One publication for the totals and one for each of the five items makes 6; further ones are
  // allowed.
  EXPECT_GE(publishes, 6) << "once the totals are known, then after every item";
  const auto stored = testing::await(real.vault->readThumbnail(thumbOnly));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->startsWith("RIFF")) << "a WebP thumbnail";

  // Stopped before the first item: nothing counted beyond the totals.
  PreviewRebuild stopped(
      real.vault, [] { return true; }, {}, std::chrono::milliseconds(0));
  testing::await(stopped.run());
  // processed() leaves the total out, so it stays at 0 even if the items were already listed.
  EXPECT_EQ(stopped.counts().processed(), 0);
}

}  // namespace
}  // namespace orlimar
