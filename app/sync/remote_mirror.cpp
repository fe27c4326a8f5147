/*
 * Runs sync rounds as coroutines on one thread and hands file hashing and the folder walk to a
 * thread pool. reconcile() claims running_, runRound() checks that the start is current and the
 * network allowed, roundSteps() does the work, and classify() and cleanupRound() turn the result
 * into notifier values. One Round holds both listings and the GC plans, and the steps update it as
 * transfers succeed, so later steps see what earlier ones did. Flags such as controlPending_ and
 * dataPending_ outlive a round, so a vault pull that failed is repeated in the next one. After
 * each suspension the code must assume that the mirror was disposed meanwhile.
 */
#include "sync/remote_mirror.h"

#include "sync/sync_network.h"
#include "sync_transport/sync_errors.h"
#include "vault/bridge/native_handles.h"
#include "settings/diag.h"

#include "engine/async/run_on.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orlimar {

namespace {

const QString kMetadata = QStringLiteral("vault.pvlt");
const QString kMetadataBackup = QStringLiteral("vault.pvlt.bak");
const QString kControlPrefix = QStringLiteral("oplog/");

// Ends a round without recording anything (the start went stale, the mirror
// was disposed).
struct RoundStopped {};

// The number becomes part of each temporary download name, so two mirrors in one process that
// share a folder do not write to the same temporary. The counter has no lock and relies on the
// UI-thread rule.
int nextMirrorId() {
  static int next = 0;
  return next++;
}

// Strictly longer: "a.pvf" passes for ".pvf", while a name that is nothing but the ending does
// not.
bool endsWithLonger(const QString& name, const QString& ending) {
  return name.size() > ending.size() && name.endsWith(ending);
}

// Moves from to to unless to exists. Answers false when it exists; throws for
// every other failure. Uses a hard link where the file system cannot rename
// without replacing; both refuse an existing target atomically.
bool moveWithoutReplacing(const QString& from, const QString& to) {
  const QByteArray source = QFile::encodeName(from);
  const QByteArray target = QFile::encodeName(to);
  if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) return true;
  // Copied at once, because the next system call may overwrite errno.
  int error = errno;
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
    // The new name is created before the old one is dropped, so the complete file is reachable
    // under at least one of them throughout.
    if (::link(source.constData(), target.constData()) == 0) {
      ::unlink(source.constData());
      return true;
    }
    error = errno;
  }
  // Reached from the rename or from the link; both report an existing target this way, and callers
  // treat it as a skipped file, not as an error.
  if (error == EEXIST) return false;
  throw std::system_error(error, std::generic_category(), "sync download could not be moved into place");
}

// The error_code overload does not report failures by throwing, so the catch blocks below can
// clean up and still rethrow their own error. A file that is already gone is fine.
void removeQuietly(const QString& path) {
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(QFile::encodeName(path).toStdString()), ignored);
}

std::int64_t fileLength(const QString& path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "sync download vanished");
  return std::int64_t(info.st_size);
}

QByteArray readWholeFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw SyncMirrorStateError(QStringLiteral("local vault metadata cannot be read"));
  // readAll() has no way to report a failure in its result and may return only part of the file.
  // Without the error check below, metadataStep() could upload cut-off metadata.
  QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError)
    throw SyncMirrorStateError(QStringLiteral("local vault metadata cannot be read"));
  return bytes;
}

// The core's verdicts on a data file (AppVault::syncVerifyDataFile).
constexpr std::uint8_t kFileIntact = 0;
// Only this verdict blocks an upload. In downloadChecked() a verdict that has no name here means
// neither kept nor refused, so the file is dropped without a second try.
constexpr std::uint8_t kFileDamaged = 1;
constexpr std::uint8_t kFileOtherFormat = 3;

// SHA-256 of a file, off the UI thread; empty when it cannot be read.
engine::Future<QByteArray> fileDigest(const QString& path) {
  // The path is captured by value, because the work runs on another thread after the caller's
  // reference may have ended.
  return engine::runOn(*QThreadPool::globalInstance(), [path] {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Open and read errors both give an empty digest, which downloadData() never accepts as proof
    // of damage.
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) return QByteArray();
    return hash.result();
  });
}

// The older metadata format: "PVLT" followed by format byte 1 or 2.
bool isLegacyVaultMetadata(const QByteArray& bytes) {
  // The size test comes first, because reading bytes[4] needs at least five bytes.
  return bytes.size() > 4 && bytes.startsWith("PVLT") && (bytes[4] == 1 || bytes[4] == 2);
}

}  // namespace

bool isSyncRelativePath(const QString& path) {
  // The length is counted in UTF-16 units. A null character would end the path early once it is
  // passed to a C file function.
  if (path.isEmpty() || path.size() > 512 || path.contains(QChar(0))) return false;
  if (path == kMetadata || path == kMetadataBackup) return true;
  if (path.contains(QLatin1Char('\\')) || path.contains(QLatin1Char(':'))) return false;
  const qsizetype slash = path.indexOf(QLatin1Char('/'));
  // Exactly one slash, and not in front: -1 (none) and 0 (leading) both fail the first test.
  // "objects/a.pvf" passes; "/a.pvf" and "objects/x/a.pvf" do not.
  if (slash <= 0 || path.indexOf(QLatin1Char('/'), slash + 1) >= 0) return false;
  const QStringView folder = QStringView(path).left(slash);
  const QString name = path.mid(slash + 1);
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
  // A UTF-16 unit is at most three bytes of UTF-8: short names need no count.
  if (name.size() > 85 && name.toUtf8().size() > 255) return false;
  // Must come before the ending tests: a name such as ".pvtmp-1.pvf" would otherwise pass as a
  // data file.
  if (name.startsWith(QLatin1String(".pvtmp-")) || name.endsWith(QLatin1String(".pvtmp"))) return false;
  if (folder == QLatin1String("oplog")) {
    for (const char* ending : {".pvf", ".snap", ".gc", ".member"})
      if (endsWithLonger(name, QLatin1String(ending))) return true;
    return false;
  }
  if (folder == QLatin1String("objects") || folder == QLatin1String("thumbs") || folder == QLatin1String("previews"))
    return endsWithLonger(name, QStringLiteral(".pvf"));
  return false;
}

// Removing first leaves one list node per path; otherwise the old node would stay in the list with
// no index entry pointing to it. The argument must not refer to an element of this same set, since
// that element is destroyed before it is copied.
void OrderedPathSet::add(const QString& path) {
  remove(path);
  order_.push_back(path);
  index_.insert(path, std::prev(order_.end()));
}

void OrderedPathSet::remove(const QString& path) {
  const auto found = index_.find(path);
  if (found == index_.end()) return;
  // When removeFirst() calls, path is the list element itself and is gone after this erase. The
  // index entry is therefore erased by iterator, without reading path again.
  order_.erase(found.value());
  index_.erase(found);
}

void OrderedPathSet::removeFirst() {
  if (!order_.empty()) remove(order_.front());
}

// Relative path -> file, in the order of the walk.
struct RemoteMirror::LocalMap {
  std::vector<QString> order;
  QHash<QString, QString> files;
  bool contains(const QString& path) const { return files.contains(path); }
};

// Lives in the coroutine frame of runRound() and is passed down by reference, so it outlasts each
// step that is awaited there. The remote set follows successful puts and removes; local is only
// renewed by walking the folder again.
struct RemoteMirror::Round {
  LocalMap local;
  OrderedPathSet remote;
  std::vector<SyncGcPlan> plans;
  QSet<QString> planned;
  // Covers this round only, while dataPending_ also remembers files that an earlier round placed
  // and could not get applied.
  bool downloadedData = false;
  bool changedRemote = false;
  // The first remote data file larger than the core allows: it is skipped so
  // that the rest of the vault still arrives, and fails the round at its end.
  std::exception_ptr oversizedData;
  // Set when a downloaded data file failed its check twice: the rest of the
  // round still runs, and the round fails at its end.
  std::exception_ptr damagedData;
};

// A data download after its check: the length once in place; refused when
// the core found it damaged or in a format it cannot judge; digest is the
// SHA-256 of what came down when it was found damaged.
struct RemoteMirror::CheckedDownload {
  std::optional<std::int64_t> length;
  bool refused = false;
  QByteArray digest;
};

namespace {

QSet<QString> plannedSet(const std::vector<SyncGcPlan>& plans) {
  QSet<QString> out;
  for (const SyncGcPlan& plan : plans)
    for (const QString& path : plan.obsoletePaths) out.insert(path);
  return out;
}

}  // namespace

// Paths that a GC plan releases go in neither direction. Otherwise a file deleted on one side
// would be copied back from the other.
bool RemoteMirror::wantsUpload(const Round& round, const QString& path) {
  return !round.planned.contains(path) && !round.remote.contains(path);
}

// Control files can pass this test too, so the data stage filters them out by prefix itself.
bool RemoteMirror::wantsDownload(const Round& round, const QString& path) {
  return !round.planned.contains(path) && !round.local.contains(path);
}

RemoteMirror::RemoteMirror(QString root, std::shared_ptr<sync::NamespacedSyncBackend> backend, IsCurrent isCurrent,
                           SyncNetwork& network, PullChanges pullChanges, std::shared_ptr<AppVault> vault)
    : root_(std::move(root)),
      network_(network),
      vault_(std::move(vault)),
      isCurrent_(std::move(isCurrent)),
      pullChanges_(std::move(pullChanges)),
      instanceId_(nextMirrorId()) {
  // backend() hands out shared pointers, so the backend can outlive the mirror. The weak token
  // lets the gate notice that before it touches this.
  std::weak_ptr<bool> alive = alive_;
  backend_ = std::make_shared<sync::NetworkSyncBackend>(std::move(backend), [this, alive]() -> engine::Future<void> {
    if (!alive.lock()) return engine::makeFailedFuture<void>(std::make_exception_ptr(sync::UploadInterrupted()));
    return engine::toFuture(gate());
  });
}

QString RemoteMirror::syncChannel() const { return SyncLocationStore::instance()->location().channel; }

RemoteMirror::~RemoteMirror() {
  *alive_ = false;
  // The callbacks test alive.lock(), so dropping this reference is what turns them off. After an
  // earlier dispose() it is all that is left to do.
  alive_.reset();
  if (!disposed_) {
    disposed_ = true;
    detachCallbacks();
    backend_->close();
  }
}

QCoro::Task<> RemoteMirror::gate() {
  // Kept in the coroutine frame because the mirror may be destroyed while isCurrent_() is awaited.
  // It must be tested before any member is read again.
  std::weak_ptr<bool> alive = alive_;
  if (disposed_) throw sync::UploadInterrupted();
  // Without an isCurrent_ function the start counts as current.
  const bool current = !isCurrent_ || co_await isCurrent_();
  if (!alive.lock() || disposed_ || !current) throw sync::UploadInterrupted();
  // Reads the permission of the running round. cleanupRound() resets it, so a call through the
  // backend between rounds gets no metered allowance.
  co_await network_.requireAllowed(roundAllowMetered_);
}

// The flag is never cleared, so a second start cannot add a second timer. Both callbacks hold weak
// references; strong ones would keep the mirror alive through its own timer and subscription.
void RemoteMirror::start() {
  if (disposed_ || roundTimerSet_) return;
  roundTimerSet_ = true;
  std::weak_ptr<RemoteMirror> weak = weak_from_this();
  networkSubscription_ = network_.listen([weak] {
    if (auto self = weak.lock()) self->networkChanged();
  });
  reconcile();
  roundTimer_ = engine::Clock::instance().periodic(kRoundInterval, [weak] {
    if (auto self = weak.lock()) self->reconcile();
  });
}

void RemoteMirror::networkChanged() {
  if (disposed_) return;
  const std::optional<bool> connected = network_.connected();
  // Only a known "not connected" stops here; an unknown state compares unequal to false and goes
  // on.
  if (connected == false) return;
  const std::optional<bool> metered = network_.metered();
  // With metered use allowed, an unknown state is enough to try a round. Otherwise the connection
  // must be known, known to be unmetered and not constrained; when connected is true but metered
  // is unknown, nothing starts here and the periodic timer has to do it.
  if (network_.allowMetered() || (connected && metered && !network_.constrained() && !*metered)) reconcile();
}

engine::Future<void> RemoteMirror::reconcile(bool allowMetered) {
  if (running_ || disposed_) return engine::makeReadyFuture();
  // Set before the coroutine starts, with no suspension after the test above, which is what keeps
  // rounds from overlapping. A call during a round is dropped together with its allowMetered
  // value.
  running_ = true;
  roundAllowMetered_ = allowMetered;
  return engine::toFuture(runRound(allowMetered));
}

void RemoteMirror::dispose() {
  if (disposed_) return;
  // Set before anything else is torn down, so that a callback or a resumed round already sees the
  // mirror as disposed. The round itself is not waited for.
  disposed_ = true;
  networkSubscription_.cancel();
  roundTimer_.cancel();
  rateTimer_.cancel();
  detachCallbacks();
  backend_->close();
  busy_.setValue(false);
  uploadProgress_.setValue(std::nullopt);
  downloadProgress_.setValue(std::nullopt);
  rate_.setValue(SyncRate{});
}

void RemoteMirror::detachCallbacks() {
  backend_->setOnTransfer({});
  backend_->setOnUploadProgress({});
  backend_->setOnDownloadProgress({});
}

QDateTime RemoteMirror::localNow() const { return engine::Clock::instance().wallNow().toLocalTime(); }

// Called after awaits, because dispose() can run while a round is suspended. classify() swallows
// the exception, so stopping leaves no error behind.
void RemoteMirror::checkDisposed() const {
  if (disposed_) throw RoundStopped();
}

// Replaces the whole progress value, so the counts start again with each stage.
void RemoteMirror::work(SyncStage stage, int total) {
  if (!disposed_) progress_.setValue(SyncWorkProgress(stage, total));
}

void RemoteMirror::advance(bool finished) {
  if (disposed_) return;
  progress_.setValue(finished ? progress_.value().finishOne() : progress_.value().skipOne());
}

QCoro::Task<> RemoteMirror::runRound(bool allowMetered) {
  // Keeps the mirror alive until the round has ended, even if its owner lets go while the
  // coroutine is suspended.
  const auto self = shared_from_this();
  Round round;
  std::exception_ptr failure;
  try {
    // Asked before the network check, so a stale start ends silently instead of publishing a
    // network block.
    const bool current = !isCurrent_ || co_await isCurrent_();
    if (!current || disposed_) throw RoundStopped();
    co_await network_.requireAllowed(allowMetered);
    checkDisposed();
    co_await roundSteps(round);
  } catch (...) {
    failure = std::current_exception();
  }
  std::exception_ptr unclassified;
  if (failure) {
    // Whatever escapes classify() is held until cleanupRound() has run. Otherwise running_ would
    // stay true and no further round could start.
    try {
      classify(failure);
    } catch (...) {
      unclassified = std::current_exception();
    }
  }
  cleanupRound();
  if (unclassified) std::rethrow_exception(unclassified);
}

// Rethrows the error to sort it by type. A stopped or interrupted round changes nothing, a network
// pause only publishes its block, and any other error marks the usage stale and is recorded as a
// failure with its time.
void RemoteMirror::classify(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const RoundStopped&) {
  } catch (const sync::UploadInterrupted&) {
  } catch (const SyncNetworkPaused& paused) {
    if (!disposed_) networkBlock_.setValue(paused.block());
  } catch (...) {
    if (disposed_) return;
    usageStale_.setValue(true);
    progress_.setValue(progress_.value().failure());
    lastError_.setValue(error);
    lastFailure_.setValue(localNow());
  }
}

void RemoteMirror::cleanupRound() {
  rateTimer_.cancel();
  detachCallbacks();
  rate_.setValue(SyncRate{});
  // Falls before busy_ does, so whoever reacts to busy_ turning false can start a new round.
  running_ = false;
  roundAllowMetered_ = false;
  busy_.setValue(false);
}

// The order of the stages matters. Control files are pulled first because they can change the GC
// plans; uploads come before deletions because a plan waits for its anchor on the remote, and that
// anchor may be among the uploads.
QCoro::Task<> RemoteMirror::roundSteps(Round& round) {
  networkBlock_.setValue(std::nullopt);
  busy_.setValue(true);
  work(SyncStage::preparing);
  uploadProgress_.setValue(std::nullopt);
  downloadProgress_.setValue(std::nullopt);

  std::weak_ptr<bool> alive = alive_;
  backend_->setOnDownloadProgress([this, alive](const sync::DownloadFileProgress& progress) {
    if (alive.lock() && !disposed_) downloadProgress_.setValue(progress);
  });
  backend_->setOnUploadProgress([this, alive](const sync::UploadFileProgress& progress) {
    if (alive.lock() && !disposed_) uploadProgress_.setValue(progress);
  });
  rateCounter_.reset();
  roundStartedAt_ = engine::Clock::instance().now();
  backend_->setOnTransfer([this, alive](std::int64_t sent, std::int64_t received) {
    if (alive.lock() && !disposed_ && running_) rateCounter_.add(sent, received);
  });
  rateTimer_ = engine::Clock::instance().periodic(kRateInterval, [this, alive] {
    if (!alive.lock() || disposed_) return;
    rate_.setValue(rateCounter_.sample((engine::Clock::instance().now() - roundStartedAt_).count()));
  });

  round.local = co_await walkLocal();
  checkDisposed();
  const QSet<QString> listed = co_await backend_->list();
  checkDisposed();
  // Foreign paths are dropped here, so no later step can count, fetch or delete them.
  for (const QString& path : listed)
    if (isSyncRelativePath(path)) round.remote.add(path);
  captureUsage(round.remote);

  round.downloadedData = false;
  // This first set of plans only keeps controlStep() from fetching control files that are already
  // released.
  round.plans = co_await loadGcPlans();
  round.planned = plannedSet(round.plans);
  co_await controlStep(round);

  // Left over from an earlier round whose pull failed. The flag falls only after a confirmed pull,
  // so the attempt is repeated until one succeeds.
  if (dataPending_) {
    const bool applied = co_await pullChanges_();
    if (!applied) throw SyncMirrorStateError(QStringLiteral("downloaded sync data was not applied"));
    dataPending_ = false;
  }

  // Loaded again because the pulls above may have changed what the log releases.
  round.plans = co_await loadGcPlans();
  round.planned = plannedSet(round.plans);
  {
    QSet<QString> local;
    local.reserve(qsizetype(round.local.order.size()));
    for (const QString& path : round.local.order) local.insert(path);
    QSet<QString> remote;
    remote.reserve(round.remote.size());
    for (const QString& path : round.remote.paths()) remote.insert(path);
    co_await backend_->maintainUploads(std::move(local), std::move(remote));
  }

  // Uses the same test as the loop below, which advances once for each path that passes, uploaded
  // or refused.
  int uploads = 0;
  for (const QString& path : round.local.order)
    if (wantsUpload(round, path)) ++uploads;
  work(SyncStage::uploading, uploads);
  for (const QString& path : std::vector<QString>(round.local.order)) {
    checkDisposed();
    if (!wantsUpload(round, path)) continue;
    if (!co_await uploadable(round, path, round.local.files.value(path))) {
      advance(false);
      continue;
    }
    co_await backend_->putFile(path, round.local.files.value(path));
    uploadProgress_.setValue(std::nullopt);
    advance(true);
    // Lets an anchor uploaded just now satisfy the anchor test of the GC stage in this same round.
    round.remote.add(path);
    round.changedRemote = true;
  }

  work(SyncStage::verifying);
  for (const SyncGcPlan& plan : round.plans) {
    // Without the anchor on the remote the whole plan waits for a later round.
    if (!round.remote.contains(plan.anchorPath)) continue;
    for (const QString& path : plan.obsoletePaths) {
      // Also covers a path named by two plans: the first deletion takes it out of the set and the
      // second is skipped.
      if (!round.remote.contains(path)) continue;
      checkDisposed();
      co_await backend_->remove(path);
      round.remote.remove(path);
      round.changedRemote = true;
    }
  }

  int downloads = 0;
  for (const QString& path : round.remote.paths())
    if (wantsDownload(round, path) && !path.startsWith(kControlPrefix)) ++downloads;
  work(SyncStage::downloading, downloads);
  std::vector<QString> batch;
  // A copy, because downloadData() may remove a damaged path from round.remote, which would
  // destroy the list node being visited.
  const std::vector<QString> remoteOrder(round.remote.paths().begin(), round.remote.paths().end());
  for (const QString& path : remoteOrder) {
    checkDisposed();
    if (!wantsDownload(round, path)) continue;
    if (path == kMetadata || path == kMetadataBackup) {
      // Metadata has a fixed limit instead of one from the core. An oversized file here is not
      // caught and ends the round, unlike an oversized data file.
      const std::optional<std::int64_t> length = co_await downloadRemote(path, kMetadataLimit);
      advance(length.has_value());
      if (length) {
        round.downloadedData = true;
        dataPending_ = true;
      }
      continue;
    }
    if (path.startsWith(kControlPrefix)) continue;
    batch.push_back(path);
    // Limits are asked for in batches: 1,200 paths go as 512, 512 and, after the loop, 176. An
    // empty last batch returns at once.
    if (int(batch.size()) >= kPathBatch) {
      co_await downloadDataBatch(round, batch);
      batch.clear();
    }
  }
  co_await downloadDataBatch(round, std::move(batch));

  work(SyncStage::verifying);
  co_await metadataStep(round);

  // One pull covers the data files and the metadata of the round. If it fails, dataPending_ stays
  // set and the next round begins its data work with another pull.
  if (round.downloadedData || dataPending_) {
    const bool applied = co_await pullChanges_();
    if (!applied) throw SyncMirrorStateError(QStringLiteral("downloaded sync data was not applied"));
    dataPending_ = false;
  }

  // Puts and removes have outdated the size measured at the start. A failure here does not fail
  // the round, except for a network pause, which must reach classify() to be shown.
  if (round.changedRemote && backend_->reportsObjectSizes() && !disposed_) {
    try {
      const QSet<QString> relisted = co_await backend_->list();
      OrderedPathSet remote;
      for (const QString& path : relisted)
        if (isSyncRelativePath(path)) remote.add(path);
      captureUsage(remote);
    } catch (const SyncNetworkPaused&) {
      throw;
    } catch (...) {  // the usage is shown as stale
      if (!disposed_) usageStale_.setValue(true);
    }
  }

  // Held until now so that the other files could still arrive. When a round has both oversized and
  // damaged files, the oversized one is reported.
  if (round.oversizedData) std::rethrow_exception(round.oversizedData);
  // A file whose damaged remote copy was removed counts as damaged until an
  // intact copy arrived (or the log released it).
  for (const QString& path : std::vector<QString>(removedDamaged_.paths().begin(), removedDamaged_.paths().end())) {
    // Say one round removes a damaged copy and fails; once another device has sent an intact one,
    // a later round downloads it, finds it here and drops the entry, so that round can succeed.
    if (round.planned.contains(path) || QFileInfo::exists(root_ + QLatin1Char('/') + path))
      removedDamaged_.remove(path);
    else if (!round.damagedData)
      round.damagedData = std::make_exception_ptr(sync::SyncDataDamaged());
  }
  if (round.damagedData) std::rethrow_exception(round.damagedData);
  if (!disposed_) {
    // Nothing is left half-done: the last transfer (often the metadata put)
    // is no longer shown.
    uploadProgress_.setValue(std::nullopt);
    downloadProgress_.setValue(std::nullopt);
    lastError_.setValue(nullptr);
    lastFailure_.setValue(std::nullopt);
    lastSuccess_.setValue(localNow());
    work(SyncStage::complete);
  }
}

engine::Future<RemoteMirror::LocalMap> RemoteMirror::walkLocal() const {
  // Copied for the worker thread, which must not touch the mirror.
  const QString root = root_;
  return engine::runOn(*QThreadPool::globalInstance(), [root] {
    namespace fs = std::filesystem;
    LocalMap map;
    const fs::path base(QFile::encodeName(root).toStdString());
    std::error_code error;
    // A folder that does not exist yet gives an empty map, not an error, so the remote files all
    // count as missing locally.
    if (!fs::is_directory(base, error)) return map;
    QString prefix = root;
    if (!prefix.endsWith(QLatin1Char('/'))) prefix += QLatin1Char('/');
    fs::recursive_directory_iterator it(base, fs::directory_options::none, error);
    if (error) throw fs::filesystem_error("sync folder cannot be listed", base, error);
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
      if (error) throw fs::filesystem_error("sync folder cannot be listed", base, error);
      // The types the listing itself reports: no stat per file.
      std::error_code typeError;
      // The link test comes first because is_regular_file() follows links and would accept one
      // that points to a file.
      if (it->is_symlink(typeError) || typeError || !it->is_regular_file(typeError) || typeError) continue;
      const QString file = QFile::decodeName(it->path().native().c_str());
      if (file.endsWith(QLatin1String(".pvtmp"))) continue;
      const QString relative = file.startsWith(prefix) ? file.mid(prefix.size()) : file;
      if (!isSyncRelativePath(relative)) continue;
      map.order.push_back(relative);
      map.files.insert(relative, file);
    }
    // A failed increment turns the iterator into the end, so the loop can finish with an error
    // set. Without this test a partial listing would pass as complete.
    if (error) throw fs::filesystem_error("sync folder cannot be listed", base, error);
    return map;
  });
}

QCoro::Task<std::vector<SyncGcPlan>> RemoteMirror::loadGcPlans() {
  std::vector<SyncGcPlan> plans = co_await vault_->syncGcPlans();
  for (const SyncGcPlan& plan : plans) {
    bool inside = isSyncRelativePath(plan.anchorPath);
    for (const QString& path : plan.obsoletePaths) inside = inside && isSyncRelativePath(path);
    // One path outside the layout refuses the whole list and ends the round before any plan is
    // used.
    if (!inside) throw SyncMirrorStateError(QStringLiteral("core 返回了越界同步 GC 路径"));
  }
  co_return plans;
}

// Gives the length once the file is in place, and nothing when the target already exists or the
// mirror was disposed. The path is taken by value because a reference could end while the
// coroutine is suspended.
QCoro::Task<std::optional<std::int64_t>> RemoteMirror::downloadRemote(QString path, std::int64_t maxBytes) {
  if (!isSyncRelativePath(path)) throw SyncMirrorStateError(QStringLiteral("拒绝下载越界远端路径"));
  const QString target = root_ + QLatin1Char('/') + path;
  if (!QDir().mkpath(QFileInfo(target).path()))
    throw SyncMirrorStateError(QStringLiteral("sync folder cannot be created"));
  // With mirror 3, "objects/a.pvf" is fetched to "objects/a.pvf.3.pvtmp". It is in the target's
  // folder, so the move needs no copy, and its ending keeps a leftover out of walkLocal().
  const QString temporary = target + QLatin1Char('.') + QString::number(instanceId_) + QStringLiteral(".pvtmp");
  try {
    downloadProgress_.setValue(std::nullopt);
    co_await backend_->getToFile(path, temporary, maxBytes);
    if (!disposed_ && moveWithoutReplacing(temporary, target)) {
      downloadProgress_.setValue(std::nullopt);
      co_return fileLength(target);
    }
  } catch (...) {
    removeQuietly(temporary);
    throw;
  }
  removeQuietly(temporary);
  co_return std::nullopt;
}

QCoro::Task<RemoteMirror::CheckedDownload> RemoteMirror::downloadChecked(QString path, std::int64_t maxBytes) {
  if (!isSyncRelativePath(path)) throw SyncMirrorStateError(QStringLiteral("拒绝下载越界远端路径"));
  const QString target = root_ + QLatin1Char('/') + path;
  if (!QDir().mkpath(QFileInfo(target).path()))
    throw SyncMirrorStateError(QStringLiteral("sync folder cannot be created"));
  const QString temporary = target + QLatin1Char('.') + QString::number(instanceId_) + QStringLiteral(".pvtmp");
  CheckedDownload out;
  try {
    downloadProgress_.setValue(std::nullopt);
    co_await backend_->getToFile(path, temporary, maxBytes);
    checkDisposed();
    const std::uint8_t verdict = co_await vault_->syncVerifyDataFile(path, temporary);
    checkDisposed();
    if (verdict == kFileDamaged || verdict == kFileOtherFormat) {
      out.refused = true;
      // Only a damaged file gets a digest. One of another format leaves it empty, so it can never
      // count as proven damaged.
      if (verdict == kFileDamaged) out.digest = co_await fileDigest(temporary);
    } else if (verdict == kFileIntact && moveWithoutReplacing(temporary, target)) {
      // A file the catalog no longer uses (deleted meanwhile) is not kept.
      downloadProgress_.setValue(std::nullopt);
      out.length = fileLength(target);
      co_return out;
    }
  } catch (...) {
    removeQuietly(temporary);
    throw;
  }
  // Reached by refused files, by files that are no longer wanted and when the target already
  // exists. The digest has been taken by then.
  removeQuietly(temporary);
  co_return out;
}

QCoro::Task<std::optional<std::int64_t>> RemoteMirror::downloadData(Round& round, QString path, std::int64_t maxBytes) {
  const CheckedDownload first = co_await downloadChecked(path, maxBytes);
  if (!first.refused) co_return first.length;
  Diag::log(QStringLiteral("Downloaded sync file failed verification; fetching it once more"), std::nullopt,
            std::nullopt, QStringLiteral("WARN"));
  const CheckedDownload second = co_await downloadChecked(path, maxBytes);
  if (!second.refused) co_return second.length;
  if (!round.damagedData) round.damagedData = std::make_exception_ptr(sync::SyncDataDamaged());
  // The same bytes twice, both of this format and damaged: the remote copy
  // itself is damaged, not the transfer. Removing it lets a device with an
  // intact copy send it again (it uploads what the remote lacks). A file of
  // another format (a newer version's) is never removed.
  const bool proven = !first.digest.isEmpty() && first.digest == second.digest;
  if (proven && !removedDamaged_.contains(path)) {
    co_await backend_->remove(path);
    // Recorded after the remote removal has succeeded, so a failed removal can be tried again in a
    // later round.
    removedDamaged_.add(path);
    while (removedDamaged_.size() > kRejectedControlLimit) removedDamaged_.removeFirst();
    round.remote.remove(path);
    round.changedRemote = true;
    Diag::log(QStringLiteral("Remote sync file is damaged; not kept, and the damaged remote copy was removed so "
                             "that a device with an intact copy sends it again"),
              std::nullopt, std::nullopt, QStringLiteral("WARN"));
  } else {
    Diag::log(QStringLiteral("Remote sync file is damaged; not kept"), std::nullopt, std::nullopt,
              QStringLiteral("WARN"));
  }
  co_return std::nullopt;
}

QCoro::Task<bool> RemoteMirror::uploadable(Round& round, QString path, QString file) {
  if (path.startsWith(kControlPrefix) || path == kMetadata || path == kMetadataBackup) co_return true;
  // A copy already found damaged is not read again until it changes.
  const QFileInfo info(file);
  // Taken before the check, so a file that changes while it is being read no longer matches its
  // stamp and is judged again next time.
  const LocalStamp stamp{info.size(), info.lastModified().toMSecsSinceEpoch()};
  bool damaged = localDamaged_.contains(path) && localDamaged_.value(path) == stamp;
  if (!damaged) {
    localDamaged_.remove(path);
    damaged = co_await vault_->syncVerifyDataFile(path, file) == kFileDamaged;
    checkDisposed();
    if (damaged) {
      // Dropping all stamps at the limit loses only the shortcut: files that are still damaged are
      // read and found again.
      if (localDamaged_.size() >= kRejectedControlLimit) localDamaged_.clear();
      localDamaged_.insert(path, stamp);
      Diag::log(QStringLiteral("Local sync file failed verification; not uploaded"), std::nullopt, std::nullopt,
                QStringLiteral("WARN"));
    }
  }
  if (!damaged) co_return true;
  // Also set when the damage was only remembered, so rounds keep failing until the local file
  // changes or is no longer due for upload.
  if (!round.damagedData) round.damagedData = std::make_exception_ptr(sync::SyncDataDamaged());
  co_return false;
}

QCoro::Task<> RemoteMirror::downloadDataBatch(Round& round, std::vector<QString> paths) {
  if (paths.empty()) co_return;
  const std::vector<std::uint64_t> limits = co_await vault_->syncExpectedDataLimits(paths);
  // Limits and paths are matched by position, so a list of another length cannot be used at all.
  if (limits.size() != paths.size()) throw SyncMirrorStateError(QStringLiteral("core 返回了错误长度的同步路径上限"));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (disposed_) break;
    const std::int64_t limit =
        std::int64_t(std::min<std::uint64_t>(limits[i], std::uint64_t(std::numeric_limits<std::int64_t>::max())));
    std::optional<std::int64_t> length;
    // A limit of 0 skips the file without a request; it still counts as skipped in the progress.
    if (limit >= 1) {
      try {
        length = co_await downloadData(round, paths[i], limit);
      } catch (const sync::SyncObjectTooLarge&) {
        if (!round.oversizedData) round.oversizedData = std::current_exception();
        Diag::log(QStringLiteral("Remote sync file exceeds the vault's limit; skipped"), std::nullopt, std::nullopt,
                  QStringLiteral("WARN"));
      }
    }
    advance(length.has_value());
    if (length) {
      round.downloadedData = true;
      dataPending_ = true;
    }
  }
}

void RemoteMirror::captureUsage(const OrderedPathSet& remote) {
  if (disposed_) return;
  QSet<QString> paths;
  paths.reserve(remote.size());
  for (const QString& path : remote.paths()) paths.insert(path);
  const std::optional<std::int64_t> total =
      sync::cloudFileBytes(paths, backend_->objectSizes(), backend_->reportsObjectSizes());
  // Without a total the last known usage stays visible and is only marked stale.
  if (!total) {
    usageStale_.setValue(true);
    return;
  }
  usage_.setValue(SyncUsage{*total, localNow()});
  usageStale_.setValue(false);
}

void RemoteMirror::rejectControl(const QString& path) {
  // Beyond the limit the oldest entry is forgotten, after which that file may be downloaded and
  // judged once more.
  rejectedControl_.add(path);
  while (rejectedControl_.size() > kRejectedControlLimit) rejectedControl_.removeFirst();
}

QCoro::Task<> RemoteMirror::controlStep(Round& round) {
  // Forgets rejections of files that have left the remote. The loop runs over a copy because it
  // removes from the set.
  for (const QString& path : std::vector<QString>(rejectedControl_.paths().begin(), rejectedControl_.paths().end()))
    if (!round.remote.contains(path)) rejectedControl_.remove(path);

  std::vector<QString> candidates;
  for (const QString& path : round.remote.paths())
    if (path.startsWith(kControlPrefix)) candidates.push_back(path);
  // A fixed order makes the limits below cut at a predictable place; the next round finds the
  // earlier files locally and carries on behind them.
  std::sort(candidates.begin(), candidates.end());

  int count = 0;
  std::int64_t bytes = 0;
  bool downloadedControl = false;
  for (const QString& path : candidates) {
    checkDisposed();
    if (rejectedControl_.contains(path) || round.planned.contains(path) || round.local.contains(path)) continue;
    // Stops unless a file of the full size still fits, so the total cannot pass the budget. With
    // 500,000,000 bytes fetched, 573,741,824 are left and the loop goes on; with 600,000,000 only
    // 473,741,824 are left, less than 545,259,520, and the rest waits.
    if (count >= kControlFilesPerRound || kControlBytesPerRound - bytes < kControlFileLimit) break;
    std::optional<std::int64_t> length;
    try {
      length = co_await downloadRemote(path, kControlFileLimit);
    } catch (const sync::SyncObjectTooLarge&) {
      // Remembered as rejected, so the same oversized file is not requested again in the next
      // round.
      rejectControl(path);
      continue;
    }
    if (!length) continue;
    // Set as soon as one file is in place. If a later download fails the round, the next one still
    // pulls and judges this file, even with nothing new to fetch.
    controlPending_ = true;
    downloadedControl_.add(path);
    bytes += *length;
    ++count;
    downloadedControl = true;
  }

  if (downloadedControl || controlPending_) {
    const bool applied = co_await pullChanges_();
    if (!applied) throw SyncMirrorStateError(QStringLiteral("downloaded sync control was not applied"));
    // The earlier walk predates these downloads, and pruning judges only files found in
    // round.local.
    round.local = co_await walkLocal();
    co_await pruneRejectedControl(round);
    // Cleared last, so a failed pull or prune makes the next round repeat both.
    controlPending_ = false;
  }
}

// Asks the core about the control files this mirror downloaded and deletes
// the ones it rejects; files the vault wrote itself are never judged here, so
// a core that turns its own writes down cannot make the mirror delete them.
QCoro::Task<> RemoteMirror::pruneRejectedControl(Round& round) {
  std::vector<QString> judged;
  for (const QString& path : round.local.order)
    if (path.startsWith(kControlPrefix) && downloadedControl_.contains(path)) judged.push_back(path);
  for (std::size_t from = 0; from < judged.size(); from += kPathBatch) {
    const std::vector<QString> chunk(judged.begin() + qsizetype(from),
                                     judged.begin() + qsizetype(std::min(judged.size(), from + kPathBatch)));
    const std::vector<bool> accepted = co_await vault_->syncAcceptedControlPaths(chunk);
    // Verdicts are matched by position, so nothing in this chunk is deleted on a list of the wrong
    // length. Chunks handled before it stay pruned.
    if (accepted.size() != chunk.size()) throw SyncControlVerdictMismatch();
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (!accepted[i]) {
        removeQuietly(round.local.files.value(chunk[i]));
        // The remote still has the file, so without this entry the next round would download it
        // again.
        rejectControl(chunk[i]);
      }
      // Accepted or rejected, the file has been judged and can no longer be deleted by a later
      // prune.
      downloadedControl_.remove(chunk[i]);
    }
  }
  // Judged or gone: nothing older is left to judge.
  for (const QString& path : std::vector<QString>(downloadedControl_.paths().begin(), downloadedControl_.paths().end()))
    if (!round.local.contains(path)) downloadedControl_.remove(path);
  // Takes the files deleted above out of round.local.
  round.local = co_await walkLocal();
}

QCoro::Task<> RemoteMirror::metadataStep(Round& round) {
  const std::chrono::milliseconds now = engine::Clock::instance().now();
  // Rounds less than 120 s after the last completed check skip this step: at 119 s it returns, at
  // 120 s it runs.
  if (lastMetadataCheck_ && now - *lastMetadataCheck_ < kMetadataInterval) co_return;
  std::exception_ptr firstError;
  for (const QString& name : {kMetadata, kMetadataBackup}) {
    checkDisposed();
    // A name missing on one side is left to the upload and download stages.
    if (!round.local.contains(name) || !round.remote.contains(name)) continue;
    try {
      // Read again for each name, because adopting the first file may have changed the local
      // generation.
      const std::uint64_t local = co_await vault_->metadataGeneration();
      const QByteArray fetched = co_await backend_->get(name);
      std::optional<std::uint64_t> remote;
      try {
        remote = co_await vault_->authenticatedMetadataGeneration(fetched);
      } catch (...) {
        // A file that cannot be authenticated has no generation to compare. It is left alone on
        // the remote unless it is in the older format and the vault is ready to replace it.
        remote.reset();
      }
      if (!remote) {
        if (isLegacyVaultMetadata(fetched) && co_await vault_->legacyMetadataMigrationReady()) {
          co_await backend_->put(name, readWholeFile(round.local.files.value(name)));
          round.changedRemote = true;
        }
        continue;
      }
      if (*remote == local) continue;
      // The higher generation wins: local 7 against remote 5 uploads the local file, 7 against 9
      // offers the fetched bytes to the vault, and equal numbers change nothing.
      if (local > *remote) {
        co_await backend_->put(name, readWholeFile(round.local.files.value(name)));
        round.changedRemote = true;
      } else if (co_await vault_->adoptMetadata(fetched)) {
        round.downloadedData = true;
        dataPending_ = true;
      }
    } catch (const SyncNetworkPaused&) {
      // A pause or an interruption ends the step at once, while any other error is kept until the
      // second name has had its turn.
      throw;
    } catch (const sync::UploadInterrupted&) {
      throw;
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
  }
  if (firstError) std::rethrow_exception(firstError);
  // Only reached without an error, so a failed step is tried again in the next round instead of
  // waiting out the interval.
  lastMetadataCheck_ = now;
}

}  // namespace orlimar
