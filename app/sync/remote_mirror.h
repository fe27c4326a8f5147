#pragma once

// The remote mirror: keeps the open vault's folder and a remote object store
// in step for the remote channels (SyncChannelPlace::remote).
//
// It works in rounds. A round lists both sides, downloads the core's new
// control files ("oplog/…") and has the vault pull them, uploads the local
// files the remote lacks, deletes the remote files the core's GC plans
// release, downloads the data files the local folder lacks (up to the core's
// per-path limits), settles "vault.pvlt"/"vault.pvlt.bak" by generation,
// and publishes its progress, rate, usage and outcome through the notifiers
// below. The core decides what files mean; the mirror only moves them.
//
// Rules the mirror keeps whatever the remote holds:
// - a download never replaces a local file: it lands in a temporary file and
//   is moved into place without replacing (an existing file means skipped);
// - a data file is checked by the core before it is moved into place or
//   uploaded: a download that fails is dropped and fetched once more; when
//   the second copy is the same bytes and fails too, the remote copy is
//   proven damaged and is removed (once, until an intact copy came down), so
//   that a device holding an intact copy sends it again; rounds fail with
//   sync::SyncDataDamaged until it did. A local copy that fails is never
//   uploaded;
// - a local control file is deleted only when the core rejects it and this
//   mirror downloaded it, so nothing this device wrote is ever deleted;
// - paths outside the sync layout (isSyncRelativePath) are never uploaded,
//   downloaded or deleted.
//
// Rounds start with start(), every 30 s, when the network becomes usable and
// through reconcile(); one round runs at a time. dispose() is final: the
// running round stops at its next step or backend call. UI thread only.
// Make it with std::make_shared.

#include "gallery_commands/gallery_sync_port.h"
#include "session/session.h"
#include "sync/sync_progress.h"
#include "sync_transport/sync_remote.h"
#include "vault/bridge/bridge_records.h"
#include "vault/sync_services.h"

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/async/value_notifier.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orlimar {

class AppVault;
class SyncNetwork;

// Whether a relative path takes part in sync: "vault.pvlt", "vault.pvlt.bak",
// or "<objects|thumbs|previews|oplog>/<name>" with the names the core writes
// (".pvf" in the data folders; ".pvf", ".snap", ".gc", ".member" in oplog),
// never a temporary (".pvtmp-…", "….pvtmp").
bool isSyncRelativePath(const QString& path);

// A round found the core's answers, or the vault's state, not as they must
// be (the text is for logs; the status views show a generic failure).
class SyncMirrorStateError : public std::runtime_error {
 public:
  explicit SyncMirrorStateError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The core judged a batch of downloaded control files with a verdict list
// whose length is not the batch's: nothing of the batch was pruned, and the
// round fails with a text of its own.
class SyncControlVerdictMismatch final : public SyncMirrorStateError {
 public:
  SyncControlVerdictMismatch() : SyncMirrorStateError(QStringLiteral("core 返回了错误长度的同步控制路径判定")) {}
};

// The remote vault's size at the last successful measurement.
struct SyncUsage {
  std::int64_t bytes = 0;
  QDateTime checkedAt;
  friend bool operator==(const SyncUsage&, const SyncUsage&) = default;
};

// A set that remembers the order in which paths were added; adding a path
// again moves it to the end.
class OrderedPathSet {
 public:
  bool contains(const QString& path) const { return index_.contains(path); }
  void add(const QString& path);
  void remove(const QString& path);
  void removeFirst();
  int size() const { return int(index_.size()); }
  bool isEmpty() const { return index_.isEmpty(); }
  const std::list<QString>& paths() const { return order_; }

 private:
  std::list<QString> order_;
  QHash<QString, std::list<QString>::iterator> index_;
};

class RemoteMirror final : public SessionService,
                           public SyncStatusSource,
                           public std::enable_shared_from_this<RemoteMirror> {
 public:
  // Answers whether the start that made this mirror is still current.
  using IsCurrent = std::function<engine::Future<bool>()>;
  // Has the vault apply the files the mirror put into its folder; true when
  // they were applied.
  using PullChanges = std::function<engine::Future<bool>()>;

  static constexpr std::chrono::milliseconds kRoundInterval{30'000};
  static constexpr std::chrono::milliseconds kRateInterval{1'000};
  static constexpr std::chrono::seconds kMetadataInterval{120};
  static constexpr std::int64_t kMetadataLimit = 4'194'304;
  static constexpr int kPathBatch = 512;
  static constexpr int kControlFilesPerRound = 512;
  static constexpr std::int64_t kControlBytesPerRound = 1'073'741'824;
  static constexpr std::int64_t kControlFileLimit = 545'259'520;
  static constexpr int kRejectedControlLimit = 16'384;

  // Wraps backend in the mirror's network gate. The mirror owns the backend
  // and closes it in dispose().
  RemoteMirror(QString root, std::shared_ptr<sync::NamespacedSyncBackend> backend, IsCurrent isCurrent,
               SyncNetwork& network, PullChanges pullChanges, std::shared_ptr<AppVault> vault);
  ~RemoteMirror() override;
  RemoteMirror(const RemoteMirror&) = delete;
  RemoteMirror& operator=(const RemoteMirror&) = delete;

  // Follows the network, runs a first round and one every 30 s. Nothing when
  // disposed or already started.
  void start();
  // Runs one round; finishes when it ended. A round's failure ends in the
  // notifiers, not here. While a round runs, or once disposed, it finishes at
  // once without doing anything.
  engine::Future<void> reconcile(bool allowMetered = false);
  // Stops the timers and closes the backend; a running round stops at its
  // next step. Once only.
  void dispose() override;

  const QString& root() const { return root_; }
  const std::shared_ptr<AppVault>& vault() const { return vault_; }
  // The gated backend, through which single objects can be fetched.
  const std::shared_ptr<sync::NetworkSyncBackend>& backend() const { return backend_; }
  int instanceId() const { return instanceId_; }
  bool isDisposed() const { return disposed_; }
  bool isRunning() const { return running_; }

  // Why the last round was stopped by the network policy; none once a round
  // passed its network check.
  engine::ValueNotifier<std::optional<SyncNetworkBlock>>& networkBlock() { return networkBlock_; }
  // True while a round is past its network check.
  engine::ValueNotifier<bool>& busy() { return busy_; }
  engine::ValueNotifier<std::exception_ptr>& lastError() { return lastError_; }
  engine::ValueNotifier<std::optional<QDateTime>>& lastFailure() { return lastFailure_; }
  engine::ValueNotifier<std::optional<QDateTime>>& lastSuccess() { return lastSuccess_; }

  // What the library's sync badge reads.
  engine::ValueNotifier<bool>& syncBusy() override { return busy_; }
  engine::ValueNotifier<std::exception_ptr>& syncLastError() override { return lastError_; }
  engine::ValueNotifier<std::optional<QDateTime>>& syncLastSuccess() override { return lastSuccess_; }
  QString syncChannel() const override;
  std::shared_ptr<AppVault> syncVault() const override { return vault_; }
  bool roundRunning() override { return running_; }
  // Bytes per second of the running round, (0, 0) between rounds.
  engine::ValueNotifier<SyncRate>& rate() { return rate_; }
  engine::ValueNotifier<std::optional<SyncUsage>>& usage() { return usage_; }
  engine::ValueNotifier<bool>& usageStale() { return usageStale_; }
  engine::ValueNotifier<SyncWorkProgress>& progress() { return progress_; }
  engine::ValueNotifier<std::optional<sync::UploadFileProgress>>& uploadProgress() { return uploadProgress_; }
  engine::ValueNotifier<std::optional<sync::DownloadFileProgress>>& downloadProgress() { return downloadProgress_; }

  // Control files the core rejected or that were too large, oldest first.
  const OrderedPathSet& rejectedControl() const { return rejectedControl_; }

 private:
  struct LocalMap;
  struct Round;
  static bool wantsUpload(const Round& round, const QString& path);
  static bool wantsDownload(const Round& round, const QString& path);

  QCoro::Task<> runRound(bool allowMetered);
  QCoro::Task<> roundSteps(Round& round);
  QCoro::Task<> controlStep(Round& round);
  QCoro::Task<> pruneRejectedControl(Round& round);
  QCoro::Task<> metadataStep(Round& round);
  QCoro::Task<> downloadDataBatch(Round& round, std::vector<QString> paths);
  QCoro::Task<std::optional<std::int64_t>> downloadRemote(QString path, std::int64_t maxBytes);
  struct CheckedDownload;
  QCoro::Task<CheckedDownload> downloadChecked(QString path, std::int64_t maxBytes);
  QCoro::Task<std::optional<std::int64_t>> downloadData(Round& round, QString path, std::int64_t maxBytes);
  QCoro::Task<bool> uploadable(Round& round, QString path, QString file);
  QCoro::Task<std::vector<SyncGcPlan>> loadGcPlans();
  engine::Future<LocalMap> walkLocal() const;
  QCoro::Task<> gate();
  void classify(std::exception_ptr error);
  void cleanupRound();
  void checkDisposed() const;
  void work(SyncStage stage, int total = 0);
  void advance(bool finished);
  void captureUsage(const OrderedPathSet& remote);
  void rejectControl(const QString& path);
  void networkChanged();
  void detachCallbacks();
  QDateTime localNow() const;

  QString root_;
  std::shared_ptr<sync::NetworkSyncBackend> backend_;
  SyncNetwork& network_;
  bool roundAllowMetered_ = false;
  engine::ValueNotifier<std::optional<SyncNetworkBlock>> networkBlock_;
  std::shared_ptr<AppVault> vault_;
  IsCurrent isCurrent_;
  PullChanges pullChanges_;
  int instanceId_;
  engine::ValueNotifier<bool> busy_{false};
  engine::ValueNotifier<std::exception_ptr> lastError_;
  engine::ValueNotifier<std::optional<QDateTime>> lastFailure_;
  engine::ValueNotifier<std::optional<QDateTime>> lastSuccess_;
  engine::ValueNotifier<SyncRate> rate_;
  engine::ValueNotifier<std::optional<SyncUsage>> usage_;
  engine::ValueNotifier<bool> usageStale_{false};
  engine::ValueNotifier<SyncWorkProgress> progress_;
  engine::ValueNotifier<std::optional<sync::UploadFileProgress>> uploadProgress_;
  engine::ValueNotifier<std::optional<sync::DownloadFileProgress>> downloadProgress_;
  SyncRateCounter rateCounter_;
  engine::TimerHandle rateTimer_;
  engine::TimerHandle roundTimer_;
  bool roundTimerSet_ = false;
  std::chrono::milliseconds roundStartedAt_{0};
  bool running_ = false;
  bool disposed_ = false;
  bool controlPending_ = false;
  bool dataPending_ = false;
  // Control files this mirror put into the folder that the core has not
  // judged yet; only these may be deleted as rejected.
  OrderedPathSet downloadedControl_;
  OrderedPathSet rejectedControl_;
  // Remote data copies this mirror removed as proven damaged and that have
  // not come down intact since; each round fails as damaged while one is
  // left. A path is removed only once meanwhile, so a verdict gone wrong
  // cannot make devices trade a file back and forth.
  OrderedPathSet removedDamaged_;
  // Local data files found damaged, with the size and modification time
  // they had then: not read again while those stay.
  struct LocalStamp {
    std::int64_t size = 0;
    std::int64_t modifiedMs = 0;
    friend bool operator==(const LocalStamp&, const LocalStamp&) = default;
  };
  QHash<QString, LocalStamp> localDamaged_;
  // Monotonic start of the last completed metadata step.
  std::optional<std::chrono::milliseconds> lastMetadataCheck_;
  engine::Subscription networkSubscription_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orlimar
