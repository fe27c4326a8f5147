#pragma once

// The item menus of a level: the entries for one item or the selection, the pointer menu,
// hiding and unhiding, and sharing the selection.

#include "engine/async/future.h"
#include "shell/feedback/menu_actions.h"
#include "vault/paged_catalog.h"
#include <QPoint>
#include <QStringList>
#include <functional>
#include <vector>

namespace orlimar {

class GalleryCommands;

class GalleryItemMenu {
 public:
  explicit GalleryItemMenu(GalleryCommands& commands);
  ~GalleryItemMenu();
  GalleryItemMenu(const GalleryItemMenu&) = delete;
  GalleryItemMenu& operator=(const GalleryItemMenu&) = delete;

  engine::Future<std::vector<VaultSheetAction>> itemActions(const VaultItem& item);
  engine::Future<void> showContextMenu(const VaultItem& item, QPoint globalPosition);
  void dismissMenu();
  engine::Future<void> hideItems(QStringList ids, bool hidden = true);
  engine::Future<void> shareSelected();
  engine::Future<void> shareSelectedChoice(QPoint globalAnchor);
  // The selected items in display order; stops (empty) when stillValid fails after a wait.
  engine::Future<std::vector<VaultItem>> resolveSelectedItems(std::function<bool()> stillValid);

 private:
  GalleryCommands& commands_;
};

}  // namespace orlimar
