#include "import/import_driver.h"

#include "import/dedupe_index.h"
#include "l10n/app_localizations.h"

#include <algorithm>

namespace orlimar {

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

void ImportRun::stop() {
  if (stopped_) return;
  stopped_ = true;
  emit stopRequested();
}

int ImportRun::remaining() const { return std::clamp(total - imported - duplicates - failed, 0, total); }

bool ImportRun::completed() const { return !stopped_ && failed == 0 && remaining() == 0; }

engine::Future<ImportSummary> importIntoLevel(GalleryScreen&, ImportRequest) {
  return engine::makeReadyFuture(ImportSummary{});
}

quint64 currentImportGeneration() { return dedupeIndex().generation(); }

void finishImportReport(GalleryScreen&, const ImportRun&, quint64) {}

QString importSummaryText(const AppLocalizations&, int, int) { return {}; }

QString cleanOutsideName(const QString& name, const QString&) { return name; }

}  // namespace orlimar
