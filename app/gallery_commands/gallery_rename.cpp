#include "gallery_commands/gallery_rename.h"

#include "gallery_commands/gallery_commands.h"

namespace orlimar {

GalleryRename::GalleryRename(GalleryCommands& commands) : commands_(commands) {}

GalleryRename::~GalleryRename() = default;

void GalleryRename::renameItem(const VaultItem& item) { (void)item; }

void GalleryRename::beginRename(const QString& id, const QString& currentName, bool isFolder) {
  (void)id;
  (void)currentName;
  (void)isFolder;
}

engine::Future<void> GalleryRename::commitRename(const QString& id, const QString& nameBefore) {
  (void)id;
  (void)nameBefore;
  return engine::makeReadyFuture();
}

void GalleryRename::cancelRename(bool discardPendingAction) { (void)discardPendingAction; }

void GalleryRename::clearRenameFailure() {}

void GalleryRename::showPendingRenameFailure() {}

engine::Future<bool> GalleryRename::renameTo(const VaultItem& item, const QString& name) {
  (void)item;
  (void)name;
  return engine::makeReadyFuture(false);
}

std::optional<QString> GalleryRename::renamingId() const { return std::nullopt; }

}  // namespace orlimar
