/*
 * Brings vault items, bytes or text to the share sheet. dispatchShare first makes the items'
 * objects local, then shares a single text file as text and anything else as files, plain or
 * redacted. Plain files and bytes pass through inShareFolder, which confirms, makes a private
 * folder, runs the work in it and discards the folder unless the copies were presented. A
 * ShareAllowed predicate travels down this path, gains conditions on the way and is asked again
 * after waits, so a share stops once its source or access has gone.
 */
#include "import/share_pipeline.h"

#include "documents/preview_text.h"
#include "engine/async/clock.h"
#include "engine/async/event_stream.h"
#include "engine/async/pooled_map.h"
#include "engine/async/run_on.h"
#include "engine/platform/foreground.h"
#include "engine/platform/paths.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "import/private_temporaries.h"
#include "import/share_choices.h"
#include "import/share_redaction.h"
#include "l10n/app_localizations.h"
#include "security/hidden_items.h"
#include "settings/diag.h"
#include "settings/settings.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/share_sheet.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "vault/bridge/native_handles.h"
#include "vault/media_kinds.h"
#include "vault/sync_channels.h"
#include "vault/sync_services.h"
#include "vault_ui/vault_local.h"
#include "vault/vault_hooks.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThreadPool>

#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace orlimar {

namespace {

// Bounds the object checks that run side by side, both before the download and when it is
// verified.
constexpr int kObjectChecksAtOnce = 4;

// A file or a link goes as itself; a folder is emptied through its own
// descriptor, so nothing behind a link inside it is touched.
bool removeEntry(const QFileInfo& entry) { return removeTreeNoFollow(entry.absoluteFilePath()); }

// The settings of the context, when a scope encloses it.
const SettingsController* settingsOf(const QWidget* context) {
  try {
    return &SettingsScope::of(context);
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

// Called after waits, when the widget may have gone; then there is no place left to report to and
// nothing happens.
void reportShareFailure(const QPointer<QWidget>& context) {
  if (context) shareFailureFeedback(context).report(context, AppLocalizations::current().shareFailed());
}

// Hands content to the sheet; answers whether the sheet was dismissed.
QCoro::Task<bool> offer(QPointer<QWidget> context, ShareSheetContent content) {
  const engine::Future<ShareSheetAnswer> shown = showShareSheet(context, std::move(content));
  const ShareSheetAnswer answer = co_await shown;
  co_return answer == ShareSheetAnswer::dismissed;
}

// The sheet's line about the copies: the originals, or which metadata the
// redacted ones lost.
QString shareSheetNote(bool redacted, const RedactScope& scope) {
  const AppLocalizations& t = AppLocalizations::current();
  const QString dot = QStringLiteral(" \u00B7 ");
  // A redacted share with an empty scope removes nothing, so it is described as a normal one.
  if (!redacted || scope.isEmpty()) return t.shareNormalShort() + dot + t.shareNormalSubtitle();
  return t.shareRedactedShort() + dot + redactScopeSubtitle(scope);
}

// Whether a redacted share of items changes any of them: only photos and
// videos lose metadata.
bool hasRedactableNames(const std::vector<ShareItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const ShareItem& item) {
    const MediaFileKind kind = mediaFileKind(item.name);
    return kind == MediaFileKind::image || kind == MediaFileKind::video;
  });
}

// ---- Making the items' objects local -----------------------------------------------------------

std::vector<ShareItem> withoutRepeatedIds(const std::vector<ShareItem>& items) {
  std::vector<ShareItem> out;
  QSet<QString> seen;
  for (const ShareItem& item : items)
    if (!seen.contains(item.id)) {
      seen.insert(item.id);
      out.push_back(item);
    }
  return out;
}

// An object to be downloaded. The dialog works with the path, the vault is asked by the id.
struct MissingObject {
  QString id;
  QString path;
};

// An empty answer means either that the object is local or that the share is to stop. The caller
// must therefore ask current again before it takes the empty answers for present objects.
QCoro::Task<std::optional<MissingObject>> checkObject(std::shared_ptr<AppVault> vault, QString id,
                                                      ShareAllowed current) {
  if (!current()) co_return std::nullopt;
  const engine::Future<QString> locating = vault->objectPath(id);
  const QString path = co_await locating;
  if (!current()) co_return std::nullopt;
  const engine::Future<bool> checking = vaultObjectIsLocal(vault, id, path);
  if (co_await checking) co_return std::nullopt;
  co_return MissingObject{id, path};
}

// True for an empty list as well.
QCoro::Task<bool> allPresent(std::shared_ptr<AppVault> vault, std::vector<QString> ids) {
  const auto checking = pooledMap(
      std::move(ids), [vault](const QString& id) { return vault->hasObject(id); }, kObjectChecksAtOnce);
  const std::vector<bool> present = co_await checking;
  co_return std::all_of(present.begin(), present.end(), [](bool b) { return b; });
}

// The items, without repeated ids, once every object is on this machine;
// none when the share is to stop.
QCoro::Task<std::optional<std::vector<ShareItem>>> prepareVaultShareFiles(QPointer<QWidget> context,
                                                                          std::shared_ptr<AppVault> vault,
                                                                          std::vector<ShareItem> items,
                                                                          ShareAllowed allowed) {
  // A token of its own, apart from the one runDispatchShare holds, and disposed on each way out of
  // this coroutine.
  const std::shared_ptr<HiddenMenuAccess> token = HiddenMenuAccess::capture(context);
  const auto disposeToken = qScopeGuard([token] { token->dispose(); });
  // The context is tested first because the last condition uses it. The caller's own predicate is
  // included, so a stop further up also ends the preparation.
  const ShareAllowed current = [context, token, allowed] {
    return context && !token->isDisposed() && !token->isLapsed() && token->canDisplay() && allowed() &&
           vaultSourceIsCurrent(context);
  };
  const LocalAvailabilityHost& host = vaultHooks().localAvailability;
  try {
    const std::vector<ShareItem> unique = withoutRepeatedIds(items);
    std::vector<QString> ids;
    for (const ShareItem& item : unique) ids.push_back(item.id);
    const auto checking = pooledMap(
        ids, [vault, current](const QString& id) { return engine::toFuture(checkObject(vault, id, current)); },
        kObjectChecksAtOnce);
    const std::vector<std::optional<MissingObject>> checked = co_await checking;
    if (!current()) co_return std::nullopt;
    // Two lists in step: the id at an index belongs to the path at the same index. isPathReady
    // below depends on it, so they must be filled together.
    std::vector<QString> missingIds;
    QStringList missingPaths;
    for (const auto& missing : checked) {
      if (!missing) continue;
      missingIds.push_back(missing->id);
      missingPaths << missing->path;
    }
    // With everything local there is no question about the network and no dialog.
    if (missingIds.empty()) co_return unique;

    // Nothing could bring the objects here.
    if (SyncChannels::placeOf(SyncLocationStore::instance()->location().channel) == SyncChannelPlace::local) {
      reportShareFailure(context);
      co_return std::nullopt;
    }
    // An empty answer stops the share. Otherwise the value says whether a metered connection may
    // be used, and it goes into the download's settings below.
    const auto asking = vaultConfirmSyncNetwork(context, 0, true, current);
    const std::optional<bool> metered = co_await asking;
    if (!metered || !current()) co_return std::nullopt;
    // The pull is requested before the dialog opens, which then waits for the paths to become
    // ready.
    if (host.requestPull) host.requestPull(vault);

    VaultDownloadConfig config;
    config.paths = missingPaths;
    config.canContinue = [context] { return context && VaultSectionScope::isCurrentOf(context); };
    // Finds the id by the position of the path: the second path is checked with the second id. A
    // path that is not in the list counts as ready, so it cannot hold up the dialog.
    config.isPathReady = [vault, missingIds, missingPaths](const QString& path) {
      const qsizetype at = missingPaths.indexOf(path);
      return at < 0 ? engine::makeReadyFuture(true) : vault->hasObject(missingIds[std::size_t(at)]);
    };
    config.allowMetered = *metered;
    config.strict = host.strictICloud && host.strictICloud(vault);
    // Asks the vault about all missing ids once more, independently of the single path checks.
    config.verify = [vault, missingIds] { return engine::toFuture(allPresent(vault, missingIds)); };
    auto* dialog = new VaultDownloadDialog(std::move(config));
    VaultDialogOptions options;
    options.barrierDismissible = false;
    options.name = QStringLiteral("shareDownloadDialog");
    // The callbacks below refer to this local variable. It stays alive because the coroutine's
    // frame waits for the dialog, and because stopWatching is declared later and so ends the watch
    // before the variable is destroyed.
    QPointer<engine::Route> dialogRoute;
    options.onRoute = [&dialogRoute](engine::Route* route) { dialogRoute = route; };
    const engine::Future<std::optional<bool>> shown =
        showVaultDialog<bool>(context, new HiddenMenuBoundary(token, dialog), options);
    // When the watch fires, the dialog is taken down with its source. The route may have closed by
    // itself already, hence the checks before it is removed.
    const CancelWatch unwatch = watchVaultRouteSource(context, [&dialogRoute] {
      if (dialogRoute && dialogRoute->isActive() && dialogRoute->navigator())
        dialogRoute->navigator()->removeRoute(dialogRoute);
    });
    const auto stopWatching = qScopeGuard([unwatch] {
      if (unwatch) unwatch();
    });
    const std::optional<bool> answer = co_await shown;
    // Closing the dialog in any way but with true ends the share without a message.
    if (answer != std::optional<bool>(true) || !current()) co_return std::nullopt;
    co_return unique;
  } catch (const SyncNetworkPaused& paused) {
    // The caller only sees an empty result and stays silent, so the reason is shown here, and just
    // while the source is still current.
    if (current()) showVaultSnack(context, vaultNetworkPauseLabel(paused.block()));
  } catch (...) {
    if (current()) showVaultSnack(context, vaultSyncErrorMessage(std::current_exception()));
  }
  co_return std::nullopt;
}

// ---- The shares --------------------------------------------------------------------------------

QCoro::Task<ShareOutcome> runInShareFolder(QPointer<QWidget> context, ShareAllowed allowed,
                                           shares::ShareFolderWork work) {
  // Asked before the folder is made, so a refusal leaves nothing on disk.
  const engine::Future<bool> asking = confirmHiddenExport(context);
  const bool confirmed = co_await asking;
  if (!confirmed || !context || !allowed()) co_return ShareOutcome::cancelled;
  const std::function<bool()> guard = hiddenExportGuard(context);
  // Joins the export guard with the caller's predicate. The work receives this one and has to ask
  // it after its own waits.
  const std::function<bool()> stillAllowed = [guard, allowed] { return guard() && allowed(); };
  const engine::Future<QString> making = shares::tempDir();
  const QString folder = co_await making;
  // Stays cancelled when the permission ended while the folder was being made; the work is then
  // skipped and the empty folder removed.
  ShareOutcome outcome = ShareOutcome::cancelled;
  std::exception_ptr failure;
  try {
    if (stillAllowed()) {
      // Set up before the work so that it covers the sheet the work opens.
      const ShareSheetWatch watch(context);
      const engine::Future<ShareOutcome> working = engine::toFuture(work(folder, stillAllowed));
      outcome = co_await working;
      // The receiving application reads the files after the sheet has
      // closed; a later sweep, the quit or the lock removes them. Copies that no
      // application could open went nowhere: they go now, and the share failed.
      if (outcome == ShareOutcome::presented && watch.nothingTaken()) outcome = ShareOutcome::failed;
      if (outcome == ShareOutcome::presented) co_return outcome;
    }
  } catch (...) {
    // A catch block cannot contain co_await, so the error is kept, the folder discarded and the
    // error thrown again afterwards.
    failure = std::current_exception();
  }
  const engine::Future<void> discarding = shares::discardUnshared(folder);
  co_await discarding;
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

QCoro::Task<ShareOutcome> runShareVaultFiles(QPointer<QWidget> context, std::shared_ptr<AppVault> vault,
                                             std::vector<ShareItem> items, ShareAllowed allowed) {
  if (!allowed()) co_return ShareOutcome::cancelled;
  // No items is a failure and not a cancellation: dispatchShare reports the first and passes over
  // the second in silence.
  if (items.empty()) co_return ShareOutcome::failed;
  const engine::Future<ShareOutcome> sharing = shares::inShareFolder(
      context, allowed,
      [context, vault, items](QString folder, std::function<bool()> stillAllowed) -> QCoro::Task<ShareOutcome> {
        std::vector<ExportSpec> specs;
        QStringList paths;
        QSet<QString> used;
        for (const ShareItem& item : items) {
          // The order matters: cutting the folders off can make two names equal. The items a/x.jpg
          // and b/x.jpg both become x.jpg, and uniqueName then turns the second into x (1).jpg.
          const QString path = folder + QLatin1Char('/') + shares::uniqueName(shares::safeName(item.name), used);
          specs.push_back(ExportSpec{item.id, path});
          paths << path;
        }
        const engine::Future<void> exporting = shares::exportForShare(vault, specs);
        co_await exporting;
        // Permission can end during the export. The answer cancelled makes inShareFolder remove
        // the copies already written.
        if (!stillAllowed()) co_return ShareOutcome::cancelled;
        // exportForShare has checked that each file exists; this drops those that vanished since.
        // The share goes on with the rest and fails when none is left.
        const QStringList files = shares::existingFiles(paths);
        if (files.isEmpty()) co_return ShareOutcome::failed;
        const engine::Future<bool> offered =
            engine::toFuture(offer(context, ShareSheetContent::ofFiles(files, shareSheetNote(false, {}))));
        // A dismissed sheet means nobody took the files, so the folder is discarded at once.
        co_return co_await offered ? ShareOutcome::cancelled : ShareOutcome::presented;
      });
  co_return co_await sharing;
}

QCoro::Task<> runShareBytes(QPointer<QWidget> context, QByteArray bytes, QString fileName, ShareAllowed allowed) {
  if (!allowed()) co_return;
  const engine::Future<ShareOutcome> sharing = shares::inShareFolder(
      context, allowed,
      [context, bytes, fileName](QString folder, std::function<bool()> stillAllowed) -> QCoro::Task<ShareOutcome> {
        // The folder is new and holds this one file, so the name needs cleaning but no check for
        // repeats.
        const QString path = folder + QLatin1Char('/') + shares::safeName(fileName);
        // Throws when the copy cannot be written; inShareFolder then removes the folder and passes
        // the error on.
        shares::writeShareFile(path, bytes);
        if (!stillAllowed()) co_return ShareOutcome::cancelled;
        const engine::Future<bool> offered = engine::toFuture(offer(context, ShareSheetContent::ofFiles({path})));
        co_return co_await offered ? ShareOutcome::cancelled : ShareOutcome::presented;
      });
  // Nothing could take the file; its copy is already gone.
  const ShareOutcome outcome = co_await sharing;
  // The future carries no outcome, so a failure reaches the caller as an exception. A cancelled
  // share completes normally.
  if (outcome == ShareOutcome::failed) throw std::runtime_error("the shared file could not be opened");
}

// Needs no share folder of its own: text and bytes are handed to the sheet in memory. Text that is
// blank after trimming ends the share before anything is asked.
QCoro::Task<> runShareText(QPointer<QWidget> context, QString text, ShareAllowed allowed, QString fileName,
                           QByteArray bytes, QString shownName) {
  if (!allowed() || text.trimmed().isEmpty()) co_return;
  const engine::Future<bool> asking = confirmHiddenExport(context);
  const bool confirmed = co_await asking;
  if (!confirmed || !context || !allowed()) co_return;
  ShareSheetContent content = ShareSheetContent::ofText(text, std::move(fileName), std::move(bytes));
  content.textName = std::move(shownName);
  const engine::Future<ShareSheetAnswer> shown = showShareSheet(context, std::move(content));
  co_await shown;
}

QCoro::Task<> runDispatchShare(QPointer<QWidget> context, std::shared_ptr<AppVault> vault, std::vector<ShareItem> items,
                               ShareAllowed canShare, std::optional<bool> redacted) {
  if (items.empty() || !context || !vault) co_return;
  // A given predicate replaces the foreground check, it does not add to it.
  if (canShare ? !canShare() : !engine::appIsForeground()) co_return;
  if (!vaultSourceIsCurrent(context)) co_return;
  shareFailureFeedback(context).clear();
  const std::shared_ptr<HiddenMenuAccess> token = HiddenMenuAccess::capture(context);
  const auto disposeToken = qScopeGuard([token] { token->dispose(); });
  // The one predicate passed to all steps below. An empty canShare counts as permission here,
  // since the foreground was checked above.
  const ShareAllowed allowed = [context, token, canShare] {
    return context && !token->isDisposed() && !token->isLapsed() && token->canDisplay() && (!canShare || canShare()) &&
           vaultSourceIsCurrent(context);
  };
  const SettingsController* settings = settingsOf(context);
  // An explicit choice from the menu wins. Without one the setting decides, and without settings
  // the share is plain.
  const bool useRedaction = redacted.value_or(settings && settings->shareRedactedByDefault());
  const AppLocalizations& t = AppLocalizations::current();

  // Repeats only after a failed redaction that the user wants to retry. Each round prepares the
  // objects again, as they may have left this machine meanwhile.
  for (;;) {
    if (!allowed()) co_return;
    const engine::Future<std::optional<std::vector<ShareItem>>> preparing =
        engine::toFuture(prepareVaultShareFiles(context, vault, items, allowed));
    const std::optional<std::vector<ShareItem>> prepared = co_await preparing;
    if (!prepared || !allowed()) co_return;
    // Carries the failure out of the catch block, where the retry dialog could not be awaited.
    bool redactionFailed = false;
    try {
      // Decided before the redaction is considered, so a lone text file goes as text in both
      // modes. Together with another item it is shared as a file.
      if (prepared->size() == 1 && isTextFileName(prepared->front().name)) {
        const engine::Future<QByteArray> reading = vault->readImage(prepared->front().id);
        const QByteArray bytes = co_await reading;
        if (!allowed()) co_return;
        // The sheet gets the decoded text as well as the untouched bytes with the file's name.
        const engine::Future<void> sharing =
            shareText(context, decodeDocumentText(bytes), allowed, prepared->front().name, bytes);
        co_await sharing;
        co_return;
      }
      ShareOutcome outcome;
      if (useRedaction) {
        // Looked up again in each round, so a scope changed before a retry takes effect. Without
        // settings every field is removed.
        const RedactScope scope =
            settingsOf(context) ? settingsOf(context)->redactScope() : RedactScope::fromBits(RedactScope::kAllBits);
        // The redacted copies reach the sheet through the redaction's own code; the
        // watch gives them the line that says what was removed.
        const ShareSheetWatch labelled(context, shareSheetNote(hasRedactableNames(*prepared), scope));
        const engine::Future<ShareOutcome> sharing = shareVaultFilesRedacted(context, vault, *prepared, scope, allowed);
        outcome = co_await sharing;
      } else {
        const engine::Future<ShareOutcome> sharing = shareVaultFiles(context, vault, *prepared, allowed);
        outcome = co_await sharing;
      }
      // A cancelled share ends silently. A failure is shown only while the source can still
      // display it.
      if (outcome == ShareOutcome::failed && allowed()) reportShareFailure(context);
      co_return;
    } catch (const ShareRedactionException&) {
      redactionFailed = true;
    } catch (const std::exception& e) {
      Diag::log(QStringLiteral("share failed"), e);
      if (allowed()) reportShareFailure(context);
      co_return;
    } catch (...) {
      if (allowed()) reportShareFailure(context);
      co_return;
    }
    // Reached after a redaction failure alone; the other ways through the try block have returned.
    if (!redactionFailed || !allowed()) co_return;
    VaultConfirmOptions options;
    options.cancelLabel = t.cancel();
    options.followsSource = true;
    const auto asking =
        showVaultConfirm(context, t.retry(), glyphs::warning(), t.shareRedactionFailed(), t.shareFailed(), options);
    const std::optional<bool> again = co_await asking;
    // Declining and closing the dialog both end the share. It is not sent unredacted instead.
    if (again != std::optional<bool>(true)) co_return;
  }
}

}  // namespace

// ---- Entries ---------------------------------------------------------------------------------------

engine::Future<void> dispatchShare(QWidget* context, std::shared_ptr<AppVault> vault, std::vector<ShareItem> items,
                                   ShareAllowed canShare, std::optional<bool> redacted) {
  return engine::toFuture(
      runDispatchShare(QPointer<QWidget>(context), std::move(vault), std::move(items), std::move(canShare), redacted));
}

engine::Future<ShareOutcome> shareVaultFiles(QWidget* context, std::shared_ptr<AppVault> vault,
                                             std::vector<ShareItem> items, ShareAllowed allowed) {
  return engine::toFuture(
      runShareVaultFiles(QPointer<QWidget>(context), std::move(vault), std::move(items), std::move(allowed)));
}

engine::Future<void> shareBytes(QWidget* context, QByteArray bytes, QString fileName, ShareAllowed allowed) {
  return engine::toFuture(
      runShareBytes(QPointer<QWidget>(context), std::move(bytes), std::move(fileName), std::move(allowed)));
}

engine::Future<void> shareText(QWidget* context, QString text, ShareAllowed allowed, QString fileName, QByteArray bytes,
                               QString shownName) {
  return engine::toFuture(runShareText(QPointer<QWidget>(context), std::move(text), std::move(allowed),
                                       std::move(fileName), std::move(bytes), std::move(shownName)));
}

// The root and the time are read on the calling thread, the folder is swept on a pool thread.
// Errors are swallowed at both stages, because tempDir waits for this sweep and an old folder that
// cannot be removed must not prevent a new share.
engine::Future<void> sweepShareTemp() {
  QString root;
  try {
    root = engine::Paths::current().privateTempDir();
  } catch (...) {
    // Without the private folder there is nothing of ours to sweep.
    return engine::makeReadyFuture();
  }
  const QDateTime now = engine::Clock::instance().wallNow();
  return engine::runOn(*QThreadPool::globalInstance(), [root, now] {
    try {
      shares::sweepFolder(root, now);
    } catch (...) {
      // What could not be swept waits for the next sweep.
    }
  });
}

// ---- Pieces --------------------------------------------------------------------------------------

namespace shares {

// Cuts at the last separator of either kind, so dir\a/b.txt gives b.txt. Without a separator the
// index is -1 and the whole name is kept. A name ending in a separator, or one of blanks alone,
// becomes file.
QString safeName(const QString& name) {
  const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
  const QString last = name.mid(cut + 1).trimmed();
  // "." and ".." would name the folder itself or its parent.
  if (last.isEmpty() || last == QStringLiteral(".") || last == QStringLiteral("..")) return QStringLiteral("file");
  return last;
}

// Compares in lower case so that names differing only in case do not collide on a file system that
// ignores it. With img.jpg in use, IMG.jpg becomes IMG (1).jpg and the next one IMG (2).jpg. The
// name returned is entered in used, which the caller keeps for the whole share.
QString uniqueName(const QString& name, QSet<QString>& used) {
  if (!used.contains(name.toLower())) {
    used.insert(name.toLower());
    return name;
  }
  // The number goes before the last extension: a.tar.gz gives a.tar (1).gz. A dot in first place
  // does not start an extension, so .env gives .env (1).
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  const QString stem = dot > 0 ? name.left(dot) : name;
  const QString extension = dot > 0 ? name.mid(dot) : QString();
  for (int n = 1;; ++n) {
    const QString candidate = QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(extension);
    if (!used.contains(candidate.toLower())) {
      used.insert(candidate.toLower());
      return candidate;
    }
  }
}

// Removes leftovers by the prefix of their names and leaves entries with other prefixes to the
// last step.
void sweepFolder(const QString& root, const QDateTime& now) {
  const QFileInfoList entries =
      QDir(root).entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries) {
    const QString name = entry.fileName();
    // Removed whatever their age, unlike the folders below.
    if (name.startsWith(QStringLiteral("or_pick_"))) {
      removeEntry(entry);
      continue;
    }
    if (!name.startsWith(QStringLiteral("or_share_")) && !name.startsWith(QStringLiteral("or_open_"))) continue;
    // Folders only; a link is judged by its own time and removed as a link.
    struct stat st {};
    // lstat describes a link itself, where stat would give the time of its target. An entry that
    // vanished since the listing is skipped.
    if (::lstat(QFile::encodeName(entry.absoluteFilePath()).constData(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    // An entry exactly as old as the limit stays. A time in the future gives a negative age and
    // stays too.
    if (now.toSecsSinceEpoch() - qint64(st.st_mtime) <= kMaxAge.count()) continue;
    removeEntry(entry);
    // The folder may have been made by this process, so its record goes along with it.
    untrackPrivateCopy(entry.absoluteFilePath());
  }
  // Drag-out copies and pasted pictures that no running process holds any more.
  sweepUnheldTempFolders(root);
}

engine::Future<ShareOutcome> inShareFolder(QWidget* context, ShareAllowed allowed, ShareFolderWork work) {
  return engine::toFuture(runInShareFolder(context, std::move(allowed), std::move(work)));
}

// Makes the folder after the sweep has finished. The name must keep the or_share_ prefix, since
// sweepFolder recognises old share folders by it.
engine::Future<QString> tempDir() {
  return sweepShareTemp().then(nullptr, [](const engine::Future<void>&) {
    const QString root = engine::Paths::current().privateTempDir();
    QTemporaryDir made(QDir(root).filePath(QStringLiteral("or_share_XXXXXXXX")));
    if (!made.isValid()) throw engine::PathError("cannot make a share folder: " + made.errorString().toStdString());
    // QTemporaryDir deletes its folder when it is destroyed, which would happen as this lambda
    // returns, before anything was written.
    made.setAutoRemove(false);
    // Goes with the window or the vault's lock at the latest.
    trackPrivateCopy(made.path());
    return made.path();
  });
}

// Turns the vault's stream of export events into one future. It succeeds only if the stream closes
// after a finished event, no event counted a failure, each file exists and their sizes add up to
// the announced total. Files of 300 and 500 bytes pass with a total of 800 and fail with any
// other.
engine::Future<void> exportForShare(std::shared_ptr<AppVault> vault, std::vector<ExportSpec> specs) {
  // State shared by the three callbacks, which run after this function has returned.
  struct Run {
    engine::Promise<void> promise;
    engine::Subscription listening;
    bool finished = false;
    bool failed = false;
    quint64 total = 0;
  };
  // The subscription (which holds the callbacks holding the run) goes once
  // the callback that ended the stream has returned.
  const auto release = [](const std::shared_ptr<Run>& run) {
    QMetaObject::invokeMethod(
        qApp, [run] { run->listening = {}; }, Qt::QueuedConnection);
  };
  auto run = std::make_shared<Run>();
  engine::Future<void> done = run->promise.future();
  QStringList paths;
  for (const ExportSpec& spec : specs) paths << spec.destPath;
  run->listening = vault->exportMany(specs).listen(
      [run](const ExportEvent& event) {
        if (event.finished) {
          run->finished = true;
          run->total = event.total;
        }
        // Stays set: a later event without failures does not clear an earlier one.
        if (event.failed != 0) run->failed = true;
      },
      [run, release](std::exception_ptr error) {
        run->promise.setException(error);
        release(run);
      },
      [run, paths, release] {
        // The checks throw into this block, so an incomplete export fails the future and no
        // exception escapes into the stream.
        try {
          quint64 sum = 0;
          for (const QString& path : paths) {
            const QFileInfo info(path);
            if (!info.exists()) throw std::runtime_error("Share export incomplete");
            sum += quint64(info.size());
          }
          // The sum finds a file that exists but was cut short, which the existence check alone
          // would miss.
          if (!run->finished || run->failed || sum != run->total) throw std::runtime_error("Share export incomplete");
          run->promise.setValue();
        } catch (...) {
          run->promise.setException(std::current_exception());
        }
        release(run);
      });
  return done;
}

// Deletes on a pool thread, so a large folder does not hold up the caller. The record goes after
// the files: until then a quit or a lock still finds the folder and can remove it.
engine::Future<void> discardUnshared(QString folder) {
  return engine::runOn(*QThreadPool::globalInstance(), [folder] {
    removeTreeNoFollow(folder);
    untrackPrivateCopy(folder);
  });
}

void writeShareFile(const QString& path, const QByteArray& bytes) {
  // NewOnly makes the open fail when the path exists already, so no file is overwritten and no
  // existing permissions are inherited.
  QFile file(path);
  // Made readable by this user only from the start, not changed afterwards.
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    throw std::runtime_error("cannot write the share copy");
  // A short write, as on a full disk, counts as a failure and the partial copy is not offered.
  if (file.write(bytes) != bytes.size() || !file.flush()) throw std::runtime_error("cannot write the share copy");
  // Comes after flush, which hands Qt's buffer to the system; fsync then asks the system to put it
  // on the disk. In the other order the buffered bytes would be left out.
  if (::fsync(file.handle()) != 0) throw std::runtime_error("cannot write the share copy");
}

// Keeps the order of the paths and drops folders as well as missing entries.
QStringList existingFiles(const QStringList& paths) {
  QStringList out;
  for (const QString& path : paths)
    if (QFileInfo(path).isFile()) out << path;
  return out;
}

}  // namespace shares

}  // namespace orlimar
