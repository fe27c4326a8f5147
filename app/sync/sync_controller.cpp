/*
 * Turns folder events, timer ticks and network changes into pulls that read the vault folder into
 * the open vault, and publishes the outcome through value notifiers. schedule() gathers watch
 * events behind a debouncer, pull() lets its callers share one running pullLoop(), and
 * runCloudCheck() follows the download state beside it and may ask for a pull itself.
 * rootGeneration_ ties these paths together: it grows when the vault folder itself changes, and
 * work that was waiting compares it with the number it began with before recording a result.
 * start() takes effect once, and after dispose() the controller cannot be started again.
 */
#include "sync/sync_controller.h"

#include "engine/async/combinators.h"
#include "engine/async/run_on.h"
#include "engine/async/spawn.h"
#include "security/vault_privacy_changes.h"
#include "settings/diag.h"
#include "sync/sync_folder_watch.h"
#include "sync/sync_network.h"
#include "sync_transport/sync_errors.h"
#include "vault/bridge/native_errors.h"
#include "vault/bridge/native_handles.h"
#include "vault/sync_channels.h"
#include "vault/sync_services.h"

#include <QFileInfo>
#include <QThreadPool>

#include <algorithm>
#include <utility>

namespace orlimar {

namespace {

// Existence checks of vault folders, apart from every other pool: a folder
// on a hanging file system ties up only these threads.
QThreadPool& controllerProbePool() {
  // The pool is never destroyed: the QThreadPool destructor waits for running tasks, so a probe
  // stuck on a hanging folder would otherwise hold up the end of the process.
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(2);
    p->setExpiryTimeout(30'000);
    return p;
  }();
  return *pool;
}

// "oplog" is left out because onWatchEvent() treats it apart: a change there calls for a pull but
// does not mark the data files dirty.
bool isControllerDataFolder(const QString& name) {
  return name == QLatin1String("objects") || name == QLatin1String("thumbs") || name == QLatin1String("previews");
}

// Lets a future be spawned with nobody waiting for its answer: the value is dropped and an
// exception ends in the log. The future is taken by value so that the coroutine frame owns it
// across the suspension.
template<typename T>
QCoro::Task<> awaitControllerQuietly(engine::Future<T> future) {
  try {
    co_await future;
  } catch (...) {
    Diag::log(QStringLiteral("sync controller: a background pass failed"));
  }
}

// Bounds the data files remembered between checks; a folder that changes
// more than this between two pulls has the rest checked when it changes again.
constexpr qsizetype kChangedDataLimit = 65'536;

// The lengths of the files (-1 for none), off the UI thread: the folder may
// be on a hanging file system.
engine::Future<std::vector<std::int64_t>> fileLengths(QString folder, std::vector<QString> paths) {
  return engine::runOn(controllerProbePool(), [folder = std::move(folder), paths = std::move(paths)] {
    std::vector<std::int64_t> found;
    found.reserve(paths.size());
    for (const QString& path : paths) {
      const QFileInfo info(folder + QLatin1Char('/') + path);
      // QFileInfo::isFile() follows links, so links need their own test; a linked file counts as
      // absent and is not checked.
      found.push_back(info.isFile() && !info.isSymLink() ? std::int64_t(info.size()) : -1);
    }
    return found;
  });
}

// Sorts the paths by comparing the length on disk with the length the vault expects. With 1000
// expected, a file of 600 bytes is undecided, one of 1000 bytes goes on to the vault's
// verification, and a missing one is skipped. The arguments are taken by value because the
// coroutine uses them after it suspends.
QCoro::Task<SyncDataCheck> checkDataFilesIn(std::shared_ptr<AppVault> vault, QString folder,
                                            std::vector<QString> paths) {
  SyncDataCheck out;
  if (!vault || paths.empty()) co_return out;
  const std::vector<std::uint64_t> limits = co_await vault->syncExpectedDataLimits(paths);
  const std::vector<std::int64_t> lengths = co_await fileLengths(folder, paths);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i >= limits.size() || lengths[i] < 0) continue;  // gone: its next change is checked
    // An expected length of 0 makes the file undecided whatever its size, so verification runs
    // only on a length that matches exactly.
    if (limits[i] == 0 || std::uint64_t(lengths[i]) != limits[i]) {
      out.undecided.push_back(paths[i]);
      continue;
    }
    std::uint8_t verdict = 0;
    try {
      verdict = co_await vault->syncVerifyDataFile(paths[i], folder + QLatin1Char('/') + paths[i]);
    } catch (const NativeCallException&) {
      // Only this exception type skips a single file. Another one ends the whole check, and
      // checkChangedData() then puts all its paths back.
      continue;  // gone or unreadable meanwhile: its next change is checked
    }
    // Verdict 1 alone means damaged; a file with another verdict appears in neither list and
    // counts as done.
    if (verdict == 1) out.damaged.push_back(paths[i]);
  }
  co_return out;
}

}  // namespace

// The base class is initialised first, so the message is built while path and osMessage still hold
// their text; the members take them over by move afterwards.
SyncLocationUnavailable::SyncLocationUnavailable(QString path, int osCode, QString osMessage)
    : std::runtime_error(QStringLiteral("Sync location is unavailable, path = '%1' (OS Error: %2, errno = %3)")
                             .arg(path, osMessage)
                             .arg(osCode)
                             .toStdString()),
      path_(std::move(path)),
      osCode_(osCode),
      osMessage_(std::move(osMessage)) {}

SyncControllerPorts defaultSyncControllerPorts() {
  SyncControllerPorts ports;
  ports.pullAndNotify = [](std::shared_ptr<AppVault> vault, std::function<bool()> isCurrent,
                           std::function<void()> onChanged) {
    return VaultPrivacyChanges::pullAndNotify(std::move(vault), std::move(isCurrent), std::move(onChanged));
  };
  ports.downloadState = [](const QString& folder) { return ICloud::downloadState(folder); };
  ports.throwIfSyncFailed = [](const QString& folder, bool required) {
    return ICloud::throwIfSyncFailed(folder, required);
  };
  ports.downloadAll = [](bool allowOnce, std::function<bool()> canContinue, std::optional<QString> vaultDir) {
    return ICloud::downloadAll(allowOnce, std::move(canContinue), std::move(vaultDir));
  };
  ports.checkDataFiles = [](std::shared_ptr<AppVault> vault, const QString& folder, std::vector<QString> paths) {
    return engine::toFuture(checkDataFilesIn(std::move(vault), folder, std::move(paths)));
  };
  ports.directoryExists = [](const QString& folder) {
    // The folder is copied into the task, which can outlive the caller's wait when the probe times
    // out.
    return engine::runOn(controllerProbePool(), [folder] { return QFileInfo(folder).isDir(); });
  };
  return ports;
}

// The constructor is private, so std::make_shared cannot reach it. The object has to live in a
// shared_ptr, since the coroutines call shared_from_this().
std::shared_ptr<SyncController> SyncController::create(std::shared_ptr<AppVault> vault, QString root, QString channel,
                                                       SyncNetwork* network, SyncControllerPorts ports,
                                                       engine::Clock& clock) {
  return std::shared_ptr<SyncController>(
      new SyncController(std::move(vault), std::move(root), std::move(channel), network, std::move(ports), clock));
}

// rootPrefix_ ends in a slash so that, for the root "/a/vault", a path below "/a/vault2" does not
// pass as one inside. It is built from root_, which therefore has to stay declared before it.
SyncController::SyncController(std::shared_ptr<AppVault> vault, QString root, QString channel, SyncNetwork* network,
                               SyncControllerPorts ports, engine::Clock& clock)
    : vault_(std::move(vault)),
      root_(std::move(root)),
      rootPrefix_(root_ + QLatin1Char('/')),
      channel_(std::move(channel)),
      network_(network),
      ports_(std::move(ports)),
      clock_(clock),
      debouncer_(kDebounce, clock) {}

// The timer callbacks hold a plain this pointer, so they have to be cancelled before the members
// go away.
SyncController::~SyncController() { dispose(); }

bool SyncController::cloudChannel() const {
  const SyncChannelPlace place = SyncChannels::placeOf(channel_);
  return place == SyncChannelPlace::systemCloud || place == SyncChannelPlace::folder;
}

QDateTime SyncController::now() const { return clock_.wallNow().toLocalTime(); }

void SyncController::start() {
  if (disposed_ || started_) return;
  started_ = true;
  // The fallback instance is stored in network_ as well, because networkChanged() reads that
  // member and does nothing while it is null.
  SyncNetwork& network = network_ ? *network_ : SyncNetwork::instance();
  network_ = &network;
  networkListener_ = network.listen([this] { networkChanged(); });
  armWatch();
  refresh();
  periodicTimer_ = clock_.periodic(kRefreshInterval, [this] { refresh(); });
  if (cloudChannel()) checkCloudDownloads();
}

// Prefetch and pull are spawned separately, so neither waits for the other and a failed prefetch
// does not hold back the pull.
void SyncController::refresh() {
  if (disposed_) return;
  engine::spawn(nullptr, awaitControllerQuietly(prefetchCloudChanges()), QStringLiteral("sync controller: prefetch"));
  spawnPull();
}

void SyncController::spawnPull() {
  if (disposed_) return;
  engine::spawn(nullptr, awaitControllerQuietly(pull()), QStringLiteral("sync controller: pull"));
}

void SyncController::networkChanged() {
  if (disposed_ || !network_) return;
  // Acts only when the network reports no block; the change to a blocked network starts nothing.
  if (!network_->block()) refresh();
}

// ---- Watching ----

void SyncController::armWatch(bool recovering) {
  // Drops a waiting re-arm, which would otherwise replace the watch made here a few seconds later.
  rearmTimer_.cancel();
  if (disposed_) return;
  auto watch = std::make_shared<VaultFolderWatch>(root_);
  // onEnded is stored inside the watch, so a strong pointer in it would keep the watch alive for
  // ever. The comparison with watch_ makes the end of a replaced watch harmless to its successor.
  std::weak_ptr<VaultFolderWatch> weakWatch = watch;
  watch->onEvent = [this](const VaultFolderEvent& event) { onWatchEvent(event); };
  watch->onEnded = [this, weakWatch](std::exception_ptr) {
    if (!disposed_ && watch_ && watch_ == weakWatch.lock()) rearmLater();
  };
  // Has to be set before the spawn, because armWatchAsync() takes its own copy of watch_ when it
  // begins.
  watch_ = watch;
  engine::spawn(nullptr, armWatchAsync(recovering), QStringLiteral("sync controller: watch"));
}

QCoro::Task<> SyncController::armWatchAsync(bool recovering) {
  auto self = shared_from_this();
  // A local copy, since watch_ can be replaced or cleared while start() is awaited; the comparison
  // afterwards tells whether this watch is still the current one.
  const std::shared_ptr<VaultFolderWatch> watch = watch_;
  bool started = true;
  try {
    co_await watch->start();
  } catch (...) {
    started = false;
  }
  if (disposed_ || watch_ != watch) co_return;
  if (!started) {
    rearmLater();
    co_return;
  }
  if (recovering) {
    // Nothing was seen while the watch was down, and the folder may have gone or come back in that
    // time, so this counts as a change of the root and leads to an existence check.
    schedule(true, watch);
  } else {
    // The watch comes up on its own thread, after the first pull began:
    // one more pull covers whatever changed in between.
    schedule();
  }
}

void SyncController::rearmLater() {
  // watch_ is emptied before cancel() runs, so if cancelling reports an end, onEnded finds no
  // current watch and does not re-arm a second time.
  if (watch_) std::exchange(watch_, nullptr)->cancel();
  if (disposed_) return;
  rearmTimer_ = clock_.singleShot(kRearmDelay, [this] { armWatch(true); });
}

void SyncController::onWatchEvent(const VaultFolderEvent& event) {
  if (disposed_) return;
  // The watch reports no change of attributes alone, so every event here
  // is about contents.
  if (event.path.startsWith(rootPrefix_)) {
    // Takes the first path segment below the root: with the root "/a/vault",
    // "/a/vault/objects/x.pvf" gives "objects".
    const QString first = event.path.mid(rootPrefix_.size()).section(QLatin1Char('/'), 0, 0);
    if (isControllerDataFolder(first)) {
      dataDirty_ = true;
      if (cloudChannel() && !event.isDirectory) {
        // For a move, event.path is the old place, so it is noted as absent here and the
        // destination is noted as present below.
        noteDataFile(event.path.mid(rootPrefix_.size()),
                     event.kind != VaultFolderEvent::Kind::remove && event.kind != VaultFolderEvent::Kind::move);
        if (event.kind == VaultFolderEvent::Kind::move && event.destination &&
            event.destination->startsWith(rootPrefix_))
          noteDataFile(event.destination->mid(rootPrefix_.size()), true);
      }
    }
    // dataDirty_ stays set until a pull takes it over, so until then an event elsewhere below the
    // root schedules too.
    if (first == QLatin1String("oplog") || dataDirty_) schedule();
    return;
  }
  const bool atRoot = event.path == root_ ||
                      (event.kind == VaultFolderEvent::Kind::move && event.destination && *event.destination == root_);
  // A plain modify of the folder itself says nothing about its existence and is ignored; the other
  // kinds, and a move that ends at the root, call for a check.
  if (atRoot && event.kind != VaultFolderEvent::Kind::modify) schedule(true);
}

void SyncController::noteDataFile(const QString& path, bool present) {
  // Removing a damaged file also clears its mark, so it no longer makes the pulls fail.
  if (!present) {
    changedData_.remove(path);
    damagedData_.remove(path);
    return;
  }
  // Accepts files directly inside a first-level folder: "objects/x.pvf" has one slash and is kept,
  // "objects/a/x.pvf" has two and is not.
  if (path.endsWith(QLatin1String(".pvf")) && path.count(QLatin1Char('/')) == 1 &&
      changedData_.size() < kChangedDataLimit)
    changedData_.insert(path);
}

QCoro::Task<> SyncController::checkChangedData() {
  if (!ports_.checkDataFiles) co_return;
  if (!changedData_.isEmpty()) {
    std::vector<QString> paths(changedData_.begin(), changedData_.end());
    // Emptied before the wait, so that files changing during the check gather in the set for the
    // next pass instead of being wiped afterwards.
    changedData_.clear();
    SyncDataCheck check;
    std::exception_ptr failure;
    try {
      check = co_await ports_.checkDataFiles(vault_, root_, paths);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      for (const QString& path : paths) changedData_.insert(path);  // checked by a later pass
      std::rethrow_exception(failure);
    }
    // The new answer replaces the old one for each path just checked: a repaired or vanished file
    // loses its mark, and an undecided one waits in changedData_ for another pass.
    for (const QString& path : paths) damagedData_.remove(path);
    for (const QString& path : check.damaged) damagedData_.insert(path);
    for (const QString& path : check.undecided) changedData_.insert(path);
    if (!check.damaged.empty())
      Diag::log(QStringLiteral("A data file in the sync folder failed verification (%1)").arg(check.damaged.size()),
                std::nullopt, std::nullopt, QStringLiteral("WARN"));
  }
  // Tests the remembered set, not just this round's findings, so a pull fails even when no file
  // changed since the damage was found.
  if (!damagedData_.isEmpty()) throw sync::SyncDataDamaged();
}

// Puts a pull behind the debouncer. A change of the root raises the generation at once, before the
// delay, so that results still under way become stale immediately. resumedWatch names the watch
// that has just come back; the delayed work is skipped if another has taken its place by then.
void SyncController::schedule(bool rootChanged, std::shared_ptr<VaultFolderWatch> resumedWatch) {
  if (disposed_) return;
  if (rootChanged) {
    rootChanged_ = true;
    ++rootGeneration_;
  }
  if (resumedWatch) {
    std::weak_ptr<VaultFolderWatch> resumed = resumedWatch;
    debouncer_.run([this, resumed] {
      const auto watch = resumed.lock();
      if (disposed_ || !watch || watch_ != watch) return;
      engine::spawn(nullptr, awaitControllerQuietly(engine::toFuture(pullAfterRootChange())),
                    QStringLiteral("sync controller: pull"));
      if (cloudChannel()) checkCloudDownloads();
    });
    return;
  }
  // Tests the member, not the argument: while an earlier root change is still unconfirmed,
  // ordinary events go through the existence check too.
  if (rootChanged_) {
    debouncer_.run([this] {
      engine::spawn(nullptr, awaitControllerQuietly(engine::toFuture(pullAfterRootChange())),
                    QStringLiteral("sync controller: pull"));
    });
  } else {
    debouncer_.run([this] { spawnPull(); });
  }
  // Takes the place of the waiting poll, so the next download check comes after 400 ms rather than
  // after up to 45 s.
  if (cloudChannel()) cloudTimer_ = clock_.singleShot(kDebounce, [this] { checkCloudDownloads(); });
}

// ---- The vault folder's existence ----

QCoro::Task<bool> SyncController::pullAfterRootChange() {
  auto self = shared_from_this();
  const bool available = co_await checkRootAvailability();
  if (!available) co_return false;
  co_return co_await pull();
}

engine::Future<bool> SyncController::checkRootAvailability() {
  if (disposed_) return engine::makeReadyFuture(false);
  // Callers asking about the same generation share one probe; after a newer root change the
  // running probe no longer answers the question, and another is started.
  if (rootCheck_ && rootCheck_->generation == rootGeneration_) return rootCheck_->result;
  const std::uint64_t generation = rootGeneration_;
  engine::Future<bool> result = engine::toFuture(probeRootAvailability(generation));
  rootCheck_ = RootCheck{result, generation};
  syncing_.setValue(true);
  std::weak_ptr<SyncController> weak = weak_from_this();
  result.then(nullptr, [weak, result] {
    const auto self = weak.lock();
    // A newer check may have replaced this one in rootCheck_, and its entry must not be removed by
    // the older one ending.
    if (!self || !self->rootCheck_ || self->rootCheck_->result != result) return;
    // Cleared before setSyncingFromState(), which counts a present rootCheck_ as activity.
    self->rootCheck_.reset();
    if (!self->disposed_) self->setSyncingFromState();
  });
  return result;
}

QCoro::Task<bool> SyncController::probeRootAvailability(std::uint64_t generation) {
  auto self = shared_from_this();
  std::exception_ptr error;
  try {
    // The timeout ends only the wait; a probe blocked in the file system goes on holding its
    // thread in the pool.
    const bool exists =
        co_await engine::withTimeout(ports_.directoryExists(root_), SyncRootCheckTimeout::duration, clock_);
    if (!exists) error = std::make_exception_ptr(SyncLocationUnavailable(root_));
  } catch (const engine::TimeoutException&) {
    error = std::make_exception_ptr(SyncRootCheckTimeout());
  } catch (...) {
    error = std::current_exception();
  }
  // The folder changed again during the probe, so this answer is dropped without touching
  // lastError_.
  if (disposed_ || rootGeneration_ != generation) co_return false;
  if (!error) {
    // Only a successful probe clears the flag; after a failure each later pull checks the folder
    // again first. The data counts as dirty because a folder that came back may hold other files.
    rootChanged_ = false;
    dataDirty_ = true;
    co_return true;
  }
  // No retry here: the re-armed watch and the periodic refresh try again.
  pendingSuccess_.reset();
  lastError_.setValue(error);
  lastFailure_.setValue(now());
  co_return false;
}

// ---- Pulling ----

engine::Future<bool> SyncController::pull() {
  if (disposed_) return engine::makeReadyFuture(false);
  if (pulling_) {
    // The running loop sees this flag at its end and makes another pass before the shared promise
    // is answered, so a late caller's answer covers changes made before its call.
    pullAgain_ = true;
    return pullResult_ ? pullResult_->future() : engine::makeReadyFuture(false);
  }
  engine::Promise<bool> promise;
  pullResult_ = promise;
  pulling_ = true;
  syncing_.setValue(true);
  engine::Future<bool> out = promise.future();
  engine::spawn(
      nullptr,
      [](std::shared_ptr<SyncController> self, engine::Promise<bool> p) -> QCoro::Task<> {
        // The lambda captures nothing and receives what it needs as parameters: parameters are
        // kept in the coroutine frame, while captures would vanish with the temporary lambda at
        // the first suspension.
        co_await self->runPull(std::move(p));
      }(shared_from_this(), std::move(promise)),
      QStringLiteral("sync controller: pull"));
  return out;
}

QCoro::Task<bool> SyncController::runPull(engine::Promise<bool> promise) {
  auto self = shared_from_this();
  bool result = false;
  std::exception_ptr unexpected;
  try {
    result = co_await pullLoop();
  } catch (...) {
    unexpected = std::current_exception();
  }
  // pulling_ and pullResult_ are cleared before the promise is answered, so that a caller who
  // reacts by calling pull() starts a new one instead of joining the one that has ended.
  pulling_ = false;
  if (!disposed_) setSyncingFromState();
  const bool answer = result && !disposed_;
  pullResult_.reset();
  if (unexpected)
    promise.setException(unexpected);
  else
    promise.setValue(answer);
  co_return answer;
}

// Runs passes until none is asked for. Inside this do-while, continue jumps to the condition at
// the bottom, so it ends the loop unless pullAgain_ was set during the pass. Ordinary failures are
// stored in lastError_ and give false.
QCoro::Task<bool> SyncController::pullLoop() {
  const bool icloud = SyncChannels::placeOf(channel_) == SyncChannelPlace::systemCloud;
  bool result = false;
  do {
    pendingSuccess_.reset();
    // Cleared at the start of a pass, so that a request arriving during it is still there when the
    // condition is tested.
    pullAgain_ = false;
    if (rootChanged_) {
      const bool available = co_await checkRootAvailability();
      if (!available) {
        result = false;
        continue;
      }
    }
    const std::uint64_t generation = rootGeneration_;
    // Taken over before the pull, so a data file changing while the vault reads sets the flag
    // afresh for the next pass.
    const bool dirty = std::exchange(dataDirty_, false);
    const std::int64_t before = changeRevision_.value();

    std::exception_ptr error;
    try {
      co_await vaultPull();
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) {
      if (disposed_) break;
      // Leaving here does not lose the dirty mark taken above: a successful probe of the changed
      // folder sets it again.
      if (rootMovedSince(generation)) {
        result = false;
        continue;
      }
      // Avoids announcing one pass twice. With 7 before the pull, a vault that reported changes
      // has already made it 8 or more and it stays so; otherwise the dirty files alone raise it to
      // 8.
      if (dirty && changeRevision_.value() == before) changeRevision_.setValue(before + 1);
      if (cloudChannel()) {
        try {
          co_await checkChangedData();
        } catch (...) {
          error = std::current_exception();
        }
      }
      if (!error && cloudChannel()) {
        try {
          co_await ports_.throwIfSyncFailed(root_, icloud);
        } catch (...) {
          error = std::current_exception();
        }
      }
    }
    if (disposed_) break;
    if (rootMovedSince(generation)) {
      result = false;
      continue;
    }
    if (!error) {
      const QDateTime at = now();
      // While items are still downloading the pull counts as successful, but lastSuccess_ keeps
      // its older time because the folder is not complete.
      if (pendingDownloads_ == 0) {
        if (cloudStateKnown_ || !cloudChannel())
          lastSuccess_.setValue(at);
        else
          pendingSuccess_ = at;  // the next download-state check confirms it
      }
      lastError_.setValue(nullptr);
      lastFailure_.setValue(std::nullopt);
      failures_ = 0;
      retryTimer_.cancel();
      result = true;
      continue;
    }

    pendingSuccess_.reset();
    // The data files that changed before this failed pass still owe the
    // library a reload once a later pass gets through.
    if (dirty) dataDirty_ = true;
    bool icloudError = false;
    try {
      // Rethrowing is the way to learn the type behind an exception_ptr.
      std::rethrow_exception(error);
    } catch (const ICloudSyncException&) {
      icloudError = true;
    } catch (...) {}  // any other failure is not an iCloud one
    if (!icloudError && cloudChannel()) {
      // A failing pull often has an iCloud cause that says more.
      std::exception_ptr specific;
      try {
        co_await ports_.throwIfSyncFailed(root_, icloud);
      } catch (const ICloudSyncException& e) {
        // These two codes say less than the error at hand, which is then kept.
        if (e.code() != QLatin1String("unknown") && e.code() != QLatin1String("unavailable"))
          specific = std::current_exception();
      } catch (...) {}  // no more specific cause: error stays as it is
      if (specific) error = specific;
      if (disposed_) break;
      if (rootMovedSince(generation)) {
        result = false;
        continue;
      }
    }
    lastError_.setValue(error);
    lastFailure_.setValue(now());
    ++failures_;
    scheduleRetry();
    result = false;
  } while (pullAgain_ && !disposed_);
  co_return result;
}

// Both tests are needed: the flag shows a change still waiting for its probe, the generation also
// shows one whose probe has succeeded in the meantime and cleared the flag.
bool SyncController::rootMovedSince(std::uint64_t generation) const {
  return rootChanged_ || rootGeneration_ != generation;
}

engine::Future<void> SyncController::vaultPull() {
  // Weak, so that a pull held by the vault core does not keep the controller alive by itself.
  std::weak_ptr<SyncController> weak = weak_from_this();
  return ports_.pullAndNotify(
      vault_,
      [weak] {
        const auto self = weak.lock();
        return self && !self->disposed_;
      },
      [weak] {
        if (const auto self = weak.lock()) self->changeRevision_.setValue(self->changeRevision_.value() + 1);
      });
}

void SyncController::scheduleRetry() {
  retryTimer_.cancel();
  // failures_ of 1, 2, 3 and 4 give exponents 0, 1, 2 and 3, so 3 s is multiplied by 1, 2, 4 and
  // 8; the upper bound holds the delay at 24 s from then on.
  const int exponent = std::min(std::max(failures_ - 1, 0), 3);
  const auto delay = std::chrono::seconds(3) * (1 << exponent);
  retryTimer_ = clock_.singleShot(delay, [this] {
    if (!disposed_) spawnPull();
  });
}

// Derives the flag from the current state, so callers update pulling_, rootCheck_ or
// pendingDownloads_ first. Five pending items give true, but false once an error is shown and
// nothing runs.
void SyncController::setSyncingFromState() {
  syncing_.setValue(pulling_ || rootCheck_.has_value() || (pendingDownloads_ >= 1 && !lastError_.value()));
}

// ---- Cloud downloads ----

void SyncController::checkCloudDownloads() {
  // A request made during a check is dropped, not queued; the running check arms the next one when
  // it ends.
  if (disposed_ || checkingCloud_) return;
  checkingCloud_ = true;
  engine::spawn(nullptr, runCloudCheck(), QStringLiteral("sync controller: download state"));
}

QCoro::Task<> SyncController::runCloudCheck() {
  auto self = shared_from_this();
  const std::uint64_t generation = rootGeneration_;
  std::exception_ptr error;
  try {
    const std::optional<ICloudDownloadState> state = co_await ports_.downloadState(root_);
    if (!disposed_ && rootGeneration_ == generation) {
      // Set even when no state came back: iCloud was asked, and a held success need not wait
      // longer for its answer.
      cloudStateKnown_ = true;
      bool changed = false;
      if (state) {
        const std::pair<std::int64_t, std::int64_t> signature{state->ready, state->bytes};
        // The first signature only sets the baseline. Later, going from 10 items and 5000 bytes to
        // 11 and 6200 means that files have arrived, and a pull is made.
        changed = readySignature_ && *readySignature_ != signature;
        readySignature_ = signature;
        pendingDownloads_ = state->pending;
        setSyncingFromState();
      }
      if (changed) {
        dataDirty_ = true;
        co_await pull();
      }
      // Takes the time held by pullLoop() out whatever follows. It becomes lastSuccess_ only if
      // nothing is pending, no pull runs and no error is shown; otherwise it is dropped.
      const std::optional<QDateTime> held = std::exchange(pendingSuccess_, std::nullopt);
      if (held && !disposed_ && !pulling_ && pendingDownloads_ == 0 && !lastError_.value())
        lastSuccess_.setValue(*held);
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error && !disposed_ && rootGeneration_ == generation && !rootChanged_) {
    pendingSuccess_.reset();
    lastError_.setValue(error);
    lastFailure_.setValue(now());
    if (!pulling_ && !rootCheck_) syncing_.setValue(false);
  }
  // Reached after failures too, since the exception was caught above; if it stayed set, no later
  // check could begin.
  checkingCloud_ = false;
  if (disposed_) co_return;
  std::chrono::milliseconds next = kRefreshInterval;
  // A root change made this answer stale, so the folder is asked again at once instead of at the
  // next poll.
  if (rootGeneration_ != generation)
    next = std::chrono::milliseconds(0);
  else if (pendingDownloads_ >= 1)
    next = kPendingPoll;
  cloudTimer_ = clock_.singleShot(next, [this] { checkCloudDownloads(); });
}

engine::Future<void> SyncController::prefetchCloudChanges(bool allowMetered, std::function<bool()> canContinue) {
  if (disposed_ || !cloudChannel()) return engine::makeReadyFuture();
  std::weak_ptr<SyncController> weak = weak_from_this();
  // Asked repeatedly or late, this still answers correctly: it looks up the controller each time
  // and says no once that is gone or disposed. The caller's own condition is added only when there
  // is one.
  auto mayContinue = [weak, canContinue = std::move(canContinue)] {
    const auto self = weak.lock();
    return self && !self->disposed_ && self->cloudChannel() && (!canContinue || canContinue());
  };
  std::optional<QString> vaultDir;
  if (SyncChannels::placeOf(channel_) == SyncChannelPlace::folder) vaultDir = root_;
  return ports_.downloadAll(allowMetered, std::move(mayContinue), std::move(vaultDir));
}

// ---- Lifecycle ----

void SyncController::dispose() {
  if (disposed_) return;
  // Set before the cancelling below, so that callbacks set off by it already see a disposed
  // controller. A pull still running is not cut off; its callers get false when it ends.
  disposed_ = true;
  rootCheck_.reset();
  pendingSuccess_.reset();
  networkListener_.cancel();
  if (watch_) std::exchange(watch_, nullptr)->cancel();
  rearmTimer_.cancel();
  debouncer_.cancel();
  periodicTimer_.cancel();
  cloudTimer_.cancel();
  retryTimer_.cancel();
}

}  // namespace orlimar
