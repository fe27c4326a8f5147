#pragma once

// The keyboard of a level: the key map and type-ahead, focus movement and reveal, and moves
// over the paged timeline.
//
// The map sits on the level's content (the grid or the list) and on the level itself, so keys
// that other children of the level leave alone (the search field) still reach it:
//
//   Escape, Ctrl+A, Ctrl+C, Ctrl+X, Ctrl+V, Ctrl+Z, Ctrl+Shift+Z, Ctrl+F, Ctrl+Down, Space, F2,
//   arrows, Home, End, Page Up, Page Down (Shift extends the selection),
//   Files: Delete / Ctrl+Backspace, Ctrl+O, Ctrl+I, Return starts the rename;
//   Photos: Delete, Backspace, Return.
//
// Only Escape and Ctrl+F act while the content does not have the keyboard focus; letters typed
// on the content jump to the next item whose name starts with them. UI thread only.

#include "engine/async/debouncer.h"
#include "engine/async/future.h"
#include "gallery/sectioned_extent.h"
#include "library_level/selection_ids.h"

#include <QPointer>
#include <QString>
#include <QVariantAnimation>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QKeyEvent;
class QObject;

namespace orlimar {

class GalleryCommands;
class PagedCatalogQuery;

// Where an Up (dy −1) or Down (dy 1) key moves the focus from index i in a grid of `columns`
// columns whose items fall into `groups` (date sections; none: one group of all `count` items).
// Columns are counted from the first cell of a group's first row, lead cells included: the
// flat grid, or the group that holds lead.index, starts lead.count mod columns cells early.
// Past the last row of a group the move lands in the neighbouring group (its first row going
// down, its last row going up) at the same column, or on the last item of a shorter row; past
// the first or last group the focus stays. i < 0 (no focus) gives 0.
qint64 galleryGridRowMove(qint64 i, qint64 count, int columns, int dy, const std::vector<GallerySection>& groups,
                          bool grouped, GalleryLeadPad lead);

class GalleryKeyboard {
 public:
  static constexpr std::chrono::milliseconds kTypeAheadReset{800};
  // How long a partly shown item takes to glide to the middle (at once with reduced motion).
  static constexpr std::chrono::milliseconds kRevealDuration{200};

  // A key move: (current index or −1, item count) → target index, clamped by the caller.
  using Movement = std::function<qint64(qint64 current, qint64 count)>;

  explicit GalleryKeyboard(GalleryCommands& commands);
  ~GalleryKeyboard();
  GalleryKeyboard(const GalleryKeyboard&) = delete;
  GalleryKeyboard& operator=(const GalleryKeyboard&) = delete;

  // Selects exactly id and reveals it.
  void setFocus(const QString& id);
  // Reveals the item after the next layout while it is still the focused (or renamed) item.
  void scrollToFocus(const QString& id);
  // Scrolls the shown grid or list so the item shows: nothing when it is fully visible, else its
  // row comes to the middle (gliding there when it was partly shown). afterLayout: once the level has laid out its
  // change; knownIndex: the item's position when the caller knows it (the paged timeline). Only while isCurrent.
  void revealGalleryItem(const QString& id, std::function<bool()> isCurrent, bool afterLayout = false,
                         std::optional<qint64> knownIndex = std::nullopt);

  // ---- the key map
  // Runs the binding of a key pressed on the level; answers whether it was handled.
  // contentFocused: the level's content holds the keyboard focus.
  bool handleKey(const QKeyEvent& event, bool contentFocused);
  // Whether handleKey would act on the key (a shortcut of the window must not take it).
  bool wantsKey(const QKeyEvent& event, bool contentFocused);

  // ---- the keyboard commands
  // Opens the focused (or selected) item.
  void openFocus();
  // Starts the rename of the focused (or the one selected) item; false when there is none.
  bool renameFocus();
  // The properties of the focused (or the one selected) item; nothing with several selected.
  void showFocusedProperties();
  // The menu key: the item menu of the focused (or the one selected) item at
  // its tile; false, showing nothing, when there is no such item.
  bool showFocusedMenu();
  // Soft-deletes the keyboard targets.
  void deleteShortcut();
  // Takes back the soft delete still in its undo window.
  void undoSoftDelete();
  // Escape: cancels the rename, the selection or the search, in that order.
  void cancelFromKeyboard(bool contentFocused);

  // ---- type-ahead
  // Adds a typed character and focuses the next item whose name starts with the typed text.
  void typeJump(const QString& character);
  const QString& typeAhead() const { return typeAhead_; }

  // ---- focus movement
  // Arrow keys: dx, dy are −1, 0 or 1.
  engine::Future<void> moveFocus(int dx, int dy, bool extend = false);
  // Home (−2), End (2), Page Up (−1), Page Down (1).
  engine::Future<void> pageMove(int step, bool extend = false);
  // Items in one page of the shown grid or list.
  qint64 pageStep() const;
  // Applies a movement to focus, anchor and selection (the paged timeline loads what it needs).
  engine::Future<void> moveByKey(Movement movement, bool extend, bool absolute = false);
  // Whether a key move on the paged timeline still runs.
  bool keyMovePending() const { return pending_.has_value(); }

 private:
  class KeyFilter;
  class SearchSwipe;
  struct Binding;
  struct PendingKeyMove {
    int intent = 0;
    std::weak_ptr<PagedCatalogQuery> query;
    quint64 revision = 0;
    engine::Future<qint64> anchor;
    engine::Future<qint64> target;
  };

  std::vector<Binding> bindings() const;
  // Where a key move starts when nothing is focused: the first item wholly in
  // view (else the first one partly in view); none without a laid-out body.
  std::optional<qint64> firstVisibleIndex() const;
  std::function<void()> actionFor(const QKeyEvent& event, bool contentFocused);
  std::function<void()> contentKeyAction(const QKeyEvent& event);
  bool interactive() const;
  bool renaming() const;
  bool canRenameFocus() const;
  QString commitKeyMove(SelectionIdSet ids, bool backwards);
  QCoro::Task<> timelineMove(std::shared_ptr<PagedCatalogQuery> query, Movement movement, bool absolute, bool extend);
  QCoro::Task<> timelineMoveSteps(std::shared_ptr<PagedCatalogQuery> query, int intent, quint64 revision,
                                  engine::Future<qint64> anchor, engine::Future<qint64> target,
                                  std::function<bool()> owns);
  void revealNow(const QString& id, const std::function<bool()>& isCurrent, std::optional<qint64> knownIndex);

  GalleryCommands& commands_;
  std::unique_ptr<KeyFilter> filter_;
  std::unique_ptr<SearchSwipe> swipe_;
  QString typeAhead_;
  engine::Debouncer typeAheadReset_;
  std::optional<PendingKeyMove> pending_;
  QPointer<QVariantAnimation> revealAnimation_;
  // Expires with the keyboard: work still loading checks it after each wait.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// Reads the ids of the visible indexes from..to of the query, from loaded pages first and then
// loading the rest in order (progress: the share read so far). Stops early when isCurrent
// answers false and then answers what it has; fails when the range cannot be read whole.
engine::Future<SelectionIdSet> readSelectionRange(PagedCatalogQuery& query, qint64 from, qint64 to,
                                                  std::function<bool()> isCurrent,
                                                  std::function<void(double progress)> progress);

}  // namespace orlimar
