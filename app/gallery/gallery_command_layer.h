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
#include "vault/paged_catalog.h"

#include <QPoint>

#include <functional>
#include <memory>

namespace orlimar {

class GalleryScreen;

class GalleryCommandLayer {
 public:
  virtual ~GalleryCommandLayer() = default;

  // ---- what the level's grid and list rows ask for
  virtual void activateItem(const VaultItem& item) { (void)item; }
  virtual void showItemMenu(const VaultItem& item, QPoint globalAnchor) {
    (void)item;
    (void)globalAnchor;
  }
  virtual void renameItem(const VaultItem& item) { (void)item; }
  virtual void moveItem(const VaultItem& item) { (void)item; }
  virtual void deleteItem(const VaultItem& item) { (void)item; }

  // ---- the level's lifecycle
  // After every rebuild of the level (the shown list and layout are current).
  virtual void afterRebuild() {}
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
