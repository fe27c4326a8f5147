/*
 * Leads the user through re-encrypting an open vault under a new password. rebuildFlow is a
 * coroutine that shows one dialog after another, each handing back its result through the route it
 * closes. The progress dialog turns the vault's event stream into a ring, a percentage and one
 * final result, where an empty result means failure. Success ends in the session's teardown,
 * failure leaves the session open. The page may vanish during a wait, so the flow holds it weakly
 * and checks it before using it again.
 */
#include "security/vault_rebuild.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "engine/ui/secret_text.h"
#include "l10n/app_localizations.h"
#include "l10n/texts.h"
#include "security/biometrics.h"
#include "security/password_dialogs.h"
#include "security/security_dialog_parts.h"
#include "security/security_hooks.h"
#include "security/unlock_widgets.h"
#include "shell/feedback/app_busy.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/feedback/feedback_support.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/frame/relock.h"
#include "shell/frame/root_view.h"
#include "session/session.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "shell/kit/kit_glyphs.h"
#include "vault/bridge/native_handles.h"
#include "vault/vault_folder.h"

namespace orlimar {

namespace {

QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent,
              Qt::Alignment align = Qt::AlignCenter) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  l->setAlignment(align);
  l->setWordWrap(true);
  QPalette palette = l->palette();
  palette.setColor(QPalette::WindowText, color);
  l->setPalette(palette);
  return l;
}

// Sync stops for the rebuild: the session's sync controller and the remote mirror.
void stopSync() {
  // The shared slot is emptied before dispose() runs, so whatever that call sets off finds no
  // controller. The mirror below is taken out in the same order.
  if (auto controller = std::exchange(appSyncController(), nullptr)) controller->dispose();
  auto mirror = appMirror();
  setAppMirror(nullptr);
  if (mirror) mirror->dispose();
}

QCoro::Task<> rebuildFlow(QPointer<QWidget> context, std::shared_ptr<AppVault> vault) {
  if (!context || blockLibraryOpIfBusy(context)) co_return;
  const AppLocalizations& t = texts();
  VaultConfirmOptions warn;
  warn.cancelLabel = t.cancel();
  warn.danger = true;
  const std::optional<bool> confirmed = co_await showVaultConfirm(context, t.rebuildConfirm(), glyphs::shieldLock(),
                                                                  t.rebuildWarnBody(), t.rebuildWarnTitle(), warn);
  // Only an explicit yes goes on; a warning closed without an answer gives nullopt, which counts
  // as no.
  if (!context || !confirmed.value_or(false)) co_return;

  VaultDialogOptions formOptions;
  formOptions.barrierDismissible = false;
  formOptions.name = QStringLiteral("rebuildFormRoute");
  std::optional<RebuildPasswords> passwords =
      co_await showVaultDialog<RebuildPasswords>(context, new RebuildPasswordForm, formOptions);
  if (!context || !passwords) {
    // The form may have been submitted although the page is gone by now. Nobody will take the
    // passwords then, so they are wiped before leaving.
    if (passwords) {
      engine::wipeSecret(passwords->current);
      engine::wipeSecret(passwords->next);
    }
    co_return;
  }

  // This comes after the last point where the user can back out, so a cancelled form leaves sync
  // running, and before the progress dialog, whose constructor already starts the rebuild.
  stopSync();
  VaultDialogOptions progressOptions;
  progressOptions.barrierDismissible = false;
  progressOptions.name = QStringLiteral("rebuildProgressRoute");
  auto* progress = new RebuildProgressDialog(vault, passwords->current, passwords->next);
  // Wiped now rather than at the end, because this coroutine's frame lives on through the whole
  // rebuild.
  engine::wipeSecret(passwords->current);
  engine::wipeSecret(passwords->next);
  const std::optional<RebuildEvent> finished =
      co_await showVaultDialog<RebuildEvent>(context, progress, progressOptions);

  // No result covers a rebuild call that threw, a stream that failed and a stream that ended
  // without a finished event.
  if (!finished) {
    std::optional<QString> dir;
    try {
      auto reading = savedVaultDir();
      dir = co_await std::move(reading);
    } catch (...) {
      // No saved folder: sync is not restarted, the failure is still shown.
      dir.reset();
    }
    if (!context) co_return;
    if (dir) {
      const auto restart = securityHooks().rebuild.restartSync;
      if (restart) restart(vault, *dir);
    }
    showVaultSnack(context, texts().rebuildFailed(), {.tone = VaultFeedbackTone::error});
    co_return;
  }
  if (!context) co_return;

  co_await showRebuildDone(context, *finished);
  // From here the session ends whether or not the page is still there.
  std::exception_ptr failure;
  // A failing teardown must not keep the unlock screen from appearing, so the error is held back
  // and thrown on only after that screen is shown.
  try {
    co_await relockTeardown();
  } catch (...) {
    failure = std::current_exception();
  }
  if (context) showUnlockScreenAfterReset();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// 3 of 4 gives 0.75, and 5 of 4 is cut to 1. The early return is needed for 0 of 0, which would
// divide into NaN, a value std::clamp passes through.
double rebuildProgress(const RebuildEvent& event) {
  if (event.total == 0) return 0;
  const double share = static_cast<double>(event.done) / static_cast<double>(event.total);
  return std::clamp(share, 0.0, 1.0);
}

// 0.426 reads 43%. Rounding reaches both ends early: 0.004 reads 0% and 0.996 reads 100%. The
// closing % sign survives because arg() replaces only a % followed by a digit.
QString rebuildPercentText(double progress) {
  return QStringLiteral("%1%").arg(static_cast<long long>(std::lround(progress * 100)));
}

// ---- RebuildPasswordForm ---------------------------------------------------------------------------

RebuildPasswordForm::RebuildPasswordForm(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("rebuildPasswordForm"));
  const AppLocalizations& t = texts();
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  column->addWidget(dialogTitleLabel(t.rebuildVault(), QString(), body));
  fields_ = new PasswordChangeFields(body);
  column->addWidget(fields_);
  auto* start = new VaultDialogButton(VaultDialogButton::Kind::solid, t.rebuildStart());
  start->setObjectName(QStringLiteral("rebuildStart"));
  start->setColor(P::danger());
  auto* cancelButton = new VaultDialogButton(VaultDialogButton::Kind::ghost, t.cancel());
  cancelButton->setObjectName(QStringLiteral("rebuildCancel"));
  column->addWidget(vaultDialogButtonBar(start, cancelButton, 12));
  connect(start, &QAbstractButton::clicked, this, &RebuildPasswordForm::submit);
  connect(cancelButton, &QAbstractButton::clicked, this, &RebuildPasswordForm::cancel);
  // The button and the fields' own signal both lead to submit(), which therefore guards itself
  // with submitted_.
  connect(fields_, &PasswordChangeFields::submitted, this, &RebuildPasswordForm::submit);

  auto* card = vaultCard(P::danger(), body);
  // Escape goes through cancel() instead of straight to the route, so it has no effect once the
  // form is submitted.
  fillWithEscapeScope(this, card, [this] { cancel(); });
  markInitialFocus(fields_->current()->edit());
}

// Covers a form that goes away unsubmitted. fields_ is still alive here, as QWidget's destructor
// deletes the children only after this body.
RebuildPasswordForm::~RebuildPasswordForm() { fields_->clear(); }

// Validation comes before submitted_ is set, so a rejected entry leaves the form open for another
// try. Afterwards submit() and cancel() both return early, and the route gets one result only. The
// passwords are copied out before clear() empties the fields.
void RebuildPasswordForm::submit() {
  if (submitted_) return;
  if (!fields_->validate()) return;
  submitted_ = true;
  fields_->setFieldsEnabled(false);
  const engine::SecretText current = engine::copySecret(fields_->current()->edit());
  const engine::SecretText next = engine::copySecret(fields_->next()->edit());
  fields_->clear();
  closeDialogRoute(this, RebuildPasswords{current.text(), next.text()});
}

void RebuildPasswordForm::cancel() {
  if (submitted_) return;
  closeDialogRoute(this, {});
}

// ---- RebuildRing -----------------------------------------------------------------------------------

RebuildRing::RebuildRing(QWidget* parent) : QWidget(parent), spinner_(new CircularSpinner(56, 3, this)) {
  setObjectName(QStringLiteral("rebuildRing"));
  setFixedSize(56, 56);
  spinner_->setGeometry(rect());
}

// The spinner child shows while the progress is 0; above that it is hidden and paintEvent draws
// the ring instead.
void RebuildRing::setProgress(double progress) {
  progress_ = progress;
  spinner_->setVisible(progress_ <= 0);
  update();
}

void RebuildRing::paintEvent(QPaintEvent*) {
  if (progress_ <= 0) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Half the 3-wide pen is taken off each side, so the stroke is not cut at the widget's edge: the
  // 56 square holds a circle 53 across.
  const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
  QColor track = P::brass();
  track.setAlphaF(0.18);
  painter.setPen(QPen(track, 3));
  painter.drawEllipse(r);
  QPen pen(P::brass(), 3);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  // QPainter counts in sixteenths of a degree, anticlockwise from three o'clock. The arc starts at
  // the top, 90 × 16, and the minus sign turns it clockwise: 0.25 spans -1440, a quarter turn.
  painter.drawArc(r, 90 * 16, -static_cast<int>(std::lround(progress_ * 360 * 16)));
}

// ---- RebuildProgressDialog -----------------------------------------------------------------------------

RebuildProgressDialog::RebuildProgressDialog(std::shared_ptr<AppVault> vault, QString current, QString next,
                                             QWidget* parent)
    : QWidget(parent), vault_(std::move(vault)), current_(current), next_(next) {
  setObjectName(QStringLiteral("rebuildProgressDialog"));
  const AppLocalizations& t = texts();
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 8, 0, 8);
  column->setSpacing(14);
  ring_ = new RebuildRing(body);
  column->addWidget(ring_, 0, Qt::AlignHCenter);
  const TextStyle title = brandText(18);
  column->addWidget(label(t.rebuildInProgress(), title.font, title.color, body));
  percent_ = label(QString(), monoFont(15, 500), P::brass(), body);
  percent_->setObjectName(QStringLiteral("rebuildPercent"));
  percent_->hide();
  column->addWidget(percent_);
  column->addWidget(label(t.rebuildKeepOpen(), baseFont(12.5), P::mist(), body));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(vaultCard(P::accent(), body));
  // Keep this last: a QCoro task starts at once, so run() executes inside this constructor, and
  // its callbacks use ring_ and percent_.
  engine::spawn(this, run(), QStringLiteral("vault rebuild"));
}

RebuildProgressDialog::~RebuildProgressDialog() { subscription_.cancel(); }

void RebuildProgressDialog::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!guardAdded_) {
    // The constructor is too early for this, as the dialog has no route yet. guardAdded_ keeps a
    // later show from adding a second guard.
    if (engine::Route* route = engine::Route::of(this)) {
      // Nothing closes it but the end of the rebuild.
      route->addPopGuard([] { return engine::makeReadyFuture(false); }, this);
      guardAdded_ = true;
    }
  }
  // The outer optional says that a close is waiting, the inner one holds its result, empty for a
  // failure. It is reset before close() runs, since close() may fill it again.
  if (pendingResult_) close(*std::exchange(pendingResult_, std::nullopt));
}

// The subscription is cancelled first, so the end of the stream after a finished event cannot
// close the dialog again with an empty result. Without a route the result waits in pendingResult_
// for showEvent, as when rebuild() throws during construction.
void RebuildProgressDialog::close(std::optional<RebuildEvent> result) {
  subscription_.cancel();
  if (!engine::Route::of(this)) {
    pendingResult_ = result;
    return;
  }
  // An empty optional has to become an empty RouteResult, which rebuildFlow then receives as no
  // event.
  closeDialogRoute(this, result ? engine::RouteResult(*result) : engine::RouteResult());
}

// Nothing is awaited here: the coroutine subscribes and ends, and from then on the stream's
// callbacks drive the dialog. They hold it through a QPointer, so a call after its deletion does
// nothing.
QCoro::Task<> RebuildProgressDialog::run() {
  engine::EventStream<RebuildEvent> events;
  try {
    events = vault_->rebuild(current_.text(), next_.text());
  } catch (...) {  // closing without a result tells the caller it failed
    close(std::nullopt);
    co_return;
  }
  current_.wipe();
  next_.wipe();
  QPointer<RebuildProgressDialog> self(this);
  subscription_ = events.listen(
      [self](const RebuildEvent& event) {
        if (!self) return;
        if (event.finished) {
          self->close(event);
          return;
        }
        self->progress_ = rebuildProgress(event);
        self->ring_->setProgress(self->progress_);
        self->percent_->setVisible(self->progress_ > 0);
        if (self->progress_ > 0) self->percent_->setText(rebuildPercentText(self->progress_));
      },
      [self](std::exception_ptr) {
        if (self) self->close(std::nullopt);
      },
      [self] {
        if (self) self->close(std::nullopt);  // ended without a finished event
      });
}

// ---- The done sheet ------------------------------------------------------------------------------------

namespace {

class RebuildDoneSheet final : public QWidget {
 public:
  explicit RebuildDoneSheet(const RebuildEvent& finished) {
    setObjectName(QStringLiteral("rebuildDoneSheet"));
    const AppLocalizations& t = texts();
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* icon = new QWidget(body);
    icon->setFixedSize(40, 40);
    icon->installEventFilter(this);
    icon_ = icon;
    column->addWidget(icon, 0, Qt::AlignHCenter);
    column->addWidget(dialogTitleLabel(t.rebuildDoneTitle(), QString(), body));
    // The count is unsigned. Above 9223372036854775807, the largest qint64, a plain cast would no
    // longer keep the value, so it stops there.
    const qint64 count = finished.reencrypted > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())
                             ? std::numeric_limits<qint64>::max()
                             : static_cast<qint64>(finished.reencrypted);
    auto* countLabel = label(t.rebuildDoneCount(count), baseFont(13, 500), P::brass(), body);
    countLabel->setObjectName(QStringLiteral("rebuildDoneCount"));
    column->addWidget(countLabel);
    column->addWidget(label(t.rebuildDoneBody(), baseFont(13.5), P::text(), body, Qt::AlignLeft));
    auto* ack = new VaultDialogButton(VaultDialogButton::Kind::solid, t.rebuildDoneAck(), body);
    ack->setObjectName(QStringLiteral("rebuildDoneAck"));
    column->addSpacing(4);
    column->addWidget(ack);
    connect(ack, &QAbstractButton::clicked, this, [this] { closeDialogRoute(this, true); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(vaultCard(P::accent(), body));
    markInitialFocus(ack);
  }

 protected:
  // Draws the glyph on a plain QWidget, without a subclass for it. Qt allows painting on a widget
  // only during its paint event, which is when this filter runs; returning true ends the handling
  // there.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == icon_ && event->type() == QEvent::Paint) {
      QPainter painter(icon_);
      painter.setRenderHint(QPainter::Antialiasing);
      glyphs::shieldLock().paint(painter, QRectF(icon_->rect()), P::brass());
      return true;
    }
    return QWidget::eventFilter(watched, event);
  }

 private:
  QWidget* icon_ = nullptr;
};

}  // namespace

// The sheet's result is dropped, so callers learn only that it has closed.
engine::Future<void> showRebuildDone(QWidget* context, const RebuildEvent& finished) {
  VaultDialogOptions options;
  options.barrierDismissible = false;
  options.name = QStringLiteral("rebuildDoneRoute");
  return showVaultDialog(context, new RebuildDoneSheet(finished), options)
      .then(nullptr, [](const engine::Future<engine::RouteResult>&) {});
}

engine::Future<void> runRebuildFlow(QWidget* context, std::shared_ptr<AppVault> vault) {
  return engine::toFuture(rebuildFlow(QPointer<QWidget>(context), std::move(vault)));
}

// ---- RebuildSettingTile ------------------------------------------------------------------------------------

RebuildSettingTile::RebuildSettingTile(std::shared_ptr<AppVault> vault, QWidget* parent)
    : QAbstractButton(parent), vault_(std::move(vault)) {
  setObjectName(QStringLiteral("rebuildSettingTile"));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setText(texts().rebuildVault());
  setAccessibleDescription(texts().rebuildVaultSubtitle());
  connect(this, &QAbstractButton::clicked, this, [this] {
    // The lambda captures nothing on purpose: a coroutine copies its parameters into its frame,
    // while captures would stay in the temporary lambda, which is gone after this statement.
    engine::spawn(
        this,
        [](QPointer<QWidget> self, std::shared_ptr<AppVault> vault) -> QCoro::Task<> {
          co_await runRebuildFlow(self, std::move(vault));
        }(this, vault_),
        QStringLiteral("rebuild flow"));
  });
  // paintEvent reads the colours afresh each time, so a repaint is enough to follow a theme
  // change.
  themeSub_ = P::listen([this] { update(); });
}

RebuildSettingTile::~RebuildSettingTile() = default;

QSize RebuildSettingTile::sizeHint() const { return QSize(360, 64); }

void RebuildSettingTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (underMouse() || hasFocus()) {
    QColor hover = P::text();
    hover.setAlphaF(0.05);
    painter.fillRect(rect(), hover);
  }
  // Laid out as the settings rows above it.
  const double h = height();
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  glyphs::refresh().paint(painter, settingsRowIconRect(width(), h / 2, rtl), P::danger());
  const double textLeft = settingsRowTextLeft();
  const double textWidth = width() - textLeft - settingsRowChevronRoom();
  // Flips a rectangle for right-to-left layouts: in a 360-wide row, one from 56 to 316 moves to 44
  // to 304. The icon and chevron helpers are given rtl themselves and need no flip.
  const auto mirror = [&](QRectF r) {
    if (rtl) r.moveLeft(width() - r.right());
    return r;
  };
  const int align = (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
  painter.setPen(P::text());
  painter.setFont(settingsRowTitleFont());
  // In a row 64 high the title takes 11 to 33 and the subtitle 33 to 53, so the two meet without
  // overlapping.
  painter.drawText(mirror(QRectF(textLeft, h / 2 - 21, textWidth, 22)), align, texts().rebuildVault());
  painter.setPen(P::mist());
  painter.setFont(settingsRowSubtitleFont());
  // The subtitle font must be set before this, because fontMetrics() measures with the painter's
  // current font and the cut would otherwise be made for the title's.
  painter.drawText(
      mirror(QRectF(textLeft, h / 2 + 1, textWidth, 20)), align,
      painter.fontMetrics().elidedText(texts().rebuildVaultSubtitle(), Qt::ElideRight, static_cast<int>(textWidth)));
  glyphs::rowChevron().paint(painter, settingsRowChevronRect(width(), h / 2, rtl), P::mist());
}

}  // namespace orlimar
