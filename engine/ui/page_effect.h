#pragma once

// Engine-internal: draws a widget (with its children) faded and scaled about
// a point, for route transitions. Installed only while a transition needs it.

#include <QGraphicsEffect>
#include <QPointF>

namespace orlimar::engine {

class PageEffect : public QGraphicsEffect {
 public:
  explicit PageEffect(QObject* parent = nullptr) : QGraphicsEffect(parent) {}

  // origin: fraction of the widget's size about which it scales.
  void setParameters(double opacity, double scale, QPointF origin);

 protected:
  void draw(QPainter* painter) override;

 private:
  double opacity_ = 1.0;
  double scale_ = 1.0;
  QPointF origin_{0.5, 0.5};
};

}  // namespace orlimar::engine
