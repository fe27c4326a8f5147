/*
 * Connects video compression to the import and gives the photo optimisation page its availability
 * checks. The installer fills two sets of hooks with lambdas. An imported video then runs through
 * a coroutine that passes the import's cancel on to the shared compressor and yields the
 * compressed bytes or nothing.
 */
#include "optimisation/import_optimisation_install.h"

#include "import/import_optimization.h"
#include "import/import_options_dialog.h"
#include "optimisation/photo_optimization_settings.h"
#include "optimisation/photo_recovery_page.h"
#include "optimisation/video_compression.h"

#include <QCoro/QCoroTask>

namespace orlimar {

namespace {

// Compresses one imported video; the import's cancel reaches the compressor.
QCoro::Task<std::optional<QByteArray>> compressImportedVideo(std::function<bool()> allowed,
                                                             std::shared_ptr<ImportVideoCancel> cancel, QString path,
                                                             qint64 size) {
  auto cancellation = std::make_shared<VideoCompressionCancellation>();
  // Connected before the isCancelled() check below, so a cancel that falls between the two still
  // arrives. The lambda holds the token weakly and does not prolong its life.
  const QMetaObject::Connection forward =
      QObject::connect(cancel.get(), &ImportVideoCancel::cancelled, cancellation.get(),
                       [weak = std::weak_ptr<VideoCompressionCancellation>(cancellation)] {
                         if (const auto alive = weak.lock()) alive->cancel();
                       });
  if (cancel->isCancelled()) cancellation->cancel();
  const auto compressing = VideoCompressor::shared().optimizeImportedFile(std::move(allowed), cancellation, path, size);
  VideoCompressionResult result = co_await compressing;
  QObject::disconnect(forward);
  // Any outcome other than an optimized one with non-empty bytes becomes nullopt, so the import is
  // never handed an empty video.
  if (result.reason != VideoCompressionReason::optimized || !result.bytes || result.bytes->isEmpty())
    co_return std::nullopt;
  co_return std::move(result.bytes);
}

}  // namespace

void installImportOptimisation() {
  ImportOptimizationHooks& import = importOptimizationHooks();
  import.videoSupportsName = [](const QString& name) { return VideoCompressor::supportsImportName(name);
};
import.compressVideo =
    [](std::function<bool()> allowed, std::shared_ptr<ImportVideoCancel> cancel, QString path, qint64 size) {
      return engine::toFuture(compressImportedVideo(std::move(allowed), std::move(cancel), std::move(path), size));
};  // namespace orlimar

PhotoOptimizationPageHooks& page = photoOptimizationPageHooks();
page.photoAvailable = [] {
  // The probe is looked up on each call, not at install time, so it may be set later; without one
  // the answer is false.
  const auto& probe = importOptionHooks().photoOptimizationAvailable;
  return probe ? probe() : engine::makeReadyFuture(false);
};
page.videoAvailable = [] { return VideoCompressor::shared().available(); };
}

}  // namespace orlimar
