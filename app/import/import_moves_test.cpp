// Moves with undo and redo, cut/copy/paste, paste from the system clipboard and drops, on
// library levels over a real vault.

#include "import/import_driver.h"
#include "import/item_clipboard.h"
#include "import/item_drag.h"
#include "import/item_moves.h"
#include "import/item_moves_install.h"
#include "import/library_drops.h"
#include "import/opened_files.h"
#include "import/outside_files_channels.h"
#include "import/private_temporaries.h"
#include "import/system_paste.h"

#include "engine/async/frame_scheduler.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/settle.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"
#include "engine/ui/scope.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_commands_install.h"
#include "gallery_commands/gallery_delete.h"
#include "gallery_commands/gallery_folders.h"
#include "gallery_commands/gallery_selection_control.h"
#include "gallery/folder_picker.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "security/hidden_items.h"
#include "security/lease.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/kit_text.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDragEnterEvent>
#include <QFile>
#include <QImage>
#include <QTest>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <map>
#include <memory>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::RealVault;

// The real vault, except that reading items by id fails.
class FailingChecksVault final : public testing::ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;
  // Hands back a future that has already failed instead of throwing, so the error reaches the
  // caller where it takes the result, as a real failed read would. The listing of a level is not
  // touched by it, which lets a level finish loading before the check fails.
  engine::Future<std::vector<VaultItem>> getManyVisible(const std::vector<QString>&, uint8_t) override {
    return engine::makeFailedFuture<std::vector<VaultItem>>(std::make_exception_ptr(std::runtime_error("no read")));
  }
};

// The real vault, recording the ranges read.
class RangeRecordingVault final : public testing::ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;
  // The range is noted and the hook is run before the read is passed on. A counter raised in
  // afterRead has therefore already counted a piece by the time the caller holds its bytes and
  // asks whether it may go on.
  engine::Future<QByteArray> readRange(const QString& id, uint64_t start, uint64_t end) override {
    ranges.push_back({start, end});
    if (afterRead) afterRead();
    return ForwardingVault::readRange(id, start, end);
  }
  // Start and end of the reads in call order, the end exclusive: {0, 1} is a read of one byte.
  // Tests clear it between copies.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // May stay empty. A test that captures a local here must replace the hook before that local is
  // gone and another read is made.
  std::function<void()> afterRead;
};

// Gives each test a fresh vault with three files in docs and an empty dest, an unlocked session,
// and a window whose navigator shows one page. Levels are made on demand on that page. Vault
// changes are real and checked by id, while imports end in the recorder and time moves only
// through the fake clock, so a test decides when an undo window or a hover delay runs out.
class ItemMovesTest : public ::testing::Test {
 protected:
  // The order matters: the vault and the unlocked flag are set before any folder or level is made,
  // and the importer is provided on the host before a level can ask for it. The global settings
  // changed here are put back in TearDown.
  void SetUp() override {
    engine::setReduceMotion(true);
    if (!LocaleScope::instance()) locale_ = std::make_unique<LocaleScope>(QStringList{QStringLiteral("en")});
    installGalleryCommands();
    installItemMoves();
    // Imports are recorded: what reaches the import driver is what is checked here.
    recorder.importIntoLevel = [this](LibraryLevel&, ImportRequest request) {
      // The contents are read during the call, because the private copies made for pasted pictures
      // and opened files are deleted once the import is over. A file that cannot be opened is
      // recorded with empty contents, so the comparison in the test fails instead of the recorder.
      for (const QString& path : request.paths) {
        QFile file(path);
        imported.push_back({path, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray()});
      }
      // Moved only after the loop, which still reads the paths of the request.
      requests.push_back(std::move(request));
      // The future is finished on return, so callers go straight on to their clean-up after the
      // import.
      return engine::makeReadyFuture(ImportSummary{.ran = true});
    };
    appVault() = real.vault;
    appUnlocked().setValue(true);
    docs = folder(QString(), "docs");
    dest = folder(QString(), "dest");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) ids << file(docs, name);
    host = std::make_unique<QWidget>();
    // The scope is given a pointer into the fixture. TearDown destroys the host first, so no
    // widget is left that could still look up the recorder when the members go.
    engine::Scope<OutsideImporter>::provide(host.get(), &recorder);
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
  // The levels go before the host: they are owned by unique_ptr but sit on a page inside the host,
  // and destroying the host first would delete them through their Qt parent and then once more
  // through the vector. Work still queued is run by settle while the vault is set, and only then
  // is the vault taken away.
  void TearDown() override {
    levels.clear();
    host.reset();
    settle();
    appVault() = nullptr;
    appUnlocked().setValue(false);
    engine::setReduceMotion(false);
  }

  QString folder(const QString& parent, const char* name) {
    return await(real.vault->createFolder(parent, QString::fromLatin1(name)));
  }
  QString file(const QString& parent, const char* name) {
    return await(real.vault->importBytes(parent, QString::fromLatin1(name), QByteArray("text"), 0,
                                         std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
  }
  // Chosen when the name is a QString; a plain literal such as "a.txt" takes the const char*
  // overload above. Both give the same contents unless bytes are passed, and both return the id
  // that the tests compare.
  QString file(const QString& parent, const QString& name, const QByteArray& bytes = "text") {
    return await(real.vault->importBytes(parent, name, bytes, 0, std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::min(), 2));
  }
  // Opens a screen on the folder at the end of path, where an empty path is the library root, and
  // returns once its first load is over. The screens stay alive until TearDown and are held by
  // pointer, so a reference from an earlier call stays valid when the vector grows.
  GalleryScreen& level(std::vector<GalleryFolderEntry> path, HiddenVisibility visibility = HiddenVisibility::exclude,
                       GalleryMode mode = GalleryMode::files) {
    levels.push_back(
        std::make_unique<GalleryScreen>(real.vault, mode, visibility, std::move(path), false, clock, page));
    GalleryScreen& shown = *levels.back();
    shown.resize(1000, 800);
    shown.show();
    EXPECT_TRUE(testsupport::waitUntil([&] { return !shown.state().loading; }));
    settle();
    return shown;
  }
  static GalleryCommands& commands(GalleryScreen& level) {
    GalleryCommands* commands = GalleryCommands::of(level);
    EXPECT_TRUE(commands);
    return *commands;
  }
  // Clicks the button of the dialog on top once it shows (the dialog may be asked for inside
  // a local loop that waits for it).
  void answerDialogWith(const char* button) {
    auto* poll = new QTimer(host.get());
    // While a local loop blocks the test, nobody calls settle, so each tick moves the flushed
    // work, the frame and the animations along itself. The timer gives itself up before the click,
    // since the click may end the loop it runs in. One call answers one dialog, so a test that
    // expects two calls it twice.
    QObject::connect(poll, &QTimer::timeout, poll, [this, poll, name = QString::fromLatin1(button)] {
      clock.flush();
      engine::FrameScheduler::instance().pumpFrame();
      nav->finishAnimations();
      if (auto* found = host->findChild<QAbstractButton*>(name); found && found->isVisible()) {
        poll->deleteLater();
        found->click();
      }
    });
    poll->start(10);
  }
  // The drop handling every level gets when it is made.
  static LibraryDrops& dropsOf(GalleryScreen& level) {
    auto* drops = level.model().findChild<LibraryDrops*>(QStringLiteral("LibraryDrops"));
    EXPECT_TRUE(drops);
    return *drops;
  }
  // Each call makes another level on the same folder, with its own history and drop handling. Keep
  // the reference when several steps belong to one level.
  GalleryScreen& docsLevel() { return level({{docs, QStringLiteral("docs")}}); }
  GalleryScreen& destLevel() { return level({{dest, QStringLiteral("dest")}}); }

  // Runs what is due without moving the fake clock, so a delay such as the undo window or the
  // spring back does not pass here; a test has to advance the clock for that.
  void settle() {
    engine::testkit::settleFrames(nullptr, 5, [this] { clock.flush(); });
  }
  template<typename T>
  T run(const engine::Future<T>& future) {
    // The future may depend on frames and on work queued on the fake clock, so both are run
    // between the polls; simply blocking on it could wait forever. The second settle lets the
    // level and its message bar take in the result. A test that expects a failed future waits by
    // hand, so that it can read the exception.
    EXPECT_TRUE(testsupport::waitUntil([&] {
      settle();
      return future.isFinished();
    }));
    settle();
    return future.result();
  }
  // The ids in a folder, sorted.
  QStringList idsIn(const QString& parent) {
    // Asks the vault and not the level. An item waiting in the soft delete is therefore still
    // listed here while the level already hides it. The ids are sorted because their order says
    // nothing, so expected lists of several ids go through sorted().
    QStringList out;
    const std::vector<VaultItem> listed = await(real.vault->listVisible(parent, 1));
    for (const VaultItem& v : listed) out << v.id;
    out.sort();
    return out;
  }
  static QStringList sorted(QStringList list) {
    list.sort();
    return list;
  }
  // Bars queue behind the one on screen: tests clear them before the step whose message they read.
  void clearBars() {
    SnackMessenger::of(page)->clear();
    settle();
  }
  QString barText() {
    // Gives an empty string when no bar is shown. Several messages on one bar are joined by a bar
    // sign, so comparing with a single text also shows that no second message stands beside it.
    QWidget* bar = SnackMessenger::of(page)->current().widget();
    QStringList texts;
    if (bar) {
      if (auto* undo = bar->findChild<QWidget*>(QStringLiteral("vault-undo-message")))
        texts << static_cast<KitText*>(undo)->text();
      for (auto* message : bar->findChildren<FeedbackMessage*>()) texts << message->message();
    }
    return texts.join(QLatin1Char('|'));
  }
  const AppLocalizations& t() { return AppLocalizations::current(); }

  // Declared before scopedClock and the levels, which refer to it, so it is destroyed after them.
  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  // Constructed before SetUp runs, so the override is in place when the gallery commands and item
  // moves install their hooks.
  engine::ScopedOverride<GalleryCommandHooks> hooks{galleryCommandHooks()};
  RealVault real;
  QString docs, dest;
  QStringList ids;  // a.txt, b.txt, c.txt in docs
  std::unique_ptr<QWidget> host;
  engine::Navigator* nav = nullptr;
  QWidget* page = nullptr;
  // Filled by level() and emptied first in TearDown.
  std::vector<std::unique_ptr<GalleryScreen>> levels;
  std::unique_ptr<LocaleScope> locale_;
  std::vector<std::pair<QString, QByteArray>> imported;  // path, contents at import time
  // Holds only what reached the recorder. An import sent to another importer, such as the failing
  // one below, does not count here.
  std::vector<ImportRequest> requests;
  OutsideImporter recorder;
};

// One history entry is taken through move, undo, redo and a second undo. The ids are compared
// after each step, as a check by name could not tell the two files called a.txt apart.
TEST_F(ItemMovesTest, MoveUndoAndRedoFollowTheMovedIdsAmongClashingNames) {
  // dest has its own a.txt: the names clash, the ids do not.
  const QString ownA = file(dest, "a.txt");
  GalleryScreen& from = docsLevel();
  LevelHistory& history = LevelHistory::of(from.model());

  clearBars();
  // The counts follow from here: undo moves the entry from the undo side to the redo side (0 and
  // 1), redo moves it back (1 and 0).
  EXPECT_TRUE(run(moveAndRemember(from.model(), {ids[0], ids[1]}, dest)));
  EXPECT_EQ(idsIn(dest), sorted({ownA, ids[0], ids[1]}));
  EXPECT_EQ(barText(), t().moved());
  EXPECT_EQ(history.undoCount(), 1);

  run(history.undo());
  EXPECT_EQ(idsIn(dest), QStringList{ownA});
  EXPECT_EQ(idsIn(docs), sorted(ids));
  EXPECT_EQ(history.redoCount(), 1);

  run(history.redo());
  EXPECT_EQ(idsIn(dest), sorted({ownA, ids[0], ids[1]}));
  EXPECT_EQ(history.undoCount(), 1);
  EXPECT_EQ(history.redoCount(), 0);

  // An item moved on meanwhile is not pulled back by the undo; the rest come back.
  const QString other = folder(QString(), "other");
  // Goes straight to the vault, so the level's history knows nothing of it and its entry still
  // names both ids. The undo then brings back ids[0], finds ids[1] no longer in dest, and counts
  // as failed.
  await(real.vault->moveWithOrigin(ids[1], other, std::nullopt));
  clearBars();
  run(history.undo());
  EXPECT_EQ(idsIn(docs), sorted({ids[0], ids[2]}));
  EXPECT_EQ(idsIn(other), QStringList{ids[1]});
  EXPECT_EQ(history.undoCount(), 1);  // the failed step keeps its entry
  EXPECT_EQ(barText(), t().feedbackUpdateFailed());
}

// Both cases move docs together with a loose file. The refused folder makes the answer false and
// the message says one item failed, while the loose file still arrives and the part that worked
// gets a history entry.
TEST_F(ItemMovesTest, AFolderNeverMovesIntoItselfOrBelowAndTheOthersStillMove) {
  const QString inner = folder(docs, "inner");
  GalleryScreen& root = level({});
  struct Case {
    const char* what;
    QString destination;
  };
  for (const Case& c : {Case{"into itself", docs}, Case{"into its subfolder", inner}}) {
    SCOPED_TRACE(c.what);
    // A new file for each case. The undo at the end of the first case leaves its file in the root,
    // so in the second case two files there share the name and only the id tells them apart.
    const QString loose = file(QString(), "loose.txt");
    clearBars();
    EXPECT_FALSE(run(moveAndRemember(root.model(), {docs, loose}, c.destination)));
    EXPECT_TRUE(idsIn(QString()).contains(docs));
    EXPECT_TRUE(idsIn(c.destination).contains(loose));
    EXPECT_EQ(barText(), t().moveFailed(1));
    // The partial batch can still be undone from the keyboard.
    run(LevelHistory::of(root.model()).undo());
    EXPECT_TRUE(idsIn(QString()).contains(loose));
  }
}

TEST_F(ItemMovesTest, HistoryKeepsTheNewestFiftyAndANewEntryEmptiesRedo) {
  GalleryScreen& from = docsLevel();
  LevelHistory& history = LevelHistory::of(from.model());
  auto undone = std::make_shared<QStringList>();
  // Pushes 51 entries, numbered 0 to 50, into a history that keeps 50. Entry 0 is the oldest and
  // drops out, so the undos below run from 50 down to 1.
  for (int i = 0; i < LevelHistory::kLimit + 1; ++i)
    history.push({.undo =
                      [undone, i] {
                        *undone << QString::number(i);
                        return engine::makeReadyFuture();
                      },
                  .redo = [] { return engine::makeReadyFuture(); }});
  EXPECT_EQ(history.undoCount(), LevelHistory::kLimit);
  for (int i = 0; i < LevelHistory::kLimit; ++i) run(history.undo());
  EXPECT_EQ(undone->first(), QStringLiteral("50"));
  EXPECT_EQ(undone->last(), QStringLiteral("1"));  // entry 0 was pushed out
  clearBars();
  // One undo more than there are entries: no callback is run, the user gets a message, and the
  // redo side keeps its 50 entries.
  run(history.undo());
  EXPECT_EQ(barText(), t().nothingToUndo());
  EXPECT_EQ(history.redoCount(), LevelHistory::kLimit);
  // A new action makes the undone ones unreachable, so the redo side falls from 50 to 0 at once.
  history.push({.undo = [] { return engine::makeReadyFuture(); }, .redo = [] { return engine::makeReadyFuture(); }});
  EXPECT_EQ(history.redoCount(), 0);
}

// Shows the two lives of the clipboard. A cut is used up by its paste and undone by moving the
// items back; a copy stays for further pastes and is undone by deleting what the paste made.
TEST_F(ItemMovesTest, CutPasteMovesOnceAndCopyPasteIsUndoneThroughTheSoftDelete) {
  GalleryScreen& from = docsLevel();
  GalleryScreen& to = destLevel();
  EXPECT_FALSE(canPaste(to.model()));

  // The last argument tells a cut (true) from a copy (false). Nothing in the vault changes until
  // the paste.
  clipCopyOrCut(from.model(), {ids[0], ids[1]}, true);
  EXPECT_EQ(barText(), t().clipboardCut(2));
  ASSERT_TRUE(canPaste(to.model()));
  clearBars();
  run(paste(to.model()));
  EXPECT_EQ(idsIn(dest), sorted({ids[0], ids[1]}));
  EXPECT_EQ(barText(), t().clipboardPasted(2));
  // The moved ids left the clipboard: nothing is left to paste.
  EXPECT_FALSE(canPaste(from.model()));
  // Ctrl+Z on the pasting level takes the cut back.
  run(LevelHistory::of(to.model()).undo());
  EXPECT_EQ(idsIn(docs), sorted(ids));

  // A copy pasted twice gives two sets; undo takes back only the second.
  clipCopyOrCut(from.model(), {ids[2]}, false);
  clearBars();
  run(paste(to.model()));
  // The ids after the first paste are kept so that the copy made by the second one can be picked
  // out: both sets less the first leave exactly the id the undo must take.
  const QStringList first = idsIn(dest);
  ASSERT_EQ(first.size(), 1);
  EXPECT_EQ(barText(), t().pasted());
  run(paste(to.model()));
  QStringList both = idsIn(dest);
  ASSERT_EQ(both.size(), 2);
  both.removeAll(first.front());
  run(LevelHistory::of(to.model()).undo());
  // Hidden at once behind the soft delete's undo bar, deleted when its window closes.
  EXPECT_TRUE(to.state().pendingDeleteIds.contains(both.front()));
  // Steps past the end of the undo window. Until then the copy is hidden on the level but still in
  // the vault, which is why the wait below asks the vault.
  clock.advance(GalleryDelete::kUndoWindow + 1s);
  EXPECT_TRUE(testsupport::waitUntil([&] {
    settle();
    return idsIn(dest) == first;
  }));
  EXPECT_EQ(idsIn(docs), sorted(ids));  // the copied original stays
}

TEST_F(ItemMovesTest, KeysPasteUndoAndRedoOnTheFocusedLevel) {
  GalleryScreen& from = docsLevel();
  GalleryScreen& to = destLevel();
  // Both levels lie on the same page, so the one that is to get the keys is raised, its window
  // made active and its body focused. Without focus the key would not reach the level's shortcuts.
  to.raise();
  host->activateWindow();
  QApplication::setActiveWindow(host.get());
  QWidget* body = to.currentBody();
  ASSERT_TRUE(body);
  body->setFocus();
  settle();
  ASSERT_TRUE(body->hasFocus());
  clipCopyOrCut(from.model(), {ids[0]}, true);
  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QStringList inDest;
  };
  // Traced on dest: Ctrl+V moves ids[0] in and the content body appears, Ctrl+Z empties the folder
  // and the empty body appears, Ctrl+Shift+Z brings the item and the content body back.
  for (const Step& step : {Step{Qt::Key_V, Qt::ControlModifier, {ids[0]}}, Step{Qt::Key_Z, Qt::ControlModifier, {}},
                           Step{Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, {ids[0]}}}) {
    // The body changes when the folder fills or empties: the key goes to the one shown now.
    body = to.currentBody();
    body->setFocus();
    settle();
    QTest::keyClick(body, step.key, step.modifiers);
    // The next key waits for the level to show what the folder now holds, or it
    // would land on a body about to be swapped out.
    EXPECT_TRUE(testsupport::waitUntil([&] {
      settle();
      const QString shown = step.inDest.isEmpty() ? QStringLiteral("galleryEmpty") : QStringLiteral("galleryContent");
      return idsIn(dest) == step.inDest && to.currentBody()->objectName() == shown;
    })) << int(step.key)
        << " " << int(step.modifiers) << " focus " << body->hasFocus() << " " << body->objectName().toStdString()
        << " undo " << LevelHistory::of(to.model()).undoCount();
  }
}

TEST_F(ItemMovesTest, PasteIsNotOfferedInsideAPastedFolderNorAfterRelock) {
  GalleryScreen& root = level({});
  GalleryScreen& inside = docsLevel();
  // Cutting docs from the root makes docs the one place where a paste would put the folder into
  // itself, while dest stays a valid target for the same clipboard.
  clipCopyOrCut(root.model(), {docs}, true);
  EXPECT_FALSE(canPaste(inside.model()));
  EXPECT_TRUE(canPaste(destLevel().model()));
  inside.state().searching = true;
  EXPECT_FALSE(canPaste(inside.model()));
  // The vault session ends: the clipboard's access check fails.
  appVault() = nullptr;
  EXPECT_FALSE(canPaste(root.model()));
}

// The runner's end of the clipboard channel, answering readFiles as told.
struct ClipboardRunner {
  // Read when the call comes in, so a test can set another answer between two pastes on the same
  // runner.
  engine::Value reply;
  // Handler and caller are two ends of one channel name and meet through the platform messenger.
  // The suffix keeps them off the name the application itself uses. The clipboard below is built
  // on the caller, so the caller has to be declared first.
  engine::MethodChannel handler{clipboard_channel::name.toString() + QStringLiteral(".test"),
                                engine::BinaryMessenger::platform()};
  engine::MethodChannel caller{clipboard_channel::name.toString() + QStringLiteral(".test")};
  SystemClipboard clipboard{caller};
  ClipboardRunner() {
    // The handler keeps a pointer to this struct, so a runner must stay where it was made. Any
    // method other than hasMedia gets the reply.
    handler.setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<engine::Value> {
      if (call.method == QStringLiteral("hasMedia")) co_return engine::Value(true);
      co_return reply;
    });
  }
};

// Covers the two kinds of clipboard entry. One that has a path is imported from where it lies; one
// that has only bytes is first written to a file in the private folder, since an import request
// carries paths.
TEST_F(ItemMovesTest, SystemPasteImportsFilesByPathAndAPictureThroughAPrivateFileThatGoesAfterwards) {
  QTemporaryDir outside;
  QTemporaryDir privateRoot;
  // Puts the private folder inside a directory of this test, so that paths can be checked against
  // it. It must be in place before the paste writes anything.
  engine::ScopedOverride paths(engine::platformHooks().paths, engine::Paths(privateRoot.path()));
  const QString one = outside.filePath(QStringLiteral("one.pdf"));
  QFile(one).open(QIODevice::WriteOnly);
  const QByteArray picture("\x89PNG picture bytes", 19);
  ClipboardRunner runner;
  runner.reply = engine::Value::list({engine::Value::map({{"name", "one.pdf"}, {"path", one}}),
                                      engine::Value::map({{"name", "clipboard-image.png"}, {"bytes", picture}})});
  GalleryScreen& to = destLevel();
  EXPECT_TRUE(run(runner.clipboard.hasMedia()));
  run(pasteFromSystemClipboard(to.model(), runner.clipboard));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].origin, ImportOrigin::clipboard);
  ASSERT_EQ(imported.size(), 2u);
  EXPECT_EQ(imported[0].first, one);
  // The folder part is not known in advance, so the path is checked by its start and its end. The
  // contents come from the recorder, because the file is already gone when the paste has finished.
  const QString written = imported[1].first;
  EXPECT_EQ(imported[1].second, picture);
  EXPECT_TRUE(written.startsWith(engine::Paths::current().privateTempDir() + QLatin1Char('/')))
      << written.toStdString();
  EXPECT_TRUE(written.endsWith(QStringLiteral("/clipboard-image.png")));
  EXPECT_FALSE(QFile::exists(written));

  // A malformed entry, and an empty clipboard: nothing imported, each with its message.
  struct Case {
    engine::Value reply;
    QString message;
  };
  // An entry with an empty name or a relative path is refused even though the list has the right
  // form. The request count stays at the 1 of the paste above, which shows that nothing reached
  // the importer.
  for (const Case& c :
       {Case{engine::Value::list({engine::Value::map({{"name", ""}, {"path", one}})}), t().importSourceFailed()},
        Case{engine::Value::list({engine::Value::map({{"name", "x"}, {"path", "relative"}})}),
             t().importSourceFailed()},
        Case{engine::Value::list({}), t().importClipboardEmpty()}}) {
    runner.reply = c.reply;
    clearBars();
    run(pasteFromSystemClipboard(to.model(), runner.clipboard));
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(barText(), c.message);
  }
}

// The runner's end of the opened-files channel: drainPending hands over what is staged, once.
struct OpenFileRunner {
  // What the next drainPending hands over. A test can also look at it to see whether the runner
  // was asked at all.
  QStringList staged;
  engine::MethodChannel handler{open_file_channel::name.toString() + QStringLiteral(".test"),
                                engine::BinaryMessenger::platform()};
  engine::MethodChannel caller{open_file_channel::name.toString() + QStringLiteral(".test")};
  OpenFileChannel channel{caller};
  OpenFileRunner() {
    handler.setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<engine::Value> {
      // Any other method is answered as not implemented, so a call the test did not expect shows
      // as an error and not as an empty list.
      if (call.method != QLatin1String("drainPending")) throw engine::NotImplementedException();
      engine::Value::List out;
      // The exchange empties the list in the same step that reads it, so a second drain gets
      // nothing but the number added below, which must not turn into an import.
      for (const QString& path : std::exchange(staged, {})) out.push_back(engine::Value(path));
      out.push_back(engine::Value(42));  // not a path: left out
      co_return engine::Value(std::move(out));
    });
  }
  // A staged copy in a folder of its own, as the runner makes it.
  QString stage(const QString& name, const QByteArray& bytes) {
    auto* folder = new OwnedTempFolder(QString::fromLatin1(OwnedTempFolder::kOpenPrefix));
    const QString path = folder->filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    folders.emplace_back(folder);
    staged << path;
    return path;
  }
  // Keeps the owners of the staged folders to the end of the test, so a folder found missing
  // earlier was removed by the drain under test.
  std::vector<std::unique_ptr<OwnedTempFolder>> folders;
};

TEST_F(ItemMovesTest, OpenedFilesAreImportedOnceAsSharedInAndTheirStagedFoldersGo) {
  QTemporaryDir privateRoot;
  engine::ScopedOverride paths(engine::platformHooks().paths, engine::Paths(privateRoot.path()));
  QTemporaryDir outside;
  const QString foreign = outside.filePath(QStringLiteral("kept.txt"));
  QFile(foreign).open(QIODevice::WriteOnly);
  OpenFileRunner runner;
  const QString one = runner.stage(QStringLiteral("one.pdf"), "pdf");
  const QString two = runner.stage(QStringLiteral("two.jpg"), "jpg");
  runner.staged << foreign;  // a path outside the staging area: imported, never removed
  GalleryScreen& root = level({});

  // The second drain finds nothing staged and must not send an empty request, so the count below
  // stays at 1.
  run(drainAndImportOpens(root.model(), runner.channel));
  run(drainAndImportOpens(root.model(), runner.channel));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].origin, ImportOrigin::sharedIn);
  EXPECT_EQ(requests[0].paths, (QStringList{one, two, foreign}));
  ASSERT_EQ(imported.size(), 3u);
  EXPECT_EQ(imported[1].second, QByteArray("jpg"));
  for (const QString& path : {one, two})
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(path).absolutePath())) << path.toStdString();
  EXPECT_TRUE(QFile::exists(foreign));

  // A failed import removes the staged folder all the same; no handler on the runner imports nothing.
  const QString three = runner.stage(QStringLiteral("three.txt"), "txt");
  {
    OutsideImporter failing{.importIntoLevel = [](LibraryLevel&, ImportRequest) {
      return engine::makeFailedFuture<ImportSummary>(std::make_exception_ptr(std::runtime_error("disk full")));
    }};
    // Replaces the recorder on the host for this block only. It is put back before the failing
    // importer goes out of scope, as the scope holds just a pointer to it.
    engine::Scope<OutsideImporter>::provide(host.get(), &failing);
    const auto draining = drainAndImportOpens(root.model(), runner.channel);
    EXPECT_TRUE(testsupport::waitUntil([&] {
      settle();
      return draining.isFinished();
    }));
    engine::Scope<OutsideImporter>::provide(host.get(), &recorder);
    EXPECT_TRUE(draining.exception());
  }
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(three).absolutePath()));
  // Without a handler the channel has nobody to answer. The drain still finishes normally, and the
  // request count stays at 1: three.txt went to the failing importer and four.txt was not handed
  // over.
  runner.handler.setMethodCallHandler({});
  runner.stage(QStringLiteral("four.txt"), "txt");
  run(drainAndImportOpens(root.model(), runner.channel));
  EXPECT_EQ(requests.size(), 1u);
}

// A file opened while a page (the settings) covers the library waits with
// the runner, as while the vault is locked, and is imported once the
// library is shown again.
TEST_F(ItemMovesTest, AFileOpenedWhileTheSettingsAreShownIsImportedOnceTheLibraryIsBack) {
  QTemporaryDir privateRoot;
  engine::ScopedOverride paths(engine::platformHooks().paths, engine::Paths(privateRoot.path()));
  OpenFileRunner runner;
  GalleryScreen& root = level({});
  auto* settings = new QWidget;
  nav->push(engine::fadeThrough(settings));
  nav->finishAnimations();
  settle();

  const QString opened = runner.stage(QStringLiteral("opened.pdf"), "pdf");
  // The drain finishes without asking the runner, since asking would empty its list while there is
  // no visible library to import into. The staged list and the file checked below show that
  // nothing was taken.
  run(drainAndImportOpens(root.model(), runner.channel));
  clock.advance(std::chrono::seconds(2));
  settle();
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(runner.staged, QStringList{opened}) << "still with the runner";
  EXPECT_TRUE(QFile::exists(opened));

  nav->pop();
  nav->finishAnimations();
  settle();
  // Each poll moves the fake clock by 250 ms, because an import that waits for the library to
  // return may be waiting on that clock, which does not run by itself.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    clock.advance(std::chrono::milliseconds(250));
    settle();
    return !requests.empty();
  }));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].origin, ImportOrigin::sharedIn);
  EXPECT_EQ(requests[0].paths, QStringList{opened});
  EXPECT_EQ(imported[0].second, QByteArray("pdf"));
  // The request is recorded while the import is being called, and the staged folder goes after
  // that, so its removal needs a wait of its own.
  EXPECT_TRUE(testsupport::waitUntil([&] {
    settle();
    return !QFileInfo::exists(QFileInfo(opened).absolutePath());
  }));
}

TEST_F(ItemMovesTest, ADropOfAThousandFilesImportsEachOnceAndCountsTheFolder) {
  QTemporaryDir outside;
  QList<QUrl> urls;
  for (int i = 0; i < 1000; ++i) {
    const QString path = outside.filePath(QStringLiteral("f%1.txt").arg(i));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::number(i));
    urls << QUrl::fromLocalFile(path);
  }
  QDir(outside.path()).mkdir(QStringLiteral("sub"));
  // The folder goes into the middle and the web address to the end, so skipping one must not stop
  // or shift the rest: of 1002 entries, 1000 become paths, 1 counts as a folder and 1 as
  // unreadable.
  urls.insert(500, QUrl::fromLocalFile(outside.filePath(QStringLiteral("sub"))));
  urls << QUrl(QStringLiteral("https://example.org/x.jpg"));
  QMimeData mime;
  mime.setUrls(urls);

  GalleryScreen& to = destLevel();
  LibraryDrops& drops = dropsOf(to);
  // Outside files hovering the level show the import frame until they leave.
  QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(&to, &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_EQ(drops.dropTargetId(), QString());
  auto* overlay = to.findChild<QWidget*>(QStringLiteral("libraryDropOverlay"));
  ASSERT_TRUE(overlay);
  EXPECT_TRUE(overlay->isVisible());
  QDragLeaveEvent leave;
  QApplication::sendEvent(&to, &leave);
  EXPECT_FALSE(overlay->isVisible());
  // Over a folder's tile the tile is the target and shows it.
  GalleryScreen& root = level({});
  ASSERT_EQ(root.currentBody(), root.grid());
  qint64 destIndex = -1;
  for (std::size_t i = 0; i < root.shownItems()->size(); ++i)
    if ((*root.shownItems())[i].id == dest) destIndex = qint64(i);
  const std::optional<QRectF> tile = root.grid()->itemViewportRect(destIndex);
  ASSERT_TRUE(tile);
  QDragMoveEvent over(tile->center().toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, {});
  // The event is given to the filter directly, as if it had arrived at the grid's viewport. The
  // cast goes through QObject, where eventFilter is public.
  static_cast<QObject&>(dropsOf(root)).eventFilter(root.grid()->viewport(), &over);
  EXPECT_TRUE(over.isAccepted());
  EXPECT_EQ(dropsOf(root).dropTargetId(), dest);
  EXPECT_TRUE(GalleryCommands::of(root)->itemMarks(dest).dropTarget);
  EXPECT_FALSE(GalleryCommands::of(root)->itemMarks(docs).dropTarget);

  // From outside: no source widget in this process.
  EXPECT_EQ(drops.operationFor(&mime, nullptr, {}, {}), DropOperation::copy);
  run(drops.drop(&mime, nullptr, {}, {}));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].paths.size(), 1000);
  // As many different paths as paths in total, so none was taken twice. The first path below shows
  // that the order of the drop is kept.
  EXPECT_EQ(QSet<QString>(requests[0].paths.begin(), requests[0].paths.end()).size(), 1000);
  EXPECT_EQ(requests[0].paths.first(), outside.filePath(QStringLiteral("f0.txt")));
  EXPECT_EQ(requests[0].droppedFolders, 1);
  EXPECT_EQ(requests[0].unreadableSources, 1);

  // Only a folder: nothing imported, the skipped folder is named.
  QMimeData folderOnly;
  folderOnly.setUrls({QUrl::fromLocalFile(outside.filePath(QStringLiteral("sub")))});
  clearBars();
  run(drops.drop(&folderOnly, nullptr, {}, {}));
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(barText(), t().importDroppedFolders(1));
}

// A drag counts as the library's own when three things hold together: a source widget in this
// process, this process's token in the data, and an id that is still registered. The test takes
// them away one at a time.
TEST_F(ItemMovesTest, OnlyThisProcesssOwnDragCountsAsInAppAndItMovesWithUndo) {
  GalleryScreen& root = level({});
  LibraryDrops& drops = dropsOf(root);
  QObject sourceWidget;
  const QString dragId = registerItemDrag(real.vault, {{ids[0]}, [] { return true; }});
  std::unique_ptr<QMimeData> mime(itemDragMimeData(dragId));
  const DropTarget onDest{dest, true};

  // The same data without a source in this process (another process's drop), or with another
  // process's token: neither is the library's own.
  EXPECT_FALSE(localItemDrag(mime.get(), nullptr, real.vault));
  QMimeData forged;
  // The drag id is the real one and a source widget is passed below, so only the token can be the
  // reason for the refusal.
  forged.setData(QString::fromLatin1(kItemDragFormat), ("forged-token " + dragId).toLatin1());
  EXPECT_FALSE(localItemDrag(&forged, &sourceWidget, real.vault));
  EXPECT_EQ(drops.operationFor(&forged, &sourceWidget, {}, onDest), DropOperation::none);
  EXPECT_EQ(drops.operationFor(mime.get(), nullptr, {}, onDest), DropOperation::none);

  // From this process: onto itself forbidden, Alt copies, plain moves (undoable).
  EXPECT_EQ(drops.operationFor(mime.get(), &sourceWidget, {}, {ids[0], false}), DropOperation::forbidden);
  EXPECT_EQ(drops.operationFor(mime.get(), &sourceWidget, Qt::AltModifier, onDest), DropOperation::copy);
  EXPECT_EQ(drops.operationFor(mime.get(), &sourceWidget, {}, onDest), DropOperation::move);
  // The move goes through the vault and onto the level's history, not through the importer, which
  // is why the requests stay empty at the end.
  run(drops.drop(mime.get(), &sourceWidget, {}, onDest));
  EXPECT_EQ(idsIn(dest), QStringList{ids[0]});
  run(LevelHistory::of(root.model()).undo());
  EXPECT_EQ(idsIn(docs), sorted(ids));
  EXPECT_TRUE(requests.empty());
  // The mime object and the source are the same as in the accepted drop, so it is the missing
  // registration that ends the drag's standing.
  unregisterItemDrag(dragId);
  EXPECT_FALSE(localItemDrag(mime.get(), &sourceWidget, real.vault));
}

TEST_F(ItemMovesTest, TheBackButtonTakesLibraryDragsUpAndSpringsBackAfterItsDelay) {
  GalleryScreen& inDocs = docsLevel();
  auto* back = inDocs.findChild<VaultActionButton*>(QStringLiteral("galleryBack"));
  ASSERT_NE(back, nullptr);
  // Going up is the button's own action; here it is counted.
  int wentUp = 0;
  // The real action would leave the level. With a counter in its place the level stays, and the
  // same button can be tried several times.
  back->setAction([&] {
    ++wentUp;
    return engine::makeReadyFuture();
  });
  QObject sourceWidget;
  const QString dragId = registerItemDrag(real.vault, {{ids[0]}, [] { return true; }});
  std::unique_ptr<QMimeData> mime(itemDragMimeData(dragId));
  QMimeData outside;
  QTemporaryDir folder;
  outside.setUrls({QUrl::fromLocalFile(folder.filePath(QStringLiteral("x.txt")))});
  LibraryDrops& drops = dropsOf(inDocs);
  const auto hover = [&](QMimeData* data, QObject* source) { return drops.enterBack(data, source); };
  // Events as the button's drop region receives them.
  const auto filter = [&](QEvent* event) { static_cast<QObject&>(drops).eventFilter(back, event); };
  const auto leave = [&] {
    QDragLeaveEvent left;
    filter(&left);
  };

  // Outside files neither drop on it nor spring back.
  QDragEnterEvent enter(back->rect().center(), Qt::CopyAction, &outside, Qt::LeftButton, {});
  filter(&enter);
  EXPECT_FALSE(enter.isAccepted());
  EXPECT_FALSE(hover(&outside, nullptr));
  // Twice the delay, so a timer wrongly started by outside files would have fired by now.
  clock.advance(LibraryDrops::kSpringBack * 2);
  settle();
  EXPECT_EQ(wentUp, 0);
  // A library drag that leaves before the delay stays; one that rests goes up once.
  EXPECT_EQ(drops.backDropOperation(mime.get(), &sourceWidget, {}), DropOperation::move);
  EXPECT_TRUE(hover(mime.get(), &sourceWidget));
  // Stops 50 ms short of the delay and then leaves. The full delay that follows would fire a timer
  // that was merely left running, so the count of 0 shows that leaving cancels it.
  clock.advance(LibraryDrops::kSpringBack - std::chrono::milliseconds(50));
  settle();
  leave();
  clock.advance(LibraryDrops::kSpringBack);
  settle();
  EXPECT_EQ(wentUp, 0);
  hover(mime.get(), &sourceWidget);
  clock.advance(LibraryDrops::kSpringBack);
  settle();
  EXPECT_EQ(wentUp, 1);

  // A drag holding a folder above the shown one is refused; a drop moves into the parent
  // (the root here) and goes up.
  const QString folderDragId = registerItemDrag(real.vault, {{docs}, [] { return true; }});
  std::unique_ptr<QMimeData> folderMime(itemDragMimeData(folderDragId));
  // Going up from here leads to docs, and the drag holds docs itself, so a drop on the button
  // would put the folder into itself.
  GalleryScreen& deeper = level({{docs, QStringLiteral("docs")}, {dest, QStringLiteral("dest")}});
  EXPECT_EQ(dropsOf(deeper).backDropOperation(folderMime.get(), &sourceWidget, {}), DropOperation::forbidden);
  run(drops.dropOnBack(mime.get(), &sourceWidget, {}));
  EXPECT_FALSE(idsIn(docs).contains(ids[0]));
  EXPECT_TRUE(idsIn(QString()).contains(ids[0]));
  // One for the spring back above and one for the drop, which goes up by the same action.
  EXPECT_EQ(wentUp, 2);
  unregisterItemDrag(dragId);
  unregisterItemDrag(folderDragId);
}

TEST_F(ItemMovesTest, SystemPasteNamesTheFoldersAndUnreadableEntriesItSkipped) {
  QTemporaryDir outside;
  QDir(outside.path()).mkdir(QStringLiteral("album"));
  const QString file = outside.filePath(QStringLiteral("one.txt"));
  QFile(file).open(QIODevice::WriteOnly);
  const engine::Value album =
      engine::Value::map({{"name", "album"}, {"path", outside.filePath(QStringLiteral("album"))}});
  // The file is not created, so the entry is well formed but cannot be read. It counts as
  // unreadable, not as a malformed reply.
  const engine::Value gone =
      engine::Value::map({{"name", "gone.jpg"}, {"path", outside.filePath(QStringLiteral("gone.jpg"))}});
  const engine::Value one = engine::Value::map({{"name", "one.txt"}, {"path", file}});
  ClipboardRunner runner;
  GalleryScreen& to = destLevel();
  struct Case {
    engine::Value reply;
    QString message;  // nothing imported: the error snack
    int folders;      // else what the import counts as skipped
    int unreadable;
  };
  // With nothing left to import, the paste itself reports what it skipped, one line for each kind.
  // As soon as one file is usable, the counts travel in the request instead, so the last case
  // expects 1 and 1 there and no message text.
  const std::vector<Case> cases{
      {engine::Value::list({album}), t().importDroppedFolders(1), 0, 0},
      {engine::Value::list({album, gone}), t().importDroppedFolders(1) + "\n" + t().importUnreadableSources(1), 0, 0},
      {engine::Value::list({gone, album, one}), QString(), 1, 1},
  };
  for (const Case& c : cases) {
    runner.reply = c.reply;
    requests.clear();
    clearBars();
    run(pasteFromSystemClipboard(to.model(), runner.clipboard));
    if (!c.message.isEmpty()) {
      EXPECT_TRUE(requests.empty());
      EXPECT_EQ(barText(), c.message);
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].paths, QStringList{file});
    EXPECT_EQ(requests[0].droppedFolders, c.folders);
    EXPECT_EQ(requests[0].unreadableSources, c.unreadable);
  }
}

TEST_F(ItemMovesTest, DroppingItemsOnAFileGroupsThemAndUndoRemovesTheFolder) {
  GalleryScreen& inDocs = docsLevel();
  LibraryDrops& drops = dropsOf(inDocs);
  clearBars();
  // Three files less the two grouped ones plus the new folder leave 2 entries in docs. Taking away
  // c.txt leaves the folder's id.
  run(drops.groupAll({ids[0], ids[1]}));
  QStringList now = idsIn(docs);
  ASSERT_EQ(now.size(), 2);  // c.txt and the new folder
  now.removeAll(ids[2]);
  const QString group = now.front();
  EXPECT_EQ(idsIn(group), sorted({ids[0], ids[1]}));
  EXPECT_EQ(barText(), t().grouped());
  run(LevelHistory::of(inDocs.model()).undo());
  EXPECT_EQ(idsIn(docs), sorted(ids));
  run(LevelHistory::of(inDocs.model()).redo());
  // Only the number of entries is checked after the redo, so the folder may come back under
  // another id.
  EXPECT_EQ(idsIn(docs).size(), 2);
}

TEST_F(ItemMovesTest, ADraggedFileIsWrittenOnlyIntoThePrivateRootAndGoesWithItsOwner) {
  QTemporaryDir privateRoot;
  engine::ScopedOverride paths(engine::platformHooks().paths, engine::Paths(privateRoot.path()));
  // The name tries to climb out of its folder. The copy has to end up below the private root all
  // the same, as item names are not to decide where a file is written.
  DragOutCopy copy = writeDragOutCopy(real.vault, ids[0], QStringLiteral("../a.txt"));
  const QString root = engine::Paths::current().privateTempDir();
  EXPECT_TRUE(copy.path.startsWith(root + QLatin1Char('/'))) << copy.path.toStdString();
  EXPECT_EQ(QFileInfo(root).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
  QFile f(copy.path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("text"));
  f.close();
  // The owner holds the file's life: whoever starts a drag must keep it until the receiver has
  // read the copy.
  copy.owner.reset();
  EXPECT_FALSE(QFile::exists(copy.path));

  // A drag of one file offers it as a file URL, written on the first ask while the drag is
  // allowed; a revoked drag writes nothing.
  bool allowed = true;
  const QString dragId = registerItemDrag(real.vault, {{ids[1]}, [&allowed] { return allowed; }});
  std::unique_ptr<QMimeData> offered(itemDragMimeData(dragId, ids[1], QStringLiteral("b.txt")));
  // The data says it has URLs before any file exists; the call to urls() below is what writes the
  // copy. The copy then lives as long as the mime object.
  EXPECT_TRUE(offered->hasUrls());
  const QList<QUrl> urls = offered->urls();
  ASSERT_EQ(urls.size(), 1);
  const QString path = urls.front().toLocalFile();
  EXPECT_TRUE(path.startsWith(root + QLatin1Char('/')) && path.endsWith(QStringLiteral("/b.txt")))
      << path.toStdString();
  EXPECT_TRUE(QFile::exists(path));
  // Other applications read the same as bytes.
  EXPECT_EQ(offered->data(QStringLiteral("text/uri-list")).trimmed(), urls.front().toEncoded());
  offered.reset();
  EXPECT_FALSE(QFile::exists(path));
  // The registered test refers to this variable, so the change takes effect on a drag that is
  // already registered. The new mime object offers no URL, and the private folder holds no
  // leftovers.
  allowed = false;
  std::unique_ptr<QMimeData> revoked(itemDragMimeData(dragId, ids[1], QStringLiteral("b.txt")));
  EXPECT_TRUE(revoked->urls().isEmpty());
  EXPECT_EQ(QDir(root).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
  unregisterItemDrag(dragId);
}

// The reads are compared as exact ranges, since they show both that a large file is not held in
// one piece and that the end of the content is looked for and not assumed.
TEST_F(ItemMovesTest, ADraggedFileIsReadInPiecesOfOneMebibyteAndMustMatchItsRecordedSize) {
  QTemporaryDir privateRoot;
  engine::ScopedOverride paths(engine::platformHooks().paths, engine::Paths(privateRoot.path()));
  // Two full chunks and 1000 bytes, so the copy needs two whole reads and a short third one.
  QByteArray content(int(2 * kDragOutChunk + 1000), Qt::Uninitialized);
  for (int i = 0; i < content.size(); ++i) content[i] = char(i * 7);
  const QString big = file(docs, QStringLiteral("big.bin"), content);
  const QString empty = file(docs, QStringLiteral("empty.bin"), QByteArray());
  auto vault = std::make_shared<RangeRecordingVault>(real.vault);
  const uint64_t size = uint64_t(content.size());
  const uint64_t mib = kDragOutChunk;

  DragOutCopy copy = writeDragOutCopy(vault, big, QStringLiteral("big.bin"), size);
  QFile written(copy.path);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(), content);
  // The last read asks for one byte past the recorded size.
  EXPECT_EQ(vault->ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, mib}, {mib, 2 * mib}, {2 * mib, size + 1}}));
  copy.owner.reset();

  // An empty file: one read of one byte that brings nothing.
  vault->ranges.clear();
  copy = writeDragOutCopy(vault, empty, QStringLiteral("empty.bin"), 0);
  EXPECT_EQ(QFileInfo(copy.path).size(), 0);
  EXPECT_EQ(vault->ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}}));
  copy.owner.reset();

  // Content longer than its record, and a drag revoked after the first piece, leave no copy.
  struct Case {
    const char* what;
    uint64_t recorded;
    int revokeAfterReads;
  };
  // In the first case the recorded size is one byte too small, so the last read, which asks for
  // one byte more than recorded, really gets that byte and the copy is refused. In the second, the
  // counter stands at 1 after the first read and the permission ends before the rest is written.
  for (const Case& c : {Case{"longer than recorded", size - 1, -1}, Case{"revoked", size, 1}}) {
    SCOPED_TRACE(c.what);
    int reads = 0;
    vault->afterRead = [&reads] { ++reads; };
    // A negative limit means that the permission is never withdrawn. With a limit of 1 it holds at
    // 0 reads and no longer at 1.
    const auto permitted = [&] { return c.revokeAfterReads < 0 || reads < c.revokeAfterReads; };
    EXPECT_THROW(writeDragOutCopy(vault, big, QStringLiteral("big.bin"), c.recorded, permitted), std::runtime_error);
    EXPECT_EQ(QDir(engine::Paths::current().privateTempDir()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList());
  }
}

TEST_F(ItemMovesTest, ADragStartsOnlyWhenEveryCheckedIdMayLeaveTheLevel) {
  // More ids than one check asks for; the item that may not leave lies past the first chunk.
  QStringList many = ids;
  // Fills the folder until there are 100 ids more than one check takes. The hidden item at
  // position chunk + 50 is thus met in the second check, which would go unnoticed if only the
  // first were looked at.
  for (int i = 0; many.size() < kDragCheckChunk + 100; ++i) many << file(docs, QStringLiteral("f%1.txt").arg(i));
  const QString hidden = many[kDragCheckChunk + 50];
  await(real.vault->setHidden({hidden}, true));
  const QString secret = file(docs, QStringLiteral("key.pvsecret"));

  // The drag starts on ids[0], which is part of the selection in each case, so the whole selection
  // goes along and a single id that may not leave stops the drag.
  const auto dragOf = [&](GalleryScreen& level, const QStringList& selected) {
    commands(level).selection().model().selectAll(selected);
    return run(provideItemDrag(level.model(), ids[0]));
  };
  GalleryScreen& plain = docsLevel();
  GalleryScreen& showingHidden = level({{docs, QStringLiteral("docs")}}, HiddenVisibility::include);
  struct Case {
    const char* what;
    GalleryScreen* level;
    QStringList selected;
    bool starts;
  };
  QStringList visible = many;
  visible.removeAll(hidden);
  for (const Case& c : {Case{"all visible", &plain, visible, true},
                        Case{"a password item among them", &plain, visible + QStringList{secret}, false},
                        Case{"a hidden item, not shown here", &plain, many, false},
                        Case{"a hidden item outside a hidden scope", &showingHidden, many, false}}) {
    const std::optional<ProvidedDrag> drag = dragOf(*c.level, c.selected);
    ASSERT_EQ(drag.has_value(), c.starts) << c.what;
    if (!drag) continue;
    EXPECT_EQ(drag->ids, c.selected) << c.what;
    EXPECT_EQ(drag->item.id, ids[0]);
    EXPECT_EQ(drag->item.name, QStringLiteral("a.txt"));
  }

  // Inside an active hidden scope the hidden item goes along; alone, it is offered as a file
  // only after the question whether it may leave the hidden area, before any byte is written.
  HiddenScope::provide(page, std::make_shared<HiddenScope>(nullptr, true, [] { return true; }));
  // Made after the scope was provided on the page, unlike the level above that also shows hidden
  // items but has no scope; only with the scope may hidden ids go along.
  GalleryScreen& inScope = level({{docs, QStringLiteral("docs")}}, HiddenVisibility::include);
  const std::optional<ProvidedDrag> all = dragOf(inScope, many);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->inHiddenScope);
  EXPECT_EQ(all->ids.size(), many.size());
  // Ends the selection first, as otherwise the drag of the hidden item would again take everything
  // selected with it.
  commands(inScope).selection().model().exitSelect();
  const std::optional<ProvidedDrag> one = run(provideItemDrag(inScope.model(), hidden));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ids, QStringList{hidden});

  QTemporaryDir privateRoot;
  engine::ScopedOverride paths(engine::platformHooks().paths, engine::Paths(privateRoot.path()));
  const QString root = engine::Paths::current().privateTempDir();
  const QString dragId = registerItemDrag(real.vault, {one->ids, [] { return true; }});
  const DragOutFile offered{.id = hidden,
                            .name = one->item.name,
                            .hiddenMode = one->hiddenMode,
                            .hiddenContext = QPointer<QWidget>(&inScope)};
  // Has to be set up before urls() is called, because that call asks the question and does not
  // return until it is answered. The confirmed case below needs an answer of its own.
  answerDialogWith("VaultDialogCancel");
  std::unique_ptr<QMimeData> declined(itemDragMimeData(dragId, offered));
  EXPECT_TRUE(declined->urls().isEmpty());
  EXPECT_EQ(QDir(root).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
  answerDialogWith("VaultDialogConfirm");
  std::unique_ptr<QMimeData> confirmed(itemDragMimeData(dragId, offered));
  const QList<QUrl> urls = confirmed->urls();
  ASSERT_EQ(urls.size(), 1);
  QFile written(urls.front().toLocalFile());
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(), QByteArray("text"));
  unregisterItemDrag(dragId);
}

TEST_F(ItemMovesTest, ADragWhoseItemsCannotBeCheckedSaysSoAndStartsNothing) {
  auto failing = std::make_shared<FailingChecksVault>(real.vault);
  appVault() = failing;
  // Built by hand because level() uses the real vault. The session's vault is set to the same
  // failing one above, so the level and the session agree.
  levels.push_back(std::make_unique<GalleryScreen>(failing, GalleryMode::files, HiddenVisibility::exclude,
                                                   std::vector<GalleryFolderEntry>{{docs, QStringLiteral("docs")}},
                                                   false, clock, page));
  GalleryScreen& shown = *levels.back();
  shown.resize(1000, 800);
  shown.show();
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    return !shown.state().loading;
  }));
  clearBars();
  // The failed read does not come out as an exception: the answer is an empty optional, and the
  // user learns of it through the bar.
  EXPECT_FALSE(run(provideItemDrag(shown.model(), ids[0])));
  EXPECT_EQ(barText(), t().feedbackLoadFailed());
}

// The keys come in while the select-all has only part of the ids. Copying at once would take too
// few, so copy and paste are held back and run in their order when the last page is in.
TEST_F(ItemMovesTest, CopyAndPasteAskedForWhileAPagedSelectAllLoadsRunOnceItIsComplete) {
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG");
  // More photos than the first pages the timeline shows, so the select-all has to load more.
  QStringList photos;
  // The photos share their bytes and differ in name, so all 600 are told apart by id. The wait
  // below makes sure the timeline is paged and knows the full count before a key is sent.
  for (int i = 0; i < 600; ++i) photos << file(QString(), QStringLiteral("p%1.jpg").arg(i), jpeg);
  GalleryScreen& timeline = level({}, HiddenVisibility::exclude, GalleryMode::media);
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    return timeline.usingPagedTimeline() && timeline.catalogLength() == photos.size();
  }));
  // Leaves out the folders docs and dest, which lie in the root beside the photos.
  const auto photosIn = [&] {
    QStringList out;
    const std::vector<VaultItem> listed = await(real.vault->listVisible(QString(), 1));
    for (const VaultItem& v : listed)
      if (!v.isFolder) out << v.id;
    return out;
  };
  QWidget* body = timeline.currentBody();
  ASSERT_TRUE(body);
  timeline.raise();
  QApplication::setActiveWindow(host.get());
  body->setFocus();
  settle();

  LevelSelection& model = commands(timeline).selection().model();
  QTest::keyClick(body, Qt::Key_A, Qt::ControlModifier);
  ASSERT_TRUE(model.loadingAll());
  // The number of this select-all. Finding the same one after the second Ctrl+A shows that the
  // running load was not started afresh.
  const int loading = model.loadingAll()->gen;
  QTest::keyClick(body, Qt::Key_C, Qt::ControlModifier);
  QTest::keyClick(body, Qt::Key_V, Qt::ControlModifier);
  QTest::keyClick(body, Qt::Key_A, Qt::ControlModifier);  // ignored: one select-all at a time
  ASSERT_TRUE(model.loadingAll());
  EXPECT_EQ(model.loadingAll()->gen, loading);
  EXPECT_FALSE(fileClipboardOf(real.vault));  // the copy waits for the whole selection

  // Once every id is in: the copy takes all of them, then the paste copies them once.
  EXPECT_TRUE(testsupport::waitUntil([&] {
    settle();
    return photosIn().size() == 2 * photos.size();
  }));
  const std::shared_ptr<FileClipboard> clipboard = fileClipboardOf(real.vault);
  ASSERT_TRUE(clipboard);
  EXPECT_FALSE(clipboard->isCut);
  EXPECT_EQ(sorted(clipboard->ids), sorted(photos));
  // One entry stands for one paste. The count of 1200 photos is checked again after a further
  // settle, so a paste that ran twice would show.
  EXPECT_EQ(LevelHistory::of(timeline.model()).undoCount(), 1);
  settle();
  EXPECT_EQ(photosIn().size(), 2 * photos.size());
}

TEST_F(ItemMovesTest, DuplicateCopiesIntoThePickedFolderAndUndoTakesTheCopyBack) {
  GalleryScreen& inDocs = docsLevel();
  VaultItem item;
  item.id = ids[0];
  item.name = QStringLiteral("a.txt");
  clearBars();
  // The future is kept and not waited for here, since it cannot finish until the picker that it
  // opens has been answered.
  const engine::Future<void> duplicating = commands(inDocs).folders().duplicate(item);
  // The picker opens at the library root: go into docs and choose it; the copy gets the copy
  // name beside its original.
  const auto picker = [&]() -> FolderPicker* {
    FolderPicker* top = nullptr;
    // Looks at the top route until a picker there has loaded, whether it is the page itself or
    // inside it. The pointer is null if none shows in time, so callers check it.
    testsupport::waitUntil([&] {
      settle();
      nav->finishAnimations();
      engine::Route* route = nav->currentRoute();
      top = route && route->page() ? route->page()->findChild<FolderPicker*>() : nullptr;
      if (!top && route) top = qobject_cast<FolderPicker*>(route->page());
      return top && !top->isLoading();
    });
    return top;
  };
  FolderPicker* atRoot = picker();
  ASSERT_TRUE(atRoot);
  const auto toDocs = std::find_if(atRoot->folders().begin(), atRoot->folders().end(),
                                   [&](const VaultItem& folder) { return folder.id == docs; });
  ASSERT_NE(toDocs, atRoot->folders().end());
  atRoot->openFolder(*toDocs);
  FolderPicker* inPicked = nullptr;
  // Opening the folder brings up another picker. Waiting for one that differs from the root's
  // keeps the click from choosing the library root.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    inPicked = picker();
    return inPicked && inPicked != atRoot && inPicked->ready();
  }));
  inPicked->chooseButton()->click();
  run(duplicating);

  // What is left after removing the three known ids is the copy. Its name is then read back from
  // the vault, where the copy suffix must have kept it from clashing with a.txt.
  QStringList copies = idsIn(docs);
  for (const QString& id : ids) copies.removeAll(id);
  ASSERT_EQ(copies.size(), 1);
  const std::vector<VaultItem> copied = await(real.vault->getMany({copies.front()}));
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_NE(copied[0].name, QStringLiteral("a.txt"));
  EXPECT_TRUE(copied[0].name.contains(t().copySuffix())) << copied[0].name.toStdString();
  EXPECT_EQ(barText(), t().duplicated());

  // The level's history holds the copy: undo takes it back through the soft delete, redo
  // makes a new one.
  ASSERT_EQ(LevelHistory::of(inDocs.model()).undoCount(), 1);
  run(LevelHistory::of(inDocs.model()).undo());
  EXPECT_TRUE(inDocs.state().pendingDeleteIds.contains(copies.front()));
  clock.advance(GalleryDelete::kUndoWindow + 1s);
  EXPECT_TRUE(testsupport::waitUntil([&] {
    settle();
    return idsIn(docs) == sorted(ids);
  }));
  run(LevelHistory::of(inDocs.model()).redo());
  EXPECT_EQ(idsIn(docs).size(), ids.size() + 1);
}

}  // namespace
}  // namespace orlimar
