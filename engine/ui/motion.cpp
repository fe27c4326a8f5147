/*
 * Holds the reduce-motion flag and evaluates easing curves. A Curve wraps a shared function from
 * time to progress; the factories capture their control points in it, and transform() handles both
 * ends before calling it. Bézier curves are solved anew on each call, by a bounded search.
 */
#include "engine/ui/motion.h"

#include <algorithm>
#include <cmath>

namespace orlimar::engine {

ValueNotifier<bool>& reduceMotionNotifier() {
  static ValueNotifier<bool> notifier(false);
  return notifier;
}

bool reduceMotion() { return reduceMotionNotifier().value(); }

void setReduceMotion(bool on) { reduceMotionNotifier().setValue(on); }

namespace {

// One coordinate of a Bézier whose end points are 0 and 1, with a and b as its two control values
// and m as the curve parameter.
double evaluateCubic(double a, double b, double m) {
  return 3 * a * (1 - m) * (1 - m) * m + 3 * b * (1 - m) * m * m + m * m * m;
}

// y of the cubic Bézier (0,0) (a,b) (c,d) (1,1) at x = t, found by bisection
// on the curve parameter (x grows monotonically for control x in [0, 1]).
double solveCubic(double a, double b, double c, double d, double t) {
  double start = 0.0;
  double end = 1.0;
  double mid = 0.5;
  // Example with (0.25, 0.1) (0.25, 1.0) at t = 0.3125: mid = 0.5 gives x = 0.3125, so the search
  // stops at once and y is 0.5375. The cap of 60 halvings bounds the work if the tolerance is not
  // met.
  for (int i = 0; i < 60; ++i) {
    mid = (start + end) / 2;
    const double estimate = evaluateCubic(a, c, mid);
    if (std::abs(t - estimate) < 1e-6) break;
    if (estimate < t)
      start = mid;
    else
      end = mid;
  }
  return evaluateCubic(b, d, mid);
}

}  // namespace

Curve::Curve() = default;

// fn must be callable: fn_ is set in either case, and calling an empty std::function throws.
// Copies of the curve share one function.
Curve::Curve(Fn fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}

Curve Curve::cubic(double a, double b, double c, double d) {
  return Curve([=](double t) { return solveCubic(a, b, c, d, t); });
}

Curve Curve::threePointCubic(double a1x, double a1y, double b1x, double b1y, double midX, double midY, double a2x,
                             double a2y, double b2x, double b2y) {
  // Each half is stretched to the unit square, solved there and scaled back, so midX must lie
  // strictly between 0 and 1, and midY must be neither. With midX = 0.198, t = 0.599 is in the
  // second half at 0.401 / 0.802 = 0.5.
  return Curve([=](double t) {
    const bool first = t < midX;
    const double scaleX = first ? midX : 1.0 - midX;
    const double scaleY = first ? midY : 1.0 - midY;
    const double scaledT = (t - (first ? 0.0 : midX)) / scaleX;
    if (first) return solveCubic(a1x / scaleX, a1y / scaleY, b1x / scaleX, b1y / scaleY, scaledT) * scaleY;
    return solveCubic((a2x - midX) / scaleX, (a2y - midY) / scaleY, (b2x - midX) / scaleX, (b2y - midY) / scaleY,
                      scaledT) *
               scaleY +
           midY;
  });
}

double Curve::transform(double t) const {
  if (!(t > 0.0))  // also NaN
    return 0.0;
  if (t >= 1.0) return 1.0;
  // No function means the identity. Results are not clamped, so a curve may overshoot between its
  // ends.
  return fn_ ? (*fn_)(t) : t;
}

Curve Curve::flipped() const {
  Curve self = *this;
  return Curve([self](double t) { return 1.0 - self.transform(1.0 - t); });
}

namespace curves {

const Curve& linear() {
  static const Curve c;
  return c;
}

const Curve& ease() {
  static const Curve c = Curve::cubic(0.25, 0.1, 0.25, 1.0);
  return c;
}

const Curve& easeOutCubic() {
  static const Curve c = Curve::cubic(0.215, 0.61, 0.355, 1.0);
  return c;
}

const Curve& easeInCubic() {
  static const Curve c = Curve::cubic(0.55, 0.055, 0.675, 0.19);
  return c;
}

const Curve& linearToEaseOut() {
  static const Curve c = Curve::cubic(0.35, 0.91, 0.33, 0.97);
  return c;
}

const Curve& easeInToLinear() {
  static const Curve c = Curve::cubic(0.67, 0.03, 0.65, 0.09);
  return c;
}

const Curve& fastEaseInToSlowEaseOut() {
  static const Curve c = Curve::threePointCubic(0.056, 0.024, 0.108, 0.3085, 0.198, 0.541, 0.3655, 1.0, 0.5465, 0.989);
  return c;
}

const Curve& decelerate() {
  static const Curve c = Curve::cubic(0.0, 0.0, 0.2, 1.0);
  return c;
}

}  // namespace curves

}  // namespace orlimar::engine
