/*
 * Ties a long settings action to the view that started it. Signals from the route, its navigator,
 * the element and the privacy lock make the lease test its conditions again; it then either
 * revokes itself for good or emits changed, so that protected views look again. Revoking emits at
 * once but closes the owned routes in a later event-loop turn. An action ends with finish(), which
 * waits for those routes before it disposes and deletes the lease.
 */
#include "settings/actions/settings_action_lease.h"

#include <QVBoxLayout>

#include "engine/ui/navigator.h"
#include "session/session_flags.h"
#include "shell/dialogs/dialogs.h"
#include "shell/feedback/vault_source.h"

namespace orlimar {

SettingsActionLease::SettingsActionLease(QWidget* element, std::function<bool()> ownerCurrent)
    : element_(element), ownerCurrent_(std::move(ownerCurrent)) {
  route_ = engine::Route::of(element);
  // Tells a route that was destroyed, whose QPointer is now null and must refuse, from an element
  // that never had one and may pass.
  hadRoute_ = route_ != nullptr;
  if (route_) {
    connect(route_, &engine::Route::stateChanged, this, [this] { check(); });
    connect(route_, &engine::Route::currentChanged, this, [this] { check(); });
    if (auto* navigator = route_->navigator())
      connect(navigator, &engine::Navigator::routesChanged, this, [this] { check(); });
  }
  if (element) connect(element, &QObject::destroyed, this, [this] { check(); });
  privacySub_ = appPrivacyLocked().listen([this](const bool& locked) {
    if (locked) {
      revoke();
    } else {
      check();
    }
  });
}

SettingsActionLease::~SettingsActionLease() = default;

bool SettingsActionLease::allowed() const {
  if (revoked_ || disposed_ || !element_) return false;
  if (hadRoute_ && (!route_ || !route_->isActive())) return false;
  // No signal watches this test; a change in it shows only when something calls allowed() or
  // triggers check().
  if (ownerCurrent_ && !ownerCurrent_()) return false;
  if (appPrivacyLocked().value()) return false;
  return VaultSectionScope::isCurrentOf(element_);
}

bool SettingsActionLease::current() const { return allowed() && vaultSourceIsCurrent(element_); }

void SettingsActionLease::check() {
  if (disposed_) return;
  if (!revoked_ && !allowed()) {
    revoke();
    return;
  }
  emit changed();
}

void SettingsActionLease::own(engine::Route* route) {
  if (!route) return;
  owned_.emplace_back(route);
  ownedDone_.push_back(route->completed());
  connect(route, &engine::Route::stateChanged, this, [this] { emit changed(); });
  // The removal queued by revoke() may already have run, so a route that arrives late queues its
  // own.
  if (!allowed())
    QMetaObject::invokeMethod(
        this, [this] { removeOwnedRoutes(); }, Qt::QueuedConnection);
}

void SettingsActionLease::revoke() {
  if (revoked_) return;
  // Set before the signal, so slots already get false from allowed(), and a nested revoke()
  // returns at once.
  revoked_ = true;
  emit changed();
  QMetaObject::invokeMethod(
      this, [this] { removeOwnedRoutes(); }, Qt::QueuedConnection);
}

void SettingsActionLease::removeOwnedRoutes() {
  for (const auto& route : owned_) {
    if (route && route->isActive()) removeSourceDialog(route);
  }
}

engine::Future<void> SettingsActionLease::waitForRoutes() {
  // A snapshot: routes owned after this call are not waited for.
  auto waits = ownedDone_;
  return engine::toFuture([](std::vector<engine::Future<engine::RouteResult>> all) -> QCoro::Task<> {
    for (auto& done : all) {
      try {
        co_await done;
      } catch (...) {
        // Only the routes' end is awaited, not their results.
      }
    }
  }(std::move(waits)));
}

engine::Future<void> SettingsActionLease::finish() {
  // The lease may be destroyed during the wait. The pointer is passed as a parameter because the
  // coroutine frame keeps parameters, while captures would die with the temporary lambda.
  QPointer<SettingsActionLease> self(this);
  return engine::toFuture([](QPointer<SettingsActionLease> lease, engine::Future<void> routes) -> QCoro::Task<> {
    try {
      co_await routes;
    } catch (...) {
      // The lease is disposed of however its routes ended.
    }
    if (lease) {
      lease->dispose();
      lease->deleteLater();
    }
  }(self, waitForRoutes()));
}

void SettingsActionLease::dispose() {
  if (disposed_) return;
  disposed_ = true;
  privacySub_.cancel();
  // Covers only signals this object sends. Those of the route and the element still arrive and end
  // at the disposed_ test in check().
  disconnect();
}

QWidget* SettingsActionLease::protect(QWidget* view) {
  auto* box = new QWidget;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
  QPointer<QWidget> shown(view);
  auto apply = [this, shown] {
    if (shown && !allowed()) shown->hide();
  };
  connect(this, &SettingsActionLease::changed, box, apply);
  connect(this, &QObject::destroyed, box, [shown] {
    if (shown) shown->hide();
  });
  // Hides the view at once if the lease is already refused, as no signal may follow.
  apply();
  return box;
}

}  // namespace orlimar
