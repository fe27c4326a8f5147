#pragma once

// Motion settings and easing curves shared by routes, menus and sheets.
//
//   const double c = curves::easeOutCubic().transform(t);
//   if (reduceMotion()) ...                 // the desktop's "reduce motion"
//
// Curves are value types; the standard ones are built once. transform()
// clamps its input to [0, 1] and maps 0 to 0 and 1 to 1 exactly.

#include <utility>  // before the async kit, whose subscription.h uses std::exchange

#include "engine/async/value_notifier.h"

#include <functional>
#include <memory>

namespace orlimar::engine {

// The reduce-motion setting. The runner sets it from the desktop settings;
// routes skip or shorten their animations while it is on. UI thread only.
bool reduceMotion();
void setReduceMotion(bool on);
// Notifies on every change of the setting.
ValueNotifier<bool>& reduceMotionNotifier();

class Curve {
 public:
  using Fn = std::function<double(double)>;

  // The identity curve.
  Curve();
  explicit Curve(Fn fn);

  // A cubic Bézier from (0, 0) to (1, 1) with control points (a, b) and
  // (c, d), as CSS's cubic-bezier().
  static Curve cubic(double a, double b, double c, double d);
  // Two cubic segments joined at `mid`: the first runs from (0, 0) to mid
  // with control points a1, b1, the second from mid to (1, 1) with a2, b2.
  static Curve threePointCubic(double a1x, double a1y, double b1x, double b1y, double midX, double midY, double a2x,
                               double a2y, double b2x, double b2y);

  double transform(double t) const;
  // The curve run backwards in time: t -> 1 - curve(1 - t).
  Curve flipped() const;

 private:
  std::shared_ptr<const Fn> fn_;
};

namespace curves {
const Curve& linear();
const Curve& ease();
const Curve& easeOutCubic();
const Curve& easeInCubic();
const Curve& linearToEaseOut();
const Curve& easeInToLinear();
const Curve& fastEaseInToSlowEaseOut();
// The decelerating curve of sheets that rise from the bottom.
const Curve& decelerate();
}  // namespace curves

}  // namespace orlimar::engine
