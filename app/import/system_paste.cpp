/*
 * Turns a paste into an import. pasteFromSystemClipboard starts pasteTask, which awaits the
 * clipboard entries, has pastedPathsFor turn them into paths on disk, and awaits
 * importFromOutside. Entries come over a method channel and are checked one by one before anything
 * uses them. The level may go away while a step is awaited, so the coroutine holds it weakly and
 * looks again after the read. Failures end in a report or a snack bar, not in the future handed to
 * the caller.
 */
#include "import/system_paste.h"

#include "engine/async/spawn.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "engine/platform/paths.h"
#include "engine/ui/scope.h"
#include "import/import_driver.h"
#include "import/import_sources.h"
#include "import/outside_files_channels.h"
#include "import/item_moves.h"
#include "import/private_temporaries.h"
#include "l10n/app_localizations.h"
#include "library_level/library_level.h"
#include "shell/feedback/snack_bar.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <exception>
#include <memory>
#include <optional>

namespace orlimar {

namespace {

// Only the two channel exceptions count as "no media"; anything else thrown passes on through the
// future. A reply that is not a bool is also false.
QCoro::Task<bool> hasMediaTask(engine::MethodChannel& channel) {
  try {
    const auto asking = channel.invokeMethod(clipboard_channel::method::hasMedia.toString());
    const engine::Value reply = co_await asking;
    co_return reply.isBool() && reply.toBool();
  } catch (const engine::PlatformException&) {
    co_return false;
  } catch (const engine::MissingHandlerException&) {
    co_return false;
  }
}

// An entry needs a non-empty name and exactly one source: a non-empty absolute path or bytes. One
// with both, or with neither, is refused. The size limit is inclusive: 67108864 bytes pass, one
// more throws.
ClipboardFile clipboardFileFrom(const engine::Value& entry) {
  const auto invalid = [] { return ClipboardFormatError("Invalid clipboard file"); };
  if (!entry.isMap()) throw invalid();
  const engine::Value* name = entry.find(clipboard_channel::key::name);
  if (!name || !name->isString() || name->toString().isEmpty()) throw invalid();
  const engine::Value* path = entry.find(clipboard_channel::key::path);
  const engine::Value* bytes = entry.find(clipboard_channel::key::bytes);
  ClipboardFile file{.name = name->toString(), .path = {}, .bytes = {}};
  if (path && path->isString() && !path->toString().isEmpty() && !bytes) {
    file.path = path->toString();
    // A relative path would be resolved against this process's working directory and could name a
    // different file.
    if (!QDir::isAbsolutePath(file.path)) throw invalid();
  } else if (bytes && bytes->isBytes() && !path && bytes->toBytes().size() <= SystemClipboard::kMaxImageBytes) {
    file.bytes = bytes->toBytes();
  } else {
    throw invalid();
  }
  return file;
}

QCoro::Task<std::vector<ClipboardFile>> readFilesTask(engine::MethodChannel& channel) {
  const auto reading = channel.invokeMethod(clipboard_channel::method::readFiles.toString());
  const engine::Value reply = co_await reading;
  std::vector<ClipboardFile> files;
  // Null stands for an empty clipboard and gives no entries, while any other reply that is not a
  // list is an error. One bad entry below fails the whole read.
  if (reply.isNull()) co_return files;
  if (!reply.isList()) throw ClipboardFormatError("Invalid clipboard file");
  for (const engine::Value& entry : reply.toList()) files.push_back(clipboardFileFrom(entry));
  co_return files;
}

}  // namespace

// Each entry ends in exactly one place: paths, folders or unreadable. A folder, a readable file
// and a picture that gets written give two paths and folders = 1. An entry with an empty path is
// taken as a picture.
PastedPaths pastedPathsFor(const std::vector<ClipboardFile>& files) {
  PastedPaths out;
  int written = 0;
  for (const ClipboardFile& file : files) {
    if (!file.path.isEmpty()) {
      const QFileInfo info(file.path);
      // Asked first, because a folder also fails isFile() and would be counted as unreadable.
      if (info.isDir())
        ++out.folders;
      else if (!info.isFile() || !info.isReadable())
        ++out.unreadable;
      else
        out.paths << file.path;
      continue;
    }
    try {
      // Made for the first picture only, so a paste of plain files creates no folder. If making it
      // throws, the pointer stays null and the next picture tries again.
      if (!out.folder) {
        out.folder = std::make_shared<OwnedTempFolder>(QString::fromLatin1(OwnedTempFolder::kPastePrefix));
        trackPrivateCopy(out.folder);
      }
      // One sub-folder per picture keeps equal names apart.
      const QString sub = out.folder->filePath(QString::number(++written));
      QDir().mkpath(sub);
      QFile target(QDir(sub).filePath(cleanOutsideName(file.name, QStringLiteral("clipboard-image.png"))));
      // NewOnly refuses to overwrite an existing file. The size comparison catches a short write,
      // and flush() brings out errors that buffered data would otherwise show only on closing.
      if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
          target.write(file.bytes) != file.bytes.size() || !target.flush())
        throw engine::PathError("paste picture not written");
      out.paths << target.fileName();
    } catch (...) {
      engine::reportFailure(QStringLiteral("import.pastePicture"), std::current_exception());
      ++out.unreadable;
    }
  }
  return out;
}

namespace {

QCoro::Task<> pasteTask(QPointer<LibraryLevel> level, SystemClipboard* clipboard) {
  if (!levelMounted(level) || level->blockIfBusy()) co_return;
  // Taken before the first suspension, so the check after the read can tell whether the generation
  // moved on meanwhile; the paste is then dropped without a message.
  const quint64 generation = currentImportGeneration();
  std::vector<ClipboardFile> files;
  try {
    const auto reading = clipboard->readFiles();
    files = co_await reading;
  } catch (...) {
    engine::reportFailure(QStringLiteral("import.readClipboard"), std::current_exception());
    if (levelMounted(level))
      showVaultSnack(level->widget(), AppLocalizations::current().importSourceFailed(),
                     {.tone = VaultFeedbackTone::error});
    co_return;
  }
  if (!levelMounted(level) || currentImportGeneration() != generation) co_return;
  if (files.empty()) {
    showVaultSnack(level->widget(), AppLocalizations::current().importClipboardEmpty());
    co_return;
  }
  // Has to stay a local of this coroutine: its folder must outlive the awaited import, which reads
  // the pictures by path.
  PastedPaths paths = pastedPathsFor(files);
  if (paths.paths.isEmpty()) {
    // Nothing to import: say what was skipped.
    showVaultSnack(level->widget(), skippedSourcesText(paths.folders, paths.unreadable),
                   {.tone = VaultFeedbackTone::error});
    co_return;
  }
  ImportRequest request;
  request.paths = paths.paths;
  request.origin = ImportOrigin::clipboard;
  request.droppedFolders = paths.folders;
  request.unreadableSources = paths.unreadable;
  // Nothing suspends between the mounted check and this dereference, so the level is still there.
  const engine::Future<void> importing = importFromOutside(*level, std::move(request), QStringLiteral("import.paste"));
  co_await importing;
  // paths.folder goes here: the pictures written for this paste are removed.
}

}  // namespace

SystemClipboard& SystemClipboard::instance() {
  // Declared before the clipboard, which keeps a reference to it; statics are destroyed in reverse
  // order.
  static engine::MethodChannel channel(clipboard_channel::name.toString());
  static SystemClipboard clipboard(channel);
  return clipboard;
}

engine::Future<bool> SystemClipboard::hasMedia() const { return engine::toFuture(hasMediaTask(channel_)); }

engine::Future<std::vector<ClipboardFile>> SystemClipboard::readFiles() const {
  return engine::toFuture(readFilesTask(channel_));
}

// The level becomes a QPointer in the task, but the clipboard stays a raw pointer and must outlive
// the read.
engine::Future<void> pasteFromSystemClipboard(LibraryLevel& level, SystemClipboard& clipboard) {
  return engine::toFuture(pasteTask(&level, &clipboard));
}

// A failure can come as an exception thrown by the call itself or inside the returned future; both
// are reported and swallowed. The continuation copies `what`, since the caller's string may be
// gone by then.
engine::Future<void> importFromOutside(LibraryLevel& level, ImportRequest request, const QString& what) {
  try {
    return importOutsideFiles(level, std::move(request))
        .then(nullptr, [what](const engine::Future<ImportSummary>& done) {
          if (const std::exception_ptr failure = done.exception()) engine::reportFailure(what, failure);
        });
  } catch (...) {
    engine::reportFailure(what, std::current_exception());
    return engine::makeReadyFuture();
  }
}

engine::Future<ImportSummary> importOutsideFiles(LibraryLevel& level, ImportRequest request) {
  const OutsideImporter* importer = engine::Scope<OutsideImporter>::of(level.widget());
  // An empty std::function would throw when called, so an importer without one falls through to
  // the driver.
  if (importer && importer->importIntoLevel) return importer->importIntoLevel(level, std::move(request));
  return importIntoLevel(level, std::move(request));
}

}  // namespace orlimar
