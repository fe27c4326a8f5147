#pragma once

// Files opened with the application (from a file manager, or named on the
// command line), imported into the library as shared-in items.
//
// The runner stages a copy of each opened file in a folder of its own and
// serves the list over "orlimar/open_file" ("drainPending"), calling
// "onOpenFiles" when new ones arrive. A root library level drains them when
// it is shown, when the application becomes active again and on that call;
// while the vault is locked no level exists and the files wait. Once drained
// the folders are App's: they go after the import, also when it fails or the
// level is gone meanwhile. While a page (the settings) or another section
// covers every library, they wait with the runner too, until a library is
// shown again.
//
//   installOpenedFiles();   // once at start-up
//
// UI thread only.

#include "engine/async/clock.h"
#include "engine/async/future.h"

#include <QStringList>

#include <functional>

namespace orlimar {

namespace engine {
class MethodChannel;
}

class LibraryLevel;

class OpenFileChannel {
 public:
  explicit OpenFileChannel(engine::MethodChannel& channel) : channel_(channel) {}
  // Over the runner's "orlimar/open_file".
  static OpenFileChannel& instance();

  // The paths staged since the last call; empty on any failure (no runner
  // handler included). Elements that are not strings are left out.
  engine::Future<QStringList> drainPending() const;
  // Runs callback when the runner calls "onOpenFiles"; other calls are ignored.
  void setOnOpenFiles(std::function<void()> callback);
  // Drains into a root level as soon as one is shown (every 250 ms it looks
  // whether one is); stops looking once no root level is left.
  void drainOnceShown();

 private:
  engine::MethodChannel& channel_;
  engine::TimerHandle shownRetry_;
};

// Drains the pending files and imports them into level (origin sharedIn),
// then removes each staged folder with its contents.
engine::Future<void> drainAndImportOpens(LibraryLevel& level, OpenFileChannel& channel = OpenFileChannel::instance());

// The level that takes opened files now: a root level on screen, else the
// first root level; null when none is mounted (the vault is locked).
LibraryLevel* openedFilesLevel();

// Drains at every root level's start, when the application becomes active
// and when the runner tells of new files. Call once, after the levels' hooks.
void installOpenedFiles(OpenFileChannel& channel = OpenFileChannel::instance());

}  // namespace orlimar
