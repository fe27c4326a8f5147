/*
 * Resets a forgotten master password with a recovery code and hands the newly opened vault to
 * whoever showed the dialog. The code is typed, pasted as payload text, or fetched by
 * RecoveryQrReadSession, which asks the platform runner over a method channel and passes the found
 * texts to RecoveryQr. RecoveryResetForm runs both jobs as coroutines on the UI thread, and its
 * submitting_ and reading_ flags keep them from overlapping. Since the form can be destroyed
 * during a wait, the coroutines test a guard before using members again, and a generation number
 * marks reads whose result is no longer wanted. refresh() derives what the widgets show from that
 * state, so it has to run after the state changes.
 */
#include "security/recovery_reset.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "engine/channels/method_channel.h"
#include "engine/platform/foreground.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "engine/ui/secret_text.h"
#include "l10n/app_localizations.h"
#include "l10n/texts.h"
#include "security/app_lifecycle.h"
#include "security/recovery_kit_channel.h"
#include "security/biometrics.h"
#include "security/recovery_qr.h"
#include "security/security_dialog_parts.h"
#include "security/unlock_hooks.h"
#include "shell/feedback/action_feedback.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/feedback/feedback_support.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/theme.h"
#include "shell/feedback/vault_source.h"
#include "vault/bridge/native_handles.h"
#include "vault/device_identity.h"

namespace orlimar {

namespace {

namespace key = recovery_kit_channel::key;

// Built on first use and kept until the program ends, so the plain pointers that sessions hold to
// it stay valid.
engine::MethodChannel& defaultKitChannel() {
  static engine::MethodChannel channel(recovery_kit_channel::name.toString());
  return channel;
}

engine::MethodChannel& defaultScanChannel() {
  static engine::MethodChannel channel(QStringLiteral("orlimar/qrscan"));
  return channel;
}

// Four 32-bit words from the system's random source are 16 bytes, which give 32 hexadecimal
// digits. The byte order of the words does not matter, as they are random.
QString newSessionId() {
  std::array<quint32, 4> words{};
  QRandomGenerator::system()->fillRange(words.data(), words.size());
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words.data()), 16).toHex());
}

// The lifecycle state is resumed or has not been reported yet.
bool lifecycleResumedOrUnknown() {
  const auto state = AppLifecycle::instance().state().value();
  return !state || *state == AppLifecycleState::resumed;
}

// The text button with a document icon that reads a code from a kit.
class ImportButton final : public QAbstractButton {
 public:
  explicit ImportButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("recoveryQrImport"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    // The colours are looked up while painting, so a repaint is enough to follow a theme change.
    themeSub_ = P::listen([this] { update(); });
  }
  // Adds a 20-pixel icon, a gap of 8 and 12 on either side to the text width: text 100 wide gives
  // 152. The font has to be the one paintEvent uses, or the text would not fit.
  QSize sizeHint() const override {
    const QFontMetrics fm(baseFont(14, 600));
    return {fm.horizontalAdvance(text()) + 20 + 8 + 24, 44};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor color = P::brass();
    if (!isEnabled()) color.setAlphaF(0.38);
    // The pill appears under the mouse or with keyboard focus and is stronger while the button is
    // pressed.
    if (isEnabled() && (underMouse() || hasFocus())) {
      QColor layer = P::brass();
      layer.setAlphaF(isDown() ? 0.12 : 0.08);
      QPainterPath pill;
      pill.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
      p.fillPath(pill, layer);
    }
    const QFont font = baseFont(14, 600);
    const int textWidth = QFontMetrics(font).horizontalAdvance(text());
    // Icon, gap and text are centred as one block. At width 152 with text 100 wide the block is
    // 128, so the icon starts at 12 and the text at 40.
    const double total = 20 + 8 + textWidth;
    const double x = (width() - total) / 2.0;
    glyphs::document().paint(p, QRectF(x, (height() - 20) / 2.0, 20, 20), color);
    p.setFont(font);
    p.setPen(color);
    p.drawText(QRectF(x + 28, 0, textWidth + 2, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
  }

 private:
  engine::Subscription themeSub_;
};

// Takes the pointer by value, so the coroutine itself keeps the vault alive until close() has
// finished. A null vault is accepted and does nothing.
QCoro::Task<> closeQuietly(std::shared_ptr<AppVault> vault) {
  if (!vault) co_return;
  try {
    co_await vault->close();
  } catch (...) {
    // Nothing more can be done with a handle that does not close.
  }
}

}  // namespace

// ---- Reading a document ---------------------------------------------------------------------

const char* RecoveryQrReadException::what() const noexcept {
  switch (failure) {
    case RecoveryQrReadFailure::cameraDenied:
      return "Recovery QR read cameraDenied";
    case RecoveryQrReadFailure::notFound:
      return "Recovery QR read notFound";
    case RecoveryQrReadFailure::unreadable:
      return "Recovery QR read unreadable";
  }
  // Reached only for a value outside the enum, since the cases above return.
  return "Recovery QR read failed";
}

engine::Future<void> QrScanner::cancel(const QString& id, engine::MethodChannel* channel) {
  engine::MethodChannel& target = channel ? *channel : defaultScanChannel();
  // The second handler swallows a failed call, so the returned future completes normally even when
  // nobody answers on the channel.
  return target.invokeMethod(recovery_kit_channel::method::cancel.toString(), engine::Value::map({{key::id, id}}))
      .then(nullptr, [](const engine::Future<engine::Value>&) {});
}

// Shared between a session, its copies and a running read(), so the read can still see a cancel
// after the session object is gone. The channels are not owned and have to outlive the session.
struct RecoveryQrReadSession::State {
  QString id;
  bool cancelled = false;
  engine::MethodChannel* kit = nullptr;
  engine::MethodChannel* scan = nullptr;
};

RecoveryQrReadSession::RecoveryQrReadSession(engine::MethodChannel* kitChannel, engine::MethodChannel* scanChannel)
    : state_(std::make_shared<State>()) {
  state_->id = newSessionId();
  state_->kit = kitChannel ? kitChannel : &defaultKitChannel();
  state_->scan = scanChannel ? scanChannel : &defaultScanChannel();
}

const QString& RecoveryQrReadSession::id() const { return state_->id; }
bool RecoveryQrReadSession::isCancelled() const { return state_->cancelled; }

engine::Future<std::optional<QString>> RecoveryQrReadSession::read() {
  auto state = state_;
  // The state is a parameter and not a capture: the lambda object is gone after this statement,
  // while parameters live in the coroutine's own frame until it finishes.
  return engine::toFuture([](std::shared_ptr<State> s) -> QCoro::Task<std::optional<QString>> {
    if (s->cancelled) co_return std::nullopt;
    engine::Value reply;
    try {
      const auto call =
          s->kit->invokeMethod(recovery_kit_channel::method::read.toString(), engine::Value::map({{key::id, s->id}}));
      reply = co_await call;
    } catch (const engine::ChannelException&) {
      // An error reply or no handler on the other end.
      if (s->cancelled) co_return std::nullopt;
      // A failed call counts as unreadable, but after a cancel it is the expected end of the call
      // and gives nothing instead.
      throw RecoveryQrReadException(RecoveryQrReadFailure::unreadable);
    }
    // Cancel may have come during the wait, so the flag is tested again before the reply is used;
    // a late result is then dropped. A null reply also means that nothing was chosen.
    if (s->cancelled || reply.isNull()) co_return std::nullopt;
    if (reply.isString() && reply.toString() == recovery_kit_channel::reply::cancelled) co_return std::nullopt;
    if (reply.isMap()) {
      const auto& map = reply.toMap();
      // The keys of the map can be values of other types, so entries with a key that is not a
      // string are passed over instead of converted.
      const auto it = std::find_if(map.begin(), map.end(), [](const auto& entry) {
        return entry.first.isString() && entry.first.toString() == key::codes;
      });
      if (it != map.end() && it->second.isList()) {
        const auto& list = it->second.toList();
        // An empty list means the document was read but holds no QR symbol, which is notFound. A
        // reply without a list of codes falls through to unreadable.
        if (list.empty()) throw RecoveryQrReadException(RecoveryQrReadFailure::notFound);
        QStringList codes;
        for (const auto& entry : list) {
          // One entry of the wrong type rejects the whole reply, even if another entry holds a
          // valid code.
          if (!entry.isString()) throw RecoveryQrReadException(RecoveryQrReadFailure::unreadable);
          codes << entry.toString();
        }
        // Picks the one valid code among the texts. Its RecoveryQrException leaves through the
        // future, so callers of read() have to handle both exception types.
        co_return RecoveryQr::decodeCandidates(codes);
      }
    }
    throw RecoveryQrReadException(RecoveryQrReadFailure::unreadable);
  }(std::move(state)));
}

engine::Future<void> RecoveryQrReadSession::cancel() {
  if (state_->cancelled) return engine::makeReadyFuture();
  // Set before the messages go out, so that a read() resumed by them already finds the session
  // cancelled.
  state_->cancelled = true;
  auto scanner = QrScanner::cancel(state_->id, state_->scan);
  auto kit =
      state_->kit
          ->invokeMethod(recovery_kit_channel::method::cancel.toString(), engine::Value::map({{key::id, state_->id}}))
          .then(nullptr, [](const engine::Future<engine::Value>&) {});
  // Completes when both calls have ended. A second cancel() does not wait for them; it gets a
  // finished future at once.
  return engine::whenAll(std::vector<engine::Future<void>>{scanner, kit})
      .then(nullptr, [](const engine::Future<void>&) {});
}

// ---- The form ---------------------------------------------------------------------------------

RecoveryResetForm::RecoveryResetForm(QString dir, QWidget* parent) : QWidget(parent), dir_(std::move(dir)) {
  setObjectName(QStringLiteral("recoveryResetForm"));
  const AppLocalizations& t = texts();
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(dialogTitleLabel(t.recoveryReset(), QStringLiteral("recoveryResetTitle"), body));
  column->addSpacing(4);

  code_ = secretTextField(QStringLiteral("recoveryCode"), t.recoveryHint(), false, body);
  column->addWidget(code_);
  import_ = new ImportButton(body);
  import_->setText(t.recoveryQrImport());
  column->addWidget(import_, 0, Qt::AlignLeft);

  auto* reading = new QLabel(t.recoveryQrReading(), body);
  reading->setObjectName(QStringLiteral("recoveryQrReading"));
  reading->setWordWrap(true);
  reading->setFont(baseFont(13));
  readingLine_ = reading;
  column->addWidget(reading);

  VaultFeedbackCard::Fields infoFields;
  infoFields.tone = VaultFeedbackTone::info;
  infoCard_ = new VaultFeedbackCard(infoFields, body);
  infoCard_->setObjectName(QStringLiteral("recoveryResetInfo"));
  column->addWidget(infoCard_);

  password_ = secretTextField(QStringLiteral("recoveryNewPassword"), t.newPassword(), true, body);
  confirm_ = secretTextField(QStringLiteral("recoveryConfirmPassword"), t.confirmPassword(), true, body);
  column->addWidget(password_);
  column->addWidget(confirm_);

  errorCard_ = new VaultFeedbackCard({}, body);
  errorCard_->setObjectName(QStringLiteral("recoveryResetError"));
  column->addWidget(errorCard_);

  submit_ = new VaultDialogButton(VaultDialogButton::Kind::solid, t.recoveryReset());
  submit_->setObjectName(QStringLiteral("recoveryResetSubmit"));
  cancel_ = new VaultDialogButton(VaultDialogButton::Kind::ghost, t.cancel());
  cancel_->setObjectName(QStringLiteral("recoveryResetCancel"));
  column->addSpacing(4);
  column->addWidget(vaultDialogButtonBar(submit_, cancel_, 12));

  // Enter leads from the code to the password, then to the confirmation, and submits from there.
  connect(code_, &VaultTextField::submitted, this, [this] { password_->edit()->setFocus(Qt::TabFocusReason); });
  connect(password_, &VaultTextField::submitted, this, [this] { confirm_->edit()->setFocus(Qt::TabFocusReason); });
  connect(confirm_, &VaultTextField::submitted, this, &RecoveryResetForm::submit);
  for (VaultTextField* field : {code_, password_, confirm_}) {
    // textChanged also fires for text set by the program, so readTask clears reading_ before it
    // fills in the code.
    connect(field->edit(), &QLineEdit::textChanged, this, &RecoveryResetForm::inputChanged);
  }
  connect(import_, &QAbstractButton::clicked, this, &RecoveryResetForm::readRecoveryQr);
  connect(submit_, &QAbstractButton::clicked, this, &RecoveryResetForm::submit);
  connect(cancel_, &QAbstractButton::clicked, this, &RecoveryResetForm::cancel);

  auto* card = vaultCard(P::accent(), body);
  fillWithEscapeScope(
      this, card, [this] { cancel(); }, code_->edit());
  markInitialFocus(code_->edit());
  // Hides the reading line and the two cards, which have nothing to show yet.
  refresh();
}

RecoveryResetForm::~RecoveryResetForm() {
  // Runs while the child fields still exist. The new generation makes a running read stale, the
  // cancel lets the runner close its chooser, and the secrets are cleared from the fields before
  // the widgets go.
  ++readGen_;
  if (session_) (void)session_->cancel();
  engine::clearSecretField(password_->edit());
  engine::clearSecretField(confirm_->edit());
  engine::clearSecretField(code_->edit());
}

void RecoveryResetForm::setChannels(engine::MethodChannel* kitChannel, engine::MethodChannel* scanChannel) {
  // Used from the next read attempt on, since each attempt builds its own session. The form does
  // not own the channels; null selects the defaults.
  kitChannel_ = kitChannel;
  scanChannel_ = scanChannel;
}

void RecoveryResetForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Showing can happen more than once, but the guard must be added once. It is done here because
  // the form has to sit in a route first; without one the next show tries again.
  if (guardAdded_) return;
  if (engine::Route* route = engine::Route::of(this)) {
    // While a reset or a read runs the dialog cannot be closed.
    route->addPopGuard([this] { return engine::makeReadyFuture(!submitting_ && !reading_); }, this);
    guardAdded_ = true;
  }
}

void RecoveryResetForm::refresh() {
  const bool busy = submitting_ || reading_;
  // Acts on the change from idle to busy alone, and before the fields are disabled below, because
  // disabling a focused field moves the focus away. Focus outside the form is replaced by the code
  // field.
  if (busy && !wasBusy_) {
    QWidget* focused = QApplication::focusWidget();
    focusBeforeBusy_ = focused && isAncestorOf(focused) ? focused : code_->edit();
  }
  for (VaultTextField* field : {code_, password_, confirm_}) field->setEnabled(!busy);
  import_->setEnabled(!busy);
  submit_->setBusyLabel(submitting_ ? std::optional<QString>(texts().feedbackSaving()) : std::nullopt);
  submit_->setHasAction(!busy);
  cancel_->setEnabled(!busy);
  // The fields are enabled again by now, which setFocus needs. The remembered widget may have been
  // deleted or disabled meanwhile, and then the code field takes over.
  if (!busy && wasBusy_) {
    // Back where the user left off, so that typing and Escape reach the dialog again.
    QWidget* target = focusBeforeBusy_ && focusBeforeBusy_->isEnabled() ? focusBeforeBusy_.data() : code_->edit();
    if (isVisible()) target->setFocus(Qt::OtherFocusReason);
  }
  wasBusy_ = busy;

  QPalette palette = readingLine_->palette();
  palette.setColor(QPalette::WindowText, P::mist());
  readingLine_->setPalette(palette);
  readingLine_->setVisible(reading_);

  // Without a message the card keeps its old fields and is just hidden.
  if (info_) {
    VaultFeedbackCard::Fields f;
    f.message = *info_;
    f.tone = VaultFeedbackTone::info;
    infoCard_->setFields(f);
  }
  infoCard_->setVisible(info_.has_value());
  if (error_) {
    VaultFeedbackCard::Fields f;
    f.message = *error_;
    f.tone = VaultFeedbackTone::error;
    errorCard_->setFields(f);
  }
  errorCard_->setVisible(error_.has_value());
}

void RecoveryResetForm::inputChanged() {
  // Typing while a document is read drops that read's result.
  if (reading_) ++readGen_;
}

void RecoveryResetForm::cancel() {
  if (submitting_ || reading_) return;
  if (!vaultSourceIsCurrent(this)) return;
  // An empty result reaches the caller of showRecoveryReset as a null vault.
  closeDialogRoute(this, engine::RouteResult());
}

bool RecoveryResetForm::validate() {
  const AppLocalizations& t = texts();
  // White space alone does not count as a code, but the password is not trimmed, as spaces may
  // belong to it.
  const bool codeEmpty = code_->text().trimmed().isEmpty();
  const bool passwordEmpty = password_->text().isEmpty();
  code_->setError(codeEmpty ? std::optional<QString>(t.requiredField()) : std::nullopt);
  password_->setError(passwordEmpty ? std::optional<QString>(t.passwordRequired()) : std::nullopt);
  std::optional<QString> confirmError;
  if (confirm_->text().isEmpty())
    confirmError = t.requiredField();
  else if (confirm_->text() != password_->text())
    confirmError = t.passwordMismatch();
  confirm_->setError(confirmError);
  if (!codeEmpty && !passwordEmpty && !confirmError) return true;
  // Reached when at least one field is wrong, and picks the first such field from the top. With
  // the code and the password filled in, only the confirmation can be at fault.
  VaultTextField* target = codeEmpty ? code_ : !passwordEmpty ? confirm_ : password_;
  target->edit()->setFocus(Qt::OtherFocusReason);
  return false;
}

void RecoveryResetForm::submit() {
  if (submitting_ || reading_) return;
  if (!vaultSourceIsCurrent(this) || !engine::appIsForeground()) return;
  engine::spawn(this, submitTask(), QStringLiteral("recovery.reset"));
}

QCoro::Task<> RecoveryResetForm::submitTask() {
  if (!validate()) co_return;
  engine::SecretText code = engine::copySecret(code_->edit());
  // Text that starts with the payload's opening words is decoded and its checksum verified here.
  // Anything else goes to the reset as typed.
  if (code.text().trimmed().startsWith(RecoveryQr::prefix())) {
    try {
      QString decoded = RecoveryQr::decode(code.text());
      code = engine::SecretText(decoded);
      engine::wipeSecret(decoded);
    } catch (const RecoveryQrException&) {
      // Returns before submitting_ is set, so the form stays usable and no reset is started.
      error_ = texts().recoveryQrInvalid();
      refresh();
      co_return;
    }
  }
  engine::SecretText password = engine::copySecret(password_->edit());
  // Set before the first wait, so a second click or Enter is refused by submit() and the pop guard
  // holds the dialog open.
  submitting_ = true;
  error_.reset();
  refresh();

  const engine::Guard guard(this);
  // From the first wait until the guard is tested the form may be gone, so the steps between use
  // locals such as this copy and touch no member.
  const QString dir = dir_;
  std::shared_ptr<AppVault> vault;
  try {
    const UnlockServices services = unlockServicesFor(this);
    auto idRequest = services.deviceId();  // both requests run at the same time
    auto stateDirRequest = services.localStateDir();
    const std::int64_t id = co_await idRequest;
    const QString stateDir = co_await stateDirRequest;
    const auto resetting =
        AppVault::resetWithRecovery(dir, code.text(), password.text(), static_cast<std::uint64_t>(id), stateDir);
    vault = co_await resetting;
  } catch (...) {
    // Whatever went wrong, a null vault is the one sign of failure that the code below tests.
    vault.reset();
  }
  // Wiped on success and failure alike, and ahead of the guard test, so the secret does not
  // outlast the reset when the form has gone. The password follows the same rule on both paths.
  code.wipe();
  if (!vault) {
    password.wipe();
    if (!guard) co_return;
    submitting_ = false;
    error_ = texts().recoveryResetFailed();  // the native message is not shown
    refresh();
    co_return;
  }
  // Comes before the guard test because the vault already has its new password by now: the stored
  // biometric one has to follow even if the form has gone.
  const bool biometricKept = co_await updateBiometricPassword(password.text());
  password.wipe();
  if (!guard) {
    co_await closeQuietly(std::move(vault));
    co_return;
  }
  // The route and its navigator are looked up before closing, since the form may not outlive that.
  // The message is shown on the navigator, and the QPointer turns null if it goes too.
  engine::Route* route = engine::Route::of(this);
  QPointer<QWidget> host = route ? route->navigator() : nullptr;
  // Stays submitting: the dialog is closing.
  closeDialogRoute(this, vault);
  if (!host) co_return;
  const AppLocalizations& t = texts();
  // The reset has succeeded in both cases; the error tone tells the user that biometric unlock did
  // not take the new password.
  if (biometricKept)
    showVaultSnack(host, t.passwordReset(), {.tone = VaultFeedbackTone::success});
  else
    showVaultSnack(host, t.passwordChangedBioFailed(), {.tone = VaultFeedbackTone::error});
}

bool RecoveryResetForm::readIsCurrent(int gen, const QString& dir) const {
  // A read started as generation 3 is stale once an edit or a newer read makes readGen_ 4. It also
  // ends when a reset starts, the app is no longer resumed or the vault source has changed.
  return readGen_ == gen && dir_ == dir && !submitting_ && lifecycleResumedOrUnknown() && vaultSourceIsCurrent(this);
}

void RecoveryResetForm::readRecoveryQr() {
  if (submitting_ || reading_ || !lifecycleResumedOrUnknown() || !vaultSourceIsCurrent(this)) return;
  engine::spawn(this, readTask(), QStringLiteral("recovery.readQr"));
}

QCoro::Task<> RecoveryResetForm::readTask() {
  const int gen = ++readGen_;
  const QString dir = dir_;
  const engine::Guard guard(this);
  reading_ = true;
  info_.reset();
  error_.reset();
  refresh();

  // Each turn is one attempt with its own session, repeated while the user answers a failure with
  // retry. The guard is tested first, because readIsCurrent uses members.
  while (guard && readIsCurrent(gen, dir)) {
    session_ = std::make_unique<RecoveryQrReadSession>(kitChannel_, scanChannel_);
    std::optional<QString> code;
    std::optional<QString> failure;
    try {
      const auto reading = session_->read();
      code = co_await reading;
    } catch (const RecoveryQrException& e) {
      // Texts that are unrelated to recovery and damaged payloads share the same message.
      failure = e.issue == RecoveryQrIssue::newerVersion ? texts().recoveryQrNewer()
                : e.issue == RecoveryQrIssue::multiple   ? texts().recoveryQrMultiple()
                                                         : texts().recoveryQrInvalid();
    } catch (const RecoveryQrReadException& e) {
      failure = e.failure == RecoveryQrReadFailure::cameraDenied ? texts().recoveryQrCameraDenied()
                : e.failure == RecoveryQrReadFailure::notFound   ? texts().recoveryQrNoCode()
                                                                 : texts().recoveryQrReadFailed();
    } catch (...) {
      failure = texts().recoveryQrReadFailed();
    }
    // Drops a code and a failure alike, so a stale read neither fills in a field nor opens a
    // question.
    if (!guard || !readIsCurrent(gen, dir)) break;
    if (code) {
      reading_ = false;  // filling in the code is no edit that drops the read
      code_->edit()->setText(*code);
      code_->edit()->setCursorPosition(code->size());
      info_ = texts().recoveryQrReady();
      refresh();
      // Has to follow refresh(), which enables the field and moves the focus back to where it was
      // before the read. The refresh() at the end finds no busy change and leaves this focus
      // alone.
      password_->edit()->setFocus(Qt::OtherFocusReason);
      break;
    }
    if (!failure) break;  // the user cancelled the chooser

    const AppLocalizations& t = texts();
    VaultConfirmOptions options;
    options.cancelLabel = t.cancel();
    options.warning = true;
    options.followsSource = true;
    QPointer<engine::Route> question;
    // Refers to a local of this coroutine, which stays in place while the answer is awaited.
    options.onRoute = [&question](engine::Route* route) { question = route; };
    const auto asking =
        showVaultConfirm(this, t.retry(), glyphs::qrCode(), *failure, t.recoveryQrInvalidTitle(), options);
    const std::optional<bool> answer = co_await asking;
    // Waits until the question's route has completed before another chooser opens or the form is
    // cleaned up. A null pointer means the route no longer exists.
    if (question) {
      const auto closing = question->completed();
      co_await closing;
    }
    if (!guard) break;
    // Closing the question without an answer counts as no. The state is tested again because it
    // can change while the question is open.
    if (!answer.value_or(false) || !readIsCurrent(gen, dir)) break;
  }

  if (!guard) co_return;
  // The common end for success, failure and cancel. A session that is already done is cancelled as
  // well, which ends its chooser if one is still open.
  if (session_) {
    (void)session_->cancel();
    session_.reset();
  }
  reading_ = false;
  refresh();
}

// ---- Showing the form --------------------------------------------------------------------------------

engine::Future<std::shared_ptr<AppVault>> showRecoveryReset(QWidget* context, const QString& dir) {
  VaultDialogOptions options;
  options.barrierDismissible = false;
  options.name = QStringLiteral("recoveryResetRoute");
  return showVaultDialog<std::shared_ptr<AppVault>>(context, new RecoveryResetForm(dir), options)
      .then(nullptr, [](const engine::Future<std::optional<std::shared_ptr<AppVault>>>& f) {
        // Flattens the two ways of having no vault, no result and a null pointer, into null.
        return f.result().value_or(nullptr);
      });
}

}  // namespace orlimar
