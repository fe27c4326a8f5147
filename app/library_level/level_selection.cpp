/*
 * Keeps the selected ids of a level together with the anchor, the focus and the select mode, and
 * changes them for clicks, ranges, select-all, marquee and key moves. Ranges and select-all also
 * work over a paged query, as coroutines that fetch ids page by page. Such work carries an intent
 * number; newSelectionIntent raises the number and drops the running wait. After each suspension a
 * coroutine checks that the object still lives, and that its intent is still owned before it
 * replaces the selection. Changes are announced through notify().
 */
#include "library_level/level_selection.h"

#include "vault/paged_catalog.h"

#include <QCoro/QCoroTask>

#include <algorithm>
#include <exception>
#include <memory>

namespace orlimar {
namespace {

// Collects the ids of the visible indexes lo..hi of the query, page by page.
// Answers none when the work is no longer wanted or a read fails (failed is then set, also
// when the walk ended with fewer ids than the range holds).
QCoro::Task<std::optional<SelectionIdSet>> collectRange(PagedCatalogQuery& query, qint64 lo, qint64 hi,
                                                        std::function<bool()> wanted,
                                                        std::function<void(qint64 done)> progress,
                                                        std::shared_ptr<bool> failed = nullptr) {
  // Shared with the page callback, which keeps its own reference to the set.
  auto ids = std::make_shared<SelectionIdSet>();
  ids->reserve(hi - lo + 1);
  try {
    auto visiting = query.readRangeIds(
        lo, hi,
        [ids, progress](const VaultIdList& read) {
          for (const QString& id : *read) ids->insert(id);
          // Counts distinct ids, so an id read twice adds to the progress once.
          if (progress) progress(ids->size());
          return engine::makeReadyFuture();
        },
        wanted);
    co_await visiting;
  } catch (const std::exception&) {
    if (failed) *failed = true;
    co_return std::nullopt;
  }
  // Tested before the count, so that a walk cut short because nobody wants it is not marked as
  // failed.
  if (!wanted()) co_return std::nullopt;
  // Both ends are included: the range 2..5 must give 4 ids.
  if (ids->size() != hi - lo + 1) {
    if (failed) *failed = true;
    co_return std::nullopt;
  }
  co_return std::move(*ids);
}

}  // namespace

void LevelSelection::enterExplicitSelectMode() {
  explicitSelectMode_ = true;
  selectMode_ = true;
  notify();
}

// Makes earlier paged work outdated and returns the number for the new work. It does not notify;
// callers do so with the change that follows.
int LevelSelection::newSelectionIntent() {
  wait_.reset();
  pendingAll_.reset();
  return ++gen_;
}

// Needs both the select-all record and its wait to carry the current intent. While the query is
// still being opened there is no wait yet, so the answer is null.
PendingSelectAll* LevelSelection::loadingAll() {
  if (!pendingAll_ || pendingAll_->gen != gen_ || !wait_ || wait_->gen != gen_) return nullptr;
  return pendingAll_.get();
}

// Answers true when the command is deferred until the select-all has finished. A call with a value
// records it, replacing an earlier one; a call without a value is a paste, which is deferred only
// if a clipboard command was recorded before it. The coroutine of selectAll shares this record and
// returns it with these marks.
bool LevelSelection::holdBackClipboard(std::optional<bool> cut) {
  PendingSelectAll* pending = loadingAll();
  if (!pending) return false;
  if (cut) {
    pending->clipboardCut = cut;
    return true;
  }
  if (!pending->clipboardCut) return false;
  pending->pasteAfter = true;
  return true;
}

void LevelSelection::setFocusId(std::optional<QString> id) {
  if (focus_ == id) return;
  focus_ = std::move(id);
  notify();
}

// Does not start a new intent, so a running wait or select-all stays in place.
void LevelSelection::selectOne(const QString& id) {
  selectMode_ = true;
  selected_.clear();
  selected_.insert(id);
  anchor_ = id;
  focus_ = id;
  notify();
}

void LevelSelection::toggleWithAnchor(const QString& id) {
  newSelectionIntent();
  // If remove finds the id, it was selected and is now off; otherwise insert adds it.
  const bool nowSelected = !selected_.remove(id) && selected_.insert(id);
  if (files_) {
    // With files_, anchor and focus follow the selection: switching B off in {A, B} moves both to
    // A, and switching off the last id clears both. Without it, the anchor goes to the clicked id
    // even when that was switched off, and the focus stays.
    const std::optional<QString> target = nowSelected           ? std::optional(id)
                                          : selected_.isEmpty() ? std::nullopt
                                                                : std::optional(selected_.last());
    anchor_ = target;
    focus_ = target;
  } else {
    anchor_ = id;
  }
  settleSelectMode();
  notify();
}

// The ends may come in either order: positions 7 and 3 select the five ids from 3 to 7. If one end
// is not shown, nothing changes. Anchor and focus are left to the caller.
bool LevelSelection::selectRange(const QString& from, const QString& to, const QStringList& shown) {
  const qsizetype a = shown.indexOf(from);
  const qsizetype b = shown.indexOf(to);
  if (a < 0 || b < 0) return false;
  selectMode_ = true;
  selected_.clear();
  selected_.reserve(std::abs(b - a) + 1);
  for (qsizetype i = std::min(a, b); i <= std::max(a, b); ++i) selected_.insert(shown.at(i));
  notify();
  return true;
}

engine::Future<bool> LevelSelection::selectRange(PagedCatalogQuery& query, const QString& from, const QString& to,
                                                 std::function<bool(int intent)> owns) {
  const int intent = newSelectionIntent();
  // The lambda captures nothing and takes everything as parameters, because a coroutine copies its
  // parameters into its frame, whereas captures would die with the lambda object when this
  // function returns. The query is passed by reference and must outlive the work.
  auto run = [](LevelSelection* self, std::weak_ptr<int> life, PagedCatalogQuery& query, QString from, QString to,
                int intent, std::function<bool(int)> owns) -> QCoro::Task<bool> {
    // The life check comes first, so owns is not called once the selection object is gone.
    const auto wanted = [owns, intent, life] { return !life.expired() && owns(intent); };
    std::optional<qint64> a, b;
    try {
      auto first = query.indexOf(from);
      auto second = query.indexOf(to);
      a = co_await first;
      b = co_await second;
    } catch (const std::exception&) {
      co_return false;
    }
    if (!wanted() || !a || !b) co_return false;
    const qint64 lo = std::min(*a, *b);
    const qint64 hi = std::max(*a, *b);
    auto collecting = collectRange(query, lo, hi, wanted, nullptr);
    std::optional<SelectionIdSet> ids = co_await collecting;
    // A set is returned only if wanted() held at the end of the walk, which covers the life check
    // for the use of self below. On failure the old selection remains.
    if (!ids) co_return false;
    self->selectMode_ = true;
    self->selected_ = std::move(*ids);
    self->notify();
    co_return true;
  };
  return engine::toFuture(run(this, life_, query, from, to, intent, std::move(owns)));
}

void LevelSelection::selectAll(const QStringList& shown) {
  // Outdates running work even if the list is empty; the selection itself is then kept.
  newSelectionIntent();
  if (shown.isEmpty()) return;
  selectMode_ = true;
  selected_ = SelectionIdSet(shown);
  notify();
}

engine::Future<std::optional<PendingSelectAll>> LevelSelection::selectAll(PagedCatalogQuery& query,
                                                                          std::function<bool(int intent)> owns) {
  // A repeated call while ids are loading answers none and leaves the first one running.
  if (loadingAll()) return engine::makeReadyFuture(std::optional<PendingSelectAll>());
  const int intent = newSelectionIntent();
  pendingAll_ = std::make_shared<PendingSelectAll>(PendingSelectAll{.gen = intent});
  auto run = [](LevelSelection* self, std::weak_ptr<int> life, PagedCatalogQuery& query, int intent,
                std::shared_ptr<PendingSelectAll> pending,
                std::function<bool(int)> owns) -> QCoro::Task<std::optional<PendingSelectAll>> {
    const auto wanted = [owns, intent, life] { return !life.expired() && owns(intent); };
    // Ends this select-all however it ended; a newer intent has already dropped it.
    const auto finish = [self, intent, pending] {
      // Compares the record itself, so a select-all started later keeps its own.
      if (self->pendingAll_ == pending) self->pendingAll_.reset();
      self->finishSelectionWait(intent);
    };
    if (!query.isOpen()) {
      bool failed = false;
      try {
        co_await query.open();
      } catch (const std::exception&) {
        failed = true;
      }
      // Must precede everything that touches self, including finish().
      if (life.expired()) co_return std::nullopt;
      if (failed && wanted() && self->loadFailed) self->loadFailed();
      if (failed || !wanted()) {
        finish();
        co_return std::nullopt;
      }
    }
    const qint64 total = query.total();
    // An empty query ends here, before the wait would clear the present selection.
    if (total == 0) {
      finish();
      co_return std::nullopt;
    }
    // Remembered now because the first waitForSelection call clears both; they are put back below
    // if their ids are among those loaded.
    const std::optional<QString> anchor = self->anchor_;
    const std::optional<QString> focus = self->focus_;
    self->waitForSelection(intent, true, 0.0);
    const auto progress = [self, wanted, intent, total](qint64 done) {
      // With 50 of 200 ids read, the wait shows 0.25.
      if (wanted()) self->waitForSelection(intent, true, double(done) / double(total));
    };
    auto failed = std::make_shared<bool>(false);
    auto collecting = collectRange(query, 0, total - 1, wanted, progress, failed);
    std::optional<SelectionIdSet> ids = co_await collecting;
    if (life.expired()) co_return std::nullopt;
    // A read error is reported only while the result is still wanted. The selection cleared at the
    // start of the wait is not restored.
    if (*failed && wanted() && self->loadFailed) self->loadFailed();
    const bool current = ids && wanted();
    if (current) {
      self->selectMode_ = true;
      self->selected_ = std::move(*ids);
      self->anchor_ = anchor && self->selected_.contains(*anchor) ? anchor : std::nullopt;
      self->focus_ = focus && self->selected_.contains(*focus) ? focus : std::nullopt;
    }
    // The wait ends however the walk ended (a newer intent already ended it).
    finish();
    if (!current) co_return std::nullopt;
    self->notify();
    // Returns the record as it is now, with any clipboard command that holdBackClipboard noted
    // during the loading.
    co_return *pending;
  };
  return engine::toFuture(run(this, life_, query, intent, pendingAll_, std::move(owns)));
}

void LevelSelection::exitSelect() {
  // Runs before the state is cleared, so that any selection it still changes is cleared too.
  if (endMarquee) endMarquee();
  newSelectionIntent();
  selectMode_ = false;
  explicitSelectMode_ = false;
  if (forgetClick) forgetClick();
  selected_.clear();
  anchor_.reset();
  focus_.reset();
  notify();
}

// Leaves the select mode and the running intent alone, unlike exitSelect.
void LevelSelection::clearSelectionTargets() {
  selected_.clear();
  anchor_.reset();
  focus_.reset();
  if (forgetClick) forgetClick();
  notify();
}

void LevelSelection::retainSelectionIn(const QStringList& ids) {
  if (selected_.isEmpty() && !anchor_ && !focus_) return;
  // Starts with every id held and strikes out those still present. With a and b selected, focus on
  // c and the list [a, c], only b is left to remove. An empty list removes everything.
  QSet<QString> gone;
  selected_.forEach([&gone](const QString& id) {
    gone.insert(id);
    return true;
  });
  if (focus_) gone.insert(*focus_);
  if (anchor_) gone.insert(*anchor_);
  for (const QString& id : ids) {
    gone.remove(id);
    if (gone.isEmpty()) return;
  }
  removeUnavailableSelection(gone);
}

void LevelSelection::removeUnavailableSelection(const QSet<QString>& gone) {
  // The ids go first, so that the replacements below are chosen from what remains.
  for (const QString& id : gone) selected_.remove(id);
  // The focus is settled before the anchor, which falls back to it. With a, b, c selected, anchor
  // a, focus c, and a and c gone, both end on b.
  if (focus_ && gone.contains(*focus_)) focus_ = selected_.isEmpty() ? std::nullopt : std::optional(selected_.last());
  if (anchor_ && gone.contains(*anchor_))
    anchor_ = focus_ ? focus_ : selected_.isEmpty() ? std::nullopt : std::optional(selected_.first());
  if (dropGone) dropGone(gone);
  settleSelectMode();
  notify();
}

void LevelSelection::waitForSelection(int intent, bool keepToolbar, std::optional<double> progress) {
  // A further call for the same intent only updates the progress; the first call also clears the
  // old selection.
  const bool same = wait_ && wait_->gen == intent;
  wait_ = SelectionWait{intent, progress};
  if (same) {
    notify();
    return;
  }
  if (keepToolbar) {
    selected_.clear();
    anchor_.reset();
    focus_.reset();
    if (forgetClick) forgetClick();
    selectMode_ = true;
    notify();
  } else {
    // The result is ignored because the wait itself is new and has to be announced even if the
    // selection was already empty.
    applyHits({}, {});
    notify();
  }
}

void LevelSelection::finishSelectionWait(int intent) {
  // An outdated intent cannot end a newer wait: with wait and current intent both at 6, a call
  // with 5 does nothing.
  if (!wait_ || (wait_->gen != intent && intent != gen_)) return;
  wait_.reset();
  notify();
}

void LevelSelection::applyMarqueeHits(const QStringList& hits, const SelectionIdSet& base) {
  if (applyHits(hits, base)) notify();
}

// The new selection is base plus hits: base {a} with hits [c, d] gives a, c, d, with anchor c and
// focus d. Without hits, anchor and focus stay if they are in base, and otherwise go to the first
// and last id of base. Returns false if nothing changed, which spares the caller a notification.
bool LevelSelection::applyHits(const QStringList& hits, const SelectionIdSet& base) {
  SelectionIdSet next = base;
  for (const QString& id : hits) next.insert(id);
  std::optional<QString> anchor, focus;
  if (!hits.isEmpty()) {
    anchor = hits.front();
    focus = hits.back();
  } else {
    anchor = anchor_ && base.contains(*anchor_) ? anchor_ : next.isEmpty() ? std::nullopt : std::optional(next.first());
    focus = focus_ && base.contains(*focus_) ? focus_ : next.isEmpty() ? std::nullopt : std::optional(next.last());
  }
  if (next.sameIds(selected_) && anchor == anchor_ && focus == focus_) return false;
  selected_ = std::move(next);
  settleSelectMode();
  anchor_ = anchor;
  focus_ = focus;
  return true;
}

// With files_, select mode alone is not enough; it must have been entered explicitly.
bool LevelSelection::selectionToolbarActive() const { return selectMode_ && (!files_ || explicitSelectMode_); }

QStringList LevelSelection::keyboardTargetIds() const {
  if (!selected_.isEmpty()) return selected_.toList();
  // Without a selection the focused id stands in for it, but not with files_.
  if (!files_ && focus_) return {*focus_};
  return {};
}

std::optional<VaultItem> LevelSelection::focusOrSelected(const std::vector<VaultItem>& shown) const {
  if (shown.empty()) return std::nullopt;
  std::optional<QString> candidate = focus_;
  // The focus counts if it is part of the selection; otherwise the first selected id is taken.
  // With nothing selected, the focus counts only without files_. An id that is not in shown gives
  // none.
  if (selected_.isEmpty()) {
    if (files_) candidate.reset();
  } else if (!candidate || !selected_.contains(*candidate)) {
    candidate = selected_.first();
  }
  if (!candidate) return std::nullopt;
  const auto it =
      std::find_if(shown.begin(), shown.end(), [&](const VaultItem& item) { return item.id == *candidate; });
  return it == shown.end() ? std::nullopt : std::optional(*it);
}

QString LevelSelection::commitKeyMove(SelectionIdSet ids, bool backwards) {
  // Both ends are read before the set is moved away, and the set must hold at least one id. For a
  // to d, a forward move puts the focus on d and the anchor on a; a backward move swaps them.
  const QString first = ids.first();
  const QString last = ids.last();
  selected_ = std::move(ids);
  selectMode_ = true;
  focus_ = backwards ? first : last;
  anchor_ = backwards ? last : first;
  notify();
  return *focus_;
}

}  // namespace orlimar
