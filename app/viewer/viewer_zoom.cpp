/*
 * Computes and animates how a viewer page is zoomed. Free functions turn a wanted scale or pan
 * into a clamped zoom, and the controller either sets that result at once or eases toward it,
 * sending changed() only when the value differs. A flag beside each animation says whether its
 * ticks still count; it is cleared before a direct change, so a late tick cannot overwrite it. The
 * second class does the same for a pinch that springs back to fit.
 */
#include "viewer/viewer_zoom.h"

#include "engine/gestures/scale.h"
#include "engine/ui/motion.h"

#include <QWidget>

#include <algorithm>
#include <cmath>
#include <utility>

namespace orlimar {

namespace {

// Limits the offset so that the scaled content still covers the viewport. At scale 2 in a viewport
// 400 wide, x may run from -400 to 0; at scale 1 only 0 is left. The scale is clamped first, since
// below 1 the lower bound would exceed the upper. The last line turns a negative zero into a plain
// one.
ViewerZoom clampedZoom(double scale, QPointF offset, QSizeF viewport) {
  double s = std::clamp(scale, ViewerZoomController::kMinScale, ViewerZoomController::kMaxScale);
  if (s < 1 + 1e-9) s = 1;  // steps out that multiply back to 1 land exactly on fit
  const double x = std::clamp(offset.x(), viewport.width() * (1 - s), 0.0);
  const double y = std::clamp(offset.y(), viewport.height() * (1 - s), 0.0);
  return {s, QPointF(x == 0 ? 0.0 : x, y == 0 ? 0.0 : y)};
}

}  // namespace

// The scale is clamped before the offset is worked out, as both must use the same number for the
// focal point to stay put. From fit with focal x 100 and scale 2, the offset is 100 - 200 = -100,
// and 100 · 2 - 100 is 100 again.
ViewerZoom viewerZoomAbout(const ViewerZoom& from, QPointF focal, QSizeF viewport, double scale) {
  const double s = std::clamp(scale, ViewerZoomController::kMinScale, ViewerZoomController::kMaxScale);
  return clampedZoom(s, focal - from.unmap(focal) * s, viewport);
}

ViewerZoom viewerZoomPanned(const ViewerZoom& from, QPointF delta, QSizeF viewport) {
  return clampedZoom(from.scale, from.offset + delta, viewport);
}

ViewerZoomController::ViewerZoomController(QObject* parent) : QObject(parent) {
  connect(&anim_, &engine::AnimationController::valueChanged, this, [this](double t) {
    if (!animating_) return;
    // Scale and offset move by the same fraction, so a point that both end zooms show at one place
    // stays there in between.
    const double e = engine::curves::easeOutCubic().transform(t);
    set({from_.scale + (to_.scale - from_.scale) * e, from_.offset + (to_.offset - from_.offset) * e});
  });
  connect(&anim_, &engine::AnimationController::statusChanged, this,
          [this](engine::AnimationController::Status status) {
            if (status != engine::AnimationController::Status::Completed || !animating_) return;
            // Cleared before the final value is set, so listeners to changed() already see the
            // animation as over.
            animating_ = false;
            set(to_);
          });
}

void ViewerZoomController::set(const ViewerZoom& zoom) {
  if (zoom == value_) return;
  value_ = zoom;
  emit changed();
}

void ViewerZoomController::zoomTo(QPointF focal, QSizeF viewport, bool immediate, double scale) {
  viewport_ = viewport;
  // scale is absolute, not a factor. Starting from the destination lets quick steps add up instead
  // of building on a half-finished value.
  const ViewerZoom target = viewerZoomAbout(destination(), focal, viewport, scale);
  if (!immediate && target != value_) {
    if (animating_ && target == to_) return;  // already on its way there
    from_ = value_;
    to_ = target;
    // A tick from setValue(0) yields from_, which equals the current value, so restarting causes
    // no jump.
    animating_ = true;
    anim_.stop();
    anim_.setValue(0);
    anim_.forward(kDuration);
    return;
  }
  interrupt();
  set(target);
}

void ViewerZoomController::panBy(QPointF delta, QSizeF viewport) {
  viewport_ = viewport;
  // Stopping first makes the pan start from what is on screen, not from where the animation was
  // heading.
  interrupt();
  set(viewerZoomPanned(value_, delta, viewport));
}

void ViewerZoomController::interrupt() {
  animating_ = false;
  anim_.stop();
}

void ViewerZoomController::reset() {
  interrupt();
  set({});
}

void ViewerZoomController::resize(QSizeF viewport) {
  // A size that is not a real layout (empty, infinite) is not recorded.
  if (viewport.isEmpty() || !std::isfinite(viewport.width()) || !std::isfinite(viewport.height())) return;
  if (viewport == viewport_) return;
  const QSizeF old = std::exchange(viewport_, viewport);
  if (old.isEmpty()) return;  // the first layout only records the size
  const ViewerZoom dest = destination();
  // At fit the offset is zero at any size, so there is nothing to carry over.
  if (dest.scale == 1 && !animating_) return;
  // A running animation jumps to its end, carried over to the new size.
  const QPointF ratio(viewport.width() / old.width(), viewport.height() / old.height());
  // The offset scales with the viewport: from 400 to 200 wide, -300 becomes -150, and the same
  // part of the content stays in view.
  const QPointF offset(dest.offset.x() * ratio.x(), dest.offset.y() * ratio.y());
  interrupt();
  set(clampedZoom(dest.scale, offset, viewport));
}

// ---- Peek zoom ------------------------------------------------------------------------------------

ViewerPeekZoom::ViewerPeekZoom(QObject* parent) : QObject(parent) {
  connect(&spring_, &engine::AnimationController::valueChanged, this, [this](double t) {
    if (!springing_) return;
    setScale(springFrom_ + (1.0 - springFrom_) * engine::curves::easeOutCubic().transform(t));
  });
  connect(&spring_, &engine::AnimationController::statusChanged, this,
          [this](engine::AnimationController::Status status) {
            if (status != engine::AnimationController::Status::Completed || !springing_) return;
            springing_ = false;
            setScale(1);
          });
}

namespace {

// The pinches of a trackpad only: the wheel (with Control too), the mouse and
// touch go on to the page.
class TrackpadPinch final : public engine::ScaleRecognizer {
 public:
  using ScaleRecognizer::ScaleRecognizer;
  bool feed(QEvent* event) override { return event->type() == QEvent::NativeGesture && ScaleRecognizer::feed(event); }
};

}  // namespace

void ViewerPeekZoom::attach(QWidget* target) {
  auto* recognizer = new TrackpadPinch(target);
  recognizer->onPinchStart = [this](QPointF) { pinchStart(); };
  recognizer->onPinchUpdate = [this](double scale, QPointF) { pinchUpdate(scale); };
  recognizer->onPinchEnd = [this] { pinchEnd(); };
}

QTransform ViewerPeekZoom::transform(QSizeF size) const {
  const QPointF c(size.width() / 2, size.height() / 2);
  // Scaling about the centre needs this shift: at size 200 and scale 2 it is -100, and the centre
  // 100 maps to 200 - 100 = 100.
  return QTransform(scale_, 0, 0, scale_, c.x() * (1 - scale_), c.y() * (1 - scale_));
}

void ViewerPeekZoom::setScale(double scale) {
  if (scale == scale_) return;
  scale_ = scale;
  emit changed();
}

void ViewerPeekZoom::pinchStart() {
  springing_ = false;
  spring_.stop();
}

void ViewerPeekZoom::pinchUpdate(double gestureScale) {
  // Pinching in below the starting size holds at 1, so the picture never gets smaller than fit.
  setScale(std::clamp(gestureScale, ViewerZoomController::kMinScale, ViewerZoomController::kMaxScale));
}

void ViewerPeekZoom::pinchEnd() {
  // Already at fit, so no spring is started.
  if (scale_ == 1) return;
  springFrom_ = scale_;
  springing_ = true;
  spring_.stop();
  spring_.setValue(0);
  spring_.forward(kReleaseDuration);
}

}  // namespace orlimar
