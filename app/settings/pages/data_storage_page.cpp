/*
 * Measures and clears what the app can delete locally: the visual search cache, the diagnostic log
 * and the temporary share files. Folder work runs on the global thread pool, reached through
 * replaceable hooks. Sizes are kept as futures, so callers that ask during a measurement share it,
 * and they stay until dropSizeCaches() forgets them. clearLocalCaches() does that itself once its
 * steps have ended.
 */
#include "settings/pages/data_storage_page.h"

#include "engine/async/run_on.h"
#include "engine/platform/paths.h"
#include "import/share_pipeline.h"
#include "settings/diag.h"
#include "settings/pages/diagnostic_export.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QThreadPool>

#include <QCoro/QCoroTask>

#include <optional>
#include <stdexcept>

namespace orlimar {

namespace {

// Every regular file below folder, links not followed; files that cannot be
// measured are skipped.
qint64 folderBytes(const QString& folder) {
  qint64 total = 0;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    const QFileInfo info = it.fileInfo();
    if (info.isFile() && !info.isSymLink()) total += info.size();
  }
  return total;
}

engine::Future<qint64> measureCacheFolder() {
  // The path is resolved on the calling thread and only the string goes to the pool.
  const QString folder = visualSearchCacheDir();
  return engine::runOn(*QThreadPool::globalInstance(), [folder] { return folderBytes(folder); });
}

// Links inside are removed as links, never followed.
engine::Future<void> deleteCacheFolder() {
  const QString folder = visualSearchCacheDir();
  return engine::runOn(*QThreadPool::globalInstance(), [folder] {
    const QFileInfo info(folder);
    // exists() follows links and is false for a link whose target is gone, so the link itself has
    // to be asked about as well. A folder that is not there counts as deleted.
    if (!info.exists() && !info.isSymLink()) return;
    const bool removed = info.isSymLink() ? QFile::remove(folder) : QDir(folder).removeRecursively();
    if (!removed || QFileInfo::exists(folder)) throw std::runtime_error("the visual search cache could not be deleted");
  });
}

struct SizeCaches {
  std::optional<engine::Future<qint64>> cacheTotal;
  std::optional<engine::Future<qint64>> models;
};

SizeCaches& sizeCaches() {
  static SizeCaches caches;
  return caches;
}

// The log is measured after the cache, and a failure of either makes the whole total 0. Since the
// future is what gets cached, that 0 is shown until the caches are dropped.
QCoro::Task<qint64> measureCacheTotal() {
  try {
    const engine::Future<qint64> cache = visualSearchCacheHooks().cacheBytes();
    const qint64 cacheBytes = co_await cache;
    const engine::Future<qint64> log = diagBytes();
    co_return cacheBytes + co_await log;
  } catch (...) {
    co_return 0;
  }
}

QCoro::Task<qint64> measureModels() {
  try {
    const engine::Future<qint64> measuring = visualSearchCacheHooks().modelBytes();
    co_return co_await measuring;
  } catch (...) {
    co_return 0;
  }
}

// The steps run one after another, and the first failure skips those after it. The error is held
// back until the sizes are dropped, because part of the data may be gone already and the old
// totals would be wrong.
QCoro::Task<> clearSteps() {
  std::exception_ptr failure;
  try {
    const engine::Future<void> cache = visualSearchCacheHooks().clear();
    co_await cache;
    const engine::Future<void> log = Diag::clear();
    co_await log;
    const engine::Future<void> temporaries = sweepShareTemp();
    co_await temporaries;
  } catch (...) {
    failure = std::current_exception();
  }
  dropSizeCaches();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// The hooks are returned by reference so that they can be replaced. Until then there are no models
// to count and modelBytes() answers 0.
VisualSearchCacheHooks& visualSearchCacheHooks() {
  static VisualSearchCacheHooks hooks{
      measureCacheFolder,
      [] { return engine::makeReadyFuture<qint64>(0); },
      deleteCacheFolder,
  };
  return hooks;
}

QString visualSearchCacheDir() { return engine::Paths::current().cachesDir() + QStringLiteral("/vsearch"); }

engine::Future<qint64> cacheTotalBytes() {
  SizeCaches& caches = sizeCaches();
  if (!caches.cacheTotal) caches.cacheTotal = engine::toFuture(measureCacheTotal());
  return *caches.cacheTotal;
}

engine::Future<qint64> modelBytes() {
  SizeCaches& caches = sizeCaches();
  if (!caches.models) caches.models = engine::toFuture(measureModels());
  return *caches.models;
}

// A measurement still running is only forgotten, not stopped: those already waiting get its
// answer, and the next call measures again.
void dropSizeCaches() {
  sizeCaches().cacheTotal.reset();
  sizeCaches().models.reset();
  dropDiagBytes();
}

engine::Future<void> clearLocalCaches() { return engine::toFuture(clearSteps()); }

}  // namespace orlimar
