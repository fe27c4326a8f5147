#pragma once

// The biometric unlock row of the security settings page. Biometric unlock
// is on exactly when the keychain holds the copy of the master password;
// the row shows that and lets the user turn it off (it never turns it on).
// With no stored copy, as on a machine without biometrics, the row shows
// nothing at all.
//
//   layout->addWidget(new BiometricSettingTile(vault));
//
// Results that arrive after the vault, the privacy lock or the page changed
// are dropped. UI thread only.

#include <QCoro/QCoroTask>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/async/subscription.h"

class QAbstractButton;

namespace orlimar {

class AppVault;
class VaultFeedbackCard;

class BiometricSettingTile final : public QWidget {
  Q_OBJECT

 public:
  explicit BiometricSettingTile(std::shared_ptr<AppVault> vault, QWidget* parent = nullptr);
  ~BiometricSettingTile() override;

  // Gives the row another vault: its status is checked anew.
  void setVault(std::shared_ptr<AppVault> vault);

  // Whether the stored copy exists; nothing while unknown.
  std::optional<bool> enabled() const { return enabled_; }
  bool isChecking() const { return checking_; }
  bool isDisabling() const { return disabling_; }
  bool checkFailed() const { return checkFailed_; }
  bool disableFailed() const { return disableFailed_; }
  bool justDisabled() const { return justDisabled_; }

  // The row's actions (each does nothing unless the row may act now).
  void check();
  void retry();
  void disable();
  // Checks when the status is unknown, no failure is shown and the row may act.
  void refreshWhenReady();
  bool canAct() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> checkTask(std::uint64_t gen, std::uint64_t source);
  QCoro::Task<> disableTask(std::uint64_t source);
  void resetSource();
  void refresh();
  void tapped();

  std::shared_ptr<AppVault> vault_;
  std::optional<bool> enabled_;
  bool checking_ = false;
  bool checkFailed_ = false;
  bool retried_ = false;
  bool disableFailed_ = false;
  bool justDisabled_ = false;
  bool disabling_ = false;
  std::uint64_t checkGen_ = 0;
  std::uint64_t sourceGen_ = 0;

  QAbstractButton* row_;
  VaultFeedbackCard* statusError_;
  VaultFeedbackCard* disableError_;
  VaultFeedbackCard* disabledNote_;
  engine::Subscription privacySub_;
  engine::Subscription lifecycleSub_;
  engine::Subscription bioKindSub_;
  engine::Subscription themeSub_;
};

}  // namespace orlimar
