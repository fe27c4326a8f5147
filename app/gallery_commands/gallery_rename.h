#pragma once

// Inline rename of one item of the level.

#include "engine/async/future.h"
#include "vault/paged_catalog.h"
#include <optional>

namespace orlimar {

class GalleryCommands;

class GalleryRename {
 public:
  explicit GalleryRename(GalleryCommands& commands);
  ~GalleryRename();
  GalleryRename(const GalleryRename&) = delete;
  GalleryRename& operator=(const GalleryRename&) = delete;

  void renameItem(const VaultItem& item);
  void beginRename(const QString& id, const QString& currentName, bool isFolder = false);
  // Completes when the commit is handled (at once when there is nothing to write).
  engine::Future<void> commitRename(const QString& id, const QString& nameBefore);
  void cancelRename(bool discardPendingAction = true);
  void clearRenameFailure();
  void showPendingRenameFailure();
  // The viewer's rename: answers whether the new name was written.
  engine::Future<bool> renameTo(const VaultItem& item, const QString& name);
  // The id whose rename field is open, if any.
  std::optional<QString> renamingId() const;

 private:
  GalleryCommands& commands_;
};

}  // namespace orlimar
