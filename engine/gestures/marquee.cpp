/*
 * Turns a drag into a rubber band: the press filter decides whether a drag may start, then the
 * drag's callbacks are forwarded, with describe() recasting positions as a rectangle and an edge
 * hint. The public callbacks are read when the drag reports, so they may be set after
 * construction.
 */
#include "engine/gestures/marquee.h"

#include <QMouseEvent>
#include <QPointingDevice>

namespace orlimar::engine {

MarqueeRecognizer::MarqueeRecognizer(QWidget* target) : GestureFilter(target) {
  drag_.setPressFilter([this](const QMouseEvent& e) {
    const QInputDevice::DeviceType device = e.device() ? e.device()->type() : QInputDevice::DeviceType::Mouse;
    if (device == QInputDevice::DeviceType::TouchScreen) return false;
    if (background_) return background_(e.position());
    QWidget* area = this->target();
    return !area || area->childAt(e.position().toPoint()) == nullptr;
  });
  drag_.onStart = [this](const DragInfo& d) {
    if (onStart) onStart(describe(d));
  };
  drag_.onUpdate = [this](const DragInfo& d) {
    if (onUpdate) onUpdate(describe(d));
  };
  drag_.onEnd = [this](const DragInfo& d) {
    if (onEnd) onEnd(describe(d));
  };
  drag_.onCancel = [this] {
    if (onCancel) onCancel();
  };
}

MarqueeInfo MarqueeRecognizer::describe(const DragInfo& d) const {
  MarqueeInfo m{QRectF(d.startPos, d.pos).normalized(), d.startPos, d.pos, 0, d.modifiers};
  const QRectF box = bounds_ ? bounds_() : (target() ? QRectF(target()->rect()) : QRectF());
  if (box.isEmpty()) return m;
  // The top band is tested first and wins where the bands overlap: in a box from 0 to 60, y = 30
  // gives -1.
  if (d.pos.y() < box.top() + kEdgeBand)
    m.edge = -1;
  else if (d.pos.y() > box.bottom() - kEdgeBand)
    m.edge = 1;
  return m;
}

}  // namespace orlimar::engine
