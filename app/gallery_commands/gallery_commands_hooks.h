#pragma once

// What the library's commands hand to screens and services of the rooms
// above them, installed at start-up (the full-screen viewer, the document and
// password editors, sharing, the in-app clipboard, the map, the import). A
// hook that is not installed leaves its command out.

#include "engine/async/future.h"
#include "vault/media/media_reuse.h"
#include "vault/paged_catalog.h"

#include <QPoint>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace orlimar {

class AppVault;
class LibraryLevel;

// What the full-screen viewer is opened with: either a ready list of
// photos and videos (items), or, on the paged timeline, an empty list with
// the total and an item loader.
struct MediaViewerRequest {
  std::shared_ptr<AppVault> vault;
  std::vector<VaultItem> items;
  int startIndex = 0;
  std::optional<qint64> totalCount;
  std::function<engine::Future<std::optional<VaultItem>>(qint64 index)> itemLoader;
  std::optional<VaultItem> startItem;
  MediaReuse reuse;
  // The hidden-items mode of the opener (0 exclude, 1 include, 2 only).
  int hiddenMode = 0;
  // The chrome's actions; an absent callback hides its action.
  std::function<engine::Future<void>(const VaultItem& item)> onShare;
  std::function<engine::Future<void>(const VaultItem& item, QWidget* anchor)> onShareChoice;
  // Answers whether the item is gone from the opener (the viewer drops its page).
  std::function<engine::Future<bool>(const VaultItem& item)> onDelete;
  std::function<engine::Future<void>(const VaultItem& item)> onMove;
  std::function<void(const VaultItem& item)> onCopy;
  std::function<engine::Future<void>(const VaultItem& item)> onDuplicate;
  // Answers whether the rename was written.
  std::function<engine::Future<bool>(const VaultItem& item, const QString& name)> onRename;
};

// What the preview shown with an item's context menu is made from: the
// library's lent caches and its shared thumbnail requests.
struct ItemMenuPreviewArgs {
  std::shared_ptr<AppVault> vault;
  MediaReuse reuse;
  VaultItem item;
  std::function<engine::Future<std::optional<QByteArray>>(const QString& id, quint64 sizeBytes)> thumbnail;
  std::function<engine::Future<std::optional<QByteArray>>(const QString& id)> videoThumbnail;
};

struct GalleryCommandHooks {
  // Pushes the full-screen viewer on the navigator of context; completes
  // when its route is popped.
  std::function<engine::Future<void>(QWidget* context, MediaViewerRequest request)> openMediaViewer;
  // The password record editor, the text editor and the PDF viewer for one
  // item of the vault; each completes when its screen is closed.
  std::function<engine::Future<void>(QWidget* context, std::shared_ptr<AppVault> vault, const VaultItem& item)>
      openSecret;
  std::function<engine::Future<void>(QWidget* context, std::shared_ptr<AppVault> vault, const VaultItem& item)>
      openText;
  std::function<engine::Future<void>(QWidget* context, std::shared_ptr<AppVault> vault, const VaultItem& item)> openPdf;
  // An HTML item in the web-engine reader, after its first-use question;
  // nothing is pushed once stillCurrent fails after the question. Completes
  // when the reader closes.
  std::function<engine::Future<void>(QWidget* context, std::shared_ptr<AppVault> vault, const VaultItem& item,
                                     std::function<bool()> stillCurrent)>
      openInWebEngine;
  // A new, empty text document with this name in the level's folder.
  std::function<engine::Future<void>(QWidget* context, std::shared_ptr<AppVault> vault, const QString& parentId,
                                     const QString& name)>
      newTextDocument;
  // Shares items of the level (context) with the default action, or through
  // the share choice menu anchored at a point. source is the screen the
  // share starts from when that is not the level (the viewer over it).
  std::function<engine::Future<void>(QWidget* context, std::vector<VaultItem> items, QWidget* source)> shareItems;
  std::function<engine::Future<void>(QWidget* context, std::vector<VaultItem> items, QPoint globalAnchor,
                                     QWidget* source)>
      shareChoiceMenu;
  // Whether a share started from the level still runs (its share entries
  // are left out meanwhile).
  std::function<bool(const LibraryLevel& level)> shareBusy;
  // Moves items of the level to a folder the user picks (with undo).
  std::function<engine::Future<void>(LibraryLevel& level, QStringList ids)> moveTo;
  // Duplicate's copy of items into a folder: the copy engine's run with its progress and
  // naming, recorded in the level's history; answers true when every item was copied (it
  // reports its own failures). Without it Duplicate does nothing.
  std::function<engine::Future<bool>(LibraryLevel& level, QStringList ids, QString destination)> duplicateInto;
  // Puts items of the level on the in-app clipboard.
  std::function<void(LibraryLevel& level, QStringList ids, bool cut)> clipCopyOrCut;
  // The card previewing an item above its context menu; the menu places it
  // over the window and deletes it when it closes. Empty: no preview.
  std::function<QWidget*(const ItemMenuPreviewArgs& args)> itemMenuPreview;
  // Pastes the in-app clipboard into the level's shown folder; canPaste tells whether it may now.
  std::function<bool(const LibraryLevel& level)> canPaste;
  std::function<engine::Future<void>(LibraryLevel& level)> paste;
  // The level's undo history (Ctrl+Z, Ctrl+Shift+Z).
  std::function<engine::Future<void>(LibraryLevel& level)> undo;
  std::function<engine::Future<void>(LibraryLevel& level)> redo;
  // Imports the files or the picture on the system clipboard into the level's shown folder.
  std::function<engine::Future<void>(LibraryLevel& level)> pasteFromSystemClipboard;
  // Called once for every new level, after its commands exist (drag and drop attach here).
  std::function<void(LibraryLevel& level)> levelCreated;
  // The item a drag over the level now targets, if any (its tile is highlighted).
  std::function<std::optional<QString>(const LibraryLevel& level)> dropTargetItem;
  // Whether the system clipboard holds files or a picture (the view options offer Paste).
  std::function<engine::Future<bool>()> systemClipboardHasMedia;
  // Pushes the map of the level's geotagged photos and videos in the level's hidden mode, with its
  // lent caches; completes when it is closed. Empty: the library offers no Map action.
  std::function<engine::Future<void>(LibraryLevel& level)> openMap;
  // Picks files and imports them into the level (the create menu's Import entry).
  std::function<engine::Future<void>(LibraryLevel& level)> importFiles;
};

GalleryCommandHooks& galleryCommandHooks();

}  // namespace orlimar
