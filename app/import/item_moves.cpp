/*
 * Moves library items between folders and keeps the undo history that can reverse those moves. A
 * batch runs through moveManyTask, which asks the vault to move one item after another and reports
 * the folder each came from; moveAndRememberTask collects these pairs and turns them into an
 * UndoOp whose two steps call replayMoves. LevelHistory holds such entries in two stacks, and
 * runHistory passes an entry between them once its step has succeeded. The level, its vault and
 * the access check can all change during a co_await, so the coroutines hold guarded pointers and
 * test again after waiting.
 */
#include "import/item_moves.h"

#include "engine/async/spawn.h"
#include "import/item_clipboard.h"
#include "l10n/app_localizations.h"
#include "security/hidden_items.h"
#include "security/lease.h"
#include "session/session_flags.h"
#include "shell/feedback/app_busy.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/undo_bar.h"
#include "vault/bridge/native_handles.h"
#include "vault/vault_errors.h"

#include <exception>

namespace orlimar {

namespace {

// Reloads the level after a change. The QPointer is taken by value because the level may be
// destroyed while the load is awaited.
QCoro::Task<> refreshQuietly(QPointer<LibraryLevel> level) {
  if (!levelMounted(level)) co_return;
  level->announceCatalogChange();
  try {
    const auto loading = level->refresh(true);
    co_await loading;
  } catch (...) {
    // the level shows its own load failure
  }
}

QString undoKindText(UndoKind kind) {
  const AppLocalizations& t = AppLocalizations::current();
  switch (kind) {
    case UndoKind::moved:
      return t.moved();
    case UndoKind::pasted:
      return t.pasted();
    case UndoKind::grouped:
      return t.grouped();
  }
  // Reached only for a value outside the enum. Without a default case, compilers can warn when a
  // new kind lacks its text.
  return {};
}

// Works through the ids in order and carries on after a single failure, so false does not mean
// that nothing moved. With ids {a, destination, b}, a and b can move while the middle one counts
// as one failure.
QCoro::Task<bool> moveManyTask(QPointer<LibraryLevel> level, QStringList ids, QString destination,
                               std::function<bool()> allowed,
                               std::function<void(const QString&, std::optional<QString>)> moved) {
  if (!levelMounted(level) || level->blockIfBusy()) co_return false;
  // A local of the coroutine, so it lasts across the waits below and ends on whichever return is
  // taken.
  const BusyHold busy = AppBusyState::instance().hold();
  // An own reference keeps the vault alive even if the level goes away during a move.
  const std::shared_ptr<AppVault> vault = level->vault();
  int failures = 0;
  for (const QString& id : ids) {
    // Asked again before each item, since access can end during the previous wait. An empty
    // function counts as a refusal. Items already moved stay moved and have been reported.
    if (!allowed || !allowed()) co_return false;
    if (id == destination) {
      ++failures;
      continue;
    }
    try {
      const auto moving = vault->moveWithOrigin(id, destination, std::nullopt);
      const std::optional<QString> previous = co_await moving;
      // An empty previous folder is reported too: the item was already there, which is not a
      // failure.
      if (moved) moved(id, previous);
    } catch (...) {
      engine::reportFailure(QStringLiteral("import.move"), std::current_exception());
      ++failures;
    }
  }
  // Calling allowed is valid here: a failure can only be counted after the loop has found it
  // non-empty. It is asked again because access may have ended during the last move.
  if (failures > 0 && levelMounted(level) && allowed())
    showVaultSnack(level->widget(), AppLocalizations::current().moveFailed(failures),
                   {.tone = VaultFeedbackTone::error});
  co_return failures == 0;
}

// Replays the recorded pairs in their original order for both directions. For an item moved from A
// to B, undo asks for A and expects it in B, while redo asks for B and expects it in A.
QCoro::Task<> replayTask(std::shared_ptr<AppVault> vault, RecordedMoves moves, QString destination,
                         std::function<bool()> allowed, bool undo) {
  bool incomplete = false;
  for (const auto& [id, previous] : moves) {
    if (!allowed()) throw VaultStateError(QStringLiteral("move session ended"));
    const QString to = undo ? previous : destination;
    const std::optional<QString> expected = undo ? destination : previous;
    try {
      const auto moving = vault->moveWithOrigin(id, to, expected);
      co_await moving;
    } catch (...) {
      // One item that cannot be moved does not hold back the rest. The failure is thrown after the
      // loop, which makes runHistory leave the entry on its stack.
      incomplete = true;
    }
  }
  if (incomplete) throw VaultStateError(QStringLiteral("batch move incomplete"));
}

QCoro::Task<bool> moveAndRememberTask(QPointer<LibraryLevel> level, QStringList ids, QString destination,
                                      std::shared_ptr<FileClipboard> cut, std::function<bool()> sourceAllowed) {
  if (ids.isEmpty() || !levelMounted(level) || level->blockIfBusy()) co_return false;
  const std::function<bool()> levelAccess = captureLevelAccess(*level);
  // The combined check is also stored in the undo entry, so a later undo or redo of a paste still
  // depends on the clipboard's and the source's access. A missing check counts as granted.
  const std::function<bool()> allowed = [levelAccess, cut, sourceAllowed] {
    return levelAccess() && (!cut || !cut->access || cut->access()) && (!sourceAllowed || sourceAllowed());
  };
  // Shared with the callback, so both lists stay valid for as long as either side needs them.
  auto recorded = std::make_shared<RecordedMoves>();
  auto unmoved = std::make_shared<QStringList>();
  const auto moving = moveMany(*level, ids, destination, allowed,
                               [recorded, unmoved, cut](const QString& id, std::optional<QString> previous) {
                                 if (!previous) {
                                   unmoved->push_back(id);
                                   return;
                                 }
                                 recorded->emplace_back(id, *previous);
                                 // Taken out as soon as it has moved, so a batch that stops
                                 // halfway leaves only the remaining items cut.
                                 if (cut) cut->ids.removeAll(id);
                               });
  const bool succeeded = co_await moving;
  if (!levelMounted(level) || !allowed()) co_return false;
  const AppLocalizations& t = AppLocalizations::current();
  if (recorded->empty() && succeeded) {
    showVaultSnack(level->widget(), t.feedbackAlreadyHere());
    co_return true;
  }
  if (!recorded->empty()) {
    // Items that were already there leave the clipboard only when something else moved. From a cut
    // of {a, b, c} where a was there, b moves and c fails, only c remains.
    if (cut)
      for (const QString& id : *unmoved) cut->ids.removeAll(id);
    const std::shared_ptr<AppVault> vault = level->vault();
    const RecordedMoves moves = *recorded;
    UndoOp op{
        .undo = [vault, moves, destination, allowed] { return replayMoves(vault, moves, destination, allowed, true); },
        .redo = [vault, moves, destination,
                 allowed] { return replayMoves(vault, moves, destination, allowed, false); }};
    // No undo bar after a failure or a paste, since push clears the messenger when it shows one
    // and would remove the failure message. The entry is recorded either way.
    const bool barred = !succeeded || cut;
    LevelHistory::of(*level).push(std::move(op), barred ? std::nullopt : std::optional(UndoKind::moved));
    if (succeeded && cut)
      showVaultSnack(level->widget(), t.clipboardPasted(qint64(recorded->size())),
                     {.tone = VaultFeedbackTone::success});
  }
  if (succeeded) level->endSelection();
  co_await refreshQuietly(level);
  co_return succeeded;
}

QCoro::Task<> moveToTask(QPointer<LibraryLevel> level, QStringList ids) {
  if (ids.isEmpty() || !levelMounted(level) || level->blockIfBusy()) co_return;
  // Captured before the picker opens, so the answer counts only if the level still shows the same
  // vault afterwards.
  const std::function<bool()> allowed = captureLevelAccess(*level);
  QSet<QString> excluded(ids.begin(), ids.end());
  const auto picked = level->pickFolder(std::move(excluded));
  const std::optional<QString> destination = co_await picked;
  if (!destination || !levelMounted(level) || !allowed()) co_return;
  const auto moving = moveAndRemember(*level, ids, *destination);
  co_await moving;
}

}  // namespace

std::function<bool()> captureLevelAccess(LibraryLevel& level) {
  const QPointer<LibraryLevel> guard(&level);
  // Kept only to compare identity and never dereferenced, so it may outlive the vault.
  const AppVault* vault = level.vault().get();
  const std::function<bool()> access = captureFileAccess(level);
  return [guard, vault, access] { return levelMounted(guard) && guard->vault().get() == vault && access(); };
}

// ---- History ---------------------------------------------------------------------------------------------

LevelHistory::LevelHistory(LibraryLevel& level) : QObject(&level), level_(&level) {
  setObjectName(QStringLiteral("LevelHistory"));
}

// Finds the history by its object name among the level's direct children, or creates it there. Qt
// emits destroyed before it deletes the children, so the history can still close its bar.
LevelHistory& LevelHistory::of(LibraryLevel& level) {
  if (auto* history = level.findChild<LevelHistory*>(QStringLiteral("LevelHistory"), Qt::FindDirectChildrenOnly))
    return *history;
  auto* history = new LevelHistory(level);
  // The undo bar ends with the level.
  connect(&level, &QObject::destroyed, history, [history] { history->retireUndoBar(); });
  return *history;
}

void LevelHistory::retireUndoBar() {
  // Moved out before closing, so the whenClosed callback finds bar_ already empty and does
  // nothing.
  const std::shared_ptr<SnackBarHandle> bar = std::move(bar_);
  bar_.reset();
  barOp_.reset();
  barTimer_.cancel();
  if (bar && bar->isValid()) bar->close();
}

void LevelHistory::push(UndoOp op, std::optional<UndoKind> kind) {
  retireUndoBar();
  auto entry = std::make_shared<UndoOp>(std::move(op));
  undo_.push_back(entry);
  // Lets an undo that is waiting in runHistory notice that a newer entry has emptied the redo
  // list.
  ++revision_;
  redo_.clear();
  // The 51st entry pushes out the oldest one.
  if (int(undo_.size()) > kLimit) undo_.erase(undo_.begin());
  if (!kind || !levelMounted(level_)) return;
  SnackMessenger* messenger = SnackMessenger::of(level_->widget());
  if (!messenger) return;
  messenger->clear();
  const QPointer<LevelHistory> self(this);
  const std::weak_ptr<UndoOp> weakEntry = entry;
  auto bar = std::make_shared<SnackBarHandle>(showVaultUndoBar(
      messenger, AppLocalizations::current().undo(),
      [self, weakEntry] {
        const UndoOpPtr held = weakEntry.lock();
        if (!self || !held || !levelMounted(self->level_) || !self->level_->interactive()) return;
        if (self->barOp_ != held || self->undo_.empty() || self->undo_.back() != held) return;
        // Clears barOp_ before the undo starts, so a second click fails the test above.
        self->retireUndoBar();
        engine::spawn(self, self->runUndo(held), QStringLiteral("import.undoBar"));
      },
      undoKindText(*kind)));
  bar_ = bar;
  barOp_ = entry;
  const std::weak_ptr<SnackBarHandle> weakBar = bar;
  // The weak pointer ties the timer to this bar, so a late timeout cannot close a newer one.
  barTimer_ = level_->clock().singleShot(kUndoBarLife, [self, weakBar] {
    if (self && self->bar_ && self->bar_ == weakBar.lock()) self->retireUndoBar();
  });
  bar->whenClosed([self, weakBar](SnackClosedReason) {
    if (!self || self->bar_ != weakBar.lock()) return;
    self->barTimer_.cancel();
    self->bar_.reset();
    self->barOp_.reset();
  });
}

engine::Future<void> LevelHistory::undo(UndoOpPtr expected) { return engine::toFuture(runUndo(std::move(expected))); }

QCoro::Task<> LevelHistory::runUndo(UndoOpPtr expected) {
  if (busy_ || !levelMounted(level_)) co_return;
  if (expected && (undo_.empty() || undo_.back() != expected)) co_return;
  if (level_->blockIfBusy()) co_return;
  // Skipped for the undo bar, whose action is meant for its own entry.
  if (!expected && level_->undoHeldSoftDelete()) co_return;
  if (undo_.empty()) {
    showVaultStatus(level_->widget(), AppLocalizations::current().nothingToUndo());
    co_return;
  }
  retireUndoBar();
  co_await runHistory(true);
}

// Need not retire the undo bar: push empties redo_ when it shows one, and runUndo closes it before
// an entry gets there.
engine::Future<void> LevelHistory::redo() {
  if (busy_ || redo_.empty() || !levelMounted(level_) || level_->blockIfBusy()) return engine::makeReadyFuture();
  return engine::toFuture(runHistory(false));
}

// The entry stays on its stack while the step runs and leaves it only on success, so a failed step
// can be tried again.
QCoro::Task<> LevelHistory::runHistory(bool undo) {
  std::vector<UndoOpPtr>& from = undo ? undo_ : redo_;
  if (from.empty()) co_return;
  const UndoOpPtr entry = from.back();
  const int revision = revision_;
  const QPointer<LibraryLevel> level = level_;
  const AppVault* vault = level->vault().get();
  const QPointer<LevelHistory> self(this);
  busy_ = true;
  const BusyHold hold = AppBusyState::instance().hold();
  bool failed = false;
  try {
    const auto step = undo ? entry->undo() : entry->redo();
    co_await step;
  } catch (...) {
    engine::reportFailure(QStringLiteral("import.history"), std::current_exception());
    failed = true;
  }
  // The history may have been destroyed during the wait, so members are off limits until this test
  // has passed.
  if (!self) co_return;
  busy_ = false;
  if (!levelMounted(level) || level->vault().get() != vault) co_return;
  if (!failed) {
    std::vector<UndoOpPtr>& stack = undo ? undo_ : redo_;
    // Searched for instead of popped, because a push during the wait may have put a newer entry on
    // top or dropped this one at the limit.
    if (const auto it = std::find(stack.begin(), stack.end(), entry); it != stack.end()) stack.erase(it);
    // Undoing B from {A, B} leaves {A} and puts B on the redo list. If C was pushed meanwhile, the
    // result is {A, C} and B is not offered for redo.
    if (!undo)
      undo_.push_back(entry);
    else if (revision_ == revision)
      redo_.push_back(entry);
  }
  // Runs after a failure as well, since part of the batch may have moved.
  co_await refreshQuietly(level);
  if (!levelMounted(level) || level->vault().get() != vault) co_return;
  const AppLocalizations& t = AppLocalizations::current();
  if (failed)
    showVaultSnack(level->widget(), t.feedbackUpdateFailed(), {.tone = VaultFeedbackTone::error});
  else
    showVaultStatus(level->widget(), undo ? t.undone() : t.redone());
}

// ---- Moves -----------------------------------------------------------------------------------------------

engine::Future<bool> moveMany(LibraryLevel& level, QStringList ids, QString destination, std::function<bool()> allowed,
                              std::function<void(const QString& id, std::optional<QString> previous)> moved) {
  // The task takes a QPointer, so the caller's reference is not held across a wait.
  return engine::toFuture(
      moveManyTask(&level, std::move(ids), std::move(destination), std::move(allowed), std::move(moved)));
}

engine::Future<void> replayMoves(std::shared_ptr<AppVault> vault, RecordedMoves moves, QString destination,
                                 std::function<bool()> allowed, bool undo) {
  return engine::toFuture(
      replayTask(std::move(vault), std::move(moves), std::move(destination), std::move(allowed), undo));
}

engine::Future<bool> moveAndRemember(LibraryLevel& level, QStringList ids, QString destination,
                                     std::shared_ptr<FileClipboard> cut, std::function<bool()> sourceAllowed) {
  return engine::toFuture(
      moveAndRememberTask(&level, std::move(ids), std::move(destination), std::move(cut), std::move(sourceAllowed)));
}

engine::Future<void> moveToPickedFolder(LibraryLevel& level, QStringList ids) {
  return engine::toFuture(moveToTask(&level, std::move(ids)));
}

}  // namespace orlimar
