#pragma once

// The item menus of a level: the entries for one item or the selection, the pointer menu,
// hiding and unhiding, and sharing the selection.
//
//   auto entries = co_await commands.itemMenu().itemActions(item);   // the menu's entries
//   commands.itemMenu().showContextMenu(item, globalPos);             // right click
//
// A menu acts on the selection when select mode is on and the item is selected, else on the
// item alone. Every entry re-checks when it runs that the selection and the listing it was
// built for are still the ones on screen. Entries of commands that are not installed (move,
// copy, share) are left out. UI thread only.

#include "engine/async/future.h"
#include "shell/feedback/menu_actions.h"
#include "vault/paged_catalog.h"

#include <QCoro/QCoroTask>
#include <QPoint>
#include <QRect>
#include <QStringList>

#include <functional>
#include <vector>

namespace orlimar {

class GalleryCommands;

// Where the preview card of an item menu goes (window coordinates): above
// the menu when it fits, else below, else beside it, kept 8 px inside the
// window and 8 px from the menu.
QRect itemMenuPreviewRect(QSize card, QRect menu, QRect window);

class GalleryItemMenu {
 public:
  explicit GalleryItemMenu(GalleryCommands& commands);
  ~GalleryItemMenu();
  GalleryItemMenu(const GalleryItemMenu&) = delete;
  GalleryItemMenu& operator=(const GalleryItemMenu&) = delete;

  engine::Future<std::vector<VaultSheetAction>> itemActions(const VaultItem& item);
  engine::Future<void> showContextMenu(const VaultItem& item, QPoint globalPosition);
  void dismissMenu();
  // Opens an HTML item in the web-engine reader (after its first-use question).
  void openInWebEngine(const VaultItem& item);
  engine::Future<void> hideItems(QStringList ids, bool hidden = true);
  engine::Future<void> shareSelected();
  engine::Future<void> shareSelectedChoice(QPoint globalAnchor);
  // The selected items in display order; stops (empty) when stillValid fails after a wait.
  engine::Future<std::vector<VaultItem>> resolveSelectedItems(std::function<bool()> stillValid);

  // The ids a menu of item acts on: the selection when the item is part of it, else the item.
  QStringList menuIds(const VaultItem& item) const;
  // Answers whether actions built now may still run: the level takes input, neither the
  // selection nor the listing has changed since.
  std::function<bool()> captureSelectionMenuSource() const;
  // Zero to two entries: hide the items that are not hidden, unhide those hidden by their own
  // mark. single: the item itself when the menu is for one item.
  engine::Future<std::vector<VaultSheetAction>> visibilityMenuActions(QStringList ids, std::function<bool()> test,
                                                                      std::optional<VaultItem> single = std::nullopt);

 private:
  bool mounted() const;
  QCoro::Task<std::vector<VaultSheetAction>> buildItemActions(VaultItem item);
  QCoro::Task<std::vector<VaultSheetAction>> buildVisibilityActions(QStringList ids, std::function<bool()> test,
                                                                    std::optional<VaultItem> single);
  std::vector<VaultSheetAction> assembleItemActions(const VaultItem& item, const QStringList& ids,
                                                    const std::function<bool()>& test,
                                                    std::vector<VaultSheetAction> visibility);
  std::vector<VaultSheetAction> visibilityEntries(const QStringList& ids, const QStringList& hide,
                                                  const QStringList& unhide, const std::function<bool()>& test);
  QCoro::Task<> runContextMenu(VaultItem item, QPoint globalPosition);
  QCoro::Task<> runHideItems(QStringList ids, bool hidden);
  QCoro::Task<> runShareSelected(bool choose, QPoint globalAnchor);
  QCoro::Task<std::vector<VaultItem>> runResolveSelectedItems(std::function<bool()> stillValid);
  void share(const QStringList& ids, bool many, const VaultItem& item, bool choose, const std::function<bool()>& test);

  GalleryCommands& commands_;
  int menuGen_ = 0;  // raised by dismissMenu: a menu still being built is not shown
};

}  // namespace orlimar
