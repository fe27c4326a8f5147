/*
 * Brings picked files and live photos into the vault and reports how many failed. Plain paths
 * first get their origin time and place, then go to the vault either in batches or, when photos or
 * videos are being optimised, one at a time. Live photos are read whole and sent in batches
 * bounded by count and bytes. Both routes record an attempted mark, an id and a failure text per
 * input, and turn these into the run's counters at the end. The flow is shared by reference
 * through all steps; stopping ends the writing early, while items already written are still
 * counted.
 */
#include "import/import_ingest.h"

#include "engine/async/event_stream.h"
#include "engine/async/pooled_map.h"
#include "engine/async/run_on.h"
#include "engine/async/spawn.h"
#include "import/dedupe_index.h"
#include "import/import_optimization.h"
#include "import/import_options_dialog.h"
#include "import/origin_meta.h"
#include "library_level/library_level.h"
#include "engine/ui/scope.h"
#include "session/session_flags.h"
#include "settings/settings.h"
#include "vault/media_kinds.h"
#include "l10n/app_localizations.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/derivative_jobs.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <memory>

namespace orlimar {

namespace {

constexpr int kOriginReaders = 8;

// Without a slash lastIndexOf gives -1, so mid(0) returns the whole path.
QString lastSegment(const QString& path) { return path.mid(path.lastIndexOf(u'/') + 1); }

// Why a source whose write was attempted has no item.
QString whyNotWritten(const QString& path, const QString& failure) {
  // The file is looked at again after the failed write, and its present state wins over the
  // failure text. The last answer covers a call that ended normally but gave no id for this path.
  const QFileInfo info(path);
  if (!info.exists()) return QStringLiteral("the file is gone");
  if (!info.isFile()) return QStringLiteral("not a regular file");
  if (!info.isReadable()) return QStringLiteral("the file cannot be read");
  return failure.isEmpty() ? QStringLiteral("the vault did not confirm the write") : failure;
}

// One vault core import call: its progress, and the ids of the finished event.
struct CoreCall {
  // Positions match the requests. An empty entry is a request that was processed without yielding
  // an item, and a list shorter than the requests means the rest were not processed.
  std::vector<std::optional<QString>> ids;
  QString failure;  // the call failed as a whole
};

// Turns the event stream into one awaitable result. The callbacks share ownership of the state,
// and a stream error becomes failure text instead of an exception. If the stream closes without a
// finished event, ids stays empty and the callers treat the requests as not processed.
QCoro::Task<CoreCall> runCoreCall(engine::EventStream<ImportEvent> stream, std::function<void(double)> onProgress) {
  struct Shared {
    CoreCall call;
    engine::Promise<void> done;
  };
  auto shared = std::make_shared<Shared>();
  // Held in a named variable so that the subscription stays in scope across the await below.
  const engine::Subscription listening = stream.listen(
      [shared, onProgress](const ImportEvent& event) {
        // The finished event just stores the ids; the wait ends when the stream itself closes or
        // fails.
        if (event.finished) {
          shared->call.ids = event.ids;
        } else if (event.total > 0 && onProgress) {
          // The total was checked above zero to avoid dividing by it, and the clamp keeps odd
          // counts from moving the progress outside its range.
          onProgress(std::clamp(double(event.done) / double(event.total), 0.0, 1.0));
        }
      },
      [shared](std::exception_ptr error) { shared->done.setException(error); }, [shared] { shared->done.setValue(); });
  try {
    const auto ended = shared->done.future();
    co_await ended;
  } catch (...) {
    shared->call.failure = detail::failureText(std::current_exception());
  }
  co_return shared->call;
}

// Renames the items whose source names needed cleaning, then reloads the
// level and every other level of the vault. Failures leave the core's name.
QCoro::Task<> settleNames(QPointer<LibraryLevel> level, std::vector<std::pair<QString, QString>> renames) {
  for (const auto& [id, name] : renames) {
    // Checked again on every turn, because the level can be closed or destroyed while the previous
    // rename is awaited.
    if (!level || level->isDisposed()) co_return;
    try {
      const auto renamed = level->vault()->rename(id, name);
      co_await renamed;
    } catch (...) {
      // Reported and passed over, so one refused rename does not keep the remaining items from
      // theirs.
      engine::reportFailure(QStringLiteral("import.cleanName"), std::current_exception());
    }
  }
  if (!level || level->isDisposed()) co_return;
  level->announceCatalogChange();
  try {
    const auto reloaded = level->refresh(true);
    co_await reloaded;
  } catch (...) {
    engine::reportFailure(QStringLiteral("import.refresh"), std::current_exception());
  }
}

// What the writing of a stage gave, per path.
struct WriteOutcome {
  explicit WriteOutcome(int count)
      : attempted(size_t(count), false), ids(size_t(count)), failure(size_t(count)), storedNames(size_t(count)) {}
  // Together with ids this gives three states: an id means imported, attempted without an id means
  // failed, and neither means the path was not reached and is not counted.
  std::vector<bool> attempted;
  std::vector<std::optional<QString>> ids;
  std::vector<QString> failure;      // why an attempted path has no id
  std::vector<QString> storedNames;  // the name written from bytes (else empty: the core's)
};

// The run stores photos optimised or compresses videos: one path at a time.
bool optimising(const ImportRun& run) { return run.report || run.policy.optimizeVideos; }

// Reads up to limit + 1 bytes of path off the UI thread; none when it fails.
engine::Future<std::optional<QByteArray>> readLimited(const QString& path, qint64 limit) {
  return engine::runOn(*QThreadPool::globalInstance(), [path, limit]() -> std::optional<QByteArray> {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // The extra byte reveals a file over the limit: with a limit of 10, getting 11 bytes means it
    // is too long, while 10 bytes means it fits exactly.
    QByteArray bytes = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
  });
}

// Plain mode: the core reads the files itself, kIngestBatch paths a call.
QCoro::Task<> writeInBatches(IngestFlow& flow, std::vector<ImportPath> requests, WriteOutcome& out, double start,
                             double share) {
  const int count = int(requests.size());
  const QString parent = flow.parentId();
  for (int first = 0; first < count; first += kIngestBatch) {
    if (flow.stopped()) break;
    const int end = std::min(count, first + kIngestBatch);
    // Marked before the call, so that a call failing as a whole leaves all its paths counted as
    // failed. After a call that succeeds, the marks are narrowed to the requests that were
    // processed.
    for (int i = first; i < end; ++i) out.attempted[size_t(i)] = true;
    flow.stage(AppLocalizations::current().importEncrypting(first + 1, count));
    const std::vector<ImportPath> batch(requests.begin() + first, requests.begin() + end);
    const int length = end - first;
    auto onProgress = [&flow, first, length, count, start, share](double ratio) {
      // Maps the ratio within this batch onto the caller's slice of the bar. With first 20, length
      // 10, count 40 and ratio 0.5, (5 + 20) / 40 gives 0.625 of share, added to start.
      flow.progress(start + (ratio * length + first) / count * share);
    };
    CoreCall call;
    try {
      const auto calling = runCoreCall(flow.level()->vault()->importMany(parent, batch), onProgress);
      // An exception thrown while the import is being started is caught here too, and then counts
      // like a failure reported by the stream.
      call = co_await calling;
    } catch (...) {
      call.failure = detail::failureText(std::current_exception());
    }
    for (int i = first; i < end; ++i) {
      const size_t position = size_t(i - first);
      if (!call.failure.isEmpty()) {
        out.failure[size_t(i)] = call.failure;
        continue;
      }
      // Requests beyond the ids were not processed: neither imported nor failed.
      out.attempted[size_t(i)] = position < call.ids.size();
      if (out.attempted[size_t(i)]) out.ids[size_t(i)] = call.ids[position];
    }
    flow.progress(start + double(end) / count * share);
  }
}

// The photo step: the optimiser's answer for one photo under the run's policy.
QCoro::Task<ImportPhotoResult> optimizePhotoAt(IngestFlow& flow, QString path, bool available, int position, int count,
                                               qint64& sizeRead) {
  const ImportOptimizationHooks& hooks = importOptimizationHooks();
  const QString name = lastSegment(path);
  // All the reasons returned from here on without bytes lead to the same outcome: the caller
  // stores the original file and notes the reason in the report.
  if (!available || !hooks.photoSupportsName || !hooks.optimizePhoto || !hooks.photoSupportsName(name))
    co_return ImportPhotoResult{.reason = QStringLiteral("unsupported")};
  const qint64 size = QFileInfo(path).size();
  // The size on disk is checked first, so that a photo outside the limits is not read at all. The
  // same limits are applied again to the bytes read, since the file may have changed in between.
  if (size < kImportPhotoMinBytes || size > kImportPhotoMaxBytes)
    co_return ImportPhotoResult{.reason = QStringLiteral("limits")};
  const auto reading = readLimited(path, kImportPhotoMaxBytes);
  const std::optional<QByteArray> bytes = co_await reading;
  if (!bytes) co_return ImportPhotoResult{.reason = QStringLiteral("failed")};
  if (bytes->size() < kImportPhotoMinBytes || bytes->size() > kImportPhotoMaxBytes)
    co_return ImportPhotoResult{.reason = QStringLiteral("limits")};
  if (flow.stopped()) co_return ImportPhotoResult{.reason = QStringLiteral("failed")};
  // Handed back to the caller as the original size, so the savings are reckoned from the bytes
  // that were really optimised and not from an earlier look at the disk.
  sizeRead = bytes->size();
  flow.stage(AppLocalizations::current().importCompressing(position, count));
  const ImportPolicy& policy = flow.run().policy;
  try {
    const auto optimizing = hooks.optimizePhoto(*bytes, policy.allowCameraExtras, policy.quality);
    ImportPhotoResult result = co_await optimizing;
    // Only a smaller copy with both digests is stored in place of the photo.
    const bool usable = result.reason == u"optimized" && !result.bytes.isEmpty() && result.bytes.size() < sizeRead &&
                        !result.sourceHash.isEmpty() && !result.resultHash.isEmpty();
    if (result.reason == u"optimized" && !usable) result.reason = QStringLiteral("failed");
    // Empty bytes are the caller's sign to store the original, so they are cleared for every
    // unusable result. For example, an "optimized" copy as large as its source becomes "failed"
    // with no bytes.
    if (!usable) result.bytes.clear();
    co_return result;
  } catch (...) {
    co_return ImportPhotoResult{.reason = QStringLiteral("failed")};
  }
}

// A compressed video ready to store in place of its source.
struct PreparedVideo {
  QByteArray bytes;
  QString sourceHash;
  qint64 sourceSize = 0;
  QString storedHash;
};

// The video step: compresses path while the run, the setting and the
// privacy lock allow it, and checks that the source did not change meanwhile.
QCoro::Task<std::optional<PreparedVideo>> prepareVideo(IngestFlow& flow, QString path, quint64 generation,
                                                       QPointer<SettingsController> settings, qint64 revision) {
  const ImportOptimizationHooks& hooks = importOptimizationHooks();
  // Asked again after each await, because a stop, a newer import generation, the privacy lock or a
  // settings change can arrive while the coroutine is suspended. The revision must still equal the
  // one taken when writing began, so finding the setting switched on is not enough.
  auto allowed = [&flow, generation, settings, revision] {
    return !flow.stopped() && currentImportGeneration() == generation && !appPrivacyLocked().value() && settings &&
           settings->optimizeVideos() && settings->optimizeVideosRevision() == revision;
  };
  if (!hooks.compressVideo || !allowed()) co_return std::nullopt;
  auto cancel = std::make_shared<ImportVideoCancel>();
  // The handlers below hold the cancel object weakly, so they do not prolong its life and do
  // nothing once it is gone.
  const std::weak_ptr<ImportVideoCancel> weak = cancel;
  auto sourceChanged = [weak, allowed] {
    if (const auto alive = weak.lock(); alive && !allowed()) alive->cancel();
  };
  // Context object for the connections: Qt drops them when it is destroyed at the end of this
  // coroutine, so no handler runs later with the captured flow reference.
  QObject watcher;
  QObject::connect(&flow.run(), &ImportRun::stopRequested, &watcher, sourceChanged);
  if (settings) QObject::connect(settings.data(), &SettingsController::changed, &watcher, sourceChanged);
  const engine::Subscription privacy = appPrivacyLocked().listen([sourceChanged](const bool&) { sourceChanged(); });

  std::optional<PreparedVideo> prepared;
  try {
    const QFileInfo before(path);
    const qint64 size = before.size();
    // Symbolic links, empty files and files over the limit are not compressed; the caller then
    // stores them through the ordinary file import.
    if (!before.isFile() || before.isSymLink() || size < 1 || size > kImportVideoMaxBytes || !allowed())
      co_return std::nullopt;
    const auto compressing = hooks.compressVideo(allowed, cancel, path, size);
    std::optional<QByteArray> bytes = co_await compressing;
    if (!bytes || bytes->isEmpty() || !allowed()) co_return std::nullopt;
    // The source is hashed after compression and its file details are read after the hash, so one
    // comparison with the details taken at the start covers both steps. A change of size,
    // modification time or metadata time discards the compressed copy.
    const auto hashing = hashPlainFile(path);
    const QString sourceHash = co_await hashing;
    const QFileInfo after(path);
    if (!after.isFile() || after.size() != size || after.lastModified() != before.lastModified() ||
        after.metadataChangeTime() != before.metadataChangeTime() || sourceHash.isEmpty() || !allowed())
      co_return std::nullopt;
    const auto storedHashing = hashImportBytes(*bytes);
    const QString storedHash = co_await storedHashing;
    if (!allowed()) co_return std::nullopt;
    prepared = PreparedVideo{
        .bytes = std::move(*bytes), .sourceHash = sourceHash, .sourceSize = size, .storedHash = storedHash};
  } catch (...) {
    // A failed compression or hash is not a failed import: with no prepared video, the caller
    // writes the source file as it is.
    prepared.reset();
  }
  co_return prepared;
}

// Optimising mode: one path at a time; photos and videos that the
// optimisation shrank are written from bytes, everything else as the file.
QCoro::Task<> writeOneByOne(IngestFlow& flow, QStringList paths, std::vector<ImportPath> requests, WriteOutcome& out,
                            double start, double share) {
  const int count = int(requests.size());
  ImportRun& run = flow.run();
  const ImportOptimizationHooks& hooks = importOptimizationHooks();
  // Generation and settings revision are taken once, before the first path, so every later check
  // compares against the moment the writing began.
  const quint64 generation = currentImportGeneration();
  const QPointer<SettingsController> settings = importLevelSettings(flow.level());
  const bool compressVideos = run.policy.optimizeVideos && settings;
  const qint64 videoRevision = settings ? settings->optimizeVideosRevision() : 0;
  bool available = false;
  // Availability is asked once for all paths. It stays false when the level has no widget, no
  // probe is in scope or the question throws, and each photo is then kept as "unsupported".
  if (run.report) {
    const QWidget* shown = flow.level() ? flow.level()->widget() : nullptr;
    const PhotoOptimizationProbe* probe = shown ? engine::Scope<PhotoOptimizationProbe>::of(shown) : nullptr;
    if (probe && probe->available) {
      try {
        const auto asking = probe->available();
        available = co_await asking;
      } catch (...) {
        available = false;
      }
    }
  }
  const QString parent = flow.parentId();
  for (int j = 0; j < count; ++j) {
    if (flow.stopped()) break;
    const QString& path = paths.at(j);
    const QString segment = lastSegment(path);
    std::optional<ImportPhotoResult> photo;
    qint64 sizeRead = 0;
    if (run.report && isImageFileName(segment)) {
      const auto optimizing = optimizePhotoAt(flow, path, available, j + 1, count, sizeRead);
      photo = co_await optimizing;
    }
    std::optional<PreparedVideo> video;
    if (compressVideos && hooks.videoSupportsName && hooks.videoSupportsName(segment)) {
      flow.stage(AppLocalizations::current().importCompressing(j + 1, count));
      const auto preparing = prepareVideo(flow, path, generation, settings, videoRevision);
      video = co_await preparing;
      // Locking during compression stops the whole run. The check just below then leaves the loop
      // before this path is marked attempted, so it counts neither as imported nor as failed.
      if (appPrivacyLocked().value()) run.stop();
    }
    if (flow.stopped()) break;
    flow.stage(AppLocalizations::current().importEncrypting(j + 1, count));
    // The setting is tested again right before the write. If it changed, the compressed copy is
    // dropped and the path falls through to the plain file import.
    if (video && !(settings && settings->optimizeVideos() && settings->optimizeVideosRevision() == videoRevision))
      video.reset();
    out.attempted[size_t(j)] = true;
    const ImportPath& request = requests[size_t(j)];
    try {
      // Takes the file import unless there is a compressed video or a photo result that still has
      // bytes.
      if (!video && !(photo && !photo->bytes.isEmpty())) {
        auto onProgress = [&flow, j, count, start, share](double ratio) {
          flow.progress(start + (ratio + j) / count * share);
        };
        const auto calling = runCoreCall(flow.level()->vault()->importMany(parent, {request}), onProgress);
        const CoreCall call = co_await calling;
        if (!call.failure.isEmpty()) {
          out.failure[size_t(j)] = call.failure;
        } else if (call.ids.empty()) {
          // No failure and no ids means that the core did not process the request, so the path is
          // taken out of the count again.
          out.attempted[size_t(j)] = false;
        } else {
          out.ids[size_t(j)] = call.ids.front();
          // The report needs no null check, since photo is filled only when the run has one. The
          // reason is noted only for an item that was really stored.
          if (out.ids[size_t(j)] && photo) run.report->keep(photo->reason);
        }
      } else {
        QString name = cleanOutsideName(segment);
        if (video) {
          // The stored data is MP4, so the extension is replaced: "clip.mov" becomes "clip.mp4". A
          // dot in first place is not taken for an extension, so ".mov" becomes ".mov.mp4".
          const qsizetype dot = name.lastIndexOf(u'.');
          name = (dot > 0 ? name.left(dot) : name) + QStringLiteral(".mp4");
        }
        const QByteArray& bytes = video ? video->bytes : photo->bytes;
        const std::shared_ptr<AppVault> vault = flow.level()->vault();
        const auto writing =
            vault->importBytes(parent, name, bytes, request.originMs, request.latE6, request.lonE6, request.originKind);
        const QString id = co_await writing;
        // Recorded before the bookkeeping below, which may throw. The handler sees the id and does
        // not report an item that is already in the vault as failed.
        out.ids[size_t(j)] = id;
        out.storedNames[size_t(j)] = name;
        ImportSourceRecord record;
        if (video) {
          run.videosCompressed += 1;
          // A copy larger than its source adds nothing instead of lowering the total: 900 bytes
          // stored as 400 add 500, but 400 stored as 450 add 0.
          run.videoSavedBytes += std::max<qint64>(video->sourceSize - bytes.size(), 0);
          record = {video->sourceHash, video->sourceSize, video->storedHash, bytes.size()};
        } else {
          // Throws for sizes that are not 0 < stored < original: the item
          // stays written, its source is not remembered.
          run.report->recordOptimized(sizeRead, bytes.size());
          record = {photo->sourceHash, sizeRead, photo->resultHash, bytes.size()};
        }
        // Comes after the write because the record needs the new item's id. If remembering fails,
        // the item still counts as imported.
        if (hooks.rememberSource) {
          const auto remembering = hooks.rememberSource(vault, id, record, generation);
          co_await remembering;
        }
      }
    } catch (...) {
      if (!out.ids[size_t(j)]) out.failure[size_t(j)] = detail::failureText(std::current_exception());
    }
    flow.progress(start + double(j + 1) / count * share);
  }
}

// Gives the number of failed paths. The flow is used across many suspensions, so it must outlive
// the task.
QCoro::Task<int> runIngestPaths(IngestFlow& flow, QStringList paths, IngestOptions options, double start,
                                double share) {
  const int count = int(paths.size());
  if (count == 0) co_return 0;
  ImportRun& run = flow.run();

  // Origin time and place, up to eight files at once off the UI thread.
  std::vector<QString> list(paths.cbegin(), paths.cend());
  const auto reading = pooledMap(
      list,
      [&flow](const QString& path) -> engine::Future<OriginMeta> {
        // After a stop the remaining files get an empty origin at once, so the pool drains without
        // touching the disk.
        if (flow.stopped()) return engine::makeReadyFuture(OriginMeta{});
        return originMetaForPathAsync(path);
      },
      kOriginReaders);
  const std::vector<OriginMeta> metas = co_await reading;

  std::vector<ImportPath> requests;
  requests.reserve(size_t(count));
  for (int i = 0; i < count; ++i) {
    const OriginMeta& meta = metas[size_t(i)];
    // A time before the epoch would wrap to a huge value as an unsigned number, so negative times
    // become 0. The place starts as the "no place" marker and is filled in below when one is
    // known.
    ImportPath request{.path = paths.at(i),
                       .originMs = quint64(std::max<qint64>(meta.timeMs, 0)),
                       .latE6 = OriginMeta::kNoPlace,
                       .lonE6 = OriginMeta::kNoPlace,
                       .originKind = quint8(options.origin)};
    // The file's own place wins; the fallback from the options is used only for files without one.
    if (meta.hasPlace()) {
      request.latE6 = meta.lat;
      request.lonE6 = meta.lon;
    } else if (options.fallbackGeo) {
      request.latE6 = options.fallbackGeo->first;
      request.lonE6 = options.fallbackGeo->second;
    }
    requests.push_back(std::move(request));
  }
  if (!flow.current()) co_return count;

  WriteOutcome out(count);
  if (optimising(flow.run())) {
    const auto writing = writeOneByOne(flow, paths, std::move(requests), out, start, share);
    co_await writing;
  } else {
    const auto writing = writeInBatches(flow, std::move(requests), out, start, share);
    co_await writing;
  }

  if (!flow.current()) co_return 0;
  int failures = 0;
  std::vector<std::pair<QString, QString>> renames;
  LibraryLevel& level = *flow.level();
  for (int i = 0; i < count; ++i) {
    const QString segment = lastSegment(paths.at(i));
    // The name used for counting, derivatives and failure messages is the one actually stored,
    // which matters for videos whose extension was changed.
    const QString name = out.storedNames[size_t(i)].isEmpty() ? cleanOutsideName(segment) : out.storedNames[size_t(i)];
    if (const auto& id = out.ids[size_t(i)]) {
      run.imported += 1;
      if (isImageFileName(name) || isVideoFileName(name)) run.importedMedia += 1;
      run.newIds.append(*id);
      // Items written from bytes carry their cleaned name already.
      if (out.storedNames[size_t(i)].isEmpty() && name != segment) renames.emplace_back(*id, name);
      level.derivatives().queueClipboardDerivatives(*id, name);
    } else if (out.attempted[size_t(i)]) {
      failures += 1;
      run.failed += 1;
      run.failures.push_back({name, whyNotWritten(paths.at(i), out.failure[size_t(i)])});
    }
  }
  // The guarded pointer lets the renaming notice a level that is destroyed while it waits. It runs
  // even without renames, because it also announces the new items and reloads the level.
  const auto settled = settleNames(QPointer<LibraryLevel>(&level), std::move(renames));
  co_await settled;
  co_return failures;
}

struct LiveFiles {
  QByteArray photo;
  QByteArray motion;
  OriginMeta meta;
  // When this is set, photo and motion are empty; no half-read pair leaves the reader.
  QString failure;
};

// Reads one live photo whole and its origin from the photo's bytes.
LiveFiles readLiveFiles(const QString& photoPath, const QString& motionPath) {
  LiveFiles files;
  QFile photo(photoPath);
  QFile motion(motionPath);
  if (!photo.open(QIODevice::ReadOnly)) {
    files.failure = photo.errorString();
    return files;
  }
  if (!motion.open(QIODevice::ReadOnly)) {
    files.failure = motion.errorString();
    return files;
  }
  files.photo = photo.readAll();
  files.motion = motion.readAll();
  // readAll returns whatever it got and gives no error of its own, so both files are asked
  // afterwards. An error in either one discards both halves.
  if (photo.error() != QFileDevice::NoError || motion.error() != QFileDevice::NoError) {
    files.failure = QStringLiteral("the file cannot be read");
    files.photo.clear();
    files.motion.clear();
    return files;
  }
  files.meta = exifMetaFromBytes(files.photo);
  return files;
}

// Works like the path import, but reads the bytes itself and submits each photo together with its
// motion file. It gives the number of failed pairs.
QCoro::Task<int> runIngestLives(IngestFlow& flow, std::vector<PickedLive> lives, IngestOptions options, double start,
                                double share) {
  const int count = int(lives.size());
  if (count == 0) co_return 0;
  ImportRun& run = flow.run();
  std::vector<qint64> sizes;
  for (const PickedLive& live : lives)
    sizes.push_back(QFileInfo(live.photoPath).size() + QFileInfo(live.motionPath).size());
  // Each entry is the index just past its batch, so the batches follow one another without gaps.
  const std::vector<int> ends = liveBatchEnds(sizes);

  std::vector<bool> attempted(static_cast<size_t>(count), false);
  std::vector<std::optional<QString>> ids(static_cast<size_t>(count));
  std::vector<QString> reasons(static_cast<size_t>(count));
  const QString parent = flow.parentId();
  int first = 0;
  for (const int end : ends) {
    if (flow.stopped()) break;
    flow.stage(AppLocalizations::current().importEncrypting(first + 1, count));
    std::vector<LiveImport> batch;
    // Maps positions in the batch back to lives, since unreadable pairs are left out. If 4 and 6
    // can be read but 5 cannot, members is {4, 6} and the second id belongs to live 6.
    std::vector<int> members;
    for (int i = first; i < end; ++i) {
      if (flow.stopped()) break;
      const PickedLive& live = lives[size_t(i)];
      const auto reading =
          engine::runOn(*QThreadPool::globalInstance(),
                        [photo = live.photoPath, motion = live.motionPath] { return readLiveFiles(photo, motion); });
      LiveFiles files = co_await reading;
      if (!files.failure.isEmpty()) {
        // Counted as a failure at once, and the rest of the batch goes on without this pair.
        attempted[size_t(i)] = true;
        reasons[size_t(i)] = files.failure;
        continue;
      }
      LiveImport request{.imageName = cleanOutsideName(live.name, cleanOutsideName(lastSegment(live.photoPath))),
                         .imageBytes = std::move(files.photo),
                         .videoName = cleanOutsideName(live.motionName, cleanOutsideName(lastSegment(live.motionPath))),
                         .videoBytes = std::move(files.motion),
                         .originMs = quint64(std::max<qint64>(files.meta.timeMs, 0)),
                         .latE6 = files.meta.hasPlace() ? files.meta.lat : OriginMeta::kNoPlace,
                         .lonE6 = files.meta.hasPlace() ? files.meta.lon : OriginMeta::kNoPlace,
                         .originKind = quint8(options.origin)};
      batch.push_back(std::move(request));
      members.push_back(i);
    }
    // first moves on before the early exits, so that an empty batch does not repeat its range; the
    // old start is kept for the progress.
    const int batchStart = first;
    first = end;
    // A stop during reading drops the pairs read so far unattempted. A batch in which no pair
    // could be read is skipped without calling the vault.
    if (flow.stopped() || batch.empty()) {
      if (flow.stopped()) break;
      continue;
    }
    for (int i : members) attempted[size_t(i)] = true;
    auto onProgress = [&flow, batchStart, end, count, start, share](double ratio) {
      // Unreadable pairs keep their part of the bar. For a batch from 4 up to 7 out of 10 at ratio
      // 0.5, this gives 0.4 + 0.3 * 0.5 = 0.55 of share, added to start.
      flow.progress(start + share * (double(batchStart) / count) + share * (double(end - batchStart) / count) * ratio);
    };
    CoreCall call;
    try {
      const auto calling = runCoreCall(flow.level()->vault()->importLiveMany(parent, batch), onProgress);
      call = co_await calling;
    } catch (...) {
      call.failure = detail::failureText(std::current_exception());
    }
    // Lets go of these photo and movie bytes before the next batch is read, which keeps the byte
    // limit of a batch meaningful.
    batch.clear();
    for (size_t position = 0; position < members.size(); ++position) {
      const size_t i = size_t(members[position]);
      if (!call.failure.isEmpty()) {
        reasons[i] = call.failure;
        continue;
      }
      attempted[i] = position < call.ids.size();
      if (attempted[i]) ids[i] = call.ids[position];
    }
  }

  if (!flow.current()) co_return 0;
  int failures = 0;
  LibraryLevel& level = *flow.level();
  for (int i = 0; i < count; ++i) {
    const PickedLive& live = lives[size_t(i)];
    const QString name = cleanOutsideName(live.name, cleanOutsideName(lastSegment(live.photoPath)));
    if (const auto& id = ids[size_t(i)]) {
      run.imported += 1;
      run.importedMedia += 1;
      run.newIds.append(*id);
      // Live photos keep their pairing: stored as they came.
      if (run.report) run.report->keep(QStringLiteral("livePhoto"));
      level.derivatives().queueClipboardDerivatives(*id, name);
    } else if (attempted[size_t(i)]) {
      failures += 1;
      run.failed += 1;
      // Only the photo's path is examined again; trouble with the motion file shows through the
      // recorded reason.
      run.failures.push_back({name, whyNotWritten(live.photoPath, reasons[size_t(i)])});
    }
  }
  // No renames are needed because the names were cleaned before the import; this call just
  // announces and reloads.
  const auto settled = settleNames(QPointer<LibraryLevel>(&level), {});
  co_await settled;
  co_return failures;
}

}  // namespace

// Splits the list greedily in its given order. With maxBytes 100 and sizes 60, 50, 30, 200, 10,
// and the count limit not reached, the ends are 1, 3, 4, 5. An empty list gives no ends.
std::vector<int> liveBatchEnds(const std::vector<qint64>& sizes, qint64 maxBytes) {
  std::vector<int> ends;
  qint64 held = 0;
  int inBatch = 0;
  for (int i = 0; i < int(sizes.size()); ++i) {
    const qint64 size = std::max<qint64>(sizes[size_t(i)], 0);
    // The test for a non-empty batch prevents empty batches and lets an item larger than maxBytes
    // through in a batch of its own.
    if (inBatch > 0 && (inBatch == kIngestBatch || held + size > maxBytes)) {
      ends.push_back(i);
      held = 0;
      inBatch = 0;
    }
    held += size;
    inBatch += 1;
  }
  // Closes the last batch, which the loop leaves open.
  if (inBatch > 0) ends.push_back(int(sizes.size()));
  return ends;
}

// The list is moved into the task, but the flow is passed by reference and must stay alive until
// the future is done.
engine::Future<int> ingestPaths(IngestFlow& flow, QStringList paths, IngestOptions options, double start,
                                double share) {
  return engine::toFuture(runIngestPaths(flow, std::move(paths), options, start, share));
}

// The same lifetime rule holds for the flow here.
engine::Future<int> ingestLives(IngestFlow& flow, std::vector<PickedLive> lives, IngestOptions options, double start,
                                double share) {
  return engine::toFuture(runIngestLives(flow, std::move(lives), options, start, share));
}

}  // namespace orlimar
