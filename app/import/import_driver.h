#pragma once

// The one way outside files come into the vault. Every source (the file
// pickers, files opened with the application, drops, pastes) hands its paths
// and live photos to importIntoLevel, which settles the options, skips exact
// copies, writes the rest through the vault core (batches of 20 paths, live
// photos with their motion clips), moves the app-wide progress line, queues
// thumbnails and previews for what was written and ends with a report.
//
//   ImportRequest request;
//   request.paths = picked;                       // absolute paths, read only
//   request.origin = ImportOrigin::files;
//   const auto running = importIntoLevel(screen.model(), std::move(request));
//   const ImportSummary summary = co_await running;
//
// Only one import runs at a time: a second one waits for the app-wide
// progress slot (appProgressEnter) until the first has finished. The running
// one is AppBusyState::activeImport(); stopping it (the stop control, the
// busy reset) lets the write under way finish, writes nothing more and still
// reports what was written. When the vault is locked or changed meanwhile
// (the import generation moved on) the run ends silently. Source files are
// never modified or removed here. UI thread only; hashing, origin parsing
// and encryption run off the UI thread.

#include "engine/async/future.h"
#include "settings/settings_values.h"
#include "shell/feedback/app_busy.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orlimar {

class AppLocalizations;
class LibraryLevel;
class SettingsController;
class ImportPhotoReport;

// How an item came in, stored with it (VaultItem's origin kind).
enum class ImportOrigin : quint8 { photoLibrary = 1, files = 2, camera = 3, clipboard = 4, sharedIn = 5, app = 6 };

// A live photo handed over as its two files. The names come from outside
// and are cleaned before they are stored (cleanOutsideName).
struct PickedLive {
  QString name;  // the photo's file name
  QString photoPath;
  QString motionName;  // the motion clip's file name
  QString motionPath;
  bool operator==(const PickedLive&) const = default;
};

// The options of one import.
struct ImportPolicy {
  bool optimizePhotos = false;
  bool allowCameraExtras = false;
  bool optimizeVideos = false;
  PhotoQuality quality = PhotoQuality::balanced;
  bool operator==(const ImportPolicy&) const = default;
};

// One source that was not written, with why.
struct ImportFailure {
  QString name;    // the source's file name (cleaned)
  QString reason;  // the core's message, or what went wrong before the write
  bool operator==(const ImportFailure&) const = default;
};

// The running import and its counters. Notifies `stopRequested` the first
// time it is stopped.
class ImportRun final : public QObject, public ActiveImport {
  Q_OBJECT

 public:
  ImportRun(int total, int droppedFolders, int unreadableSources, ImportPolicy policy,
            std::optional<QString> destinationFolder, std::function<bool()> canContinue);
  ~ImportRun() override;

  // ---- ActiveImport
  void stop() override;

  const int total;  // sources before de-duplication, with dropped folders and unreadable ones
  const int droppedFolders;
  const int unreadableSources;
  const ImportPolicy policy;
  const std::optional<QString> destinationFolder;
  const std::function<bool()> canContinue;

  int imported = 0;
  // Of those, the photos and videos (live photos included): they show in
  // the Photos section, the rest in Files.
  int importedMedia = 0;
  int duplicates = 0;
  int failed = 0;  // starts at droppedFolders + unreadableSources
  // The photo counts of a run whose policy optimises photos (none without
  // the optimisation installed), and the videos stored compressed.
  std::shared_ptr<ImportPhotoReport> report;
  int videosCompressed = 0;
  qint64 videoSavedBytes = 0;
  QStringList newIds;                   // the written items, in request order
  std::vector<ImportFailure> failures;  // the sources attempted and not written
  bool stopped() const { return stopped_; }

  // total - imported - duplicates - failed, within 0..total.
  int remaining() const;
  // Not stopped, nothing failed and nothing left.
  bool completed() const;
  // The written items stored as they came: imported less the optimised
  // photos and the compressed videos.
  int originals() const;

 signals:
  void stopRequested();

 private:
  bool stopped_ = false;
};

// What importIntoLevel is asked to bring in.
struct ImportRequest {
  QStringList paths;  // absolute paths of plain files
  std::vector<PickedLive> lives;
  ImportOrigin origin = ImportOrigin::files;
  // The folder to import into; none: the folder the level shows.
  std::optional<QString> destinationFolder;
  // Folders the caller was given and skipped, sources it could not read:
  // counted as failed from the start (so such a run never completes).
  int droppedFolders = 0;
  int unreadableSources = 0;
  // (lat, lon) in micro-degrees for files whose own metadata has no place.
  std::optional<std::pair<qint32, qint32>> fallbackGeo;
  // Options to use without asking.
  std::optional<ImportPolicy> policyOverride;
  // The caller holds the progress slot already (its token): the import
  // neither takes nor releases it.
  std::optional<qint64> progressLease;
  // The caller's test that its source is still valid; false stops the run
  // and shows no report.
  std::function<bool()> canContinue;
};

// What a finished importIntoLevel did. `ran` is false when no run started:
// nothing to import, the options were cancelled, the progress slot was reset
// while waiting, or the level or its vault went away.
struct ImportSummary {
  bool ran = false;
  int total = 0;
  int imported = 0;
  // Of those, the photos and videos (live photos included): they show in
  // the Photos section, the rest in Files.
  int importedMedia = 0;
  int duplicates = 0;
  int failed = 0;
  int remaining = 0;
  bool stopped = false;
  bool completed = false;
  QStringList newIds;
  std::vector<ImportFailure> failures;
};

// Runs one import into level (see the top of this file). Completes when the
// run has ended and its report is shown; fails only when a stage failed
// unexpectedly (the unprocessed sources then count as failed and the report
// is still shown).
engine::Future<ImportSummary> importIntoLevel(LibraryLevel& level, ImportRequest request);

// The import generation: moves on whenever the vault is closed or changed.
// Work that captured an older value writes, reports and queues nothing more.
quint64 currentImportGeneration();
// level still lives, is not disposed, and generation is the current one.
bool importLevelCurrent(const LibraryLevel* level, quint64 generation);
// The settings in scope of the screen showing level; null without one.
SettingsController* importLevelSettings(const LibraryLevel* level);

// The report of a finished run: the short status of a plain completed run,
// else the results dialog. Also used by pastes that build their own run.
// When some of the written items show in the other section than the
// level's, it says how many went to each ("Added to Photos: 53").
// Shown only while level is mounted and generation is current.
void finishImportReport(LibraryLevel& level, const ImportRun& run, quint64 generation);

// The one-line summary: "Imported N" (when something was imported or
// nothing was a duplicate) and "Skipped N duplicates", joined with " · ".
QString importSummaryText(const AppLocalizations& texts, int imported, int duplicates);
// Where the written items went, joined with " · " ("Added to Photos: 53 ·
// Added to Files: 2", sections with none left out); empty when all of them
// show in the section of `shown`.
QString importSectionsText(const AppLocalizations& texts, GalleryMode shown, int imported, int importedMedia);

// A file name from outside as an item name: path separators ("/" and "\")
// and control characters are removed (a name left empty, "." or ".."
// becomes fallback).
QString cleanOutsideName(const QString& name, const QString& fallback = QStringLiteral("file"));

}  // namespace orlimar
