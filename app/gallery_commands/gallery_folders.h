#pragma once

// Creating folders and text files, duplicating items into a folder, and leaving nested levels.
//
// A new folder is created at once under the default name and then renamed in place; a new
// text file is only named here and stored by the editor's first save. UI thread only.

#include "engine/async/future.h"
#include "shell/feedback/menu_actions.h"
#include "vault/paged_catalog.h"

#include <QStringList>

#include <QCoro/QCoroTask>

#include <vector>

class QWidget;

namespace orlimar {

class GalleryCommands;

class GalleryFolders {
 public:
  explicit GalleryFolders(GalleryCommands& commands);
  ~GalleryFolders();
  GalleryFolders(const GalleryFolders&) = delete;
  GalleryFolders& operator=(const GalleryFolders&) = delete;

  // Import (when installed), then New folder where the level has a folder context, then New
  // text file in the Files section (when the editor is installed); nothing while searching.
  std::vector<VaultSheetAction> creationActions();
  // A pointer menu at anchor when given (the create button), else an action sheet.
  engine::Future<void> showCreateMenu(QWidget* anchor = nullptr);
  engine::Future<void> newFolder();
  engine::Future<void> newTextFile();
  engine::Future<void> duplicate(const VaultItem& item);
  // Pops nested levels until the level with `depth` folders is on top (0: the section root).
  void goToFolderDepth(int depth);

  bool creatingFolder() const { return creatingFolder_; }

 private:
  QCoro::Task<> runNewFolder();
  QCoro::Task<> runNewTextFile();
  QCoro::Task<> runDuplicate(VaultItem item);

  GalleryCommands& commands_;
  bool creatingFolder_ = false;
};

}  // namespace orlimar
