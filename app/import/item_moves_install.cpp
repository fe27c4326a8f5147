#include "import/item_moves_install.h"

#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_selection_control.h"
#include "import/item_clipboard.h"
#include "import/item_drag.h"
#include "import/item_moves.h"
#include "import/library_drops.h"
#include "import/system_paste.h"

namespace orlimar {

void installItemMoves() {
  GalleryCommandHooks& hooks = galleryCommandHooks();
  hooks.moveTo = [](GalleryScreen& level, QStringList ids) { return moveToPickedFolder(level, std::move(ids)); };
  hooks.clipCopyOrCut = [](GalleryScreen& level, QStringList ids, bool cut) {
    clipCopyOrCut(level, std::move(ids), cut);
  };
  hooks.duplicateInto = [](GalleryScreen& level, QStringList ids, QString destination) {
    return duplicateInto(level, std::move(ids), std::move(destination));
  };
  hooks.canPaste = [](const GalleryScreen& level) { return canPaste(level); };
  // Ctrl+V pastes what was cut or copied in the library, else what the system clipboard holds;
  // after a copy or cut that a loading select-all holds back, it waits for that one.
  hooks.paste = [](GalleryScreen& level) {
    if (GalleryCommands* commands = GalleryCommands::of(level);
        commands && commands->selection().holdBackClipboard(std::nullopt))
      return engine::makeReadyFuture();
    return canPaste(level) ? paste(level) : pasteFromSystemClipboard(level.model());
  };
  hooks.undo = [](GalleryScreen& level) { return LevelHistory::of(level).undo(); };
  hooks.redo = [](GalleryScreen& level) { return LevelHistory::of(level).redo(); };
  hooks.pasteFromSystemClipboard = [](GalleryScreen& level) { return pasteFromSystemClipboard(level.model()); };
  hooks.systemClipboardHasMedia = [] { return SystemClipboard::instance().hasMedia(); };
  hooks.dropTargetItem = [](const GalleryScreen& level) -> std::optional<QString> {
    const auto* drops = level.findChild<LibraryDrops*>(QStringLiteral("LibraryDrops"), Qt::FindDirectChildrenOnly);
    if (!drops || !drops->dropTargetId() || drops->dropTargetId()->isEmpty()) return std::nullopt;
    return drops->dropTargetId();
  };
  hooks.levelCreated = [](GalleryScreen& level) {
    new ItemDragSource(level);
    new LibraryDrops(level);
  };
}

}  // namespace orlimar
