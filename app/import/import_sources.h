#pragma once

// Where the library's imports come from: the file picker of the Files
// section (any file) and the photo picker of the Photos section (photos
// and videos).
// Each command refuses while another library operation runs, shows the
// level's import state while its picker is open, and hands what was picked
// to importIntoLevel. The pickers are the non-blocking QFileDialog::open.
//
//   installImportSources();   // once at start-up: the gallery's import entries
//
// UI thread only.

#include "engine/async/future.h"
#include "import/import_driver.h"

#include <QStringList>

#include <functional>

class QWidget;

namespace orlimar {

class LibraryLevel;

// What a picker asks for.
enum class ImportPick { files, media };

// How the pickers ask over a level: a widget above the level may provide one
// through engine::Scope; without it QFileDialog::open asks.
struct ImportSourcePicker {
  // Shows the picker over context; completes with the chosen paths, empty
  // when cancelled.
  std::function<engine::Future<QStringList>(QWidget* context, ImportPick pick)> pick;
};

// What a list of outside paths holds: the regular files to import (in
// order, without repeats), and counts of what was given and cannot be
// imported as a file.
struct CollectedSources {
  QStringList files;
  int droppedFolders = 0;     // folders given where files were expected
  int unreadableSources = 0;  // missing, unreadable or not regular
};
CollectedSources collectImportSources(const QStringList& paths);

// What an import that found no file says about what it skipped: a line for
// the folders and one for the unreadable items, those with a count; empty
// when both are 0.
QString skippedSourcesText(int folders, int unreadable);

// The commands: pick, then import into level.
engine::Future<void> importFromPicker(LibraryLevel& level, ImportPick pick);

// Installs the gallery's import entry (galleryCommandHooks().importFiles).
// Call once at start-up.
void installImportSources();

}  // namespace orlimar
