/*
 * Builds the create menu of a gallery level and carries out the folder, text file and duplicate
 * operations behind it. The public operations wrap private coroutines in futures. Each coroutine
 * tests the level before it starts and again, through a QPointer, before it uses the level after a
 * suspension. Importing, pasting, the text editor and the copy itself come from
 * galleryCommandHooks(), whose members may be empty, so they are tested when the menu is built and
 * again at the moment of use. creatingFolder_ is the one piece of own state and keeps two folder
 * creations from overlapping.
 */
#include "gallery_commands/gallery_folders.h"

#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_open.h"
#include "gallery_commands/gallery_rename.h"
#include "l10n/app_localizations.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/feedback/action_sheet.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/kit_glyphs.h"
#include "vault/bridge/native_handles.h"

namespace orlimar {

namespace {

// Doubles as the liveness test after a co_await. The QPointer becomes null only when the level is
// destroyed, so isDisposed() is needed to catch a level that is disposed but still exists as an
// object.
GalleryCommands* commandsOf(const QPointer<GalleryScreen>& level) {
  return level && !level->isDisposed() ? GalleryCommands::of(*level) : nullptr;
}

// Runs a part's operation from a menu entry without anyone awaiting it.
void spawnFromMenu(const QPointer<GalleryScreen>& level, engine::Future<void> (GalleryFolders::*operation)(),
                   const char* label) {
  // The commands are looked up from the level at tap time, so a menu entry holds no direct pointer
  // to GalleryFolders that could outlive it.
  GalleryCommands* commands = commandsOf(level);
  if (!commands) return;
  // The operation has already been called when the lambda receives its future; the lambda only
  // turns that future into a task for spawn. It captures nothing on purpose: captures live in the
  // temporary closure, which is gone after this statement, while a parameter lives in the
  // coroutine frame.
  engine::spawn(
      level.data(),
      [](engine::Future<void> work) -> QCoro::Task<> { co_await work; }((commands->folders().*operation)()),
      QString::fromLatin1(label));
}

}  // namespace

GalleryFolders::GalleryFolders(GalleryCommands& commands) : commands_(commands) {}

GalleryFolders::~GalleryFolders() = default;

// Entries are pushed in display order: import, paste, a separator, new folder, new text file. An
// empty result is a normal answer, and showCreateMenu then opens nothing.
std::vector<VaultSheetAction> GalleryFolders::creationActions() {
  GalleryScreen& level = commands_.level();
  if (level.state().searching) return {};
  const AppLocalizations& texts = AppLocalizations::current();
  const QPointer<GalleryScreen> self(&level);
  const bool files = level.mode() == GalleryMode::files;
  const GalleryCommandHooks& hooks = galleryCommandHooks();
  std::vector<VaultSheetAction> entries;
  if (hooks.importFiles) {
    entries.push_back(
        {.icon = glyphs::share(), .label = files ? texts.importMedia() : texts.importPhotos(), .onTap = [self] {
           // The menu can stay open for a while, so the hook is read again here instead of relying
           // on the test made when the entry was built.
           const auto& import = galleryCommandHooks().importFiles;
           if (!commandsOf(self) || !import) return;
           engine::spawn(
               self.data(), [](engine::Future<void> work) -> QCoro::Task<> { co_await work; }(import(self->model())),
               QStringLiteral("gallery.import"));
         }});
  }
  // Paste: the items cut or copied in the library, else what the system clipboard holds.
  const bool inAppPaste = hooks.canPaste && hooks.paste && hooks.canPaste(level.model());
  // The paste source is chosen now and captured. If the entry was built for the in-app items and
  // that hook is empty at tap time, the tap does nothing; it does not fall back to the system
  // clipboard.
  if (inAppPaste || hooks.pasteFromSystemClipboard) {
    VaultSheetAction paste{.icon = glyphs::copy(), .label = texts.paste(), .onTap = [self, inAppPaste] {
                             const GalleryCommandHooks& now = galleryCommandHooks();
                             const auto& run = inAppPaste ? now.paste : now.pasteFromSystemClipboard;
                             if (!commandsOf(self) || !run) return;
                             engine::spawn(
                                 self.data(),
                                 [](engine::Future<void> work) -> QCoro::Task<> { co_await work; }(run(self->model())),
                                 QStringLiteral("gallery.paste"));
                           }};
    // The hint in both sections: the key pastes in both, and the two menus
    // keep one layout.
    paste.shortcut = macPasteShortcut();
    entries.push_back(std::move(paste));
  }
  // Same condition as in runNewFolder, which would return without effect on a level that has no
  // folder context.
  if (!level.timelineNoCtx()) {
    entries.push_back(VaultSheetAction::separator());
    VaultSheetAction folder{.icon = glyphs::folder(), .label = texts.newFolder(), .onTap = [self] {
                              spawnFromMenu(self, &GalleryFolders::newFolder, "gallery.newFolder");
                            }};
    if (files) folder.shortcut = macNewFolderShortcut();
    entries.push_back(std::move(folder));
  }
  if (files && hooks.newTextDocument) {
    entries.push_back({.icon = glyphs::edit(), .label = texts.newTextFile(), .onTap = [self] {
                         spawnFromMenu(self, &GalleryFolders::newTextFile, "gallery.newTextFile");
                       }});
  }
  return normalizeActionGroups(entries);
}

engine::Future<void> GalleryFolders::showCreateMenu(QWidget* anchor) {
  const std::vector<VaultSheetAction> entries = creationActions();
  if (entries.empty()) return engine::makeReadyFuture();
  // An anchor that is invisible or has no area, for example 40 by 0, gives the menu no place to
  // attach to, so such a call gets the action sheet like a call without an anchor.
  if (anchor && anchor->isVisible() && !anchor->size().isEmpty()) return showFrostedMenuFor(anchor, entries);
  return showVaultActionSheet(&commands_.level(), entries, {.title = AppLocalizations::current().create()});
}

engine::Future<void> GalleryFolders::newFolder() { return engine::toFuture(runNewFolder()); }

// Creates the folder, reloads the level and then opens the in-place rename on the new id. The
// opening checks run without suspending, so a second call made while the first one waits sees
// creatingFolder_ and returns.
QCoro::Task<> GalleryFolders::runNewFolder() {
  GalleryScreen& level = commands_.level();
  if (level.isDisposed() || level.state().searching || level.timelineNoCtx() || creatingFolder_) co_return;
  if (level.blockIfBusy()) co_return;
  const QPointer<GalleryScreen> self(&level);
  const QString name = AppLocalizations::current().newFolder();
  // Set before the first co_await, and followed by a rebuild so that the level can reflect it; the
  // end of the coroutine clears it and rebuilds again.
  creatingFolder_ = true;
  level.rebuild();
  bool failed = false;
  try {
    const auto created = level.vault()->createFolder(level.parentId(), name);
    const QString id = co_await created;
    if (commandsOf(self)) {
      // The reload comes before beginRename so that the rename starts on a list read after the
      // folder was created. The level is tested again in between because it can go away during the
      // reload.
      const auto loaded = self->refresh();
      co_await loaded;
      if (GalleryCommands* commands = commandsOf(self)) commands->rename().beginRename(id, name, true);
    }
  } catch (...) {
    engine::reportFailure(QStringLiteral("gallery.newFolder"), std::current_exception());
    // The failure is carried out of the catch block in a flag, so the one liveness test below
    // covers both the message and the reset of creatingFolder_.
    failed = true;
  }
  // With the level gone there is nothing to show a message on, and members must not be touched any
  // more.
  if (!commandsOf(self)) co_return;
  if (failed)
    showVaultSnack(self, AppLocalizations::current().feedbackCreateFailed(), {.tone = VaultFeedbackTone::error});
  creatingFolder_ = false;
  self->rebuild();
}

engine::Future<void> GalleryFolders::newTextFile() { return engine::toFuture(runNewTextFile()); }

QCoro::Task<> GalleryFolders::runNewTextFile() {
  GalleryScreen& level = commands_.level();
  if (level.isDisposed() || !galleryCommandHooks().newTextDocument) co_return;
  const QPointer<GalleryScreen> self(&level);
  const AppLocalizations& texts = AppLocalizations::current();
  const auto asked = showNewFileInput(&level, texts.cancel(), texts.save(), texts.nameRequired(), texts.nameHint(),
                                      texts.newTextFile());
  const std::optional<QString> answer = co_await asked;
  // A cancelled dialog gives no value and a name of blanks counts as empty. The trimmed text
  // serves this test only; the answer is passed on as it was returned.
  if (!answer || answer->trimmed().isEmpty() || !commandsOf(self)) co_return;
  // Read again because the hook was last tested before the dialog was shown.
  const auto& open = galleryCommandHooks().newTextDocument;
  if (!open) co_return;
  const auto closed = open(self, self->vault(), self->parentId(), *answer);
  co_await closed;
  if (!commandsOf(self)) co_return;
  const auto silent = self->refresh(true);
  co_await silent;
}

// The reference need not outlive this call: runDuplicate takes the item by value and keeps its
// copy in the coroutine frame while the folder picker is open.
engine::Future<void> GalleryFolders::duplicate(const VaultItem& item) { return engine::toFuture(runDuplicate(item)); }

QCoro::Task<> GalleryFolders::runDuplicate(VaultItem item) {
  GalleryScreen& level = commands_.level();
  // The busy check stands last, so it is asked only when the duplicate could otherwise start.
  if (level.isDisposed() || !galleryCommandHooks().duplicateInto || level.blockIfBusy()) co_return;
  const QPointer<GalleryScreen> self(&level);
  const auto picked = level.model().pickFolder({item.id}, /*duplicating*/ true);
  const std::optional<QString> destination = co_await picked;
  const auto& duplicateInto = galleryCommandHooks().duplicateInto;
  if (!destination || !commandsOf(self) || !duplicateInto) co_return;
  // The copy reports its own progress and failures.
  const auto copying = duplicateInto(self->model(), QStringList{item.id}, *destination);
  const bool copied = co_await copying;
  if (copied && commandsOf(self))
    showVaultSnack(self, AppLocalizations::current().duplicated(), {.tone = VaultFeedbackTone::success});
}

void GalleryFolders::goToFolderDepth(int depth) {
  GalleryScreen& level = commands_.level();
  if (!galleryInteractive(level) || commands_.rename().renamingId()) return;
  // Depth counts folders in the path, and each of them is one route. With a path of 3 folders,
  // depth 1 pops 3 - 1 = 2 routes and depth 0 pops 3. Depth 3 is the level already shown and is
  // refused together with larger and negative values.
  const int length = int(level.folderPath().size());
  if (depth < 0 || depth >= length) return;
  engine::Navigator* navigator = engine::Navigator::of(&level);
  for (int popped = 0; navigator && popped < length - depth; ++popped) {
    if (!navigator->canPop()) break;
    navigator->pop();
  }
}

}  // namespace orlimar
