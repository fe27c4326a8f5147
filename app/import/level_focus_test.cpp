// The keyboard is back on the library level once the import dialog, the folder picker (Move,
// Duplicate) or the share sheet closes, however it closed: the next key acts on the level
// without a click. Real key events on a level over a real vault.

#include "import/import_sources.h"
#include "import/item_moves.h"
#include "import/item_moves_install.h"
#include "import/share_choices.h"

#include "engine/async/frame_scheduler.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/fake_clock.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/route.h"
#include "engine/ui/routes.h"
#include "gallery/folder_picker.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_commands_install.h"
#include "gallery_commands/gallery_folders.h"
#include "gallery_commands/gallery_search.h"
#include "gallery_commands/gallery_selection.h"
#include "gallery_commands/gallery_selection_control.h"
#include "l10n/locale_scope.h"
#include "security/security_hooks.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "settings/settings.h"
#include "shell/dialogs/share_sheet.h"
#include "shell/feedback/shell_hooks.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <limits>

namespace orlimar {
namespace {

using testing::await;
using testing::RealVault;

// The numeric values of both enums appear in the trace of a failing case: "dialog 1 close 1" is an
// accepted move, "dialog 3 close 0" a cancelled share.
enum class Dialog { importFiles, move, duplicate, share };
enum class Close { cancelled, accepted };

// Builds a window with an overlay and a navigator around a real vault, and creates levels on the
// navigator's page on demand. Time comes from a fake clock, so waiting means calling settle()
// until a condition holds.
class LevelFocusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Global state, like the vault and the unlocked flag below; TearDown sets all three back.
    engine::setReduceMotion(true);
    if (!LocaleScope::instance()) locale_ = std::make_unique<LocaleScope>(QStringList{QStringLiteral("en")});
    // The overrides for the command and import hooks are members, so they are in place before
    // these calls fill the tables.
    installGalleryCommands();
    installItemMoves();
    installImportSources();
    installGallerySharing();
    // The vaultCheck override reads this pointer and the unlocked flag, so both must be set before
    // a level asks for access.
    appVault() = real.vault;
    appUnlocked().setValue(true);
    box = await(real.vault->createFolder(QString(), QStringLiteral("box")));
    for (const char* name : {"a.txt", "b.txt"})
      files << await(real.vault->importBytes(QString(), QString::fromLatin1(name), QByteArray("text"), 0,
                                             std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(),
                                             2));
    host = std::make_unique<QWidget>();
    host->resize(1000, 800);
    SettingsScope::provide(host.get(), &settings);
    auto* overlay = new engine::Overlay(host.get());
    overlay->setGeometry(host->rect());
    nav = new engine::Navigator;
    overlay->setContent(nav);
    page = new QWidget;
    nav->push(engine::fadeThrough(page));
    host->show();
    host->activateWindow();
    nav->finishAnimations();
    // QApplication reports a focus widget only for the active window, and the test sends its keys
    // there.
    ASSERT_TRUE(testsupport::waitUntil([&] { return QApplication::activeWindow() == host.get(); }));
  }
  void TearDown() override {
    // The level goes before the host, because it stands on a page inside that window.
    level_.reset();
    host.reset();
    // Cleared before settle(), which would otherwise still call into the navigator.
    nav = nullptr;
    settle();
    appVault() = nullptr;
    appUnlocked().setValue(false);
    engine::setReduceMotion(false);
  }

  // Creates the level and returns once its first load has ended. commands() dereferences level_,
  // so it may only be used after this.
  GalleryScreen& level() {
    level_ = std::make_unique<GalleryScreen>(real.vault, GalleryMode::files, HiddenVisibility::exclude,
                                             std::vector<GalleryFolderEntry>{}, false, clock, page);
    level_->resize(1000, 800);
    level_->show();
    EXPECT_TRUE(testsupport::waitUntil([&] { return !level_->state().loading; }));
    settle();
    return *level_;
  }
  GalleryCommands& commands() { return *GalleryCommands::of(*level_); }

  void settle() {
    // Several rounds, because a timer that fires in one can request a frame or post an event that
    // only a later one handles.
    for (int i = 0; i < 5; ++i) {
      clock.flush();
      engine::FrameScheduler::instance().pumpFrame();
      if (nav) nav->finishAnimations();
      engine::testkit::pumpEvents();
    }
  }
  // Drives the clock, frames and events until the future has finished, then settles once more for
  // work its end has set off. A timeout is recorded as a failure but does not stop the test.
  void run(const engine::Future<void>& future) {
    EXPECT_TRUE(testsupport::waitUntil([&] {
      settle();
      return future.isFinished();
    }));
    settle();
  }
  // Polls until find returns an object. A timeout gives null, so callers must check the result.
  template<typename T>
  T* waitFor(const std::function<T*()>& find) {
    T* found = nullptr;
    testsupport::waitUntil([&] {
      settle();
      found = find();
      return found != nullptr;
    });
    return found;
  }
  // Returns the picker on the current route once it has loaded, whether it is the route's page
  // itself or sits inside it. A picker passed as not_ is ignored.
  FolderPicker* readyPicker(FolderPicker* not_ = nullptr) {
    return waitFor<FolderPicker>([&]() -> FolderPicker* {
      engine::Route* route = nav->currentRoute();
      auto* top = route ? qobject_cast<FolderPicker*>(route->page()) : nullptr;
      if (!top && route && route->page()) top = route->page()->findChild<FolderPicker*>();
      return top && top != not_ && !top->isLoading() && top->ready() ? top : nullptr;
    });
  }
  // Goes into box and chooses it, or cancels at the root.
  void answerPicker(Close close) {
    FolderPicker* atRoot = readyPicker();
    // A failed assertion leaves only this helper, and the calling case carries on.
    ASSERT_TRUE(atRoot);
    if (close == Close::cancelled) {
      atRoot->cancel();
      return;
    }
    const auto it = std::find_if(atRoot->folders().begin(), atRoot->folders().end(),
                                 [&](const VaultItem& folder) { return folder.id == box; });
    ASSERT_NE(it, atRoot->folders().end());
    atRoot->openFolder(*it);
    // Opening a folder brings up another picker. Excluding the first keeps the wait from ending on
    // the one just left.
    FolderPicker* inBox = readyPicker(atRoot);
    ASSERT_TRUE(inBox);
    inBox->chooseButton()->click();
  }

  // The order of the members matters, as they are destroyed in reverse: the vault ends before the
  // overrides, the paths override before its temporary directory, and scopedClock before the clock
  // it refers to.
  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  QTemporaryDir home;
  QTemporaryDir outside;
  engine::ScopedOverride<std::optional<engine::Paths>> paths{engine::platformHooks().paths, engine::Paths(home.path())};
  engine::ScopedOverride<GalleryCommandHooks> hooks{galleryCommandHooks()};
  engine::ScopedOverride<ImportSourceHooks> sources{importSourceHooks()};
  // Always answers yes, so the result does not depend on what the desktop has in front.
  engine::ScopedOverride<std::function<bool()>> foreground{shellHooks().foregroundProbe, [] { return true; }};
  // Grants access only for the current app vault while it is unlocked and no privacy lock is on.
  engine::ScopedOverride<decltype(securityHooks().leases.vaultCheck)> vaultCheck{
      securityHooks().leases.vaultCheck, [](const std::shared_ptr<AppVault>& vault) {
        return vault && appVault() == vault && appUnlocked().value() && !appPrivacyLocked().value();
      }};
  // The copies a share hands to the clipboard stay out of the desktop's.
  engine::ScopedOverride<std::function<void(QMimeData*)>> clipboard{shareSheetDesktop().setClipboard,
                                                                    [](QMimeData* data) { delete data; }};
  RealVault real;
  SettingsController settings{std::make_shared<testing::MemoryPreferences>()};
  QString box;
  QStringList files;  // a.txt, b.txt at the root
  std::unique_ptr<QWidget> host;
  engine::Navigator* nav = nullptr;
  QWidget* page = nullptr;
  std::unique_ptr<GalleryScreen> level_;
  std::unique_ptr<LocaleScope> locale_;
};

// Runs the four dialogs, each cancelled and accepted, on a fresh level over the same vault. Every
// case puts the focus on the app bar, opens and closes the dialog, sends one key to the focused
// widget and checks its effect on the level.
TEST_F(LevelFocusTest, AfterTheImportDialogThePickerAndTheShareSheetTheNextKeyActsOnTheLevel) {
  struct Case {
    Dialog dialog;
    Close close;
    QKeyCombination key;
  };
  // Ctrl+Z is used only where an accepted move or duplicate has left something to undo. The other
  // cases use Home, seen in the focused item, or Ctrl+F, seen in the search state.
  const Case cases[] = {
      {Dialog::importFiles, Close::cancelled, Qt::Key_Home},
      {Dialog::importFiles, Close::accepted, Qt::CTRL | Qt::Key_F},
      {Dialog::move, Close::cancelled, Qt::CTRL | Qt::Key_F},
      {Dialog::move, Close::accepted, Qt::CTRL | Qt::Key_Z},
      {Dialog::duplicate, Close::cancelled, Qt::Key_Home},
      {Dialog::duplicate, Close::accepted, Qt::CTRL | Qt::Key_Z},
      {Dialog::share, Close::cancelled, Qt::Key_Home},
      {Dialog::share, Close::accepted, Qt::CTRL | Qt::Key_F},
  };
  // A real file for the dialog to select, kept in a different directory from the app's own paths.
  QFile picked(outside.filePath(QStringLiteral("picked.txt")));
  ASSERT_TRUE(picked.open(QIODevice::WriteOnly));
  picked.write("picked");
  picked.close();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dialog " << int(c.dialog) << " close " << int(c.close) << " key "
                                      << QKeySequence(c.key).toString().toStdString());
    GalleryScreen& shown = level();
    ASSERT_TRUE(shown.state().shownItems);
    // Looked up anew in each case, since the folder box is listed as well and earlier cases have
    // worked on the same vault.
    const auto firstFile = std::find_if(shown.state().shownItems->begin(), shown.state().shownItems->end(),
                                        [](const VaultItem& item) { return !item.isFolder; });
    ASSERT_NE(firstFile, shown.state().shownItems->end());
    // A copy, because the list it comes from may be replaced when the level reloads.
    const VaultItem a = *firstFile;
    // Where a click on the level's app bar leaves the keyboard.
    if (auto* bar = commands().appBar()) {
      bar->setFocusPolicy(Qt::StrongFocus);
      bar->setFocus(Qt::MouseFocusReason);
    }
    engine::Future<void> done = engine::makeReadyFuture();
    switch (c.dialog) {
      case Dialog::importFiles: {
        done = galleryCommandHooks().importFiles(shown.model());
        auto* dialog = waitFor<QFileDialog>([] {
          // The file dialog is a window of its own, so it is looked for among the top-level
          // widgets. Hidden ones are skipped, as one from an earlier case may still exist.
          for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<QFileDialog*>(top); found && found->isVisible()) return found;
          return static_cast<QFileDialog*>(nullptr);
        });
        ASSERT_TRUE(dialog);
        if (c.close == Close::cancelled) {
          dialog->reject();
        } else {
          dialog->selectFile(picked.fileName());
          // QFileDialog::accept is protected, so the slot is called by name.
          QMetaObject::invokeMethod(dialog, "accept");
        }
        // The window manager gives the main window its activation back.
        host->activateWindow();
        break;
      }
      case Dialog::move:
        // A cancelled pick ends the command before any item moves, so that case has nothing to
        // undo.
        done = galleryCommandHooks().moveTo(shown.model(), {a.id});
        answerPicker(c.close);
        break;
      case Dialog::duplicate:
        done = commands().folders().duplicate(a);
        answerPicker(c.close);
        break;
      case Dialog::share: {
        done = GalleryShare::of(shown.model()).shareItems({a});
        auto* sheet = waitFor<VaultShareSheet>([&]() -> VaultShareSheet* {
          // Sheets that are already done are skipped, so a closed one that has not been deleted
          // yet is not answered again.
          for (VaultShareSheet* open : host->findChildren<VaultShareSheet*>())
            if (!open->isDone() && open->isVisible()) return open;
          return nullptr;
        });
        ASSERT_TRUE(sheet);
        sheet->button(c.close == Close::cancelled ? ShareSheetChoice::dismissed : ShareSheetChoice::copy)->click();
        break;
      }
    }
    // The import an accepted dialog starts goes on while the keys act; everything else has ended.
    if (c.dialog == Dialog::importFiles && c.close == Close::accepted)
      settle();
    else
      run(done);
    // Activation is reported through events, so the key must wait until the main window is active
    // again.
    ASSERT_TRUE(testsupport::waitUntil([&] {
      settle();
      return QApplication::activeWindow() == host.get();
    }));

    // The key goes where the desktop sends it: to the widget with the keyboard focus.
    ASSERT_TRUE(QApplication::focusWidget());
    // Sent to whatever has the focus and not to the level directly; otherwise the test would pass
    // even with the keyboard left elsewhere.
    QTest::keyClick(QApplication::focusWidget(), c.key.key(), c.key.keyboardModifiers());
    settle();
    const QWidget* focus = QApplication::focusWidget();
    // Names the focused widget in the failure messages, which shows where the key went astray.
    const std::string where =
        focus ? focus->metaObject()->className() + std::string(" ") + focus->objectName().toStdString()
              : std::string("nothing");
    if (c.key.key() == Qt::Key_Home) {
      ASSERT_TRUE(shown.state().shownItems && !shown.state().shownItems->empty());
      // Home moves the selection's focus to the first shown item. The list is read again here
      // because it may have changed since the case began.
      EXPECT_EQ(commands().selection().model().focusId(), shown.state().shownItems->front().id) << where;
    } else if (c.key.key() == Qt::Key_F) {
      EXPECT_TRUE(shown.state().searching) << where;
    } else {
      // Undo took the level's newest entry (the move, the copy) over to the redo list.
      EXPECT_TRUE(testsupport::waitUntil([&] {
        settle();
        // The history is as new as the level, so it goes from one undo and no redo entry to none
        // and one. The wait is needed because undo runs asynchronously.
        return LevelHistory::of(shown.model()).redoCount() == 1;
      })) << where;
    }
    // The next case starts on a fresh level.
    run(shown.flushPendingDeletes());
    // Released here because level() builds the new level before its assignment frees the old one,
    // which would put both on the page at once.
    level_.reset();
    settle();
  }
}

}  // namespace
}  // namespace orlimar
