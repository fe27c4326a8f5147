/*
 * Runs the screen that stands between the app and an open vault. A mode, decided from the sync
 * channel, the stored folder and whether the vault file exists there, says what is offered:
 * unlocking, creating, choosing a folder or handling a missing cloud. Actions change the state
 * fields and then call rebuild, which carries them to the widgets. Each path that obtains a vault
 * ends in enter, which hands it to the session and replaces this screen with the shell. Because
 * the actions are coroutines, they check after waiting that the screen still lives and that no
 * system lock came in between.
 */
#include "security/unlock_screen.h"

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <chrono>
#include <exception>

#include "engine/async/clock.h"
#include "engine/async/combinators.h"
#include "engine/async/frame_scheduler.h"
#include "engine/async/run_on.h"
#include "engine/async/spawn.h"
#include "engine/platform/keychain.h"
#include "engine/ui/input_block.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "engine/ui/scope.h"
#include "engine/ui/secret_text.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "security/biometrics.h"
#include "security/local_auth.h"
#include "session/session_flags.h"
#include "security/recovery_reset.h"
#include "security/security_hooks.h"
#include "security/unlock_hooks.h"
#include "security/unawaited.h"
#include "security/unlock_widgets.h"
#include "settings/diag.h"
#include "settings/settings.h"
#include "shell/feedback/app_busy.h"
#include "session/session.h"
#include "shell/kit/kit_scrollbar.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/device_identity.h"
#include "vault/vault_folder.h"

Q_LOGGING_CATEGORY(lcUnlock, "orlimar.unlock")

namespace orlimar {

using namespace std::chrono_literals;

namespace {

constexpr int kColumnMaxWidth = 408;
// Longest time that creating a vault waits for an unfinished key derivation probe. A probe that
// answers after 300 ms still sets the tier; one that needs 2 s is left behind after 700 ms and the
// vault is made with tier 1.
constexpr auto kProbeWait = 700ms;
// The fade ends 80 ms before the movement does. The animation runs for kIntroMoveMs, so that value
// has to stay the larger one, or the fade would be cut short.
constexpr int kIntroFadeMs = 480;
constexpr int kIntroMoveMs = 560;
constexpr int kErrorFadeMs = 200;
// The presence of this file in the chosen folder decides between unlocking and creating.
const QString kVaultFileName = QStringLiteral("vault.pvlt");
const QRgb kErrorRed = 0xFFFF7676;

// The file test runs off the UI thread: the folder may sit on a slow mount.
engine::Future<bool> fileExists(const QString& path) {
  // The path is captured by value, since the pool thread may run the test after the caller's
  // string is gone.
  return engine::runOn(*QThreadPool::globalInstance(), [path] { return QFileInfo::exists(path); });
}

engine::Future<bool> vaultFileExists(const QString& dir) { return fileExists(dir + QLatin1Char('/') + kVaultFileName); }

// Calls a hook that must be installed; a missing one fails like the call.
template<typename F, typename... Args>
auto callHook(const F& hook, const char* name, Args&&... args) -> decltype(hook(std::forward<Args>(args)...)) {
  using R = decltype(hook(std::forward<Args>(args)...));
  // Both a missing hook and a hook that throws before it returns its future come back as a failed
  // future. Callers therefore meet such failures at one place, their co_await. With deviceId not
  // installed, for example, open fails where it awaits the id and shows the ordinary unlock error.
  try {
    if (!hook) throw std::logic_error(std::string("unlock hook not installed: ") + name);
    return hook(std::forward<Args>(args)...);
  } catch (...) {
    return engine::makeFailedFuture<typename R::value_type>(std::current_exception());
  }
}

bool folderAccessLost() { return VaultFolderAccess::accessRequired().value(); }

// Closes a vault handle the screen still holds; a failing close is logged,
// never shown (the screen has nothing to offer for it).
QCoro::Task<> closeQuietly(std::shared_ptr<AppVault> vault) {
  // A null vault is accepted, so callers need not test first. The pointer is taken by value and
  // keeps the vault alive until the close has ended.
  if (!vault) co_return;
  try {
    co_await vault->close();
  } catch (...) {
    Diag::log(QStringLiteral("unlock: closing an abandoned vault failed"),
              detail::failureText(std::current_exception()));
  }
  // Reached after a failed close too, because the handler above swallows the exception.
  vault->dispose();
}

// Turns the bool task of open into a task without a result for unawaited. The result can be
// dropped there because open has already put its outcome into the screen's state.
QCoro::Task<> discardResult(QCoro::Task<bool> task) { co_await task; }

// Asks the core what damage it met in the vault's catalog files at open,
// keeps it with the session and writes it to the diagnostics log.
QCoro::Task<> noteLogDamage(std::shared_ptr<AppVault> vault) {
  std::vector<IntegrityIssueInfo> issues;
  try {
    auto asking = vault->logDamage();
    issues = co_await std::move(asking);
  } catch (const std::exception& e) {
    Diag::log(QStringLiteral("vault damage: not known"), e, std::nullopt, QStringLiteral("WARN"));
    co_return;
  }
  // The session may have moved on to another vault, or to none, while the core was answering.
  // Without this test the damage of the old vault would be recorded against the new one. The list
  // is cleared only after it, so a failed or outdated query leaves the kept entries as they were.
  if (appVault() != vault) co_return;
  std::vector<VaultDamage>& kept = appVaultDamage();
  kept.clear();
  for (const IntegrityIssueInfo& issue : issues) {
    kept.push_back({issue.id, issue.detail, issue.uncertain});
    // The three texts go into one arg call, which fills all places in a single pass, so a percent
    // sign in a detail or id is not taken for a placeholder. Detail "a", id "b" and an uncertain
    // issue give "vault damage: a b (missing)".
    Diag::log(QStringLiteral("vault damage: %1 %2 (%3)")
                  .arg(issue.detail, issue.id, issue.uncertain ? QStringLiteral("missing") : QStringLiteral("damaged")),
              std::nullopt, std::nullopt, QStringLiteral("WARN"));
  }
}

void setLabelColor(QLabel* label, const QColor& color) {
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  label->setPalette(pal);
}

QColor mutedColor() { return P::mist(); }

// The error line's light red, which reads only on the dark ground (2.4:1 on
// the light one); the light theme takes its darker danger red.
QColor errorColor() { return P::brightness() == Brightness::dark ? QColor::fromRgba(kErrorRed) : P::danger(); }

// A line-art icon at a fixed size.
class IconView final : public QWidget {
 public:
  IconView(VaultGlyph icon, int size, QWidget* parent) : QWidget(parent), icon_(std::move(icon)) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The colour is read anew at each paint, so a repaint is enough to follow a theme change.
    themeSub_ = P::listen([this] { update(); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    icon_.paint(p, QRectF(rect()), mutedColor());
  }

 private:
  VaultGlyph icon_;
  engine::Subscription themeSub_;
};

QLabel* makeText(QWidget* parent, const QFont& font, Qt::Alignment alignment = Qt::AlignHCenter) {
  auto* label = new QLabel(parent);
  label->setFont(font);
  label->setAlignment(alignment);
  label->setWordWrap(true);
  // Plain text keeps Qt from guessing at markup, so that a "<" in an error message or translation
  // is shown as it stands.
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

// ---- Construction -------------------------------------------------------------------------------

UnlockScreen::UnlockScreen(UnlockServices services, QWidget* parent)
    : QWidget(parent), services_(completeUnlockServices(std::move(services), this)) {
  setObjectName(QStringLiteral("UnlockScreen"));
  // The widgets must exist before retranslate and rebuild run, as both use them without testing
  // for null. The subscriptions come after this for the same reason: their callbacks call rebuild.
  build();
  retranslate();
  themeSub_ = P::listen([this] { rebuild(); });
  bioKindSub_ = detectedBioKind().listen([this](const std::optional<BiometricKind>&) { rebuild(); });
  // A relock brings this screen up under the lock's cover, which holds the
  // focus; once the cover has gone the password field takes it.
  privacySub_ = appPrivacyLocked().listen([this](const bool& locked) {
    if (locked) return;
    // Queued, so the focus is decided from the event loop, after the handling of this change has
    // returned.
    QMetaObject::invokeMethod(this, &UnlockScreen::focusPasswordIfUnfocused, Qt::QueuedConnection);
  });
  if (auto* scope = LocaleScope::instance()) {
    connect(scope, &LocaleScope::changed, this, [this] {
      retranslate();
      rebuild();
    });
  }
  rebuild();

  // Start: a fresh busy state, then the biometric check and the mode.
  appBusyReset();
  // The two tasks run side by side and may end in either order. If the biometric check ends first,
  // there is no password field to focus yet; it then leaves focusPasswordWhenShown_ for the
  // rebuild that shows the field.
  unawaited(this, checkBio(), QStringLiteral("unlock.checkBio"));
  unawaited(this, determineMode(), QStringLiteral("unlock.determineMode"));
}

// Wipes what was typed when the screen goes without having entered a vault. The fields are still
// there at this point, since QWidget deletes its children only after this body has run.
UnlockScreen::~UnlockScreen() {
  if (pwField_) engine::clearSecretField(pwField_->edit());
  if (confirmField_) engine::clearSecretField(confirmField_->edit());
}

QWidget* makeUnlockScreen() { return new UnlockScreen; }

const AppLocalizations& UnlockScreen::texts() const { return AppLocalizations::current(); }

// Creates the widgets of every mode once, in one column, and connects them. Nothing is created or
// removed when the mode changes; rebuild only shows and hides. A new widget therefore needs its
// text set in retranslate and its visibility in rebuild, or it would show in all modes.
void UnlockScreen::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  backdrop_ = new AuroraBackground(this);
  outer->addWidget(backdrop_);

  auto* backdropLayout = new QVBoxLayout(backdrop_);
  backdropLayout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(backdrop_);
  scroll_->setFrameShape(QFrame::NoFrame);
  // The content grows to the height of the viewport, which lets the stretches above and below
  // centre the form in a tall window; in a low one the form scrolls instead.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setFocusPolicy(Qt::NoFocus);  // a frame around the form, not a stop of Tab
  applyKitScrollBarStyle(scroll_->verticalScrollBar());
  scroll_->setAutoFillBackground(false);
  scroll_->viewport()->setAutoFillBackground(false);
  backdropLayout->addWidget(scroll_);

  auto* content = new QWidget;
  content->setAutoFillBackground(false);
  auto* contentLayout = new QVBoxLayout(content);
  contentLayout->setContentsMargins(24, 32, 24, 32);
  contentLayout->addStretch(1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  column_ = new QWidget(content);
  column_->setObjectName(QStringLiteral("unlockColumn"));
  column_->setMaximumWidth(kColumnMaxWidth);
  column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // With stretches of 1, 100 and 1 the column takes nearly the whole width until it reaches
  // kColumnMaxWidth; what is left beyond that goes to the two sides in equal parts and keeps it
  // centred.
  row->addWidget(column_, 100);
  row->addStretch(1);
  contentLayout->addLayout(row);
  contentLayout->addStretch(1);
  scroll_->setWidget(content);

  auto* column = new QVBoxLayout(column_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  mark_ = new VaultMark(true, column_);
  column->addWidget(mark_, 0, Qt::AlignHCenter);
  column->addSpacing(14);

  title_ = makeText(column_, brandText(36, 1.5).font);
  title_->setObjectName(QStringLiteral("unlockTitle"));
  column->addWidget(title_);
  column->addSpacing(6);
  tagline_ = makeText(column_, baseFont(15));
  tagline_->setObjectName(QStringLiteral("unlockTagline"));
  column->addWidget(tagline_);
  column->addSpacing(32);

  auto* body = new QVBoxLayout;
  body->setSpacing(12);
  column->addLayout(body);

  // loading
  loading_ = new CircularSpinner(24, 2.5, column_);
  loading_->setObjectName(QStringLiteral("unlockLoading"));
  body->addWidget(loading_, 0, Qt::AlignHCenter);

  // needDir
  accessRequired_ = makeText(column_, baseFont(14));
  accessRequired_->setObjectName(QStringLiteral("vaultFolderAccessRequired"));
  body->addWidget(accessRequired_);
  chooseButton_ = new UnlockButton(UnlockButton::Kind::filled, QStringLiteral("chooseLocation"), column_);
  chooseButton_->setIcon(glyphs::folderOpen());
  body->addWidget(chooseButton_);
  connect(chooseButton_, &QAbstractButton::clicked, this, &UnlockScreen::chooseLocation);

  // cloudUnavailable
  cloudIcon_ = new IconView(glyphs::cloudOff(), 40, column_);
  cloudIcon_->setObjectName(QStringLiteral("cloudOffIcon"));
  body->addWidget(cloudIcon_, 0, Qt::AlignHCenter);
  cloudText_ = makeText(column_, baseFont(14));
  cloudText_->setObjectName(QStringLiteral("icloudUnavailable"));
  body->addWidget(cloudText_);
  retryButton_ = new UnlockButton(UnlockButton::Kind::filled, QStringLiteral("retry"), column_);
  retryButton_->setIcon(glyphs::refresh());
  body->addWidget(retryButton_);
  connect(retryButton_, &QAbstractButton::clicked, this, &UnlockScreen::retryCloud);
  switchButton_ = new UnlockButton(UnlockButton::Kind::text, QStringLiteral("switchToLocal"), column_);
  body->addWidget(switchButton_, 0, Qt::AlignHCenter);
  connect(switchButton_, &QAbstractButton::clicked, this, &UnlockScreen::switchToLocal);

  // unlock and create
  pwField_ = new PasswordField(QStringLiteral("unlockPassword"), column_);
  body->addWidget(pwField_);
  // Return in the password field means two things: it submits when unlocking, but when creating it
  // moves on to the confirmation, whose own Return then creates the vault.
  connect(pwField_, &PasswordField::submitted, this, [this] {
    if (anyBusy()) return;
    if (mode_ == Mode::unlock) {
      unlock();
    } else if (mode_ == Mode::create) {
      confirmField_->edit()->setFocus(Qt::TabFocusReason);
    }
  });
  confirmField_ = new PasswordField(QStringLiteral("confirmPassword"), column_);
  body->addWidget(confirmField_);
  connect(confirmField_, &PasswordField::submitted, this, [this] {
    if (!anyBusy() && mode_ == Mode::create) createVault();
  });
  setTabOrder(pwField_->edit(), confirmField_->edit());

  errorLine_ = makeText(column_, baseFont(14, 500));
  errorLine_->setObjectName(QStringLiteral("unlockError"));
  body->addWidget(errorLine_);

  preparingText_ = makeText(column_, baseFont(13));
  preparingText_->setObjectName(QStringLiteral("cloudUnlockPreparing"));
  body->addWidget(preparingText_);

  submitButton_ = new UnlockButton(UnlockButton::Kind::filled, QStringLiteral("unlockSubmit"), column_);
  body->addWidget(submitButton_);
  // No busy test is needed here, since unlock and createVaultTask make it themselves before they
  // change anything.
  connect(submitButton_, &QAbstractButton::clicked, this, [this] {
    if (mode_ == Mode::unlock) {
      unlock();
    } else if (mode_ == Mode::create) {
      createVault();
    }
  });

  forgotButton_ = new UnlockButton(UnlockButton::Kind::text, QStringLiteral("forgotPassword"), column_);
  body->addWidget(forgotButton_, 0, Qt::AlignHCenter);
  connect(forgotButton_, &QAbstractButton::clicked, this, &UnlockScreen::forgotPassword);

  bioButton_ = new UnlockButton(UnlockButton::Kind::outlined, QStringLiteral("unlockBiometric"), column_);
  body->addWidget(bioButton_);
  connect(bioButton_, &QAbstractButton::clicked, this, &UnlockScreen::bioUnlock);

  enrollRow_ = new CheckRow(QStringLiteral("enableBiometric"), column_);
  body->addWidget(enrollRow_, 0, Qt::AlignHCenter);
  connect(enrollRow_, &QAbstractButton::clicked, this, [this] {
    enrollRow_->setChecked(enrollBio_);  // the state decides, not the click
    toggleEnrollBio();
  });

  changeLocationButton_ = new UnlockButton(UnlockButton::Kind::text, QStringLiteral("changeLocation"), column_);
  body->addWidget(changeLocationButton_, 0, Qt::AlignHCenter);
  connect(changeLocationButton_, &QAbstractButton::clicked, this, &UnlockScreen::chooseLocation);
}

// Sets the texts that depend on the language alone. The submit button's text also depends on the
// mode and is set in rebuild, which is why a language change calls both. A message in error_ is
// stored already translated and keeps its language until it is replaced.
void UnlockScreen::retranslate() {
  const auto& t = texts();
  title_->setText(t.appTitle());
  tagline_->setText(t.tagline());
  accessRequired_->setText(t.vaultFolderAccessRequired());
  chooseButton_->setText(t.chooseStorageLocation());
  cloudText_->setText(t.icloudUnavailable());
  retryButton_->setText(t.retry());
  switchButton_->setText(t.switchToLocal());
  pwField_->setLabel(t.masterPassword());
  confirmField_->setLabel(t.confirmPassword());
  preparingText_->setText(t.cloudUnlockPreparing());
  forgotButton_->setText(t.forgotPassword());
  bioButton_->setText(t.useBiometric());
  enrollRow_->setText(t.enableBiometric());
  changeLocationButton_->setText(t.syncChangeLocation());
  loading_->setAccessibleName(t.loading());
}

// Derives the look of all widgets from the state fields. It can be called any number of times: the
// one-time effects in it, the error's fade, the shake and the pending focus, each have their own
// test against repetition. Code that changes a field shown here has to call it afterwards.
void UnlockScreen::rebuild() {
  const auto& t = texts();
  const bool busy = anyBusy();
  const auto& hooks = securityHooks().unlock;

  setLabelColor(title_, P::text());
  setLabelColor(tagline_, mutedColor());
  setLabelColor(accessRequired_, mutedColor());
  setLabelColor(cloudText_, mutedColor());
  setLabelColor(preparingText_, mutedColor());
  setLabelColor(errorLine_, errorColor());

  const bool loading = mode_ == Mode::loading;
  const bool needDir = mode_ == Mode::needDir;
  const bool unlocking = mode_ == Mode::unlock;
  const bool creating = mode_ == Mode::create;
  const bool cloud = mode_ == Mode::cloudUnavailable;

  loading_->setVisible(loading);

  // The notice belongs only to a folder whose access was lost; on a first start the same mode
  // shows just the button.
  accessRequired_->setVisible(needDir && folderAccessLost());
  chooseButton_->setVisible(needDir);
  chooseButton_->setEnabled(!busy);
  chooseButton_->setBusy(locationBusy_, t.loading(), true);

  cloudIcon_->setVisible(cloud);
  cloudText_->setVisible(cloud);
  retryButton_->setVisible(cloud);
  retryButton_->setEnabled(!busy);
  // Without an installed hook there is nothing to switch with, so the button is not offered.
  switchButton_->setVisible(cloud && static_cast<bool>(hooks.switchToLocal));
  switchButton_->setEnabled(!busy);
  switchButton_->setBusy(switchBusy_, t.loading());

  pwField_->setVisible(unlocking || creating);
  pwField_->setEnabled(!busy);
  confirmField_->setVisible(creating);
  confirmField_->setEnabled(!busy);

  const bool showError = (unlocking || creating) && error_.has_value();
  // Comparing with the shown text keeps repeated rebuilds from starting the fade again. An action
  // that resets error_ and rebuilds empties the line below, so the same message fades in afresh
  // when the next attempt fails too.
  if (showError && errorLine_->text() != *error_) {
    errorLine_->setText(*error_);
    if (!engine::reduceMotion()) {
      auto* effect = new TransformEffect(errorLine_);
      effect->setTransform({}, 0.0, 1.0);
      errorLine_->setGraphicsEffect(effect);
      auto* fade = new QVariantAnimation(errorLine_);
      fade->setStartValue(0.0);
      fade->setEndValue(1.0);
      fade->setDuration(kErrorFadeMs);
      // The effect is the receiver of this connection, so Qt drops the connection if the effect is
      // deleted before the animation ends.
      connect(fade, &QVariantAnimation::valueChanged, effect,
              [effect](const QVariant& v) { effect->setTransform({}, v.toDouble(), 1.0); });
      connect(fade, &QVariantAnimation::finished, errorLine_,
              [label = errorLine_] { label->setGraphicsEffect(nullptr); });
      fade->start(QAbstractAnimation::DeleteWhenStopped);
    }
  }
  if (!showError) errorLine_->clear();
  errorLine_->setVisible(showError);

  preparingText_->setVisible(unlocking && cloudPreparing_);

  submitButton_->setVisible(unlocking || creating);
  submitButton_->setText(creating ? t.create() : t.unlockVault());
  submitButton_->setEnabled(!busy);
  submitButton_->setBusy(busy_, submitButton_->text() + QStringLiteral(", ") + t.loading());

  forgotButton_->setVisible(unlocking);
  forgotButton_->setEnabled(!busy);

  // The biometric button and the enrolment row exclude each other. A stored password shows the
  // button, an available sensor without a stored password shows the row, and without a sensor
  // neither appears, since checkBio then leaves bioStored_ false.
  bioButton_->setVisible(unlocking && bioStored_);
  bioButton_->setEnabled(!busy);
  bioButton_->setIcon(detectedBioKind().value() == BiometricKind::face ? glyphs::face() : glyphs::fingerprint());
  bioButton_->setBusy(bioBusy_, t.loading(), true);

  enrollRow_->setVisible(unlocking && !bioStored_ && bioAvailable_);
  enrollRow_->setEnabled(!busy);
  enrollRow_->setChecked(enrollBio_);

  changeLocationButton_->setVisible(creating);
  changeLocationButton_->setEnabled(!busy);
  changeLocationButton_->setBusy(locationBusy_, t.loading());

  // A new failure shakes the password fields once.
  if (failures_ > shownFailures_) {
    // Remembering the count makes each failure shake once. When open fails for the first time,
    // failures_ becomes 1 and its rebuild shakes; the second rebuild, from finishOpen, finds 1
    // against 1 and stays still. Errors from createVaultTask do not raise the count and so do not
    // shake.
    shownFailures_ = failures_;
    if (pwField_->isVisible()) pwField_->shake();
    if (confirmField_->isVisible()) confirmField_->shake();
  }

  // Redeems the focus that checkBio could not give while the mode was undecided. The flag stays
  // set until all conditions hold, then is cleared so that later rebuilds do not pull the focus
  // back from where the user put it.
  if (focusPasswordWhenShown_ && pwField_->isVisibleTo(this) && !busy && routeIsCurrent()) {
    focusPasswordWhenShown_ = false;
    pwField_->edit()->setFocus(Qt::OtherFocusReason);
  }

  backdrop_->update();
  emit stateChanged();
}

void UnlockScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The intro belongs to the first showing only; hiding and showing the screen again does not
  // replay it.
  if (!introStarted_) {
    introStarted_ = true;
    playIntro();
  }
}

void UnlockScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) rebuild();
}

// Fades the column in while it rises and grows to full size. With reduced motion no effect is
// installed and the column simply stands in its final place.
void UnlockScreen::playIntro() {
  if (introDone_ || engine::reduceMotion()) return;
  auto* effect = new TransformEffect(column_);
  introEffect_ = effect;
  column_->setGraphicsEffect(effect);
  // Sets the starting state at once, so the column is not painted in its final place before the
  // first step. A column 500 pixels high starts 40 pixels lower, transparent and at 96 percent
  // size.
  effect->setTransform(QPointF(0, column_->height() * 0.08), 0.0, 0.96);
  intro_ = new QVariantAnimation(this);
  intro_->setStartValue(0.0);
  intro_->setEndValue(double(kIntroMoveMs));
  intro_->setDuration(kIntroMoveMs);
  connect(intro_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    if (!introEffect_) return;
    const double ms = v.toDouble();
    const auto& curve = engine::curves::easeOutCubic();
    // Both parts use the same clock but their own length. At 240 ms the fade is at 0.5 of its time
    // and the movement at about 0.43; from 480 ms on the fade is held at 1 while the movement
    // finishes.
    const double fade = curve.transform(std::min(1.0, ms / kIntroFadeMs));
    const double move = curve.transform(std::min(1.0, ms / kIntroMoveMs));
    introEffect_->setTransform(QPointF(0, column_->height() * 0.08 * (1.0 - move)), fade, 0.96 + 0.04 * move);
  });
  connect(intro_, &QVariantAnimation::finished, this, [this] {
    introDone_ = true;
    // Removing the effect lets the column paint directly again once it has reached its final
    // state.
    column_->setGraphicsEffect(nullptr);
  });
  intro_->start();
}

// ---- Small helpers -----------------------------------------------------------------------------

void UnlockScreen::focusPasswordIfUnfocused() {
  // With a stored password the focus is left alone, so that the biometric button can be used
  // without the password field taking over.
  if (bioStored_ || anyBusy() || !isVisible() || !routeIsCurrent() || !pwField_->isVisibleTo(this)) return;
  // A widget of this screen that already has the focus keeps it; only focus elsewhere, or none, is
  // taken.
  if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) return;
  pwField_->edit()->setFocus(Qt::OtherFocusReason);
}

// A screen that is not inside any route counts as current, so it works when shown on its own.
bool UnlockScreen::routeIsCurrent() const {
  const auto* route = engine::Route::of(this);
  return route == nullptr || route->isCurrent();
}

// Stricter than routeIsCurrent: without a route the answer is false. It is asked before choosing a
// folder and handed on to the picker, so it also turns false when the mode changes or another
// route covers the screen meanwhile.
bool UnlockScreen::locationSourceCurrent() const {
  if (mode_ != Mode::needDir && mode_ != Mode::create) return false;
  const auto* route = engine::Route::of(this);
  return route != nullptr && route->isCurrent();
}

// Choosing a folder can start from two buttons, one in each mode; this gives the one that is
// visible now.
QWidget* UnlockScreen::locationFocusTarget() const {
  return mode_ == Mode::create ? static_cast<QWidget*>(changeLocationButton_) : chooseButton_;
}

// Waits for the next frame, when the rebuild before it has enabled the widgets again, and then
// tests everything anew: the screen or target may be gone, another action may be running, or
// another route may lie on top. With requireError the focus moves only if there is a message to
// react to.
void UnlockScreen::restoreInputFocus(QWidget* target, bool requireError) {
  const QPointer<UnlockScreen> self(this);
  const QPointer<QWidget> node(target);
  engine::FrameScheduler::instance().addPostFrameCallback([self, node, requireError] {
    if (!self || !node || self->anyBusy()) return;
    if (requireError && !self->error_) return;
    if (!self->routeIsCurrent()) return;
    node->setFocus(Qt::OtherFocusReason);
  });
}

// ---- Actions -------------------------------------------------------------------------------------

void UnlockScreen::unlock() {
  if (anyBusy()) return;
  // Passed as typed: not trimmed, an empty text is not refused here.
  unawaited(this, discardResult(open(engine::copySecret(pwField_->edit()), enrollBio_)), QStringLiteral("unlock.open"));
}

void UnlockScreen::createVault() { unawaited(this, createVaultTask(), QStringLiteral("unlock.create")); }

void UnlockScreen::bioUnlock() { unawaited(this, bioUnlockTask(), QStringLiteral("unlock.biometric")); }

void UnlockScreen::chooseLocation() { unawaited(this, chooseLocationTask(), QStringLiteral("unlock.chooseLocation")); }

// Goes back to the loading mode first, which hides the cloud buttons while the decision is made
// again.
void UnlockScreen::retryCloud() {
  if (anyBusy()) return;
  mode_ = Mode::loading;
  rebuild();
  unawaited(this, determineMode(), QStringLiteral("unlock.determineMode"));
}

void UnlockScreen::switchToLocal() { unawaited(this, switchToLocalTask(), QStringLiteral("unlock.switchToLocal")); }

void UnlockScreen::forgotPassword() { unawaited(this, forgotPasswordTask(), QStringLiteral("unlock.forgotPassword")); }

// Changes only the wish; nothing is stored until open has succeeded with the password.
void UnlockScreen::toggleEnrollBio() {
  if (anyBusy() || !routeIsCurrent()) return;
  enrollBio_ = !enrollBio_;
  rebuild();
}

// ---- Mode and location ---------------------------------------------------------------------------

QCoro::Task<> UnlockScreen::determineMode() {
  // Tells after a wait whether the screen is still there, so that a mode is set only on a living
  // one.
  const engine::Guard guard(this);
  const auto& hooks = securityHooks().unlock;
  bool failed = false;
  try {
    bool icloudChannel = false;
    // The cloud is asked first, since a vault kept there cannot be judged by a local folder while
    // the cloud is missing. Both hooks are optional: without the first the channel counts as
    // local, and without the second a cloud channel counts as unavailable.
    if (hooks.syncChannelIsICloud) icloudChannel = co_await callHook(hooks.syncChannelIsICloud, "syncChannelIsICloud");
    if (icloudChannel) {
      std::optional<QString> icloud;
      if (hooks.icloudDir) icloud = co_await callHook(hooks.icloudDir, "icloudDir");
      if (!guard) co_return;
      if (!icloud) {
        mode_ = Mode::cloudUnavailable;
        rebuild();
        co_return;
      }
    }
    const std::optional<QString> dir = co_await callHook(services_.currentVaultDir, "currentVaultDir");
    if (!guard) co_return;
    if (!dir) {
      mode_ = Mode::needDir;
      rebuild();
      co_return;
    }
    const bool exists = co_await vaultFileExists(*dir);
    if (!guard) co_return;
    // The folder is stored before the mode, because both the unlock and the create mode work on
    // dir_ and their actions return at once when it is empty.
    dir_ = *dir;
    mode_ = exists ? Mode::unlock : Mode::create;
    rebuild();
    // Starts the probe as soon as creating is possible, so that it can run while the user types
    // the new password.
    if (!exists) probeKdf();
  } catch (...) {
    failed = true;
  }
  if (failed && guard) {
    // Whatever failed, asking for a folder is the one mode that needs no knowledge about the
    // present one.
    mode_ = Mode::needDir;
    rebuild();
  }
}

// Repeats only the last step of determineMode, for the folder already chosen. It leaves the busy
// flags to the caller: createVaultTask keeps busy_ set until this has ended.
QCoro::Task<> UnlockScreen::redecideFromFolder() {
  if (!dir_) co_return;
  const engine::Guard guard(this);
  const QString dir = *dir_;
  bool exists = false;
  bool failed = false;
  try {
    exists = co_await vaultFileExists(dir);
  } catch (...) {
    failed = true;
  }
  if (!guard) co_return;
  // A folder that cannot be tested is no folder to create in.
  mode_ = failed ? Mode::needDir : (exists ? Mode::unlock : Mode::create);
  rebuild();
}

// Starts the probe at most once and gives every caller the same future. A known tier gives a ready
// future instead; after a failed probe the old future stays valid, so no second one is started.
engine::Future<void> UnlockScreen::probeKdf() {
  if (kdfTier_) return engine::makeReadyFuture();
  if (!kdfProbe_.isValid()) kdfProbe_ = engine::toFuture(kdfProbeTask());
  return kdfProbe_;
}

// Its result is not returned but left in kdfTier_, and failures end here. Whoever waits for the
// future must therefore look at kdfTier_ afterwards to learn whether there was an answer.
QCoro::Task<> UnlockScreen::kdfProbeTask() {
  const engine::Guard guard(this);
  try {
    const auto probe = callHook(services_.kdfRecommend, "kdfRecommend");
    const KdfRecommendation recommendation = co_await probe;
    if (guard) kdfTier_ = recommendation.tier;
  } catch (...) {
    // A failed probe is not repeated; the creation then uses tier 1.
  }
}

QCoro::Task<> UnlockScreen::chooseLocationTask() {
  if (!locationSourceCurrent() || anyBusy()) co_return;
  // Kept to see at the end whether the mode changed while the picker was open; the focus goes back
  // to the button only if it did not.
  const Mode remembered = mode_;
  locationBusy_ = true;
  rebuild();

  const engine::Guard guard(this);
  const QPointer<UnlockScreen> self(this);
  // Uses a QPointer, as the picker may ask after the screen has been deleted.
  const std::function<bool()> isCurrent = [self] { return self && self->locationSourceCurrent(); };
  bool restoreFocus = true;
  std::exception_ptr failure;
  try {
    const QString title = texts().chooseStorageLocation();
    // g++ 12 destroys the temporaries of a co_await expression twice: the
    // task is built in a statement of its own.
    auto pick = runOrSnack(
        this,
        [title, isCurrent, pick = services_.pickVaultDir] { return callHook(pick, "pickVaultDir", title, isCurrent); },
        texts().vaultFolderAccessFailed(), isCurrent);
    const auto picked = co_await std::move(pick);
    // Two levels of optional fold into one here: a call without a result and a picker that
    // returned no folder both leave the present state unchanged.
    const std::optional<QString> folder = picked ? *picked : std::nullopt;
    if (folder && guard) {
      const bool exists = co_await vaultFileExists(*folder);
      if (!guard) co_return;
      dir_ = *folder;
      mode_ = exists ? Mode::unlock : Mode::create;
      // An earlier message spoke of the previous folder and would mislead beside the new one.
      error_.reset();
      rebuild();
      if (!exists) probeKdf();
      restoreFocus = false;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (guard) {
    locationBusy_ = false;
    rebuild();
    if (restoreFocus && mode_ == remembered) restoreInputFocus(locationFocusTarget(), false);
  }
  // The failure is passed on only after the busy state is cleared, so the buttons do not stay
  // disabled.
  if (failure) std::rethrow_exception(failure);
}

// Asks the hook to move to local storage and, once it has committed, decides the mode again. The
// hook is copied at the start, so the call does not depend on the registry staying unchanged.
QCoro::Task<> UnlockScreen::switchToLocalTask() {
  const auto hook = securityHooks().unlock.switchToLocal;
  if (!hook || anyBusy() || mode_ != Mode::cloudUnavailable || !routeIsCurrent()) co_return;
  switchBusy_ = true;
  rebuild();
  const engine::Guard guard(this);
  const QPointer<UnlockScreen> self(this);
  std::exception_ptr failure;
  try {
    const std::function<bool()> stillCurrent = [self] { return self && self->mode_ == Mode::cloudUnavailable; };
    const auto switching = callHook(hook, "switchToLocal", static_cast<QWidget*>(this), stillCurrent);
    const bool committed = co_await switching;
    if (committed && guard) {
      mode_ = Mode::loading;
      rebuild();
      // Runs while switchBusy_ is still set. That works because determineMode makes no busy test
      // of its own; retryCloud, which does, could not be used here.
      co_await determineMode();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (guard) {
    switchBusy_ = false;
    rebuild();
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- Opening, creating, entering ------------------------------------------------------------------

void UnlockScreen::finishOpen() {
  // The common end of open for a screen that is still there. During a biometric unlock the focus
  // is left to bioUnlockTask, which chooses between button and field; otherwise the password field
  // gets it, and only when there is an error.
  busy_ = false;
  cloudPreparing_ = false;
  rebuild();
  if (!bioBusy_) restoreInputFocus(pwField_->edit(), true);
}

// Opens the vault in dir_ and enters it; true means entered. Failures become a message on the
// screen instead of an exception. Only busy_ is tested, not the other busy flags, because a
// biometric unlock calls this while bioBusy_ is set. A missing folder or an open already running
// returns false without changing anything.
QCoro::Task<bool> UnlockScreen::open(engine::SecretText password, bool enrollBio) {
  // Taken before the first wait. If the number differs once the vault is open, a system lock was
  // accepted meanwhile and the vault must not be shown.
  const std::int64_t gen = systemLockGen();
  if (!dir_ || busy_) co_return false;
  busy_ = true;
  error_.reset();
  cloudPreparing_ = false;
  cloudPending_ = false;
  rebuild();
  // Assumed pending until the file is known to be local. A prepareUnlock that throws is thereby
  // reported as a cloud file still to come, not as a wrong password, and bioUnlockSteps does not
  // offer to drop the stored password.
  cloudPending_ = true;

  const engine::Guard guard(this);
  const QPointer<UnlockScreen> self(this);
  const QString dir = *dir_;
  std::exception_ptr failure;
  try {
    const auto& hooks = securityHooks().unlock;
    const std::function<bool()> mounted = [self] { return !self.isNull(); };
    const std::function<void()> downloadStarted = [self] {
      if (!self) return;
      self->cloudPreparing_ = true;
      self->rebuild();
    };
    const QString vaultFile = dir + QLatin1Char('/') + kVaultFileName;
    bool local = true;
    if (hooks.prepareUnlock) {
      const auto preparing = callHook(hooks.prepareUnlock, "prepareUnlock", vaultFile, mounted, downloadStarted);
      local = co_await preparing;
    } else {
      local = mounted();  // a plain local folder: the file is local
    }
    if (!local) {
      // This is a file that is not here yet, not a failed attempt: failures_ stays as it is, so
      // nothing shakes, and cloudPending_ stays true for bioUnlockSteps.
      if (guard) {
        error_ = texts().cloudUnlockPending();
        finishOpen();
      }
      co_return false;
    }
    if (!guard) co_return false;
    cloudPending_ = false;
    cloudPreparing_ = false;
    rebuild();

    auto& clock = engine::Clock::instance();
    const auto prepareStart = clock.now();
    const UnlockServices services = services_;                 // the screen may go while the vault opens
    auto idRequest = callHook(services.deviceId, "deviceId");  // both requests run at the same time
    auto stateDirRequest = callHook(services.localStateDir, "localStateDir");
    const std::int64_t id = co_await idRequest;
    const QString stateDir = co_await stateDirRequest;
    const auto prepareMs = (clock.now() - prepareStart).count();
    const auto vaultStart = clock.now();
    // The same hook opens and creates: an empty tier stands here for an existing vault, while
    // createVaultTask passes a number.
    const auto opening = callHook(services.openVault, "openVault", dir, password.text(), static_cast<std::uint64_t>(id),
                                  stateDir, std::nullopt);
    std::shared_ptr<AppVault> vault = co_await opening;
    const auto vaultMs = (clock.now() - vaultStart).count();
    Diag::log(QStringLiteral("unlock timing prepare=%1ms vault=%2ms").arg(prepareMs).arg(vaultMs), std::nullopt,
              std::nullopt, QStringLiteral("INFO"));

    // Stored only now that the password has opened the vault, so a mistyped one does not reach the
    // keychain. It also comes before the lock test below, which thereby covers the time this write
    // takes.
    if (enrollBio) {
      try {
        const auto keychain = engine::Keychain::instance();
        const auto writing = keychain->write(kVaultMasterPasswordKey, password.text());
        co_await writing;
      } catch (...) {
        // Biometric unlock simply stays off.
      }
    }
    password.wipe();

    if (guard && systemLockGen() == gen) {
      enter(vault, dir);
      // Tested again because enter replaces the route and may take this screen with it.
      if (guard) finishOpen();
      co_return true;
    }
    // The screen went away, or a system lock was accepted while the open ran.
    auto closing = closeQuietly(std::move(vault));
    co_await std::move(closing);
    if (guard) finishOpen();
    co_return false;
  } catch (...) {
    failure = std::current_exception();
  }
  password.wipe();

  const QString text = detail::failureText(failure);
  qCDebug(lcUnlock) << "vault open failed:" << text;
  if (!guard) co_return false;
  // Two signs point to the cloud: the flag, still set if preparing failed, and the core's text, if
  // the file turned out not to be downloaded during the open. With neither, as when a local vault
  // refuses the password, the general unlock error is shown.
  cloudPending_ = cloudPending_ || text.contains(QStringLiteral("cloud file is not downloaded"));
  error_ = cloudPending_ ? texts().cloudUnlockPending() : texts().unlockError();
  ++failures_;
  rebuild();
  finishOpen();
  co_return false;
}

// Checks the two entries, makes the vault in dir_ and enters it. The busy state is held from the
// start of the work until the folder has been looked at again, so no second creation can begin in
// between.
QCoro::Task<> UnlockScreen::createVaultTask() {
  if (anyBusy()) co_return;
  const std::int64_t gen = systemLockGen();
  if (!dir_) co_return;
  engine::SecretText password = engine::copySecret(pwField_->edit());
  if (password.isEmpty()) {
    error_ = texts().passwordRequired();
    rebuild();
    co_return;
  }
  // Compared exactly as typed; a trailing space in one field counts as a difference.
  if (confirmField_->edit()->text() != password.text()) {
    password.wipe();
    error_ = texts().passwordMismatch();
    rebuild();
    co_return;
  }
  busy_ = true;
  error_.reset();
  rebuild();

  const engine::Guard guard(this);
  const QString dir = *dir_;
  const UnlockServices services = services_;  // the screen may go while the vault is made
  std::shared_ptr<AppVault> vault;
  bool entered = false;
  bool failed = false;
  try {
    // Waits only for a probe that has been started and has not delivered. Without a probe,
    // creation goes on at once.
    if (!kdfTier_ && kdfProbe_.isValid()) {
      try {
        const auto waiting = engine::withTimeout(kdfProbe_, kProbeWait);
        co_await waiting;
      } catch (const engine::TimeoutException&) {
        // Not an error: the probe keeps running and tier 1 is used.
      }
      if (!guard) co_return;
    }
    const std::uint32_t tier = kdfTier_.value_or(1);
    auto idRequest = callHook(services.deviceId, "deviceId");  // both requests run at the same time
    auto stateDirRequest = callHook(services.localStateDir, "localStateDir");
    const std::int64_t id = co_await idRequest;
    const QString stateDir = co_await stateDirRequest;
    const auto creating =
        callHook(services.openVault, "openVault", dir, password.text(), static_cast<std::uint64_t>(id), stateDir, tier);
    vault = co_await creating;
    password.wipe();

    // First of two tests for a lock. If one came in, the keychain and the settings stay untouched
    // and the vault is closed below.
    if (guard && systemLockGen() == gen) {
      // A copy stored for an earlier vault would not open this one.
      try {
        const auto keychain = engine::Keychain::instance();
        const auto removing = keychain->remove(kVaultMasterPasswordKey);
        co_await removing;
      } catch (...) {
        // A stale copy only fails a later biometric unlock, which then offers to turn it off.
      }
      if (guard) {
        // A colour waiting to be applied goes into the settings before the shell is built. It is
        // cleared even when no settings controller is in scope, so it is not applied to a later
        // vault.
        const auto accent = services.pendingAccentColor();
        if (accent) {
          if (auto* settings = engine::Scope<SettingsController>::of(this)) {
            co_await settings->setAccentColor(static_cast<qint64>(*accent));
          }
          services.clearPendingAccentColor();
        }
        // Tested a second time, because removing the stored password and saving the colour both
        // wait, and a lock may have come in during either.
        if (guard && systemLockGen() == gen) {
          enter(vault, dir);
          vault.reset();  // the shell owns it now
          entered = true;
        }
      }
    }
  } catch (...) {
    // Only noted here: C++ does not allow co_await inside a handler, and both closing the vault
    // and looking at the folder again have to wait.
    failed = true;
  }
  password.wipe();
  // A vault still held here was not handed over, for instance because of a lock, a vanished screen
  // or a failure after it was made.
  if (vault) {
    auto closing = closeQuietly(std::exchange(vault, nullptr));
    co_await std::move(closing);
  }
  if (!guard) co_return;
  if (failed) error_ = texts().unlockError();
  // Whatever went wrong, the folder may hold a vault now: decide the mode
  // again from the folder before another action can start, so that a second
  // Create never reaches a folder that already holds a vault.
  if (!entered) co_await redecideFromFolder();
  if (!guard) co_return;
  busy_ = false;
  rebuild();
  // The focus follows the mode just decided: if the failed attempt left a vault in the folder, the
  // screen now unlocks and the password field gets it, otherwise the confirmation field.
  restoreInputFocus(mode_ == Mode::create ? confirmField_->edit() : pwField_->edit(), true);
}

// Hands an open vault to the session and puts the shell in place of this screen. Callers must have
// tested the screen and the lock generation directly before; nothing here waits, so that test
// stays valid to the end. Afterwards the screen may be on its way out.
void UnlockScreen::enter(const std::shared_ptr<AppVault>& vault, const QString& dir) {
  engine::clearSecretField(pwField_->edit());
  engine::clearSecretField(confirmField_->edit());
  if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();

  appUnlocked().setValue(true);
  // Set before noteLogDamage starts, which compares the session's vault with its own and would
  // otherwise drop its result.
  appVault() = vault;
  unawaited(nullptr, noteLogDamage(vault), QStringLiteral("unlock.logDamage"));
  // Failures of the listeners come back as a list and are reported one by one; they do not keep
  // the vault from being shown.
  for (const std::exception_ptr& failure : announceVaultOpened({vault, dir, this}))
    engine::reportFailure(QStringLiteral("unlock.vaultOpened"), failure);

  auto* route = engine::Route::of(this);
  auto* navigator = route ? route->navigator() : nullptr;
  QWidget* shell = services_.vaultShell(vault);
  if (navigator && shell) {
    // With another route on top, pushReplacement would act on that one; replace names this
    // screen's own route instead.
    if (route->isCurrent()) {
      navigator->pushReplacement(engine::fadeThrough(shell));
    } else {
      navigator->replace(route, engine::fadeThrough(shell));
    }
  } else {
    // Deleting a null shell does nothing, so this covers both a missing shell and a missing
    // navigator.
    delete shell;
    Diag::log(QStringLiteral("unlock: entered a vault without a shell to show it"));
  }

  authSheetEnd();
  emit entered();
}

// ---- Biometrics -------------------------------------------------------------------------------------

QCoro::Task<> UnlockScreen::checkBio() {
  const engine::Guard guard(this);
  co_await detectBioKind();
  const bool available = co_await orlimar::biometricAvailable();
  bool held = false;
  // Asked only when biometrics are available. A password stored earlier on a device without a
  // usable sensor thus counts as not stored, and the button stays hidden.
  if (available) held = co_await biometricPasswordStored();
  if (!guard) co_return;
  bioAvailable_ = available;
  bioStored_ = held;
  rebuild();
  if (held) co_return;  // leave focus alone so the biometric button can be used
  const QPointer<UnlockScreen> self(this);
  engine::FrameScheduler::instance().addPostFrameCallback([self] {
    if (!self || !self->routeIsCurrent()) return;
    if (self->pwField_->isVisibleTo(self) && !self->anyBusy()) {
      self->pwField_->edit()->setFocus(Qt::OtherFocusReason);
    } else {
      self->focusPasswordWhenShown_ = true;  // the mode is not decided yet
    }
  });
}

// The steps of a biometric unlock: prompt, read the stored password, open with it, and on failure
// offer to drop it. bioUnlockTask wraps them and takes care of the busy state and of exceptions.
// The generation comes from there, so that a lock during the prompt counts too.
QCoro::Task<> UnlockScreen::bioUnlockSteps(std::int64_t gen) {
  const engine::Guard guard(this);
  authSheetBegin();
  bool recognised = false;
  try {
    const auto auth = LocalAuth::instance();
    const LocalAuthOptions options{.biometricOnly = false, .stickyAuth = false};
    const auto prompt = auth->authenticate(texts().unlockBiometric(), options);
    recognised = co_await prompt;
  } catch (...) {
    authSheetEnd();
    throw;
  }
  // A recognition that a system lock has overtaken is worth nothing: the stored password is not
  // even read.
  if (!recognised || !guard || systemLockGen() != gen) {
    authSheetEnd();
    co_return;
  }
  const auto keychain = engine::Keychain::instance();
  const auto reading = keychain->read(kVaultMasterPasswordKey);
  std::optional<QString> stored = co_await reading;
  if (!guard || systemLockGen() != gen) {
    // The password has already been read, so it is wiped before leaving.
    if (stored) engine::wipeSecret(*stored);
    authSheetEnd();
    co_return;
  }
  if (!stored || stored->isEmpty()) {
    authSheetEnd();
    // Nothing usable is stored any more. The rebuild in bioUnlockTask then hides the button and
    // may offer enrolment again.
    bioStored_ = false;
    co_return;
  }
  engine::SecretText password(*stored);
  engine::wipeSecret(*stored);
  stored.reset();
  // Enrolment is off, as this password has just come from the keychain.
  auto opening = open(std::move(password), false);
  const bool opened = co_await std::move(opening);  // open wiped the password
  if (opened) co_return;                            // entering ended the sheet's quiet time
  authSheetEnd();
  // Only a failure that speaks against the stored password goes on to the question. A lock, a
  // cloud file still to come, a missing folder or, on the next line, a missing vault file explain
  // the failure otherwise, and dropping the password would then lose a good one.
  if (!guard || systemLockGen() != gen || cloudPending_ || !dir_) co_return;
  if (!co_await vaultFileExists(*dir_)) co_return;
  if (!guard) co_return;

  // The stored password did not open this vault: offer to turn it off.
  const auto ask = services_.confirm;
  const auto& t = texts();
  const UnlockConfirm question{t.bioCredStaleTitle(), t.bioCredStale(), t.bioCredStaleDrop(), t.cancel(),
                               UnlockConfirm::Icon::lockOff};
  const auto asking = ask(this, question);
  const std::optional<bool> answer = co_await asking;
  // A dialog closed without an answer counts as no and keeps the stored password.
  if (answer.value_or(false) && guard) {
    try {
      const auto removing = keychain->remove(kVaultMasterPasswordKey);
      co_await removing;
    } catch (...) {
      // A copy that stays fails the same way next time and is offered for removal again.
    }
    // Set even if the removal failed, so the button goes away for this screen; a later screen asks
    // the keychain again.
    if (guard) bioStored_ = false;
  }
}

QCoro::Task<> UnlockScreen::bioUnlockTask() {
  if (anyBusy() || !routeIsCurrent()) co_return;
  const std::int64_t gen = systemLockGen();
  bioBusy_ = true;
  error_.reset();
  rebuild();
  const engine::Guard guard(this);
  bool failed = false;
  try {
    co_await bioUnlockSteps(gen);
  } catch (...) {
    failed = true;
  }
  if (!guard) co_return;
  // Reached by failures of the prompt, the keychain or the later steps. A failed open does not
  // come this way, because open catches its own exceptions and has already set its message.
  if (failed) error_ = texts().unlockError();
  bioBusy_ = false;
  rebuild();
  // The target follows the outcome: the button while a password is still stored, the field once it
  // is gone. No error is required, so a cancelled prompt also gives the focus back.
  restoreInputFocus(bioStored_ ? static_cast<QWidget*>(bioButton_) : pwField_->edit(), false);
}

// Leaves the work to showRecoveryReset and takes over the open vault it returns. No vault means
// there is nothing to enter, and the screen stays as it was.
QCoro::Task<> UnlockScreen::forgotPasswordTask() {
  if (anyBusy() || !routeIsCurrent()) co_return;
  const std::int64_t gen = systemLockGen();
  if (!dir_) co_return;
  const engine::Guard guard(this);
  const QString dir = *dir_;
  auto resetting = showRecoveryReset(this, dir);
  std::shared_ptr<AppVault> vault = co_await std::move(resetting);
  if (!vault) co_return;
  // The same test as after open: if the screen has gone or a lock was accepted during the reset,
  // the vault is closed instead of shown.
  if (guard && systemLockGen() == gen) {
    enter(vault, dir);
  } else {
    auto closing = closeQuietly(std::move(vault));
    co_await std::move(closing);
  }
}

}  // namespace orlimar
