/*
 * Draws and animates the widgets of a password screen: a tinted backdrop, a breathing padlock
 * mark, a password field, buttons and a check row. Colours are read from P while painting, so a
 * theme change mostly needs just an update(); the mark also drops its cached pixmaps and the field
 * rewrites its editor's palette. Animation ticks store a number and request a repaint, and
 * paintEvent turns that number into geometry; the shake instead moves the whole field through
 * TransformEffect. Reduced motion is checked before movement starts, and buttons and check rows
 * share the focus-ring helpers.
 */
#include "security/unlock_widgets.h"

#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>
#include <QVariantAnimation>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "engine/ui/motion.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"

namespace orlimar {

namespace {

constexpr int kFieldHeight = 56;
constexpr int kButtonHeight = 48;
constexpr int kTextButtonHeight = 36;
constexpr double kFieldRadius = kit::kInputRadius;
constexpr double kButtonRadius = kit::kFilledButtonRadius;
constexpr int kShakeMs = 420;
constexpr double kShakeAmplitude = 5;
constexpr double kShakeHz = 5;
constexpr int kMarkSide = 76;
constexpr int kMarkSequenceMs = 3000;  // the longer of breathing (1900) and shimmer (600 + 2400)
// About 83 ms, or twelve pictures a second.
constexpr double kMarkFrameMs = 1000.0 / 12;

// Multiplies the alpha the colour already has instead of replacing it: a colour at 0.5 asked for
// 0.5 ends at 0.25.
QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(c.alphaF() * alpha));
  return c;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Cubic ease, slow at both ends: 0.25 gives 0.0625, 0.5 gives 0.5 and 0.75 gives 0.9375. Input
// past 1 stays at 1, which VaultMark relies on to hold its full size once the breath is over.
double easeInOut(double t) {
  t = clamp01(t);
  return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2;
}

// Keyboard focus shows a ring; a click does not.
bool showsFocusRing(const QWidget* w) { return w->hasFocus() && w->property("orlimarKeyFocus").toBool(); }

// Remembers on the widget how focus arrived, for showsFocusRing to read when painting. Mouse,
// window activation and popup closing count as no ring; other reasons, including a plain
// setFocus() from code, do show it.
void trackFocusReason(QWidget* w, const QFocusEvent* event) {
  const auto reason = event->reason();
  w->setProperty("orlimarKeyFocus", reason != Qt::MouseFocusReason && reason != Qt::ActiveWindowFocusReason &&
                                        reason != Qt::PopupFocusReason);
}

void paintFocusRing(QPainter& p, const QRectF& rect, double radius) {
  QPen pen(withAlpha(P::brass(), 0.9), 2);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // The pen is 2 wide and centred on its path, so insetting by 1 keeps the whole stroke inside
  // rect.
  p.drawRoundedRect(rect.adjusted(1, 1, -1, -1), radius, radius);
}

}  // namespace

// ---- TransformEffect -------------------------------------------------------------------

void TransformEffect::setTransform(QPointF offset, double opacity, double scale) {
  if (offset == offset_ && opacity == opacity_ && scale == scale_) return;
  offset_ = offset;
  opacity_ = opacity;
  scale_ = scale;
  // The bounds depend on the fields just stored, so they are announced after the assignments and
  // before the repaint is requested. Otherwise the moved picture could be cut off at its old area.
  updateBoundingRect();
  update();
}

// Must cover all that draw() paints. The area is scaled about its centre, shifted, then joined
// with the untouched one: a width of 100 at scale 1.2 spans -10 to 110, and an offset of 5 moves
// that to -5 to 115, giving a union of -5 to 115.
QRectF TransformEffect::boundingRectFor(const QRectF& rect) const {
  const QPointF c = rect.center();
  QRectF scaled(c.x() - rect.width() * scale_ / 2, c.y() - rect.height() * scale_ / 2, rect.width() * scale_,
                rect.height() * scale_);
  return rect.united(scaled.translated(offset_));
}

void TransformEffect::draw(QPainter* painter) {
  if (opacity_ <= 0) return;
  QPoint offset;
  // offset receives the place of the pixmap's top left corner. Padding can put it outside the
  // source rectangle, so the pixmap is drawn there and not at the origin.
  const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
  const QRectF source = sourceBoundingRect(Qt::LogicalCoordinates);
  painter->save();
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  // Multiplied, so an opacity already set on the painter still counts.
  painter->setOpacity(painter->opacity() * opacity_);
  const QPointF c = source.center();
  // Painter steps apply to a point in reverse: the centre goes to the origin, the scale is
  // applied, then the centre and offset are added back. The offset is therefore not scaled.
  painter->translate(offset_ + c);
  painter->scale(scale_, scale_);
  painter->translate(-c);
  painter->drawPixmap(offset, pixmap);
  painter->restore();
}

// ---- AuroraBackground ---------------------------------------------------------------------

AuroraBackground::AuroraBackground(QWidget* parent) : QWidget(parent) {
  // Tells Qt not to clear the background first, so paintEvent has to cover the whole rectangle
  // itself; its first fillRect does that.
  setAttribute(Qt::WA_OpaquePaintEvent);
  themeSub_ = P::listen([this] { update(); });
}

QColor AuroraBackground::pageColor() {
  return P::brightness() == Brightness::light ? QColor::fromRgba(0xFFF3F4F7) : QColor::fromRgba(0xFF0B0D12);
}

void AuroraBackground::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QColor page = pageColor();
  p.fillRect(rect(), page);
  const double w = width();
  const double h = height();
  // An alignment of -0.7 on a scale from -1 to 1 is (1 - 0.7) / 2 = 0.15 of the height.
  const QPointF centre(w / 2.0, h * 0.15);  // alignment (0, -0.7)
  // Follows the shorter side: 800 by 600 gives 660. An empty widget gives 0 and stops before a
  // gradient is built.
  const double radius = 1.1 * std::min(w, h);
  if (radius <= 0) return;
  QRadialGradient gradient(centre, radius);
  gradient.setColorAt(0.0, withAlpha(P::accent(), 0.1));
  QColor clear = page;
  clear.setAlpha(0);
  // The tint is gone at 70 percent of the radius, 462 of 660, and the plain page colour shows
  // beyond it.
  gradient.setColorAt(0.7, clear);
  gradient.setColorAt(1.0, clear);
  p.fillRect(rect(), gradient);
}

// ---- VaultMark ------------------------------------------------------------------------------

VaultMark::VaultMark(bool animated, QWidget* parent) : QWidget(parent), animated_(animated) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFixedSize(sizeHint());
  themeSub_ = P::listen([this] {
    // An empty cache makes the next paintEvent render the layers again in the new colours.
    layers_ = {};
    update();
  });
  if (animated_) {
    animation_ = new QVariantAnimation(this);
    animation_->setStartValue(0.0);
    // The end value equals the duration, so the animated value is simply the milliseconds elapsed
    // in the current loop.
    animation_->setEndValue(double(2 * kMarkSequenceMs));  // forward, then backward
    animation_->setDuration(2 * kMarkSequenceMs);
    animation_->setLoopCount(-1);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      // The motion is slow and small: a new picture at most every kMarkFrameMs.
      const double t = v.toDouble();
      // Ticks within the same 83 ms slot are dropped: 100 and 160 both fall in frame 1, and 170
      // opens frame 2.
      const int frame = static_cast<int>(t / kMarkFrameMs);
      if (frame == frame_) return;
      frame_ = frame;
      // Folds the loop back on itself: 2000 stays 2000, while 4000 becomes 6000 - 4000 = 2000. The
      // motion thus reverses without a jump.
      phase_ = t <= kMarkSequenceMs ? t : 2 * kMarkSequenceMs - t;
      update();
    });
    motionSub_ = engine::reduceMotionNotifier().listen([this](const bool&) { updateRunning(); });
  }
}

VaultMark::~VaultMark() = default;

bool VaultMark::isAnimating() const { return animation_ && animation_->state() == QAbstractAnimation::Running; }

void VaultMark::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Has to come before updateRunning, which reads window_ to decide whether the mark is on screen.
  watchWindow();
  updateRunning();
}

// Keeps the event filter on the native window the mark currently belongs to, moving it when the
// widget is shown in another one. With no native window yet, window_ is null and the animation
// stays off.
void VaultMark::watchWindow() {
  QWindow* handle = window()->windowHandle();
  if (handle == window_) return;
  if (window_) window_->removeEventFilter(this);
  window_ = handle;
  if (handle) handle->installEventFilter(this);
}

bool VaultMark::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && (event->type() == QEvent::Expose || event->type() == QEvent::WindowStateChange)) {
    // Looked at after the window has taken in its new state.
    QMetaObject::invokeMethod(this, &VaultMark::updateRunning, Qt::QueuedConnection);
  }
  // Events are only observed here, so the window still gets them.
  return QWidget::eventFilter(watched, event);
}

void VaultMark::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  updateRunning();
}

// The one place that starts or stops the animation. It runs only while the widget is visible, its
// window is exposed and not minimized, and reduced motion is off, so a hidden mark costs no
// repaints. Calling it again with nothing changed has no effect.
void VaultMark::updateRunning() {
  if (!animation_) return;
  const bool onScreen = window_ && window_->isExposed() && !(window_->windowStates() & Qt::WindowMinimized);
  const bool run = isVisible() && onScreen && !engine::reduceMotion();
  if (run && animation_->state() != QAbstractAnimation::Running) {
    animation_->start();
  } else if (!run && animation_->state() != QAbstractAnimation::Stopped) {
    animation_->stop();
    // Phase 0 means scale 1 and no shimmer, so a stopped mark shows its resting picture and not a
    // half-finished breath.
    phase_ = 0;
    update();
  }
}

QRectF VaultMark::markSquare() const {
  const QPointF centre = QRectF(rect()).center();
  return {centre.x() - kMarkSide / 2.0, centre.y() - kMarkSide / 2.0, kMarkSide, kMarkSide};
}

// The parts that never move relative to the mark, drawn once per theme and
// pixel ratio: painting them every frame cost far more than the frame.
void VaultMark::renderLayers() {
  const qreal dpr = devicePixelRatioF();
  const auto layer = [&] {
    // Sized in device pixels but drawn in logical units: a side of 100 at ratio 2 holds 200 pixels
    // and stays sharp.
    QPixmap pixmap(size() * dpr);
    pixmap.setDevicePixelRatio(dpr);
    // A new QPixmap has undefined content, so it must be cleared before painting with
    // transparency.
    pixmap.fill(Qt::transparent);
    return pixmap;
  };
  const QRectF square = markSquare();
  const QColor brass = P::brass();

  layers_.under = layer();
  {
    // The enclosing braces end this painter before the pixmap is used elsewhere.
    QPainter p(&layers_.under);
    p.setRenderHint(QPainter::Antialiasing);
    // The glow: blur 28, spread 2, at opacity 0.15, as rings fading outwards.
    p.setPen(Qt::NoPen);
    constexpr int kRings = 14;
    // Filled shapes are laid from the largest inwards, so their faint alphas add up towards the
    // mark. Ring 14 reaches 16 px out with alpha near 0.002, and ring 1 reaches 3 px with about
    // 0.046. Adding grow to the corner radius keeps the outlines parallel.
    for (int i = kRings; i >= 1; --i) {
      const double grow = 2.0 + 28.0 * i / kRings / 2.0;
      const double sigma = i / double(kRings);
      const double alpha = 0.15 * std::exp(-3.0 * sigma * sigma) / 3.2;
      p.setBrush(withAlpha(brass, alpha));
      p.drawRoundedRect(square.adjusted(-grow, -grow, grow, grow), 20 + grow, 20 + grow);
    }
    QPainterPath body;
    body.addRoundedRect(square, 20, 20);
    // Covers the middle of the glow, leaving only the part outside the square.
    p.fillPath(body, P::slate());
  }

  layers_.over = layer();
  {
    QPainter p(&layers_.over);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(withAlpha(brass, 0.55), 1.5));
    p.setBrush(Qt::NoBrush);
    // Inset by half the 1.5 pen, with the corner radius reduced by the same 0.75, so the outline
    // stays within the body's edge.
    p.drawRoundedRect(square.adjusted(0.75, 0.75, -0.75, -0.75), 19.25, 19.25);
    const QPointF centre = square.center();
    const double icon = 34;
    glyphs::padlockFilled().paint(p, QRectF(centre.x() - icon / 2, centre.y() - icon / 2, icon, icon), brass);
  }
  // Size and pixel ratio are kept so that paintEvent can tell when the layers no longer fit, for
  // example after a move to another screen.
  layers_.size = size();
  layers_.dpr = dpr;
}

void VaultMark::paintEvent(QPaintEvent*) {
  if (layers_.under.isNull() || layers_.size != size() || layers_.dpr != devicePixelRatioF()) renderLayers();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QPointF centre = QRectF(rect()).center();
  const bool moving = animated_ && !engine::reduceMotion();
  // Grows from 1.0 to 1.04 over the first 1900 ms of phase and then holds. At phase 950 the eased
  // value is 0.5 and the scale 1.02.
  const double scale = moving ? 1.0 + 0.04 * easeInOut(phase_ / 1900.0) : 1.0;
  p.translate(centre);
  p.scale(scale, scale);
  p.translate(-centre);

  p.drawPixmap(QPointF(), layers_.under);
  if (moving) {
    // The shimmer waits for phase 600 and ends at 3000: phase 1800 gives 0.5. On the way back the
    // same formula runs the band from right to left.
    const double s = clamp01((phase_ - 600.0) / 2400.0);
    if (s > 0 && s < 1) {
      const QRectF square = markSquare();
      const QColor brass = P::brass();
      p.save();
      QPainterPath body;
      body.addRoundedRect(square, 20, 20);
      // Keeps the band inside the rounded corners. The restore below lifts the clip before the top
      // layer is drawn.
      p.setClipPath(body);
      const double travel = square.width() * 3;
      // The band's middle goes from one width left of the square to one width past its right edge,
      // so it enters and leaves unseen. Halfway, left - 76 + 228 * 0.5 is left + 38, the centre.
      const double x = square.left() - square.width() + travel * s;
      QLinearGradient band(QPointF(x - 24, square.top()), QPointF(x + 24, square.bottom()));
      band.setColorAt(0, withAlpha(brass, 0));
      band.setColorAt(0.5, withAlpha(brass, 0.35));
      band.setColorAt(1, withAlpha(brass, 0));
      p.fillRect(square, band);
      p.restore();
    }
  }
  // Drawn last, so the outline and padlock stay above the shimmer.
  p.drawPixmap(QPointF(), layers_.over);
}

// ---- PasswordField ----------------------------------------------------------------------------

PasswordField::PasswordField(const QString& key, QWidget* parent) : QWidget(parent), edit_(new QLineEdit(this)) {
  setObjectName(key + QStringLiteral("Field"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::IBeamCursor);
  // Focus given to this widget goes to the inner editor, which does the typing.
  setFocusProxy(edit_);
  edit_->setObjectName(key);
  edit_->setFrame(false);
  edit_->setEchoMode(QLineEdit::Password);
  edit_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                             Qt::ImhNoAutoUppercase | Qt::ImhPreferLatin);
  // The focus border is painted by this widget, so the native macOS ring would be a second one.
  edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
  edit_->setStyleSheet(
      QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0px; "
                     "lineedit-password-character: 8226; }"));
  edit_->setFont(baseFont(15));
  edit_->installEventFilter(this);
  connect(edit_, &QLineEdit::returnPressed, this, &PasswordField::submitted);
  // textChanged also fires for text set by code, so the label moves out of the way then too.
  connect(edit_, &QLineEdit::textChanged, this, [this] { animateFloat(); });
  floatAnimation_ = new QVariantAnimation(this);
  connect(floatAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    float_ = v.toDouble();
    update();
  });
  // Run once now and again on each theme change, because the editor paints its own text from its
  // palette and an update() alone would leave the old colours.
  const auto applyTheme = [this] {
    QPalette pal = edit_->palette();
    pal.setColor(QPalette::Text, P::text());
    pal.setColor(QPalette::Highlight, P::selection());
    pal.setColor(QPalette::HighlightedText, P::text());
    pal.setColor(QPalette::Base, Qt::transparent);
    edit_->setPalette(pal);
    update();
  };
  applyTheme();
  themeSub_ = P::listen(applyTheme);
}

PasswordField::~PasswordField() = default;

void PasswordField::setLabel(const QString& label) {
  if (label_ == label) return;
  label_ = label;
  // The label is only painted, so assistive tools need it as a name, on the editor as well since
  // that holds the focus.
  setAccessibleName(label);
  edit_->setAccessibleName(label);
  update();
}

QSize PasswordField::sizeHint() const { return {320, kFieldHeight}; }

bool PasswordField::floating() const { return edit_->hasFocus() || !edit_->text().isEmpty(); }

// Moves float_ to 1 when the field has focus or text, and to 0 otherwise. Without motion, or while
// hidden, it jumps there; the running animation is stopped first, as a later tick would overwrite
// the value.
void PasswordField::animateFloat() {
  const double target = floating() ? 1.0 : 0.0;
  if (engine::reduceMotion() || !isVisible()) {
    floatAnimation_->stop();
    float_ = target;
    update();
    return;
  }
  // Already on its way to this target: a restart on each keystroke would keep delaying the end.
  if (floatAnimation_->state() == QAbstractAnimation::Running && floatAnimation_->endValue().toDouble() == target)
    return;
  floatAnimation_->stop();
  // Starts from the current position, so losing focus at 0.6 runs from 0.6 back to 0 instead of
  // jumping to 1 first.
  floatAnimation_->setStartValue(float_);
  floatAnimation_->setEndValue(target);
  floatAnimation_->setDuration(150);
  floatAnimation_->setEasingCurve(QEasingCurve::OutCubic);
  floatAnimation_->start();
}

bool PasswordField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_) {
    switch (event->type()) {
      case QEvent::FocusIn:
      case QEvent::FocusOut:
        animateFloat();
        // The border and label colour depend on focus even when the label stays put, as in a field
        // that has text.
        update();
        break;
      case QEvent::KeyPress: {
        // A held Enter submits once.
        auto* key = static_cast<QKeyEvent*>(event);
        // Returning true stops the repeat before QLineEdit can emit returnPressed, and with it
        // submitted.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && key->isAutoRepeat()) return true;
        break;
      }
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void PasswordField::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) update();
}

void PasswordField::mousePressEvent(QMouseEvent* event) {
  // The editor fills only part of the box, so a click on the surrounding padding must pass the
  // focus on.
  if (isEnabled()) edit_->setFocus(Qt::MouseFocusReason);
  QWidget::mousePressEvent(event);
}

void PasswordField::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutEdit();
}

void PasswordField::layoutEdit() {
  const int padH = kit::kInputPaddingH;
  // The editor takes 24 to 48 of the 56 px height, leaving the strip above to the floated label.
  // The width is held at 0 or more when the field is narrower than its padding.
  edit_->setGeometry(padH, 24, std::max(0, width() - 2 * padH), 24);
}

void PasswordField::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect());
  QPainterPath path;
  path.addRoundedRect(box, kFieldRadius, kFieldRadius);
  p.fillPath(path, P::slate2());
  const bool focused = edit_->hasFocus();
  if (focused) {
    const double w = kit::kInputFocusedBorder;
    p.setPen(QPen(P::brass(), w));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(w / 2, w / 2, -w / 2, -w / 2), kFieldRadius - w / 2, kFieldRadius - w / 2);
  }
  if (!label_.isEmpty()) {
    const double size = 15 - 3 * float_;  // 15 inside, 12 floating
    QFont font = baseFont(size, float_ > 0.5 ? 500 : 400);
    p.setFont(font);
    QColor color = focused ? P::brass() : P::mist();
    if (!isEnabled()) color = withAlpha(color, 0.6);
    p.setPen(color);
    const QFontMetricsF fm(font);
    // Recomputed at each step because the font shrinks as it rises. With a line height of 20 in a
    // 56 px field the inside top is 18, so float_ 0.5 places the label at 18 + (7 - 18) * 0.5 =
    // 12.5.
    const double insideTop = (height() - fm.height()) / 2.0;
    const double floatTop = 7;
    const double top = insideTop + (floatTop - insideTop) * float_;
    const QRectF labelRect(kit::kInputPaddingH, top, width() - 2 * kit::kInputPaddingH, fm.height());
    p.drawText(labelRect, Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(label_, Qt::ElideRight, labelRect.width()));
  }
}

// Swings the whole field sideways by way of a temporary graphics effect. Does nothing under
// reduced motion, so callers can't count on it as the only sign of an error.
void PasswordField::shake() {
  if (engine::reduceMotion()) return;
  if (!shakeAnimation_) {
    shakeAnimation_ = new QVariantAnimation(this);
    shakeAnimation_->setStartValue(0.0);
    shakeAnimation_->setEndValue(double(kShakeMs));
    shakeAnimation_->setDuration(kShakeMs);
    connect(shakeAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      if (!shakeEffect_) return;
      const double seconds = v.toDouble() / 1000.0;
      // Five swings a second: 5 px right at 50 ms, 5 px left at 150 ms. At 420 ms it has done 2.1
      // swings and is still about 2.9 px off, so removing the effect at the end is what brings the
      // field home.
      const double dx = kShakeAmplitude * std::sin(2 * M_PI * kShakeHz * seconds);
      shakeEffect_->setTransform(QPointF(dx, 0), 1.0, 1.0);
    });
    connect(shakeAnimation_, &QVariantAnimation::finished, this, [this] {
      setGraphicsEffect(nullptr);  // deletes the effect
    });
  }
  // Stopping midway does not emit finished, so a shake during a shake keeps the installed effect
  // and starts again from 0.
  shakeAnimation_->stop();
  if (!shakeEffect_) {
    shakeEffect_ = new TransformEffect(this);
    // The widget takes ownership of the effect, so a completed shake leaves none behind and the
    // next one makes its own.
    setGraphicsEffect(shakeEffect_);
  }
  shakeAnimation_->start();
}

bool PasswordField::isShaking() const {
  return shakeAnimation_ && shakeAnimation_->state() == QAbstractAnimation::Running;
}

// ---- UnlockButton --------------------------------------------------------------------------------

UnlockButton::UnlockButton(Kind kind, const QString& key, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), spinner_(new CircularSpinner(kind == Kind::text ? 16 : 20, 2.2, this)) {
  setObjectName(key);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(kind == Kind::text ? QSizePolicy::Maximum : QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Makes Qt repaint when the pointer enters or leaves; paintEvent reads underMouse() and would
  // otherwise show an old hover state.
  setAttribute(Qt::WA_Hover);
  spinner_->hide();
  themeSub_ = P::listen([this] { update(); });
}

void UnlockButton::setIcon(VaultGlyph icon) {
  if (icon_ == icon) return;
  icon_ = icon;
  // An icon widens sizeHint, so the layout has to ask for it again.
  updateGeometry();
  update();
}

// Changes the look and the accessible description only; it neither enables nor disables the
// button. The description is set before the early return, so its text can change while the button
// stays busy.
void UnlockButton::setBusy(bool busy, const QString& busyLabel, bool iconOnly) {
  iconOnlyBusy_ = iconOnly;
  setAccessibleDescription(busy ? busyLabel : QString());
  if (busy_ == busy) return;
  busy_ = busy;
  spinner_->setVisible(busy);
  placeSpinner();
  update();
}

QSize UnlockButton::sizeHint() const {
  const QFont font = kind_ == Kind::text ? baseFont(13, 500) : baseFont(15, kit::kFilledButtonLabelWeight);
  const QFontMetricsF fm(font);
  int w = int(std::ceil(fm.horizontalAdvance(text()))) + (kind_ == Kind::text ? 28 : 48);
  // 20 for the icon and 8 for the gap, matching iconRect. A filled button with 100 px of text and
  // an icon asks for 100 + 48 + 28 = 176.
  if (!icon_.isNull()) w += 28;
  return {w, kind_ == Kind::text ? kTextButtonHeight : kButtonHeight};
}

QSize UnlockButton::minimumSizeHint() const {
  return {kind_ == Kind::text ? 44 : 120, kind_ == Kind::text ? kTextButtonHeight : kButtonHeight};
}

void UnlockButton::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  placeSpinner();
}

void UnlockButton::focusInEvent(QFocusEvent* event) {
  trackFocusReason(this, event);
  QAbstractButton::focusInEvent(event);
}

void UnlockButton::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // A held Enter activates once.
    if (!event->isAutoRepeat() && isEnabled()) click();
    // Accepted even for a repeat or a disabled button, so Enter doesn't travel on to a parent and
    // trigger something there.
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

// Centres icon, gap and text as one group. At width 200 with 100 px of text the group is 128 wide,
// so the icon starts at 36 and the text at 64. The font must match the one in paintEvent, or the
// group drifts off centre.
QRectF UnlockButton::iconRect() const {
  const QFont font = kind_ == Kind::text ? baseFont(13, 500) : baseFont(15, kit::kFilledButtonLabelWeight);
  const double textWidth = QFontMetricsF(font).horizontalAdvance(text());
  const double iconSize = 20;
  const double total = textWidth + iconSize + 8;
  const double left = (width() - total) / 2.0;
  return QRectF(left, (height() - iconSize) / 2.0, iconSize, iconSize);
}

void UnlockButton::placeSpinner() {
  const QSize s = spinner_->size();
  // Puts the spinner over the icon's place if only the icon is to be replaced, and in the middle
  // of the button otherwise.
  if (iconOnlyBusy_ && !icon_.isNull()) {
    const QRectF r = iconRect();
    spinner_->move(int(r.center().x() - s.width() / 2.0), int(r.center().y() - s.height() / 2.0));
  } else {
    spinner_->move((width() - s.width()) / 2, (height() - s.height()) / 2);
  }
}

void UnlockButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
  const bool enabled = isEnabled();
  const bool hovered = enabled && underMouse();
  const bool pressed = isDown();
  QColor fg;
  switch (kind_) {
    case Kind::filled: {
      QColor bg = P::accent();
      bg.setAlpha(255);
      const bool dimmed = !enabled && !busy_;  // a busy button keeps its colour while it works
      if (dimmed) bg = withAlpha(bg, 0.55);
      p.setPen(Qt::NoPen);
      p.setBrush(bg);
      p.drawRoundedRect(box, kButtonRadius, kButtonRadius);
      if (hovered || pressed) {
        // Hover and press are a thin layer over the base colour, so they work with whatever accent
        // is set.
        p.setBrush(withAlpha(P::onBrass(), pressed ? 0.12 : 0.08));
        p.drawRoundedRect(box, kButtonRadius, kButtonRadius);
      }
      fg = P::onBrass();
      if (dimmed) fg = withAlpha(fg, 0.7);
      // Set while painting, so the spinner follows a theme change through the button's own
      // update().
      spinner_->setColor(P::onBrass());
      break;
    }
    case Kind::outlined: {
      p.setPen(QPen(P::line(), 1));
      p.setBrush(hovered || pressed ? withAlpha(P::brass(), pressed ? 0.12 : 0.06) : QColor(Qt::transparent));
      // The extra half pixel puts the 1 px line on pixel centres at ratio 1, which keeps its
      // straight edges crisp.
      p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), kButtonRadius, kButtonRadius);
      fg = enabled ? P::brass() : withAlpha(P::brass(), 0.5);
      spinner_->setColor(P::brass());
      break;
    }
    case Kind::text: {
      if (hovered || pressed) {
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(P::line(), pressed ? 0.7 : 0.45));
        p.drawRoundedRect(box, 10, 10);
      }
      fg = enabled ? P::mist() : withAlpha(P::mist(), 0.55);
      spinner_->setColor(P::mist());
      break;
    }
  }
  // Comes before the busy return, so a busy button that has keyboard focus still shows it.
  if (showsFocusRing(this)) paintFocusRing(p, QRectF(rect()), kind_ == Kind::text ? 10 : kButtonRadius);

  if (busy_ && !iconOnlyBusy_) return;  // the spinner stands in for the content
  const QFont font = kind_ == Kind::text ? baseFont(13, 500) : baseFont(15, kit::kFilledButtonLabelWeight);
  p.setFont(font);
  p.setPen(fg);
  if (!icon_.isNull()) {
    const QRectF ir = iconRect();
    // While busy the icon is left out but its space is kept, so the label does not shift and the
    // spinner fits there.
    if (!busy_) icon_.paint(p, ir, fg);
    const QRectF textRect(ir.right() + 8, 0, width() - ir.right() - 8, height());
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text());
  } else {
    const QRectF textRect = QRectF(rect()).adjusted(12, 0, -12, 0);
    const QString shown = QFontMetricsF(font).elidedText(text(), Qt::ElideRight, textRect.width());
    p.drawText(textRect, Qt::AlignCenter, shown);
  }
}

// ---- CheckRow ----------------------------------------------------------------------------------------

CheckRow::CheckRow(const QString& key, QWidget* parent) : QAbstractButton(parent) {
  setObjectName(key);
  // Lets QAbstractButton hold the checked state and flip it on each click().
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  themeSub_ = P::listen([this] { update(); });
}

QSize CheckRow::sizeHint() const {
  const QFontMetrics fm(baseFont(13));
  // Box, gap, text and spare room. With 100 px of text this asks for 136; painting starts the text
  // at 30, so it ends at 130.
  return {18 + 10 + fm.horizontalAdvance(text()) + 8, 36};
}

void CheckRow::focusInEvent(QFocusEvent* event) {
  trackFocusReason(this, event);
  QAbstractButton::focusInEvent(event);
}

void CheckRow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // click() flips the check, so letting a held Enter repeat would make it flicker on and off.
    if (!event->isAutoRepeat() && isEnabled()) click();
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void CheckRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double alpha = isEnabled() ? 1.0 : 0.5;
  const QRectF box(2, (height() - 18) / 2.0, 18, 18);
  if (isChecked()) {
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(P::brass(), alpha));
    p.drawRoundedRect(box, 4, 4);
    QPen tick(withAlpha(P::onFill(P::brass()), alpha), 2);
    tick.setCapStyle(Qt::RoundCap);
    tick.setJoinStyle(Qt::RoundJoin);
    p.setPen(tick);
    QPainterPath mark;
    // The tick runs from the left side down to its low point, then up to the top right, measured
    // from the box edges so that it moves with the box.
    mark.moveTo(box.left() + 4.5, box.center().y() + 0.5);
    mark.lineTo(box.left() + 7.8, box.bottom() - 4.8);
    mark.lineTo(box.right() - 4, box.top() + 5);
    p.drawPath(mark);
  } else {
    p.setPen(QPen(withAlpha(P::mist(), alpha), 1.6));
    p.setBrush(Qt::NoBrush);
    // Inset by half the 1.6 pen, so the empty box has the same outer size as the filled one.
    p.drawRoundedRect(box.adjusted(0.8, 0.8, -0.8, -0.8), 3.5, 3.5);
  }
  if (showsFocusRing(this)) paintFocusRing(p, box.adjusted(-4, -4, 4, 4), 7);
  p.setFont(baseFont(13));
  p.setPen(withAlpha(P::mist(), alpha));
  p.drawText(QRectF(box.right() + 10, 0, width() - box.right() - 10, height()), Qt::AlignLeft | Qt::AlignVCenter,
             text());
}

}  // namespace orlimar
