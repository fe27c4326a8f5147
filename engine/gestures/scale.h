#pragma once

// Zooming gestures: a trackpad pinch (QNativeGestureEvent, ZoomNativeGesture
// between BeginNativeGesture and EndNativeGesture) reported as a continuous
// scale around its focal point, and Control with the mouse wheel reported
// as whole zoom steps around the pointer.
//
//   auto* zoom = new ScaleRecognizer(grid);
//   zoom->onPinchStart = [this](QPointF focal) { anchor_ = itemAt(focal); };
//   zoom->onPinchUpdate = [this](double scale, QPointF focal) { preview(scale, focal); };
//   zoom->onPinchEnd = [this] { settle(); };
//   zoom->onStep = [this](int steps, QPointF at) { zoomBy(steps, at); };   // +1: one step in
//
// Consumes the zoom gestures it reports and every Control+wheel event (so
// the view does not scroll with it). UI thread only.

#include "engine/gestures/gesture_filter.h"

#include <QPointF>

#include <functional>

class QNativeGestureEvent;
class QWheelEvent;

namespace orlimar::engine {

class ScaleRecognizer : public GestureFilter {
 public:
  // Wheel rotation (eighths of a degree) of one zoom step: one notch of a
  // common mouse wheel.
  static constexpr int kStepAngle = 120;

  explicit ScaleRecognizer(QWidget* target = nullptr) : GestureFilter(target) {}

  // The pinch: the first zoom event starts it; `scale` is relative to the
  // start (1 at the start); `focal` is in target coordinates.
  std::function<void(QPointF focal)> onPinchStart;
  std::function<void(double scale, QPointF focal)> onPinchUpdate;
  std::function<void()> onPinchEnd;
  // Control+wheel: `steps` whole steps (positive: zoom in, the wheel turned
  // away from the user) at `at`, in target coordinates. Smaller wheel
  // movements add up until they make a step.
  std::function<void(int steps, QPointF at)> onStep;

  bool isPinching() const { return pinching_; }

  bool feed(QEvent* event) override;

 private:
  bool gesture(const QNativeGestureEvent& e);
  bool wheel(const QWheelEvent& e);
  void endPinch();

  bool pinching_ = false;
  double scale_ = 1;
  int wheelAngle_ = 0;  // turned since the last step, below one step
};

}  // namespace orlimar::engine
