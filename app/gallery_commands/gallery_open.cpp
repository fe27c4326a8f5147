#include "gallery_commands/gallery_open.h"

#include "gallery_commands/gallery_commands.h"

namespace orlimar {

GalleryOpener::GalleryOpener(GalleryCommands& commands) : commands_(commands) {}

GalleryOpener::~GalleryOpener() = default;

engine::Future<void> GalleryOpener::openItem(const VaultItem& item) {
  (void)item;
  return engine::makeReadyFuture();
}

void GalleryOpener::openFolder(const VaultItem& item) { (void)item; }

engine::Future<void> GalleryOpener::syncHiddenVisibilityAfterChildRoute() { return engine::makeReadyFuture(); }

}  // namespace orlimar
