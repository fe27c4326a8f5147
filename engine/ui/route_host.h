#pragma once

// Engine-internal: the full-size widget a Navigator creates for each route.
// It paints the route's barrier and backdrop, holds the route's frame at the
// place the transition gives, swallows the input meant for what lies
// beneath, turns a click on the barrier into a polite pop request, hands
// unhandled cancel keys to the route and keeps Tab inside the route.

#include "engine/ui/route.h"

#include <QPointer>
#include <QWidget>

namespace orlimar::engine {

class Navigator;

class RouteHost : public QWidget {
 public:
  RouteHost(Route* route, Navigator* navigator);
  ~RouteHost() override;

  Route* route() const { return route_.data(); }
  // Places the frame for the route's current animation values.
  void layoutFrame();
  QRect frameRect() const { return frameRect_; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  bool trapsFocus() const;

  QPointer<Route> route_;
  QRect frameRect_;
  double edgeShadow_ = 0.0;
  bool pressOnBarrier_ = false;
};

}  // namespace orlimar::engine
