#pragma once

// One level of the library as data, apart from the screen that shows it:
// which section and folder it lists, its listing, the soft deletes it holds,
// the flags of the runs on it (import, copy), the import generation and the
// handle of its thumbnail and preview jobs. Import, the level's commands and
// the viewer talk to the level; the screen that shows it (GalleryScreen)
// redraws on its signals and serves, through LibraryLevelView, what needs
// the widget: loading, the view mode, the item at a point, the folder picker
// and a parent for dialogs and snacks. The level keeps its selection and the
// soft deletes it holds for undo; its command layer (LibraryLevelCommands)
// adds what needs widgets: the undo bar that commits a held delete, and the
// inline rename of a folder tile.
//
//   LibraryLevel& level = screen.model();
//   level.setImporting(true);                 // the screen redraws
//   co_await level.refresh(/*silent*/ true);
//   co_await level.renameItem(item, name);    // the vault's write, then a reload
//   co_await level.holdSoftDelete(ids);       // hidden at once; undoSoftDelete(ids) brings them back
//
// UI thread only.

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "engine/async/gen.h"
#include "library_level/level_selection.h"
#include "security/hidden_items.h"
#include "shell/feedback/app_busy.h"
#include "vault/media/derivative_jobs.h"
#include "vault/media/media_reuse.h"
#include "vault/paged_catalog.h"

#include <QHash>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace orlimar {

class AppVault;

// One folder on the way from the root to a level.
struct GalleryFolderEntry {
  QString id;
  QString name;
};

// What the level knows of its items and runs. The screen's drawing state
// (layout, scrolling, memos, the progress line) extends it.
struct LibraryLevelState {
  virtual ~LibraryLevelState() = default;

  // ---- listing and loading
  VaultItemList items;  // the filtered listing; empty on the paged timeline
  bool loading = true;  // no load applied yet, or a non-silent load runs
  bool initialLoadStarted = false;
  std::shared_ptr<PagedCatalogQuery> pagedQuery;
  VaultItemList shownItems;  // sorted, filtered, pending deletes left out
  engine::Gen loadGen;
  engine::Gen::Token appliedLoadGen = 0;
  // The generation of a load that failed while it was the newest, when the
  // level has nothing better to show; none once a load is applied.
  std::optional<engine::Gen::Token> failedLoadGen;
  quint64 privacyEpoch = 0;
  HiddenVisibility hiddenVisibility = HiddenVisibility::exclude;

  // ---- selection, search, soft deletes and runs
  bool searching = false;
  VaultItemList searchResults;     // in search order; shown while search results replace the listing
  QSet<QString> pendingDeleteIds;  // soft deletes not yet committed
  QHash<QString, engine::Future<void>> deleteOperations;  // one per id in flight
  bool importing = false;
  bool copying = false;

  // ---- view modes
  bool viewModeSwitching = false;  // a switch or its retry runs
  // The load generation of a reload after a switch that failed; cleared
  // when a load is applied.
  std::optional<engine::Gen::Token> viewModeFailedGen;
};

// What the screen showing a level does for it.
class LibraryLevelView {
 public:
  virtual ~LibraryLevelView() = default;
  // The widget the level's dialogs, sheets and snacks open over.
  virtual QWidget* levelWidget() = 0;
  // Loads the items (silent: without the loading state); completes when the
  // load is applied or dropped, fails with the load's failure.
  virtual engine::Future<void> reloadLevel(bool silent) = 0;
  // The root level of a section whose view mode is the timeline.
  virtual bool showsTimeline() const = 0;
  // The widgets that show the items (grid, list): drags start and drop there.
  virtual std::vector<QWidget*> itemViewports() const { return {}; }
  // The item shown at pos of one of itemViewports(), if any.
  virtual std::optional<VaultItem> itemAt(QWidget* viewport, QPointF pos) const {
    (void)viewport;
    (void)pos;
    return std::nullopt;
  }
  // Lets the user pick a folder of the vault, never one of excluded: for a
  // move from the level's folder on, for a duplicate from the library root.
  // None when nothing was chosen.
  virtual engine::Future<std::optional<QString>> pickFolder(QSet<QString> excluded, bool duplicating) {
    (void)excluded;
    (void)duplicating;
    return engine::makeReadyFuture(std::optional<QString>());
  }
  // Gives the keyboard to the level's items.
  virtual void takeKeyboard() {}
  // The caches of thumbnails and display bytes the view lends to screens
  // opened over it (the viewer, the map); nothing without them.
  virtual MediaReuse mediaReuse() { return {}; }
  // Items were held out of the listing for a soft delete or came back:
  // what the view keeps of their places goes (before the level redraws).
  virtual void heldItemsChanged() {}
};

// What the level's command layer adds to its selection and soft deletes:
// the undo bar of a held soft delete and the inline rename of a tile.
// Without one nothing is held (a held delete would never be committed).
class LibraryLevelCommands {
 public:
  virtual ~LibraryLevelCommands() = default;
  // The level now holds ids (LibraryLevel::holdSoftDelete): the undo bar
  // shows, and its items are deleted when it goes without Undo.
  virtual void softDeleteHeld(const QStringList& ids) { (void)ids; }
  // Held ids came back without the undo bar (undoHeldSoftDelete): the bar
  // goes and the undo is confirmed.
  virtual void softDeleteUndone(const QStringList& ids) { (void)ids; }
  // Starts the inline rename of a folder tile of the level.
  virtual void beginFolderRename(const QString& id, const QString& name) {
    (void)id;
    (void)name;
  }
  virtual bool renaming() const { return false; }
};

class LibraryLevel final : public QObject {
  Q_OBJECT

 public:
  // Id lookups go to the vault in chunks of this size.
  static constexpr std::size_t kLookupChunk = 512;

  // state: the record to keep, by default a plain one; the screen passes its
  // own extension of it.
  LibraryLevel(std::shared_ptr<AppVault> vault, GalleryMode mode, HiddenVisibility hiddenVisibility,
               std::vector<GalleryFolderEntry> folderPath, bool insideHiddenFolder, engine::Clock& clock,
               std::unique_ptr<LibraryLevelState> state = {});
  ~LibraryLevel() override;

  // ---- what the level lists
  std::shared_ptr<AppVault> vault() const { return vault_; }
  GalleryMode mode() const { return mode_; }
  const std::vector<GalleryFolderEntry>& folderPath() const { return folderPath_; }
  engine::Clock& clock() const { return clock_; }
  bool isRoot() const { return folderPath_.empty(); }
  // The folder the level lists; empty at the root.
  QString parentId() const;
  // Inside a folder whose name starts with a dot, or opened from the hidden items.
  bool insideHiddenTree() const;
  uint8_t hiddenModeValue() const { return hiddenModeOf(state_->hiddenVisibility); }
  // The hidden mode of name searches and of import's duplicate checks:
  // "only" inside a hidden tree searches like "include".
  uint8_t nameSearchHiddenModeValue() const;
  bool isTimelineView() const;

  LibraryLevelState& state() { return *state_; }
  const LibraryLevelState& state() const { return *state_; }

  // ---- lifetime
  bool isDisposed() const { return disposed_; }
  // Moves on when the level is disposed: derivative work of an older value is dropped.
  quint64 importGeneration() const { return importGeneration_; }
  // Marks the level gone; its runs stop touching it.
  void dispose();

  // ---- the thumbnail and preview jobs of what comes in
  DerivativeJobs& derivatives() { return *derivatives_; }
  void setDerivatives(std::unique_ptr<DerivativeJobs> jobs);

  // ---- the view
  void setView(LibraryLevelView* view) { view_ = view; }
  // The widget showing the level; null without one.
  QWidget* widget() const;
  // What the view answers for the level (nothing without one).
  std::vector<QWidget*> itemViewports() const;
  std::optional<VaultItem> itemAt(QWidget* viewport, QPointF pos) const;
  // The folder picker (see LibraryLevelView::pickFolder); the keyboard comes back to the level
  // when it closes.
  engine::Future<std::optional<QString>> pickFolder(QSet<QString> excluded, bool duplicating = false);
  // A dialog, picker or sheet opened from the level closed (chosen or cancelled): the keyboard
  // goes back to the level's items, so that its keys work without a click.
  void returnKeyboard();
  // What the view lends of its caches (see LibraryLevelView::mediaReuse).
  MediaReuse mediaReuse() const;
  // Tells the view that items left or came back for a soft delete.
  void heldItemsChanged();
  // The widget is shown and takes input.
  bool interactive() const;
  // The level may show the vault's items: not disposed, its vault the open
  // one, unlocked and not privacy-locked.
  bool mayShowVault() const;

  // ---- selection
  LevelSelection& selection() { return selection_; }
  const LevelSelection& selection() const { return selection_; }
  bool selectMode() const { return !disposed_ && selection_.selectMode(); }
  QStringList selectedIds() const { return selection_.selected().toList(); }
  // Leaves select mode (the selection goes with it); the keyboard comes back
  // to the level's items after the next frame unless a rename or a new
  // selection took over meanwhile.
  void exitSelection();
  // The same, only while select mode is on.
  void endSelection();
  // A copy or cut that a loading select-all holds back is still to come:
  // a paste now would take the old clipboard.
  bool clipboardHeldBack() { return selection_.holdBackClipboard(std::nullopt); }

  // ---- soft deletes held for undo
  // An id is listed, then held (in state().pendingDeleteIds, left out of the
  // listing and of the paged query; undo brings it back), then deleting (an
  // entry of state().deleteOperations: undo no longer applies), then gone.
  //
  // Holds ids: select mode ends and the ids leave the listing at once.
  // Answers whether they are held; when the paged query cannot leave them
  // out nothing is held, the level redraws and says so. A level disposed meanwhile
  // keeps them held (its disposal deletes them).
  engine::Future<bool> holdSoftDelete(QStringList ids);
  // The ids of the newest soft delete.
  const QStringList& lastSoftDelete() const { return lastSoftDelete_; }
  // Brings back those of ids that are held and not yet being deleted;
  // answers them (the caller redraws).
  QStringList undoSoftDelete(const QStringList& ids);
  // Holds ids without the question and with the command layer's undo bar;
  // answers whether they are now held.
  engine::Future<bool> softDeleteWithoutAsking(QStringList ids);
  // Brings back the newest soft delete while any of it is still held,
  // closing its undo bar; answers whether it did.
  bool undoHeldSoftDelete();

  // Deletes every held id at once, for a level without a command layer
  // (whose undo bar commits them otherwise): each id's delete starts once,
  // a failed one is reported, and when all ended the ids leave the held
  // set, the level redraws and reloads silently (showing again what
  // failed).
  engine::Future<void> commitHeldDeletes();
  // Starts the delete of every held id not yet being deleted, also on a
  // disposed level (its disposal commits what it holds).
  void startHeldDeletes();

  // ---- folder rename (see LibraryLevelCommands)
  void setCommands(LibraryLevelCommands* commands) { commands_ = commands; }
  void beginFolderRename(const QString& id, const QString& name) {
    if (commands_) commands_->beginFolderRename(id, name);
  }
  bool renaming() const { return commands_ && commands_->renaming(); }

  // ---- every level
  // The levels alive now, oldest first.
  static std::vector<QPointer<LibraryLevel>> live();
  // The level a widget shows; null when it shows none.
  static LibraryLevel* shownBy(const QWidget* widget);

  // ---- runs
  void setImporting(bool importing);
  void setCopying(bool copying);
  // True, after the busy snack, when a library operation must not start now.
  bool blockIfBusy();
  // The progress line of a run starts and ends (success: filled first).
  void startProgressLine() { emit progressStarted(); }
  void finishProgressLine(bool success) { emit progressFinished(success); }

  // ---- items
  // A load that took gen, epoch and visibility when it started is superseded:
  // the level is disposed, a newer load was applied, or the privacy epoch or
  // the hidden visibility moved on.
  bool superseded(engine::Gen::Token gen, quint64 epoch, HiddenVisibility visibility) const {
    return disposed_ || gen < state_->appliedLoadGen || epoch != state_->privacyEpoch ||
           visibility != state_->hiddenVisibility;
  }
  // Loads the items (see LibraryLevelView::reloadLevel); ready at once without a view.
  engine::Future<void> refresh(bool silent = false);
  // The state changed: whoever shows the level redraws.
  void rebuild() { emit changed(); }
  // The vault's items changed through this level: every other level of
  // the vault reloads.
  void announceCatalogChange() { emit catalogChangedHere(); }
  // The level's items as the vault has them now, by id, read in chunks of
  // kLookupChunk; ids the vault no longer returns (or hides from the
  // level's hidden mode) are absent. Stops before a chunk when canContinue
  // answers false.
  engine::Future<QHash<QString, VaultItem>> catalogItemsByIds(QStringList ids, std::function<bool()> canContinue = {});
  // Renames an item without a field (the viewer's rename): answers whether
  // the vault took the new name; the level then reloads silently. Blank,
  // unchanged and refused names write nothing.
  engine::Future<bool> renameItem(const VaultItem& item, const QString& name);

 signals:
  void changed();
  void progressStarted();
  void progressFinished(bool success);
  void catalogChangedHere();

 private:
  std::shared_ptr<AppVault> vault_;
  GalleryMode mode_;
  std::vector<GalleryFolderEntry> folderPath_;
  bool insideHiddenFolder_;
  engine::Clock& clock_;
  std::unique_ptr<LibraryLevelState> state_;
  std::unique_ptr<DerivativeJobs> derivatives_;
  LibraryLevelView* view_ = nullptr;
  LibraryLevelCommands* commands_ = nullptr;
  LevelSelection selection_;
  QStringList lastSoftDelete_;
  bool disposed_ = false;
  quint64 importGeneration_ = 1;
};

// The level is alive and not disposed.
bool levelMounted(const QPointer<LibraryLevel>& level);

// The check that work on a level's items may still go on: true while the vault session of the
// level is the one of when it was taken (no relock, no revoke-all), the application is not
// privacy-locked and, inside a hidden scope that shows hidden items, hidden access still
// holds. Clipboards, drags and paged selections take it when they start. UI thread only.
std::function<bool()> captureFileAccess(const LibraryLevel& level);

}  // namespace orlimar
