#pragma once

// Keeps the open vault in step with its folder on disk when something other
// than this application writes into it: the system's cloud drive (iCloud
// Drive), another sync tool in a picked folder, or the remote mirror's
// downloads (the remote channels); the channel's place in SyncChannels
// (vault/sync_channels.h) tells which.
//
//   auto controller = SyncController::create(vault, root, channel);
//   controller->start();                       // watch, timers, first pull
//   bool applied = co_await controller->pull();
//   controller->dispose();                     // final
//
// It watches the vault folder (VaultFolderWatch), debounces changes by
// 400 ms and asks the vault core to read them in
// (VaultPrivacyChanges::pullAndNotify). Only changes under "objects",
// "thumbs", "previews" and "oplog", and the vault folder itself being
// created, deleted or moved, cause work. One pull runs at a time; a pull
// asked for meanwhile runs once more afterwards and every caller gets the
// answer of the pass that ended last. A failed pull is retried after 3, 6,
// 12 and then every 24 s, and everything is refreshed every 45 s. After the
// vault folder itself changed, a pull first checks that it exists (off the
// UI thread, 5 s at most). For the system cloud and a picked folder it also
// asks the system to download cloud changes, follows how many items are
// still downloading (every 3 s while some are, else every 45 s) and reports
// iCloud sync errors.
// There it also checks the data files that changed in the folder after each
// pull: while one that has arrived whole fails the vault's check, every pull
// fails with sync::SyncDataDamaged (the file itself is left alone).
//
// Results of work begun before the vault folder last changed, or arriving
// after dispose(), are dropped. UI thread only.

#include "engine/async/clock.h"
#include "engine/async/debouncer.h"
#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/async/value_notifier.h"
#include "gallery_commands/gallery_sync_port.h"
#include "session/session.h"
#include "sync/icloud.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QSet>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orlimar {

class AppVault;
class SyncNetwork;
class VaultFolderWatch;
struct VaultFolderEvent;

struct SyncDataCheck {
  std::vector<QString> damaged;
  std::vector<QString> undecided;
};

// What the controller asks of iCloud Drive (the "orlimar/icloud" channel's
// client) and of the disk; every entry is replaceable for tests.
struct SyncControllerPorts {
  // Reads the folder's changes into the open vault (VaultPrivacyChanges).
  std::function<engine::Future<void>(std::shared_ptr<AppVault> vault, std::function<bool()> isCurrent,
                                     std::function<void()> onChanged)>
      pullAndNotify;
  // The download state of the folder; none when iCloud cannot say.
  std::function<engine::Future<std::optional<ICloudDownloadState>>(const QString& folder)> downloadState;
  // Fails with the folder's iCloud sync error (ICloudSyncException).
  std::function<engine::Future<void>(const QString& folder, bool required)> throwIfSyncFailed;
  // Asks the system to download the container (no vaultDir) or the changes
  // of one vault folder; never fails.
  std::function<engine::Future<void>(bool allowOnce, std::function<bool()> canContinue,
                                     std::optional<QString> vaultDir)>
      downloadAll;
  // Whether the folder exists as a directory; runs off the UI thread.
  std::function<engine::Future<bool>(const QString& folder)> directoryExists;
  // Checks the data files `paths` (relative to folder): damaged are those
  // that have the length the vault's catalog records yet fail its check
  // (copies another device's sync tool put there); undecided are those
  // still arriving (another length) or not used by the catalog yet.
  std::function<engine::Future<SyncDataCheck>(std::shared_ptr<AppVault> vault, const QString& folder,
                                              std::vector<QString> paths)>
      checkDataFiles;
};
// The application's ports: the vault core, the iCloud channel client and
// a probe on a small thread pool of its own.
SyncControllerPorts defaultSyncControllerPorts();

// The vault folder is not there.
class SyncLocationUnavailable : public std::runtime_error {
 public:
  explicit SyncLocationUnavailable(QString path, int osCode = 2,
                                   QString osMessage = QStringLiteral("No such file or directory"));
  const QString& path() const noexcept { return path_; }
  int osCode() const noexcept { return osCode_; }
  const QString& osMessage() const noexcept { return osMessage_; }

 private:
  QString path_;
  int osCode_;
  QString osMessage_;
};

// The existence check of the vault folder did not answer in time.
class SyncRootCheckTimeout : public std::runtime_error {
 public:
  SyncRootCheckTimeout() : std::runtime_error("Sync location check timed out") {}
  static constexpr std::chrono::seconds duration{5};
};

class SyncController final : public SessionService,
                             public SyncStatusSource,
                             public std::enable_shared_from_this<SyncController> {
 public:
  static constexpr std::chrono::milliseconds kDebounce{400};
  static constexpr std::chrono::seconds kRefreshInterval{45};
  static constexpr std::chrono::seconds kRearmDelay{5};
  static constexpr std::chrono::seconds kPendingPoll{3};

  static std::shared_ptr<SyncController> create(std::shared_ptr<AppVault> vault, QString root, QString channel,
                                                SyncNetwork* network = nullptr,
                                                SyncControllerPorts ports = defaultSyncControllerPorts(),
                                                engine::Clock& clock = engine::Clock::instance());
  ~SyncController() override;

  SyncController(const SyncController&) = delete;
  SyncController& operator=(const SyncController&) = delete;

  // Begins watching and the timers and refreshes at once. Nothing after
  // dispose().
  void start();
  // True when a pull ran to its end without error (and the controller is
  // still alive). Ordinary failures land in lastError, never here.
  engine::Future<bool> pull();
  // Asks the system to download the cloud changes of the vault (the system
  // cloud: the whole container; a picked folder: the vault folder's).
  // allowMetered is passed to the network policy as a one-time allowance;
  // canContinue (when set) stops the request by answering false. Nothing for other channels.
  engine::Future<void> prefetchCloudChanges(bool allowMetered = false, std::function<bool()> canContinue = {});
  // Stops everything for good; work already with the vault core finishes
  // and its results are dropped.
  void dispose() override;

  const std::shared_ptr<AppVault>& vault() const { return vault_; }
  const QString& root() const { return root_; }
  const QString& channel() const { return channel_; }
  bool isDisposed() const { return disposed_; }

  // A pull or a folder check runs, or cloud items still download and no
  // error is shown.
  engine::ValueNotifier<bool>& syncing() { return syncing_; }
  // Grows by one whenever a pull brought changes or data files changed.
  engine::ValueNotifier<std::int64_t>& changeRevision() { return changeRevision_; }
  // End of the last pull known to be complete (local time).
  engine::ValueNotifier<std::optional<QDateTime>>& lastSuccess() { return lastSuccess_; }
  engine::ValueNotifier<std::exception_ptr>& lastError() { return lastError_; }

  // What the library's sync badge reads.
  engine::ValueNotifier<bool>& syncBusy() override { return syncing_; }
  engine::ValueNotifier<std::exception_ptr>& syncLastError() override { return lastError_; }
  engine::ValueNotifier<std::optional<QDateTime>>& syncLastSuccess() override { return lastSuccess_; }
  QString syncChannel() const override { return channel_; }
  std::shared_ptr<AppVault> syncVault() const override { return vault_; }
  engine::ValueNotifier<std::optional<QDateTime>>& lastFailure() { return lastFailure_; }

 private:
  SyncController(std::shared_ptr<AppVault> vault, QString root, QString channel, SyncNetwork* network,
                 SyncControllerPorts ports, engine::Clock& clock);

  bool cloudChannel() const;
  QDateTime now() const;
  void refresh();
  void networkChanged();
  void armWatch(bool recovering = false);
  QCoro::Task<> armWatchAsync(bool recovering);
  void rearmLater();
  void onWatchEvent(const VaultFolderEvent& event);
  void noteDataFile(const QString& path, bool present);
  QCoro::Task<> checkChangedData();
  void schedule(bool rootChanged = false, std::shared_ptr<VaultFolderWatch> resumedWatch = nullptr);
  QCoro::Task<bool> pullAfterRootChange();
  engine::Future<bool> checkRootAvailability();
  QCoro::Task<bool> probeRootAvailability(std::uint64_t generation);
  QCoro::Task<bool> runPull(engine::Promise<bool> result);
  QCoro::Task<bool> pullLoop();
  engine::Future<void> vaultPull();
  bool rootMovedSince(std::uint64_t generation) const;
  void scheduleRetry();
  void checkCloudDownloads();
  QCoro::Task<> runCloudCheck();
  void setSyncingFromState();
  void recordFailure(std::exception_ptr error);
  void spawnPull();

  std::shared_ptr<AppVault> vault_;
  QString root_;
  QString rootPrefix_;
  QString channel_;
  SyncNetwork* network_;
  SyncControllerPorts ports_;
  engine::Clock& clock_;

  engine::ValueNotifier<bool> syncing_{false};
  engine::ValueNotifier<std::int64_t> changeRevision_{0};
  engine::ValueNotifier<std::optional<QDateTime>> lastSuccess_;
  engine::ValueNotifier<std::exception_ptr> lastError_;
  engine::ValueNotifier<std::optional<QDateTime>> lastFailure_;

  std::shared_ptr<VaultFolderWatch> watch_;
  engine::TimerHandle rearmTimer_;
  engine::Debouncer debouncer_;
  engine::TimerHandle periodicTimer_;
  engine::TimerHandle cloudTimer_;
  engine::TimerHandle retryTimer_;
  engine::Subscription networkListener_;

  bool started_ = false;
  bool checkingCloud_ = false;
  std::int64_t pendingDownloads_ = 0;
  bool cloudStateKnown_ = false;
  std::optional<QDateTime> pendingSuccess_;
  std::optional<std::pair<std::int64_t, std::int64_t>> readySignature_;
  bool dataDirty_ = false;
  // Data files (relative paths) that changed since the last check, and
  // those found damaged and not changed since.
  QSet<QString> changedData_;
  QSet<QString> damagedData_;
  bool rootChanged_ = false;
  std::uint64_t rootGeneration_ = 0;
  struct RootCheck {
    engine::Future<bool> result;
    std::uint64_t generation = 0;
  };
  std::optional<RootCheck> rootCheck_;
  int failures_ = 0;
  bool disposed_ = false;
  bool pulling_ = false;
  bool pullAgain_ = false;
  std::optional<engine::Promise<bool>> pullResult_;
};

}  // namespace orlimar
