/*
 * Drives the folder picker against a real vault: the fixture builds a small folder tree, shows a
 * page in a navigator and opens the picker over it, and the tests walk its levels by click, key or
 * direct call. pick() returns a future that stays open while levels are pushed and popped;
 * closedWith() draws frames until it finishes, then checks the answer and that the shell page is
 * current again. Navigation and listing are asynchronous, so the helpers settle the navigator and
 * wait for loading before a level is inspected.
 */
#include "engine/testkit/settle.h"
#include "gallery/folder_picker.h"

#include "engine/async/frame_scheduler.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "security/hidden_items.h"
#include "security/testkit/hidden_test_support.h"
#include "shell/feedback/feedback_buttons.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <memory>

namespace orlimar {
namespace {

using engine::testkit::pumpEvents;
using engine::testkit::settle;
using testing::await;
using testing::RealVault;

// Fails its first folder creation, then creates folders in the real vault.
class FlakyCreateVault : public testing::ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;
  // Counts the failed call too: call 1 fails, call 2 is the first to reach the vault.
  int creates = 0;
  engine::Future<QString> createFolder(const QString& parentId, const QString& name) override {
    // The failure travels in the returned future instead of being thrown, and nothing is stored,
    // so a retry with the same name meets no leftover folder.
    if (++creates == 1)
      return engine::makeFailedFuture<QString>(std::make_exception_ptr(std::runtime_error("disk full")));
    return ForwardingVault::createFolder(parentId, name);
  }
};

// The library root of a real vault, shown by a shell page under one hidden session:
//   A/ (x.txt, y.txt, Sub1/Sub2/)   B/ (z.txt)   .passwords/   Hidden/ (hidden)
class FolderPickerTest : public testing::HiddenSessionTest {
 protected:
  // Ids are kept because the tests open folders and compare answers by id. Sub2's id is dropped;
  // the test reaches it through Sub1's listing.
  void SetUp() override {
    HiddenSessionTest::SetUp();
    startSession(real.vault);
    a = await(real.vault->createFolder("", "A"));
    b = await(real.vault->createFolder("", "B"));
    await(real.vault->createFolder("", ".passwords"));
    hiddenFolder = await(real.vault->createFolder("", "Hidden"));
    await(real.vault->setHidden({hiddenFolder}, true));
    sub1 = await(real.vault->createFolder(a, "Sub1"));
    await(real.vault->createFolder(sub1, "Sub2"));
    x = file(a, "x.txt");
    y = file(a, "y.txt");
    z = file(b, "z.txt");

    // The navigator is a child of this window, so the raw nav pointer is valid only until
    // TearDown() resets the window.
    window = std::make_unique<QWidget>();
    window->resize(800, 600);
    nav = new engine::Navigator(window.get());
    nav->setGeometry(window->rect());
    shell = new QWidget;
    nav->push(engine::fadeThrough(shell));
    session = new HiddenViewSession(real.vault, shell);
    bindHiddenScope(shell, session);
    installHiddenSourceAccess();
    window->show();
    settle(nav);
  }

  // The widgets go first, while the vault and the base fixture's session still exist.
  void TearDown() override {
    window.reset();
    HiddenSessionTest::TearDown();
  }

  QString file(const QString& parent, const QString& name) {
    return await(real.vault->importBytes(parent, name, QByteArray("text"), 0, 0, 0, 2));
  }

  // A frame is drawn: deferred completions and closes run.
  void frame() {
    // The scheduler is pumped first because its callbacks may post events or start transitions,
    // which the next two calls then carry out.
    engine::FrameScheduler::instance().pumpFrame();
    pumpEvents();
    settle(nav);
  }

  // The level on top, once it has listed its folder.
  FolderPicker* top() {
    engine::Route* route = nav->currentRoute();
    FolderPicker* level = route && route->page() ? route->page()->findChild<FolderPicker*>() : nullptr;
    // findChild() searches descendants only, so a page that is itself the picker needs the cast.
    // The result is null when the route on top shows no picker.
    if (!level && route && route->page()) level = qobject_cast<FolderPicker*>(route->page());
    if (level) {
      // A timeout is recorded as a failure, yet the level is still returned.
      EXPECT_TRUE(testsupport::waitUntil([&] { return !level->isLoading(); }));
    }
    return level;
  }

  // Sorted, so the expected lists do not depend on the order in which the picker lists folders.
  static QStringList names(const FolderPicker* level) {
    QStringList out;
    for (const VaultItem& folder : level->folders()) out << folder.name;
    out.sort();
    return out;
  }

  FolderPicker* open(FolderPicker* level, const QString& id) {
    const auto found = std::find_if(level->folders().begin(), level->folders().end(),
                                    [&](const VaultItem& folder) { return folder.id == id; });
    // ASSERT macros need a void function, so the missing folder is reported here and the next line
    // returns before the end iterator is dereferenced.
    EXPECT_NE(found, level->folders().end());
    if (found == level->folders().end()) return nullptr;
    level->openFolder(*found);
    settle(nav);
    FolderPicker* child = top();
    // The same picker back means that no level was pushed. A null child passes this check, which
    // is why callers assert the result.
    EXPECT_NE(child, level);
    return child;
  }

  // Returns with the root level on top and the future still open. It later holds the chosen
  // folder's id, or nullopt when the picker closed without a choice.
  engine::Future<std::optional<QString>> pick(QSet<QString> ids, bool duplicating = false) {
    FolderPickOptions options;
    options.duplicating = duplicating;
    auto answer = pickFolderDestination(shell, real.vault, std::move(ids), options);
    settle(nav);
    return answer;
  }

  bool closedWith(const engine::Future<std::optional<QString>>& answer, const std::optional<QString>& expected) {
    const bool done =
        testsupport::waitUntil([&] { return answer.isFinished(); }, testsupport::kWaitDeadline, [this] { frame(); });
    EXPECT_TRUE(done);
    // The result is read only when done is true; after a timeout the short circuit keeps an
    // unfinished future from being read.
    return done && answer.result() == expected && nav->currentRoute() == engine::Route::of(shell);
  }

  // Declared before window: members are destroyed in reverse order, so the vault outlives the
  // widgets even if window is still set then.
  RealVault real;
  QString a, b, hiddenFolder, sub1, x, y, z;
  std::unique_ptr<QWidget> window;
  engine::Navigator* nav = nullptr;
  QWidget* shell = nullptr;
  HiddenViewSession* session = nullptr;
  const AppLocalizations& t = AppLocalizations::current();
};

TEST_F(FolderPickerTest, DescendsGoesBackAndAnswersTheChosenFolder) {
  auto answer = pick({x, y});
  FolderPicker* root = top();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->title(), t.move() + " → " + t.libraryRoot());
  EXPECT_EQ(names(root), QStringList({"A", "B"}));  // no password folder, no hidden folder
  EXPECT_TRUE(root->chooseButton()->isEnabled());

  // Every moved item lies in A: it is where they already are.
  FolderPicker* inA = open(root, a);
  ASSERT_TRUE(inA);
  EXPECT_EQ(inA->title(), t.move() + " → A");
  EXPECT_TRUE(inA->alreadyHere());
  EXPECT_FALSE(inA->chooseButton()->isEnabled());
  EXPECT_EQ(inA->chooseButton()->toolTip(), t.feedbackAlreadyHere());
  // Called directly, past the disabled button: the level itself must refuse the choice as well.
  inA->selectHere();
  EXPECT_EQ(inA->pendingResult(), std::nullopt);

  // Three levels deep, the path goes back to depth 1 in one step; the levels
  // in between answer nothing.
  FolderPicker* inSub1 = open(inA, sub1);
  ASSERT_TRUE(inSub1);
  // Sub1 holds nothing but Sub2, so the first entry is Sub2.
  FolderPicker* inSub2 = open(inSub1, inSub1->folders().at(0).id);
  ASSERT_TRUE(inSub2);
  // A is depth 1, Sub1 depth 2 and Sub2 depth 3, so crumb 1 leads to A and crumb 3 stands for this
  // level.
  EXPECT_EQ(inSub2->path().size(), 3u);
  EXPECT_EQ(inSub2->minimumDepth(), 0);
  auto* toA = inSub2->findChild<QAbstractButton*>("folderPickerCrumb1");
  ASSERT_TRUE(toA && toA->isEnabled());
  EXPECT_FALSE(inSub2->findChild<QAbstractButton*>("folderPickerCrumb3")->isEnabled());  // the level itself
  toA->click();
  settle(nav);
  // Compares pointers: the old level must come back, not a new one for the same folder.
  EXPECT_EQ(top(), inA);
  EXPECT_TRUE(testsupport::waitUntil([&] { return !inA->isOpeningChild(); }));
  EXPECT_TRUE(inA->ready());

  // Escape, where the keyboard is from the start, leaves one level; the one
  // below stays open.
  QWidget* keys = inA->window()->focusWidget();
  ASSERT_TRUE(keys == inA || inA->isAncestorOf(keys));
  QTest::keyClick(keys, Qt::Key_Escape);
  settle(nav);
  EXPECT_TRUE(testsupport::waitUntil([&] { return !root->isOpeningChild(); }));
  EXPECT_EQ(top(), root);
  EXPECT_FALSE(answer.isFinished());

  // Choosing B closes every level with B's id.
  FolderPicker* inB = open(root, b);
  ASSERT_TRUE(inB);
  EXPECT_FALSE(inB->alreadyHere());
  inB->chooseButton()->click();
  EXPECT_TRUE(closedWith(answer, b));
}

TEST_F(FolderPickerTest, WhereTheItemsAlreadyLieAndWhatMayBeChosen) {
  // The empty set is a case of its own, since "every item lies here" would hold trivially for it;
  // A must still be open to choice.
  const struct {
    QSet<QString> ids;
    bool duplicating;
    bool alreadyInA;
  } cases[] = {
      {{x, y}, false, true}, {{x}, false, true}, {{x, z}, false, false},  // one of A, one of B
      {{x, y}, true, false},                                              // a copy may go beside its original
      {{}, false, false},
  };
  for (const auto& c : cases) {
    auto answer = pick(c.ids, c.duplicating);
    FolderPicker* root = top();
    ASSERT_TRUE(root);
    FolderPicker* inA = open(root, a);
    ASSERT_TRUE(inA);
    EXPECT_EQ(inA->alreadyHere(), c.alreadyInA) << c.ids.size() << c.duplicating;
    EXPECT_EQ(inA->chooseButton()->isEnabled(), !c.alreadyInA);
    EXPECT_EQ(inA->title().startsWith(c.duplicating ? t.copy() : t.move()), true);
    inA->cancel();
    settle(nav);
    // The first cancel left only level A. The root needs its own cancel before the pick ends
    // without an answer.
    top()->cancel();
    EXPECT_TRUE(closedWith(answer, std::nullopt));
  }

  // A folder being moved is never listed: it cannot go into itself or below it.
  auto moving = pick({a, z});
  FolderPicker* root = top();
  ASSERT_TRUE(root);
  // A is among the moved ids and drops out. B stays, although the moved file z already lies in it.
  EXPECT_EQ(names(root), QStringList({"B"}));
  root->cancel();
  EXPECT_TRUE(closedWith(moving, std::nullopt));

  // With hidden items shown, the hidden folder is listed and marked.
  ASSERT_TRUE(wait(session->request(shell, HiddenVisibility::include)));
  settle(nav);
  auto shown = pick({x});
  root = top();
  ASSERT_TRUE(root);
  EXPECT_EQ(names(root), QStringList({"A", "B", "Hidden"}));
  root->cancel();
  EXPECT_TRUE(closedWith(shown, std::nullopt));
}

TEST_F(FolderPickerTest, ANewFolderBecomesTheDestinationAndAFailureKeepsItsName) {
  // Wraps the same real vault, so the folders from SetUp() are listed as usual and only creation
  // behaves differently.
  auto flaky = std::make_shared<FlakyCreateVault>(real.vault);
  FolderPickOptions options;
  auto answer = pickFolderDestination(shell, flaky, {x}, options);
  settle(nav);
  FolderPicker* root = top();
  ASSERT_TRUE(root);
  FolderPicker* inB = open(root, b);
  ASSERT_TRUE(inB);

  // Runs the naming dialog once, replacing its initial text with name. An ASSERT in here leaves
  // only this lambda, so the caller's own waits and asserts must catch a run that went wrong.
  const auto typeName = [&](const QString& expectedInitial, const QString& name) {
    inB->newFolderButton()->click();
    settle(nav);
    ASSERT_TRUE(inB->isNaming());
    EXPECT_FALSE(inB->ready());
    auto* field = nav->currentRoute()->page()->findChild<QLineEdit*>("VaultInputField");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->text(), expectedInitial);
    field->selectAll();
    QTest::keyClicks(field, name);
    QTest::keyClick(field, Qt::Key_Return);
    settle(nav);
  };

  typeName(t.newFolder(), "Trips");
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return !inB->isNaming(); }, testsupport::kWaitDeadline, [this] { settle(nav); }));
  EXPECT_TRUE(inB->createFailed());
  EXPECT_EQ(inB->lastNewName(), "Trips");
  EXPECT_FALSE(answer.isFinished());

  // The dialog must open with the name that failed. This second creation succeeds and finishes the
  // pick by itself, with no click on the choose button.
  typeName("Trips", "Trips");
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return answer.isFinished(); }, testsupport::kWaitDeadline, [this] { frame(); }));
  const std::optional<QString> chosen = answer.result();
  ASSERT_TRUE(chosen);
  // Read from the real vault, not from the picker: the answered id must belong to a folder stored
  // in B.
  const auto listed = await(real.vault->listVisible(b, 0));
  const auto trips = std::find_if(listed.begin(), listed.end(), [](const VaultItem& i) { return i.name == "Trips"; });
  ASSERT_NE(trips, listed.end());
  EXPECT_EQ(trips->id, *chosen);
  EXPECT_EQ(nav->currentRoute(), engine::Route::of(shell));
}

TEST_F(FolderPickerTest, ThePickerClosesAndAnswersNothingOnceItsGroundGoes) {
  const std::vector<std::function<void()>> losses = {
      [this] { EXPECT_TRUE(wait(session->request(shell, HiddenVisibility::exclude))); },  // hidden access lapses
      [] { appUnlocked().setValue(false); },                                              // the vault is locked
  };
  for (std::size_t i = 0; i < losses.size(); ++i) {
    // Asked for in each round, because the first loss leaves hidden items excluded.
    ASSERT_TRUE(wait(session->request(shell, HiddenVisibility::include)));
    settle(nav);
    auto answer = pick({x});
    FolderPicker* root = top();
    ASSERT_TRUE(root);
    FolderPicker* inB = open(root, b);
    ASSERT_TRUE(inB);
    // A QPointer turns null when its route is destroyed, so the later check accepts a deleted or
    // an inactive route without touching freed memory.
    const QPointer<engine::Route> deeper = engine::Route::of(inB);

    losses[i]();
    // In the lock case the test pumps no events before this check, so the level must refuse at
    // once and not only after it has closed.
    EXPECT_FALSE(inB->ready()) << i;
    inB->selectHere();  // too late: nothing is chosen
    EXPECT_TRUE(closedWith(answer, std::nullopt)) << i;
    EXPECT_TRUE(!deeper || !deeper->isActive()) << i;
    // This value lives outside the fixture, so it is set back for the next round and for later
    // tests.
    appUnlocked().setValue(true);
  }
}

}  // namespace
}  // namespace orlimar
