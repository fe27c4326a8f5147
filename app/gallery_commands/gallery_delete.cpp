/*
 * Deletes items in two stages, so that a deletion can be undone for a while. After the question
 * the ids are held as pending in the level's state and an undo bar goes up; when the bar closes
 * without an undo, or its time runs out, the ids still pending are deleted and the level is
 * refreshed. Two collections in the level's state carry this: pendingDeleteIds, and
 * deleteOperations with the deletion started for each id, which keeps a second caller from
 * starting another. One batch is current at a time. Flushing and disposal skip the wait and delete
 * whatever is pending.
 */
#include "gallery_commands/gallery_delete.h"

#include "engine/async/spawn.h"
#include "gallery/gallery_screen.h"
#include "vault/bridge/native_handles.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_selection_control.h"
#include "gallery_commands/visual_search_port.h"
#include "l10n/texts.h"
#include "settings/diag.h"
#include "shell/dialogs/dialogs.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/undo_bar.h"
#include "shell/kit/human_format.h"
#include "shell/kit/kit_glyphs.h"

#include <QPointer>

namespace orlimar {

// One confirmed soft delete while its undo bar is up.
struct GalleryDelete::Batch {
  QStringList ids;
  // Stays a default handle when the level has no messenger, which is why isValid() is tested
  // before it is closed.
  SnackBarHandle bar;
  engine::TimerHandle timer;
  bool armed = true;  // closing the bar commits
  // Set by the first finishBatch call; the bar's close and the timer can both lead there, and the
  // later one then does nothing.
  bool finished = false;
};

GalleryDelete::GalleryDelete(GalleryCommands& commands) : commands_(commands) {}

GalleryDelete::~GalleryDelete() = default;

// After a wait, test the guard before calling this: it reads members of this object and of the
// level, which may both be gone.
bool GalleryDelete::mounted() const { return !disposed_ && !commands_.level().isDisposed(); }

engine::Future<void> GalleryDelete::softDelete(QStringList ids) {
  return engine::toFuture(runSoftDelete(std::move(ids)));
}

engine::Future<bool> GalleryDelete::deleteOne(const VaultItem& item) { return engine::toFuture(runDeleteOne(item.id)); }

// softDelete reports no result, so the answer is read from the pending ids: true while the item is
// held for deletion, false when the user declined. The id is taken by value because the caller's
// item need not outlive the first wait.
QCoro::Task<bool> GalleryDelete::runDeleteOne(QString id) {
  const engine::Guard guard(&commands_.level());
  const auto deleting = softDelete({id});
  co_await deleting;
  co_return guard&& mounted() && commands_.level().state().pendingDeleteIds.contains(id);
}

// Ends without a change for an empty list, a disposed or busy level, or a declined question.
QCoro::Task<> GalleryDelete::runSoftDelete(QStringList ids) {
  GalleryScreen& level = commands_.level();
  const engine::Guard guard(&level);
  if (ids.isEmpty() || !mounted() || level.blockIfBusy()) co_return;
  const QStringList frozen = ids;
  const qint64 n = frozen.size();
  const AppLocalizations& t = AppLocalizations::current();

  QString message;
  if (n == 1) {
    // The question names the item, also when the level does not list it (the paged timeline).
    std::optional<QString> name;
    // Only a single item is named, so the listing is searched first and the catalog is asked only
    // when the item is not in it.
    for (const VaultItem& item : *level.shownItems())
      if (item.id == frozen.front()) name = item.name;
    if (!name) {
      QHash<QString, VaultItem> found;
      try {
        found = co_await level.model().catalogItemsByIds(frozen);
      } catch (...) {}  // an unread item is left alone: nothing is deleted
      if (!guard || !mounted()) co_return;
      if (!found.contains(frozen.front())) co_return;  // gone already: nothing to delete
      name = found.value(frozen.front()).name;
    }
    message = t.deleteConfirm(displayedName(*name));
  } else {
    message = t.deleteConfirmMany();
  }
  VaultConfirmOptions options;
  options.cancelLabel = t.cancel();
  options.danger = true;
  options.followsSource = true;
  // Three ids give the general question with a summary counting three items; one id gives the
  // question with its name and no summary.
  if (n >= 2) options.summary = t.itemsCount(n);
  const auto asked = showVaultConfirm(&level, t.delete_(), glyphs::trash(), message, t.delete_(), std::move(options));
  // An empty answer, from a dialog closed without a choice, counts as a refusal.
  const std::optional<bool> confirmed = co_await asked;
  if (!guard || !mounted() || !confirmed.value_or(false)) co_return;
  co_await trash(frozen);
}

// Same hold and undo bar as softDelete, but without the question or the busy check. An empty list
// or a disposed part answers false at once.
engine::Future<bool> GalleryDelete::trashWithoutAsking(QStringList ids) {
  if (ids.isEmpty() || !mounted()) return engine::makeReadyFuture(false);
  return engine::toFuture(trash(std::move(ids)));
}

QCoro::Task<bool> GalleryDelete::trash(QStringList frozen) {
  GalleryScreen& level = commands_.level();
  const engine::Guard guard(&level);
  const auto holding = level.model().holdSoftDelete(frozen);
  const bool held = co_await holding;
  // Not mounted: the ids stay held and the disposal deleted them.
  if (!guard || !mounted()) co_return true;
  if (held) showHeld(frozen);
  co_return held;
}

// Expects ids that are already held, either by trash or by the caller of softDeleteHeld. The
// rebuild comes first so that the content reflects the hold before the bar appears.
void GalleryDelete::showHeld(const QStringList& frozen) {
  if (!mounted()) return;
  GalleryScreen& level = commands_.level();
  const qint64 n = frozen.size();
  const AppLocalizations& t = AppLocalizations::current();
  level.rebuild();

  auto batch = std::make_shared<Batch>();
  batch->ids = frozen;
  const QPointer<GalleryScreen> alive(&level);
  SnackMessenger* messenger = SnackMessenger::of(&level);
  // A bar that is up closes now: its soft delete commits.
  if (messenger) messenger->clear();
  // Clearing the messenger may already have finished the old batch; if not, or without a
  // messenger, it is committed here. A second call on a finished batch has no effect.
  if (current_) finishBatch(current_, false);
  current_ = batch;
  // The batch owns the bar handle and the timer, so their callbacks hold it weakly to avoid a
  // cycle. Between calls current_ is what keeps it alive.
  const std::weak_ptr<Batch> weak = batch;
  if (messenger) {
    batch->bar = showVaultUndoBar(
        messenger, t.undo(),
        [this, alive, frozen] {
          if (alive) undoTrash(frozen);
        },
        t.deletedCount(n));
    // Only a close through the bar's action counts as an undo; any other reason commits.
    batch->bar.whenClosed([this, alive, weak](SnackClosedReason reason) {
      if (const auto held = weak.lock(); held && alive) finishBatch(held, reason == SnackClosedReason::action);
    });
  }
  if (batch->finished) return;  // the bar could not stay
  // An open bar is closed, and its close callback commits; with no bar, or one already closing,
  // the batch is finished directly. Ids undone meanwhile are still spared, because commitTrash
  // filters them out.
  batch->timer = level.clock().singleShot(kUndoWindow, [this, weak] {
    const auto held = weak.lock();
    if (!held) return;
    if (held->bar.isValid() && !held->bar.isClosing())
      held->bar.close();
    else
      finishBatch(held, false);
  });
}

void GalleryDelete::finishBatch(const std::shared_ptr<Batch>& batch, bool undone) {
  if (batch->finished) return;
  // Set before anything else, so that a callback arriving during the steps below returns at once.
  batch->finished = true;
  batch->timer.cancel();
  // A newer batch may have taken the place already and must not be dropped.
  if (current_ == batch) current_.reset();
  if (mounted() && batch->armed && !undone) commitTrash(batch->ids);
}

// Passes on only the ids still pending: for a batch of a and b where a was undone, only b is
// deleted.
void GalleryDelete::commitTrash(const QStringList& ids) {
  QStringList kept;
  for (const QString& id : ids)
    if (commands_.level().state().pendingDeleteIds.contains(id)) kept.push_back(id);
  if (kept.isEmpty()) return;
  engine::spawn(&commands_.level(), commitKept(kept), QStringLiteral("gallery.commitDelete"));
}

engine::Future<void> GalleryDelete::flushPendingDeletes() {
  if (!mounted()) return engine::makeReadyFuture();
  const auto& pending = commands_.level().state().pendingDeleteIds;
  if (pending.isEmpty()) return engine::makeReadyFuture();
  // Takes every pending id, not only the current batch's, and copies them because commitKept
  // changes the set while it runs.
  const QStringList ids(pending.begin(), pending.end());
  // The bar goes disarmed: the ids are deleted here, not by its close.
  if (const std::shared_ptr<Batch> batch = current_) {
    // Must come before close(), whose callback could otherwise commit the same ids a second time.
    batch->armed = false;
    batch->timer.cancel();
    if (batch->bar.isValid()) batch->bar.close();
    finishBatch(batch, false);
  }
  return engine::toFuture(commitKept(ids));
}

QCoro::Task<> GalleryDelete::commitKept(QStringList kept) {
  GalleryScreen& level = commands_.level();
  const engine::Guard guard(&level);
  // Remembered to tell later whether the refresh opened the query anew. If the same query has
  // generation 4 before and after, the ids stay excluded; at 5, or with another query object, they
  // are restored.
  const std::shared_ptr<PagedCatalogQuery> queryBefore = level.state().pagedQuery;
  const quint64 openedBefore = queryBefore ? queryBefore->openGeneration() : 0;
  const QStringList failed = co_await deleteIds(kept);
  if (!guard || !mounted()) co_return;
  // Other levels of the vault (the timeline, a folder) still list what went.
  if (failed.size() < kept.size()) level.model().announceCatalogChange();
  // Records which futures belong to this run, so that a deletion of the same id started during the
  // refresh is not released with them.
  QHash<QString, engine::Future<void>> snapshot;
  for (const QString& id : kept)
    if (level.state().deleteOperations.contains(id)) snapshot.insert(id, level.state().deleteOperations.value(id));
  // Failed ids stop being pending before the refresh, so that it can list them again. With a, b
  // and c kept and b failed, b is released here, a and c only after the refresh.
  for (const QString& id : failed) level.state().pendingDeleteIds.remove(id);
  if (const auto query = level.state().pagedQuery; query && !failed.isEmpty()) query->restore(failed);
  try {
    co_await level.refresh(true);
  } catch (...) {
    // the level shows its own load failure
  }
  if (!guard || !mounted()) co_return;
  // Releasing the deleted ids any earlier would let the old listing show them again.
  for (const QString& id : kept) level.state().pendingDeleteIds.remove(id);
  releaseDeleteOperations(snapshot);
  // The deleted ids stay excluded until the timeline's native query has been opened anew
  // (a query opened before the deletion still counts them).
  if (const auto query = level.state().pagedQuery;
      query && (query != queryBefore || query->openGeneration() != openedBefore))
    query->restore(kept);
  level.rebuild();
  reportDeleteFailures(failed);
}

// Deletes one id after the other and returns those that failed; a failure does not stop the rest.
QCoro::Task<QStringList> GalleryDelete::deleteIds(QStringList ids) {
  GalleryScreen& level = commands_.level();
  const engine::Guard guard(&level);
  QStringList failed;
  for (const QString& id : ids) {
    auto& operations = level.state().deleteOperations;
    // A deletion already started for this id is joined, not repeated.
    if (!operations.contains(id)) operations.insert(id, deleteRecord(id));
    const engine::Future<void> operation = operations.value(id);
    bool ok = true;
    try {
      co_await operation;
    } catch (...) {
      ok = false;
    }
    // Gone: the disposal started every pending deletion; nobody reads the answer.
    if (!guard) co_return failed;
    auto& after = level.state().deleteOperations;
    // A failed operation is forgotten so that a retry starts a fresh one. A successful one whose
    // id is still pending stays until commitKept has refreshed, and an entry that holds another
    // future by now is left alone.
    if ((!ok || !level.state().pendingDeleteIds.contains(id)) && after.contains(id) && after.value(id) == operation)
      after.remove(id);
    if (!ok) failed.push_back(id);
  }
  QStringList succeeded;
  for (const QString& id : ids)
    if (!failed.contains(id)) succeeded.push_back(id);
  if (!succeeded.isEmpty() && visualSearchHooks().pruneVisualIndex) {
    // A failure here is only logged, since the records are already gone. Nothing after this wait
    // touches the level, so the guard is not tested again.
    try {
      engine::Future<void> pruning = visualSearchHooks().pruneVisualIndex(succeeded);
      co_await pruning;
    } catch (...) {
      // The next reconcile drops what is left.
      Diag::log(QStringLiteral("Deleted files; derived visual index cleanup deferred"));
    }
  }
  co_return failed;
}

// Starts the deletion and turns an exception thrown by the call itself into a failed future, so
// callers meet both kinds of failure in the same place.
engine::Future<void> GalleryDelete::deleteRecord(const QString& id) {
  GalleryScreen& level = commands_.level();
  engine::Future<void> deletion;
  try {
    deletion = level.vault()->delete_(id);
  } catch (...) {
    deletion = engine::makeFailedFuture<void>(std::current_exception());
  }
  const QPointer<GalleryScreen> alive(&level);
  // The cached thumbnail goes only after a successful deletion, and only while the level is still
  // in use.
  deletion.then(&level, [alive, id](const engine::Future<void>& done) {
    if (!done.hasError() && alive && !alive->isDisposed()) alive->thumbs().invalidateThumb(id);
  });
  return deletion;
}

// Removes an entry only while it is still the future recorded in the snapshot.
void GalleryDelete::releaseDeleteOperations(const QHash<QString, engine::Future<void>>& snapshot) {
  auto& operations = commands_.level().state().deleteOperations;
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it)
    if (operations.contains(it.key()) && operations.value(it.key()) == it.value()) operations.remove(it.key());
}

void GalleryDelete::reportDeleteFailures(const QStringList& ids) {
  if (!mounted() || ids.isEmpty()) return;
  const AppLocalizations& t = AppLocalizations::current();
  const QPointer<GalleryScreen> alive(&commands_.level());
  // Retry goes through softDelete, so the question is asked again and a new undo bar follows.
  showVaultSnack(&commands_.level(), t.feedbackDeleteFailed(ids.size()),
                 {.action = SnackAction{t.retry(),
                                        [this, alive, ids] {
                                          if (alive) softDelete(ids);
                                        }},
                  .tone = VaultFeedbackTone::error});
}

// An empty answer from the model means there is nothing to redraw.
void GalleryDelete::undoTrash(const QStringList& ids) {
  if (!mounted()) return;
  if (!commands_.level().model().undoSoftDelete(ids).isEmpty()) commands_.level().rebuild();
}

void GalleryDelete::confirmUndone(const QStringList& ids) {
  (void)ids;
  if (!mounted()) return;
  GalleryScreen& level = commands_.level();
  level.rebuild();
  // Closing an undo bar this way ends its batch as not undone; commitTrash then takes only the ids
  // still pending.
  if (SnackMessenger* messenger = SnackMessenger::of(&level)) messenger->clear();
  showVaultSnack(&level, AppLocalizations::current().undone());
}

// Safe to repeat: the second call returns at once. The batch is disarmed before its bar closes, so
// the deletions are started by the loop below and not by a commit that would go on to refresh the
// level.
void GalleryDelete::dispose() {
  if (disposed_) return;
  if (const std::shared_ptr<Batch> batch = current_) {
    batch->armed = false;
    batch->timer.cancel();
    if (batch->bar.isValid()) batch->bar.close();
    finishBatch(batch, false);
  }
  disposed_ = true;
  // Leaving a level never keeps items the user chose to delete.
  auto& state = commands_.level().state();
  // Ids whose deletion is already running are skipped. The new futures are stored but not waited
  // for, and as_const keeps the loop from detaching the shared Qt container.
  for (const QString& id : std::as_const(state.pendingDeleteIds))
    if (!state.deleteOperations.contains(id)) state.deleteOperations.insert(id, deleteRecord(id));
}

}  // namespace orlimar
