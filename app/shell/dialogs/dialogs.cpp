/*
 * Shows dialogs as routes on a navigator and asks yes-or-no questions with them. A page widget
 * fills the route, places the content in its middle or at its bottom and turns taps beside it into
 * polite pops, while the route paints a blurred picture of what lies beneath in the frosted style.
 * The confirmation is a coroutine on top of this: it checks the calling view's source, builds the
 * dialog, binds it to its route from the route callback and awaits the result. Inside the dialog a
 * few flags (saving, held choice, failed choice, closed) decide what is shown, and rebuild() must
 * follow a change to the first three. The last function stands apart and redirects Qt's user
 * settings to a temporary folder.
 */
#include "shell/dialogs/dialogs.h"

#include "engine/async/frame_scheduler.h"
#include "engine/async/spawn.h"
#include "engine/ui/motion.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/feedback/action_feedback.h"
#include "shell/kit/backdrop_blur.h"
#include "shell/kit/kit_paint.h"
#include "shell/feedback/menu_actions.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"

#include <QCoro/QCoroTask>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orlimar {

using engine::Navigator;
using engine::Route;
using engine::RouteResult;
using kitpaint::FontSpec;
using kitpaint::ThemedText;
using kitpaint::withOpacity;

// Call this while the content is being built, before its page is made: the page constructor looks
// for the property when the content no longer knows its focus widget.
void markInitialFocus(QWidget* widget) {
  widget->setProperty(kInitialFocusProperty, true);
  widget->setFocus();
}

// ---- VaultDialogPage ------------------------------------------------------------------------

VaultDialogPage::VaultDialogPage(QWidget* content, bool fromBottom, QWidget* parent)
    : QWidget(parent), content_(content), fromBottom_(fromBottom) {
  setObjectName(QStringLiteral("VaultDialogPage"));
  // The page paints nothing itself, so what the route paints behind it stays visible around the
  // content.
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  // Cards inside size themselves from this page.
  setProperty(kCardRoomProperty, true);
  // The content's choice of focus becomes the page's (the route focuses it).
  // A wrapper around the content may have lost it; the widget marked as the
  // initial focus stands in.
  QWidget* focus = content_->focusWidget();
  // The focus widget is read before setParent(), which can clear it. The search covers descendants
  // of the content, not the content itself, and the first marked widget found wins.
  if (!focus) {
    for (QWidget* w : content_->findChildren<QWidget*>())
      if (w->property(kInitialFocusProperty).toBool()) {
        focus = w;
        break;
      }
  }
  content_->setParent(this);
  // setParent() hides a widget, so the content has to be shown again explicitly.
  content_->show();
  if (focus) focus->setFocus();
}

// Takes the content's hinted width, then the height it wants at that width. On an 800 × 600 page,
// a content hinting 400 wide and needing 240 of height gets x = 200 and y = 180 when centred, or y
// = 360 from the bottom.
QRect VaultDialogPage::contentRect() const {
  const QSize room = size();
  QWidget* c = content_;
  const QSize hint = c->sizeHint();
  const int maxWidth = std::min(room.width(), c->maximumWidth());
  // The minimum is itself capped at maxWidth, because std::clamp needs its lower bound not to
  // exceed its upper one; a page narrower than the content's minimum width therefore wins over
  // that minimum.
  const int width =
      std::clamp(hint.isValid() ? hint.width() : maxWidth, std::min(c->minimumWidth(), maxWidth), maxWidth);
  int height = c->hasHeightForWidth() ? c->heightForWidth(width) : -1;
  // A negative height means the content has no height for this width, so the hint's height serves
  // instead; the clamp below turns an invalid hint of -1 into 0.
  if (height < 0) height = hint.height();
  height = std::clamp(height, 0, std::min(room.height(), c->maximumHeight()));
  const int x = (room.width() - width) / 2;
  const int y = fromBottom_ ? room.height() - height : (room.height() - height) / 2;
  return QRect(x, y, width, height);
}

void VaultDialogPage::place() {
  const QRect r = contentRect();
  if (content_->geometry() != r) content_->setGeometry(r);
}

// The page has no layout of its own, so Qt sends it a LayoutRequest when the content calls
// updateGeometry(). This is how a dialog that grows or shrinks while open is placed again.
bool VaultDialogPage::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) place();
  return QWidget::event(event);
}

void VaultDialogPage::resizeEvent(QResizeEvent*) { place(); }

void VaultDialogPage::mousePressEvent(QMouseEvent* event) {
  // Only presses that nothing in the content took get here: they are on the
  // barrier.
  pressed_ = event->button() == Qt::LeftButton;
  // An ignored mouse event would travel on to the parent widget; accepting it ends it at the
  // barrier.
  event->accept();
}

// A tap needs the left button pressed on the page and released within it but outside the content.
// It closes through maybePop(), so the route's pop guards can still refuse, and only while this
// route is the current one.
void VaultDialogPage::mouseReleaseEvent(QMouseEvent* event) {
  const bool tap = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
                   !content_->geometry().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  Route* route = Route::of(this);
  if (tap && route && route->barrierDismissible() && route->isCurrent()) route->navigator()->maybePop();
}

// ---- VaultDialogRoute ----------------------------------------------------------------------------

namespace {

engine::DialogRouteOptions routeOptions(const VaultDialogOptions& options) {
  engine::DialogRouteOptions o;
  o.name = options.name;
  o.barrierDismissible = options.barrierDismissible;
  o.barrierColor = QColor::fromRgbF(0, 0, 0, 0.45f);
  o.fromBottom = options.fromBottom;
  o.duration = std::chrono::milliseconds(240);
  return o;
}

// The backdrop is blurred at a quarter of the window's size with sigma 16
// (in logical pixels).
constexpr double kBackdropScale = 4;
constexpr double kBackdropSigma = 16;

}  // namespace

VaultDialogRoute::VaultDialogRoute(VaultDialogPage* page, const VaultDialogOptions& options)
    : engine::DialogRoute(page, routeOptions(options)) {
  QObject::connect(this, &Route::currentChanged, this, [this](bool current) {
    // What lay beneath may have changed while this dialog was covered.
    if (current) invalidateBackdrop();
  });
}

// Drops the kept picture without asking for a repaint; the next paint captures a new one.
void VaultDialogRoute::invalidateBackdrop() {
  backdrop_ = QImage();
  backdropSize_ = QSize();
}

// Looks only at the routes listed before this one, so this dialog's own transition does not count
// as movement beneath it. Without a navigator there is nothing to wait for.
bool VaultDialogRoute::beneathSettled() const {
  const Navigator* nav = navigator();
  if (!nav) return true;
  for (const Route* route : nav->routes()) {
    if (route == this) break;
    if (route->animation().isAnimating()) return false;
  }
  return true;
}

// Returns the blurred picture for a page of this size, from the cache when nothing beneath is
// moving and the size is unchanged. A resize or an invalidation leads to a new capture. The
// settled state is read once, before the capture, so a picture taken during a transition is not
// kept.
QImage VaultDialogRoute::backdrop(const QSize& size) const {
  const bool settled = beneathSettled();
  if (settled && !backdrop_.isNull() && backdropSize_ == size) return backdrop_;
  QWidget* frame = this->frame();
  QWidget* host = frame ? frame->parentWidget() : nullptr;
  // What the window paints beneath this route, at a quarter of its size.
  QImage image = captureBeneath(host, QRect(QPoint(0, 0), size), 1.0 / kBackdropScale);
  // The sigma shrinks with the picture: 16 / 4 = 4 on the small image looks like 16 once it is
  // stretched back to full size.
  blurImage(image, kBackdropSigma / kBackdropScale);
  if (!settled) {
    // Taken again at the next frame until the transitions beneath have
    // ended; kept from then on.
    backdrop_ = QImage();
    backdropSize_ = QSize();
    if (frame)
      QTimer::singleShot(16, frame, [f = QPointer<QWidget>(frame)] {
        // The repaint asks for the backdrop again, so these timers follow one another until the
        // routes beneath stand still. The frame is also the timer's context, so nothing fires
        // after it is gone.
        if (f) f->update();
      });
    return image;
  }
  backdropSize_ = size;
  backdrop_ = image;
  return backdrop_;
}

// Paints only in the frosted style. The picture fades with a curve chosen by the direction of the
// transition; with reduced motion it is at full strength at once, while the barrier still follows
// the animation's value.
void VaultDialogRoute::paintBehindPage(QPainter& painter, const QRect& pageRect) const {
  if (!P::frostedStyle()) return;
  const double t = animation().value();
  const bool reduce = engine::reduceMotion();
  const double c =
      reduce ? 1.0
             : (animation().isReverse() ? engine::curves::easeInCubic() : engine::curves::easeOutCubic()).transform(t);
  // Leaving here at zero opacity also spares the capture and the blur.
  if (c <= 0.0) return;
  const QRect area = pageRect.isEmpty() ? painter.viewport() : pageRect;
  const QImage image = backdrop(area.size());
  painter.save();
  painter.setOpacity(c);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(QRectF(area), image);
  // The barrier lies over the blurred picture as it did over the sharp one.
  QColor barrier = barrierColor();
  // The painter's opacity is still c, so it multiplies this alpha: with c at 0.5, the curve at 0.8
  // and a barrier of 0.45, the fill lands at 0.5 × 0.45 × 0.8 = 0.18.
  barrier.setAlphaF(static_cast<float>(barrier.alphaF() * engine::curves::ease().transform(t)));
  painter.fillRect(area, barrier);
  painter.restore();
}

// Without a context, a navigator or a route the future is ready at once with an empty result, and
// a route that was passed in is destroyed.
engine::Future<RouteResult> pushVaultRoute(QWidget* context, std::unique_ptr<Route> route,
                                           const RouteCallback& onRoute) {
  Navigator* nav = context ? Navigator::of(context, true) : nullptr;
  if (!nav || !route) return engine::makeReadyFuture(RouteResult{});
  Route* pushed = route.get();
  const QPointer<Route> alive(pushed);
  engine::Future<RouteResult> result = nav->push(std::move(route));
  // The callback runs after the push, so the route is already with its navigator. The push may
  // have ended the route again, hence the tracked pointer.
  if (onRoute && alive) onRoute(pushed);
  return result;
}

// Takes ownership of content in every case: with no navigator to show it on, it is deleted here,
// so a caller that keeps a pointer to it needs a QPointer.
engine::Future<RouteResult> showVaultDialog(QWidget* context, QWidget* content, const VaultDialogOptions& options) {
  Navigator* nav = context ? Navigator::of(context, true) : nullptr;
  if (!nav) {
    delete content;
    return engine::makeReadyFuture(RouteResult{});
  }
  auto* page = new VaultDialogPage(content, options.fromBottom);
  return pushVaultRoute(context, std::make_unique<VaultDialogRoute>(page, options), options.onRoute);
}

// ---- Confirmation --------------------------------------------------------------------------------

bool vaultConfirmIsCompact(double availableHeight, double textScale) {
  // Text scales below 1 do not lower the limit: at 0.8 it stays 420, at 1.5 it rises to 630. A
  // height of exactly the limit is not compact.
  return availableHeight < 420 * std::max(1.0, textScale);
}

namespace {

QColor dangerButtonColor() { return QColor::fromRgba(0xFFCB3A3A); }

// A rounded box of soft colour around a label.
class NoteBox : public QWidget {
 public:
  // The fill is a function called at each paint, so a colour read from the palette inside it
  // follows a theme change with no more than a repaint.
  NoteBox(QWidget* child, std::function<QColor()> fill, double radius, QMargins padding)
      : fill_(std::move(fill)), radius_(radius) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding);
    layout->addWidget(child);
    themeSub_ = P::listen([this] { update(); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill_());
    p.drawRoundedRect(QRectF(rect()), radius_, radius_);
  }

 private:
  std::function<QColor()> fill_;
  double radius_;
  engine::Subscription themeSub_;
};

// showVaultConfirm() fills this by position. The message and the title are both strings, so
// swapping these fields would still compile.
struct ConfirmSpec {
  QString confirmLabel;
  VaultGlyph icon;
  QString message;
  QString title;
  VaultConfirmOptions options;
};

// The content of one confirmation and its record.
class ConfirmDialog : public QWidget {
 public:
  // Builds the parts in reading order, with the failure and saving rows made up front whether or
  // not they are ever needed. rebuild() comes last because it touches these widgets and hides the
  // rows that do not apply yet.
  ConfirmDialog(ConfirmSpec spec, std::function<bool()> sourceGuard)
      : spec_(std::move(spec)), guard_(std::move(sourceGuard)) {
    const auto& o = spec_.options;
    setObjectName(QStringLiteral("VaultConfirm"));
    // A plain notice asks nothing but to be acknowledged, so Return on the dialog itself may
    // confirm it. A summary or a detail note does not change that.
    plainNotice_ = !o.cancelLabel && !o.persistence && !o.verbatim && !o.extra;
    // Danger and warning share the tint, but only danger also colours the confirm button below.
    tint_ = o.danger || o.warning ? P::danger() : P::brass();

    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    chip_ = new IconChip(spec_.icon, tint_, column);
    layout->addWidget(chip_, 0, Qt::AlignHCenter);
    // The gap is a widget and not layout spacing so that it can be hidden together with the chip;
    // the gaps above the failure and saving rows work the same way.
    chipGap_ = new QWidget(column);
    chipGap_->setFixedHeight(18);
    layout->addWidget(chipGap_);
    title_ = new ThemedText(
        spec_.title, [] { return P::text(); }, titleFont(20), 0, Qt::AlignHCenter, column);
    title_->setObjectName(QStringLiteral("VaultConfirmTitle"));
    layout->addWidget(title_);
    if (o.verbatim) {
      layout->addSpacing(14);
      auto* code = new ThemedText(
          *o.verbatim, [] { return P::text(); },
          FontSpec{.family = FontSpec::Family::mono, .px = 22, .weight = 600, .letterSpacing = 2}, 0, Qt::AlignHCenter);
      code->setObjectName(QStringLiteral("VaultConfirmVerbatim"));
      const QColor tint = tint_;
      layout->addWidget(new NoteBox(
          code, [tint] { return withOpacity(tint, 0.10); }, 14, QMargins(14, 12, 14, 12)));
    }
    if (o.summary) {
      layout->addSpacing(14);
      layout->addWidget(vaultConfirmationNote(*o.summary));
    }
    layout->addSpacing(10);
    message_ = new ThemedText(
        spec_.message, [] { return P::mist(); }, FontSpec{.px = 14}, 1.45, Qt::AlignHCenter, column);
    message_->setObjectName(QStringLiteral("VaultConfirmMessage"));
    layout->addWidget(message_);
    if (o.detail) {
      layout->addSpacing(14);
      layout->addWidget(vaultConfirmationNote(*o.detail));
    }
    if (o.extra) {
      layout->addSpacing(14);
      layout->addWidget(o.extra);
    }
    failureGap_ = new QWidget(column);
    failureGap_->setFixedHeight(14);
    layout->addWidget(failureGap_);
    failure_ = new VaultFeedbackCard({.tone = VaultFeedbackTone::error, .reveal = true});
    failure_->setObjectName(QStringLiteral("VaultConfirmFailure"));
    layout->addWidget(failure_);
    savingGap_ = new QWidget(column);
    savingGap_->setFixedHeight(14);
    layout->addWidget(savingGap_);
    saving_ = new QWidget(column);
    saving_->setObjectName(QStringLiteral("VaultConfirmSaving"));
    auto* savingRow = new QHBoxLayout(saving_);
    savingRow->setContentsMargins(0, 0, 0, 0);
    savingRow->setSpacing(10);
    savingRow->addStretch(1);
    savingSpinner_ = new CircularSpinner(16, 2, saving_);
    savingRow->addWidget(savingSpinner_);
    savingLabel_ = new ThemedText(
        o.persistence ? o.persistence->savingLabel : QString(), [] { return P::mist(); }, FontSpec{.px = 13}, 0,
        Qt::AlignLeft, saving_);
    savingRow->addWidget(savingLabel_);
    savingRow->addStretch(1);
    layout->addWidget(saving_);

    actions_ = new VaultDialogActions(o.cancelLabel, spec_.confirmLabel,
                                      o.danger ? std::optional<QColor>(dangerButtonColor()) : std::nullopt);
    actions_->setObjectName(QStringLiteral("VaultConfirmActions"));
    actions_->setVerticalPadding(14);

    VaultCardOptions cardOptions;
    cardOptions.actions = actions_;
    // With a code box the actions always scroll with the content.
    cardOptions.pinningAllowed = !o.verbatim;
    cardOptions.maxWidth = o.maxWidth;
    card_ = new VaultCard(column, tint_, cardOptions);
    scope_ = fillWithEscapeScope(
        this, card_, [this] { dismiss(); }, nullptr, true);

    // The dialog takes focus when it opens (or gives it to its confirm
    // button); Tab reaches the buttons.
    setFocusPolicy(Qt::ClickFocus);
    // With the focus on the dialog itself, its keyPressEvent() receives Return first; with the
    // focus on the confirm button, the button handles the key.
    if (o.confirmFocused)
      markInitialFocus(actions_->confirmButton());
    else
      markInitialFocus(this);
    themeSub_ = P::listen([this] {
      if (!spec_.options.danger && !spec_.options.warning) tint_ = P::brass();
      card_->setTint(tint_);
    });
    rebuild();
  }

  // Binds the dialog to its route once it is pushed.
  void attach(Route* route) {
    route_ = route;
    // Polite pops (barrier, Escape without a scope) are refused while busy.
    const QPointer<ConfirmDialog> self(this);
    // The guard answers true when the pop may go ahead. Once the dialog is gone it no longer holds
    // the route back.
    route->addPopGuard([self] { return engine::makeReadyFuture(!self || !self->busy()); }, this);
    // Becoming current again is what lets rebuild() release a choice held in pending_.
    QObject::connect(route, &Route::currentChanged, this, [this](bool) { rebuild(); });
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    // The Enter key of the number pad carries the keypad modifier, which must not count as a
    // modifier here.
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    if (plainNotice_ && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && mods == Qt::NoModifier) {
      // Repeats of a held key are accepted but ignored, so one long press answers once.
      if (!event->isAutoRepeat()) finish(true);
      event->accept();
      return;
    }
    QWidget::keyPressEvent(event);
  }

  bool event(QEvent* event) override {
    // The room is an ancestor, which is found only once the dialog has been placed inside its
    // page, so it is looked up again on showing and on a change of parent.
    if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) watchRoom();
    return QWidget::event(event);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == room_ && event->type() == QEvent::Resize)
      setCompact(vaultConfirmIsCompact(room_->height(), fontScale()));
    return QWidget::eventFilter(watched, event);
  }

 private:
  static FontSpec titleFont(double px) {
    return FontSpec{.family = FontSpec::Family::display, .px = px, .weight = 700};
  }

  bool busy() const { return saving_flag_ || pending_.has_value(); }
  // Counts as current before attach(), while there is no route. finishTask() is stricter and needs
  // a real one.
  bool routeIsCurrent() const { return !route_ || route_->isCurrent(); }

  void watchRoom() {
    QWidget* room = vaultCardRoom(this);
    if (room == room_) return;
    if (room_) room_->removeEventFilter(this);
    room_ = room;
    if (room_) {
      room_->installEventFilter(this);
      // The filter reports only later resizes, so the present height is applied at once.
      setCompact(vaultConfirmIsCompact(room_->height(), fontScale()));
    }
  }

  void setCompact(bool compact) {
    // compact_ starts as false, so without compactKnown_ a first answer of false would look like
    // no change and be skipped.
    if (compact == compact_ && compactKnown_) return;
    compact_ = compact;
    compactKnown_ = true;
    chip_->setVisible(!compact);
    chipGap_->setVisible(!compact);
    title_->setFontSpec(titleFont(compact ? 18 : 20));
    updateGeometry();
  }

  // The source guard, with the side effect of closing a dialog whose source
  // went away at the first attempt to use it.
  bool sourceAllowsAction() {
    // Callers test this before their own flags, so a vanished source closes the dialog even when
    // the choice itself would be ignored.
    if (!guard_ || guard_()) return true;
    removeSourceDialog(route_.data());
    return false;
  }

  void finish(bool value) { engine::spawn(this, finishTask(value), QStringLiteral("confirm.finish")); }

  // Carries a choice through: save it if there is a persistence, then close, or hold the choice
  // while another route covers the dialog. A failed save leaves the dialog open with a retry for
  // the same choice.
  QCoro::Task<> finishTask(bool value) {
    if (!sourceAllowsAction() || closed_ || saving_flag_ || pending_) co_return;
    if (!route_ || !route_->isCurrent()) co_return;
    // The dialog can be destroyed while the save is awaited; no member may be touched after the
    // await until this guard has been checked.
    const engine::Guard guard(this);
    if (const auto persistence = spec_.options.persistence) {
      // Set before the first suspension, so a second press during the save is turned away by the
      // check at the top.
      saving_flag_ = true;
      failed_.reset();
      rebuild();
      bool saved = true;
      try {
        // The call stands inside the try as well, so a save that throws before it returns a future
        // counts as a failure too.
        engine::Future<void> save = persistence->save(value);
        co_await save;
      } catch (...) {
        saved = false;
      }
      if (!guard) co_return;
      if (!saved) {
        if (sourceAllowsAction()) {
          // The flag has to fall before a retry, which calls finish() again and would otherwise be
          // refused.
          saving_flag_ = false;
          failed_ = value;
          rebuild();
        }
        co_return;
      }
    }
    if (!sourceAllowsAction()) co_return;
    if (!route_ || !route_->isActive()) co_return;
    // close() pops through the navigator without naming a route, so it must wait until this dialog
    // is on top. pending_ takes over from saving_flag_: the saving row disappears, but the dialog
    // stays busy and its buttons stay disabled.
    if (!route_->isCurrent()) {
      saving_flag_ = false;
      pending_ = value;
      rebuild();
      co_return;
    }
    close(value);
  }

  void close(std::optional<bool> value) {
    closed_ = true;
    Navigator* nav = route_ ? route_->navigator() : nullptr;
    if (!nav) return;
    // This has to be pop() and not maybePop(): after a save or with a held choice the dialog still
    // counts as busy, and its own pop guard would refuse.
    nav->pop(value ? RouteResult(*value) : RouteResult{});
  }

  // Closes without a value, which the caller can tell from the false of the cancel button. Ignored
  // while a save runs or a choice is held.
  void dismiss() {
    if (!sourceAllowsAction() || closed_ || saving_flag_ || pending_ || !routeIsCurrent()) return;
    close(std::nullopt);
  }

  // Brings buttons and rows in line with the flags and can be called at any time, since it derives
  // everything from the present state. An empty action disables its button.
  void rebuild() {
    const auto& o = spec_.options;
    const bool isBusy = busy();
    actions_->setConfirmAction(isBusy ? std::function<void()>() : [this] { finish(true); });
    actions_->setCancelAction(isBusy || !o.cancelLabel ? std::function<void()>() : [this] { finish(false); });
    const bool showFailure = failed_.has_value() && o.persistence;
    failureGap_->setVisible(showFailure);
    failure_->setVisible(showFailure);
    if (showFailure) {
      // Copied because the retry clears failed_ before it saves again.
      const bool choice = *failed_;
      failure_->setFields({.message = o.persistence->failureText ? o.persistence->failureText(choice) : QString(),
                           .actionLabel = o.persistence->retryLabel,
                           .onAction = [this, choice] { finish(choice); },
                           .tone = VaultFeedbackTone::error,
                           .reveal = true});
    }
    savingGap_->setVisible(saving_flag_);
    saving_->setVisible(saving_flag_);
    savingSpinner_->setAccessibleName(o.persistence ? o.persistence->savingLabel : QString());
    updateGeometry();

    // A choice held back while another route covered the dialog closes it
    // once the dialog is on top again, after the frame.
    if (pending_ && routeIsCurrent() && !closed_ && !closeScheduled_) {
      // The flag keeps repeated rebuilds from scheduling the close twice. The callback clears it
      // before checking everything again, so if the dialog was covered anew within that frame, the
      // next return to the top can schedule another close.
      closeScheduled_ = true;
      const QPointer<ConfirmDialog> self(this);
      engine::FrameScheduler::instance().addPostFrameCallback([self] {
        if (!self) return;
        self->closeScheduled_ = false;
        if (!self->sourceAllowsAction() || self->closed_ || !self->route_ || !self->route_->isCurrent()) return;
        self->close(self->pending_);
      });
    }
  }

  ConfirmSpec spec_;
  std::function<bool()> guard_;
  QPointer<Route> route_;
  QPointer<QWidget> room_;
  QColor tint_;
  bool plainNotice_ = false;
  bool closed_ = false;
  bool saving_flag_ = false;
  bool closeScheduled_ = false;
  bool compact_ = false;
  bool compactKnown_ = false;
  // Presence and value are separate here and in failed_: an empty optional means no such choice,
  // while false is a real one, the cancel button's.
  std::optional<bool> pending_;
  std::optional<bool> failed_;

  IconChip* chip_;
  QWidget* chipGap_;
  ThemedText* title_;
  ThemedText* message_;
  QWidget* failureGap_;
  VaultFeedbackCard* failure_;
  QWidget* savingGap_;
  QWidget* saving_;
  CircularSpinner* savingSpinner_;
  ThemedText* savingLabel_;
  VaultDialogActions* actions_;
  VaultCard* card_;
  VaultEscapeScope* scope_;
  engine::Subscription themeSub_;
};

// Gives true or false for a choice and none when the dialog was dismissed, could not be shown or
// lost its source. The context is tracked and the spec taken by value because both are used in a
// coroutine that may outlive the caller's arguments.
QCoro::Task<std::optional<bool>> confirmTask(QPointer<QWidget> context, ConfirmSpec spec) {
  // A dialog that is not shown drops the extra view it was given.
  std::unique_ptr<QWidget> extra(spec.options.extra);
  if (!context) co_return std::nullopt;
  const bool follows = spec.options.followsSource;
  std::shared_ptr<SourceAccess> access;
  std::function<bool()> guard = [] { return true; };
  QPointer<Route> sourceRoute;
  if (follows) {
    if (!canShowActionMenu(context)) co_return std::nullopt;
    access = captureSourceAccess(context);
    if (!access || !access->allowed()) {
      // The automatic disposal is set up only further down, so this early exit disposes of the
      // access itself.
      if (access) access->dispose();
      co_return std::nullopt;
    }
    sourceRoute = Route::of(context);
    guard = actionMenuSourceGuard(context, access);
  }
  // The access is disposed when the call ends, on every path.
  const std::shared_ptr<void> disposeAccess(nullptr, [access](void*) {
    // A shared_ptr runs its deleter even for a null pointer, which a unique_ptr would not; that
    // makes it usable as a plain scope exit.
    if (access) access->dispose();
  });
  (void)extra.release();  // the dialog owns it from here
  // Copied first, since the next line moves the spec into the dialog.
  const RouteCallback callerOnRoute = spec.options.onRoute;
  auto* dialog = new ConfirmDialog(std::move(spec), guard);
  const QPointer<ConfirmDialog> content(dialog);

  VaultDialogOptions options;
  options.barrierDismissible = true;
  options.name = QStringLiteral("VaultConfirmRoute");
  options.onRoute = [content, follows, sourceRoute, guard, callerOnRoute](Route* route) {
    // Attaching comes first, so the dialog knows its route before source tracking or the caller's
    // callback can act on that route.
    if (content) content->attach(route);
    // Closed when the calling route ends, or once the guard fails.
    if (follows) trackSourceDialog(sourceRoute.data(), route, guard);
    if (callerOnRoute) callerOnRoute(route);
  };
  engine::Future<RouteResult> shown = showVaultDialog(context, dialog, options);
  const RouteResult result = co_await shown;
  // The source may have gone while the dialog was open; an answer given for it is then dropped.
  if (!guard()) co_return std::nullopt;
  co_return engine::resultAs<bool>(result);
}

}  // namespace

engine::Future<std::optional<bool>> showVaultConfirm(QWidget* context, const QString& confirmLabel,
                                                     const VaultGlyph& icon, const QString& message,
                                                     const QString& title, VaultConfirmOptions options) {
  ConfirmSpec spec{confirmLabel, icon, message, title, std::move(options)};
  return engine::toFuture(confirmTask(QPointer<QWidget>(context), std::move(spec)));
}

QWidget* vaultConfirmationNote(const QString& text) {
  auto* label = new ThemedText(
      text, [] { return P::mist(); }, FontSpec{.px = 12.5}, 1.4);
  auto* box = new NoteBox(
      label, [] { return withOpacity(P::text(), 0.05); }, 12, QMargins(12, 10, 12, 10));
  box->setObjectName(QStringLiteral("VaultConfirmationNote"));
  return box;
}

// Call this before the first QSettings object is made, because setPath() does not affect existing
// ones. The folder is static, so it lasts until the process ends and further calls reuse it; user
// settings written there do not survive a restart.
void keepQtUserSettingsPrivate() {
  // Removed with its contents at exit; QTemporaryDir makes it 0700.
  static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/orlimar-qt-XXXXXX"));
  // A folder that cannot be made leaves a path nothing can be written under.
  const QString path = folder.isValid() ? folder.path() : QStringLiteral("/dev/null/orlimar");
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
}

}  // namespace orlimar
