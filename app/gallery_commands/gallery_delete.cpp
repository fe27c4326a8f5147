#include "gallery_commands/gallery_delete.h"

#include "gallery_commands/gallery_commands.h"

namespace orlimar {

GalleryDelete::GalleryDelete(GalleryCommands& commands) : commands_(commands) {}

GalleryDelete::~GalleryDelete() = default;

engine::Future<void> GalleryDelete::softDelete(QStringList ids) {
  (void)ids;
  return engine::makeReadyFuture();
}

engine::Future<bool> GalleryDelete::deleteOne(const VaultItem& item) {
  (void)item;
  return engine::makeReadyFuture(false);
}

engine::Future<void> GalleryDelete::flushPendingDeletes() { return engine::makeReadyFuture(); }

QStringList GalleryDelete::lastSoftDelete() const { return {}; }

void GalleryDelete::undoTrash(const QStringList& ids) { (void)ids; }

}  // namespace orlimar
