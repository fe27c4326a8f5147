#pragma once

// Paste from the system clipboard: files another application copied, or a picture that exists
// only on the clipboard, imported into the folder a library level shows.
//
//   if (co_await SystemClipboard::instance().hasMedia()) ...
//   co_await pasteFromSystemClipboard(level);
//
// The runner reads the clipboard over "orlimar/clipboard". For copied files it hands over their
// paths, never their contents, so a paste of large videos never holds them in memory; only a
// picture without a file behind it comes as bytes (at most kMaxImageBytes), which are written
// to the private temporary folder, imported by path like the files and removed afterwards.
// Everything goes through the import driver (duplicates, options, progress, report) with the
// clipboard as origin. UI thread only.

#include "engine/async/future.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace orlimar {

namespace engine {
class MethodChannel;
class OwnedTempFolder;
}  // namespace engine
using engine::OwnedTempFolder;

class LibraryLevel;
struct ImportRequest;
struct ImportSummary;

// One entry of the clipboard: a file by its path, or a picture's bytes.
struct ClipboardFile {
  QString name;  // never empty
  QString path;  // a file on the clipboard; empty for a picture
  QByteArray bytes;
  bool operator==(const ClipboardFile&) const = default;
};

// The runner answered something that is not a clipboard entry.
class ClipboardFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SystemClipboard {
 public:
  // The largest picture the runner hands over as bytes.
  static constexpr qsizetype kMaxImageBytes = 64 * 1024 * 1024;

  explicit SystemClipboard(engine::MethodChannel& channel) : channel_(channel) {}
  // Over the runner's "orlimar/clipboard".
  static SystemClipboard& instance();

  // Files or a picture are on the clipboard; false when the runner has no answer.
  engine::Future<bool> hasMedia() const;
  // The entries in clipboard order; fails with ClipboardFormatError on a malformed entry and
  // with the channel's failure when the runner cannot be reached.
  engine::Future<std::vector<ClipboardFile>> readFiles() const;

 private:
  engine::MethodChannel& channel_;
};

// Reads the clipboard and imports what it holds into the level's shown folder.
engine::Future<void> pasteFromSystemClipboard(LibraryLevel& level,
                                              SystemClipboard& clipboard = SystemClipboard::instance());

// The paths a paste imports, in clipboard order: the files' own paths, and for pictures that
// exist only on the clipboard, copies written into a private folder that lives as long as
// `folder` (held by this process, so no sweep takes it meanwhile). Copied folders are counted
// in `folders`; files that are missing or cannot be read, and pictures that could not be
// written, in `unreadable`.
struct PastedPaths {
  std::shared_ptr<OwnedTempFolder> folder;
  QStringList paths;
  int folders = 0;
  int unreadable = 0;
};
PastedPaths pastedPathsFor(const std::vector<ClipboardFile>& files);

// Where outside files (a paste, files opened with the application) go into the vault: a widget
// above the level may provide one through engine::Scope; without it the import driver takes them
// (importIntoLevel).
struct OutsideImporter {
  std::function<engine::Future<ImportSummary>(LibraryLevel& level, ImportRequest request)> importIntoLevel;
};
// The importer for the level: the one its widget's scope provides, else the import driver.
engine::Future<ImportSummary> importOutsideFiles(LibraryLevel& level, ImportRequest request);

// Imports outside files into the level (importOutsideFiles); a failure is reported under `what`
// and the returned future finishes all the same.
engine::Future<void> importFromOutside(LibraryLevel& level, ImportRequest request, const QString& what);

}  // namespace orlimar
