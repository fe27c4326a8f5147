#pragma once

// Cut, copy and paste of library items inside one open vault.
//
//   clipCopyOrCut(level, ids, /*cut*/ false);   // "Copied 3 items"
//   if (canPaste(otherLevel)) co_await paste(otherLevel);
//
// The clipboard lives in memory only, one per vault handle, shared by every level of that vault;
// a new cut or copy replaces it and it goes with the vault handle (a relock empties it). A
// paste of a cut moves the items (moveAndRemember); a paste of a copy copies them through the
// vault core and records an undo entry that takes the copies back with the level's soft delete
// (its undo window applies). Nothing is pasted into one of the pasted folders or a folder inside
// one. UI thread only.

#include "engine/async/future.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

class AppVault;
class LibraryLevel;

struct FileClipboard {
  QStringList ids;  // insertion order, no id twice
  bool isCut = false;
  std::function<bool()> access;  // captured when the items were cut or copied
  bool pasting = false;
};

// The clipboard of a vault, or null.
std::shared_ptr<FileClipboard> fileClipboardOf(const std::shared_ptr<AppVault>& vault);
// Replaces the vault's clipboard.
void setFileClipboard(LibraryLevel& level, const QStringList& ids, bool cut);

// Puts ids on the clipboard with a status message; select mode ends.
void clipCopyOrCut(LibraryLevel& level, QStringList ids, bool cut);
// The clipboard when a paste into the level's shown folder is possible now, else null.
std::shared_ptr<FileClipboard> pasteSource(const LibraryLevel& level);
bool canPaste(const LibraryLevel& level);
engine::Future<void> paste(LibraryLevel& level);

// Copies ids into destination with the level's progress line; answers true only when every
// item was copied and the level (with canContinue) still holds. onCreated gets the new ids.
struct CopyRunOptions {
  std::function<bool()> canContinue;
  std::function<void(const QStringList& created)> onCreated;
  bool reportFailure = true;
  bool showSuccess = false;
};
engine::Future<bool> runCopy(LibraryLevel& level, QStringList ids, QString destination, CopyRunOptions options = {});

// The Duplicate command's copy: runCopy into destination, then an entry in the level's history
// (without an undo bar) whose undo takes the copies back through the level's soft delete and
// whose redo copies again. Answers true only when every item was copied.
engine::Future<bool> duplicateInto(LibraryLevel& level, QStringList ids, QString destination);

}  // namespace orlimar
