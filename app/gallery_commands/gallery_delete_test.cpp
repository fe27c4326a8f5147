// Soft delete with undo, inline rename and the item menu, on levels over a real vault.

#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_commands_install.h"
#include "gallery_commands/gallery_delete.h"
#include "gallery_commands/gallery_item_menu.h"
#include "gallery_commands/gallery_rename.h"
#include "gallery_commands/gallery_selection_control.h"
#include "gallery_commands/visual_search_port.h"

#include "engine/async/combinators.h"
#include "engine/async/frame_scheduler.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/settle.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"
#include "gallery/gallery_screen.h"
#include "l10n/locale_scope.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/feedback/shell_hooks.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/kit_text.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QScopeGuard>
#include <QContextMenuEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QTest>

#include <memory>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::ForwardingVault;
using testing::RealVault;

// A real vault whose deletions and renames are recorded and can be made to fail.
class RecordingVault final : public ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;
  QStringList deleted;
  QSet<QString> failDeletes;
  QStringList renamed;
  bool failRenames = false;

  engine::Future<void> delete_(const QString& id) override {
    deleted << id;
    if (failDeletes.contains(id))
      return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("delete failed")));
    return ForwardingVault::delete_(id);
  }
  engine::Future<void> rename(const QString& id, const QString& name) override {
    renamed << name;
    if (failRenames)
      return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("rename failed")));
    return ForwardingVault::rename(id, name);
  }
};

class GalleryCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::setReduceMotion(true);
    if (!LocaleScope::instance()) locale_ = std::make_unique<LocaleScope>(QStringList{QStringLiteral("en")});
    installGalleryCommands();
    vault = std::make_shared<RecordingVault>(real.vault);
    appVault() = vault;
    docs = await(real.vault->createFolder(QString(), QStringLiteral("docs")));
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) ids << addFile(docs, QString::fromLatin1(name));
    appUnlocked().setValue(true);
    // A window with the overlay and the root navigator (the question is a dialog route).
    host = std::make_unique<QWidget>();
    host->resize(1000, 800);
    auto* overlay = new engine::Overlay(host.get());
    overlay->setGeometry(host->rect());
    nav = new engine::Navigator;
    overlay->setContent(nav);
    page = new QWidget;
    nav->push(engine::fadeThrough(page));
    host->show();
    nav->finishAnimations();
  }
  void TearDown() override {
    levels.clear();
    host.reset();
    settle();
    appVault() = nullptr;
    appUnlocked().setValue(false);
    engine::setReduceMotion(false);
  }

  // Waits for the confirmation, keeps its texts in `questions` and answers it.
  void answerQuestion(bool confirm) {
    QWidget* question = nullptr;
    settleUntil([&] {
      for (auto* w : host->findChildren<QWidget*>(QStringLiteral("VaultConfirm")))
        if (w->isVisibleTo(host.get())) question = w;
      return question != nullptr;
    });
    if (!question) return;
    nav->finishAnimations();
    // The message, and the summary under the title when there is one.
    QStringList texts;
    if (auto* message = question->findChild<QWidget*>(QStringLiteral("VaultConfirmMessage")))
      texts << static_cast<KitText*>(message)->text();
    if (auto* note = question->findChild<QWidget*>(QStringLiteral("VaultConfirmationNote")))
      if (QLayoutItem* item = note->layout()->itemAt(0); item && item->widget())
        texts << static_cast<KitText*>(item->widget())->text();
    questions << texts.join(QLatin1Char('|'));
    auto* actions = question->findChild<VaultDialogActions*>(QStringLiteral("VaultConfirmActions"));
    ASSERT_TRUE(actions);
    QTest::mouseClick(confirm ? actions->confirmButton() : actions->cancelButton(), Qt::LeftButton);
    nav->finishAnimations();
    settle();
  }
  // A soft delete through its question.
  void softDelete(GalleryScreen& level, const QStringList& ids, bool confirm = true) {
    auto done = commands(level).deletes().softDelete(ids);
    answerQuestion(confirm);
    await(done);
    settle();
  }

  QString addFile(const QString& parent, const QString& name) {
    return await(real.vault->importBytes(parent, name, QByteArray("text"), 0, std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::min(), 2));
  }
  GalleryScreen& docsLevel() { return level(GalleryMode::files, {{docs, QStringLiteral("docs")}}); }
  GalleryScreen& level(GalleryMode mode, std::vector<GalleryFolderEntry> path = {}) {
    levels.push_back(
        std::make_unique<GalleryScreen>(vault, mode, HiddenVisibility::exclude, std::move(path), false, clock, page));
    GalleryScreen& shown = *levels.back();
    shown.resize(1000, 800);
    shown.show();
    EXPECT_TRUE(testsupport::waitUntil([&] { return !shown.state().loading; }));
    settle();
    return shown;
  }
  static GalleryCommands& commands(GalleryScreen& level) { return *GalleryCommands::of(level); }

  void settle() {
    engine::testkit::settleFrames(nullptr, 5, [this] { clock.flush(); });
  }
  // Waits for the vault's answers (they come from its own thread).
  void settleUntil(const std::function<bool()>& done) {
    EXPECT_TRUE(testsupport::waitUntil([&] {
      settle();
      return done();
    }));
  }
  static QStringList sorted(QStringList list) {
    list.sort();
    return list;
  }
  // The shown item of that name (an empty record when none).
  static VaultItem shownNamed(const GalleryScreen& level, const QString& name) {
    for (const VaultItem& v : *level.state().shownItems)
      if (v.name == name) return v;
    return {};
  }
  static QStringList shownNames(const GalleryScreen& level) {
    QStringList out;
    for (const VaultItem& v : *level.state().shownItems) out << v.name;
    return sorted(out);
  }
  QStringList namesInVault(const QString& parent) {
    QStringList out;
    const std::vector<VaultItem> listed = await(real.vault->listVisible(parent, 1));
    for (const VaultItem& v : listed) out << v.name;
    return sorted(out);
  }
  SnackMessenger* messenger() { return SnackMessenger::of(page); }
  QAbstractButton* inCurrentBar(const char* name) {
    QWidget* bar = messenger()->current().widget();
    return bar ? bar->findChild<QAbstractButton*>(QString::fromLatin1(name)) : nullptr;
  }
  QString currentBarText() {
    QWidget* bar = messenger()->current().widget();
    QStringList texts;
    if (bar) {
      if (auto* undo = bar->findChild<QWidget*>(QStringLiteral("vault-undo-message")))
        texts << static_cast<KitText*>(undo)->text();
      for (auto* message : bar->findChildren<FeedbackMessage*>()) texts << message->message();
    }
    return texts.join(QLatin1Char('|'));
  }
  // The label of every entry of a menu, "-" for a separator.
  static QStringList labels(const std::vector<VaultSheetAction>& entries) {
    QStringList out;
    for (const VaultSheetAction& entry : entries) out << (entry.isSeparator ? QStringLiteral("-") : entry.label);
    return out;
  }

  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  RealVault real;
  std::shared_ptr<RecordingVault> vault;
  QString docs;
  QStringList ids;  // a.txt, b.txt, c.txt
  std::unique_ptr<QWidget> host;
  engine::Navigator* nav = nullptr;
  QWidget* page = nullptr;
  std::vector<std::unique_ptr<GalleryScreen>> levels;
  QStringList questions;  // the texts of every delete question

 private:
  std::unique_ptr<LocaleScope> locale_;
};

// ---- Soft delete -------------------------------------------------------------------------------------------

TEST_F(GalleryCommandsTest, UndoWindowRestoresOrCommitsOnTheClock) {
  GalleryScreen& level = docsLevel();
  GalleryDelete& deletes = commands(level).deletes();

  // One item: the question names it; the item goes at once, the vault keeps it while the bar is up.
  softDelete(level, {ids[0]});
  ASSERT_EQ(questions.size(), 1);
  EXPECT_TRUE(questions.last().contains(QStringLiteral("a.txt"))) << questions.last().toStdString();
  EXPECT_EQ(shownNames(level), QStringList({"b.txt", "c.txt"}));
  settle();
  EXPECT_TRUE(currentBarText().contains(QStringLiteral("Deleted 1 item"))) << currentBarText().toStdString();
  clock.advance(4900ms);
  settle();
  EXPECT_TRUE(vault->deleted.isEmpty());
  // Undo restores in place without a vault call.
  QAbstractButton* undo = inCurrentBar("vault-undo-button");
  ASSERT_TRUE(undo);
  undo->click();
  settle();
  EXPECT_EQ(shownNames(level), QStringList({"a.txt", "b.txt", "c.txt"}));
  clock.advance(10s);
  settle();
  EXPECT_TRUE(vault->deleted.isEmpty());
  EXPECT_FALSE(deletes.undoBarShown());

  // Two items: the question for many with the count; the 5 s expiry deletes them.
  softDelete(level, {ids[0], ids[1]});
  EXPECT_TRUE(questions.last().contains(QStringLiteral("2 items"))) << questions.last().toStdString();
  settle();
  clock.advance(GalleryDelete::kUndoWindow);
  settleUntil([&] { return level.state().pendingDeleteIds.isEmpty() && shownNames(level).size() == 1; });
  EXPECT_EQ(vault->deleted, QStringList({ids[0], ids[1]}));
  EXPECT_EQ(namesInVault(docs), QStringList({"c.txt"}));
  EXPECT_TRUE(level.state().deleteOperations.isEmpty());

  // A cancelled question changes nothing.
  softDelete(level, {ids[2]}, false);
  EXPECT_EQ(shownNames(level), QStringList({"c.txt"}));
  EXPECT_TRUE(level.state().pendingDeleteIds.isEmpty());
}

// A name that turns its text around (a right-to-left override) is asked
// about isolated and without the override: it reads as it is stored.
TEST_F(GalleryCommandsTest, TheDeleteQuestionShowsAnOverridingNameAsStored) {
  const QString spoof = QStringLiteral("NAME-\u202Egpj.exe");
  const QString id = addFile(docs, spoof);
  GalleryScreen& level = docsLevel();
  softDelete(level, {id}, false);
  ASSERT_EQ(questions.size(), 1);
  EXPECT_TRUE(questions.last().contains(QStringLiteral("\u2068NAME-gpj.exe\u2069"))) << questions.last().toStdString();
  EXPECT_FALSE(questions.last().contains(QChar(0x202E)));
  EXPECT_TRUE(shownNames(level).contains(spoof));
}

// The delete question takes the keyboard from the level, and Tab walks its
// buttons, each showing its focus; Escape answers no.
TEST_F(GalleryCommandsTest, TheDeleteQuestionTakesTheKeyboardAndTabReachesItsButtons) {
  GalleryScreen& level = docsLevel();
  QApplication::setActiveWindow(host.get());
  level.requestKeyboardFocus();
  settle();
  auto done = commands(level).deletes().softDelete({ids[0]});
  QWidget* question = nullptr;
  settleUntil([&] {
    for (auto* w : host->findChildren<QWidget*>(QStringLiteral("VaultConfirm")))
      if (w->isVisibleTo(host.get())) question = w;
    return question != nullptr;
  });
  ASSERT_NE(question, nullptr);
  nav->finishAnimations();
  settle();
  ASSERT_TRUE(question->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == question);
  QStringList reached;
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    settle();
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_NE(qobject_cast<VaultDialogButton*>(focused), nullptr)
        << "Tab " << i << " stopped on " << focused->metaObject()->className();
    reached << focused->objectName();
  }
  EXPECT_TRUE(reached.contains(QStringLiteral("VaultDialogCancel")) &&
              reached.contains(QStringLiteral("VaultDialogConfirm")))
      << reached.join(QLatin1Char(',')).toStdString();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  settle();
  await(done);
  EXPECT_EQ(shownNames(level), QStringList({"a.txt", "b.txt", "c.txt"}));
}

TEST_F(GalleryCommandsTest, ASecondBarCommitsTheFirstAndLeavingCommitsTheRest) {
  GalleryScreen& level = docsLevel();
  softDelete(level, {ids[0]});
  settle();
  softDelete(level, {ids[1]});
  settleUntil([&] { return vault->deleted.size() == 1 && !level.state().pendingDeleteIds.contains(ids[0]); });
  EXPECT_EQ(vault->deleted, QStringList({ids[0]}));
  EXPECT_TRUE(level.state().pendingDeleteIds.contains(ids[1]));
  EXPECT_EQ(level.model().lastSoftDelete(), QStringList({ids[1]}));

  // The level goes away within the window: the held item is deleted all the same, once.
  level.dispose();
  settleUntil([&] { return namesInVault(docs) == QStringList({"c.txt"}); });
  clock.advance(10s);
  settle();
  EXPECT_EQ(vault->deleted, QStringList({ids[0], ids[1]}));
}

// Three deletes confirmed one right after the other, each bar taking over
// from the one before while that one's delete may still run in the vault,
// again and again (a device once quit in such a run; the sanitizers watch
// this one): every item goes once, nothing else goes, nothing comes back.
TEST_F(GalleryCommandsTest, ThreeDeletesConfirmedInQuickSuccessionAgainAndAgain) {
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const QString folder = await(real.vault->createFolder(QString(), QStringLiteral("round %1").arg(round)));
    QStringList three;
    for (const char* name : {"x.txt", "y.txt", "z.txt"}) three << addFile(folder, QString::fromLatin1(name));
    addFile(folder, QStringLiteral("kept.txt"));
    GalleryScreen& shown = level(GalleryMode::files, {{folder, QStringLiteral("round %1").arg(round)}});
    vault->deleted.clear();
    for (const QString& id : three) {
      auto done = commands(shown).deletes().softDelete({id});
      answerQuestion(true);
      await(done);
    }
    EXPECT_EQ(shownNames(shown), QStringList{QStringLiteral("kept.txt")});
    // Odd rounds leave by the clock, even ones by the level going away.
    if (round % 2 == 1)
      clock.advance(GalleryDelete::kUndoWindow);
    else
      shown.dispose();
    settleUntil([&] { return namesInVault(folder) == QStringList{QStringLiteral("kept.txt")}; });
    clock.advance(10s);
    settle();
    EXPECT_EQ(sorted(vault->deleted), sorted(three));
    EXPECT_EQ(namesInVault(folder), QStringList{QStringLiteral("kept.txt")});
    levels.clear();
    settle();
  }
}

TEST_F(GalleryCommandsTest, DeleteThenRelockLosesNothingAndResurrectsNothing) {
  // The Photos root pages through the timeline: deleted items leave it through its exclusions.
  QStringList photos;
  for (int i = 0; i < 4; ++i) {
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    photos << await(real.vault->importBytes(QString(), QStringLiteral("p%1.jpg").arg(i), bytes, uint64_t(1000 + i),
                                            std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(),
                                            1));
  }
  GalleryScreen& level = this->level(GalleryMode::media);
  ASSERT_TRUE(level.usingPagedTimeline());
  settleUntil([&] { return level.catalogLength() == 4; });
  GalleryDelete& deletes = commands(level).deletes();
  softDelete(level, {photos[1], photos[2]});
  EXPECT_EQ(level.catalogLength(), 2);  // gone at once, without reloading pages
  settle();
  ASSERT_TRUE(deletes.undoBarShown());

  // What the relock awaits before the vault closes.
  std::vector<engine::Future<void>> steps;
  for (const RelockPreCloseStep& step : relockPreCloseSteps()) steps.push_back(step());
  await(engine::whenAll(std::move(steps)));
  settle();
  EXPECT_EQ(sorted(vault->deleted), sorted({photos[1], photos[2]}));
  EXPECT_FALSE(deletes.undoBarShown());
  EXPECT_TRUE(level.state().pendingDeleteIds.isEmpty());
  // The bar went without a second deletion, Undo and the old timer bring nothing back.
  deletes.undoTrash(level.model().lastSoftDelete());
  clock.advance(10s);
  settle();
  EXPECT_EQ(vault->deleted.size(), 2);
  settleUntil([&] { return level.catalogLength() == 2; });
  QStringList left;
  const std::vector<VaultItem> listed = await(real.vault->listVisible(QString(), 1));
  for (const VaultItem& v : listed)
    if (!v.isFolder) left << v.id;
  EXPECT_EQ(sorted(left), sorted({photos[0], photos[3]}));
}

TEST_F(GalleryCommandsTest, FailuresComeBackWithRetry) {
  GalleryScreen& level = docsLevel();
  vault->failDeletes = {ids[1], ids[2]};
  // Only what was deleted leaves the visual index; an index that cannot take it changes nothing here.
  QList<QStringList> pruned;
  const auto restorePrune =
      qScopeGuard([old = visualSearchHooks().pruneVisualIndex] { visualSearchHooks().pruneVisualIndex = old; });
  visualSearchHooks().pruneVisualIndex = [&](QStringList gone) {
    pruned << gone;
    return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("index closed")));
  };
  softDelete(level, {ids[0], ids[1], ids[2]});
  EXPECT_TRUE(shownNames(level).isEmpty());
  await(level.flushPendingDeletes());
  settle();
  EXPECT_EQ(pruned, QList<QStringList>({QStringList({ids[0]})}));
  // The one that went stays gone; the two failures are listed again and reported once.
  EXPECT_EQ(shownNames(level), QStringList({"b.txt", "c.txt"}));
  EXPECT_TRUE(level.state().pendingDeleteIds.isEmpty());
  EXPECT_TRUE(level.state().deleteOperations.isEmpty());
  EXPECT_TRUE(currentBarText().contains(QStringLiteral("2 item(s) could not be deleted")))
      << currentBarText().toStdString();

  // Retry asks again for exactly those two.
  vault->failDeletes.clear();
  const int asked = questions.size();
  QWidget* bar = messenger()->current().widget();
  ASSERT_TRUE(bar);
  QAbstractButton* retry = nullptr;
  for (auto* button : bar->findChildren<QAbstractButton*>())
    if (button->text() == QStringLiteral("Try again") || button->accessibleName() == QStringLiteral("Try again"))
      retry = button;
  ASSERT_TRUE(retry);
  retry->click();
  answerQuestion(true);
  settleUntil([&] { return questions.size() == asked + 1 && level.state().pendingDeleteIds.size() == 2; });
  EXPECT_TRUE(questions.last().contains(QStringLiteral("2 items")));
  EXPECT_EQ(sorted(level.model().lastSoftDelete()), sorted({ids[1], ids[2]}));
}

// ---- Rename ------------------------------------------------------------------------------------------------

TEST_F(GalleryCommandsTest, RenameCommitsCancelsAndRefuses) {
  GalleryScreen& level = docsLevel();
  GalleryRename& rename = commands(level).rename();
  const auto itemNamed = [&](const QString& name) { return shownNamed(level, name); };
  struct Case {
    const char* typed;
    bool escape;          // cancelled with Escape instead of Return
    const char* written;  // what reaches the vault; null: nothing
    bool staysOpen;       // the field is still open afterwards
    const char* shownAfter;
  };
  const Case cases[] = {
      {"  a.txt  ", false, nullptr, false, "a.txt"},  // unchanged once trimmed: no write
      {"", false, nullptr, false, "a.txt"},           // empty: cancelled
      {"zzz.txt", true, nullptr, false, "a.txt"},     // Escape
      {"x/y.txt", false, nullptr, true, "a.txt"},     // refused name: stays open
      {"..", false, nullptr, true, "a.txt"},         {"alpha.txt", false, "alpha.txt", false, "alpha.txt"},
      {"b.txt", false, "b.txt", false, nullptr},  // a sibling's name is allowed
  };
  QString current = QStringLiteral("a.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const VaultItem item = itemNamed(current);
    ASSERT_FALSE(item.id.isEmpty());
    vault->renamed.clear();
    rename.renameItem(item);
    settle();
    QLineEdit* field = rename.field();
    ASSERT_TRUE(field);
    EXPECT_TRUE(field->isVisible());
    EXPECT_EQ(field->text(), current);
    EXPECT_EQ(field->selectedText(), current.left(current.lastIndexOf(QLatin1Char('.'))));  // the stem
    field->setText(QString::fromUtf8(c.typed));
    if (c.escape)
      QTest::keyClick(field, Qt::Key_Escape);
    else
      await(rename.commitRename(item.id, item.name));
    settleUntil([&] { return !rename.writing(); });
    EXPECT_EQ(vault->renamed, c.written ? QStringList({QString::fromUtf8(c.written)}) : QStringList());
    EXPECT_EQ(rename.renamingId().has_value(), c.staysOpen);
    if (c.staysOpen) rename.cancelRename();
    if (c.shownAfter) {
      current = QString::fromUtf8(c.shownAfter);
      EXPECT_TRUE(shownNames(level).contains(current)) << shownNames(level).join(' ').toStdString();
    }
  }
  EXPECT_EQ(shownNames(level), QStringList({"b.txt", "b.txt", "c.txt"}));
}

TEST_F(GalleryCommandsTest, AFailedRenameKeepsTheFieldWithRetryUntilShown) {
  GalleryScreen& level = docsLevel();
  GalleryRename& rename = commands(level).rename();
  const VaultItem item = level.state().shownItems->front();
  vault->failRenames = true;
  rename.renameItem(item);
  rename.field()->setText(QStringLiteral("new.txt"));
  // The failure lands while the level is covered: the card waits for it to show again.
  level.hide();
  await(rename.commitRename(item.id, item.name));
  settle();
  EXPECT_EQ(rename.renamingId(), item.id);
  EXPECT_EQ(rename.field()->text(), QStringLiteral("new.txt"));
  EXPECT_EQ(rename.failureCard(), nullptr);
  level.show();
  settle();
  VaultFeedbackCard* card = rename.failureCard();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->fields().message, QStringLiteral("Could not apply this change. Try again."));

  // Retry writes the field's text again.
  vault->failRenames = false;
  card->fields().onAction();
  settleUntil([&] { return !rename.writing() && shownNames(level).contains(QStringLiteral("new.txt")); });
  EXPECT_FALSE(rename.renamingId());
  EXPECT_EQ(rename.failureCard(), nullptr);

  // The viewer's rename answers without a field.
  const VaultItem renamed = shownNamed(level, QStringLiteral("new.txt"));
  EXPECT_FALSE(await(rename.renameTo(renamed, QStringLiteral(" new.txt "))));
  EXPECT_TRUE(await(rename.renameTo(renamed, QStringLiteral("viewer.txt"))));
  settleUntil([&] { return shownNames(level).contains(QStringLiteral("viewer.txt")); });
}

// ---- Item menu ---------------------------------------------------------------------------------------------

TEST_F(GalleryCommandsTest, MenuEntriesFollowTheItemAndTheInstalledHooks) {
  await(real.vault->createFolder(docs, QStringLiteral("inner")));
  addFile(docs, QStringLiteral("page.HTM"));
  GalleryScreen& level = docsLevel();
  GalleryItemMenu& menu = commands(level).itemMenu();
  const auto named = [&](const QString& name) { return shownNamed(level, name); };
  const VaultItem file = named(QStringLiteral("a.txt"));
  const VaultItem dir = named(QStringLiteral("inner"));
  ASSERT_FALSE(dir.id.isEmpty());

  // Without hooks: no copy, cut, move or share.
  const QStringList bare = {"Open", "Properties", "-", "Rename", "Duplicate", "-", "Hide", "Delete"};
  EXPECT_EQ(labels(await(menu.itemActions(file))), bare);
  EXPECT_EQ(labels(await(menu.itemActions(dir))), bare);
  // Files menus show their keys.
  const auto entries = await(menu.itemActions(file));
  ASSERT_TRUE(entries.front().shortcut);
  EXPECT_EQ(entries.front().shortcut->label, QStringLiteral("Ctrl+O"));

  // With them installed.
  engine::ScopedOverride hooks(galleryCommandHooks());
  galleryCommandHooks().moveTo = [](LibraryLevel&, QStringList) { return engine::makeReadyFuture(); };
  galleryCommandHooks().clipCopyOrCut = [](LibraryLevel&, QStringList, bool) {};
  galleryCommandHooks().shareItems = [](QWidget*, std::vector<VaultItem>, QWidget*) {
    return engine::makeReadyFuture();
  };
  EXPECT_EQ(labels(await(menu.itemActions(file))),
            QStringList({"Open", "Properties", "-", "Copy", "Cut", "-", "Rename", "Duplicate", "Move", "-", "Share",
                         "-", "Hide", "Delete"}));

  // An HTML item also opens in the web engine, once the level still shows it
  // after the engine's question.
  std::vector<std::pair<QString, std::function<bool()>>> webOpens;
  galleryCommandHooks().openInWebEngine = [&](QWidget*, std::shared_ptr<AppVault>, const VaultItem& item,
                                              std::function<bool()> stillCurrent) {
    webOpens.emplace_back(item.name, std::move(stillCurrent));
    return engine::makeReadyFuture();
  };
  EXPECT_FALSE(labels(await(menu.itemActions(file))).contains(QStringLiteral("Open with web engine")));
  const auto htmlEntries = await(menu.itemActions(named(QStringLiteral("page.HTM"))));
  EXPECT_EQ(labels(htmlEntries), QStringList({"Open", "Properties", "-", "Copy", "Cut", "-", "Rename", "Duplicate",
                                              "Open with web engine", "Move", "-", "Share", "-", "Hide", "Delete"}));
  for (const VaultSheetAction& entry : htmlEntries)
    if (entry.label == QStringLiteral("Open with web engine")) entry.onTap();
  settle();
  ASSERT_EQ(webOpens.size(), 1u);
  EXPECT_EQ(webOpens.front().first, QStringLiteral("page.HTM"));
  EXPECT_TRUE(webOpens.front().second());
  level.hide();
  EXPECT_FALSE(webOpens.front().second()) << "a level that no longer takes input opens nothing";
  level.show();
  settle();
  galleryCommandHooks().openInWebEngine = {};

  // A selection of two: one menu for both, without the single-item entries.
  auto& model = commands(level).selection().model();
  model.selectOne(file.id);
  model.toggleWithAnchor(named(QStringLiteral("b.txt")).id);
  ASSERT_TRUE(model.selectMode());
  EXPECT_EQ(menu.menuIds(file).size(), 2);
  EXPECT_EQ(labels(await(menu.itemActions(file))),
            QStringList({"Open", "-", "Copy", "Cut", "-", "Move", "-", "Share", "-", "Hide", "Delete"}));
  // An item outside the selection has its own menu.
  EXPECT_EQ(menu.menuIds(named(QStringLiteral("c.txt"))), QStringList({named(QStringLiteral("c.txt")).id}));

  // A right click on that tile selects it alone and opens the pointer menu there.
  const VaultItem other = named(QStringLiteral("c.txt"));
  GalleryGridView* grid = level.grid();
  ASSERT_EQ(level.currentBody(), grid);
  const auto box = grid->itemViewportRect(level.catalogIndexOf(other.id));
  ASSERT_TRUE(box);
  const QPoint at = box->center().toPoint();
  QContextMenuEvent click(QContextMenuEvent::Mouse, at, grid->viewport()->mapToGlobal(at));
  QCoreApplication::sendEvent(grid->viewport(), &click);
  settleUntil([&] {
    for (auto* shown : host->findChildren<FrostedMenu*>())
      if (shown->isVisibleTo(host.get())) return true;
    return false;
  });
  EXPECT_EQ(model.selected().toList(), QStringList({other.id}));
}

TEST_F(GalleryCommandsTest, TheMenuKeyAndTheNewFolderKeyWorkFromTheGrid) {
  GalleryScreen& level = docsLevel();
  auto& model = commands(level).selection().model();
  GalleryGridView* grid = level.grid();
  ASSERT_EQ(level.currentBody(), grid);
  level.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&level));
  grid->setFocus();
  settle();
  const auto openMenu = [&]() -> FrostedMenu* {
    for (auto* shown : host->findChildren<FrostedMenu*>())
      if (shown->isVisibleTo(host.get())) return shown;
    return nullptr;
  };
  struct Trigger {
    const char* what;
    std::function<void()> press;
  };
  const Trigger triggers[] = {
      {"the menu key", [&] { QTest::keyClick(grid, Qt::Key_Menu); }},
      {"Shift+F10", [&] { QTest::keyClick(grid, Qt::Key_F10, Qt::ShiftModifier); }},
      {"the system's keyboard menu event",
       [&] {
         const QPoint middle = grid->viewport()->rect().center();
         QContextMenuEvent event(QContextMenuEvent::Keyboard, middle, grid->viewport()->mapToGlobal(middle));
         QCoreApplication::sendEvent(grid->viewport(), &event);
       }},
  };
  for (const Trigger& trigger : triggers) {
    QTest::keyClick(grid, Qt::Key_Home);
    QTest::keyClick(grid, Qt::Key_Right);
    settle();
    const VaultItem focused = level.state().shownItems->at(1);
    ASSERT_EQ(model.focusId(), focused.id);
    trigger.press();
    FrostedMenu* menu = nullptr;
    settleUntil([&] { return (menu = openMenu()) != nullptr; });
    ASSERT_NE(menu, nullptr) << trigger.what;
    EXPECT_EQ(model.selected().toList(), QStringList{focused.id});
    // Beside the focused tile, not at the middle of the grid.
    const auto tile = grid->itemViewportRect(1);
    ASSERT_TRUE(tile);
    const QPoint tileCentre = grid->viewport()->mapToGlobal(tile->center().toPoint());
    const QRect shown(menu->mapToGlobal(QPoint(0, 0)), menu->size());
    EXPECT_LT((shown.topLeft() - tileCentre).manhattanLength(), 2 * int(tile->width()) + 40) << trigger.what;
    QTest::keyClick(menu, Qt::Key_Escape);
    settleUntil([&] { return openMenu() == nullptr; });
  }

  // The key the create menu shows beside New folder makes one and starts its rename.
  QTest::keyClick(grid, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
  settleUntil([&] { return commands(level).rename().renamingId().has_value(); });
  EXPECT_EQ(shownNamed(level, QStringLiteral("New folder")).id,
            commands(level).rename().renamingId().value_or(QString()));
}

TEST_F(GalleryCommandsTest, HiddenItemsOfferUnhideOnlyByTheirOwnMark) {
  GalleryScreen& level = docsLevel();
  GalleryItemMenu& menu = commands(level).itemMenu();
  const auto test = [] { return true; };
  VaultItem marked;
  marked.id = QStringLiteral("m");
  marked.name = QStringLiteral("m.txt");
  marked.hidden = true;
  marked.hiddenMark = true;
  VaultItem byFolder = marked;
  byFolder.id = QStringLiteral("f");
  byFolder.hiddenMark = false;
  VaultItem dotName;
  dotName.id = QStringLiteral("d");
  dotName.name = QStringLiteral(".dot");
  VaultItem plain;
  plain.id = QStringLiteral("p");
  plain.name = QStringLiteral("p.txt");
  plain.hidden = false;

  // A level that leaves hidden items out offers Hide only.
  EXPECT_EQ(labels(await(menu.visibilityMenuActions({marked.id}, test, marked))), QStringList({"Hide"}));
  level.state().hiddenVisibility = HiddenVisibility::include;
  struct Case {
    VaultItem item;
    QStringList expected;
  };
  for (const Case& c : {Case{marked, {"Unhide"}}, Case{byFolder, {}}, Case{dotName, {}}, Case{plain, {"Hide"}}}) {
    SCOPED_TRACE(c.item.name.toStdString());
    EXPECT_EQ(labels(await(menu.visibilityMenuActions({c.item.id}, test, c.item))), c.expected);
  }
  level.state().hiddenVisibility = HiddenVisibility::exclude;
}

}  // namespace
}  // namespace orlimar
