#pragma once

// A route: one screen or overlay-like surface on a Navigator's stack.
//
// A route owns its page widget (given at construction). The navigator puts it
// into a full-size host above the routes below it, animates it in and out,
// and reports the route's end through two futures:
//
//   popped()     completes once the route stops being active: with the value
//                given to pop(), or empty when it was removed or replaced;
//   completed()  completes once the route has left for good (after its
//                closing transition), with the same value.
//
// Both always complete, exactly once, also when the navigator is destroyed.
//
// States: Created (not pushed yet) -> Pushing (opening transition) -> Idle ->
// Popping (closing transition, or waiting beneath a replacement) -> Disposed.
// A removed route goes straight to Disposed. A route is active while Pushing
// or Idle; the topmost active route of a navigator is its current route, the
// only one that takes input.
//
// Each route is a focus scope: it remembers the widget that last had focus in
// it and gives focus back to it when it becomes current again.
//
// The navigator owns a pushed route and deletes it soon after it is disposed;
// keep a QPointer<Route> to refer to a route that may be gone.

#include "engine/async/future.h"
#include "engine/ui/animation_controller.h"
#include "engine/ui/input_block.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QPointF>
#include <QRect>
#include <QWidget>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QKeyEvent;
class QPainter;

namespace orlimar::engine {

class Navigator;
class RouteHost;

// What a route was popped with; empty for "no value".
using RouteResult = std::any;

enum class RouteState { Created, Pushing, Idle, Popping, Disposed };

// The animation values a route's transition is computed from.
struct TransitionValues {
  double primary = 1.0;         // the route's own animation, 0 (out) .. 1 (in)
  bool primaryReverse = false;  // the primary animation runs (or last ran) towards 0
  double secondary = 0.0;       // the animation of the route above, when this route moves with it
  bool secondaryReverse = false;
  bool reduceMotion = false;
  QSize pageSize;  // the page's settled size
};

// How the page is drawn for a moment of the transition, relative to where it
// sits when settled.
struct PageTransform {
  QPointF offset;  // pixels
  double opacity = 1.0;
  double scale = 1.0;
  QPointF scaleOrigin{0.5, 0.5};  // fraction of the page's size
  double edgeShadow = 0.0;        // 0..1: strength of a shadow along the page's leading edge

  bool isIdentity() const { return offset.isNull() && opacity >= 1.0 && scale == 1.0 && edgeShadow <= 0.0; }
};

class Route : public QObject {
  Q_OBJECT

 public:
  using PopGuard = std::function<Future<bool>()>;

  // Takes ownership of page (an unparented widget).
  explicit Route(QWidget* page);
  ~Route() override;

  // The widget given at construction.
  QWidget* page() const { return page_.data(); }
  Navigator* navigator() const;
  RouteState state() const { return state_; }

  bool isActive() const { return navigator_ && (state_ == RouteState::Pushing || state_ == RouteState::Idle); }
  bool isCurrent() const;
  bool isFirst() const;
  bool hasActiveRouteBelow() const;

  Future<RouteResult> popped() const { return popped_.future(); }
  Future<RouteResult> completed() const { return completed_.future(); }

  // The route whose page holds widget (widget included); nullptr outside
  // any route.
  static Route* of(const QWidget* widget);

  // Guards asked by Navigator::maybePop (never by pop or removeRoute). Each
  // answers true to let the pop happen; a guard that fails counts as a
  // refusal. With an owner the guard goes away with it. Returns an id for
  // removePopGuard.
  quint64 addPopGuard(PopGuard guard, QObject* owner = nullptr);
  void removePopGuard(quint64 id);
  bool hasPopGuards() const { return !guards_.empty(); }

  // The route's animation: 0 when out, 1 when in.
  const AnimationController& animation() const { return animation_; }

  // ---- What a route kind decides -------------------------------------

  // An opaque route hides the routes below once it is fully in.
  virtual bool opaque() const { return false; }
  virtual bool barrierDismissible() const { return false; }
  virtual QColor barrierColor() const { return Qt::transparent; }
  virtual std::chrono::milliseconds transitionDuration() const;
  virtual std::chrono::milliseconds reverseTransitionDuration() const;
  // Whether this route moves along (secondary animation) when `next` is
  // pushed on top of it.
  virtual bool canTransitionTo(const Route& next) const;
  // Where the page sits when settled, inside the host's rectangle.
  virtual QRect pageRect(const QRect& area) const;
  virtual PageTransform transform(const TransitionValues& values) const;
  // Paints what lies between the barrier and the page (a page background,
  // a sheet's surface); pageRect is where the page is drawn right now.
  virtual void paintBehindPage(QPainter& painter, const QRect& pageRect) const;
  // A cancel key (Escape, Ctrl+Period) that nothing inside the page took.
  // Returns whether the key was handled; an unhandled key goes on to the
  // enclosing route. Default: dismissible routes make a polite pop request
  // (maybePop) on their navigator and swallow key repeats.
  virtual bool onEscape(bool repeat);
  // The widget the host lays out and animates: the page itself unless a
  // route kind framed it (adoptFrame).
  QWidget* frame() const { return frame_.data(); }

  // The widget that takes focus when the route becomes current: the widget
  // that last had focus in it, else the page's own focus child, else the
  // page when it takes focus, else the route's host.
  QWidget* focusTarget() const;

 signals:
  void stateChanged(orlimar::engine::RouteState state);
  void currentChanged(bool current);
  // The primary or secondary animation moved.
  void transitionChanged();

 protected:
  // Sizes a widget to its hint within the given bounds (height for width
  // where the widget has it).
  static QSize fittedSize(const QWidget* widget, const QSize& bounds);
  // Lets a route kind ask its host for a new layout (for instance while
  // dragged).
  void relayout();
  AnimationController& mutableAnimation() { return animation_; }
  RouteHost* host() const;
  // For route kinds that draw the page inside a frame of their own: frame
  // (unparented) already holds the page; the route takes ownership of it.
  void adoptFrame(QWidget* frame);

 private:
  friend class Navigator;
  friend class RouteHost;

  struct Guard {
    quint64 id;
    PopGuard guard;
  };

  void setState(RouteState state);
  void finishPopped(const RouteResult& result);
  void finishCompleted();

  QPointer<QWidget> page_;
  QPointer<QWidget> frame_;
  std::unique_ptr<QWidget> ownedFrame_;  // until the route is pushed
  QPointer<QWidget> navigator_;          // a Navigator
  QPointer<QWidget> host_;               // a RouteHost
  RouteState state_ = RouteState::Created;
  AnimationController animation_;
  Promise<RouteResult> popped_;
  Promise<RouteResult> completed_;
  RouteResult result_;
  std::vector<Guard> guards_;
  quint64 nextGuardId_ = 0;
  QPointer<QWidget> savedFocus_;
  QPointer<QWidget> initialFocus_;  // the page's own choice, made before it was pushed
  InputBlock block_;
  bool wasCurrent_ = false;
  QPointer<Route> disposeWith_;  // a replaced route leaves when this one settles
};

// The cancel keys: Escape without modifiers, and Ctrl+Period (the desktop
// form of Command-period). Key repeats count too.
bool isCancelKey(const QKeyEvent& event);

// Reads a route result as T: empty gives nullopt; a value of another type
// throws std::bad_any_cast.
template<typename T>
std::optional<T> resultAs(const RouteResult& result) {
  if (!result.has_value()) return std::nullopt;
  return std::any_cast<T>(result);
}

}  // namespace orlimar::engine

Q_DECLARE_METATYPE(orlimar::engine::RouteState)
