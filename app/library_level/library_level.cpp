/*
 * Backs one gallery level: its place in the folder tree, its access to the view, and the soft
 * deletes, renames and lookups run on its vault. A soft delete first holds ids in
 * `pendingDeleteIds` and excludes them from the paged query, so an undo needs no vault write. The
 * vault is asked to delete only once `startHeldDeletes` records an operation per id in
 * `deleteOperations`, and from then on undo skips that id. Coroutines take the level as a QPointer
 * and look again after a wait whether it still exists and is not disposed, because either can
 * change meanwhile.
 */
#include "library_level/library_level.h"

#include "engine/async/spawn.h"
#include "engine/async/frame_scheduler.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "security/lease.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "vault/bridge/native_handles.h"

#include <QWidget>

#include <QCoro/QCoroTask>

#include <algorithm>

namespace orlimar {

namespace {

// Registry behind `live` and `shownBy`. Entries of destroyed levels are pruned on each call, so a
// caller may dereference what it gets at once. Pruning can move elements: don't call this again
// while iterating over the returned reference.
std::vector<QPointer<LibraryLevel>>& liveLevels() {
  static std::vector<QPointer<LibraryLevel>> levels;
  std::erase_if(levels, [](const QPointer<LibraryLevel>& level) { return !level; });
  return levels;
}

}  // namespace

LibraryLevel::LibraryLevel(std::shared_ptr<AppVault> vault, GalleryMode mode, HiddenVisibility hiddenVisibility,
                           std::vector<GalleryFolderEntry> folderPath, bool insideHiddenFolder, engine::Clock& clock,
                           std::unique_ptr<LibraryLevelState> state)
    : vault_(std::move(vault)),
      mode_(mode),
      folderPath_(std::move(folderPath)),
      insideHiddenFolder_(insideHiddenFolder),
      clock_(clock),
      state_(state ? std::move(state) : std::make_unique<LibraryLevelState>()),
      selection_(mode == GalleryMode::files) {
  setObjectName(QStringLiteral("libraryLevel"));
  // Set after the state is chosen, so the argument wins over the visibility a handed-over state
  // carries.
  state_->hiddenVisibility = hiddenVisibility;
  liveLevels().emplace_back(this);
}

LibraryLevel::~LibraryLevel() = default;

std::vector<QPointer<LibraryLevel>> LibraryLevel::live() { return liveLevels(); }

LibraryLevel* LibraryLevel::shownBy(const QWidget* widget) {
  // A level without a view has a null widget too, so a null argument would otherwise match it.
  if (!widget) return nullptr;
  for (const QPointer<LibraryLevel>& level : liveLevels())
    if (level->widget() == widget) return level.data();
  return nullptr;
}

bool levelMounted(const QPointer<LibraryLevel>& level) { return level && !level->isDisposed(); }

// Returns a check to call repeatedly while files are in use. The session and hidden scope are
// captured now, the privacy lock is read at each call. Without a vault the check is always false.
// The hidden scope counts only if it is active at capture; it is then held weakly, so its
// destruction also ends access.
std::function<bool()> captureFileAccess(const LibraryLevel& level) {
  const std::shared_ptr<AppVault> vault = level.vault();
  std::function<bool()> session = vault ? SensitiveLease::captureSession(vault) : std::function<bool()>();
  std::function<bool()> hidden;
  if (const std::shared_ptr<HiddenScope> scope = HiddenScope::of(level.widget()); scope && scope->active())
    hidden = [weak = std::weak_ptr<HiddenScope>(scope)] {
      const std::shared_ptr<HiddenScope> held = weak.lock();
      return held && held->canAccess();
    };
  return [session, hidden] { return session && session() && !appPrivacyLocked().value() && (!hidden || hidden()); };
}

QString LibraryLevel::parentId() const { return folderPath_.empty() ? QString() : folderPath_.back().id; }

// One dot-named folder anywhere on the path is enough: Trips / .private / 2020 counts as hidden
// although the last folder has no dot.
bool LibraryLevel::insideHiddenTree() const {
  return insideHiddenFolder_ || std::any_of(folderPath_.begin(), folderPath_.end(), [](const GalleryFolderEntry& f) {
           return f.name.startsWith(QLatin1Char('.'));
         });
}

// Differs from `hiddenModeOf` in one case: inside a hidden tree with visibility `only` the result
// is 1.
uint8_t LibraryLevel::nameSearchHiddenModeValue() const {
  const HiddenVisibility visibility = state_->hiddenVisibility;
  if (insideHiddenTree() && visibility == HiddenVisibility::only) return 1;
  return hiddenModeOf(visibility);
}

bool LibraryLevel::isTimelineView() const { return view_ && view_->showsTimeline(); }

void LibraryLevel::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++importGeneration_;
}

void LibraryLevel::setDerivatives(std::unique_ptr<DerivativeJobs> jobs) { derivatives_ = std::move(jobs); }

QWidget* LibraryLevel::widget() const { return view_ ? view_->levelWidget() : nullptr; }

std::vector<QWidget*> LibraryLevel::itemViewports() const {
  return view_ && !disposed_ ? view_->itemViewports() : std::vector<QWidget*>();
}

std::optional<VaultItem> LibraryLevel::itemAt(QWidget* viewport, QPointF pos) const {
  return view_ && !disposed_ ? view_->itemAt(viewport, pos) : std::nullopt;
}

// The keyboard goes back to the view once picking ends. The caller gets the picking future itself,
// not the continuation, and an empty result at once when there is no view.
engine::Future<std::optional<QString>> LibraryLevel::pickFolder(QSet<QString> excluded, bool duplicating) {
  if (!view_ || disposed_) return engine::makeReadyFuture(std::optional<QString>());
  const engine::Future<std::optional<QString>> picking = view_->pickFolder(std::move(excluded), duplicating);
  (void)picking.then(this, [this] { returnKeyboard(); });
  return picking;
}

void LibraryLevel::returnKeyboard() {
  if (view_ && !disposed_) view_->takeKeyboard();
}

bool LibraryLevel::interactive() const {
  const QWidget* shown = widget();
  return !disposed_ && shown && shown->isVisible() && sourceAcceptsInput(shown);
}

bool LibraryLevel::mayShowVault() const {
  return !disposed_ && appVault() == vault_ && appUnlocked().value() && !appPrivacyLocked().value();
}

MediaReuse LibraryLevel::mediaReuse() const { return view_ && !disposed_ ? view_->mediaReuse() : MediaReuse(); }

void LibraryLevel::heldItemsChanged() {
  if (view_ && !disposed_) view_->heldItemsChanged();
}

void LibraryLevel::exitSelection() {
  selection_.exitSelect();
  const QPointer<LibraryLevel> self(this);
  // Waits for the frame to pass, by which time the level may be gone, selecting again or renaming;
  // taking the keyboard then would be wrong, hence the checks inside.
  engine::FrameScheduler::instance().addPostFrameCallback([self] {
    if (!self || self->disposed_ || self->selection_.selectMode() || self->renaming()) return;
    self->returnKeyboard();
  });
}

void LibraryLevel::endSelection() {
  if (selection_.selectMode()) exitSelection();
}

namespace {

// Marks the ids as held before the first wait, then has the paged query, if there is one, exclude
// them. Answers false only when that exclusion throws.
QCoro::Task<bool> holdIds(QPointer<LibraryLevel> level, QStringList ids) {
  const engine::Guard guard(level.data());
  LibraryLevelState& state = level->state();
  for (const QString& id : ids) state.pendingDeleteIds.insert(id);
  // The shared pointer keeps this query alive over the wait, and a failure restores the ids on the
  // same query that was asked to exclude them.
  const std::shared_ptr<PagedCatalogQuery> query = state.pagedQuery;
  bool excluded = true;
  if (query) {
    try {
      co_await query->exclude(ids);
    } catch (...) {
      excluded = false;
    }
  }
  // Gone or disposed: the ids stay held and the disposal deleted them.
  if (!guard || level->isDisposed()) co_return true;
  // Both halves are rolled back, the held set and the query, before the rebuild, so the items show
  // again.
  if (!excluded) {
    for (const QString& id : ids) level->state().pendingDeleteIds.remove(id);
    query->restore(ids);
    level->rebuild();
    if (QWidget* shown = level->widget())
      showVaultSnack(shown, AppLocalizations::current().feedbackUpdateFailed(), {.tone = VaultFeedbackTone::error});
    co_return false;
  }
  level->heldItemsChanged();
  level->selection().exitSelect();
  co_return true;
}

}  // namespace

engine::Future<bool> LibraryLevel::holdSoftDelete(QStringList ids) {
  if (ids.isEmpty() || disposed_) return engine::makeReadyFuture(false);
  // Only the latest batch is remembered: after deleting a and then b, `undoHeldSoftDelete` brings
  // back b alone.
  lastSoftDelete_ = ids;
  return engine::toFuture(holdIds(QPointer<LibraryLevel>(this), std::move(ids)));
}

// Answers the ids really brought back. With a held, b held but its delete already started, and c
// not held, undoing a b c returns just a.
QStringList LibraryLevel::undoSoftDelete(const QStringList& ids) {
  if (disposed_) return {};
  QStringList kept;
  for (const QString& id : ids)
    if (state_->pendingDeleteIds.contains(id) && !state_->deleteOperations.contains(id)) kept.push_back(id);
  if (kept.isEmpty()) return kept;
  if (state_->pagedQuery) state_->pagedQuery->restore(kept);
  for (const QString& id : kept) state_->pendingDeleteIds.remove(id);
  heldItemsChanged();
  return kept;
}

engine::Future<bool> LibraryLevel::softDeleteWithoutAsking(QStringList ids) {
  if (!commands_ || disposed_ || ids.isEmpty()) return engine::makeReadyFuture(false);
  // The lambda captures nothing on purpose: the coroutine outlives the lambda object, and
  // parameters are copied into the coroutine frame while captures are not.
  auto run = [](QPointer<LibraryLevel> level, QStringList ids) -> QCoro::Task<bool> {
    const auto holding = level->holdSoftDelete(ids);
    const bool held = co_await holding;
    if (held && levelMounted(level) && level->commands_) level->commands_->softDeleteHeld(ids);
    co_return held;
  };
  return engine::toFuture(run(QPointer<LibraryLevel>(this), std::move(ids)));
}

// A second call in a row returns false, since the first one took the ids out of the held set.
bool LibraryLevel::undoHeldSoftDelete() {
  if (!commands_) return false;
  const QStringList undone = undoSoftDelete(lastSoftDelete_);
  if (undone.isEmpty()) return false;
  commands_->softDeleteUndone(undone);
  return true;
}

void LibraryLevel::setImporting(bool importing) {
  state_->importing = importing;
  emit changed();
}

void LibraryLevel::setCopying(bool copying) {
  state_->copying = copying;
  emit changed();
}

// Answers true when busy even if no message could be shown, so callers must go by the result.
bool LibraryLevel::blockIfBusy() {
  if (!state_->importing && !state_->copying && !appProgressBusy()) return false;
  if (QWidget* shown = widget(); shown && LocaleScope::instance())
    showNeutralSnack(shown, AppLocalizations::current().busyImporting());
  return true;
}

engine::Future<void> LibraryLevel::refresh(bool silent) {
  if (disposed_ || !view_) return engine::makeReadyFuture();
  return view_->reloadLevel(silent);
}

namespace {

// The answer tells whether the vault took the name. It stays true when the level has gone
// meanwhile or its reload fails.
QCoro::Task<bool> writeName(QPointer<LibraryLevel> level, VaultItem item, QString name) {
  const engine::Guard guard(level.data());
  const std::shared_ptr<AppVault> vault = level->vault();
  try {
    co_await vault->rename(item.id, name);
  } catch (...) {
    co_return false;
  }
  if (guard && !level->isDisposed()) {
    try {
      const auto reloaded = level->refresh(true);
      co_await reloaded;
    } catch (...) {
      // the name is written; the level shows its own load failure
    }
  }
  co_return true;
}

}  // namespace

namespace {

// Reads one chunk at a time and asks `canContinue` before each, so stopping early returns what was
// found so far. Ids the vault returns no item for are absent from the result; an empty
// `canContinue` never stops it.
QCoro::Task<QHash<QString, VaultItem>> lookUpInChunks(std::shared_ptr<AppVault> vault, uint8_t hiddenMode,
                                                      QStringList ids, std::function<bool()> canContinue) {
  ids.removeDuplicates();
  QHash<QString, VaultItem> found;
  for (qsizetype start = 0; start < ids.size(); start += qsizetype(LibraryLevel::kLookupChunk)) {
    if (canContinue && !canContinue()) break;
    const QStringList chunk = ids.mid(start, qsizetype(LibraryLevel::kLookupChunk));
    auto read = vault->getManyVisible(std::vector<QString>(chunk.begin(), chunk.end()), hiddenMode);
    const std::vector<VaultItem> items = co_await read;
    for (const VaultItem& item : items) found.insert(item.id, item);
  }
  co_return found;
}

}  // namespace

engine::Future<QHash<QString, VaultItem>> LibraryLevel::catalogItemsByIds(QStringList ids,
                                                                          std::function<bool()> canContinue) {
  return engine::toFuture(lookUpInChunks(vault_, hiddenModeValue(), std::move(ids), std::move(canContinue)));
}

namespace {

// An exception thrown by the call itself becomes a failed future, so both kinds of failure are
// reported here and reach the caller the same way.
engine::Future<void> startDelete(AppVault& vault, const QString& id) {
  engine::Future<void> deletion;
  try {
    deletion = vault.delete_(id);
  } catch (...) {
    deletion = engine::makeFailedFuture<void>(std::current_exception());
  }
  deletion.then(nullptr, [](const engine::Future<void>& done) {
    if (done.hasError()) engine::reportFailure(QStringLiteral("gallery.delete"), done.exception());
  });
  return deletion;
}

QCoro::Task<> awaitReported(engine::Future<void> work) {
  try {
    co_await work;
  } catch (...) {}  // reported where it happened
}

// Expects `startHeldDeletes` to have run, so that each id has an operation.
QCoro::Task<> commitDeletes(QPointer<LibraryLevel> level, QStringList ids) {
  std::vector<engine::Future<void>> operations;
  // The futures are copied out first, because the map can change during the waits below. One
  // failed delete does not stop the waiting for the others.
  for (const QString& id : ids) operations.push_back(level->state().deleteOperations.value(id));
  for (const engine::Future<void>& operation : operations) {
    try {
      co_await operation;
    } catch (...) {
      // reported by startDelete; the item is shown again by the reload
    }
  }
  if (!levelMounted(level)) co_return;
  for (const QString& id : ids) {
    level->state().pendingDeleteIds.remove(id);
    level->state().deleteOperations.remove(id);
  }
  level->rebuild();
  // The reload is spawned, not awaited: the returned future completes when the deletes have
  // settled, not when the list is fresh.
  engine::spawn(level.data(), awaitReported(level->refresh(true)), QStringLiteral("gallery.refresh"));
}

}  // namespace

engine::Future<void> LibraryLevel::commitHeldDeletes() {
  if (disposed_ || state_->pendingDeleteIds.isEmpty()) return engine::makeReadyFuture();
  // A snapshot: ids held while these deletes run are not part of this commit and stay held.
  const QStringList ids(state_->pendingDeleteIds.begin(), state_->pendingDeleteIds.end());
  startHeldDeletes();
  return engine::toFuture(commitDeletes(QPointer<LibraryLevel>(this), ids));
}

// Starts deletes without waiting for them. Ids with an operation are skipped, so calling this
// twice does not delete an item twice.
void LibraryLevel::startHeldDeletes() {
  for (const QString& id : std::as_const(state_->pendingDeleteIds))
    if (!state_->deleteOperations.contains(id)) state_->deleteOperations.insert(id, startDelete(*vault_, id));
}

// Compares and writes the trimmed name: " a.jpg " for an item called "a.jpg" counts as unchanged
// and answers false without touching the vault.
engine::Future<bool> LibraryLevel::renameItem(const VaultItem& item, const QString& name) {
  const QString trimmed = name.trimmed();
  if (disposed_ || trimmed.isEmpty() || trimmed == item.name || entryNameProblem(trimmed) != EntryNameProblem::none)
    return engine::makeReadyFuture(false);
  return engine::toFuture(writeName(QPointer<LibraryLevel>(this), item, trimmed));
}

}  // namespace orlimar
