/*
 * Paints the rounded card behind the frame's dialogs and the text buttons on it. Both widgets keep
 * a palette subscription whose callback only calls update(), so a theme change shows up through
 * the next paintEvent. The button's handlers work the same way: they store the new state and ask
 * for a repaint, and paintEvent turns hover, press, focus and enabled state into colours.
 */
#include "shell/frame/frame_widgets.h"

#include "shell/kit/theme.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace orlimar {

FrameCard::FrameCard(int width, QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedWidth(width);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Maximum);
  themeSub_ = P::listen([this] { update(); });
}

void FrameCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Half a pixel inward puts the 1-pixel border on pixel centres, so it stays sharp and is not cut
  // off at the widget's edge.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(box, kit::kDialogRadius, kit::kDialogRadius);
  // The card is opaque even while menus are frosted: the barrier lies behind it.
  QColor fill = P::dialogSurface();
  fill.setAlpha(255);
  painter.fillPath(path, fill);
  painter.setPen(QPen(P::surfaceEdge(), 1));
  painter.drawPath(path);
}

FrameButton::FrameButton(const QString& text, Kind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
  setText(text);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setFont(baseFont(14, kit::kFilledButtonLabelWeight));
  setAccessibleName(text);
  themeSub_ = P::listen([this] { update(); });
}

void FrameButton::setFill(const QColor& fill) {
  fill_ = fill;
  update();
}

QSize FrameButton::sizeHint() const {
  const QFontMetrics metrics(font());
  // At least 44 high: a 17-pixel line needs 17 + 24 = 41 and gets 44, a 24-pixel line gets 48.
  return QSize(metrics.horizontalAdvance(text()) + 2 * 20, std::max(44, metrics.height() + 2 * 12));
}

void FrameButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
  QPainterPath path;
  path.addRoundedRect(box, kit::kFilledButtonRadius, kit::kFilledButtonRadius);
  QColor textColor;
  if (kind_ == Kind::solid) {
    QColor fill = fill_.isValid() ? fill_ : P::accent();
    if (isDown())
      fill = fill.darker(112);
    else if (hovered_)
      fill = fill.lighter(106);
    painter.fillPath(path, fill);
    // Taken from the fill after darkening or lightening, so the text suits the shade really
    // painted.
    textColor = P::onFill(fill);
  } else {
    QColor overlay = P::brass();
    // Pressed wins over hovered; at rest the alpha is 0 and the fill below is skipped.
    overlay.setAlphaF(isDown() ? 0.16 : hovered_ ? 0.10 : 0.0);
    if (overlay.alpha() > 0) painter.fillPath(path, overlay);
    textColor = P::brass();
  }
  if (hasFocus()) {
    QColor ring = P::brass();
    ring.setAlphaF(0.7);
    painter.setPen(QPen(ring, 2));
    painter.drawPath(path);
  }
  if (!isEnabled()) textColor.setAlphaF(0.5);
  painter.setPen(textColor);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

void FrameButton::keyPressEvent(QKeyEvent* event) {
  // A held key presses once.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
    // Repeats are accepted without a click, so they do not travel on to the parent widget either.
    if (!event->isAutoRepeat()) click();
    event->accept();
    return;
  }
  if (event->key() == Qt::Key_Space && event->isAutoRepeat()) {
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void FrameButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void FrameButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

}  // namespace orlimar
