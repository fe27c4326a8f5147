/*
 * Keeps the state of one route and runs the widget that shows it. The host asks its route for a
 * settled rectangle and a transform, places the frame by them, and turns barrier taps and cancel
 * keys into pop requests on the navigator. The route settles its two futures when it ends, at the
 * latest in its destructor. Route and host refer to each other through QPointers, so either may
 * find the other gone.
 */
#include "engine/ui/route.h"

#include "engine/ui/input_block.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/page_effect.h"
#include "engine/ui/route_host.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace orlimar::engine {

// ---- Route ---------------------------------------------------------------

Route::Route(QWidget* page) : page_(page), frame_(page), ownedFrame_(page) {
  // ownedFrame_ already holds the page here, so an earlier parent has to let go of it; otherwise
  // that parent could delete a widget the unique_ptr still owns.
  if (page && page->parentWidget()) {
    qWarning("orlimar::engine::Route: the page already has a parent; the route takes it over");
    page->setParent(nullptr);
  }
  // Never a window of its own.
  if (page && page->isVisible()) page->hide();
}

Route::~Route() {
  if (Navigator* nav = navigator()) nav->forgetRoute(this);
  finishPopped({});
  finishCompleted();
}

Navigator* Route::navigator() const { return static_cast<Navigator*>(navigator_.data()); }

bool Route::isCurrent() const { return isActive() && navigator()->currentRoute() == this; }

bool Route::isFirst() const {
  if (!isActive()) return false;
  for (Route* r : navigator()->routes())
    if (r->isActive()) return r == this;
  return false;
}

// Unlike isFirst(), this does not need the route itself to be active. With A popping, B idle and C
// pushing, from the bottom up, it is true for C and false for B, while isFirst() is true for B.
bool Route::hasActiveRouteBelow() const {
  if (!navigator_) return false;
  for (Route* r : navigator()->routes()) {
    if (r == this) return false;
    if (r->isActive()) return true;
  }
  return false;
}

Route* Route::of(const QWidget* widget) {
  // The innermost host wins, which matters with nested navigators. The walk ends at a window, so a
  // separate dialog window whose parent sits in a page does not count as part of that route.
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* host = dynamic_cast<const RouteHost*>(w)) return host->route();
    if (w->isWindow()) break;
  }
  return nullptr;
}

// Ids start at 1, so 0 never names a guard. Removing an id that is no longer there does nothing,
// so a guard may be removed by hand before its owner dies.
quint64 Route::addPopGuard(PopGuard guard, QObject* owner) {
  const quint64 id = ++nextGuardId_;
  guards_.push_back({id, std::move(guard)});
  // A guard the route owns itself goes with the route; its destroyed signal
  // comes after the route's members are gone.
  if (owner && owner != this) connect(owner, &QObject::destroyed, this, [this, id] { removePopGuard(id); });
  return id;
}

void Route::removePopGuard(quint64 id) {
  std::erase_if(guards_, [id](const Guard& g) { return g.id == id; });
}

std::chrono::milliseconds Route::transitionDuration() const { return std::chrono::milliseconds(300); }

std::chrono::milliseconds Route::reverseTransitionDuration() const { return transitionDuration(); }

bool Route::canTransitionTo(const Route&) const { return false; }

QRect Route::pageRect(const QRect& area) const { return area; }

PageTransform Route::transform(const TransitionValues&) const { return {}; }

void Route::paintBehindPage(QPainter&, const QRect&) const {}

bool Route::onEscape(bool repeat) {
  if (!barrierDismissible()) return false;
  // A repeat, or a key for a route that is not current, still returns true without popping.
  // Holding Escape therefore closes one route and does not go on to the enclosing ones.
  if (!repeat && isCurrent()) navigator()->maybePop();
  return true;
}

RouteHost* Route::host() const { return static_cast<RouteHost*>(host_.data()); }

QWidget* Route::focusTarget() const {
  RouteHost* host = this->host();
  if (!host) return nullptr;
  // The remembered widgets may have moved to another parent or stopped taking focus since they
  // were stored, so each candidate is checked again. A widget is not its own ancestor, so the host
  // can only be the last resort.
  auto inside = [host](QWidget* w) { return w && host->isAncestorOf(w) && canHoldFocus(w); };
  if (inside(savedFocus_.data())) return savedFocus_.data();
  if (inside(initialFocus_.data())) return initialFocus_.data();
  if (QWidget* frame = frame_.data()) {
    if (QWidget* child = frame->focusWidget(); inside(child)) return child;
    if (QWidget* page = page_.data(); page && page->focusPolicy() != Qt::NoFocus && inside(page)) return page;
  }
  return host;
}

// The old owned pointer is the page, which is now a child of the frame. It must be released before
// the reset, or the reset would delete the page inside its new frame.
void Route::adoptFrame(QWidget* frame) {
  // The page now belongs to the frame; the route owns the frame.
  (void)ownedFrame_.release();
  frame_ = frame;
  ownedFrame_.reset(frame);
}

QSize Route::fittedSize(const QWidget* widget, const QSize& bounds) {
  if (!widget) return {};
  QSize hint = widget->sizeHint();
  if (!hint.isValid()) hint = widget->size();
  hint = hint.expandedTo(widget->minimumSizeHint().isValid() ? widget->minimumSizeHint() : QSize(0, 0));
  // The bounds win over the widget's own minimum: with a minimum width of 400 and bounds of 300,
  // both clamp limits become 300. Without the inner min, the lower limit could exceed the upper
  // one, which std::clamp does not allow.
  const int maxW = std::max(0, std::min(widget->maximumWidth(), bounds.width()));
  const int width = std::clamp(hint.width(), std::min(widget->minimumWidth(), maxW), maxW);
  // Height for width is asked with the final width, not the hinted one; a negative answer falls
  // back to the hint.
  int height = widget->hasHeightForWidth() ? widget->heightForWidth(width) : hint.height();
  if (height < 0) height = hint.height();
  const int maxH = std::max(0, std::min(widget->maximumHeight(), bounds.height()));
  height = std::clamp(height, std::min(widget->minimumHeight(), maxH), maxH);
  return {width, height};
}

void Route::relayout() {
  if (RouteHost* h = host()) h->layoutFrame();
}

void Route::setState(RouteState state) {
  if (state_ == state) return;
  // Stored before the signal, so a slot that calls state() already sees the new value.
  state_ = state;
  emit stateChanged(state_);
}

void Route::finishPopped(const RouteResult& result) { popped_.setValue(result); }

void Route::finishCompleted() {
  // popped_ goes first, so completed() cannot settle while popped() is still open. It may have
  // been settled before, so the promise has to tolerate a second setValue.
  popped_.setValue(result_);
  completed_.setValue(result_);
}

bool isCancelKey(const QKeyEvent& event) {
  // Keypad keys carry their own modifier, which is masked out so that Ctrl with the keypad's
  // period counts too. The rest must match exactly: Shift+Escape is no cancel key.
  const auto mods = event.modifiers() & ~Qt::KeypadModifier;
  if (event.key() == Qt::Key_Escape) return mods == Qt::NoModifier;
  if (event.key() == Qt::Key_Period) return mods == Qt::ControlModifier;
  return false;
}

// ---- RouteHost -----------------------------------------------------------

RouteHost::RouteHost(Route* route, Navigator* navigator) : QWidget(navigator), route_(route) {
  setAttribute(Qt::WA_NoSystemBackground);
  // This only keeps clicks and Tab from focusing the host; focusTarget() may still return it, as
  // setFocus() works whatever the policy.
  setFocusPolicy(Qt::NoFocus);
  if (!route->objectName().isEmpty()) setObjectName(route->objectName());
}

RouteHost::~RouteHost() = default;

void RouteHost::layoutFrame() {
  Route* route = route_.data();
  auto* navigator = qobject_cast<Navigator*>(parentWidget());
  QWidget* frame = route ? route->frame() : nullptr;
  if (!route || !navigator || !frame) return;
  // The settled rectangle has to come before the transform: offsets are computed from its size,
  // and a popup's pageRect also records the side its transform grows from.
  const QRect settled = route->pageRect(rect());
  TransitionValues values = navigator->transitionValues(route);
  values.pageSize = settled.size();
  const PageTransform t = route->transform(values);

  const QRect placed =
      settled.translated(static_cast<int>(std::lround(t.offset.x())), static_cast<int>(std::lround(t.offset.y())));
  if (frame->geometry() != placed) frame->setGeometry(placed);

  // Fading and scaling go through a graphics effect while they are needed;
  // a page that brings its own effect keeps it and is only moved.
  const bool needsEffect = t.opacity < 1.0 || t.scale != 1.0;
  auto* effect = dynamic_cast<PageEffect*>(frame->graphicsEffect());
  if (needsEffect) {
    if (!effect && !frame->graphicsEffect()) {
      effect = new PageEffect();
      frame->setGraphicsEffect(effect);
    }
    if (effect) effect->setParameters(std::clamp(t.opacity, 0.0, 1.0), t.scale, t.scaleOrigin);
  } else if (effect) {
    // Passing nullptr makes Qt delete the effect, so the pointer must not be used after this.
    frame->setGraphicsEffect(nullptr);
  }

  // This rectangle is moved but not scaled, so barrier hits during a scaling transition go by the
  // page's full size.
  frameRect_ = placed;
  edgeShadow_ = std::clamp(t.edgeShadow, 0.0, 1.0);
  update();
}

bool RouteHost::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    layoutFrame();
    return true;
  }
  if (event->type() == QEvent::ShortcutOverride) {
    // Inside a modal route the cancel keys belong to the route, not to a
    // window-wide shortcut of whatever lies beneath.
    auto* key = static_cast<QKeyEvent*>(event);
    // Accepting the override makes Qt deliver the key as an ordinary press, which can then reach
    // keyPressEvent().
    if (route_ && !route_->opaque() && isCancelKey(*key)) {
      key->accept();
      return true;
    }
  }
  return QWidget::event(event);
}

bool RouteHost::eventFilter(QObject* watched, QEvent* event) {
  // A frame with a layout of its own receives this event itself, so the host has to listen in to
  // notice that the content's size hint changed.
  if (route_ && watched == route_->frame() && event->type() == QEvent::LayoutRequest) layoutFrame();
  return QWidget::eventFilter(watched, event);
}

void RouteHost::paintEvent(QPaintEvent*) {
  Route* route = route_.data();
  if (!route) return;
  QPainter painter(this);
  QColor barrier = route->barrierColor();
  if (barrier.alpha() > 0) {
    const double t = route->animation().value();
    barrier.setAlphaF(static_cast<float>(barrier.alphaF() * curves::ease().transform(t)));
    painter.fillRect(rect(), barrier);
  }
  if (edgeShadow_ > 0.0 && frameRect_.left() > 0) {
    // A soft shadow along the leading edge of a page sliding in.
    const int width = std::max(1, static_cast<int>(frameRect_.width() * 0.05));
    const QRect band(frameRect_.left() - width, frameRect_.top(), width, frameRect_.height());
    QLinearGradient gradient(band.topLeft(), band.topRight());
    auto shade = [this](int alpha) { return QColor(0, 0, 0, static_cast<int>(alpha * edgeShadow_)); };
    gradient.setColorAt(0.0, shade(0x00));
    gradient.setColorAt(0.3, shade(0x04));
    gradient.setColorAt(0.6, shade(0x12));
    gradient.setColorAt(1.0, shade(0x38));
    painter.fillRect(band, gradient);
  }
  route->paintBehindPage(painter, frameRect_);
}

void RouteHost::resizeEvent(QResizeEvent*) { layoutFrame(); }

void RouteHost::mousePressEvent(QMouseEvent* event) {
  // Both press and release must fall outside the page, so a drag that starts on the page and ends
  // on the barrier dismisses nothing.
  pressOnBarrier_ = event->button() == Qt::LeftButton && !frameRect_.contains(event->position().toPoint());
  event->accept();
}

void RouteHost::mouseReleaseEvent(QMouseEvent* event) {
  const bool tap = pressOnBarrier_ && event->button() == Qt::LeftButton &&
                   !frameRect_.contains(event->position().toPoint()) && rect().contains(event->position().toPoint());
  pressOnBarrier_ = false;
  event->accept();
  Route* route = route_.data();
  // A tap on the barrier is a polite pop request with no value.
  if (tap && route && route->barrierDismissible() && route->isCurrent()) route->navigator()->maybePop();
}

void RouteHost::mouseMoveEvent(QMouseEvent* event) { event->accept(); }

void RouteHost::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

void RouteHost::wheelEvent(QWheelEvent* event) { event->accept(); }

void RouteHost::keyPressEvent(QKeyEvent* event) {
  Route* route = route_.data();
  if (route && isCancelKey(*event) && route->onEscape(event->isAutoRepeat())) {
    event->accept();
    return;
  }
  event->ignore();
}

bool RouteHost::trapsFocus() const {
  Route* route = route_.data();
  if (!route) return false;
  // Modal surfaces keep Tab inside; pages do so only on the root navigator
  // (a page of a nested navigator shares the Tab order of its enclosing
  // route).
  if (!route->opaque()) return true;
  auto* navigator = qobject_cast<Navigator*>(parentWidget());
  return navigator && navigator->isRootNavigator();
}

bool RouteHost::focusNextPrevChild(bool next) {
  if (!trapsFocus()) return QWidget::focusNextPrevChild(next);
  // A Tab in a child climbs to this override. It is claimed even when no widget is found, so focus
  // cannot leave the route.
  if (QWidget* w = nextFocusWithin(this, next)) w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

}  // namespace orlimar::engine
