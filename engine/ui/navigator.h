#pragma once

// The navigator: a stack of routes drawn inside one widget.
//
//   auto* nav = new Navigator(window);
//   nav->push(fadeThrough(new UnlockScreen));          // the first route: no transition
//
//   QCoro::Task<> Gallery::askDelete()
//   {
//       const Guard guard(this);
//       auto route = makeDialogRoute(new ConfirmCard(...), {.barrierDismissible = false});
//       auto answer = co_await Navigator::of(this, true)->push<bool>(std::move(route));
//       if (!guard) co_return;
//       if (answer.value_or(false)) ...
//   }
//
// Routes are stacked bottom to top. Only the current route (the topmost
// active one) takes input: the routes below keep painting where a
// translucent route shows them, but their keys, shortcuts and clicks are
// stopped, and routes under an opaque route that has fully arrived are
// hidden. Focus moves to the current route and comes back to the widget that
// had it when a covered route becomes current again.
//
// With g++ 12, build a route (and its braced options) before the co_await
// rather than inside the awaited expression: that compiler destroys braced
// aggregate temporaries of a co_await expression twice.
//
// Every route's popped() future completes exactly once: with the value of
// pop(), or empty when the route is removed, replaced or the navigator goes.
// Nothing here blocks or spins an event loop. UI thread only.

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/ui/route.h"

#include <QCoro/QCoroTask>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orlimar::engine {

using RoutePredicate = std::function<bool(const Route&)>;

// Maps an untyped route result future to a typed one (empty -> nullopt; a
// value of another type fails the future with std::bad_any_cast).
template<typename T>
Future<std::optional<T>> typedResult(const Future<RouteResult>& result) {
  return result.then(nullptr, [](const Future<RouteResult>& f) { return resultAs<T>(f.result()); });
}

class Navigator : public QWidget {
  Q_OBJECT

 public:
  explicit Navigator(QWidget* parent = nullptr);
  ~Navigator() override;

  // The nearest navigator that holds widget (widget itself when it is a
  // navigator); with rootNavigator the outermost one. nullptr when none.
  static Navigator* of(const QWidget* widget, bool rootNavigator = false);
  bool isRootNavigator() const;

  // Pushes route on top and returns its popped() future. The first route
  // of an empty navigator appears without a transition.
  Future<RouteResult> push(std::unique_ptr<Route> route);
  template<typename T>
  Future<std::optional<T>> push(std::unique_ptr<Route> route) {
    return typedResult<T>(push(std::move(route)));
  }
  // Pushes route and lets the current route leave with `result` once the
  // new one has arrived (the current route's popped() completes at once).
  Future<RouteResult> pushReplacement(std::unique_ptr<Route> route, RouteResult result = {});
  // Pushes route, then removes the routes below it down to the first
  // active one for which predicate holds (all of them when none does).
  Future<RouteResult> pushAndRemoveUntil(std::unique_ptr<Route> route, const RoutePredicate& predicate);
  // Puts newRoute in oldRoute's place, without transitions; oldRoute
  // completes empty. oldRoute must be active on this navigator, else
  // newRoute is dropped (its future completes empty).
  Future<RouteResult> replace(Route* oldRoute, std::unique_ptr<Route> newRoute);

  // Pops the current route with result, unless it is the only active
  // route. Returns whether a route was popped.
  bool pop(RouteResult result = {});
  // A polite pop: asks the current route's pop guards (in order; an
  // asynchronous guard is awaited) and pops only when every one agrees and
  // that route is still current afterwards. Completes with whether the
  // route was popped; false at once when nothing can be popped.
  Future<bool> maybePop(RouteResult result = {});
  // Pops routes until predicate holds for the current one; never pops the
  // last active route.
  void popUntil(const RoutePredicate& predicate);
  // Removes route at once, without a transition; an active route completes
  // empty, a leaving one keeps the result it was popped with.
  void removeRoute(Route* route);

  bool canPop() const;
  Route* currentRoute() const { return current_; }
  // Bottom to top: the active routes and those still leaving.
  const std::vector<Route*>& routes() const { return history_; }

  // Jumps every running transition of this navigator and of navigators
  // nested in it to its end (tests; no real time needed).
  void finishAnimations();

  // Gives keyboard focus to the current route (to the widget that last had
  // it there, else the route's first choice).
  void focusCurrentRoute() { focusCurrent(); }

  // The animation values route's transition is computed from.
  TransitionValues transitionValues(const Route* route) const;

 signals:
  void routesChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  friend class Route;

  void attach(Route* route);
  void startPush(Route* route);
  void startPop(Route* route, RouteResult result);
  void dispose(Route* route);
  void forgetRoute(Route* route);
  void onAnimationValue(Route* route);
  void onAnimationStatus(Route* route, AnimationController::Status status);
  void refresh();
  void focusCurrent();
  bool mayMoveFocus() const;
  Route* routeAbove(const Route* route) const;
  QCoro::Task<bool> runPopGuards(QPointer<Route> route, RouteResult result);

  std::vector<Route*> history_;
  Route* current_ = nullptr;
  bool refreshing_ = false;
  bool refreshAgain_ = false;
  Subscription reduceMotionSub_;
};

}  // namespace orlimar::engine
