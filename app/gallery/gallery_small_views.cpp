/*
 * Draws the progress line in one of two ways: a gradient bar over the share done or, while the
 * value is 0, a plain segment that keeps crossing the line. Value and visibility together decide
 * whether the frame timer runs, so setValue and both visibility events go through followRunning. A
 * tick only advances the phase and asks for a repaint; paintEvent works out the picture from value
 * and phase.
 */
#include "gallery/gallery_small_views.h"

#include "shell/kit/theme.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTimerEvent>

#include <algorithm>

namespace orlimar {

namespace {

constexpr int kFrameMs = 16;
constexpr int kCycleFrames = 90;  // one run of the segment across the line

}  // namespace

TopProgressLine::TopProgressLine(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setFixedHeight(3);
}

void TopProgressLine::setValue(double value) {
  value_ = std::clamp(value, 0.0, 1.0);
  followRunning();
  update();
}

void TopProgressLine::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  followRunning();
}

void TopProgressLine::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  followRunning();
}

void TopProgressLine::followRunning() {
  const bool running = isVisible() && value_ <= 0;
  // A ticker that already runs is left alone, since restarting it on repeated calls would put off
  // the next frame.
  if (running && !ticker_.isActive())
    ticker_.start(kFrameMs, this);
  else if (!running)
    ticker_.stop();
}

void TopProgressLine::timerEvent(QTimerEvent* event) {
  if (event->timerId() != ticker_.timerId()) return QWidget::timerEvent(event);
  phase_ = (phase_ + 1) % kCycleFrames;
  update();
}

void TopProgressLine::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double w = width();
  if (value_ <= 0) {
    // A segment a third of the line wide that enters at the left and leaves at the right.
    const double t = double(phase_) / kCycleFrames;
    const double segment = w / 3;
    // At w = 300 the segment is 100 wide and left goes from -100 at phase 0 through 100 at phase
    // 45 to about 296 at phase 89, so hardly anything is visible when the phase wraps.
    const double left = -segment + t * (w + segment);
    painter.fillRect(QRectF(left, 0, segment, kThickness), P::brass());
    return;
  }
  const QRectF bar(0, 0, w * value_, kThickness);
  QLinearGradient gradient(bar.topLeft(), bar.topRight());
  gradient.setColorAt(0, P::brassDim());
  gradient.setColorAt(0.75, P::brass());
  gradient.setColorAt(1, P::brassHi());
  // Square on the left, the two right corners rounded.
  const double r = std::min(kThickness, bar.width());
  QPainterPath path;
  path.moveTo(bar.topLeft());
  path.lineTo(bar.right() - r, bar.top());
  path.quadTo(bar.topRight(), QPointF(bar.right(), bar.top() + r));
  path.lineTo(bar.right(), bar.bottom() - r);
  path.quadTo(bar.bottomRight(), QPointF(bar.right() - r, bar.bottom()));
  path.lineTo(bar.bottomLeft());
  path.closeSubpath();
  painter.fillPath(path, gradient);
}

}  // namespace orlimar
