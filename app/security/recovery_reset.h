#pragma once

// Setting a new master password with a recovery code, for an owner who
// forgot the old one. The unlock screen's "Forgot password?" opens
// RecoveryResetForm in a dialog; the code is typed, pasted as the recovery
// QR payload text, or read from a recovery kit document that the runner
// finds QR symbols in. A successful reset answers the opened vault, which the
// unlock screen enters.
//
//   auto reset = showRecoveryReset(unlockScreen, vaultDir);
//
// Results that arrive after the form went away, or after the user typed
// while a document was being read, are dropped; a vault opened for a form
// that is gone is closed again. UI thread only.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "engine/async/future.h"

class QAbstractButton;

namespace orlimar {

namespace engine {
class MethodChannel;
}

class AppVault;
class VaultDialogButton;
class VaultFeedbackCard;
class VaultTextField;

// ---- Reading a code from a document -------------------------------------------------------

enum class RecoveryQrReadFailure { cameraDenied, notFound, unreadable };

class RecoveryQrReadException : public std::exception {
 public:
  explicit RecoveryQrReadException(RecoveryQrReadFailure failure) : failure(failure) {}
  RecoveryQrReadFailure failure;
  const char* what() const noexcept override;
};

// The QR scanner of "orlimar/qrscan".
namespace QrScanner {
// Tells the scanner to stop the scan with id; every error is ignored.
engine::Future<void> cancel(const QString& id, engine::MethodChannel* channel = nullptr);
}  // namespace QrScanner

// One read of a recovery kit document over "orlimar/recovery_kit": the
// runner lets the user choose a PDF or picture and answers the texts of the
// QR symbols it found. Copies share the session.
class RecoveryQrReadSession {
 public:
  // kitChannel / scanChannel: where the runner is reached (default: the
  // application's channels).
  explicit RecoveryQrReadSession(engine::MethodChannel* kitChannel = nullptr,
                                 engine::MethodChannel* scanChannel = nullptr);

  // 32 lower-case hexadecimal digits from 16 secure random bytes.
  const QString& id() const;
  bool isCancelled() const;

  // The code read, as eight groups of four joined by "-"; nothing when the
  // user or the session cancelled. Fails with RecoveryQrReadException
  // (notFound, unreadable) or RecoveryQrException.
  engine::Future<std::optional<QString>> read();
  // Cancels once: tells the QR scanner and the kit channel to end the
  // session's chooser; errors are ignored. Later calls do nothing.
  engine::Future<void> cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- The form -----------------------------------------------------------------------------------

class RecoveryResetForm final : public QWidget {
  Q_OBJECT

 public:
  // dir: the vault folder to reset.
  explicit RecoveryResetForm(QString dir, QWidget* parent = nullptr);
  ~RecoveryResetForm() override;

  const QString& dir() const { return dir_; }
  VaultTextField* codeField() const { return code_; }
  VaultTextField* passwordField() const { return password_; }
  VaultTextField* confirmField() const { return confirm_; }
  QAbstractButton* importButton() const { return import_; }
  VaultDialogButton* submitButton() const { return submit_; }
  VaultDialogButton* cancelButton() const { return cancel_; }
  std::optional<QString> errorText() const { return error_; }
  std::optional<QString> infoText() const { return info_; }
  bool isSubmitting() const { return submitting_; }
  bool isReading() const { return reading_; }

  // The form's actions (each does nothing when it may not run now).
  void submit();
  void readRecoveryQr();
  void cancel();

  // Where the form reaches the runner (tests); default: the application's channels.
  void setChannels(engine::MethodChannel* kitChannel, engine::MethodChannel* scanChannel);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> submitTask();
  QCoro::Task<> readTask();
  bool validate();
  bool readIsCurrent(int gen, const QString& dir) const;
  void inputChanged();
  void refresh();

  QString dir_;
  VaultTextField* code_;
  VaultTextField* password_;
  VaultTextField* confirm_;
  QAbstractButton* import_;
  QWidget* readingLine_;
  VaultFeedbackCard* infoCard_;
  VaultFeedbackCard* errorCard_;
  VaultDialogButton* submit_;
  VaultDialogButton* cancel_;

  std::optional<QString> error_;
  std::optional<QString> info_;
  bool submitting_ = false;
  bool reading_ = false;
  bool wasBusy_ = false;
  // Where the focus was when the form turned busy; disabling the fields
  // pushes it out of the dialog.
  QPointer<QWidget> focusBeforeBusy_;
  int readGen_ = 0;
  std::unique_ptr<RecoveryQrReadSession> session_;
  engine::MethodChannel* kitChannel_ = nullptr;
  engine::MethodChannel* scanChannel_ = nullptr;
  bool guardAdded_ = false;
};

// Shows the form for dir in a dialog that a click beside it does not close;
// completes with the opened vault after a successful reset, else null.
engine::Future<std::shared_ptr<AppVault>> showRecoveryReset(QWidget* context, const QString& dir);

}  // namespace orlimar
