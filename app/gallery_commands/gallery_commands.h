#pragma once

// The command layer of one library level (gallery_command_layer.h): the
// parts below each own one concern and reach the level and each other
// through this object. A part is built with the layer and lives as long as
// the level; its asynchronous work checks `level().isDisposed()` (or holds a
// QPointer to the level) after every wait.
//
//   commands.open().openItem(item);
//   const QStringList ids{id};
//   co_await commands.deletes().softDelete(ids);
//
// UI thread only.

#include "gallery/gallery_command_layer.h"

#include <QPointer>

#include <memory>

namespace orlimar {

class GalleryScreen;
class GalleryOpener;
class GalleryFolders;
class GalleryHiddenView;
class GalleryDelete;
class GalleryRename;
class GalleryItemMenu;
class GallerySearch;
class GalleryPhotoSearch;
class GalleryPlaceSearch;
class GallerySelectionControl;
class GalleryKeyboard;
class GallerySearchControls;
class GalleryObjectSearch;
class GallerySearchViews;
class GalleryAppBars;

class GalleryCommands final : public GalleryCommandLayer {
 public:
  explicit GalleryCommands(GalleryScreen& level);
  ~GalleryCommands() override;

  // The layer of a level; null when it has none.
  static GalleryCommands* of(const GalleryScreen& level);

  GalleryScreen& level() const { return level_; }

  GalleryOpener& open() const { return *open_; }
  GalleryFolders& folders() const { return *folders_; }
  GalleryHiddenView& hiddenView() const { return *hiddenView_; }
  GalleryDelete& deletes() const { return *deletes_; }
  GalleryRename& rename() const { return *rename_; }
  GalleryItemMenu& itemMenu() const { return *itemMenu_; }
  GallerySearch& search() const { return *search_; }
  GalleryPhotoSearch& photoSearch() const { return *photoSearch_; }
  GalleryPlaceSearch& placeSearch() const { return *placeSearch_; }
  GallerySelectionControl& selection() const { return *selection_; }
  GalleryKeyboard& keyboard() const { return *keyboard_; }
  GallerySearchControls& searchControls() const { return *searchControls_; }
  GalleryObjectSearch& objectSearch() const { return *objectSearch_; }
  GallerySearchViews& searchViews() const { return *searchViews_; }
  // The bars above the content (normal, selection, search).
  GalleryAppBars& appBars() const;

  // ---- GalleryCommandLayer
  void activateItem(const VaultItem& item) override;
  void showItemMenu(const VaultItem& item, QPoint globalAnchor) override;
  void showRowMenu(const VaultItem& item, QPoint globalAnchor) override;
  void renameItem(const VaultItem& item) override;
  void moveItem(const VaultItem& item) override;
  void deleteItem(const VaultItem& item) override;
  engine::Future<void> flushPendingDeletes() override;
  void itemClicked(const VaultItem& item, Qt::KeyboardModifiers modifiers, QPoint globalPos) override;
  void backgroundClicked(Qt::KeyboardModifiers modifiers, QPoint globalPos) override;
  void backgroundMenu(QPoint globalPos) override;
  void keyboardMenu(QPoint globalPos) override;
  TileMarks itemMarks(const QString& id) const override;
  bool tapZooms() const override;
  bool searchReplacesListing() const override;
  bool searchShowsNothing() const override;
  VaultItemList searchList(const VaultItemList& stored) const override;
  bool searchInDateOrder() const override;
  void startSearch() override;
  QWidget* appBar() override;
  void afterRebuild() override;
  void levelShown() override;
  void dispose() override;
  void loadStarting() override;
  void loadApplied(std::function<bool()> isStillValid) override;
  QWidget* bodyHeader() override;
  QWidget* searchEmptyBody() override;

  // ---- LibraryLevelCommands
  void softDeleteHeld(const QStringList& ids) override;
  void softDeleteUndone(const QStringList& ids) override;
  void beginFolderRename(const QString& id, const QString& name) override;
  bool renaming() const override;

 private:
  GalleryScreen& level_;
  std::unique_ptr<GalleryOpener> open_;
  std::unique_ptr<GalleryFolders> folders_;
  std::unique_ptr<GalleryHiddenView> hiddenView_;
  std::unique_ptr<GalleryDelete> deletes_;
  std::unique_ptr<GalleryRename> rename_;
  std::unique_ptr<GalleryItemMenu> itemMenu_;
  std::unique_ptr<GallerySearch> search_;
  std::unique_ptr<GalleryPhotoSearch> photoSearch_;
  std::unique_ptr<GalleryPlaceSearch> placeSearch_;
  std::unique_ptr<GallerySelectionControl> selection_;
  std::unique_ptr<GalleryKeyboard> keyboard_;
  std::unique_ptr<GallerySearchControls> searchControls_;
  std::unique_ptr<GalleryObjectSearch> objectSearch_;
  std::unique_ptr<GallerySearchViews> searchViews_;
  QPointer<GalleryAppBars> appBars_;
};

}  // namespace orlimar
