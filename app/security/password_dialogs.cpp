/*
 * Runs two password dialogs: one changes the vault password, the other checks it and reports a
 * bool to its caller. In both, a submit starts a coroutine that copies the typed text into a
 * SecretText, sets busy_, awaits the vault and wipes the copy. busy_ keeps a second submit out,
 * and refresh() carries it and the error state over to the widgets, so it has to follow each
 * change that should be seen. The dialog may be destroyed during an await, so members are touched
 * afterwards only once the guard has been tested.
 */
#include "security/password_dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "engine/async/frame_scheduler.h"
#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "engine/ui/secret_text.h"
#include "l10n/app_localizations.h"
#include "l10n/texts.h"
#include "security/app_lifecycle.h"
#include "security/biometrics.h"
#include "security/security_dialog_parts.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/app_busy.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/feedback/feedback_support.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/theme.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "vault/bridge/native_handles.h"

namespace orlimar {

// ---- PasswordChangeFields ------------------------------------------------------------------------

PasswordChangeFields::PasswordChangeFields(QWidget* parent) : QWidget(parent) {
  const AppLocalizations& t = texts();
  current_ = secretTextField(QStringLiteral("oldPassword"), t.oldPassword(), true, this);
  next_ = secretTextField(QStringLiteral("newPassword"), t.newPassword(), true, this);
  confirm_ = secretTextField(QStringLiteral("confirmPassword"), t.confirmPassword(), true, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  layout->addWidget(current_);
  layout->addWidget(next_);
  layout->addWidget(confirm_);
  // Submitting a field moves focus down the column; only the last one emits submitted, which the
  // form takes as a press of Save.
  connect(current_, &VaultTextField::submitted, this, [this] { next_->edit()->setFocus(Qt::TabFocusReason); });
  connect(next_, &VaultTextField::submitted, this, [this] { confirm_->edit()->setFocus(Qt::TabFocusReason); });
  connect(confirm_, &VaultTextField::submitted, this, &PasswordChangeFields::submitted);
}

// Sets or clears the error on all three fields in one pass, so errors from an earlier try do not
// linger, then focuses the first field at fault. With only the current password typed, the other
// two are marked and focus goes to the new one.
bool PasswordChangeFields::validate() {
  const AppLocalizations& t = texts();
  const bool currentEmpty = current_->text().isEmpty();
  const bool nextEmpty = next_->text().isEmpty();
  const bool confirmEmpty = confirm_->text().isEmpty();
  current_->setError(currentEmpty ? std::optional<QString>(t.requiredField()) : std::nullopt);
  next_->setError(nextEmpty ? std::optional<QString>(t.passwordRequired()) : std::nullopt);
  std::optional<QString> confirmError;
  // An empty confirmation is reported as required and not as a mismatch. With "a", "b" and "c"
  // typed the first two fields pass, and the third gets the mismatch error and the focus.
  if (confirmEmpty)
    confirmError = t.requiredField();
  else if (confirm_->text() != next_->text())
    confirmError = t.passwordMismatch();
  confirm_->setError(confirmError);
  if (!currentEmpty && !nextEmpty && !confirmError) return true;
  VaultTextField* target = currentEmpty ? current_ : nextEmpty ? next_ : confirm_;
  target->edit()->setFocus(Qt::OtherFocusReason);
  return false;
}

void PasswordChangeFields::setFieldsEnabled(bool enabled) {
  current_->setEnabled(enabled);
  next_->setEnabled(enabled);
  confirm_->setEnabled(enabled);
}

void PasswordChangeFields::clear() {
  engine::clearSecretField(current_->edit());
  engine::clearSecretField(next_->edit());
  engine::clearSecretField(confirm_->edit());
}

// ---- ChangePasswordForm ------------------------------------------------------------------------------

ChangePasswordForm::ChangePasswordForm(std::shared_ptr<AppVault> vault, QWidget* parent)
    : QWidget(parent), vault_(std::move(vault)) {
  setObjectName(QStringLiteral("changePasswordForm"));
  const AppLocalizations& t = texts();
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  column->addWidget(dialogTitleLabel(t.changePassword(), QStringLiteral("dialogTitle"), body));
  fields_ = new PasswordChangeFields(body);
  column->addWidget(fields_);
  errorCard_ = new VaultFeedbackCard({}, body);
  errorCard_->setObjectName(QStringLiteral("changePasswordError"));
  errorCard_->hide();
  column->addWidget(errorCard_);
  save_ = new VaultDialogButton(VaultDialogButton::Kind::solid, t.save());
  save_->setObjectName(QStringLiteral("changePasswordSave"));
  cancel_ = new VaultDialogButton(VaultDialogButton::Kind::ghost, t.cancel());
  cancel_->setObjectName(QStringLiteral("changePasswordCancel"));
  column->addWidget(vaultDialogButtonBar(save_, cancel_, 12));
  connect(save_, &QAbstractButton::clicked, this, &ChangePasswordForm::submit);
  connect(cancel_, &QAbstractButton::clicked, this, &ChangePasswordForm::cancel);
  connect(fields_, &PasswordChangeFields::submitted, this, &ChangePasswordForm::submit);

  auto* card = vaultCard(P::accent(), body);
  // Escape goes through cancel(), so it does nothing while a change is running.
  fillWithEscapeScope(this, card, [this] { cancel(); });
  markInitialFocus(fields_->current()->edit());
  refresh();
}

// The child widgets are still alive in this body, since QWidget deletes them later, so the fields
// can be cleared here.
ChangePasswordForm::~ChangePasswordForm() { fields_->clear(); }

void ChangePasswordForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A widget can be shown more than once, but the route needs one guard only. The flag is set only
  // when a route was found, so a show outside a route leaves the next one free to try again.
  if (guardAdded_) return;
  if (engine::Route* route = engine::Route::of(this)) {
    // While the change runs the dialog cannot be closed.
    route->addPopGuard([this] { return engine::makeReadyFuture(!busy_); }, this);
    guardAdded_ = true;
  }
}

void ChangePasswordForm::refresh() {
  fields_->setFieldsEnabled(!busy_);
  save_->setBusyLabel(busy_ ? std::optional<QString>(texts().feedbackSaving()) : std::nullopt);
  save_->setHasAction(!busy_);
  cancel_->setEnabled(!busy_);
  if (error_) {
    VaultFeedbackCard::Fields f;
    f.message = *error_;
    f.tone = VaultFeedbackTone::error;
    errorCard_->setFields(f);
    errorCard_->show();
  } else {
    errorCard_->hide();
  }
}

void ChangePasswordForm::cancel() {
  if (busy_) return;
  closeDialogRoute(this);
}

void ChangePasswordForm::submit() {
  if (busy_) return;
  engine::spawn(this, submitTask(), QStringLiteral("change password"));
}

QCoro::Task<> ChangePasswordForm::submitTask() {
  if (!fields_->validate()) co_return;
  engine::SecretText current = engine::copySecret(fields_->current()->edit());
  engine::SecretText next = engine::copySecret(fields_->next()->edit());
  // Set before the first co_await, so a second click or Enter finds the form busy. Validation
  // comes earlier and returns with the form still editable.
  busy_ = true;
  error_.reset();
  refresh();
  // Tells after an await whether the form still exists. The SecretText copies belong to the
  // coroutine and can be wiped without it, which is why each wipe comes before the test.
  const engine::Guard guard(this);
  bool changed = true;
  try {
    co_await vault_->changePassword(current.text(), next.text());
  } catch (...) {
    // Any exception counts as a failed change and ends in the same message, with the form left
    // open and the typed text still in its fields.
    changed = false;  // a wrong current password included
  }
  current.wipe();
  if (!changed) {
    next.wipe();
    if (!guard) co_return;
    busy_ = false;
    error_ = texts().changePasswordFailed();
    refresh();
    co_return;
  }
  // The guard is not tested before this step, so it runs after a successful change even if the
  // form has gone in the meantime. The new password is needed here, which is why next is wiped
  // only afterwards.
  const bool biometricKept = co_await updateBiometricPassword(next.text());
  next.wipe();
  if (!guard) co_return;
  // The navigator is looked up while the form still lies in its route, because the message is
  // shown after the dialog is closed. The QPointer turns null if the navigator is destroyed.
  QPointer<QWidget> host = engine::Route::of(this) ? engine::Route::of(this)->navigator() : nullptr;
  // Has to come before the close, because the route's pop guard answers no while busy_ is set.
  busy_ = false;
  closeDialogRoute(this, true);
  if (!host) co_return;
  const AppLocalizations& t = texts();
  // The password has changed in both cases; the error tone refers only to the biometric step.
  if (biometricKept)
    showVaultSnack(host, t.passwordChanged(), {.tone = VaultFeedbackTone::success});
  else
    showVaultSnack(host, t.passwordChangedBioFailed(), {.tone = VaultFeedbackTone::error});
}

engine::Future<void> showChangePassword(QWidget* context, std::shared_ptr<AppVault> vault) {
  // When the library is busy no dialog opens, and the caller gets a future that is already
  // finished.
  if (blockLibraryOpIfBusy(context)) return engine::makeReadyFuture();
  VaultDialogOptions options;
  options.barrierDismissible = false;
  options.name = QStringLiteral("changePasswordRoute");
  return showVaultDialog(context, new ChangePasswordForm(std::move(vault)), options)
      .then(nullptr, [](const engine::Future<engine::RouteResult>&) {});
}

// ---- VerifyPasswordDialog ------------------------------------------------------------------------------

VerifyPasswordDialog::VerifyPasswordDialog(std::shared_ptr<AppVault> vault, std::function<bool()> current,
                                           QWidget* parent)
    : QWidget(parent), vault_(std::move(vault)), current_(std::move(current)) {
  setObjectName(QStringLiteral("verifyPasswordDialog"));
  const AppLocalizations& t = texts();
  auto* header = new QWidget;
  auto* headerLayout = new QVBoxLayout(header);
  headerLayout->setContentsMargins(0, 0, 0, 0);
  headerLayout->setSpacing(12);
  headerLayout->addWidget(new IconChip(glyphs::lock(), P::brass(), header), 0, Qt::AlignHCenter);
  headerLayout->addWidget(dialogTitleLabel(t.sensitiveVerify(), QStringLiteral("dialogTitle"), header));

  field_ = secretTextField(QStringLiteral("verifyPassword"), t.masterPassword(), true, nullptr);
  field_->edit()->setAccessibleDescription(QStringLiteral("Verify master password"));
  connect(field_, &VaultTextField::submitted, this, &VerifyPasswordDialog::verify);

  actions_ = new VaultDialogActions(t.cancel(), t.sensitiveContinue());
  actions_->confirmButton()->setObjectName(QStringLiteral("verifyContinue"));
  actions_->cancelButton()->setObjectName(QStringLiteral("verifyCancel"));
  actions_->setConfirmAction([this] { verify(); });
  actions_->setCancelAction([this] { finish(false); });

  VaultCardOptions options;
  options.header = header;
  options.actions = actions_;
  options.pinningAllowed = true;
  options.maxWidth = 360;
  auto* card = new VaultCard(field_, P::brass(), options);
  // Escape is ignored while a check is running; otherwise it closes the dialog with false.
  fillWithEscapeScope(this, card, [this] {
    if (!busy_) finish(false);
  });
  markInitialFocus(field_->edit());
  refresh();
}

VerifyPasswordDialog::~VerifyPasswordDialog() { engine::clearSecretField(field_->edit()); }

void VerifyPasswordDialog::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  field_->edit()->setFocus(Qt::OtherFocusReason);
}

void VerifyPasswordDialog::refresh() {
  field_->setEnabled(!busy_);
  actions_->setBusyLabel(busy_ ? std::optional<QString>(texts().feedbackWorking()) : std::nullopt);
  // The empty function takes the confirm action away during a check, and the next refresh() puts
  // it back.
  actions_->setConfirmAction(busy_ ? std::function<void()>() : [this] { verify(); });
  field_->setError(failed_ ? std::optional<QString>(texts().unlockError()) : std::nullopt);
}

void VerifyPasswordDialog::verify() {
  // An empty field is ignored without an error message.
  if (busy_ || field_->text().isEmpty()) return;
  engine::spawn(this, verifyTask(), QStringLiteral("verify password"));
}

QCoro::Task<> VerifyPasswordDialog::verifyTask() {
  if (busy_ || field_->text().isEmpty()) co_return;
  // In the background, or when the vault source is no longer current, nothing is checked and the
  // dialog stays open with its text.
  if (!appIsForeground() || !vaultSourceIsCurrent(this)) co_return;
  // A missing callback counts as not current. The dialog then closes with false before the vault
  // is asked, and the later calls to current_ can rely on it being set.
  if (!current_ || !current_()) {
    engine::clearSecretField(field_->edit());
    finish(false);
    co_return;
  }
  busy_ = true;
  failed_ = false;
  refresh();
  engine::SecretText password = engine::copySecret(field_->edit());
  const engine::Guard guard(this);
  bool verified = true;
  try {
    co_await vault_->verifyPassword(password.text());
  } catch (...) {
    // The vault reports a failed check by throwing, so any exception means not verified.
    verified = false;
  }
  password.wipe();
  if (!guard) co_return;
  engine::clearSecretField(field_->edit());
  if (verified) {
    busy_ = false;
    // A correct password alone is not enough: the wait may have been long, so the application must
    // still be in the foreground and current_() must still hold, or the caller gets false.
    finish(appIsForeground() && current_());
    co_return;
  }
  // A retry is offered only while the request still applies. The field has been emptied by now,
  // and refresh() enables it again with the error shown; otherwise the dialog closes with false.
  if (current_() && vaultSourceIsCurrent(this)) {
    busy_ = false;
    failed_ = true;
    refresh();
    QPointer<VerifyPasswordDialog> self(this);
    // By the next frame the dialog may be gone, busy with a new attempt or out of date, so each
    // condition is tested again before focus is taken. The QPointer covers the first case.
    engine::FrameScheduler::instance().addPostFrameCallback([self] {
      if (self && !self->busy_ && self->failed_ && self->current_() && vaultSourceIsCurrent(self))
        self->field_->edit()->setFocus(Qt::OtherFocusReason);
    });
    co_return;
  }
  finish(false);
}

void VerifyPasswordDialog::finish(bool result) { closeDialogRoute(this, result); }

engine::Future<bool> showVerifyPassword(QWidget* context, std::shared_ptr<AppVault> vault,
                                        std::function<bool()> current) {
  VaultDialogOptions options;
  options.barrierDismissible = false;
  options.name = QStringLiteral("verifyPasswordRoute");
  // A dialog that closes without a result counts as not verified, so the caller gets a plain
  // false.
  return showVaultDialog<bool>(context, new VerifyPasswordDialog(std::move(vault), std::move(current)), options)
      .then(nullptr, [](const engine::Future<std::optional<bool>>& f) { return f.result().value_or(false); });
}

}  // namespace orlimar
