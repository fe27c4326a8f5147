#include "engine/gestures/scale.h"

#include <QNativeGestureEvent>
#include <QWheelEvent>

#include <utility>

namespace orlimar::engine {

bool ScaleRecognizer::feed(QEvent* event) {
  switch (event->type()) {
    case QEvent::NativeGesture:
      return gesture(*static_cast<QNativeGestureEvent*>(event));
    case QEvent::Wheel:
      return wheel(*static_cast<QWheelEvent*>(event));
    case QEvent::Hide:
      endPinch();
      return false;
    default:
      return false;
  }
}

bool ScaleRecognizer::gesture(const QNativeGestureEvent& e) {
  switch (e.gestureType()) {
    case Qt::BeginNativeGesture:
      // Begin brackets any trackpad gesture: a pinch starts with its first zoom.
      endPinch();
      return false;
    case Qt::ZoomNativeGesture: {
      const QPointF focal = e.position();
      const QPointer<ScaleRecognizer> alive(this);  // a callback may destroy the target, and this with it
      if (!pinching_) {
        pinching_ = true;
        scale_ = 1;
        if (onPinchStart) onPinchStart(focal);
        if (!alive) return true;
      }
      // The value is the change of scale since the previous event.
      scale_ *= 1 + e.value();
      if (onPinchUpdate) onPinchUpdate(scale_, focal);
      return true;
    }
    case Qt::EndNativeGesture: {
      const bool was = pinching_;
      endPinch();
      return was;
    }
    default:
      return false;
  }
}

bool ScaleRecognizer::wheel(const QWheelEvent& e) {
  if (!(e.modifiers() & Qt::ControlModifier)) {
    wheelAngle_ = 0;
    return false;
  }
  // A wheel turned with Shift may report its rotation on the x axis.
  const QPoint angle = e.angleDelta();
  const int turned = angle.y() != 0 ? angle.y() : angle.x();
  if (turned == 0) return true;
  if ((wheelAngle_ > 0 && turned < 0) || (wheelAngle_ < 0 && turned > 0)) wheelAngle_ = 0;  // turned back
  wheelAngle_ += turned;
  const int steps = wheelAngle_ / kStepAngle;
  if (steps == 0) return true;
  wheelAngle_ -= steps * kStepAngle;
  if (onStep) onStep(steps, e.position());
  return true;
}

void ScaleRecognizer::endPinch() {
  if (!std::exchange(pinching_, false)) return;
  if (onPinchEnd) onPinchEnd();
}

}  // namespace orlimar::engine
