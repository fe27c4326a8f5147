/*
 * Takes an import from the gallery's command to the import driver: a picker yields paths,
 * collectImportSources sorts out what is a readable file, and importIntoLevel receives the rest as
 * one request. runPickAndImport drives this as a coroutine and is the one place that changes the
 * level. It sets the importing state and the progress line before the picker opens, so each way
 * out on a level that is still current has to reset them, unless an import has taken them over.
 * The level can go away during a wait and is checked again after it.
 */
#include "import/import_sources.h"

#include "engine/async/spawn.h"
#include "engine/ui/scope.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "l10n/app_localizations.h"
#include "library_level/library_level.h"
#include "shell/feedback/snack_bar.h"
#include "vault/media_kinds.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QSet>

namespace orlimar {

namespace {

// The photo picker's filter: every image and video extension.
QString mediaFilter() {
  static const char* const kExtensions[] = {"png", "jpg", "jpeg", "gif", "webp", "heic", "heif",
                                            "mp4", "mov", "m4v",  "mkv", "webm", "avi"};
  QStringList patterns;
  for (const char* ext : kExtensions) {
    // Name filters can be case-sensitive, so each extension goes in twice, as *.jpg and *.JPG.
    patterns.append(QStringLiteral("*.%1").arg(QLatin1String(ext)));
    patterns.append(QStringLiteral("*.%1").arg(QLatin1String(ext).toString().toUpper()));
  }
  // Qt reads the patterns from between the parentheses, separated by spaces.
  return QStringLiteral("(%1)").arg(patterns.join(u' '));
}

// Returns at once; the future completes when the dialog is answered or destroyed, whichever comes
// first.
engine::Future<QStringList> openFileDialog(QWidget* context, ImportPick pick) {
  engine::Promise<QStringList> promise;
  auto future = promise.future();
  auto* dialog = new QFileDialog(context ? context->window() : nullptr);
  dialog->setObjectName(QStringLiteral("importFileDialog"));
  // Closing must destroy the dialog, because its destruction is what answers a cancelled pick.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  switch (pick) {
    case ImportPick::files:
      dialog->setFileMode(QFileDialog::ExistingFiles);
      dialog->setWindowTitle(AppLocalizations::current().importMedia());
      break;
    case ImportPick::media:
      dialog->setFileMode(QFileDialog::ExistingFiles);
      dialog->setNameFilter(mediaFilter());
      dialog->setWindowTitle(AppLocalizations::current().importPhotos());
      break;
  }
  // One answer: the selection, or nothing when the dialog closes otherwise.
  auto answered = std::make_shared<bool>(false);
  QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [promise, answered](const QStringList& files) mutable {
    // exchange returns the old flag and sets it, so the first signal passes and a second one
    // stops. After a selection the dialog is still destroyed, and would otherwise set the promise
    // again.
    if (std::exchange(*answered, true)) return;
    promise.setValue(files);
  });
  // Has no receiver object, and also answers when the parent window takes the dialog down with it.
  // Without it the waiting coroutine would not resume.
  QObject::connect(dialog, &QObject::destroyed, [promise, answered]() mutable {
    if (std::exchange(*answered, true)) return;
    promise.setValue({});
  });
  dialog->open();
  return future;
}

// Takes a QPointer because the level may be deleted while the picker is open.
QCoro::Task<> runPickAndImport(QPointer<LibraryLevel> level, ImportPick pick) {
  if (!level || level->isDisposed()) co_return;
  if (level->blockIfBusy()) co_return;
  // Read before the wait, so a change that happens while the picker is open shows up in the check
  // afterwards.
  const quint64 generation = currentImportGeneration();

  // The level shows its import state while the picker is open.
  level->startProgressLine();
  level->derivatives().thumbJobs().clear();
  level->derivatives().previewJobs().clear();
  // Held for the time of the picker only, and released before the early returns below.
  std::optional<BusyHold> busy(AppBusyState::instance().hold());
  level->setImporting(true);

  QStringList picked;
  bool failed = false;
  try {
    const ImportSourcePicker* picker = engine::Scope<ImportSourcePicker>::of(level->widget());
    const auto picking =
        picker && picker->pick ? picker->pick(level->widget(), pick) : openFileDialog(level->widget(), pick);
    picked = co_await picking;
  } catch (...) {
    // A failing picker goes on as an empty pick, so the clean-up below still runs.
    engine::reportFailure(QStringLiteral("import.pick"), std::current_exception());
    failed = true;
  }
  busy.reset();
  if (!importLevelCurrent(level.data(), generation)) co_return;
  level->returnKeyboard();
  if (failed) showVaultSnack(level->widget(), AppLocalizations::current().importSourceFailed());

  const CollectedSources sources = collectImportSources(picked);
  // Tells a cancelled picker, which stays silent, from a pick without a usable file, such as a
  // single folder, which gets a message.
  const bool anything = !sources.files.isEmpty() || sources.droppedFolders > 0 || sources.unreadableSources > 0;
  if (!anything || sources.files.isEmpty()) {
    level->setImporting(false);
    level->finishProgressLine(false);
    if (anything) showVaultSnack(level->widget(), AppLocalizations::current().importSourceFailed());
    co_return;
  }
  ImportRequest request;
  request.paths = sources.files;
  request.origin = pick == ImportPick::media ? ImportOrigin::photoLibrary : ImportOrigin::files;
  request.droppedFolders = sources.droppedFolders;
  request.unreadableSources = sources.unreadableSources;
  const auto importing = importIntoLevel(*level, std::move(request));
  // When no import ran, the reset below also requires that the level is still current and no other
  // operation is using the progress display.
  const ImportSummary summary = co_await importing;
  // A run that did not start (options cancelled) leaves the level's state to us.
  if (!summary.ran && importLevelCurrent(level.data(), generation) && !appProgressBusy()) {
    level->setImporting(false);
    level->finishProgressLine(false);
  }
}

}  // namespace

CollectedSources collectImportSources(const QStringList& paths) {
  CollectedSources out;
  QSet<QString> seen;
  for (const QString& path : paths) {
    const QFileInfo info(path);
    // Folders are tested first, so they do not count as unreadable. A folder given twice counts
    // twice.
    if (info.isDir()) {
      out.droppedFolders += 1;
      continue;
    }
    if (!info.exists() || !info.isFile() || !info.isReadable()) {
      out.unreadableSources += 1;
      continue;
    }
    // Makes relative and absolute spellings equal. Links are not resolved, so a file and a link to
    // it both stay in the list.
    const QString absolute = info.absoluteFilePath();
    if (seen.contains(absolute)) continue;
    seen.insert(absolute);
    out.files.append(absolute);
  }
  return out;
}

QString skippedSourcesText(int folders, int unreadable) {
  const AppLocalizations& t = AppLocalizations::current();
  QStringList lines;
  if (folders > 0) lines << t.importDroppedFolders(folders);
  if (unreadable > 0) lines << t.importUnreadableSources(unreadable);
  return lines.join(QLatin1Char('\n'));
}

engine::Future<void> importFromPicker(LibraryLevel& level, ImportPick pick) {
  return engine::toFuture(runPickAndImport(QPointer<LibraryLevel>(&level), pick));
}

void installImportSources() {
  galleryCommandHooks().importFiles = [](LibraryLevel& level) {
    // Photos in the media section, any file elsewhere; the mode is read when the command runs.
    return importFromPicker(level, level.mode() == GalleryMode::media ? ImportPick::media : ImportPick::files);
  };
}

}  // namespace orlimar
