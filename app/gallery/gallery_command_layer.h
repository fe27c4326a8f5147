#pragma once

// The commands of one library level: opening items, soft delete with undo,
// folders, rename, the item menus, hidden-item visibility, search,
// selection, clicks, the marquee and the keyboard. They live in the room
// above the gallery (gallery_commands), which installs the factory once at
// start-up; every level then asks it for its own layer:
//
//   setGalleryCommandFactory([](GalleryScreen& level) { return std::make_unique<GalleryCommands>(level); });
//
// A level built without a factory (the gallery's own tests and demo) has no
// commands: every call below does nothing. UI thread only.

#include "engine/async/future.h"
#include "gallery/gallery_tiles.h"
#include "library_level/library_level.h"
#include "vault/paged_catalog.h"

#include <QPoint>

class QWidget;

#include <functional>
#include <memory>

namespace orlimar {

class GalleryScreen;

// It serves the level model's commands (LibraryLevelCommands) as well.
class GalleryCommandLayer : public LibraryLevelCommands {
 public:
  ~GalleryCommandLayer() override = default;

  // ---- what the level's grid and list rows ask for
  virtual void activateItem(const VaultItem& item) { (void)item; }
  virtual void showItemMenu(const VaultItem& item, QPoint globalAnchor) {
    (void)item;
    (void)globalAnchor;
  }
  // The menu button of a list row: the item's full menu (by default the pointer menu).
  virtual void showRowMenu(const VaultItem& item, QPoint globalAnchor) { showItemMenu(item, globalAnchor); }
  virtual void renameItem(const VaultItem& item) { (void)item; }
  virtual void moveItem(const VaultItem& item) { (void)item; }
  virtual void deleteItem(const VaultItem& item) { (void)item; }

  // ---- soft delete
  // Deletes the held soft deletes now (before the settings open, at relock).
  virtual engine::Future<void> flushPendingDeletes() { return engine::makeReadyFuture(); }
  // ---- selection, clicks and the marquee
  // A primary click on an item of the grid or a list row (modifiers at the release).
  virtual void itemClicked(const VaultItem& item, Qt::KeyboardModifiers modifiers, QPoint globalPos) {
    activateItem(item);
    (void)modifiers;
    (void)globalPos;
  }
  // A primary click on the grid or list where no item lies.
  virtual void backgroundClicked(Qt::KeyboardModifiers modifiers, QPoint globalPos) {
    (void)modifiers;
    (void)globalPos;
  }
  // A secondary click (or the menu key) where no item lies: the background menu.
  virtual void backgroundMenu(QPoint globalPos) { (void)globalPos; }
  // The menu key (globalPos: where the system would put the menu): the
  // focused item's menu at its tile, else the background menu.
  virtual void keyboardMenu(QPoint globalPos) { backgroundMenu(globalPos); }
  // How an item is marked: selected, focused, with the check of select mode, as a desktop row.
  virtual TileMarks itemMarks(const QString& id) const {
    (void)id;
    return {};
  }
  // Whether a plain tap on the dense grid zooms in (not while it selects).
  virtual bool tapZooms() const { return true; }
  // ---- search
  // Search results replace the level's listing: it shows state().searchResults in their order.
  virtual bool searchReplacesListing() const { return false; }
  // While results replace the listing: none are shown yet (pending or interrupted search).
  virtual bool searchShowsNothing() const { return false; }
  // The list shown while results replace the listing, from the stored results.
  virtual VaultItemList searchList(const VaultItemList& stored) const { return stored; }
  // Opens the search, as the search key on the level does.
  virtual void startSearch() {}
  // The search shows a place's items with no query applied: they go in date order, oldest first.
  virtual bool searchInDateOrder() const { return false; }

  // ---- views the layer adds to the level's frame (asked on every rebuild; null: none). Create
  // them with the level as parent; the level only places them.
  // Shown in place of the level's title bar.
  virtual QWidget* appBar() { return nullptr; }
  // Shown between the bars and the body.
  virtual QWidget* bodyHeader() { return nullptr; }
  // The body while search results replace the listing and none are shown (null: the level's own
  // empty view).
  virtual QWidget* searchEmptyBody() { return nullptr; }

  // ---- the level's lifecycle
  // After every rebuild of the level (the shown list and layout are current).
  virtual void afterRebuild() {}
  // The level was shown again (after being covered or hidden).
  virtual void levelShown() {}
  // The level goes away: called first thing in its dispose().
  virtual void dispose() {}

  // ---- photo and place search
  // A load of the level starts: reads cached for the old listing (places, hidden media) are dropped.
  virtual void loadStarting() {}
  // A load was applied; isStillValid answers false once a newer load or a privacy change came.
  virtual void loadApplied(std::function<bool()> isStillValid) { (void)isStillValid; }
};

using GalleryCommandFactory = std::function<std::unique_ptr<GalleryCommandLayer>(GalleryScreen& level)>;
void setGalleryCommandFactory(GalleryCommandFactory factory);
const GalleryCommandFactory& galleryCommandFactory();

}  // namespace orlimar
