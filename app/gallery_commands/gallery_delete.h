#pragma once

// Soft delete with undo: deleted items vanish at once behind an undo bar and are deleted from
// the vault when the bar goes without Undo; failures come back with Retry.

#include "engine/async/future.h"
#include "vault/paged_catalog.h"
#include <QStringList>

namespace orlimar {

class GalleryCommands;

class GalleryDelete {
 public:
  explicit GalleryDelete(GalleryCommands& commands);
  ~GalleryDelete();
  GalleryDelete(const GalleryDelete&) = delete;
  GalleryDelete& operator=(const GalleryDelete&) = delete;

  // Every delete of the level goes through here (menu, keyboard, selection bar, viewer, Retry).
  engine::Future<void> softDelete(QStringList ids);
  // Answers whether the item's id is now pending (the viewer drops its page).
  engine::Future<bool> deleteOne(const VaultItem& item);
  // Commits every pending id now.
  engine::Future<void> flushPendingDeletes();
  // The ids of the most recent confirmed soft delete (the keyboard undo reads them).
  QStringList lastSoftDelete() const;
  void undoTrash(const QStringList& ids);

 private:
  GalleryCommands& commands_;
};

}  // namespace orlimar
