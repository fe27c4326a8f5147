/*
 * Shows whether the keychain holds a copy of the master password and lets the user delete it. The
 * first show, a resume, an unlock and a new vault lead to refreshWhenReady, which starts a
 * keychain read only while the status is unknown. The coroutines put their result in the flags,
 * and refresh derives the row and its three cards from those. Two counters, one for checks and one
 * for the source, let a late result be recognised and dropped. Checking and disabling exclude each
 * other.
 */
#include "security/biometric_setting_tile.h"

#include <QAbstractButton>
#include <QPainter>
#include <QVBoxLayout>

#include "engine/async/spawn.h"
#include "engine/platform/keychain.h"
#include "engine/ui/secret_text.h"
#include "l10n/app_localizations.h"
#include "l10n/texts.h"
#include "security/app_lifecycle.h"
#include "security/biometrics.h"
#include "session/session_flags.h"
#include "security/unlock_widgets.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_support.h"
#include "session/session.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "shell/feedback/vault_source.h"

namespace orlimar {

namespace {

// The settings row: the biometric icon (or a small spinner while working) and the title.
class BioRow final : public QAbstractButton {
 public:
  explicit BioRow(QWidget* parent) : QAbstractButton(parent), spinner_(new CircularSpinner(20, 2.2, this)) {
    setObjectName(QStringLiteral("biometricRow"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    spinner_->hide();
  }
  // The spinner's visibility is also the paint state: paintEvent draws the icon only while the
  // spinner is hidden, so the update() is what removes or restores the icon.
  void setWorking(bool working) {
    spinner_->setVisible(working);
    setAccessibleDescription(working ? texts().feedbackWorking() : QString());
    update();
  }
  QSize sizeHint() const override { return QSize(360, 56); }

 protected:
  // In the 56 px row the spinner lands at y = 18, which gives it the centre (28, 28). The 24 px
  // icon has the same centre, so switching between them does not shift anything.
  void resizeEvent(QResizeEvent*) override { spinner_->move(18, (height() - 20) / 2); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if ((underMouse() || hasFocus()) && isEnabled()) {
      QColor hover = P::text();
      hover.setAlphaF(0.05);
      painter.fillRect(rect(), hover);
    }
    const double h = height();
    if (!spinner_->isVisible()) {
      // An unknown kind compares unequal to face and so gets the fingerprint glyph.
      const VaultGlyph icon = detectedBioKind().value() == BiometricKind::face ? glyphs::face() : glyphs::fingerprint();
      icon.paint(painter, QRectF(16, h / 2 - 12, 24, 24), P::brass());
    }
    painter.setPen(P::text());
    painter.setFont(baseFont(15, 500));
    painter.drawText(QRectF(56, 0, width() - 72, h), Qt::AlignLeft | Qt::AlignVCenter, text());
  }

 private:
  CircularSpinner* spinner_;
};

}  // namespace

BiometricSettingTile::BiometricSettingTile(std::shared_ptr<AppVault> vault, QWidget* parent)
    : QWidget(parent), vault_(std::move(vault)) {
  setObjectName(QStringLiteral("biometricSettingTile"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  row_ = new BioRow(this);
  connect(row_, &QAbstractButton::clicked, this, [this] { tapped(); });
  layout->addWidget(row_);

  VaultFeedbackCard::Fields statusFields;
  statusFields.message = texts().biometricStatusFailed();
  statusFields.actionLabel = texts().retry();
  statusFields.onAction = [this] { retry(); };
  statusError_ = new VaultFeedbackCard(statusFields, this);
  statusError_->setObjectName(QStringLiteral("biometric-status-error"));
  layout->addWidget(statusError_);

  VaultFeedbackCard::Fields disableFields;
  disableFields.message = texts().feedbackUpdateFailed();
  disableFields.actionLabel = texts().retry();
  disableFields.onAction = [this] { disable(); };
  disableError_ = new VaultFeedbackCard(disableFields, this);
  disableError_->setObjectName(QStringLiteral("biometric-disable-error"));
  layout->addWidget(disableError_);

  VaultFeedbackCard::Fields doneFields;
  doneFields.message = texts().feedbackBioDisabled();
  doneFields.tone = VaultFeedbackTone::success;
  disabledNote_ = new VaultFeedbackCard(doneFields, this);
  disabledNote_->setObjectName(QStringLiteral("biometric-disabled-success"));
  layout->addWidget(disabledNote_);

  // Locking forgets the status at once, which also invalidates a read still under way. After the
  // unlock the status is therefore unknown and refreshWhenReady reads it again. The tile may be
  // deleted before the next frame, hence the QPointer.
  privacySub_ = appPrivacyLocked().listen([this](const bool& locked) {
    if (locked) resetSource();
    QPointer<BiometricSettingTile> self(this);
    afterNextFrameQuietly([self] {
      if (!self) return;
      self->refresh();
      self->refreshWhenReady();
    });
  });
  lifecycleSub_ = AppLifecycle::instance().state().listen([this](const std::optional<AppLifecycleState>& state) {
    if (state != AppLifecycleState::resumed) return;
    QPointer<BiometricSettingTile> self(this);
    afterNextFrameQuietly([self] {
      if (self) self->refreshWhenReady();
    });
  });
  bioKindSub_ = detectedBioKind().listen([this](const auto&) { row_->update(); });
  themeSub_ = P::listen([this] { row_->update(); });
  (void)detectBioKind().then(this, [this] { row_->update(); });
  // Sets the first look only; refresh() itself starts no keychain read.
  refresh();
}

BiometricSettingTile::~BiometricSettingTile() {
  privacySub_.cancel();
  lifecycleSub_.cancel();
}

void BiometricSettingTile::setVault(std::shared_ptr<AppVault> vault) {
  // The same vault keeps its known status, so repeated calls cost no new keychain read.
  if (vault == vault_) return;
  vault_ = std::move(vault);
  resetSource();
  refresh();
  refreshWhenReady();
}

// Asked before a keychain action and again after its wait, because a lock, a vault change or a
// switch to the background can happen in between.
bool BiometricSettingTile::canAct() const {
  return !appPrivacyLocked().value() && vault_ && vault_ == appVault() && appIsForeground() &&
         vaultSourceIsCurrent(this);
}

void BiometricSettingTile::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  QPointer<BiometricSettingTile> self(this);
  afterNextFrameQuietly([self] {
    if (self) self->refreshWhenReady();
  });
}

// A failed check blocks this automatic path until a retry or a reset, so a failing keychain is not
// asked again on each show and resume.
void BiometricSettingTile::refreshWhenReady() {
  if (!enabled_ && !checkFailed_ && canAct()) check();
}

void BiometricSettingTile::check() {
  if (disabling_ || checking_ || !canAct()) return;
  // The new number and checking_ are set before the spawn, so a second call stops at the test
  // above.
  const std::uint64_t gen = ++checkGen_;
  checking_ = true;
  refresh();
  engine::spawn(this, checkTask(gen, sourceGen_), QStringLiteral("biometric status"));
}

QCoro::Task<> BiometricSettingTile::checkTask(std::uint64_t gen, std::uint64_t source) {
  const engine::Guard guard(this);
  // The guard comes first: once the tile is gone, none of the members behind it may be read.
  auto allowed = [&] { return guard && gen == checkGen_ && source == sourceGen_ && canAct(); };
  std::optional<bool> stored;
  try {
    std::optional<QString> secret = co_await engine::Keychain::instance()->read(kVaultMasterPasswordKey);
    // Only the presence counts. An empty `stored` means that the read failed, which is not the
    // same as finding no item.
    stored = secret.has_value();
    if (secret) engine::wipeSecret(*secret);
  } catch (...) {
    stored.reset();
  }
  // A result that is not allowed any more leaves the status unknown rather than failed, so a later
  // refreshWhenReady can ask again.
  if (allowed()) {
    if (stored) {
      enabled_ = *stored;
      retried_ = false;
      checkFailed_ = false;
    } else {
      enabled_.reset();
      checkFailed_ = true;
    }
  }
  if (!guard) co_return;
  // Only the newest check ends the working state. If check 4 is waiting, a reset makes the counter
  // 5 and the next check is 6; the return of 4 must not clear the flag that belongs to 6.
  if (gen == checkGen_) checking_ = false;
  refresh();
}

void BiometricSettingTile::retry() {
  if (!canAct() || checking_ || disabling_) return;
  // Remembered so that refresh() reveals the error card if this attempt fails as well; a
  // successful check clears it.
  retried_ = true;
  check();
}

void BiometricSettingTile::disable() {
  // An unknown status is refused too, since an empty optional also differs from true.
  if (!canAct() || disabling_ || checking_ || enabled_ != true) return;
  disabling_ = true;
  refresh();
  engine::spawn(this, disableTask(sourceGen_), QStringLiteral("biometric off"));
}

QCoro::Task<> BiometricSettingTile::disableTask(std::uint64_t source) {
  const engine::Guard guard(this);
  bool removed = true;
  try {
    co_await engine::Keychain::instance()->remove(kVaultMasterPasswordKey);
  } catch (...) {
    removed = false;
  }
  if (!guard) co_return;
  if (source == sourceGen_ && canAct()) {
    if (removed) {
      enabled_ = false;
      disableFailed_ = false;
      justDisabled_ = true;
    } else {
      disableFailed_ = true;
    }
  }
  // Cleared even when the result was dropped, and before refreshWhenReady, because check() refuses
  // to start while this is set.
  disabling_ = false;
  refresh();
  refreshWhenReady();
}

// Leaves disabling_ alone: a removal under way still runs, and disableTask clears the flag at its
// end and then starts the check for the new source.
void BiometricSettingTile::resetSource() {
  ++sourceGen_;
  ++checkGen_;
  enabled_.reset();
  checking_ = false;
  checkFailed_ = false;
  retried_ = false;
  disableFailed_ = false;
  justDisabled_ = false;
}

void BiometricSettingTile::tapped() {
  if (checking_ || disabling_ || !canAct()) return;
  if (checkFailed_)
    retry();
  else
    disable();
}

void BiometricSettingTile::refresh() {
  const bool hidden = appPrivacyLocked().value() || !vault_ || vault_ != appVault();
  // Unknown is not off: with an empty enabled_ the row stays visible under the "use" title, and
  // only a stored false hides it.
  const bool off = enabled_ == false;
  const bool working = checking_ || disabling_;
  row_->setVisible(!hidden && !off);
  row_->setText(enabled_ == true ? texts().disableBiometric() : texts().useBiometric());
  row_->setEnabled(!working);
  static_cast<BioRow*>(row_)->setWorking(working);
  disabledNote_->setVisible(!hidden && off && justDisabled_);

  VaultFeedbackCard::Fields status = statusError_->fields();
  status.busy = checking_;
  // An empty action while either task runs keeps the card from starting a second one.
  status.onAction = working ? std::function<void()>() : [this] { retry(); };
  status.reveal = retried_ && !working;
  statusError_->setFields(status);
  statusError_->setVisible(!hidden && !off && checkFailed_);

  VaultFeedbackCard::Fields disableFields = disableError_->fields();
  disableFields.busy = disabling_;
  disableFields.onAction = working ? std::function<void()>() : [this] { disable(); };
  disableFields.reveal = !working;
  disableError_->setFields(disableFields);
  // A failed status check takes precedence, so the two error cards are never shown together.
  disableError_->setVisible(!hidden && !off && !checkFailed_ && disableFailed_);
  updateGeometry();
}

}  // namespace orlimar
