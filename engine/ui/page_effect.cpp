/*
 * Draws a widget's source pixmap with an opacity and a scale about a pivot given as a fraction of
 * its bounds; setParameters() stores the values and schedules the repaint in which draw() applies
 * them.
 */
#include "engine/ui/page_effect.h"

#include <QPainter>

namespace orlimar::engine {

void PageEffect::setParameters(double opacity, double scale, QPointF origin) {
  if (opacity == opacity_ && scale == scale_ && origin == origin_) return;
  opacity_ = opacity;
  scale_ = scale;
  origin_ = origin;
  update();
}

void PageEffect::draw(QPainter* painter) {
  if (opacity_ <= 0.0 || scale_ <= 0.0) return;
  QPoint offset;
  const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
  if (pixmap.isNull()) return;
  const QRectF bounds = sourceBoundingRect(Qt::LogicalCoordinates);
  const QPointF pivot(bounds.left() + bounds.width() * origin_.x(), bounds.top() + bounds.height() * origin_.y());

  painter->save();
  painter->setOpacity(painter->opacity() * opacity_);
  if (scale_ != 1.0) {
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    // These act on a point in reverse order: with pivot x 400 and scale 0.5, x 0 becomes -400,
    // then -200, then 200.
    QTransform t;
    t.translate(pivot.x(), pivot.y());
    t.scale(scale_, scale_);
    t.translate(-pivot.x(), -pivot.y());
    painter->setWorldTransform(t, true);
  }
  painter->drawPixmap(offset, pixmap);
  painter->restore();
}

}  // namespace orlimar::engine
