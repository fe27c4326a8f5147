/*
 * Connects the import to the photo and video optimisers by filling a table of hooks. The functions
 * between them translate types: results, reports and index entries go in or out as the plain
 * records the import uses. The coroutines take their arguments by value and are turned into
 * futures by the hooks. Sources that were already optimised are kept in one shared index, which
 * the hooks load, extend and save.
 */
#include "optimization/import_optimization_install.h"

#include "import/import_optimization.h"
#include "import/import_options_dialog.h"
#include "l10n/app_localizations.h"
#include "optimization/optimized_import_index.h"
#include "optimization/photo_optimization.h"
#include "optimization/video_compression.h"

#include "settings/settings.h"

#include <QCoro/QCoroTask>
#include <QJsonValue>

namespace orlimar {

namespace {

// The import's view of one run's photo report.
class ImportReport final : public ImportPhotoReport {
 public:
  void keep(const QString& reason) override {
    // The import passes reasons as text. A name that is not known is counted as failed, so the
    // photo still appears in the report.
    report_.keep(photoOptimizationReasonFromName(reason).value_or(PhotoOptimizationReason::failed));
  }
  void recordOptimized(qint64 original, qint64 stored) override { report_.recordOptimized(original, stored); }
  int optimized() const override { return int(report_.optimized); }
  qint64 savedBytes() const override { return report_.savedBytes; }
  QString sizesText() const override {
    // An empty text stands for sizes that do not agree, so that no misleading figures are shown.
    return report_.sizesConsistent() ? photoOptimizationSizes(report_, AppLocalizations::current()) : QString();
  }
  QStringList keptTexts() const override {
    // Gives one line per reason, its text followed by a colon and the count.
    QStringList out;
    for (const auto& [reason, count] : report_.kept)
      out.append(photoKeepReason(reason, AppLocalizations::current()) + QStringLiteral(": ") + QString::number(count));
    return out;
  }
  QJsonObject toJson() const override { return report_.toJson(); }

 private:
  PhotoOptimizationReport report_;
};

QCoro::Task<ImportPhotoResult> optimizeImportedPhoto(QByteArray bytes, bool allowCameraExtras, PhotoQuality quality) {
  const auto optimizing = PhotoOptimization::optimize(std::move(bytes), quality, allowCameraExtras);
  PhotoOptimizationResult result = co_await optimizing;
  // The reason is filled in whatever the outcome. Bytes and hashes follow below as a full set or
  // not at all, so the import cannot receive new bytes without the hashes that belong to them.
  ImportPhotoResult out{.reason = photoOptimizationReasonName(result.reason)};
  if (result.optimized() && result.bytes && result.sourceHash && result.resultHash) {
    out.bytes = std::move(*result.bytes);
    out.sourceHash = *result.sourceHash;
    out.resultHash = *result.resultHash;
  }
  co_return out;
}

QCoro::Task<QHash<QString, ImportSourceRecord>> loadOptimizedSources(std::shared_ptr<AppVault> vault) {
  const auto loading = optimizedSources().load(vault);
  // The entries are read after loading has finished; reading them earlier could miss what the
  // vault has stored.
  co_await loading;
  QHash<QString, ImportSourceRecord> out;
  for (const auto& [id, entry] : optimizedSources().entries())
    out.insert(id, {entry.sourceHash, entry.sourceSize, entry.storedHash, entry.storedSize});
  co_return out;
}

// Compresses one imported video; the import's cancel reaches the compressor.
QCoro::Task<std::optional<QByteArray>> compressImportedVideo(std::function<bool()> allowed,
                                                             std::shared_ptr<ImportVideoCancel> cancel, QString path,
                                                             qint64 size) {
  auto cancellation = std::make_shared<VideoCompressionCancellation>();
  // Forwards the import's cancel signal to the compressor's own token. The lambda holds the token
  // weakly, so the connection does not keep it alive.
  const QMetaObject::Connection forward =
      QObject::connect(cancel.get(), &ImportVideoCancel::cancelled, cancellation.get(),
                       [weak = std::weak_ptr<VideoCompressionCancellation>(cancellation)] {
                         if (const auto alive = weak.lock()) alive->cancel();
                       });
  // Tested after connecting, because a cancel that came earlier sends no further signal. Testing
  // first would leave a gap in which a cancel could be missed.
  if (cancel->isCancelled()) cancellation->cancel();
  const auto compressing = VideoCompressor::shared().optimizeImportedFile(std::move(allowed), cancellation, path, size);
  VideoCompressionResult result = co_await compressing;
  // The import's cancel object may live on after this video, so the link is removed once the job
  // is over.
  QObject::disconnect(forward);
  // Anything but an optimised result with real content becomes nullopt, so the import has a single
  // case to test for and never gets an empty video.
  if (result.reason != VideoCompressionReason::optimized || !result.bytes || result.bytes->isEmpty())
    co_return std::nullopt;
  co_return std::move(result.bytes);
}

}  // namespace

PhotoOptimizationProbe photoOptimizationProbe() {
  // Availability is asked when the probe is called, not when it is created.
  return {.available = [] { return PhotoOptimization::available(); }};
}

void installImportOptimization() {
  // The table is returned by reference and changed in place, so this has to run before an import
  // uses the hooks.
  ImportOptimizationHooks& hooks = importOptimizationHooks();
  hooks.photoSupportsName = [](const QString& name) { return PhotoOptimization::supportsName(name); };
  hooks.optimizePhoto = [](QByteArray bytes, bool allowCameraExtras, PhotoQuality quality) {
    return engine::toFuture(optimizeImportedPhoto(std::move(bytes), allowCameraExtras, quality));
  };
  // Creates a new report per call, so the counts of one run do not carry over into the next.
  hooks.newPhotoReport = [] { return std::make_unique<ImportReport>(); };
  hooks.rememberSource = [](std::shared_ptr<AppVault> vault, QString id, ImportSourceRecord record,
                            quint64 generation) {
    // The record is rebuilt by position: source hash and size, then stored hash and size. A
    // swapped pair of the same type would still compile, so keep this order in step with the
    // index's entry type.
    return optimizedSources().remember(std::move(vault), std::move(id),
                                       {record.sourceHash, record.sourceSize, record.storedHash, record.storedSize},
                                       generation);
  };
  hooks.optimizedSources = [](std::shared_ptr<AppVault> vault) {
    return engine::toFuture(loadOptimizedSources(std::move(vault)));
  };
  hooks.saveSources = [](std::shared_ptr<AppVault> vault, quint64 generation) {
    return optimizedSources().save(std::move(vault), generation);
  };
  hooks.videoSupportsName = [](const QString& name) { return VideoCompressor::supportsImportName(name); };
  hooks.compressVideo = [](std::function<bool()> allowed, std::shared_ptr<ImportVideoCancel> cancel, QString path,
                           qint64 size) {
    return engine::toFuture(compressImportedVideo(std::move(allowed), std::move(cancel), std::move(path), size));
  };
}

}  // namespace orlimar
