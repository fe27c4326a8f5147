#pragma once

// The selection of one library level: select mode, the ordered set of
// selected ids, the anchor of range selection, the keyboard focus, and the
// intent counter that lets a newer selection action silently supersede
// asynchronous work still loading pages of the paged timeline.
//
//   LevelSelection& selection = level.selection();   // the level keeps it
//   selection.changed = [this] { rebuild(); };
//   selection.toggleWithAnchor(id);                       // Ctrl-click
//   co_await selection.selectRange(anchor, id, shownIds);  // Shift-click
//
// Every mutation calls `changed` once; nothing is called when an operation
// changes nothing. UI thread only.

#include "library_level/selection_ids.h"
#include "engine/async/future.h"
#include "vault/bridge/bridge_records.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orlimar {

class PagedCatalogQuery;

// The indicator shown while an asynchronous selection of intent `gen` waits
// for pages; progress from 0 to 1, none while indeterminate.
struct SelectionWait {
  int gen = 0;
  std::optional<double> progress;
  friend bool operator==(const SelectionWait&, const SelectionWait&) = default;
};

// A paged select-all while its ids load, and the clipboard commands held back until the
// selection is complete.
struct PendingSelectAll {
  int gen = 0;
  std::optional<bool> clipboardCut;  // a copy (false) or cut (true) asked for meanwhile
  bool pasteAfter = false;           // a paste asked for after that copy or cut
};

class LevelSelection {
 public:
  // `files`: the level belongs to the Files section (else to Photos).
  explicit LevelSelection(bool files) : files_(files) {}
  // Work still loading pages ends quietly when the selection goes away.
  LevelSelection(const LevelSelection&) = delete;
  LevelSelection& operator=(const LevelSelection&) = delete;

  // The level updates after every change.
  std::function<void()> changed;
  // The level forgets the last click (double-click memory).
  std::function<void()> forgetClick;
  // The level ends a running marquee without applying it.
  std::function<void()> endMarquee;
  // The level drops ids that are gone from its last click and from what a
  // running marquee keeps.
  std::function<void(const QSet<QString>& gone)> dropGone;
  // The level reports that a paged select-all could not read its ids.
  std::function<void()> loadFailed;

  bool files() const { return files_; }
  bool selectMode() const { return selectMode_; }
  bool explicitSelectMode() const { return explicitSelectMode_; }
  // The explicit select command of the Files menus: select mode survives an
  // empty selection and plain clicks toggle.
  void enterExplicitSelectMode();
  const SelectionIdSet& selected() const { return selected_; }
  const std::optional<QString>& anchorId() const { return anchor_; }
  const std::optional<QString>& focusId() const { return focus_; }
  int selectionGen() const { return gen_; }
  const std::optional<SelectionWait>& selectionWait() const { return wait_; }

  // The paged select-all that is loading now (its intent is current and
  // shown by the wait indicator), else null. Copy, cut and paste asked for
  // meanwhile are recorded on it.
  PendingSelectAll* loadingAll();
  // While a paged select-all loads, a copy or cut (cut given) is held back until the selection
  // is complete, and so is a paste asked for after one (cut none); answers whether it was held
  // back.
  bool holdBackClipboard(std::optional<bool> cut);
  // A new selection intent: the wait indicator goes, a loading select-all
  // is dropped; work under older intents ends without writing.
  int newSelectionIntent();
  // A new intent that keeps the wait indicator (the marquee's timeline hits
  // take one on every move).
  int raiseIntent() { return ++gen_; }

  // Moves the keyboard focus alone (the moving end of a Shift-click range).
  void setFocusId(std::optional<QString> id);
  // Select mode on; exactly {id}; anchor and focus on it.
  void selectOne(const QString& id);
  // Adds or removes id (under a new intent). Files: anchor and focus on id
  // when now selected, else on the last selected id. Photos: the anchor on
  // id, the focus stays.
  void toggleWithAnchor(const QString& id);
  // Every id of `shown` between from and to, both included, in list order;
  // nothing when either is not shown. Anchor and focus stay.
  bool selectRange(const QString& from, const QString& to, const QStringList& shown);
  // The same over the paged timeline, loading pages as needed, under a new
  // intent. `owns(intent)` tells after each wait whether the level still
  // owns the work (the intent is current, the query unchanged); any failure
  // or a lost ownership changes nothing. The query must outlive the work.
  // Answers whether the selection was replaced.
  engine::Future<bool> selectRange(PagedCatalogQuery& query, const QString& from, const QString& to,
                                   std::function<bool(int intent)> owns);
  // Every shown id, under a new intent (nothing when none is shown).
  void selectAll(const QStringList& shown);
  // Every item of the paged timeline, with the wait indicator's progress
  // while pages load; `owns` as for selectRange. Ignored while another one
  // loads. Anchor and focus stay when they are among the ids. Answers the
  // select-all once applied, with the commands held back meanwhile; none
  // when it was ignored, lost or failed (a failed read of a current one
  // calls loadFailed).
  engine::Future<std::optional<PendingSelectAll>> selectAll(PagedCatalogQuery& query,
                                                            std::function<bool(int intent)> owns);

  // Leaves select mode: the marquee ends, a new intent, the selection,
  // anchor, focus and the last click are forgotten.
  void exitSelect();
  // Clears selection, anchor, focus and the last click; select mode stays.
  void clearSelectionTargets();
  // Keeps the selection to what a newly loaded list still holds.
  void retainSelectionIn(const QStringList& ids);
  void removeUnavailableSelection(const QSet<QString>& gone);

  // Shows the wait indicator for the intent. A new intent empties the
  // selection (keepToolbar: keeps select mode on).
  void waitForSelection(int intent, bool keepToolbar = false, std::optional<double> progress = std::nullopt);
  void finishSelectionWait(int intent);
  // The selection becomes base followed by the hits not in it; the anchor
  // goes to the first hit and the focus to the last.
  void applyMarqueeHits(const QStringList& hits, const SelectionIdSet& base);

  // Files: select mode with the explicit command; Photos: select mode.
  bool selectionToolbarActive() const;
  // What Delete and the clipboard act on.
  QStringList keyboardTargetIds() const;
  // The item keyboard commands act on.
  std::optional<VaultItem> focusOrSelected(const std::vector<VaultItem>& shown) const;
  // A keyboard move: the selection becomes ids (in order) and select mode turns on; the focus
  // goes to the first id when backwards, else to the last, the anchor to the other end.
  // Answers the focus.
  QString commitKeyMove(SelectionIdSet ids, bool backwards);

 private:
  bool applyHits(const QStringList& hits, const SelectionIdSet& base);
  void settleSelectMode() { selectMode_ = explicitSelectMode_ || !selected_.isEmpty(); }
  void notify() {
    if (changed) changed();
  }

  bool files_;
  bool selectMode_ = false;
  bool explicitSelectMode_ = false;
  SelectionIdSet selected_;
  std::optional<QString> anchor_;
  std::optional<QString> focus_;
  int gen_ = 0;
  std::optional<SelectionWait> wait_;
  std::shared_ptr<PendingSelectAll> pendingAll_;
  // Expires with the selection: asynchronous work checks it after each wait.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace orlimar
