#include "gallery_commands/gallery_item_menu.h"

#include "gallery_commands/gallery_commands.h"

namespace orlimar {

GalleryItemMenu::GalleryItemMenu(GalleryCommands& commands) : commands_(commands) {}

GalleryItemMenu::~GalleryItemMenu() = default;

engine::Future<std::vector<VaultSheetAction>> GalleryItemMenu::itemActions(const VaultItem& item) {
  (void)item;
  return engine::makeReadyFuture(std::vector<VaultSheetAction>{});
}

engine::Future<void> GalleryItemMenu::showContextMenu(const VaultItem& item, QPoint globalPosition) {
  (void)item;
  (void)globalPosition;
  return engine::makeReadyFuture();
}

void GalleryItemMenu::dismissMenu() {}

engine::Future<void> GalleryItemMenu::hideItems(QStringList ids, bool hidden) {
  (void)ids;
  (void)hidden;
  return engine::makeReadyFuture();
}

engine::Future<void> GalleryItemMenu::shareSelected() { return engine::makeReadyFuture(); }

engine::Future<void> GalleryItemMenu::shareSelectedChoice(QPoint globalAnchor) {
  (void)globalAnchor;
  return engine::makeReadyFuture();
}

engine::Future<std::vector<VaultItem>> GalleryItemMenu::resolveSelectedItems(std::function<bool()> stillValid) {
  (void)stillValid;
  return engine::makeReadyFuture(std::vector<VaultItem>{});
}

}  // namespace orlimar
