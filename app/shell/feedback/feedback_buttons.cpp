/*
 * Draws and drives the feedback buttons on top of QAbstractButton, which supplies the down state
 * and the clicked signal. The base class turns key presses into single clicks and keeps the hover
 * flag; the two subclasses paint from that flag, the focus and the down state. Enter clicks on
 * press and hands the rest of that press to swallowHeldKey, while Space and Select click on
 * release. Setters that affect the size hint also call updateGeometry. Colours left invalid are
 * looked up in the theme at paint time, so the theme listener needs no more than a repaint.
 */
#include "shell/feedback/feedback_buttons.h"

#include "l10n/app_localizations.h"
#include "shell/feedback/feedback_support.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace orlimar {

namespace {

bool isActivationKey(const QKeyEvent& event) {
  return event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter || event.key() == Qt::Key_Space ||
         event.key() == Qt::Key_Select;
}

// The theme's icon-button state layer: focused, pressed, hovered.
QColor stateLayer(const QAbstractButton& button, bool hovered) {
  // The order is a ranking: focus wins over pressed, and pressed over hovered, so a focused button
  // that is held down shows the focus layer. Where no layer applies the colour is transparent,
  // which the caller detects by its alpha.
  if (!button.isEnabled()) return Qt::transparent;
  QColor c;
  if (button.hasFocus() && button.focusPolicy() != Qt::NoFocus) {
    c = P::accent();
    c.setAlphaF(kit::kIconButtonFocusedOverlay);
  } else if (button.isDown()) {
    c = P::accent();
    c.setAlphaF(kit::kIconButtonPressedOverlay);
  } else if (hovered) {
    c = P::line();
    c.setAlphaF(kit::kIconButtonHoveredOverlay);
  } else {
    c = Qt::transparent;
  }
  return c;
}

}  // namespace

FeedbackButtonBase::FeedbackButtonBase(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  // Held in a member, so the subscription goes with the button whose pointer the callback
  // captures.
  themeSub_ = P::listen([this] { update(); });
}

void FeedbackButtonBase::keyPressEvent(QKeyEvent* event) {
  if (!isActivationKey(*event)) {
    QAbstractButton::keyPressEvent(event);
    return;
  }
  // Accepted before the checks, so a repeat that does nothing here does not travel on to a parent
  // widget that might act on it.
  event->accept();
  if (event->isAutoRepeat() || !isEnabled()) return;  // one activation per press
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) {
    setDown(true);  // Space activates on release, like every button
    return;
  }
  // Comes before click(), because the handler may close the bar or move the focus, and the held
  // key's repeats would then reach another widget.
  swallowHeldKey(event->key());
  click();
}

void FeedbackButtonBase::keyReleaseEvent(QKeyEvent* event) {
  if (!isActivationKey(*event)) {
    QAbstractButton::keyReleaseEvent(event);
    return;
  }
  event->accept();
  if (event->isAutoRepeat()) return;
  // The down state shows that the press began here. A release whose press went to another widget
  // does not click, and Enter has already clicked on its press.
  if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) && isDown()) {
    setDown(false);
    click();
  }
}

void FeedbackButtonBase::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void FeedbackButtonBase::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

// ---- FeedbackTextButton ---------------------------------------------------------------

FeedbackTextButton::FeedbackTextButton(const QString& label, QWidget* parent) : FeedbackButtonBase(parent) {
  setText(label);
  setAccessibleName(label);
  labelFont_ = textStyle(TextRole::labelLarge).font;
  // A child of the button, so Qt deletes it along with the button. It stays hidden until setBusy
  // shows it.
  spinner_ = new CircularSpinner(16, 2, this);
  spinner_->hide();
}

FeedbackTextButton::~FeedbackTextButton() = default;

void FeedbackTextButton::setLabelFont(const QFont& font) {
  labelFont_ = font;
  updateGeometry();
  update();
}

void FeedbackTextButton::setTextColor(const QColor& color) {
  textColor_ = color;
  update();
}

void FeedbackTextButton::setFillColor(const QColor& color) {
  fill_ = color;
  update();
}

void FeedbackTextButton::setPadding(const QMargins& padding) {
  padding_ = padding;
  updateGeometry();
}

void FeedbackTextButton::setMinimumTapSize(const QSize& size) {
  minSize_ = size;
  updateGeometry();
}

void FeedbackTextButton::setRadius(double radius) {
  radius_ = radius;
  update();
}

// While busy, mouse events pass the button by and Tab skips it; both are restored when the work
// ends. The text itself is kept, so the size hint and the layout around the button do not change.
void FeedbackTextButton::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  spinner_->setVisible(busy);
  // Set at each change, since the text colour or the theme may be different from the last time the
  // spinner was shown.
  spinner_->setColor(textColor());
  setAttribute(Qt::WA_TransparentForMouseEvents, busy);
  setFocusPolicy(busy ? Qt::NoFocus : Qt::StrongFocus);
  setAccessibleDescription(busy ? AppLocalizations::current().feedbackWorking() : QString());
  update();
}

QColor FeedbackTextButton::textColor() const { return textColor_.isValid() ? textColor_ : P::brass(); }

// Content plus padding, but no less than the minimum tap size. With the default padding, a label
// 20 wide gives 20 + 24 = 44, raised to 48; one 60.2 wide gives 61 + 24 = 85. Rounding up keeps a
// fractional width from cutting the text.
QSize FeedbackTextButton::sizeHint() const {
  const QFontMetricsF fm(labelFont_);
  const int w = static_cast<int>(std::ceil(fm.horizontalAdvance(text()))) + padding_.left() + padding_.right();
  const int h = static_cast<int>(std::ceil(fm.height())) + padding_.top() + padding_.bottom();
  return QSize(std::max(w, minSize_.width()), std::max(h, minSize_.height()));
}

void FeedbackTextButton::resizeEvent(QResizeEvent*) {
  spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
}

void FeedbackTextButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The visible button keeps to its content height inside the tap target.
  const QFontMetricsF fm(labelFont_);
  // With a font height of 17.3 and the default padding this is 18 + 16 = 34. In a button 44 high
  // the shape takes the middle 34, while the whole 44 accepts clicks.
  const double visibleH = std::min<double>(height(), std::ceil(fm.height()) + padding_.top() + padding_.bottom());
  const QRectF shape(0.5, (height() - visibleH) / 2 + 0.5, width() - 1.0, visibleH - 1.0);
  // A negative radius stands for half the shape's height, which gives fully round ends.
  const double r = radius_ < 0 ? shape.height() / 2 : radius_;
  QPainterPath path;
  path.addRoundedRect(shape, r, r);
  if (fill_.alpha() > 0) p.fillPath(path, fill_);
  // The layer is the text colour at low opacity, laid over the fill and under the label, so it
  // suits whatever colours the button was given.
  QColor layer = textColor();
  if (isDown())
    layer.setAlphaF(0.12);
  else if (hasFocus())
    layer.setAlphaF(0.12);
  else if (hovered())
    layer.setAlphaF(0.08);
  else
    layer.setAlphaF(0);
  if (layer.alpha() > 0 && !busy_) p.fillPath(path, layer);
  // The spinner is a child widget and paints itself on top, so the label is left out.
  if (busy_) return;
  p.setFont(labelFont_);
  p.setPen(textColor());
  // Only the side padding is taken off: the text is centred in the full height, just as the
  // visible shape is.
  p.drawText(rect().marginsRemoved(QMargins(padding_.left(), 0, padding_.right(), 0)), Qt::AlignCenter, text());
}

// ---- FeedbackIconButton -------------------------------------------------------------------

FeedbackIconButton::FeedbackIconButton(VaultGlyph glyph, int iconSize, QWidget* parent)
    : FeedbackButtonBase(parent), glyph_(std::move(glyph)), iconSize_(iconSize) {}

void FeedbackIconButton::setIconColor(const QColor& color) {
  color_ = color;
  update();
}

void FeedbackIconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor layer = stateLayer(*this, hovered());
  if (layer.alpha() > 0) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), kit::kIconButtonRadius, kit::kIconButtonRadius);
    p.fillPath(path, layer);
  }
  // Dividing by 2.0 keeps half pixels when the difference is odd; a glyph of 18 in a button of 44
  // starts at 13.
  const QRectF icon((width() - iconSize_) / 2.0, (height() - iconSize_) / 2.0, iconSize_, iconSize_);
  glyph_.paint(p, icon, color_.isValid() ? color_ : P::text());
}

FeedbackIconButton* makeFeedbackCloseButton(const QColor& color, QWidget* parent) {
  auto* button = new FeedbackIconButton(glyphs::close(), 18, parent);
  button->setIconColor(color);
  const QString label = toolkitCloseLabel();
  button->setToolTip(label);
  // The button has no text, so assistive technology depends on this name.
  button->setAccessibleName(label);
  return button;
}

}  // namespace orlimar
