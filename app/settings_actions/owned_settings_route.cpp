/*
 * Keeps a pushed route tied to the settings source that started it. bind() starts two watches: the
 * source closing removes the route at once, while a privacy revision change retests the source
 * and, if that fails, closes the route after the next frame. Both then set cancelled_, which the
 * task reads through cancelled() or isCancelled(). runTaskConfirm() takes one dialog through bind,
 * wait, close and dispose in that order, and showOwnedPresentation() pushes a progress dialog and
 * binds it.
 */
#include "settings_actions/owned_settings_route.h"

#include "engine/async/frame_scheduler.h"
#include "security/vault_privacy_changes.h"

namespace orlimar {

// ---- Owned route ---------------------------------------------------------------------------------

OwnedSettingsRoute::OwnedSettingsRoute(SettingsTaskSource source, engine::Navigator* navigator)
    : source_(std::move(source)), navigator_(navigator) {
  if (!navigator_ && source_.element()) navigator_ = engine::Navigator::of(source_.element(), true);
}

OwnedSettingsRoute::~OwnedSettingsRoute() { OwnedSettingsRoute::dispose(); }

engine::Future<void> OwnedSettingsRoute::bind(engine::Route* route, bool trackDismissal) {
  Q_ASSERT(!bound_);
  route_ = route;
  bound_ = true;
  if (route && route->navigator()) navigator_ = route->navigator();
  unwatch_ = watchVaultRouteSource(source_.element(), this, [](OwnedSettingsRoute* owned) { owned->sourceClosed(); });
  revisionSub_ = VaultPrivacyChanges::revision().listen([this](const qint64&) { privacyChanged(); });
  // The source may have ended before the watches began, and no event would report that now, so it
  // is tested once here.
  if (!ownsSource()) {
    cancelled_ = true;
    closeAfterFrame();
  }
  if (!route) {
    done_ = engine::makeReadyFuture();
    return *done_;
  }
  // The handlers hold this object weakly: a dropped owner is not touched.
  QPointer<OwnedSettingsRoute> self(this);
  // Runs on the pop and again on completion; setting the flag twice changes nothing. done_ holds
  // the chained future, so whoever awaits it finds cancelled_ already settled.
  const auto dismissed = [self, trackDismissal] {
    if (self && trackDismissal && !self->finished_) self->cancelled_ = true;
  };
  route->popped().then(nullptr, dismissed);
  done_ = route->completed().then(nullptr, dismissed);
  return *done_;
}

engine::Future<void> OwnedSettingsRoute::routeDone() const { return done_ ? *done_ : engine::makeReadyFuture(); }

bool OwnedSettingsRoute::ownsSource() const { return !disposed_ && source_.allowed(); }

bool OwnedSettingsRoute::routeIsTop() const { return route_ && route_->isActive() && route_->isCurrent(); }

void OwnedSettingsRoute::close(bool animate) {
  // The first call counts even when there is nothing to remove: closed_ is set before the tests
  // below, so later calls return here.
  if (closed_) return;
  closed_ = true;
  if (!bound_ || !route_ || !route_->isActive()) return;
  engine::Navigator* navigator = route_->navigator();
  if (!navigator) return;
  // pop() takes the route on top, so a covered route has to be taken out by removeRoute() or the
  // wrong one would go.
  if (animate && route_->isCurrent()) {
    navigator->pop();
  } else {
    navigator->removeRoute(route_);
  }
}

// Latches: if the source is disallowed during one call, that call sets cancelled_ and later calls
// return true even if the source is allowed again. An unbound object has no active route and so
// counts as cancelled too.
bool OwnedSettingsRoute::isCancelled() {
  if (!disposed_ && source_.allowed() && !closed_ && route_ && route_->isActive()) return cancelled_;
  cancelled_ = true;
  return true;
}

// Accepts one request and sets the flag; a second press gets false. Closing the route is left to
// the caller.
bool OwnedSettingsRoute::beginCancellation() {
  if (disposed_ || closed_ || cancelled_) return false;
  if (!routeIsTop()) return false;
  cancelled_ = true;
  return true;
}

void OwnedSettingsRoute::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (unwatch_) {
    auto unwatch = std::move(unwatch_);
    unwatch_ = {};
    unwatch();
  }
  revisionSub_.cancel();
}

void OwnedSettingsRoute::privacyChanged() {
  if (!disposed_ && source_.allowed()) return;
  cancelled_ = true;
  closeAfterFrame();
}

void OwnedSettingsRoute::sourceClosed() {
  if (disposed_) return;
  cancelled_ = true;
  close(false);
}

void OwnedSettingsRoute::closeAfterFrame() {
  if (closeScheduled_ || closed_) return;
  closeScheduled_ = true;
  QPointer<OwnedSettingsRoute> self(this);
  engine::FrameScheduler::instance().addPostFrameCallback([self] {
    if (!self) return;
    // Cleared before the test, so a route left open because it is covered can be scheduled again.
    // OwnedTaskPresentation::rebuild() relies on this once the covering route is gone.
    self->closeScheduled_ = false;
    if (!self->disposed_ && self->source_.allowed() && self->route_ && self->route_->isActive() &&
        !self->route_->isCurrent())
      return;
    self->close();
  });
}

// ---- Task confirmation ---------------------------------------------------------------------------

namespace {

// Takes its arguments by value because the coroutine outlives the call that passed them by
// reference.
QCoro::Task<std::optional<bool>> runTaskConfirm(SettingsTaskSource source, QString confirmLabel, VaultGlyph icon,
                                                QString message, QString title, SettingsTaskConfirmOptions options) {
  if (!source.current()) co_return std::nullopt;
  auto owned = std::make_shared<OwnedSettingsRoute>(source);
  VaultConfirmOptions confirm;
  confirm.cancelLabel = options.cancelLabel;
  confirm.detail = options.detail;
  confirm.extra = options.extra;
  confirm.warning = options.warning;
  confirm.danger = false;
  confirm.onRoute = [owned, onRoute = options.onRoute](engine::Route* route) {
    // Dismissal is not tracked: closing the dialog is the user's answer, and cancelled_ is to mean
    // that the source was lost.
    owned->bind(route, false);
    if (onRoute) onRoute(route);
  };
  std::optional<bool> answer;
  std::exception_ptr error;
  try {
    auto asked = showVaultConfirm(source.element(), confirmLabel, icon, message, title, std::move(confirm));
    answer = co_await asked;
    auto done = owned->routeDone();
    co_await done;
  } catch (...) {
    error = std::current_exception();
  }
  // Tested after the dialog has left, so an answer of true still becomes none if the source went
  // away while the dialog was closing.
  const bool lost = owned->cancelled() || !source.current();
  owned->close();
  // Matters after an exception, which skips the wait above; otherwise the future has already
  // finished.
  if (owned->isBound()) {
    try {
      auto done = owned->routeDone();
      co_await done;
    } catch (...) {
      // Only the route's end is awaited.
    }
  }
  owned->dispose();
  if (error) std::rethrow_exception(error);
  if (lost) co_return std::nullopt;
  co_return answer;
}

}  // namespace

engine::Future<std::optional<bool>> showSettingsTaskConfirm(const SettingsTaskSource& source,
                                                            const QString& confirmLabel, const VaultGlyph& icon,
                                                            const QString& message, const QString& title,
                                                            SettingsTaskConfirmOptions options) {
  return engine::toFuture(runTaskConfirm(source, confirmLabel, icon, message, title, std::move(options)));
}

// ---- Task presentation ---------------------------------------------------------------------------

engine::Future<void> showOwnedPresentation(OwnedSettingsRoute* owner, QWidget* content, bool dismissible,
                                           std::function<void()> onCurrentChanged) {
  QWidget* context = owner->source().element();
  // With no parent to take the content it is deleted here. Binding no route gives a ready future
  // and, since a source without an element is not allowed, marks the task cancelled.
  if (!context) {
    delete content;
    owner->bind(nullptr);
    return owner->routeDone();
  }
  QPointer<OwnedSettingsRoute> self(owner);
  VaultDialogPresentation presentation;
  presentation.barrierDismissible = dismissible;
  auto pushed = std::make_shared<QPointer<engine::Route>>();
  presentation.onRoute = [pushed, dismissible](engine::Route* route) {
    *pushed = route;
    if (!dismissible) route->addPopGuard([] { return engine::makeReadyFuture(false); }, route);
  };
  presentVaultDialog(context, content, presentation);
  if (*pushed) {
    // Tells the owner when the dialog is covered or uncovered, which lets a finished presentation
    // close once it is on top again.
    QObject::connect(*pushed, &engine::Route::currentChanged, owner, [self, onCurrentChanged] {
      if (self && onCurrentChanged) onCurrentChanged();
    });
  }
  return owner->bind(pushed->data());
}

}  // namespace orlimar
