#pragma once

// The vault rebuild: a brand-new encryption key and a new password for the
// open vault, every file re-encrypted by the vault core, for the case where
// both the password and the data files may have leaked.
//
//   auto* row = new RebuildSettingTile(vault);     // the last row of the security page
//   co_await runRebuildFlow(this, vault);          // what the row runs
//
// The flow: the danger warning, the password form, sync stopped, a progress
// dialog that cannot be closed, then either the error snack with sync
// restarted and the session still open, or the done sheet, the session
// teardown and the unlock screen. UI thread only.

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/ui/secret_text.h"
#include "vault/bridge/bridge_records.h"

class QLabel;

namespace orlimar {

class AppVault;
class CircularSpinner;
class PasswordChangeFields;
class VaultDialogButton;

// It reads the saved vault folder itself; what it reaches of sync is
// securityHooks().rebuild (security/security_hooks.h).

// ---- Pieces -----------------------------------------------------------------------------------

// The form's result.
struct RebuildPasswords {
  QString current;
  QString next;
};

// The share of the work done: done ÷ total limited to 0 … 1; 0 without a total.
double rebuildProgress(const RebuildEvent& event);
// The percentage shown for a progress above 0: rounded to the nearest whole number.
QString rebuildPercentText(double progress);

class RebuildPasswordForm final : public QWidget {
  Q_OBJECT

 public:
  explicit RebuildPasswordForm(QWidget* parent = nullptr);
  ~RebuildPasswordForm() override;

  PasswordChangeFields* fields() const { return fields_; }
  bool isSubmitted() const { return submitted_; }
  void submit();
  void cancel();

 private:
  PasswordChangeFields* fields_;
  bool submitted_ = false;
};

// The circular indicator of the progress dialog: indeterminate while the
// progress is 0, else showing it.
class RebuildRing final : public QWidget {
 public:
  explicit RebuildRing(QWidget* parent = nullptr);
  void setProgress(double progress);
  double progress() const { return progress_; }
  bool isDeterminate() const { return progress_ > 0; }
  QSize sizeHint() const override { return QSize(56, 56); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double progress_ = 0;
  CircularSpinner* spinner_;
};

// Runs the rebuild as soon as it is created and closes with the finished
// event, or with no result when the rebuild failed.
class RebuildProgressDialog final : public QWidget {
  Q_OBJECT

 public:
  RebuildProgressDialog(std::shared_ptr<AppVault> vault, QString current, QString next, QWidget* parent = nullptr);
  ~RebuildProgressDialog() override;

  double progress() const { return progress_; }
  RebuildRing* ring() const { return ring_; }
  // The percentage line; hidden while the progress is 0.
  QLabel* percentLabel() const { return percent_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> run();
  void close(std::optional<RebuildEvent> result);

  std::shared_ptr<AppVault> vault_;
  engine::SecretText current_;
  engine::SecretText next_;
  double progress_ = 0;
  RebuildRing* ring_;
  QLabel* percent_;
  engine::Subscription subscription_;
  std::optional<std::optional<RebuildEvent>> pendingResult_;  // closed before the route existed
  bool started_ = false;
  bool guardAdded_ = false;
};

// The done sheet; completes when the user acknowledged it.
engine::Future<void> showRebuildDone(QWidget* context, const RebuildEvent& finished);

// ---- The flow and its row --------------------------------------------------------------------------

engine::Future<void> runRebuildFlow(QWidget* context, std::shared_ptr<AppVault> vault);

// The "Rebuild vault" row: renew icon in the danger colour, title, subtitle
// and a chevron; a click runs runRebuildFlow.
class RebuildSettingTile final : public QAbstractButton {
  Q_OBJECT

 public:
  explicit RebuildSettingTile(std::shared_ptr<AppVault> vault, QWidget* parent = nullptr);
  ~RebuildSettingTile() override;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::shared_ptr<AppVault> vault_;
  engine::Subscription themeSub_;
};

}  // namespace orlimar
