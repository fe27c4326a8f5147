/*
 * Remembers copied or cut item ids per open vault and turns them into copies or moves. Copying or
 * cutting stores a list, pasteSource decides whether it may be used at the level shown, and
 * pasteTask hands a cut to moveAndRemember and a copy to copyAndRememberTask. Duplicating joins
 * that copying path without touching the clipboard. Every copy runs through runCopyTask, and
 * successful ones are put in the level's history with undo and redo. Since a level or its vault
 * can change during any wait, a check made at the start is repeated after it.
 */
#include "import/item_clipboard.h"

#include "engine/async/event_stream.h"
#include "engine/async/spawn.h"
#include "import/item_moves.h"
#include "l10n/app_localizations.h"
#include "shell/feedback/app_busy.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/undo_bar.h"
#include "vault/bridge/native_handles.h"
#include "vault/vault_errors.h"

#include <QPointer>
#include <QSet>

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

namespace orlimar {

namespace {

using namespace std::chrono_literals;

// A copy that runs longer than this shows the level's copying state and progress line.
constexpr std::chrono::milliseconds kCopyingDelay = 300ms;

// One clipboard per vault handle; an entry whose vault is gone is dropped on the next look-up.
std::vector<std::pair<std::weak_ptr<AppVault>, std::shared_ptr<FileClipboard>>>& clipboards() {
  // The weak pointer keeps the clipboard from holding a closed vault in memory. The clean-up on
  // each call can move entries, so a reference or iterator into the list must not be kept across
  // another call.
  static std::vector<std::pair<std::weak_ptr<AppVault>, std::shared_ptr<FileClipboard>>> entries;
  std::erase_if(entries, [](const auto& entry) { return entry.first.expired(); });
  return entries;
}

// Level, vault and the extra check all still hold.
std::function<bool()> continuation(LibraryLevel& level, std::function<bool()> extra) {
  const QPointer<LibraryLevel> guard(&level);
  // Kept for comparison only and not dereferenced, so it may outlive the vault.
  const AppVault* vault = level.vault().get();
  return [guard, vault, extra = std::move(extra)] {
    // The order matters: the level must be known to exist before its vault is read. An empty extra
    // check counts as agreement.
    return levelMounted(guard) && guard->vault().get() == vault && (!extra || extra());
  };
}

QCoro::Task<bool> runCopyTask(QPointer<LibraryLevel> level, QStringList ids, QString destination,
                              CopyRunOptions options) {
  if (ids.isEmpty() || !levelMounted(level)) co_return false;
  const std::function<bool()> holds = continuation(*level, options.canContinue);
  const GalleryMode mode = level->mode();
  const auto entering = appProgressEnter(mode);
  // May wait for its turn, hence the second check below. Once a token is held, each way out has to
  // give it back with appProgressLeave.
  const std::optional<qint64> token = co_await entering;
  if (!token) co_return false;
  if (!holds()) {
    appProgressLeave(*token);
    co_return false;
  }
  const std::shared_ptr<AppVault> vault = level->vault();
  const AppLocalizations& t = AppLocalizations::current();
  std::optional<BusyHold> busy(AppBusyState::instance().hold());
  // Shared with the timer, which may look at it after this function has finished. It is set to 0
  // at the end to say that there is nothing left to show.
  auto copyCount = std::make_shared<qint64>(ids.size());
  level->startProgressLine();
  appProgressLabel().setValue(t.copyingFiles(ids.size()));
  // Keeps a quick copy from flashing the copying state: one that ends within 300 ms cancels the
  // timer first.
  engine::TimerHandle copyingTimer = level->clock().singleShot(kCopyingDelay, [level, copyCount] {
    if (!levelMounted(level) || *copyCount <= 0) return;
    level->setCopying(true);
  });

  // Shared with the stream's callbacks, so they do not depend on this coroutine's frame.
  struct Outcome {
    std::optional<CopyEvent> last;
    engine::Promise<void> done;
  };
  auto outcome = std::make_shared<Outcome>();
  const std::vector<QString> copied(ids.begin(), ids.end());
  bool streamFailed = false;
  try {
    const engine::EventStream<CopyEvent> stream = vault->copyMany(copied, destination, t.copySuffix());
    const engine::Subscription listening = stream.listen(
        [outcome](const CopyEvent& event) {
          outcome->last = event;
          // The finishing event carries the result and is not progress.
          if (event.finished) return;
          // Done 3 of 4 shows 0.75. A total of 0 would divide by zero and shows 0 instead.
          appProgress().setValue(event.total > 0 ? std::clamp(double(event.done) / double(event.total), 0.0, 1.0)
                                                 : 0.0);
        },
        [outcome](std::exception_ptr error) { outcome->done.setException(error); },
        [outcome] { outcome->done.setValue(); });
    const auto ended = outcome->done.future();
    // Resumes when the stream closes; a stream error is thrown here and ends in the catch below.
    co_await ended;
  } catch (...) {
    engine::reportFailure(QStringLiteral("import.copy"), std::current_exception());
    streamFailed = true;
  }
  const std::optional<CopyEvent>& last = outcome->last;
  qint64 failed = 0;
  bool succeeded = false;
  if (!streamFailed && last && last->finished && last->createdIds) {
    failed = last->failed;
    const std::vector<QString>& created = *last->createdIds;
    const QSet<QString> distinct(created.begin(), created.end());
    // The numbers have to add up: of 5 items with 1 failed, exactly 4 ids must come back, without
    // repeats. Otherwise the ids are not passed on, since an undo would rely on them.
    succeeded =
        qint64(created.size()) == qint64(copied.size()) - failed && distinct.size() == qsizetype(created.size());
    // Also called when some items failed, so the receiver can get fewer ids than were asked for.
    if (succeeded && options.onCreated) options.onCreated(QStringList(created.begin(), created.end()));
  }

  copyingTimer.cancel();
  *copyCount = 0;
  busy.reset();
  if (levelMounted(level) && level->state().copying) {
    level->setCopying(false);
    level->finishProgressLine(succeeded);
  }
  appProgressLeave(*token);

  // With the level gone or on another vault there is nothing to refresh, and the result is false
  // even if the copy itself succeeded.
  if (!holds()) co_return false;
  // Done after a failure as well, since some copies may have been made.
  level->announceCatalogChange();
  try {
    const auto loading = level->refresh(true);
    co_await loading;
  } catch (...) {
    // the level shows its own load failure
  }
  if (!holds()) co_return false;
  if (options.reportFailure && (!succeeded || failed > 0)) {
    // A partial failure names the number of items; without a reliable result there is no number,
    // so the message is general.
    const QString message = succeeded ? t.copyFailed(failed) : t.feedbackUpdateFailed();
    showVaultSnack(level->widget(), message, {.tone = VaultFeedbackTone::error});
  }
  if (options.showSuccess && succeeded && failed == 0)
    showVaultSnack(level->widget(), t.feedbackBatchResult(ids.size(), 0), {.tone = VaultFeedbackTone::success});
  co_return succeeded&& failed == 0;
}

// The ids of the last run of a recorded copy; a later undo takes exactly those back.
struct MadeCopies {
  // A redo makes new items with new ids and replaces this list.
  QStringList created;
};

QCoro::Task<> undoCopies(QPointer<LibraryLevel> level, std::shared_ptr<MadeCopies> made, std::function<bool()> holds) {
  if (!holds()) throw VaultStateError(QStringLiteral("copy undo incomplete"));
  // The copies go the way of every delete of the level: hidden at once, deleted when the soft
  // delete's undo window closes.
  const QStringList ids = made->created;
  const auto trashing = level->softDeleteWithoutAsking(ids);
  const bool pending = co_await trashing;
  // Throwing is how an undo that did not take place is reported to its caller.
  if (!pending) throw VaultStateError(QStringLiteral("copy undo incomplete"));
}

QCoro::Task<> redoCopies(QPointer<LibraryLevel> level, QStringList ids, QString destination,
                         std::shared_ptr<MadeCopies> made, std::function<bool()> holds) {
  if (!levelMounted(level)) throw VaultStateError(QStringLiteral("copy redo incomplete"));
  // Failures are not shown here, because the exception below reports them.
  CopyRunOptions options{.canContinue = holds,
                         .onCreated = [made](const QStringList& created) { made->created = created; },
                         .reportFailure = false};
  const auto copying = runCopy(*level, ids, destination, std::move(options));
  const bool copied = co_await copying;
  if (!copied) throw VaultStateError(QStringLiteral("copy redo incomplete"));
}

// Copies with the copy engine, then records the copies in the level's history.
QCoro::Task<bool> copyAndRememberTask(QPointer<LibraryLevel> level, QStringList ids, QString destination,
                                      std::function<bool()> holds, std::optional<UndoKind> kind) {
  if (!levelMounted(level)) co_return false;
  auto made = std::make_shared<MadeCopies>();
  CopyRunOptions options{.canContinue = holds,
                         .onCreated = [made](const QStringList& created) { made->created = created; }};
  const auto copying = runCopy(*level, ids, destination, std::move(options));
  const bool copied = co_await copying;
  // Only a copy in which every item succeeded enters the history.
  if (!copied || !holds()) co_return false;
  // Both actions hold the same list, so an undo after a redo removes the newest copies. They also
  // keep the check, which refuses them once the level shows another vault.
  UndoOp op{.undo = [level, made, holds] { return engine::toFuture(undoCopies(level, made, holds)); },
            .redo = [level, ids, destination, made,
                     holds] { return engine::toFuture(redoCopies(level, ids, destination, made, holds)); }};
  LevelHistory::of(*level).push(std::move(op), kind);
  co_return true;
}

QCoro::Task<> pasteTask(QPointer<LibraryLevel> level) {
  if (!levelMounted(level)) co_return;
  const std::shared_ptr<FileClipboard> clipboard = pasteSource(*level);
  // The busy check comes last, so it is only made when there is something to paste.
  if (!clipboard || level->blockIfBusy()) co_return;
  clipboard->pasting = true;
  // Clears the mark on every way out, exceptions included. It owns the clipboard, which may have
  // been replaced by a newer one during the wait.
  struct Unmark {
    std::shared_ptr<FileClipboard> clipboard;
    ~Unmark() { clipboard->pasting = false; }
  } unmark{clipboard};
  // Destination and ids are fixed before the first wait, so moving to another folder meanwhile
  // does not redirect the paste.
  const QString destination = level->parentId();
  const QStringList ids = clipboard->ids;
  if (clipboard->isCut) {
    const auto moving = moveAndRemember(*level, ids, destination, clipboard);
    co_await moving;
    co_return;
  }
  const std::function<bool()> holds = continuation(*level, clipboard->access);
  const auto copying = copyAndRememberTask(level, ids, destination, holds, UndoKind::pasted);
  co_await copying;
}

}  // namespace

std::shared_ptr<FileClipboard> fileClipboardOf(const std::shared_ptr<AppVault>& vault) {
  if (!vault) return nullptr;
  for (const auto& [key, clipboard] : clipboards())
    if (key.lock() == vault) return clipboard;
  return nullptr;
}

void setFileClipboard(LibraryLevel& level, const QStringList& ids, bool cut) {
  const std::shared_ptr<AppVault> vault = level.vault();
  if (!vault) return;
  auto clipboard = std::make_shared<FileClipboard>();
  // Drops repeated ids and keeps the order of the rest.
  for (const QString& id : ids)
    if (!clipboard->ids.contains(id)) clipboard->ids.push_back(id);
  clipboard->isCut = cut;
  // Captured with the items and asked again at paste time, so a list whose access has ended can no
  // longer be pasted.
  clipboard->access = captureFileAccess(level);
  auto& entries = clipboards();
  // The old entry is replaced by a new object and not edited, so a paste in progress keeps the
  // list it started with.
  std::erase_if(entries, [&](const auto& entry) { return entry.first.lock() == vault; });
  entries.emplace_back(vault, std::move(clipboard));
}

void clipCopyOrCut(LibraryLevel& level, QStringList ids, bool cut) {
  if (ids.isEmpty() || level.isDisposed()) return;
  setFileClipboard(level, ids, cut);
  const AppLocalizations& t = AppLocalizations::current();
  showVaultStatus(level.widget(), cut ? t.clipboardCut(ids.size()) : t.clipboardCopied(ids.size()));
  level.endSelection();
}

std::shared_ptr<FileClipboard> pasteSource(const LibraryLevel& level) {
  if (level.isDisposed() || level.state().searching) return nullptr;
  std::shared_ptr<FileClipboard> clipboard = fileClipboardOf(level.vault());
  // A clipboard that is being pasted is not offered again until that paste ends.
  if (!clipboard || clipboard->pasting || clipboard->ids.isEmpty()) return nullptr;
  if (!clipboard->access || !clipboard->access()) return nullptr;
  // Refuses to put a folder inside itself: with folder B on the clipboard, pasting in A/B/C is
  // refused because B is on the path.
  for (const GalleryFolderEntry& folder : level.folderPath())
    if (clipboard->ids.contains(folder.id)) return nullptr;
  return clipboard;
}

bool canPaste(const LibraryLevel& level) { return pasteSource(level) != nullptr; }

engine::Future<void> paste(LibraryLevel& level) { return engine::toFuture(pasteTask(&level)); }

engine::Future<bool> duplicateInto(LibraryLevel& level, QStringList ids, QString destination) {
  if (level.isDisposed()) return engine::makeReadyFuture(false);
  const std::function<bool()> holds = continuation(level, captureFileAccess(level));
  // Records the copy without a kind, unlike a paste.
  return engine::toFuture(copyAndRememberTask(&level, std::move(ids), std::move(destination), holds, std::nullopt));
}

engine::Future<bool> runCopy(LibraryLevel& level, QStringList ids, QString destination, CopyRunOptions options) {
  return engine::toFuture(runCopyTask(&level, std::move(ids), std::move(destination), std::move(options)));
}

}  // namespace orlimar
