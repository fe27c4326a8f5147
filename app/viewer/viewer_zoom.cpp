#include "viewer/viewer_zoom.h"

#include "engine/ui/motion.h"

#include <algorithm>

namespace orlimar {

namespace {

ViewerZoom clampedZoom(double scale, QPointF offset, QSizeF viewport) {
  double s = std::clamp(scale, ViewerZoomController::kMinScale, ViewerZoomController::kMaxScale);
  if (s < 1 + 1e-9) s = 1;  // steps out that multiply back to 1 land exactly on fit
  const double x = std::clamp(offset.x(), viewport.width() * (1 - s), 0.0);
  const double y = std::clamp(offset.y(), viewport.height() * (1 - s), 0.0);
  return {s, QPointF(x == 0 ? 0.0 : x, y == 0 ? 0.0 : y)};
}

}  // namespace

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
    const double e = engine::curves::easeOutCubic().transform(t);
    set({from_.scale + (to_.scale - from_.scale) * e, from_.offset + (to_.offset - from_.offset) * e});
  });
  connect(&anim_, &engine::AnimationController::statusChanged, this,
          [this](engine::AnimationController::Status status) {
            if (status != engine::AnimationController::Status::Completed || !animating_) return;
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
  const ViewerZoom target = viewerZoomAbout(destination(), focal, viewport, scale);
  if (!immediate && target != value_) {
    if (animating_ && target == to_) return;  // already on its way there
    from_ = value_;
    to_ = target;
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
  if (viewport_.isEmpty() || viewport.isEmpty() || viewport == viewport_) {
    viewport_ = viewport;
    return;
  }
  const ViewerZoom dest = destination();
  if (dest.isIdentity()) {
    viewport_ = viewport;
    return;
  }
  const QPointF ratio(viewport.width() / viewport_.width(), viewport.height() / viewport_.height());
  const QPointF offset(dest.offset.x() * ratio.x(), dest.offset.y() * ratio.y());
  viewport_ = viewport;
  interrupt();
  set(clampedZoom(dest.scale, offset, viewport));
}

}  // namespace orlimar
