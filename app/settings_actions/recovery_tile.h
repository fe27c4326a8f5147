#pragma once

// The recovery code row of the security settings: reads whether the vault
// has a recovery code, shows that status, and creates or replaces the code;
// a new code is shown once, in the recovery kit dialog.
//
//   auto* tile = new RecoverySettingTile(appVault(), page);
//
// Everything the row starts is bound to a SettingsActionLease: allowed only
// while the row is mounted, its route is active, its vault is the current
// one and the application is not privacy-locked. Revoking the lease closes
// the dialogs it owns and drops late results. UI thread only.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/ui/route.h"
#include "settings_actions/settings_action_lease.h"

class QLabel;

namespace orlimar {

class AppVault;
class CircularSpinner;
class VaultFeedbackCard;

class RecoverySettingTile : public QWidget {
  Q_OBJECT

 public:
  explicit RecoverySettingTile(std::shared_ptr<AppVault> vault, QWidget* parent = nullptr);
  ~RecoverySettingTile() override;

  const std::shared_ptr<AppVault>& vault() const { return vault_; }
  // Another vault: the status is forgotten, a running action's lease revoked
  // and the status read again.
  void setVault(std::shared_ptr<AppVault> vault);

  // The row's tap (also for keyboard and tests).
  void tap();

  // State, for the row and for tests.
  std::optional<bool> hasRecovery() const { return hasRecovery_; }
  bool checking() const { return checking_; }
  bool statusFailed() const { return statusFailed_; }
  bool generating() const { return generating_; }
  bool creating() const { return creating_; }
  bool generateFailed() const { return generateFailed_; }
  SettingsActionLease* lease() const { return lease_.data(); }
  // The row's texts now.
  QString subtitle() const;
  VaultFeedbackCard* feedbackCard() const { return card_; }

  QSize sizeHint() const override;

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool mayRead() const;
  bool canAct() const;
  void check();
  void retryStatus();
  QCoro::Task<> runCheck();
  QCoro::Task<> generate();
  engine::Future<bool> waitForPresentation(SettingsActionLease* lease);
  void completePresentation();
  void privacyChanged(bool locked);
  void forgetStatus();
  void refresh();
  void readIfNeeded();

  std::shared_ptr<AppVault> vault_;
  std::optional<bool> hasRecovery_;
  bool checking_ = false;
  bool statusFailed_ = false;
  bool retried_ = false;
  bool generating_ = false;
  bool creating_ = false;
  bool generateFailed_ = false;
  int statusGen_ = 0;
  int actionGen_ = 0;
  QPointer<SettingsActionLease> lease_;
  std::optional<engine::Promise<bool>> presentation_;

  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  CircularSpinner* spinner_ = nullptr;
  VaultFeedbackCard* card_ = nullptr;
  engine::Subscription privacySub_;
  engine::Subscription themeSub_;
  QPointer<engine::Route> watchedRoute_;
};

// Shows the recovery kit dialog for a new code, its route owned by the
// lease; completes when the dialog has closed.
engine::Future<void> showRecoveryCode(QWidget* context, const QString& code, SettingsActionLease* lease);

}  // namespace orlimar
