/*
 * Forwards the calls a library level makes on its command layer to the part that owns each
 * concern, so little is decided here. The parts are built together, each with a reference to this
 * object, and reach one another through its accessors. Work for rooms above the library goes
 * through the hook table, and a missing hook leaves its step out. A rebuild and the disposal reach
 * the parts in a fixed order, which the parts do not arrange themselves.
 */
#include "gallery_commands/gallery_commands.h"

#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_app_bars.h"
#include "gallery_commands/gallery_item_overlay.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_delete.h"
#include "gallery_commands/gallery_folders.h"
#include "gallery_commands/gallery_hidden_view.h"
#include "gallery_commands/gallery_item_menu.h"
#include "gallery_commands/gallery_keyboard.h"
#include "gallery_commands/gallery_open.h"
#include "gallery_commands/gallery_photo_search.h"
#include "gallery_commands/gallery_place_search.h"
#include "gallery_commands/gallery_rename.h"
#include "gallery_commands/gallery_object_search.h"
#include "gallery_commands/gallery_search.h"
#include "gallery_commands/gallery_search_controls.h"
#include "gallery_commands/gallery_search_views.h"
#include "gallery_commands/gallery_selection_control.h"
#include "shell/feedback/frosted_menu.h"
#include "engine/async/spawn.h"

namespace orlimar {

// Members are built in the order the header declares them, which this list follows. While one part
// is being constructed the pointers after it do not exist yet, so a part's constructor may keep
// the reference but must not call the accessor of a later part.
GalleryCommands::GalleryCommands(GalleryScreen& level)
    : level_(level),
      open_(std::make_unique<GalleryOpener>(*this)),
      folders_(std::make_unique<GalleryFolders>(*this)),
      hiddenView_(std::make_unique<GalleryHiddenView>(*this)),
      deletes_(std::make_unique<GalleryDelete>(*this)),
      rename_(std::make_unique<GalleryRename>(*this)),
      itemMenu_(std::make_unique<GalleryItemMenu>(*this)),
      search_(std::make_unique<GallerySearch>(*this)),
      photoSearch_(std::make_unique<GalleryPhotoSearch>(*this)),
      placeSearch_(std::make_unique<GalleryPlaceSearch>(*this)),
      selection_(std::make_unique<GallerySelectionControl>(*this)),
      keyboard_(std::make_unique<GalleryKeyboard>(*this)),
      searchControls_(std::make_unique<GallerySearchControls>(*this)),
      objectSearch_(std::make_unique<GalleryObjectSearch>(*this)),
      searchViews_(std::make_unique<GallerySearchViews>(*this)) {
  // The pointer comes from search_, which is declared before photoSearch_ and therefore destroyed
  // after it.
  photoSearch_->useSearchBar(&search_->photoBar());
  // Held only through a QPointer: this class never deletes the bars, and appBars_ turns null by
  // itself when the widget is destroyed.
  appBars_ = new GalleryAppBars(*this, &level);
  appBars_->setSearchBar(searchViews_->searchBar());
  // Comes last so that the parts and the bars are in place when the hook runs.
  if (const auto& created = galleryCommandHooks().levelCreated) created(level.model());
}

// Defined here because the header only forward-declares the parts, and unique_ptr needs their
// complete types to delete them.
GalleryCommands::~GalleryCommands() = default;

// The cast gives null both for a level without a layer and for one whose layer is of another type.
GalleryCommands* GalleryCommands::of(const GalleryScreen& level) {
  return dynamic_cast<GalleryCommands*>(level.commands());
}

void GalleryCommands::activateItem(const VaultItem& item) { open_->openItem(item); }

void GalleryCommands::showItemMenu(const VaultItem& item, QPoint globalAnchor) {
  itemMenu_->showContextMenu(item, globalAnchor);
}

void GalleryCommands::showRowMenu(const VaultItem& item, QPoint globalAnchor) {
  (void)globalAnchor;  // the one-item menu sits in the middle of the window
  // The qualified name picks the free function, which the member of the same name would otherwise
  // hide. The lambda captures nothing and takes the future as a parameter, so the future lives in
  // the coroutine's frame; a capture would die with the temporary lambda at the end of this
  // statement.
  engine::spawn(
      &level_, [](engine::Future<void> shown) -> QCoro::Task<> { co_await shown; }(orlimar::showItemMenu(*this, item)),
      QStringLiteral("gallery.itemMenu"));
}

void GalleryCommands::renameItem(const VaultItem& item) { rename_->renameItem(item); }

void GalleryCommands::moveItem(const VaultItem& item) {
  // The future is not waited for; the move runs on after this call returns.
  if (auto& moveTo = galleryCommandHooks().moveTo) moveTo(level_.model(), {item.id});
}

// Returns before the user has answered the question; the rest of the deletion runs on in the
// coroutine.
void GalleryCommands::deleteItem(const VaultItem& item) { deletes_->softDelete({item.id}); }

engine::Future<void> GalleryCommands::flushPendingDeletes() { return deletes_->flushPendingDeletes(); }

void GalleryCommands::itemClicked(const VaultItem& item, Qt::KeyboardModifiers modifiers, QPoint globalPos) {
  selection_->itemClicked(item, modifiers, globalPos);
}

void GalleryCommands::backgroundClicked(Qt::KeyboardModifiers modifiers, QPoint globalPos) {
  selection_->backgroundClicked(modifiers, globalPos);
}

void GalleryCommands::keyboardMenu(QPoint globalPos) {
  // The focused item's menu takes precedence; the background menu opens only when the keyboard
  // part reports that it showed none.
  if (!keyboard_->showFocusedMenu()) backgroundMenu(globalPos);
}

void GalleryCommands::backgroundMenu(QPoint globalPos) {
  // A level that is not visible opens no menu.
  if (!level_.isVisible()) return;
  engine::spawn(
      &level_,
      [](engine::Future<void> shown) -> QCoro::Task<> { co_await shown; }(showBackgroundMenu(*this, globalPos)),
      QStringLiteral("gallery.backgroundMenu"));
}

// The selection part supplies the marks and the hook then overwrites dropTarget. With no drag the
// hook's empty optional equals no id, so the mark is false; with "a" as target only the tile "a"
// gets it.
TileMarks GalleryCommands::itemMarks(const QString& id) const {
  TileMarks marks = selection_->marksOf(id);
  if (const auto& target = galleryCommandHooks().dropTargetItem) marks.dropTarget = target(level_.model()) == id;
  return marks;
}

// For ids that are already held: no question is asked, only the undo bar and its countdown start.
void GalleryCommands::softDeleteHeld(const QStringList& ids) { deletes_->showHeld(ids); }

void GalleryCommands::softDeleteUndone(const QStringList& ids) { deletes_->confirmUndone(ids); }

void GalleryCommands::beginFolderRename(const QString& id, const QString& name) {
  rename_->beginRename(id, name, true);
}

bool GalleryCommands::renaming() const { return rename_->renamingId().has_value(); }

bool GalleryCommands::tapZooms() const { return selection_->tapZooms(); }

// Callable only while the bars widget exists, since the pointer is not tested here as it is in
// afterRebuild.
GalleryAppBars& GalleryCommands::appBars() const { return *appBars_; }

QWidget* GalleryCommands::appBar() { return appBars_; }

// The bars refresh last, after the rename, selection and search parts have caught up with the
// rebuilt content.
void GalleryCommands::afterRebuild() {
  rename_->afterRebuild();
  selection_->afterRebuild();
  search_->syncGalleryChrome();
  searchViews_->sync();
  if (appBars_) appBars_->refresh();
}

// The open menu goes first and the deletes last. That last step reads the level's state and starts
// the deletions still pending, so the level must still exist when this is called.
void GalleryCommands::dispose() {
  itemMenu_->dismissMenu();
  searchViews_->dispose();
  objectSearch_->dispose();
  searchControls_->dispose();
  search_->dispose();
  photoSearch_->dispose();
  placeSearch_->dispose();
  selection_->dispose();
  rename_->dispose();
  deletes_->dispose();
}
QWidget* GalleryCommands::bodyHeader() { return searchViews_->bodyHeader(); }

QWidget* GalleryCommands::searchEmptyBody() { return searchViews_->searchEmptyBody(); }

bool GalleryCommands::searchReplacesListing() const { return search_->searchMode(); }

bool GalleryCommands::searchShowsNothing() const { return search_->searchSourceEmpty(); }

VaultItemList GalleryCommands::searchList(const VaultItemList& stored) const {
  (void)stored;  // the bar's results, which placeSearch combines with the place items
  return placeSearch_->searchWithGeo();
}

void GalleryCommands::startSearch() { search_->enterSearch(); }

// Holds only when a place is the sole criterion: a chosen place with an empty photo query gives
// true, the same place with the query "cat" gives false.
bool GalleryCommands::searchInDateOrder() const {
  return placeSearch_->chosenPlace().has_value() && photoSearch_->bar().lastQuery().isEmpty();
}

void GalleryCommands::levelShown() { search_->onGalleryVisible(); }

// Drops what the searches derived from the previous listing before the new one arrives;
// loadApplied then reconciles the place search with the result.
void GalleryCommands::loadStarting() {
  placeSearch_->invalidateGeoCatalog();
  photoSearch_->forgetVisualHiddenIds();
}

void GalleryCommands::loadApplied(std::function<bool()> isStillValid) {
  (void)placeSearch_->reconcileGeoSearch(std::move(isStillValid));
}

}  // namespace orlimar
