#pragma once

// The two dialogs that ask for the master password of the open vault.
//
//   co_await showChangePassword(this, vault);            // the "Change password" settings row
//   const auto stands = [lease] { return lease->stillStands(); };
//   bool ok = co_await showVerifyPassword(this, vault, stands);
//
// The change-password dialog changes the password in the vault core and keeps
// the keychain copy for biometric unlock in step; the verification dialog
// checks a typed password and answers true only for a verified password
// while the request that opened it still stands. UI thread only.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "engine/async/future.h"

namespace orlimar {

class AppVault;
class VaultDialogActions;
class VaultDialogButton;
class VaultFeedbackCard;
class VaultTextField;

// ---- The three password fields -------------------------------------------------------------

// Current, new and confirming password: labelled, obscured, with up to three
// lines of error text. Next moves on; Enter in the confirming field emits
// submitted().
class PasswordChangeFields final : public QWidget {
  Q_OBJECT

 public:
  explicit PasswordChangeFields(QWidget* parent = nullptr);

  VaultTextField* current() const { return current_; }
  VaultTextField* next() const { return next_; }
  VaultTextField* confirm() const { return confirm_; }

  // Shows the errors: an empty current or confirming password is required,
  // an empty new one "can't be empty", a confirming one that differs (letter
  // case included) does not match. When any is invalid, focuses the first
  // empty field in the order current, new, confirm (the confirming field
  // when none is empty) and answers false.
  bool validate();
  void setFieldsEnabled(bool enabled);
  void clear();

 signals:
  void submitted();

 private:
  VaultTextField* current_;
  VaultTextField* next_;
  VaultTextField* confirm_;
};

// ---- Change password --------------------------------------------------------------------------

class ChangePasswordForm final : public QWidget {
  Q_OBJECT

 public:
  explicit ChangePasswordForm(std::shared_ptr<AppVault> vault, QWidget* parent = nullptr);
  ~ChangePasswordForm() override;

  PasswordChangeFields* fields() const { return fields_; }
  bool isBusy() const { return busy_; }
  std::optional<QString> errorText() const { return error_; }

  void submit();
  void cancel();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> submitTask();
  void refresh();

  std::shared_ptr<AppVault> vault_;
  PasswordChangeFields* fields_;
  VaultFeedbackCard* errorCard_;
  VaultDialogButton* save_;
  VaultDialogButton* cancel_;
  std::optional<QString> error_;
  bool busy_ = false;
  bool guardAdded_ = false;
};

// Opens the change-password dialog for vault (not dismissible by a click
// beside it); completes when it has closed. Refused at once, with the busy
// refusal's own snack, while a library operation runs.
engine::Future<void> showChangePassword(QWidget* context, std::shared_ptr<AppVault> vault);

// ---- Verify the master password ---------------------------------------------------------------

class VerifyPasswordDialog final : public QWidget {
  Q_OBJECT

 public:
  // current: whether the request that opened the dialog still stands.
  VerifyPasswordDialog(std::shared_ptr<AppVault> vault, std::function<bool()> current, QWidget* parent = nullptr);
  ~VerifyPasswordDialog() override;

  VaultTextField* field() const { return field_; }
  bool isBusy() const { return busy_; }
  bool hasFailed() const { return failed_; }

  void verify();
  // Closes with result when the dialog's route is on top; removes it
  // (no result) when another route lies above it.
  void finish(bool result);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> verifyTask();
  void refresh();

  std::shared_ptr<AppVault> vault_;
  std::function<bool()> current_;
  VaultTextField* field_;
  VaultDialogActions* actions_;
  bool busy_ = false;
  bool failed_ = false;
};

// Shows the verification dialog on context's navigator; true only for a
// verified password while current still holds.
engine::Future<bool> showVerifyPassword(QWidget* context, std::shared_ptr<AppVault> vault,
                                        std::function<bool()> current);

}  // namespace orlimar
