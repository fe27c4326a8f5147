/*
 * Fills the gallery's shared hook table with small functions that pass a level's move, clipboard,
 * undo and drop commands on to the import code. Each one is given the level it acts on and keeps
 * no state of its own. The levelCreated hook prepares a new level by attaching its drag and drop
 * objects, which dropTargetItem relies on later.
 */
#include "import/item_moves_install.h"

#include "gallery_commands/gallery_commands_hooks.h"
#include "import/item_clipboard.h"
#include "import/item_drag.h"
#include "import/item_moves.h"
#include "import/library_drops.h"
#include "import/system_paste.h"
#include "library_level/library_level.h"

namespace orlimar {

void installItemMoves() {
  GalleryCommandHooks& hooks = galleryCommandHooks();
  hooks.moveTo = [](LibraryLevel& level, QStringList ids) { return moveToPickedFolder(level, std::move(ids)); };
  hooks.clipCopyOrCut = [](LibraryLevel& level, QStringList ids, bool cut) {
    clipCopyOrCut(level, std::move(ids), cut);
  };
  hooks.duplicateInto = [](LibraryLevel& level, QStringList ids, QString destination) {
    return duplicateInto(level, std::move(ids), std::move(destination));
  };
  hooks.canPaste = [](const LibraryLevel& level) { return canPaste(level); };
  // Ctrl+V pastes what was cut or copied in the library, else what the system clipboard holds;
  // after a copy or cut that a loading select-all holds back, it waits for that one.
  hooks.paste = [](LibraryLevel& level) {
    // A finished future makes this key press end without pasting anything.
    if (level.clipboardHeldBack()) return engine::makeReadyFuture();
    return canPaste(level) ? paste(level) : pasteFromSystemClipboard(level);
  };
  hooks.undo = [](LibraryLevel& level) { return LevelHistory::of(level).undo(); };
  hooks.redo = [](LibraryLevel& level) { return LevelHistory::of(level).redo(); };
  hooks.pasteFromSystemClipboard = [](LibraryLevel& level) { return pasteFromSystemClipboard(level); };
  hooks.systemClipboardHasMedia = [] { return SystemClipboard::instance().hasMedia(); };
  hooks.dropTargetItem = [](const LibraryLevel& level) -> std::optional<QString> {
    const auto* drops = level.findChild<LibraryDrops*>(QStringLiteral("LibraryDrops"), Qt::FindDirectChildrenOnly);
    // No drop object, no target and an empty id all give the same answer: no item is the target.
    if (!drops || !drops->dropTargetId() || drops->dropTargetId()->isEmpty()) return std::nullopt;
    return drops->dropTargetId();
  };
  hooks.levelCreated = [](LibraryLevel& level) {
    // The pointers are not kept; dropTargetItem finds LibraryDrops again by name among the level's
    // direct children.
    new ItemDragSource(level);
    new LibraryDrops(level);
  };
}

}  // namespace orlimar
