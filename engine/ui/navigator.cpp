/*
 * Manages a stack of routes, each shown in its own RouteHost, with history_ running from bottom to
 * top. Pushing and popping set a route's state, call refresh() and start its animation; the status
 * signal later brings it to onAnimationStatus(), which settles the route or disposes of it.
 * refresh() is the one place that chooses the current route and derives input blocks, visibility
 * and focus from the stack. Handlers run by these steps may change the stack again, so code here
 * looks routes up anew or guards them with QPointer. Leaving routes stay in history_ until
 * dispose().
 */
#include "engine/ui/navigator.h"

#include "engine/async/spawn.h"
#include "engine/ui/input_block.h"
#include "engine/ui/motion.h"
#include "engine/ui/route_host.h"

#include <QApplication>
#include <QResizeEvent>

#include <algorithm>

namespace orlimar::engine {

Navigator::Navigator(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::NoFocus);
  // Remember, per route, the widget that last had focus in it.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (!now || !isAncestorOf(now)) return;
    // Climbs to the navigator's direct child, which is the host of the route that contains the
    // focused widget.
    QWidget* w = now;
    while (w && w->parentWidget() != this) w = w->parentWidget();
    auto* host = dynamic_cast<RouteHost*>(w);
    if (host && host != now && host->route() && host->route()->state() != RouteState::Disposed)
      host->route()->savedFocus_ = now;
  });
  reduceMotionSub_ = reduceMotionNotifier().listen([this](const bool& on) {
    // finish() can lead to dispose(), which changes history_. The loop runs over a copy, and
    // disposed routes stay valid because they are deleted later.
    const std::vector<Route*> routes = history_;
    for (Route* r : routes) {
      if (!on || !r->animation_.isAnimating()) continue;
      const auto duration = r->animation_.isReverse() ? r->reverseTransitionDuration() : r->transitionDuration();
      // Animations whose duration under the new setting is not zero run on to their end.
      if (duration.count() <= 0) r->animation_.finish();
    }
    for (Route* r : history_)
      if (r->host_) r->host()->layoutFrame();
  });
}

Navigator::~Navigator() {
  reduceMotionSub_.cancel();
  disconnect(qApp, nullptr, this, nullptr);
  // Every route ends here; nobody waits on a route of a navigator that is
  // gone.
  const std::vector<Route*> routes = std::exchange(history_, {});
  current_ = nullptr;
  for (Route* r : routes) {
    r->block_ = {};
    // Disconnected before stop(), so that stopping cannot call back into this navigator.
    r->animation_.disconnect(this);
    r->animation_.stop();
    r->navigator_ = nullptr;
    // A popping route was already given its result when the pop began and keeps it; the others
    // complete empty.
    if (r->state_ != RouteState::Popping) r->result_ = {};
    r->setState(RouteState::Disposed);
    r->finishCompleted();
  }
}

// Answers the nearest navigator, counting the widget itself, or the outermost one when
// rootNavigator is set. The search ends at the window, so a dialog does not find the navigator of
// the window it belongs to.
Navigator* Navigator::of(const QWidget* widget, bool rootNavigator) {
  Navigator* found = nullptr;
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* nav = qobject_cast<Navigator*>(const_cast<QWidget*>(w))) {
      found = nav;
      if (!rootNavigator) break;
    }
    if (w->isWindow()) break;
  }
  return found;
}

bool Navigator::isRootNavigator() const { return !parentWidget() || Navigator::of(parentWidget()) == nullptr; }

// ---- Stack operations ------------------------------------------------------

void Navigator::attach(Route* route) {
  // From here on the route belongs to the navigator as its child, and below the frame passes from
  // the route to the host in the same way.
  route->setParent(this);
  route->navigator_ = this;
  auto* host = new RouteHost(route, this);
  route->host_ = host;
  host->setGeometry(rect());
  if (QWidget* frame = route->frame()) {
    // Reparenting drops the page's focus child; keep its choice.
    route->initialFocus_ = frame->focusWidget();
    (void)route->ownedFrame_.release();
    frame->setParent(host);
    frame->installEventFilter(host);
    frame->show();
  }
  connect(&route->animation_, &AnimationController::valueChanged, this, [this, route] { onAnimationValue(route); });
  connect(&route->animation_, &AnimationController::statusChanged, this,
          [this, route](AnimationController::Status s) { onAnimationStatus(route, s); });
  host->layoutFrame();
  host->show();
}

Future<RouteResult> Navigator::push(std::unique_ptr<Route> owned) {
  if (!owned) throw std::invalid_argument("Navigator::push: no route");
  // Both checks come before release(), so a rejected route is still owned by the caller's pointer
  // when the exception leaves.
  if (owned->state_ != RouteState::Created) throw std::logic_error("Navigator::push: the route was pushed before");
  Route* route = owned.release();
  const bool first = history_.empty();
  attach(route);
  route->host_->raise();
  history_.push_back(route);
  // Taken before startPush(), whose handlers may already dispose of the route.
  Future<RouteResult> result = route->popped();
  if (first) {
    // The first route appears without a transition. It is Idle before the value jumps to 1, so a
    // Completed status from that jump is ignored by onAnimationStatus().
    route->setState(RouteState::Idle);
    route->animation_.setValue(1.0);
    refresh();
  } else {
    startPush(route);
  }
  return result;
}

void Navigator::startPush(Route* route) {
  QPointer<Route> guard(route);
  route->setState(RouteState::Pushing);
  refresh();
  // Handlers run by refresh() may have popped or removed the route; animating it then would undo
  // their change.
  if (!guard || route->state_ != RouteState::Pushing) return;
  route->animation_.forward(route->transitionDuration());
  // Covers an animation that is complete as soon as it starts, for instance with no duration. If
  // the signal has already settled the route, its state is Idle and this is skipped.
  if (guard && route->state_ == RouteState::Pushing &&
      route->animation_.status() == AnimationController::Status::Completed)
    onAnimationStatus(route, AnimationController::Status::Completed);
}

Future<RouteResult> Navigator::pushReplacement(std::unique_ptr<Route> route, RouteResult result) {
  if (!route) throw std::invalid_argument("Navigator::pushReplacement: no route");
  // Checked here as well as in push(), because by then the old route would already have been
  // marked as leaving.
  if (route->state_ != RouteState::Created)
    throw std::logic_error("Navigator::pushReplacement: the route was pushed before");
  Route* old = current_;
  Route* incoming = route.get();
  if (old) {
    // The old route stops being active now and stays beneath the new one
    // until it has arrived.
    old->result_ = std::move(result);
    old->setState(RouteState::Popping);
    // Ties the old route's end to the new one: it is disposed of when the new route arrives, or
    // together with it if that one goes first.
    old->disposeWith_ = incoming;
    old->finishPopped(old->result_);
  }
  return push(std::move(route));
}

Future<RouteResult> Navigator::pushAndRemoveUntil(std::unique_ptr<Route> route, const RoutePredicate& predicate) {
  if (!route) throw std::invalid_argument("Navigator::pushAndRemoveUntil: no route");
  Route* incoming = route.get();
  Future<RouteResult> result = push(std::move(route));
  // The new route is pushed first, so it is already current while those beneath it go. Removing
  // one route can take linked ones along, hence the guarded pointers.
  std::vector<QPointer<Route>> doomed;
  const auto it = std::find(history_.begin(), history_.end(), incoming);
  if (it != history_.end()) {
    // With A, B, C below the new route and a predicate that accepts A, this collects C and B.
    // Leaving routes are collected without asking the predicate, and an empty predicate collects
    // everything beneath.
    for (auto i = std::distance(history_.begin(), it) - 1; i >= 0; --i) {
      Route* r = history_[static_cast<std::size_t>(i)];
      if (r->isActive() && predicate && predicate(*r)) break;
      doomed.emplace_back(r);
    }
  }
  for (const auto& r : doomed)
    if (r) removeRoute(r);
  return result;
}

Future<RouteResult> Navigator::replace(Route* oldRoute, std::unique_ptr<Route> newRoute) {
  if (!newRoute) throw std::invalid_argument("Navigator::replace: no route");
  if (!oldRoute || oldRoute->navigator_ != this || !oldRoute->isActive()) {
    qWarning("orlimar::engine::Navigator::replace: the old route is not active here; the new route is dropped");
    return newRoute->popped();  // completes empty when newRoute goes
  }
  Route* route = newRoute.release();
  attach(route);
  route->host_->stackUnder(oldRoute->host_);
  const auto it = std::find(history_.begin(), history_.end(), oldRoute);
  // The new route goes in just below the old one: replacing A in A, B gives A', A, B and, after
  // dispose(), A', B. The refresh() at the end of dispose() covers both changes.
  history_.insert(it, route);
  route->setState(RouteState::Idle);
  route->animation_.setValue(1.0);
  Future<RouteResult> result = route->popped();
  oldRoute->result_ = {};
  dispose(oldRoute);
  return result;
}

// Counts active routes alone, so one that is still animating out does not make the last remaining
// route poppable.
bool Navigator::canPop() const {
  return std::count_if(history_.begin(), history_.end(), [](Route* r) { return r->isActive(); }) > 1;
}

bool Navigator::pop(RouteResult result) {
  if (!current_ || !canPop()) return false;
  startPop(current_, std::move(result));
  return true;
}

void Navigator::startPop(Route* route, RouteResult result) {
  QPointer<Route> guard(route);
  route->result_ = std::move(result);
  // Set before refresh(), which then passes this route over and makes the next active one current
  // while the animation still runs.
  route->setState(RouteState::Popping);
  route->finishPopped(route->result_);
  refresh();
  if (!guard || route->state_ != RouteState::Popping) return;
  route->animation_.reverse(route->reverseTransitionDuration());
  // Handles a reverse animation that ends at once. If the signal has already disposed of the
  // route, its state no longer matches.
  if (guard && route->state_ == RouteState::Popping &&
      route->animation_.status() == AnimationController::Status::Dismissed)
    dispose(route);
}

Future<bool> Navigator::maybePop(RouteResult result) {
  if (!current_ || !canPop()) return makeReadyFuture(false);
  return toFuture(runPopGuards(QPointer<Route>(current_), std::move(result)));
}

QCoro::Task<bool> Navigator::runPopGuards(QPointer<Route> route, RouteResult result) {
  QPointer<Navigator> self(this);
  std::vector<quint64> ids;
  // Works from a snapshot of ids, because guards may be added or removed while an answer is
  // awaited. Guards added meanwhile are not asked.
  for (const auto& g : route->guards_) ids.push_back(g.id);
  for (const quint64 id : ids) {
    // Checked before each guard: after a wait the navigator or the route may be gone, or another
    // route may be current.
    if (!self || !route || self->current_ != route.data()) co_return false;
    const auto found =
        std::find_if(route->guards_.begin(), route->guards_.end(), [id](const Route::Guard& g) { return g.id == id; });
    if (found == route->guards_.end()) continue;  // removed meanwhile
    bool allowed = false;
    try {
      const Route::PopGuard guardFn = found->guard;  // the guard may remove itself
      Future<bool> answer = guardFn();
      allowed = co_await answer;
    } catch (...) {
      // A guard that throws is reported and counts as a refusal, so the route stays.
      reportFailure(QStringLiteral("route pop guard"), std::current_exception());
      allowed = false;
    }
    if (!allowed) co_return false;
  }
  // Something may have happened to the stack while a guard was thinking.
  if (!self || !route || self->current_ != route.data() || !self->canPop()) co_return false;
  self->startPop(route.data(), std::move(result));
  co_return true;
}

// Each startPop() makes the next active route current, so the loop moves downwards. It stops at
// the last active route even if the predicate rejects that one; an empty predicate pops down to
// it.
void Navigator::popUntil(const RoutePredicate& predicate) {
  while (current_ && canPop() && !(predicate && predicate(*current_))) startPop(current_, {});
}

void Navigator::removeRoute(Route* route) {
  if (!route || route->navigator_ != this || route->state_ == RouteState::Disposed) return;
  // A route that is already popping keeps the result it was popped with.
  if (route->isActive()) route->result_ = {};
  dispose(route);
}

void Navigator::dispose(Route* route) {
  const auto it = std::find(history_.begin(), history_.end(), route);
  // Makes a repeated call harmless: a route that is no longer in the stack has been dealt with.
  if (it == history_.end()) return;
  history_.erase(it);
  route->block_ = {};
  route->animation_.disconnect(this);
  route->animation_.stop();
  if (RouteHost* host = route->host()) {
    if (QWidget* frame = route->frame()) frame->removeEventFilter(host);
    host->hide();
    host->deleteLater();  // the page may be inside one of its own handlers
  }
  // The route has left history_, so refresh() can no longer report that it stopped being current;
  // that signal is sent from here.
  const bool wasCurrent = route->wasCurrent_;
  route->wasCurrent_ = false;
  if (current_ == route) current_ = nullptr;
  route->navigator_ = nullptr;
  route->setState(RouteState::Disposed);
  route->finishCompleted();
  if (wasCurrent) emit route->currentChanged(false);
  route->deleteLater();

  // Routes that were waiting beneath it as replaced ones leave with it.
  std::vector<QPointer<Route>> linked;
  for (Route* r : history_)
    if (r->disposeWith_ == route) linked.emplace_back(r);
  // Each nested dispose() erases its route first, so chains of replaced routes unwind and end.
  for (const auto& r : linked)
    if (r) dispose(r);
  refresh();
}

// Unlike dispose(), this sets no state, completes nothing and does not schedule deletion, because
// the route's own destruction is already under way.
void Navigator::forgetRoute(Route* route) {
  // The route object is being destroyed by someone else.
  const auto it = std::find(history_.begin(), history_.end(), route);
  if (it == history_.end()) return;
  history_.erase(it);
  route->block_ = {};
  if (RouteHost* host = route->host()) {
    host->hide();
    host->deleteLater();
  }
  if (current_ == route) current_ = nullptr;
  route->navigator_ = nullptr;
  refresh();
}

// ---- Animations -------------------------------------------------------------

void Navigator::onAnimationValue(Route* route) {
  if (RouteHost* host = route->host()) host->layoutFrame();
  emit route->transitionChanged();
  // The route below may move along with this one.
  const auto it = std::find(history_.begin(), history_.end(), route);
  // Looked up after the signal, since a handler may have removed the route or changed what lies
  // beneath it.
  if (it != history_.end() && it != history_.begin()) {
    Route* below = *(it - 1);
    if (below->canTransitionTo(*route) && below->host()) {
      below->host()->layoutFrame();
      emit below->transitionChanged();
    }
  }
}

// Acts when status and state agree: a Completed status matters while pushing, a Dismissed one
// while popping. Others, such as the value jump of a first or replacing route, change nothing.
void Navigator::onAnimationStatus(Route* route, AnimationController::Status status) {
  if (status == AnimationController::Status::Completed && route->state_ == RouteState::Pushing) {
    route->setState(RouteState::Idle);
    std::vector<QPointer<Route>> replaced;
    for (Route* r : history_)
      if (r->disposeWith_ == route) replaced.emplace_back(r);
    for (const auto& r : replaced)
      if (r) dispose(r);
    refresh();
  } else if (status == AnimationController::Status::Dismissed && route->state_ == RouteState::Popping) {
    dispose(route);
  }
}

void Navigator::finishAnimations() {
  // Finishing one animation can start another through its handlers, so routes are gathered afresh
  // each round, nested navigators included. The cap ends a chain that keeps starting new ones.
  for (int round = 0; round < 64; ++round) {
    std::vector<QPointer<Route>> running;
    std::vector<Navigator*> navigators{this};
    for (Navigator* n : findChildren<Navigator*>()) navigators.push_back(n);
    for (Navigator* n : navigators)
      for (Route* r : n->history_)
        if (r->animation_.isAnimating()) running.emplace_back(r);
    if (running.empty()) return;
    for (const auto& r : running)
      if (r) r->animation_.finish();
  }
}

TransitionValues Navigator::transitionValues(const Route* route) const {
  TransitionValues v;
  v.primary = route->animation_.value();
  v.primaryReverse = route->animation_.isReverse();
  v.reduceMotion = reduceMotion();
  // The route above drives the secondary value: while B enters over A and stands at 0.25, A gets
  // secondary 0.25, provided A can transition to B.
  if (const Route* next = routeAbove(route); next && route->canTransitionTo(*next)) {
    v.secondary = next->animation_.value();
    v.secondaryReverse = next->animation_.isReverse();
  }
  return v;
}

Route* Navigator::routeAbove(const Route* route) const {
  const auto it = std::find(history_.begin(), history_.end(), route);
  if (it == history_.end() || it + 1 == history_.end()) return nullptr;
  return *(it + 1);
}

// ---- Input, visibility and focus --------------------------------------------

void Navigator::refresh() {
  // Moving focus, showing or hiding may run handlers that change the stack and call this again.
  // The inner call just asks the running loop for another round, so no round works on a
  // half-updated state.
  if (refreshing_) {
    refreshAgain_ = true;
    return;
  }
  refreshing_ = true;
  struct Change {
    QPointer<Route> route;
    bool current;
  };
  std::vector<Change> changes;
  do {
    refreshAgain_ = false;
    Route* current = nullptr;
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
      if ((*it)->isActive()) {
        current = *it;
        break;
      }
    }

    // Only the current route takes input; a leaving route lets clicks
    // through to what is beneath it.
    for (Route* r : history_) {
      RouteHost* host = r->host();
      if (!host) continue;
      host->setAttribute(Qt::WA_TransparentForMouseEvents, r->state_ == RouteState::Popping);
      // An existing block is kept rather than renewed. The current route's block is lifted before
      // focus moves below, since focus entering a blocked host would be treated as an intrusion.
      if (r != current && !r->block_.isActive())
        r->block_ = InputBlock(host, [this](QWidget*) { focusCurrent(); });
      else if (r == current)
        r->block_ = {};
    }

    // Routes under an opaque route that has fully arrived are hidden.
    std::vector<RouteHost*> toHide;
    bool covered = false;
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
      Route* r = *it;
      if (RouteHost* host = r->host()) {
        if (covered) {
          toHide.push_back(host);
        } else if (host->isHidden()) {
          host->show();
          host->layoutFrame();
        }
      }
      // Set after the route itself was handled, so it affects those beneath. With A and B opaque
      // and idle and C still pushing, C covers nothing, B stays visible and A is hidden.
      if (r->opaque() && r->state_ == RouteState::Idle) covered = true;
    }

    if (current != current_) {
      current_ = current;
      if (current_ && mayMoveFocus()) focusCurrent();
    }
    // Hidden after the focus move, because Qt passes focus on by itself when the widget that holds
    // it is hidden.
    for (RouteHost* host : toHide) host->hide();

    for (Route* r : history_) {
      const bool isCurrent = r == current_;
      if (r->wasCurrent_ != isCurrent) {
        r->wasCurrent_ = isCurrent;
        changes.push_back({r, isCurrent});
      }
    }
  } while (refreshAgain_);
  refreshing_ = false;

  // Sent after refreshing_ is cleared, so a handler that navigates gets a full refresh() of its
  // own. The guarded pointers skip routes deleted by an earlier handler.
  for (const auto& c : changes)
    if (c.route) emit c.route->currentChanged(c.current);
  emit routesChanged();
}

bool Navigator::mayMoveFocus() const {
  if (!isVisible() || InputBlock::isBlocked(this)) return false;
  if (isRootNavigator()) return true;
  // A nested navigator takes focus only when it had it (or nobody had).
  QWidget* focus = QApplication::focusWidget();
  return !focus || focus == this || isAncestorOf(focus);
}

void Navigator::focusCurrent() {
  if (!current_) return;
  QWidget* target = current_->focusTarget();
  // Setting focus is skipped when the target already has it.
  if (target && QApplication::focusWidget() != target) target->setFocus(Qt::OtherFocusReason);
}

void Navigator::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Hidden hosts are resized too, so they have the right geometry when they are shown again.
  for (Route* r : history_)
    if (r->host_) r->host_->setGeometry(rect());
}

void Navigator::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  QWidget* focus = QApplication::focusWidget();
  // While the navigator is hidden, refresh() leaves focus alone; this catches up on it. Focus held
  // elsewhere in the same window is not taken.
  if (current_ && (!focus || focus->window() != window() || isAncestorOf(focus)) && mayMoveFocus()) focusCurrent();
}

}  // namespace orlimar::engine
