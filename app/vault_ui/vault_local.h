#pragma once

// Making a vault object local before it is opened, shared or read in full.
//
// When the vault lives in a synced folder (or iCloud Drive) an item's
// encrypted object may exist only as a placeholder on this machine.
// ensureVaultItemLocal() checks, asks about a metered network when needed,
// starts the download and shows VaultDownloadDialog until the object has
// arrived, the user cancels, or 120 seconds pass (then "Try again" starts a
// new attempt).

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "vault/bridge/bridge_records.h"
#include "vault/sync_services.h"
#include "vault/vault_hooks.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace orlimar {

class AppVault;
class CircularSpinner;
class VaultDownloadDialog;

// What making an object local takes from the screens and the sync subsystem
// is vaultHooks().localAvailability (vault/vault_hooks.h). Each member has a
// default that fits a machine without iCloud Drive or a network policy;
// start-up (or the subsystem that owns the piece) fills the ones it serves.

// True when the item's object is local and the caller may go on (the
// context is still there, its source current and canContinue not false).
// Failures become a snack and false while reportErrors; otherwise they are
// passed on (offline: SyncNetworkPaused(offline)).
engine::Future<bool> ensureVaultItemLocal(QWidget* context, std::shared_ptr<AppVault> vault, VaultItem item,
                                          std::function<bool()> canContinue = {}, bool reportErrors = true);

// The label of a network pause and the message of a sync failure, as the
// hooks (or their defaults) word them.
QString vaultNetworkPauseLabel(SyncNetworkBlock block);
QString vaultSyncErrorMessage(std::exception_ptr error);
// The metered-network confirmation of the hooks (default: no need to ask).
engine::Future<std::optional<bool>> vaultConfirmSyncNetwork(QWidget* context, qint64 bytes, bool notifyOffline,
                                                            std::function<bool()> canContinue);
// Why the network may not be used now, as far as it is known: offline when
// not connected, unknown when that is not known, else restricted.
SyncNetworkBlock vaultCurrentNetworkBlock();

// hasObject(id), then the iCloud client's non-strict isDownloaded(path).
engine::Future<bool> vaultObjectIsLocal(std::shared_ptr<AppVault> vault, const QString& id, const QString& path);

struct VaultDownloadConfig {
  QString path;                                                     // the object file to wait for
  std::optional<QStringList> paths;                                 // several object files (then path is empty)
  std::function<bool()> canContinue;                                // false: the wait is no longer wanted
  std::function<engine::Future<bool>(const QString&)> isPathReady;  // on a retry: needs no new request
  bool allowMetered = false;
  bool strict = false;
  std::function<engine::Future<bool>()> verify;  // final test once every path is downloaded
};

// The waiting card: a spinner and "Syncing — downloading…" while it waits,
// the failure and "Try again" after one; "Cancel" and Escape end it with
// false. Ends itself (popping its route with the result, or removing the
// route when something covers it) with true once every path is downloaded
// and verify agrees. Each attempt lasts at most 120 seconds; paths are
// requested and polled (every 700 ms) at most 4 at a time. Answers of an
// attempt that ended are ignored.
class VaultDownloadDialog : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kAttemptTimeout{120000};
  static constexpr std::chrono::milliseconds kPollInterval{700};
  static constexpr int kParallelPaths = 4;

  enum class Phase { waiting, failed, done };

  explicit VaultDownloadDialog(VaultDownloadConfig config, QWidget* parent = nullptr);
  ~VaultDownloadDialog() override;

  Phase phase() const;
  QString message() const;
  int attempt() const { return attempt_; }
  const QStringList& paths() const { return paths_; }

  // "Try again": a new attempt, only while a failure is shown.
  void retry();
  // "Cancel" (and Escape): ends with false.
  void cancel();

 signals:
  // Emitted once, when the dialog ends.
  void finished(bool result);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void start();
  QCoro::Task<> requestAll(int attempt);
  static QCoro::Task<bool> requestPath(QPointer<VaultDownloadDialog> self, int attempt, QString path);
  QCoro::Task<> tick(int attempt);
  void scheduleTick(int attempt);
  void finish(bool result);
  void fail(int attempt, std::exception_ptr error);
  bool canWait() const;
  bool isActive(int attempt) const { return !done_ && attempt == attempt_; }
  void watchRoute();
  void refresh();

  VaultDownloadConfig config_;
  QStringList paths_;
  bool started_ = false;
  bool done_ = false;
  bool failed_ = false;
  bool closeQueued_ = false;
  int attempt_ = 0;
  QString error_;
  engine::TimerHandle pollTimer_;
  engine::TimerHandle timeoutTimer_;
  QPointer<QObject> route_;

  CircularSpinner* spinner_ = nullptr;
  QLabel* icon_ = nullptr;
  QLabel* text_ = nullptr;
  QPushButton* retryButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
};

}  // namespace orlimar
