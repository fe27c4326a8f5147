#pragma once

// The zoom of one viewer page: a uniform scale from 1× to 5× and a
// translation, so that a content point x shows at scale · x + offset. Every
// zoom keeps the content point under its focal point in place and never
// opens a gap at an edge: at 1× the transform is the identity. Animated
// changes run 200 ms with an ease-out; a change that comes while one runs
// is computed from where the running one ends. UI thread only.

#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <QTransform>

#include "engine/ui/animation_controller.h"

class QWidget;

namespace orlimar {

struct ViewerZoom {
  double scale = 1;
  QPointF offset;
  bool operator==(const ViewerZoom&) const = default;
  bool isIdentity() const { return scale == 1 && offset.isNull(); }
  QPointF map(QPointF content) const { return content * scale + offset; }
  QPointF unmap(QPointF shown) const { return (shown - offset) / scale; }
  QTransform transform() const { return QTransform(scale, 0, 0, scale, offset.x(), offset.y()); }
};

// The zoom at scale (clamped to 1 … 5) that keeps the content point shown
// under focal by `from` there, clamped so that the content covers a viewport
// of the given size.
ViewerZoom viewerZoomAbout(const ViewerZoom& from, QPointF focal, QSizeF viewport, double scale);
// The zoom moved by delta (a pan), clamped likewise.
ViewerZoom viewerZoomPanned(const ViewerZoom& from, QPointF delta, QSizeF viewport);

class ViewerZoomController final : public QObject {
  Q_OBJECT

 public:
  static constexpr double kMinScale = 1.0;
  static constexpr double kMaxScale = 5.0;
  // A page counts as zoomed in above this scale.
  static constexpr double kZoomedAbove = 1.01;
  static constexpr std::chrono::milliseconds kDuration{200};

  explicit ViewerZoomController(QObject* parent = nullptr);

  const ViewerZoom& value() const { return value_; }
  // Where the running animation ends, else the value.
  ViewerZoom destination() const { return animating() ? to_ : value_; }
  double targetScale() const { return destination().scale; }
  bool animating() const { return animating_; }

  void zoomTo(QPointF focal, QSizeF viewport, bool immediate, double scale);
  void panBy(QPointF delta, QSizeF viewport);
  // Stops a running animation where it is.
  void interrupt();
  // Back to the identity at once.
  void reset();
  // The viewport changed size: the offset follows, clamped.
  void resize(QSizeF viewport);

 signals:
  void changed();

 private:
  void set(const ViewerZoom& zoom);

  ViewerZoom value_;
  ViewerZoom from_;
  ViewerZoom to_;
  bool animating_ = false;
  QSizeF viewport_;
  engine::AnimationController anim_;
};

// The short-lived zoom of a video page: while a trackpad pinch lasts the
// picture scales about its centre (1× … 5×, never offset); when the fingers
// lift it springs back to 1× over 180 ms with an ease-out. A new pinch stops
// the spring where it is, and its first update sets its own scale. Mouse and
// touch input are left alone. UI thread only.
class ViewerPeekZoom final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kReleaseDuration{180};

  explicit ViewerPeekZoom(QObject* parent = nullptr);

  // Takes the trackpad pinches of target (its own gesture filter).
  void attach(QWidget* target);

  double scale() const { return scale_; }
  bool springingBack() const { return springing_; }
  // Draws content of the given size scaled by scale() about its centre.
  QTransform transform(QSizeF size) const;

  void pinchStart();
  // gestureScale: the pinch's scale relative to its start.
  void pinchUpdate(double gestureScale);
  void pinchEnd();

 signals:
  void changed();

 private:
  void setScale(double scale);

  double scale_ = 1;
  double springFrom_ = 1;
  bool springing_ = false;
  engine::AnimationController spring_;
};

}  // namespace orlimar
