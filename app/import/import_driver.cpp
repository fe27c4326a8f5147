/*
 * Runs an import into one library level from the picked paths to the final report. runImport waits
 * for the progress slot, settles the policy, drops exact copies, hands the rest to the ingest
 * functions through a RunFlow, and then undoes its busy state whether or not the work failed.
 * Counts gather in the shared ImportRun, from which the summary and the report are derived. The
 * level may be destroyed and the vault replaced during any wait, so the level is held by QPointer
 * and checked together with the generation after waits.
 */
#include "import/import_driver.h"

#include "engine/async/combinators.h"
#include "engine/async/event_stream.h"
#include "engine/async/pooled_map.h"
#include "engine/async/spawn.h"
#include "import/dedupe_index.h"
#include "import/import_ingest.h"
#include "import/import_optimization.h"
#include "import/import_options_dialog.h"
#include "l10n/app_localizations.h"
#include "library_level/library_level.h"
#include "settings/settings.h"
#include "settings/diag.h"
#include "shell/dialogs/dialogs.h"
#include "shell/feedback/undo_bar.h"
#include "shell/kit/human_format.h"
#include "shell/feedback/vault_source.h"
#include "vault/bridge/native_handles.h"
#include "vault/media_kinds.h"

#include <QPointer>

#include <algorithm>

namespace orlimar {

// ---- ImportRun ----------------------------------------------------------------------------------

ImportRun::ImportRun(int total, int droppedFolders, int unreadableSources, ImportPolicy policy,
                     std::optional<QString> destinationFolder, std::function<bool()> canContinue)
    : total(total),
      droppedFolders(droppedFolders),
      unreadableSources(unreadableSources),
      policy(policy),
      destinationFolder(std::move(destinationFolder)),
      canContinue(std::move(canContinue)),
      failed(droppedFolders + unreadableSources) {}

ImportRun::~ImportRun() = default;

// The signal is sent once at most, however often a stop is asked for.
void ImportRun::stop() {
  if (stopped_) return;
  stopped_ = true;
  emit stopRequested();
}

// Dropped folders and unreadable sources are part of both total and failed, so they cancel out: of
// 10 with 6 imported, 2 duplicates and 1 failed, 1 remains. The clamp keeps the result in range if
// the counts overlap.
int ImportRun::remaining() const { return std::clamp(total - imported - duplicates - failed, 0, total); }

// Duplicates do not stand in the way of completion, but a single failure or unprocessed item does.
bool ImportRun::completed() const { return !stopped_ && failed == 0 && remaining() == 0; }

// The imported items that were neither optimised photos nor compressed videos. Without a report no
// photo counts as optimised.
int ImportRun::originals() const { return imported - (report ? report->optimized() : 0) - videosCompressed; }

// ---- Names --------------------------------------------------------------------------------------

QString cleanOutsideName(const QString& name, const QString& fallback) {
  QString out;
  out.reserve(name.size());
  for (const QChar c : name) {
    const char16_t u = c.unicode();
    // Separators are removed, not replaced, so "a/b.jpg" becomes "ab.jpg" and the result is always
    // a single path component.
    if (u == u'/' || u == u'\\') continue;
    // C0, DEL and C1 controls, and the line and paragraph separators.
    if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029) continue;
    out.append(c);
  }
  // Tested after the removal, because that can leave a special name: "../" turns into ".." and
  // gives the fallback. Spaces around other names are kept.
  if (out.trimmed().isEmpty() || out == u"." || out == u"..") return fallback;
  return out;
}

// ---- The level's import state -------------------------------------------------------------------

namespace {

// What one library level keeps of its import flows: the import state is
// cleared only by the last of them.
class LevelImports final : public QObject {
 public:
  explicit LevelImports(QObject* parent) : QObject(parent) { setObjectName(QStringLiteral("orlimarLevelImports")); }
  int depth = 0;
  std::shared_ptr<ImportRun> run;
};

// Finds the state by its object name among the level's direct children, or creates it. The level
// owns it as parent, so the reference must not be used after the level is gone.
LevelImports& levelImports(LibraryLevel& level) {
  auto* state = level.findChild<LevelImports*>(QStringLiteral("orlimarLevelImports"), Qt::FindDirectChildrenOnly);
  return state ? *state : *new LevelImports(&level);
}

QString importParent(LibraryLevel& level, const ImportRun& run) {
  return run.destinationFolder.value_or(level.parentId());
}

// The flow's view of its run: stage texts, stop tests, progress.
class RunFlow final : public IngestFlow {
 public:
  RunFlow(QPointer<LibraryLevel> level, std::shared_ptr<ImportRun> run, quint64 generation)
      : level_(std::move(level)), run_(std::move(run)), generation_(generation) {}

  bool current() const override { return importLevelCurrent(level_.data(), generation_); }
  // Besides asking, this turns a refusal of canContinue into a real stop of the run, so
  // stopRequested goes out. A level that is no longer current also answers true, but the run
  // itself is not marked as stopped.
  bool stopped() override {
    if (!current()) return true;
    if (run_->canContinue && !run_->canContinue()) run_->stop();
    return run_->stopped();
  }
  // After a stop the stopping text stays, whatever stage the ingest reports next.
  void stage(const QString& text) override {
    if (!level_ || level_->isDisposed()) return;
    appProgressLabel().setValue(run_->stopped() ? AppLocalizations::current().importStopping() : text);
  }
  void progress(double value) override {
    if (current()) appProgress().setValue(std::clamp(value, 0.0, 1.0));
  }
  LibraryLevel* level() const override { return level_.data(); }
  ImportRun& run() const override { return *run_; }
  QString parentId() const override { return level_ ? importParent(*level_, *run_) : QString(); }

 private:
  QPointer<LibraryLevel> level_;
  std::shared_ptr<ImportRun> run_;
  quint64 generation_;
};

// Setting ran tells this summary from the default one that runImport returns when it never got as
// far as a run.
ImportSummary summaryOf(const ImportRun& run) {
  ImportSummary summary;
  summary.ran = true;
  summary.total = run.total;
  summary.imported = run.imported;
  summary.importedMedia = run.importedMedia;
  summary.duplicates = run.duplicates;
  summary.failed = run.failed;
  summary.remaining = run.remaining();
  summary.stopped = run.stopped();
  summary.completed = run.completed();
  summary.newIds = run.newIds;
  summary.failures = run.failures;
  return summary;
}

// Stores what an optimising run did: the optimised-source index, and the
// run's photo report as the last one. Failures are ignored.
QCoro::Task<> keepOptimization(QPointer<LibraryLevel> level, std::shared_ptr<ImportRun> run, quint64 generation) {
  if (!importLevelCurrent(level.data(), generation)) co_return;
  // A run that neither optimised photos nor compressed a video has nothing to record.
  if (!run->policy.optimizePhotos && run->videosCompressed == 0) co_return;
  if (const auto& save = importOptimizationHooks().saveSources) {
    try {
      const auto saving = save(level->vault(), generation);
      co_await saving;
    } catch (...) {
      engine::reportFailure(QStringLiteral("import.saveOptimizedSources"), std::current_exception());
    }
  }
  // Checked again because the vault may have changed during the save. A run that only compressed
  // videos stops here and leaves the last photo report in place.
  if (!importLevelCurrent(level.data(), generation) || !run->policy.optimizePhotos || !run->report) co_return;
  SettingsController* settings = importLevelSettings(level);
  if (!settings) co_return;
  try {
    const auto storing = settings->setPhotoOptimizationReportJson(run->report->toJson());
    co_await storing;
  } catch (...) {
    engine::reportFailure(QStringLiteral("import.storeOptimizationReport"), std::current_exception());
  }
}

// Returns a default summary if it ends before a run exists. The request is taken by value, since
// the coroutine goes on after importIntoLevel has returned.
QCoro::Task<ImportSummary> runImport(QPointer<LibraryLevel> level, ImportRequest request) {
  ImportSummary nothing;
  if (!level || level->isDisposed()) co_return nothing;
  if (request.paths.isEmpty() && request.lives.empty()) co_return nothing;
  // Captured before the first wait, so a vault change while queuing for the slot or choosing
  // options ends the import.
  const quint64 generation = currentImportGeneration();
  const GalleryMode mode = level->mode();

  // The progress slot: one run at a time; later runs wait here.
  std::optional<qint64> slot = request.progressLease;
  bool ownSlot = false;
  if (!slot) {
    const auto entering = appProgressEnter(mode);
    slot = co_await entering;
    if (!slot) co_return nothing;
    ownSlot = true;
  }
  // Covers the early returns and exceptions between here and the regular release near the end.
  struct SlotRelease {
    bool own;
    qint64 token;
    ~SlotRelease() {
      if (own) appProgressLeave(token);
    }
  } slotRelease{ownSlot, *slot};

  // Asked twice, after the wait for the slot and after the options dialog, because either can last
  // long enough for the vault or its source to change.
  const auto canBegin = [&] {
    return importLevelCurrent(level.data(), generation) && (!request.canContinue || request.canContinue()) &&
           vaultSourceIsCurrent(level->widget());
  };
  if (!canBegin()) co_return nothing;

  // The options of the run.
  SettingsController* settings = importLevelSettings(level);
  const bool videoWish = settings && settings->optimizeVideos() &&
                         std::any_of(request.paths.cbegin(), request.paths.cend(), [](const QString& path) {
                           const QString ext = fileNameExtension(path);
                           return ext == u"mp4" || ext == u"mov" || ext == u"m4v";
                         });
  // An override wins. Without images or live photos there is nothing to ask, and the settings
  // decide; otherwise the user chooses, and closing the dialog without a choice ends the import.
  std::optional<ImportPolicy> policy = request.policyOverride;
  if (!policy) {
    const bool anyImage = std::any_of(request.paths.cbegin(), request.paths.cend(),
                                      [](const QString& path) { return isImageFileName(path); });
    if (!anyImage && request.lives.empty()) {
      policy = ImportPolicy{.optimizeVideos = videoWish,
                            .quality = settings ? settings->photoQuality() : PhotoQuality::balanced};
    } else {
      const auto choosing = chooseImportPolicy(level->widget(), videoWish);
      policy = co_await choosing;
      if (!policy) co_return nothing;
    }
  }
  if (!canBegin()) co_return nothing;

  // The run.
  const int total =
      int(request.paths.size() + request.lives.size()) + request.droppedFolders + request.unreadableSources;
  // With 3 paths and 1 dropped folder total is 4 and failed starts at 1, so 3 remain to be
  // processed.
  auto run = std::make_shared<ImportRun>(total, request.droppedFolders, request.unreadableSources, *policy,
                                         request.destinationFolder, request.canContinue);
  if (policy->optimizePhotos) {
    if (const auto& newReport = importOptimizationHooks().newPhotoReport) run->report = newReport();
  }
  // The stage text tells at once that the write under way is the last.
  QObject::connect(run.get(), &ImportRun::stopRequested, level.data(),
                   [] { appProgressLabel().setValue(AppLocalizations::current().importStopping()); });
  LevelImports& imports = levelImports(*level);
  imports.run = run;
  AppBusyState::instance().activeImport().setValue(run);
  level->derivatives().thumbJobs().clear();
  level->derivatives().previewJobs().clear();
  level->startProgressLine();
  appProgress().setValue(0);
  appProgressMode().setValue(mode);
  RunFlow flow(level, run, generation);
  flow.stage(AppLocalizations::current().importChecking());
  // Matched by the decrement in the ending below; what can fail in between belongs inside the try
  // block.
  imports.depth += 1;
  const qint64 busyToken = appBusyEnter();
  level->setImporting(true);
  {
    // Gives the event loop a turn, so the progress line and stage text can appear before the
    // checking starts.
    const auto shown = engine::nextTurn();
    co_await shown;
  }

  // The exception is kept instead of leaving at once, so the ending runs in every case. That
  // ending also has to wait for keepOptimization, and co_await is not allowed inside a catch
  // handler.
  std::exception_ptr failure;
  try {
    DedupeScope scope;
    scope.vault = level->vault();
    // Only a timeline import without a destination folder compares with the whole library; any
    // other compares with the folder it imports into.
    if (run->destinationFolder || !level->isTimelineView()) scope.folderId = importParent(*level, *run);
    scope.hiddenMode = level->nameSearchHiddenModeValue();
    scope.stopped = [&flow] { return flow.stopped(); };

    const auto pathsChecked = dedupePaths(scope, request.paths);
    const DedupeOutcome paths = co_await pathsChecked;
    // A stopped check returns an empty outcome, which must not be read as a result: the files are
    // to count as remaining, not as processed.
    if (!flow.stopped()) {
      // Live photos are checked apart from plain files because their hashes cover the pair, so the
      // two kinds never match each other.
      std::vector<std::pair<QString, QString>> livePairs;
      for (const PickedLive& live : request.lives) livePairs.emplace_back(live.photoPath, live.motionPath);
      const auto livesChecked = dedupeLives(scope, std::move(livePairs));
      const DedupeOutcome lives = co_await livesChecked;
      if (!flow.stopped()) {
        run->duplicates = paths.duplicates + lives.duplicates;
        QStringList keptPaths;
        for (int i : paths.kept) keptPaths.append(request.paths.at(i));
        std::vector<PickedLive> keptLives;
        for (int i : lives.kept) keptLives.push_back(request.lives.at(size_t(i)));
        // Splits the progress line by number of items: 6 paths and 2 live photos give a share of
        // 0.75, so paths get 0.0 and 0.75 and live photos 0.75 and 0.25.
        const double share = keptPaths.isEmpty() && keptLives.empty()
                                 ? 0.0
                                 : double(keptPaths.size()) / double(keptPaths.size() + keptLives.size());
        IngestOptions options{.origin = request.origin, .fallbackGeo = request.fallbackGeo};
        if (!keptPaths.isEmpty()) {
          const auto ingesting = ingestPaths(flow, keptPaths, options, 0.0, share);
          co_await ingesting;
        }
        if (!keptLives.empty() && !flow.stopped()) {
          const auto ingesting = ingestLives(flow, keptLives, options, share, 1.0 - share);
          co_await ingesting;
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
    // The unprocessed rest becomes failed: with 10 items and 4 imported, 6 are added and none
    // remains. After a stop or a vault change the rest stays counted as remaining.
    if (!run->stopped() && currentImportGeneration() == generation) run->failed += run->remaining();
  }

  // The end, in every case.
  const bool current = importLevelCurrent(level.data(), generation);
  if (current) {
    try {
      level->derivatives().scheduleImportDerivatives(level->importGeneration());
    } catch (...) {
      Diag::log(QStringLiteral("import: scheduling the thumbnails and previews failed"));
    }
  }
  // The state is looked up again instead of using the reference from above, which dangles if the
  // level was destroyed meanwhile.
  if (level) levelImports(*level).depth -= 1;
  appBusyLeave(busyToken);
  // Other flows of this level may still be importing; only the last one to end clears the state.
  if (level && !level->isDisposed() && levelImports(*level).depth == 0) {
    level->setImporting(false);
    if (current) level->finishProgressLine(run->completed());
  }
  // A later run may have taken this place already, and its entry must stay.
  if (AppBusyState::instance().activeImport().value() == run) AppBusyState::instance().activeImport().setValue(nullptr);
  if (level && levelImports(*level).run == run) levelImports(*level).run.reset();
  // Left before the storing and the report, so waiting runs can start sooner. Clearing own first
  // keeps the destructor from leaving the slot a second time.
  if (ownSlot) {
    slotRelease.own = false;
    appProgressLeave(*slot);
  }
  if (level) {
    const auto kept = keepOptimization(level, run, generation);
    co_await kept;
  }
  // The report comes before the rethrow, so the user sees the counts of a failed run too.
  if (level) finishImportReport(*level, *run, generation);
  if (failure) std::rethrow_exception(failure);
  co_return summaryOf(*run);
}

}  // namespace

engine::Future<ImportSummary> importIntoLevel(LibraryLevel& level, ImportRequest request) {
  return engine::toFuture(runImport(QPointer<LibraryLevel>(&level), std::move(request)));
}

// The index's generation serves as the vault's: dedupeIndexReset() raises it, and that alone makes
// imports under way no longer current.
quint64 currentImportGeneration() { return dedupeIndex().generation(); }

bool importLevelCurrent(const LibraryLevel* level, quint64 generation) {
  return level && !level->isDisposed() && currentImportGeneration() == generation;
}

SettingsController* importLevelSettings(const LibraryLevel* level) {
  try {
    const QWidget* shown = level ? level->widget() : nullptr;
    return shown ? &SettingsScope::of(shown) : nullptr;
  } catch (...) {
    // A screen outside a settings scope (tests): the run keeps its defaults.
    return nullptr;
  }
}

// ---- The report ----------------------------------------------------------------------------------

QString importSummaryText(const AppLocalizations& texts, int imported, int duplicates) {
  QStringList parts;
  // An import of nothing still yields a text, "imported" with a count of 0; if all files were
  // copies, only the duplicates are named.
  if (imported > 0 || duplicates == 0) parts.append(texts.importedCount(imported));
  if (duplicates > 0) parts.append(texts.duplicatesSkipped(duplicates));
  return parts.join(QStringLiteral(" · "));
}

QString importSectionsText(const AppLocalizations& texts, GalleryMode shown, int imported, int importedMedia) {
  const int files = imported - importedMedia;
  // Empty unless something landed in the section that is not shown. In the media view 5 imported
  // with 5 media gives nothing, while 5 with 3 media names both sections.
  if ((shown == GalleryMode::media ? files : importedMedia) <= 0) return {};
  QStringList parts;
  if (importedMedia > 0) parts.append(texts.importAddedToPhotos(importedMedia));
  if (files > 0) parts.append(texts.importAddedToFiles(files));
  return parts.join(QStringLiteral(" · "));
}

void finishImportReport(LibraryLevel& level, const ImportRun& run, quint64 generation) {
  const QPointer<LibraryLevel> self(&level);
  if (!importLevelCurrent(self.data(), generation)) return;
  QWidget* shown = level.widget();
  if (!shown) return;
  if (run.canContinue && (!run.canContinue() || !vaultSourceIsCurrent(shown))) return;
  const AppLocalizations& texts = AppLocalizations::current();
  const bool plain = !run.policy.optimizePhotos && !run.policy.optimizeVideos;
  QString summary = importSummaryText(texts, run.imported, run.duplicates);
  // Photos and videos show only in Photos, other files only in Files.
  const QString sections = importSectionsText(texts, level.mode(), run.imported, run.importedMedia);
  // Only an unoptimised run without failures or leftovers gets by with the short status; the
  // others get a dialog that lists the details.
  if (plain && run.completed()) {
    showVaultStatus(shown, sections.isEmpty() ? summary : summary + QStringLiteral(" · ") + sections);
    return;
  }
  QStringList details;
  if (!sections.isEmpty()) details.append(sections);
  if (!plain) {
    const int photos = run.report ? run.report->optimized() : 0;
    summary = texts.importResultCounts(run.imported, photos + run.videosCompressed, run.originals(), run.duplicates,
                                       run.failed, run.remaining());
    if (run.report) {
      if (const QString sizes = run.report->sizesText(); !sizes.isEmpty()) details.append(sizes);
    }
    const qint64 saved = (run.report ? run.report->savedBytes() : 0) + run.videoSavedBytes;
    if (saved > 0) details.append(texts.importResultSaving(humanSize(saved)));
  }
  if (run.droppedFolders > 0) details.append(texts.importDroppedFolders(run.droppedFolders));
  if (run.unreadableSources > 0) details.append(texts.importUnreadableSources(run.unreadableSources));
  // failed includes the folders and sources that have their own lines: of 5 failed with 1 folder
  // and 2 sources, 2 are left to mention here.
  const int unconfirmed = run.failed - run.unreadableSources - run.droppedFolders;
  if (unconfirmed > 0) details.append(plain ? texts.importUnconfirmedItems(unconfirmed) : texts.importFailureNotice());
  // The summary of an optimising run already contains the remaining count, so only the plain one
  // needs this line.
  if (plain && run.remaining() > 0) details.append(texts.importNotProcessed(run.remaining()));
  if (run.report) details.append(run.report->keptTexts());

  VaultConfirmOptions options;
  if (!details.isEmpty()) options.detail = details.join(QStringLiteral("\n\n"));
  options.followsSource = bool(run.canContinue);
  const VaultGlyph icon = run.stopped() ? glyphs::error() : run.completed() ? glyphs::checkCircle() : glyphs::warning();
  const QString title = run.stopped() ? texts.maintenanceStopped() : texts.importResultTitle();
  // Shown without waiting for it.
  showVaultConfirm(shown, texts.gotIt(), icon, summary, title, std::move(options));
}

}  // namespace orlimar
