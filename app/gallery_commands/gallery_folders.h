#pragma once

// Creating folders and text files, duplicating items into a folder, and leaving nested levels.

#include "engine/async/future.h"
#include "shell/feedback/menu_actions.h"
#include "vault/paged_catalog.h"
#include <vector>

namespace orlimar {

class GalleryCommands;

class GalleryFolders {
 public:
  explicit GalleryFolders(GalleryCommands& commands);
  ~GalleryFolders();
  GalleryFolders(const GalleryFolders&) = delete;
  GalleryFolders& operator=(const GalleryFolders&) = delete;

  std::vector<VaultSheetAction> creationActions();
  engine::Future<void> showCreateMenu();
  engine::Future<void> newFolder();
  engine::Future<void> newTextFile();
  engine::Future<void> duplicate(const VaultItem& item);
  // Pops nested levels until the level with `depth` folders is on top (0: the section root).
  void goToFolderDepth(int depth);

 private:
  GalleryCommands& commands_;
};

}  // namespace orlimar
