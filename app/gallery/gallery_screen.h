#pragma once

// One level of the library screen: the root of the Photos or the Files
// section (or, later, a folder below it). The screen shows a LibraryLevel
// (library_level/library_level.h), which holds what the level knows; it
// loads the level's items (a folder listing, or the paged timeline at the
// root), keeps them current through privacy changes, sync pulls and rebuilt
// derivatives, and shows them in its frame: a title bar over the body the
// state calls for (nothing while loading, the error view with Try again, the
// empty state, the grid).
//
//   auto* photos = new GalleryScreen(vault, GalleryMode::media);
//   co_await photos->refresh(/*silent*/ true);
//
// Superseded work is dropped, never cancelled: every load captures the load
// generation, the privacy epoch and the hidden visibility and applies its
// result only while they still hold. No coroutine touches the level after it
// is gone (each takes a guard before its first wait). UI thread only.

#include "engine/async/clock.h"
#include "engine/async/debouncer.h"
#include "engine/async/future.h"
#include "engine/async/gen.h"
#include "engine/async/subscription.h"
#include "gallery/gallery_command_layer.h"
#include "gallery/gallery_grid.h"
#include "gallery/gallery_list.h"
#include "gallery/gallery_memory.h"
#include "gallery/gallery_thumbs.h"
#include "library_level/library_level.h"
#include "security/hidden_items.h"
#include "settings/settings_values.h"
#include "shell/feedback/app_busy.h"
#include "shell/frame/shell.h"
#include "vault/media/derivative_jobs.h"
#include "vault/paged_catalog.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

class QStackedLayout;
class QVBoxLayout;

namespace orlimar {

class VaultActionFeedback;
class GalleryZoom;
class GalleryZoomHost;

class AppVault;
class GalleryErrorView;
class GalleryJumpChip;
class GalleryPullToRefresh;
class GalleryScrollAnimator;
class GalleryScrollListener;
class GalleryScrubber;
class GalleryPathBar;
class GalleryEmptyView;
class GalleryProgressLine;
class GalleryTitleBar;
class SettingsController;

// Where the view of a level stands: the first item in view, and how far
// below the top of that item's tile the view begins (negative: above it,
// over the header of its section).
struct GalleryPlace {
  qint64 first = 0;
  double below = 0;
  bool operator==(const GalleryPlace&) const = default;
};

// The state of one level as the screen keeps it: the level's own state
// (LibraryLevelState) and the fields of the frame, the layout and the memos
// of the shown list.
struct GalleryScreenState : LibraryLevelState {
  // ---- frame
  double devicePixelRatio = 3.0;
  bool initialJumpDone = false;
  std::optional<double> progressLineValue;  // frozen value of a finished line
  bool progressLineFading = false;

  // ---- layout and scrolling
  int columns = 1;
  double rowExtent = 0;
  double gridWidth = 0;
  bool listLayout = false;
  bool inGridPinch = false;
  bool programmaticJump = false;  // set around the level's own scroll jumps

  // ---- memos of the shown list
  VaultItemList sortedSource;
  VaultItemList sortedItems;
  std::optional<std::tuple<int, bool, bool, bool>> sortKey;
  VaultItemList exclusionSource;
  QSet<QString> exclusionIds;
  VaultItemList exclusionResult;
  GalleryGroupMemo groupRanges;  // date sections of the shown list
};

class GalleryScreen final : public QWidget,
                            public ShellSectionScreen,
                            public GalleryThumbHost,
                            private GalleryGridModel,
                            private GalleryListHost,
                            private LibraryLevelView {
  Q_OBJECT

 public:
  // How long a finished progress line stays, and how long it fades.
  static constexpr std::chrono::milliseconds kProgressHold{420};
  static constexpr std::chrono::milliseconds kProgressFade{360};

  GalleryScreen(std::shared_ptr<AppVault> vault, GalleryMode mode,
                HiddenVisibility hiddenVisibility = HiddenVisibility::exclude,
                std::vector<GalleryFolderEntry> folderPath = {}, bool insideHiddenFolder = false,
                engine::Clock& clock = engine::Clock::instance(), QWidget* parent = nullptr);
  ~GalleryScreen() override;

  // The level the screen shows: what import, the commands and the viewer work on.
  LibraryLevel& model() const { return *model_; }
  GalleryMode mode() const { return mode_; }
  const std::vector<GalleryFolderEntry>& folderPath() const { return model_->folderPath(); }
  GalleryScreenState& state() { return state_; }
  const GalleryScreenState& state() const { return state_; }
  GalleryThumbnails& thumbs() { return *thumbs_; }
  GalleryGridView* grid() const { return grid_; }
  GalleryZoom& zoom() const { return *zoom_; }
  GalleryListView* list() const { return list_; }
  // The folder path bar of a level below the root; null at the root.
  GalleryPathBar* pathBar() const { return pathBar_; }
  // What the path bar's buttons do (go to the folder at that depth, 0 the
  // root); without it the bar is disabled.
  void setFolderNavigation(std::function<void(int depth)> goToDepth);
  // The body shown now: "galleryLoading", "galleryError", "galleryEmpty",
  // "galleryContent" (the grid) or "galleryList".
  QWidget* currentBody() const;
  bool isDisposed() const { return disposed_; }
  // The level's commands (gallery_command_layer.h); null without a factory.
  GalleryCommandLayer* commands() const { return commands_.get(); }
  engine::Clock& clock() const { return clock_; }
  // Moves on when the level is disposed: derivative work of an older value is dropped.
  quint64 importGeneration() const { return model_->importGeneration(); }

  // ---- loading

  // Loads the level's items (silent: without the loading state). Completes
  // when the load is applied or dropped; fails with the load's failure.
  engine::Future<void> refresh(bool silent = false);
  qint64 catalogIndexOf(const QString& id) const;
  qint64 catalogLength() const;
  bool usingPagedTimeline() const;
  // The root level of a section whose committed view mode is the timeline.
  bool timelineNoCtx() const;
  bool isTimelineView() const;
  bool isListView() const;
  // Search results replace the listing (the search bar is open with a query, a draft or a chip).
  bool searchReplacesListing() const { return commands_ && commands_->searchReplacesListing(); }
  bool isRoot() const { return model_->isRoot(); }
  QString parentId() const { return model_->parentId(); }
  bool insideHiddenTree() const { return model_->insideHiddenTree(); }
  uint8_t hiddenModeValue() const { return model_->hiddenModeValue(); }

  // ---- sort order

  // Chooses the order of the grid and list (the stored field toggles its
  // direction) and saves it. Ignored while a choice is being saved, in
  // search results, on the root timeline or while the level is hidden.
  // Completes when the save finished or was refused; never fails.
  engine::Future<void> chooseSort(SortField field);
  std::optional<SortField> pendingSortField() const { return pendingSortField_; }
  // The entries of the menus that choose the order; none while a choice
  // is being saved or the view mode switches.
  std::vector<VaultSheetAction> sortActions(bool categoryIcons = false);
  // The reporter of failed sort saves; null until the first failure.
  const VaultActionFeedback* sortFeedback() const { return sortFeedback_.get(); }

  // ---- view modes

  // The mode the level shows (gallery_view_modes.h).
  ViewMode browseViewMode() const;
  // Saves the section's mode and shows it, keeping the item at the centre
  // in view, or reloading when the switch changes between the timeline and
  // a folder listing (reload: only reload, nothing is saved). Ignored while
  // a switch or a sort save runs, while the level is hidden, and when mode
  // is shown already. Completes when done; never fails: a failed reload
  // leaves the error view, a failed save is reported on the level.
  engine::Future<void> setViewMode(ViewMode mode, bool reload = false);
  bool viewModeLoadFailed() const;
  // Tries the failed reload again (the error view's button).
  void retryViewModeLoad();

  // ---- thumbnail size

  // Opens the thumbnail size panel over the grid (Ctrl+Shift+T); nothing in
  // the list layout. Completes once it closed.
  engine::Future<void> showTileSize();

  // ---- lifecycle

  // Releases what the level can rebuild (thumbnails, pins); items,
  // selection and scroll position stay. Visual search goes through the
  // grace and the process's one breaker (gallery_memory.h). Called by the
  // application's memory-pressure source.
  void didHaveMemoryPressure();
  // The level's vault was pulled by sync: failed reads are tried again and
  // the items reload silently.
  void onSyncTick();
  // Releases everything in order and commits the pending soft deletes; the
  // destructor calls it when nobody did.
  void dispose();

  // ---- frame

  // Recomputes the shown list, the layout and the body from the state.
  void rebuild();
  // True, after the busy snack, when a library operation must not start now.
  bool blockIfBusy() { return model_->blockIfBusy(); }
  void startProgressLine() { model_->startProgressLine(); }
  void finishProgressLine(bool success) { model_->finishProgressLine(success); }

  // ---- ShellSectionScreen
  void requestKeyboardFocus() override;
  // Import and camera capture are not part of the level yet: nothing to do.
  void serveHomeShortcut(HomeShortcutAction action) override;
  // Opens the level's search and gives it the keyboard.
  void serveSearchShortcut() override {
    if (commands_) commands_->startSearch();
  }
  engine::Future<void> flushPendingDeletes() override;

  // ---- scroll aids
  GalleryScrollListener& scrollListener() { return *scrollListener_; }
  GalleryJumpChip* jumpChip() const { return jumpChip_; }
  GalleryPullToRefresh* pullToRefresh() const { return pullToRefresh_; }
  GalleryScrubber* scrubber() const { return scrubber_; }
  // Moves the grid to a content offset as the level's own jump.
  void jumpTo(double offset);
  // A tap on the jump chip that showed `toEnd`.
  void onJumpTap(bool toEnd);

  // ---- GalleryThumbHost
  bool isMounted() const override { return !disposed_; }
  std::shared_ptr<AppVault> vault() const override { return vault_; }
  GalleryScrollMetrics scrollMetrics() const override;
  int columns() const override { return state_.columns; }
  double rowPitch() const override { return state_.rowExtent; }
  double gridWidth() const override { return state_.gridWidth; }
  bool listLayout() const override { return state_.listLayout; }
  double devicePixelRatio() const override { return state_.devicePixelRatio; }
  PagedCatalogQuery* pagedTimeline() const override;
  VaultItemList shownItems() const override;
  bool flinging() const override;
  bool scrolling() const override;
  bool inPinch() const override;
  bool zoomAnimating() const override;
  bool appBusy() const override;
  quint64 privacyEpoch() const override { return state_.privacyEpoch; }
  int hiddenVisibility() const override { return static_cast<int>(state_.hiddenVisibility); }
  bool mayShowVault() const override;
  void thumbnailChanged(const QString& id) override;
  engine::Future<void> refreshSilently() override { return refresh(true); }
  engine::Future<bool> makeImageThumbBytes(const QString& id, const QByteArray& bytes) override;

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Derivatives;
  friend class Derivatives;

  QCoro::Task<> load(bool silent);
  void startRefresh(bool silent);
  void reloadOtherLevels();
  void onProgressStarted();
  void onProgressFinished(bool success);
  void loadFailed(engine::Gen::Token gen, bool silent, std::exception_ptr error);
  std::shared_ptr<PagedCatalogQuery> pagerFor();
  void closePagedQuery();
  void onTimelinePageLoaded(const VaultItemList& items);
  void onPrivacyChanged();
  void onDerivedMediaChanged();
  void onLifecycle();
  SettingsController* settings() const;
  void computeShownItems();
  void applyLayout();
  void chooseBody();
  // The parts of the constructor: the body area with its stacked bodies,
  // the zoom, the progress line and the scroll aids; the listeners to the
  // privacy, relock, derivative, lifecycle, memory, theme, locale and
  // progress news.
  QWidget* buildBodies();
  void listenToTheApp();
  // Puts the command layer's app bar and body header into the frame.
  void placeLayerViews();
  void clearPageListeners();
  // stillBodies: the bodies that do not scroll themselves (empty, error).
  void setUpScrollAids(QWidget* bodyArea, std::initializer_list<QWidget*> stillBodies);
  void onGalleryScroll();
  void placeScrollAids();

  // ---- GalleryGridModel
  qint64 gridItemCount() const override;
  std::optional<VaultItem> gridItemAt(qint64 index) override;
  std::optional<QImage> gridThumbnail(const VaultItem& item, int width) override;
  std::optional<QColor> gridPlaceholderColor(const QString& id) const override;
  // The sharper picture of a large cell, when decoded; starts its load once per thumbnail epoch.
  std::optional<QImage> gridHiRes(const VaultItem& item);
  bool gridShowsAsMedia(const VaultItem& item) const override;
  GallerySectionList gridSections(int columns) override;
  std::optional<qint64> gridVideoDurationMs(const QString& id) const override;
  void gridScrolled() override;
  void gridLaidOut() override;
  void gridPaintStarted() override;
  void gridContextMenu(qint64 index, QPoint global) override;
  // Selection marks and clicks go to the level's command layer.
  TileMarks gridItemMarks(const QString& id) const override;
  void gridItemClicked(const VaultItem& item, Qt::KeyboardModifiers modifiers, QPoint globalPos) override;
  void gridBackgroundClicked(Qt::KeyboardModifiers modifiers, QPoint globalPos) override;

  // ---- GalleryListHost (gallery_view_modes.cpp)
  bool listFilesSection() const override { return mode_ == GalleryMode::files; }
  QStringList listStoredColumns() const override;
  SortChoice listSort() const override;
  std::optional<SortField> listPendingSort() const override { return pendingSortField_; }
  bool listHeaderBusy() const override { return pendingSortField_ || state_.viewModeSwitching; }
  std::pair<bool, bool> listTimeOrigin() const override;
  void listChooseSort(SortField field) override;
  void listReorderColumn(const QString& moved, const QString& target) override;
  void listShowColumnSettings() override;
  void listLaidOut() override;
  // The item commands of the rows go to the level's command layer.
  void activateItem(const VaultItem& item) override;
  void showItemMenu(const VaultItem& item, QPoint globalAnchor) override;
  void showRowMenu(const VaultItem& item, QPoint globalAnchor) override;
  void renameItem(const VaultItem& item) override;
  void moveItem(const VaultItem& item) override;
  void deleteItem(const VaultItem& item) override;
  bool listSelectMode() const override { return model_->selectMode(); }
  void listItemClicked(const VaultItem& item, Qt::KeyboardModifiers modifiers, QPoint globalPos) override {
    gridItemClicked(item, modifiers, globalPos);
  }
  void listBackgroundClicked(Qt::KeyboardModifiers modifiers, QPoint globalPos) override {
    gridBackgroundClicked(modifiers, globalPos);
  }

  // ---- LibraryLevelView
  QWidget* levelWidget() override { return this; }
  engine::Future<void> reloadLevel(bool silent) override { return refresh(silent); }
  bool showsTimeline() const override { return isTimelineView(); }
  std::vector<QWidget*> itemViewports() const override;
  std::optional<VaultItem> itemAt(QWidget* viewport, QPointF pos) const override;
  engine::Future<std::optional<QString>> pickFolder(QSet<QString> excluded, bool duplicating) override;
  void takeKeyboard() override { requestKeyboardFocus(); }
  void heldItemsChanged() override;
  MediaReuse mediaReuse() override;

  std::shared_ptr<AppVault> vault_;
  GalleryMode mode_;
  engine::Clock& clock_;
  // The jobs the level keeps call this host: it goes after the level.
  std::unique_ptr<Derivatives> derivativeHost_;
  std::unique_ptr<LibraryLevel> model_;
  GalleryScreenState& state_;  // the level's state record, kept by the level
  bool disposed_ = false;

  std::unique_ptr<GalleryThumbnails> thumbs_;
  engine::Debouncer progressLineHold_;
  engine::Debouncer progressLineFade_;

  GalleryTitleBar* titleBar_ = nullptr;
  QVBoxLayout* frame_ = nullptr;
  QWidget* shownAppBar_ = nullptr;      // the title bar or the command layer's app bar
  QWidget* shownBodyHeader_ = nullptr;  // the command layer's view above the body, if any
  QStackedLayout* bodies_ = nullptr;
  QWidget* loadingBody_ = nullptr;
  GalleryErrorView* errorBody_ = nullptr;
  GalleryEmptyView* emptyBody_ = nullptr;
  GalleryGridView* grid_ = nullptr;
  GalleryListView* list_ = nullptr;
  GalleryPathBar* pathBar_ = nullptr;
  std::function<void(int)> goToDepth_;
  GalleryProgressLine* progressLine_ = nullptr;
  std::unique_ptr<GalleryZoomHost> zoomHost_;
  std::unique_ptr<GalleryZoom> zoom_;

  // Page listeners the grid registered on the paged timeline, by page.
  QHash<qint64, quint64> pageListeners_;
  PagedCatalogQuery* listenedQuery_ = nullptr;
  qint64 missedPage_ = -1;  // the page last asked for in this paint
  QPointer<SettingsController> followedSettings_;
  // Thumbnail requests started for the current thumbnail epoch.
  QSet<QString> requested_;
  QSet<QString> hiResRequested_;
  quint64 requestedEpoch_ = 0;

  engine::Subscription privacySub_;
  engine::Subscription relockStep_;  // the relock awaits this level's held deletes
  engine::Subscription derivedSub_;
  engine::Subscription lifecycleSub_;
  engine::Subscription themeSub_;
  std::vector<engine::Subscription> progressSubs_;

  std::unique_ptr<GalleryScrollListener> scrollListener_;
  GalleryJumpChip* jumpChip_ = nullptr;
  GalleryPullToRefresh* pullToRefresh_ = nullptr;
  GalleryScrubber* scrubber_ = nullptr;
  GalleryScrollAnimator* jumpAnimator_ = nullptr;

  QCoro::Task<> saveSort(SortField field);
  std::optional<SortField> pendingSortField_;
  std::unique_ptr<VaultActionFeedback> sortFeedback_;  // created by the first failed save

  QCoro::Task<> switchViewMode(ViewMode mode, bool reload);
  QCoro::Task<> saveColumns(QStringList columns);
  // The item at the centre of the shown grid or list (the first or last at
  // either end); none without items or position.
  std::optional<QString> itemToKeep() const;
  // Puts the item at the centre of the shown grid or list.
  void centreOnItem(const QString& id);
  bool showsList() const;
  // Scrolls the shown grid or list to its end the first time it is laid out
  // with items; a root level made again after an unlock goes back to the
  // place its section's level had instead.
  void jumpToEndOnce();
  // The place of the shown grid or list; none without items or layout.
  std::optional<GalleryPlace> placeInView() const;
  void restorePlace(const GalleryPlace& place);
  // Keeps the place for the root level of the next unlock (at a relock).
  void rememberPlace();
  // A root level outside the hidden tree: its place outlives the level.
  bool keepsPlace() const;
  std::optional<GalleryPlace> placeToRestore_;
  QAbstractScrollArea* contentView() const;
  std::unique_ptr<VaultActionFeedback> viewModeFeedback_;  // created by the first failed save

  std::unique_ptr<GalleryCommandLayer> commands_;
};

// Every level alive now, oldest first.
std::vector<QPointer<GalleryScreen>> liveGalleryLevels();

// Registers the Photos and Files screens with the shell.
void installGalleryScreens();

}  // namespace orlimar
