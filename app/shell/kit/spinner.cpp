/*
 * Paints an endless spinner and builds a column with a spinner above a message. A looping
 * animation runs from 0 to 1, each change asks for a repaint, and paintEvent() derives the arc
 * from the current value alone. The animation runs between the show and hide events, so a hidden
 * spinner causes no repaints.
 */
#include "shell/kit/spinner.h"

#include "shell/kit/theme.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace orlimar {

namespace {
constexpr int kCycleMs = 1400;
}

CircularSpinner::CircularSpinner(int diameter, double stroke, QWidget* parent)
    : QWidget(parent), diameter_(diameter), stroke_(stroke), animation_(new QVariantAnimation(this)) {
  // Clicks pass through to whatever lies beneath the spinner.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(diameter_, diameter_);
  animation_->setStartValue(0.0);
  animation_->setEndValue(1.0);
  animation_->setDuration(kCycleMs);
  // A loop count of -1 repeats until stop() is called.
  animation_->setLoopCount(-1);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

CircularSpinner::~CircularSpinner() = default;

void CircularSpinner::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  update();
}

void CircularSpinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  animation_->start();
}

void CircularSpinner::hideEvent(QHideEvent* event) {
  animation_->stop();
  QWidget::hideEvent(event);
}

void CircularSpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double t = animation_->currentValue().toDouble();
  // The arc turns once per cycle while its length swells and shrinks.
  const double sweep = 30.0 + 240.0 * (0.5 - 0.5 * std::cos(t * 2.0 * M_PI));
  const double start = -t * 360.0 * 1.5;
  QPen pen(color_.isValid() ? color_ : P::brass(), stroke_);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  // A pen straddles its path, so half the stroke is kept free on each side; a stroke of 4 needs 2
  // px or its outer edge would be clipped.
  const double inset = stroke_ / 2.0;
  const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  // drawArc() counts in sixteenths of a degree, and negative spans run clockwise: 30 degrees
  // become -480.
  painter.drawArc(box, static_cast<int>(start * 16), static_cast<int>(-sweep * 16));
}

QWidget* spinnerColumn(const QString& message, const QColor& textColor, const std::optional<QColor>& indicatorColor,
                       QWidget* parent) {
  auto* column = new QWidget(parent);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(14);
  auto* spinner = new CircularSpinner(36, 4, column);
  if (indicatorColor) spinner->setColor(*indicatorColor);
  layout->addWidget(spinner, 0, Qt::AlignHCenter);
  auto* label = new QLabel(message, column);
  label->setAlignment(Qt::AlignHCenter);
  label->setWordWrap(true);
  label->setFont(baseFont(14));
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, textColor);
  label->setPalette(pal);
  layout->addWidget(label, 0, Qt::AlignHCenter);
  // Maximum lets the column shrink but not grow beyond its size hint, so a parent layout can't
  // stretch it.
  column->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
  return column;
}

}  // namespace orlimar
