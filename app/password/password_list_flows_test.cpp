/*
 * Drives the password list screen against a real vault and checks what it shows, exports and
 * imports. The fixture opens the screen on a navigator inside a window that provides settings,
 * dialogs, the section scope and a hidden session, so a test answers dialogs by assigning
 * functions before the flow reaches them. The screen reads through a forwarding vault that can
 * fail or delay listings, while the tests create their entries directly in the real vault behind
 * it. Results arrive asynchronously, so tests wait for a condition and let frames settle before
 * they compare rows.
 */
#include "password/password_list_flows.h"

#include "engine/channels/method_channel.h"
#include "password/autofill_export.h"

#include "engine/async/frame_scheduler.h"
#include "engine/platform/platform_hooks.h"
#include "engine/ui/scope.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "password/password_list_screen.h"
#include "password/password_csv.h"
#include "password/password_store.h"
#include "password/testkit/keepassxc_cli.h"
#include "security/hidden_bar.h"
#include "security/hidden_items.h"
#include "security/lease.h"
#include "security/testkit/hidden_test_support.h"
#include "security/vault_privacy_changes.h"
#include "settings/settings.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/feedback/vault_source.h"
#include "engine/testkit/settle.h"
#include "engine/testkit/testing.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFileDialog>
#include <QLocale>
#include <QPointer>
#include <QTemporaryDir>
#include <QToolButton>

#include <chrono>
#include <set>
#include <utility>

namespace orlimar {
namespace {

using engine::testkit::settleFrames;

using namespace std::chrono_literals;
using testing::await;
using testing::keepass;
using testsupport::waitUntil;

// The real vault, counting the listings of its root; those can be held back and answered in any order.
class ListingVault final : public testing::ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;
  // Failing calls return before the increment, and listings of other parents are not counted.
  int rootListings = 0;
  // Affects only root listings made while it is set; those already held stay pending until
  // answer() is called for them.
  bool hold = false;
  // Checked first, so it fails listings of every parent and wins over hold.
  bool fail = false;

  // The real listing starts even when its answer is to be held. A held answer therefore carries
  // what that listing found, not what the vault contains when answer() is called.
  engine::Future<std::vector<VaultItem>> listVisible(const QString& parentId, uint8_t mode) override {
    if (fail)
      return engine::makeFailedFuture<std::vector<VaultItem>>(std::make_exception_ptr(std::runtime_error("disk")));
    auto listed = ForwardingVault::listVisible(parentId, mode);
    if (!parentId.isEmpty()) return listed;
    ++rootListings;
    if (!hold) return listed;
    engine::Promise<std::vector<VaultItem>> answer;
    // The stored promise and the local one have to share their state: the caller's future comes
    // from the local one, while answer() fulfils the stored one.
    held.push_back({listed, answer});
    return answer.future();
  }
  // The index counts held listings in the order of their calls, from 0. Answered ones stay in the
  // vector, so later indexes do not shift, and an index not yet held makes at() throw.
  void answer(std::size_t index) {
    auto& [listed, promise] = held.at(index);
    // Waits for the real listing first, so a test may answer before that listing has finished.
    promise.setValue(await(listed));
  }

  // Public so that a test can see whether the real listing behind a held answer has finished.
  std::vector<std::pair<engine::Future<std::vector<VaultItem>>, engine::Promise<std::vector<VaultItem>>>> held;
};

// One account named ann with the given secret; its two remaining fields stay empty.
SecretData login(const QString& secret) {
  SecretData data;
  data.accounts.push_back({QStringLiteral("ann"), secret, QString(), QString()});
  return data;
}

// The list in a window with a navigator, settings, a hidden view session and a section scope,
// on a real vault of an unlocked session.
class PasswordListFlowsTest : public testing::HiddenSessionTest {
 protected:
  // Reports the application as being in the foreground while the fixture lives, whatever window
  // really has the focus.
  engine::ScopedOverride<std::function<bool()>> foreground_{engine::platformHooks().foreground, [] { return true; }};
  // The window provides them; the tests answer in place of the user.
  PasswordListDialogs listDialogs;
  PasswordFlowDialogs flowDialogs;

  // The scopes and the session have to be in place before open() creates a screen, because the
  // screen looks them up through its parents.
  void SetUp() override {
    HiddenSessionTest::SetUp();
    // One object under two names: vault is what the session and the screen use, listing gives the
    // tests its counters and switches.
    vault = listing = std::make_shared<ListingVault>(real.vault);
    startSession(vault);
    installHiddenSourceAccess();
    window = std::make_unique<QWidget>();
    window->resize(900, 800);
    settings = std::make_unique<SettingsController>(preferences);
    SettingsScope::provide(window.get(), settings.get());
    VaultSectionScope::provide(window.get(), &section);
    // Both dialog sets are provided by address, so a callback assigned after the screen is open is
    // still the one its flows call.
    engine::Scope<PasswordListDialogs>::provide(window.get(), &listDialogs);
    engine::Scope<PasswordFlowDialogs>::provide(window.get(), &flowDialogs);
    nav = new engine::Navigator(window.get());
    nav->setGeometry(window->rect());
    session = new HiddenViewSession(vault, window.get());
    bindHiddenScope(window.get(), session);
    window->show();
  }

  // The window goes first and takes the navigator, the screen and the hidden session with it,
  // while the vault and the settings they use still exist.
  void TearDown() override {
    window.reset();
    HiddenSessionTest::TearDown();
  }

  // Writes through the store on the real vault, so it works while listings fail or are held.
  // Returns the id of the new entry once it is stored.
  QString add(const QString& title, const QString& secret = QStringLiteral("Zq9!vT#r2Lm$wX7p")) {
    return await(store.create(login(secret), title));
  }

  // Frames settle twice: once to get the pushed route going, and once after loading so that the
  // rows or the failure card are laid out. Loading also ends when the listing fails, so this
  // serves the failure test too.
  PasswordListScreen& open() {
    screen = new PasswordListScreen(vault);
    nav->push(engine::fadeThrough(screen));
    settleFrames(nav);
    EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
    settleFrames(nav);
    return *screen;
  }

  // True means only that the screen is idle; a load that failed counts as done as well.
  bool loaded() {
    const bool done = waitUntil([&] { return !screen->loading() && !screen->busy() && !screen->refreshing(); });
    settleFrames(nav);
    return done;
  }
  // Silent reloads show nothing while they run: wait for the rows they bring.
  bool shows(const QStringList& expected) {
    // The result of the wait is ignored because the comparison after settling decides. The
    // expected titles must be given in sorted order, as titles() sorts: ".Notes" comes before
    // "Bank" because the dot sorts before letters.
    waitUntil([&] { return titles() == expected; });
    settleFrames(nav);
    return titles() == expected;
  }

  // The titles of the rows shown, sorted.
  QStringList titles() {
    // The screen gives the shown rows as ids, so each is looked up among its entries for the name;
    // an id without an entry adds nothing.
    QStringList out;
    for (const QString& id : screen->shownIds())
      for (const VaultItem& item : screen->entries())
        if (item.id == id) out << secretTitleOf(item.name);
    out.sort();
    return out;
  }

  // The labels of the more menu while it is open, and a tap on one of them.
  FrostedMenu* openMenu() {
    // Dismissed menus can still be children of the window and are passed over. Returns null when
    // no open menu appears within five seconds.
    screen->findChild<QToolButton*>(QStringLiteral("passwordMore"))->click();
    FrostedMenu* menu = nullptr;
    waitUntil(
        [&] {
          settleFrames(nav);
          for (FrostedMenu* shown : window->findChildren<FrostedMenu*>())
            if (!shown->isDismissed()) menu = shown;
          return menu != nullptr;
        },
        5s);
    return menu;
  }
  QStringList menuLabels() {
    // The labels are copied before the menu is closed. The -1 passed on closing is no position in
    // the entries, unlike the index that choose() passes.
    FrostedMenu* menu = openMenu();
    QStringList labels;
    if (menu)
      for (const VaultSheetAction& entry : menu->entries()) labels << entry.label;
    if (menu) menu->activate(-1, std::nullopt, false);
    nav->pop();
    settleFrames(nav);
    return labels;
  }
  // A failed assertion here leaves only this helper, not the calling test, so callers go on to
  // check the state their choice should bring about.
  void choose(const QString& label) {
    FrostedMenu* menu = openMenu();
    ASSERT_TRUE(menu);
    const auto& entries = menu->entries();
    const auto at = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.label == label; });
    ASSERT_NE(at, entries.end()) << label.toStdString();
    // The menu takes the position of an entry, not its label, so the distance from the first entry
    // is passed.
    menu->activate(static_cast<int>(at - entries.begin()), std::nullopt, false);
    settleFrames(nav);
  }

  // Declared before the store, whose initialiser already uses the real vault.
  testing::RealVault real;
  std::shared_ptr<ListingVault> listing;
  PasswordStore store{real.vault};
  // Shared, so that a test can build a second settings controller over the same stored values.
  std::shared_ptr<testing::MemoryPreferences> preferences = std::make_shared<testing::MemoryPreferences>();
  std::unique_ptr<SettingsController> settings;
  // The section scope reads this flag anew on each question, which lets a test leave the section
  // in the middle of a flow.
  bool sectionShown = true;
  VaultSectionScope section{[this] { return sectionShown; }};
  std::unique_ptr<QWidget> window;
  // These three pointers own nothing: nav and session are children of the window, and the screen
  // is handed to the navigator with its route. None may be used after TearDown() resets the
  // window.
  engine::Navigator* nav = nullptr;
  HiddenViewSession* session = nullptr;
  PasswordListScreen* screen = nullptr;
};

// Three entries cover the cases: Bank is ordinary, Diary is hidden by a flag and .Notes by its
// name. Excluding therefore shows one row, including shows three, and showing only hidden entries
// leaves two.
TEST_F(PasswordListFlowsTest, HiddenEntriesShowThroughTheMenuUntilTheBarEndsViewing) {
  add(QStringLiteral("Bank"));
  const QString secret = add(QStringLiteral("Diary"));
  await(real.vault->setHidden({secret}, true));
  add(QStringLiteral(".Notes"));  // hidden by its name alone
  open();
  const auto& texts = AppLocalizations::current();
  auto* bar = screen->findChild<HiddenVisibilityBar*>();
  ASSERT_TRUE(bar);
  EXPECT_EQ(titles(), QStringList{"Bank"});
  EXPECT_FALSE(bar->isVisibleTo(screen));

  struct Step {
    QString choice;
    HiddenVisibility visibility;
    QStringList titles;
  };
  // The steps run on one screen, so the second starts with the lease that the first obtained.
  const Step steps[] = {{texts.showHiddenFiles(), HiddenVisibility::include, {".Notes", "Bank", "Diary"}},
                        {texts.showOnlyHiddenFiles(), HiddenVisibility::only, {".Notes", "Diary"}}};
  for (const Step& step : steps) {
    choose(step.choice);
    // The visibility changes before the reloaded rows arrive, so the two are awaited one after the
    // other.
    ASSERT_TRUE(waitUntil([&] { return screen->hiddenVisibility() == step.visibility; }));
    EXPECT_TRUE(shows(step.titles)) << titles().join(u'|').toStdString();
    EXPECT_EQ(session->visibility(), step.visibility);
    EXPECT_TRUE(bar->isVisibleTo(screen));
    EXPECT_EQ(bar->visibility(), step.visibility);
  }
  EXPECT_EQ(verifyCalls, 1);  // the second switch rides on the same lease

  // The bar's button returns to the ordinary list.
  bar->endButton()->click();
  // Ending goes through the session like a menu choice, so the screen follows only after a wait.
  ASSERT_TRUE(waitUntil([&] { return screen->hiddenVisibility() == HiddenVisibility::exclude; }));
  EXPECT_TRUE(shows({"Bank"}));
  EXPECT_FALSE(bar->isVisibleTo(screen));

  // Refused authorisation changes nothing.
  session->lease()->revoke();
  // With the lease revoked, the next switch has to verify again, and this makes that verification
  // fail.
  answerVerify(false);
  choose(texts.showOnlyHiddenFiles());
  ASSERT_TRUE(loaded());
  EXPECT_EQ(screen->hiddenVisibility(), HiddenVisibility::exclude);
  EXPECT_EQ(titles(), QStringList{"Bank"});

  // Without the hidden-view controls setting the menu offers neither choice.
  EXPECT_TRUE(menuLabels().contains(texts.showHiddenFiles()));
  // The setting is read when the menu is built, so the screen already open offers different
  // entries the next time.
  await(settings->setShowHiddenEntry(false));
  const QStringList labels = menuLabels();
  EXPECT_FALSE(labels.contains(texts.showHiddenFiles()) || labels.contains(texts.showOnlyHiddenFiles()))
      << labels.join(u'|').toStdString();
}

// Root listings are held so that the test decides their order: held[0] belongs to the refresh,
// held[1] to the silent reload, and the newer one is answered first.
TEST_F(PasswordListFlowsTest, RefreshesJoinAndOnlyTheNewestLoadApplies) {
  add(QStringLiteral("Bank"));
  open();
  int changes = 0;
  screen->setOnEntriesChanged([&] { ++changes; });
  // Opening the screen has already listed the root, so the count is compared with this value and
  // not with zero.
  const int before = listing->rootListings;
  listing->hold = true;

  // Two refreshes of the same load: one listing, one result, the progress line meanwhile.
  const engine::Future<void> first = screen->refresh();
  const engine::Future<void> second = screen->refresh();
  // The second call returns the future of the first, so both callers finish together.
  EXPECT_EQ(first, second);
  EXPECT_EQ(listing->rootListings, before + 1);
  EXPECT_TRUE(screen->refreshing());
  EXPECT_TRUE(screen->findChild<QWidget*>(QStringLiteral("passwordProgress"))->isVisibleTo(screen));
  // The first real listing must finish before Mail is created. Its answer then certainly lacks
  // Mail, and applying it late would visibly remove that row.
  ASSERT_TRUE(waitUntil([&] { return listing->held.at(0).first.isFinished(); }));

  // A silent reload started meanwhile sees a new entry and supersedes the refresh.
  PasswordStore(real.vault).create(login(QStringLiteral("x")), QStringLiteral("Mail"));
  // Asks through the real vault, so this polling neither waits for the held listings nor adds to
  // them.
  ASSERT_TRUE(waitUntil([&] { return await(store.listAll({})).size() == 2; }));
  const engine::Future<void> silent = screen->reload(true);
  // The newer load takes over at once, although the listing of the refresh is still unanswered.
  EXPECT_FALSE(screen->refreshing());
  ASSERT_EQ(listing->held.size(), 2u);
  // Answers the newer listing while the older one is still held.
  listing->answer(1);
  await(silent);
  EXPECT_EQ(titles(), (QStringList{"Bank", "Mail"}));
  EXPECT_EQ(changes, 1);
  // The older answer arrives last and is dropped.
  listing->answer(0);
  // A superseded refresh still completes its future, so whoever waits for it is not left hanging.
  await(first);
  EXPECT_TRUE(second.isFinished());
  EXPECT_EQ(titles(), (QStringList{"Bank", "Mail"}));
  EXPECT_FALSE(screen->loadFailed());
  EXPECT_EQ(changes, 1);  // only silent reloads tell the rest of the application
  settleFrames(nav);
  EXPECT_FALSE(screen->findChild<QWidget*>(QStringLiteral("passwordProgress"))->isVisibleTo(screen));
}

// The first load fails with nothing to show, then a retry succeeds, then a later refresh fails
// over existing rows. The message and the list area differ between the two failures.
TEST_F(PasswordListFlowsTest, FailedLoadsShowTheCardWhoseButtonRefreshes) {
  add(QStringLiteral("Bank"));
  listing->fail = true;
  open();
  auto* card = screen->findChild<VaultFeedbackCard*>(QStringLiteral("passwordLoadFailure"));
  ASSERT_TRUE(card);
  const auto& texts = AppLocalizations::current();
  EXPECT_TRUE(screen->loadFailed());
  EXPECT_TRUE(card->isVisibleTo(screen));
  EXPECT_EQ(card->fields().message, texts.feedbackLoadFailed());
  // With nothing loaded the list area is left out and the card is centred in the height.
  settleFrames(nav);
  auto* list = screen->findChild<QWidget*>(QStringLiteral("passwordList"));
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->isVisibleTo(screen));
  // The middle of the card must lie in the middle third of the screen; for a height of 800 that is
  // between 266 and 533.
  const int cardMiddle = card->mapTo(screen, card->rect().center()).y();
  EXPECT_GT(cardMiddle, screen->height() / 3);
  EXPECT_LT(cardMiddle, screen->height() * 2 / 3);

  // "Try again" refreshes; the card goes once a load succeeds.
  listing->fail = false;
  ASSERT_TRUE(card->actionButton());
  card->actionButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !screen->loadFailed(); }));
  EXPECT_EQ(titles(), QStringList{"Bank"});
  EXPECT_FALSE(card->isVisibleTo(screen));

  // A refresh that fails later keeps the rows and says so.
  listing->fail = true;
  // The future of a failed refresh completes normally; the failure is seen in the card.
  await(screen->refresh());
  EXPECT_TRUE(card->isVisibleTo(screen));
  EXPECT_EQ(card->fields().message, texts.feedbackRefreshFailed());
  EXPECT_EQ(titles(), QStringList{"Bank"});
  EXPECT_TRUE(list->isVisibleTo(screen));
}

// Each case interferes while the confirmation is open and then answers yes, so a missing file can
// only come from the interference.
TEST_F(PasswordListFlowsTest, ExportEndsWhenItsAuthorisationLapses) {
  add(QStringLiteral("Bank"));
  add(QStringLiteral("Mail"));
  add(QStringLiteral(".Notes"));  // hidden, and hidden entries are not shown
  open();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("out.csv"));
  // Kept so that the last part can open the real save dialog again.
  const auto saveDialog = listDialogs.pickExportPath;
  int picks = 0;
  listDialogs.pickExportPath = [&](QWidget*) {
    ++picks;
    return engine::makeReadyFuture(std::optional<QString>(path));
  };
  std::optional<PasswordFlowQuestion> asked;
  engine::Promise<std::optional<bool>> answer;
  flowDialogs.confirm = [&](QWidget*, const PasswordFlowQuestion& question) {
    asked = question;
    // A promise can be fulfilled only once, so each question gets a new one.
    answer = {};
    return answer.future();
  };

  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // while the first confirmation is open
    // Whether busy() turns false before the question is answered. Revoked leases and a changed
    // visibility end the export immediately; another section is noticed only after the answer.
    bool busyEndsAtOnce;
    // Also tells whether the save path is asked for, since that happens after the confirmation.
    bool written;
  };
  // The undisturbed case has to come last: it leaves a file at the path, and the other cases check
  // that none exists.
  const Case cases[] = {
      {"leases revoked", [] { SensitiveLease::revokeAll(); }, true, false},
      {"visibility of this vault changed", [&] { VaultPrivacyChanges::changed(vault); }, true, false},
      {"another section shown", [&] { sectionShown = false; }, false, false},
      {"nothing", [] {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have set off a reload, so each case waits for an idle screen.
    ASSERT_TRUE(loaded());
    asked.reset();
    picks = 0;
    const engine::Future<void> exported = screen->exportCsv();
    // The interference must fall after the question was asked, not while the export is still
    // preparing it.
    ASSERT_TRUE(waitUntil([&] { return asked.has_value(); }));
    // Bank and Mail make two; .Notes is not among the rows shown and is not counted.
    EXPECT_EQ(asked->summary, AppLocalizations::current().itemsCount(2));
    EXPECT_TRUE(screen->busy());
    c.meanwhile();
    EXPECT_EQ(screen->busy(), !c.busyEndsAtOnce);
    // Confirms even an export that has already ended, to show that a late yes starts nothing.
    answer.setValue(true);
    await(exported);
    EXPECT_FALSE(screen->busy());
    EXPECT_FALSE(screen->working());
    EXPECT_EQ(picks, c.written ? 1 : 0);
    EXPECT_EQ(QFile::exists(path), c.written);
    if (c.written) {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      const QByteArray csv = file.readAll();
      EXPECT_TRUE(csv.contains("Bank") && csv.contains("Mail") && !csv.contains(".Notes")) << csv.constData();
    }
    // Neither a lapsed export nor a completed one leaves a message on the screen.
    EXPECT_TRUE(screen->feedbackText().isEmpty()) << screen->feedbackText().toStdString();
    // Undoes the section case, as the flag would otherwise stop the cases after it.
    sectionShown = true;
  }

  // Locking while the save dialog is open closes it and writes nothing.
  QFile::remove(path);
  // The original picker opens a QFileDialog under the window, which the search below relies on.
  listDialogs.pickExportPath = saveDialog;
  flowDialogs.confirm = [](QWidget*, const PasswordFlowQuestion&) {
    return engine::makeReadyFuture(std::optional<bool>(true));
  };
  ASSERT_TRUE(loaded());
  const engine::Future<void> exported = screen->exportCsv();
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] {
        dialog = window->findChild<QFileDialog*>();
        return dialog && dialog->isVisible();
      },
      5s));
  // Closing may delete the dialog; the guarded pointer then becomes null, and the check below
  // accepts either outcome.
  QPointer<QFileDialog> open = dialog;
  SensitiveLease::revokeAll();
  await(exported);
  EXPECT_FALSE(screen->busy());
  EXPECT_TRUE(!open || !open->isVisible());
  EXPECT_FALSE(QFile::exists(path));
}

// The export's confirmation counts what it writes and says what the hidden visibility leaves out.
TEST_F(PasswordListFlowsTest, ExportSaysWhichHiddenEntriesItLeavesOutUntilTheyAreShown) {
  add(QStringLiteral("Bank"));
  add(QStringLiteral("Mail"));
  add(QStringLiteral(".Notes"));  // hidden by its name
  const QString diary = add(QStringLiteral("Diary"));
  await(real.vault->setHidden({diary}, true));
  open();
  const auto& texts = AppLocalizations::current();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("out.csv"));
  listDialogs.pickExportPath = [&](QWidget*) { return engine::makeReadyFuture(std::optional<QString>(path)); };
  // Holds the questions of one export in order; the checks look at the first, which carries the
  // count and the detail.
  std::vector<PasswordFlowQuestion> asked;
  flowDialogs.confirm = [&](QWidget*, const PasswordFlowQuestion& question) {
    asked.push_back(question);
    return engine::makeReadyFuture(std::optional<bool>(true));
  };
  // Runs one export and returns the sorted titles from the file. The old file is removed first, so
  // a step cannot pass on what the previous one wrote.
  const auto exported = [&] {
    QFile::remove(path);
    asked.clear();
    // Not awaited here, because the export may stop at a dialog that the polling below has to
    // confirm.
    const engine::Future<void> run = screen->exportCsv();
    // A copy that leaves the hidden area is confirmed in the real dialog.
    EXPECT_TRUE(waitUntil(
        [&] {
          settleFrames(nav);
          nav->finishAnimations();
          for (QAbstractButton* button : window->findChildren<QAbstractButton*>(QStringLiteral("VaultDialogConfirm"))) {
            const engine::Route* route = engine::Route::of(button);
            // Presses only the button of the current route, leaving alone dialogs that are covered
            // or on their way out.
            if (button->isVisible() && route && route->isCurrent()) button->click();
          }
          return run.isFinished();
        },
        10s));
    EXPECT_TRUE(loaded());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList titles;
    const std::vector<QStringList> rows = parseCsv(QString::fromUtf8(file.readAll()));
    // Row 0 is the header, and the first column holds the title.
    for (std::size_t i = 1; i < rows.size(); ++i) titles << rows[i].value(0);
    titles.sort();
    return titles;
  };

  struct Step {
    const char* what;
    QString choice;  // of the more menu, before the export; empty: none
    QStringList written;
    // Expected in the question only when entries are left out; otherwise it has no value.
    std::optional<QString> detail;
  };
  // Of four entries, .Notes and Diary are left out at first, hence the 2. Showing them lasts
  // beyond the step, so that step has to be the second.
  const Step steps[] = {
      {"hidden entries not shown", {}, {"Bank", "Mail"}, texts.exportHiddenLeftOut(2, texts.showHiddenFiles())},
      {"hidden entries shown", texts.showHiddenFiles(), {".Notes", "Bank", "Diary", "Mail"}, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.choice.isEmpty()) {
      choose(step.choice);
      ASSERT_TRUE(waitUntil([&] { return screen->hiddenVisibility() == HiddenVisibility::include; }));
      ASSERT_TRUE(shows({".Notes", "Bank", "Diary", "Mail"}));
    }
    EXPECT_EQ(exported(), step.written);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().summary, texts.itemsCount(step.written.size()));
    EXPECT_EQ(asked.front().detail, step.detail);
  }
}

// The KeePassXC source of the round trip: entries with one-time keys, multi-line notes and text
// beyond ASCII in groups, and an exact duplicate.
const char kKeepassSource[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<KeePassFile><Meta><DatabaseName>source</DatabaseName></Meta><Root>
<Group><UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID><Name>Root</Name>
<Entry><UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID>
<String><Key>Title</Key><Value>Forgeport</Value></String>
<String><Key>UserName</Key><Value>wren</Value></String>
<String><Key>Password</Key><Value>h1dd3n,"q"</Value></String>
<String><Key>URL</Key><Value>https://forgeport.dev/login</Value></String>
<String><Key>Notes</Key><Value>recovery at the desk
second line, with a comma</Value></String>
<String><Key>otp</Key><Value>otpauth://totp/Forgeport:wren?secret=JBSWY3DPEHPK3PXP&amp;period=30&amp;digits=6&amp;issuer=Forgeport</Value></String>
</Entry>
<Group><UUID>AAAAAAAAAAAAAAAAAAAAAg==</UUID><Name>Работа</Name>
<Entry><UUID>AAAAAAAAAAAAAAAAAAAAAw==</UUID>
<String><Key>Title</Key><Value>Почта 郵便</Value></String>
<String><Key>UserName</Key><Value>lark@postmere.net</Value></String>
<String><Key>Password</Key><Value>пароль🔑</Value></String>
<String><Key>URL</Key><Value>https://mail.postmere.net</Value></String>
<String><Key>Notes</Key><Value>Ünïcödé
— 日本語のメモ</Value></String>
<String><Key>otp</Key><Value>otpauth://totp/Postmere:lark?secret=GEZDGNBVGY3TQOJQ&amp;period=30&amp;digits=8&amp;issuer=Postmere</Value></String>
</Entry>
</Group>
<Group><UUID>AAAAAAAAAAAAAAAAAAAABA==</UUID><Name>Archive</Name>
<Entry><UUID>AAAAAAAAAAAAAAAAAAAABQ==</UUID>
<String><Key>Title</Key><Value>Forgeport</Value></String>
<String><Key>UserName</Key><Value>wren</Value></String>
<String><Key>Password</Key><Value>h1dd3n,"q"</Value></String>
<String><Key>URL</Key><Value>https://forgeport.dev/login</Value></String>
<String><Key>Notes</Key><Value>recovery at the desk
second line, with a comma</Value></String>
<String><Key>otp</Key><Value>otpauth://totp/Forgeport:wren?secret=JBSWY3DPEHPK3PXP&amp;period=30&amp;digits=6&amp;issuer=Forgeport</Value></String>
</Entry>
</Group>
</Group></Root></KeePassFile>
)";

// A KeePassXC database made and exported by keepassxc-cli comes in through the list's import and goes out
// through its export: every field the two layouts share is equal, and what does not come over (a repeated
// entry, the columns of the other layout) is named on screen.
TEST_F(PasswordListFlowsTest, AKeepassxcExportRoundTripsAndEveryDifferenceIsReported) {
  if (!testing::keepassxcCliInstalled())
    GTEST_SKIP() << "keepassxc-cli is not installed (scripts/bootstrap installs it)";
  QTemporaryDir dir;
  const QString xml = dir.filePath(QStringLiteral("source.xml"));
  const QString db = dir.filePath(QStringLiteral("source.kdbx"));
  // Each line answers one prompt of the tool: the import takes the new password twice, and adding
  // an entry takes the password of the database followed by that of the entry.
  const QByteArray master = "correct horse\n";
  const QByteArray entries(kKeepassSource);
  QFile source(xml);
  ASSERT_TRUE(source.open(QIODevice::WriteOnly) && source.write(entries) == entries.size());
  source.close();
  keepass({QStringLiteral("import"), QStringLiteral("-p"), xml, db}, master + master);
  keepass({QStringLiteral("mkdir"), db, QStringLiteral("Personal")}, master);
  // The password of this entry has two spaces before it and one after it, so trimming in the
  // import or the export would break the field comparison at the end.
  keepass({QStringLiteral("add"), QStringLiteral("-u"), QStringLiteral("ann"), QStringLiteral("--url"),
           QStringLiteral("bank.example"), QStringLiteral("--notes"), QStringLiteral("PIN at home"),
           QStringLiteral("-p"), db, QStringLiteral("Personal/Bank")},
          master + "  Zq9!vT#r2Lm$wX7p \n");
  const QByteArray keepassCsv =
      keepass({QStringLiteral("export"), QStringLiteral("-f"), QStringLiteral("csv"), db}, master);
  const std::vector<QStringList> keepassRows = parseCsv(QString::fromUtf8(keepassCsv));
  // One header, three entries from the XML and the added Bank. Notes with line breaks stay one
  // quoted field, so this counts records and not lines of text.
  ASSERT_EQ(keepassRows.size(), 5u) << keepassCsv.constData();

  // In through the list's import.
  open();
  const auto& texts = AppLocalizations::current();
  flowDialogs.importInfo = [](QWidget*) { return engine::makeReadyFuture(std::optional<bool>(true)); };
  // Hands over the exported bytes directly, so no file dialog opens.
  listDialogs.pickImportFile = [&](QWidget*) { return engine::makeReadyFuture(std::optional<QByteArray>(keepassCsv)); };
  await(screen->importCsv());
  // Four entries give three rows, because the two Forgeport entries differ only in their group,
  // which is not imported.
  ASSERT_TRUE(shows({"Bank", "Forgeport", "Почта 郵便"}));
  const QLocale english(QStringLiteral("en"));
  // Listed in the order of the KeePassXC header, which matters both for the message and for the
  // comparison with notMet.
  const QStringList unread{"Group", "Icon", "Last Modified", "Created"};
  // Three lines are expected: the counts (3 imported, 1 skipped), the name of the duplicate, and
  // the columns not read.
  EXPECT_EQ(screen->feedbackText(), texts.importedCount(3) + QStringLiteral(" · ") + texts.duplicatesSkipped(1) +
                                        u'\n' + texts.importDuplicateNames(QStringLiteral("Forgeport")) + u'\n' +
                                        texts.importColumnsNotRead(english.createSeparatedList(unread)));
  EXPECT_TRUE(screen->findChild<VaultFeedbackCard*>(QStringLiteral("password-action-feedback"))->isVisibleTo(screen));

  // Out through the list's export.
  QTemporaryDir out;
  const QString path = out.filePath(QStringLiteral("orlimar-passwords.csv"));
  listDialogs.pickExportPath = [&](QWidget*) { return engine::makeReadyFuture(std::optional<QString>(path)); };
  flowDialogs.confirm = [](QWidget*, const PasswordFlowQuestion&) {
    return engine::makeReadyFuture(std::optional<bool>(true));
  };
  await(screen->exportCsv());
  QFile written(path);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  const std::vector<QStringList> ours = parseCsv(QString::fromUtf8(written.readAll()));
  ASSERT_FALSE(ours.empty());

  // Field by field where the layouts meet; the columns that do not meet are exactly those reported.
  const QStringList& theirHeader = keepassRows.front();
  const QStringList& ourHeader = ours.front();
  // The KeePassXC column comes first, ours second. Both sides collect their fields by walking this
  // table, so differing column orders do not affect the comparison.
  const std::pair<const char*, const char*> meet[] = {{"Title", "name"},        {"Username", "username"},
                                                      {"Password", "password"}, {"URL", "url"},
                                                      {"Notes", "note"},        {"TOTP", "totp"}};
  // Starts as the whole header and loses each shared column; what remains must be exactly what the
  // import reported.
  QStringList notMet = theirHeader;
  for (const auto& [theirs, mine] : meet) {
    notMet.removeAll(QString::fromLatin1(theirs));
    ASSERT_TRUE(ourHeader.contains(QString::fromLatin1(mine))) << mine;
  }
  EXPECT_EQ(notMet, unread);
  std::set<QStringList> theirEntries;  // the fields that meet, of each KeePassXC entry; a repeat counts once
  for (std::size_t i = 1; i < keepassRows.size(); ++i) {
    QStringList fields;
    for (const auto& pair : meet) fields << keepassRows[i].value(theirHeader.indexOf(QString::fromLatin1(pair.first)));
    theirEntries.insert(fields);
  }
  std::set<QStringList> ourEntries;
  for (std::size_t i = 1; i < ours.size(); ++i) {
    QStringList fields;
    for (const auto& pair : meet) fields << ours[i].value(ourHeader.indexOf(QString::fromLatin1(pair.second)));
    ourEntries.insert(fields);
  }
  // Needed beside the sets, which would hide an entry written twice.
  EXPECT_EQ(ours.size(), 4u);  // the header and three entries: the repeat was reported above
  EXPECT_EQ(ourEntries, theirEntries);
}

// A silent reload hands the logins to the AutoFill store only while AutoFill is on.
TEST_F(PasswordListFlowsTest, SilentReloadsRefreshTheAutofillExportWhenItIsOn) {
  add(QStringLiteral("Bank"));
  int syncs = 0;
  // Stands in for the platform end of the channel. Other methods are answered with true as well
  // but are not counted.
  engine::MethodChannel autofill(QString::fromLatin1(AutofillSync::kChannel), engine::BinaryMessenger::platform());
  autofill.setMethodCallHandler([&syncs](engine::MethodCall call) -> QCoro::Task<engine::Value> {
    if (call.method == u"sync") ++syncs;
    co_return engine::Value(true);
  });
  open();
  await(screen->reload(true));
  // Gives a sync started by the reload a chance to arrive before the count is checked against
  // zero.
  settleFrames(nav);
  EXPECT_EQ(syncs, 0);

  preferences->values[QStringLiteral("autofillEnabled")] = true;
  // The old controller is kept in previous because the window's scope still points to it until the
  // next line replaces it.
  auto previous = std::exchange(settings, std::make_unique<SettingsController>(preferences));
  SettingsScope::provide(window.get(), settings.get());
  await(screen->reload(true));
  // The sync may still be under way when the future of the reload completes, so it is waited for.
  EXPECT_TRUE(waitUntil([&] { return syncs == 1; })) << syncs;
  EXPECT_FALSE(AutofillSync::unsupported());
}

// Menu entries built before a filter change do nothing.
TEST_F(PasswordListFlowsTest, TagEntriesOfAnOlderMenuDoNothing) {
  // Only Bank carries the tag, so selecting it must remove Mail from the rows.
  SecretData tagged = login(QStringLiteral("Zq9!vT#r2Lm$wX7p"));
  tagged.tags = {QStringLiteral("money")};
  await(store.create(tagged, QStringLiteral("Bank")));
  add(QStringLiteral("Mail"));
  open();
  // Finds the position of the tag, runs the given action while the menu is still open, and only
  // then activates that position.
  const auto tapMoney = [&](const std::function<void()>& meanwhile) {
    FrostedMenu* menu = openMenu();
    ASSERT_TRUE(menu);
    const auto& entries = menu->entries();
    const auto at = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.label == "money"; });
    ASSERT_NE(at, entries.end());
    meanwhile();
    menu->activate(static_cast<int>(at - entries.begin()), std::nullopt, false);
    settleFrames(nav);
  };
  tapMoney([&] { screen->setFilters(std::nullopt, true); });
  EXPECT_FALSE(screen->selectedTag());
  // Restores the filters for a second tap with nothing in between. That one must work, which shows
  // that the first was ignored because of the change and not because of a wrong position.
  screen->setFilters(std::nullopt, false);
  tapMoney([] {});
  EXPECT_EQ(screen->selectedTag(), QStringLiteral("money"));
  EXPECT_EQ(titles(), QStringList{"Bank"});
}

// The tag editor opens only over the Passwords section, with no progress line behind it.
TEST_F(PasswordListFlowsTest, TagEditorOpensOnlyWhileThePasswordsSectionIsShown) {
  add(QStringLiteral("Bank"));
  open();
  int editors = 0;
  // Answers like a user who adds one tag to the old ones.
  listDialogs.editTags = [&](QWidget*, const QStringList& old) {
    ++editors;
    EXPECT_FALSE(screen->working());
    return engine::makeReadyFuture(std::optional<QStringList>(old + QStringList{QStringLiteral("money")}));
  };
  // The hidden section has to be tried first, since the tag added in the other round stays on the
  // entry.
  for (const bool shown : {false, true}) {
    sectionShown = shown;
    // The future completes in both rounds, also when no editor was opened.
    await(screen->editTags(screen->entries().front().id));
    EXPECT_EQ(editors, shown ? 1 : 0);
    ASSERT_TRUE(loaded());
    EXPECT_FALSE(screen->working());
    EXPECT_EQ(screen->allTags(), shown ? QStringList{QStringLiteral("money")} : QStringList());
  }
}

// The information step is dismissed, declined and accepted in turn; only the last may reach the
// file picker, hence one pick.
TEST_F(PasswordListFlowsTest, ImportPicksAFileOnlyAfterTheInformationStep) {
  open();
  // With no entries there is nothing to search or export.
  EXPECT_TRUE(screen->findChild<QWidget*>(QStringLiteral("passwordEmpty"))->isVisibleTo(screen));
  EXPECT_FALSE(screen->findChild<QToolButton*>(QStringLiteral("passwordSearch"))->isVisibleTo(screen));
  EXPECT_FALSE(menuLabels().contains(AppLocalizations::current().exportPasswords()));
  int picks = 0;
  listDialogs.pickImportFile = [&](QWidget*) {
    ++picks;
    // The url field of the only record is empty, which must not keep the entry from being
    // imported.
    return engine::makeReadyFuture(std::optional<QByteArray>("name,url,username,password\nBank,,ann,pw\n"));
  };
  const std::optional<bool> answers[] = {std::nullopt, false, true};
  for (const std::optional<bool>& choice : answers) {
    flowDialogs.importInfo = [choice](QWidget*) { return engine::makeReadyFuture(choice); };
    await(screen->importCsv());
  }
  EXPECT_EQ(picks, 1);
  ASSERT_TRUE(loaded());
  EXPECT_EQ(titles(), QStringList{"Bank"});
}

}  // namespace
}  // namespace orlimar
