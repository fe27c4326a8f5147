/*
 * Draws the recovery row and runs its two coroutines: runCheck() reads the status from the vault,
 * and generate() confirms, creates a code and shows it. Neither starts while checking_ or
 * generating_ is set. Both change the flags and then call refresh(), which turns them into text,
 * spinner and error card. A status answer counts only if statusGen_ is unchanged since its read
 * began, while generate() is governed by a lease that ends on a privacy lock, a vault change or
 * the loss of the page. When generate() ends it clears its flags first and then reads the status
 * again if it is unknown.
 */
#include "settings_actions/recovery_tile.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "engine/async/spawn.h"
#include "engine/platform/foreground.h"
#include "engine/ui/navigator.h"
#include "l10n/app_localizations.h"
#include "security/recovery_kit.h"
#include "session/session_flags.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/app_busy.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/kit/kit_glyphs.h"
#include "session/session.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "shell/feedback/vault_source.h"
#include "vault/bridge/native_handles.h"

namespace orlimar {

// ---- Showing the code ----------------------------------------------------------------------------

engine::Future<void> showRecoveryCode(QWidget* context, const QString& code, SettingsActionLease* lease) {
  QPointer<SettingsActionLease> guard(lease);
  SourceDialogOptions options;
  options.barrierDismissible = false;
  options.onRoute = [guard](engine::Route* route) {
    // Only its own button closes the dialog: no Escape, no back gesture.
    route->addPopGuard([] { return engine::makeReadyFuture(false); }, route);
    if (guard) guard->own(route);
  };
  // Asks allowed() and not current(), because the dialog itself covers the page the lease belongs
  // to.
  options.sourceCurrent = [guard] { return guard && guard->allowed(); };
  auto shown = showVaultSourceDialog(
      context,
      [code, guard](const OwnsSource& owns) -> QWidget* {
        // The source test: the lease, the dialog's own source and its context.
        auto self = std::make_shared<QPointer<RecoveryKitDialog>>();
        // The test needs the dialog it is passed to, so it goes through a shared holder that is
        // filled after construction. Until then it answers false.
        auto* dialog = new RecoveryKitDialog(code, guard, [guard, owns, self] {
          return guard && guard->allowed() && owns() && *self && vaultSourceIsCurrent(*self);
        });
        *self = dialog;
        QObject::connect(dialog, &RecoveryKitDialog::closeRequested, dialog, [dialog] {
          engine::Route* route = engine::Route::of(dialog);
          // The test for the current route keeps a late request from popping another route that
          // lies above the dialog.
          if (route && route->navigator() && route->isCurrent()) route->navigator()->pop();
        });
        // The wrapper from protect() hides the code as soon as the lease is no longer allowed,
        // before the route itself is removed.
        return guard ? guard->protect(dialog) : dialog;
      },
      std::move(options));
  return shown.then(nullptr, [](const engine::Future<engine::RouteResult>&) {});
}

// ---- The tile ------------------------------------------------------------------------------------

RecoverySettingTile::RecoverySettingTile(std::shared_ptr<AppVault> vault, QWidget* parent)
    : QWidget(parent), vault_(std::move(vault)) {
  setObjectName(QStringLiteral("recovery-setting-tile"));
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  const auto& t = AppLocalizations::current();

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* row = new QHBoxLayout;
  // Laid out as the settings rows around it: the text column, and the
  // spinner in the chevron's place while working.
  // The spinner (16 wide) sits centred in the chevron's box (20 wide).
  row->setContentsMargins(settingsRowTextLeft(), 12, settingsRowChevronRoom() - 32 + 2, 12);
  row->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_ = new QLabel(t.recoveryCode(), this);
  title_->setFont(settingsRowTitleFont());
  subtitle_ = new QLabel(this);
  subtitle_->setObjectName(QStringLiteral("recovery-status"));
  subtitle_->setFont(settingsRowSubtitleFont());
  texts->addWidget(title_);
  texts->addWidget(subtitle_);
  row->addLayout(texts, 1);
  spinner_ = new CircularSpinner(16, 2, this);
  spinner_->setAccessibleName(t.feedbackWorking());
  // A hidden spinner keeps its place, so the text column does not change width when work starts or
  // stops.
  QSizePolicy keepRoom = spinner_->sizePolicy();
  keepRoom.setRetainSizeWhenHidden(true);
  spinner_->setSizePolicy(keepRoom);
  row->addWidget(spinner_, 0, Qt::AlignVCenter);
  column->addLayout(row);
  card_ = new VaultFeedbackCard({}, this);
  card_->hide();
  column->addWidget(card_);

  privacySub_ = appPrivacyLocked().listen([this](const bool& locked) { privacyChanged(locked); });
  themeSub_ = P::listen([this] { refresh(); });
  refresh();
}

RecoverySettingTile::~RecoverySettingTile() {
  // Revoking emits changed, which lets completePresentation() answer a waiting generate() with
  // false. The block below answers a promise that is still open after that, so the wait does not
  // hang.
  if (lease_) lease_->revoke();
  if (presentation_) {
    presentation_->setValue(false);
    presentation_.reset();
  }
}

void RecoverySettingTile::setVault(std::shared_ptr<AppVault> vault) {
  if (vault == vault_) return;
  vault_ = std::move(vault);
  // Raised before forgetStatus() clears checking_, so that a read still running for the old vault
  // can neither store its answer nor clear the flag of the new read. If a code is being generated,
  // check() does nothing now and the end of generate() reads the status instead.
  ++statusGen_;
  ++actionGen_;
  if (lease_) lease_->revoke();
  forgetStatus();
  check();
}

void RecoverySettingTile::forgetStatus() {
  hasRecovery_.reset();
  generateFailed_ = false;
  statusFailed_ = false;
  checking_ = false;
  retried_ = false;
  refresh();
}

bool RecoverySettingTile::mayRead() const {
  // The row can hold a vault that is no longer the application's until setVault() is called; such
  // a vault is not read.
  return vault_ && !appPrivacyLocked().value() && vault_ == appVault() && vaultSourceIsCurrent(this);
}

// Reading the status may happen in the background, but actions the user starts need the
// application in front.
bool RecoverySettingTile::canAct() const { return mayRead() && engine::appIsForeground(); }

void RecoverySettingTile::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Rebuilt when its page becomes current again.
  if (auto* route = engine::Route::of(this); route && route != watchedRoute_) {
    watchedRoute_ = route;
    connect(route, &engine::Route::currentChanged, this, [this] {
      // Comes first so that a code waiting for the page is released as soon as the page is current
      // again.
      completePresentation();
      readIfNeeded();
      refresh();
    });
  }
  readIfNeeded();
}

void RecoverySettingTile::readIfNeeded() {
  // Tests whether the status is known, not its value: an empty optional is read, one holding false
  // is not. A failed read leaves it empty, so returning to the page asks again without a press on
  // Retry.
  if (!hasRecovery_ && mayRead()) check();
}

void RecoverySettingTile::check() { engine::spawn(this, runCheck(), QStringLiteral("recovery.status")); }

QCoro::Task<> RecoverySettingTile::runCheck() {
  if (checking_ || generating_ || !mayRead()) co_return;
  const QPointer<RecoverySettingTile> self(this);
  // For example, this read takes number 4 and a privacy lock raises the counter to 5; when the
  // answer arrives, 4 no longer matches and nothing is stored.
  const int gen = ++statusGen_;
  // statusFailed_ is left as it is during the read, so after a failure the error card stays, shown
  // as busy, until the new answer arrives.
  checking_ = true;
  refresh();
  // The local copy keeps the vault alive across the wait, even if setVault() replaces the member.
  const auto vault = vault_;
  try {
    engine::Future<bool> asked = vault->hasRecovery();
    const bool has = co_await asked;
    if (self && statusGen_ == gen) {
      hasRecovery_ = has;
      statusFailed_ = false;
      retried_ = false;
    }
  } catch (...) {
    if (self && statusGen_ == gen) {
      hasRecovery_.reset();
      statusFailed_ = true;
    }
  }
  if (self && statusGen_ == gen) {
    checking_ = false;
    refresh();
  }
}

void RecoverySettingTile::retryStatus() {
  if (checking_ || generating_ || !canAct()) return;
  // Set before the read so that a second failure reveals the card; a successful read clears it.
  retried_ = true;
  check();
}

void RecoverySettingTile::tap() {
  if (generating_ || checking_ || !canAct()) return;
  // After a failed read the tap repeats the read. If the status is unknown for another reason,
  // generate() returns at once.
  if (statusFailed_) {
    retryStatus();
  } else {
    engine::spawn(this, generate(), QStringLiteral("recovery.generate"));
  }
}

void RecoverySettingTile::mouseReleaseEvent(QMouseEvent* event) {
  // The row ends above the error card and the column's 8 pixel gap. With a height of 120 and a
  // card of 50, taps count above 120 - 58 = 62, and the card handles its own presses.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
      event->position().y() < height() - (card_->isVisible() ? card_->height() + 8 : 0))
    tap();
  QWidget::mouseReleaseEvent(event);
}

void RecoverySettingTile::keyPressEvent(QKeyEvent* event) {
  // Auto-repeat is left out so that a held key taps once.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) &&
      !event->isAutoRepeat()) {
    tap();
    return;
  }
  QWidget::keyPressEvent(event);
}

QCoro::Task<> RecoverySettingTile::generate() {
  // The status must be known, because it decides below whether an old code has to be confirmed
  // away and is dereferenced there.
  if (!canAct() || generating_ || checking_ || !hasRecovery_) co_return;
  if (blockLibraryOpIfBusy(this)) co_return;
  const QPointer<RecoverySettingTile> self(this);
  const auto vault = vault_;
  const auto& t = AppLocalizations::current();
  // The lease test compares both the row's vault and the application's with the one captured here,
  // so a change of either ends the action.
  auto* lease =
      new SettingsActionLease(this, [self, vault] { return self && self->vault_ == vault && appVault() == vault; });
  // The lease can be deleted during a wait, so after each co_await the guard is tested before the
  // raw pointer is used.
  const QPointer<SettingsActionLease> leaseGuard(lease);
  lease_ = lease;
  generating_ = true;
  refresh();

  try {
    bool go = true;
    // Confirmation is asked only when an existing code would be replaced; a first code is created
    // straight away.
    if (*hasRecovery_) {
      VaultConfirmOptions options;
      options.cancelLabel = t.cancel();
      options.followsSource = true;
      options.onRoute = [leaseGuard](engine::Route* route) {
        if (leaseGuard) leaseGuard->own(route);
      };
      // Temporaries stay out of co_await expressions (g++ 12 may destroy them twice).
      engine::Future<std::optional<bool>> asked = showVaultConfirm(this, t.regenerate(), glyphs::lockReset(),
                                                                   t.regenerateRecovery(), t.recoveryCode(), options);
      const std::optional<bool> answer = co_await asked;
      if (!answer.value_or(false) || !leaseGuard) {
        go = false;
      } else {
        // The dialog's route must be gone before current() is asked, since it covers the page
        // until then.
        engine::Future<void> closed = lease->waitForRoutes();
        co_await closed;
        go = leaseGuard && lease->current() && engine::appIsForeground();
      }
    }
    // Tested again because another library operation may have started, or the page gone, while the
    // dialog was open.
    if (go && (!self || !leaseGuard || !lease->current() || blockLibraryOpIfBusy(this))) go = false;
    if (go) {
      creating_ = true;
      refresh();
      // From here on the vault has the new code; an earlier one stops working.
      const auto create = [vault] { return vault->generateRecovery(); };
      engine::Future<QString> created = engine::toFuture(withBusy(create, t.feedbackWorking()));
      const QString code = co_await created;
      // allowed() is enough here: the vault has the code by now, so the status is updated even
      // when the page is covered. generating_ stays set until the code's dialog has closed, which
      // keeps further taps out.
      if (self && leaseGuard && lease->allowed()) {
        hasRecovery_ = true;
        creating_ = false;
        generateFailed_ = false;
        refresh();
        // A route above the settings page only delays the code: it is shown
        // once the page is current again, unless the lease ends meanwhile.
        engine::Future<bool> presentable = waitForPresentation(lease);
        const bool show = co_await presentable;
        if (show && self && leaseGuard && lease->current()) {
          engine::Future<void> shown = showRecoveryCode(this, code, lease);
          co_await shown;
        }
      }
    }
  } catch (...) {
    // A failure is reported only while the lease is allowed; after a lock or a vault change the
    // row no longer stands for this attempt.
    if (self && leaseGuard && lease->allowed()) generateFailed_ = true;
  }

  bool revoked = false;
  if (leaseGuard) {
    // A condition can fail without a signal, for instance when the application's vault is swapped.
    // Revoking here retires the owned routes, so the wait in finish() can end. isRevoked() is read
    // before finish(), which may dispose of the lease.
    if (!lease->allowed()) lease->revoke();
    revoked = lease->isRevoked();
    engine::Future<void> finished = lease->finish();
    co_await finished;
  }
  if (!self) co_return;
  if (lease_ == lease) lease_ = nullptr;
  // After a revoked action the status is uncertain, so it is dropped and read again. If the vault
  // has changed, setVault() has already done this for the new one.
  if (revoked && vault_ == vault) {
    ++statusGen_;
    hasRecovery_.reset();
    statusFailed_ = false;
    checking_ = false;
  }
  // Must be cleared before readIfNeeded(), because runCheck() returns at once while generating_ is
  // set.
  generating_ = false;
  creating_ = false;
  refresh();
  readIfNeeded();
}

engine::Future<bool> RecoverySettingTile::waitForPresentation(SettingsActionLease* lease) {
  if (lease->current()) return engine::makeReadyFuture(true);
  if (!lease->allowed()) return engine::makeReadyFuture(false);
  presentation_.emplace();
  // Taken before completePresentation() runs, since that call may answer the promise and empty
  // presentation_. It consults lease_, which generate() has set to this same lease.
  auto future = presentation_->future();
  connect(lease, &SettingsActionLease::changed, this, [this] { completePresentation(); });
  completePresentation();
  return future;
}

void RecoverySettingTile::completePresentation() {
  if (!presentation_ || !lease_) return;
  // An allowed lease whose page is covered keeps waiting. Otherwise the answer is true when the
  // page is current and false when the lease has ended.
  if (lease_->allowed() && !lease_->current()) return;
  // presentation_ is emptied before the promise is answered, so code resumed by the answer finds
  // no promise open.
  engine::Promise<bool> waiting = *presentation_;
  presentation_.reset();
  waiting.setValue(lease_->current());
}

void RecoverySettingTile::privacyChanged(bool locked) {
  if (locked) {
    ++actionGen_;
    ++statusGen_;
    forgetStatus();
    if (lease_) lease_->revoke();
  }
  QPointer<RecoverySettingTile> self(this);
  // Queued so that the read does not start inside the notification. readIfNeeded() tests the lock
  // again, so a quick lock and unlock is judged by the state at that time.
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (!self) return;
        self->refresh();
        self->readIfNeeded();
      },
      Qt::QueuedConnection);
}

QString RecoverySettingTile::subtitle() const {
  const auto& t = AppLocalizations::current();
  // The error card carries the message, so the subtitle is left empty and hidden.
  if (statusFailed_) return {};
  if (checking_) return t.feedbackWorking();
  return hasRecovery_.value_or(false) ? t.recoverySet() : t.recoveryNotSet();
}

void RecoverySettingTile::refresh() {
  const auto& t = AppLocalizations::current();
  const QString sub = subtitle();
  subtitle_->setText(sub);
  subtitle_->setVisible(!sub.isEmpty());
  QPalette palette = subtitle_->palette();
  palette.setColor(QPalette::WindowText, P::mist());
  subtitle_->setPalette(palette);
  // Follows creating_ and not generating_: while a dialog waits for the user, the row shows its
  // chevron. paintEvent() uses the same condition, and the two must stay in step or both marks
  // would overlap.
  spinner_->setVisible(creating_ || checking_);

  // A status failure takes precedence over a generation failure, because a new code cannot be
  // requested until the status is known.
  if (statusFailed_) {
    VaultFeedbackCard::Fields fields;
    fields.message = t.recoveryStatusFailed();
    fields.actionLabel = t.retry();
    if (!generating_ && !checking_) fields.onAction = [this] { retryStatus(); };
    fields.busy = checking_;
    fields.tone = VaultFeedbackTone::error;
    // The first, automatic failure does not ask to be revealed; a failed retry by the user does.
    fields.reveal = retried_ && !checking_;
    card_->setObjectName(QStringLiteral("recovery-status-error"));
    card_->setFields(fields);
    card_->show();
  } else if (generateFailed_) {
    VaultFeedbackCard::Fields fields;
    fields.message = t.feedbackUpdateFailed();
    fields.actionLabel = t.retry();
    if (!generating_)
      fields.onAction = [this] { engine::spawn(this, generate(), QStringLiteral("recovery.generate")); };
    fields.busy = generating_;
    fields.tone = VaultFeedbackTone::error;
    fields.reveal = true;
    card_->setObjectName(QStringLiteral("recovery-generation-error"));
    card_->setFields(fields);
    card_->show();
  } else {
    card_->hide();
  }
  update();
}

QSize RecoverySettingTile::sizeHint() const { return QSize(360, QWidget::sizeHint().height()); }

void RecoverySettingTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The same row height as in mouseReleaseEvent(), so the painted focus area matches the area that
  // takes taps.
  const int rowHeight = height() - (card_->isVisible() ? card_->height() + 8 : 0);
  if (hasFocus()) {
    QColor focus = P::brass();
    focus.setAlphaF(0.10);
    painter.fillRect(QRect(0, 0, width(), rowHeight), focus);
  }
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  glyphs::lockReset().paint(painter, settingsRowIconRect(width(), rowHeight / 2.0, rtl), P::mist());
  if (!(creating_ || checking_)) {
    glyphs::rowChevron().paint(painter, settingsRowChevronRect(width(), rowHeight / 2.0, rtl), P::mist());
  }
}

}  // namespace orlimar
