#include "gallery_commands/gallery_folders.h"

#include "gallery_commands/gallery_commands.h"

namespace orlimar {

GalleryFolders::GalleryFolders(GalleryCommands& commands) : commands_(commands) {}

GalleryFolders::~GalleryFolders() = default;

std::vector<VaultSheetAction> GalleryFolders::creationActions() { return {}; }

engine::Future<void> GalleryFolders::showCreateMenu() { return engine::makeReadyFuture(); }

engine::Future<void> GalleryFolders::newFolder() { return engine::makeReadyFuture(); }

engine::Future<void> GalleryFolders::newTextFile() { return engine::makeReadyFuture(); }

engine::Future<void> GalleryFolders::duplicate(const VaultItem& item) {
  (void)item;
  return engine::makeReadyFuture();
}

void GalleryFolders::goToFolderDepth(int depth) { (void)depth; }

}  // namespace orlimar
