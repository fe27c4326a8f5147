/*
 * Decides whether a settings action may go on, and takes down its dialogs when it may not.
 * SettingsTaskSource tests the widget, its route and its section; the lease adds the privacy lock,
 * the captured vault and its own revocation. Watched changes lead to revoke(), which cannot be
 * undone: it emits changed, hides protected content and queues the removal of owned routes.
 * Callers register routes with own() and end with finish(), which waits for them and then disposes
 * of the lease.
 */
#include "settings_actions/settings_action_lease.h"

#include <QShowEvent>
#include <QVBoxLayout>

#include "engine/ui/navigator.h"
#include "security/vault_privacy_changes.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "shell/dialogs/dialogs.h"

namespace orlimar {

// ---- Task source ---------------------------------------------------------------------------------

SettingsTaskSource::SettingsTaskSource(QWidget* element, std::function<bool()> ownerCurrent, bool trackCatalogChanges)
    : element_(element),
      route_(element ? engine::Route::of(element) : nullptr),
      privacyRevision_(VaultPrivacyChanges::revision().value()),
      ownerCurrent_(std::move(ownerCurrent)),
      trackCatalogChanges_(trackCatalogChanges) {
  // Tells a widget that had no route from one whose route has gone: the first skips the route test
  // in allowed(), the second fails it.
  hadRoute_ = route_ != nullptr;
}

bool SettingsTaskSource::allowed() const {
  if (!element_) return false;
  if (hadRoute_ && (!route_ || !route_->isActive())) return false;
  // Compares with the revision at construction: a source made at revision 7 is refused once it is
  // 8.
  if (trackCatalogChanges_ && privacyRevision_ != VaultPrivacyChanges::revision().value()) return false;
  if (!VaultSectionScope::isCurrentOf(element_)) return false;
  return !ownerCurrent_ || ownerCurrent_();
}

bool SettingsTaskSource::current() const { return allowed() && vaultSourceIsCurrent(element_); }

// ---- Action lease --------------------------------------------------------------------------------

SettingsActionLease::SettingsActionLease(QWidget* element, std::function<bool()> ownerCurrent, bool trackCatalogChanges)
    : capturedVault_(appVault()), trackCatalogChanges_(trackCatalogChanges) {
  QPointer<SettingsActionLease> self(this);
  source_ = std::make_unique<SettingsTaskSource>(
      element,
      [self, owner = std::move(ownerCurrent)] {
        if (!self || self->revoked_ || self->disposed_) return false;
        if (appPrivacyLocked().value()) return false;
        if (appVault() != self->capturedVault_) return false;
        return !owner || owner();
      },
      trackCatalogChanges);
  privacySub_ = appPrivacyLocked().listen([this](const bool&) { changedCondition(); });
  if (trackCatalogChanges_)
    revisionSub_ = VaultPrivacyChanges::revision().listen([this](const qint64&) { changedCondition(); });
  unwatchSource_ = watchVaultRouteSource(element, this, [](SettingsActionLease* lease) { lease->revoke(); });
  // A condition may already fail at this point, in which case the lease starts out revoked. Nobody
  // is connected to changed yet, so callers have to ask allowed().
  changedCondition();
}

SettingsActionLease::~SettingsActionLease() { dispose(); }

bool SettingsActionLease::allowed() const { return !revoked_ && !disposed_ && source_->allowed(); }

bool SettingsActionLease::current() const { return allowed() && vaultSourceIsCurrent(source_->element()); }

void SettingsActionLease::changedCondition() {
  // Asks allowed() and not current(), so a route that merely covers the page does not end the
  // lease. Unlocking later does not bring a revoked lease back.
  if (!allowed()) revoke();
}

void SettingsActionLease::own(engine::Route* route) {
  if (!route) return;
  owned_.emplace_back(route);
  ownedDone_.push_back(route->completed());
  // A dialog that opens after the revocation is still recorded and then removed like the others.
  if (!allowed()) retireRoutes();
}

void SettingsActionLease::revoke() {
  if (revoked_ || disposed_) return;
  revoked_ = true;
  // revoked_ is already set, so listeners see allowed() as false. Protected content is hidden
  // here, before the queued removal of its route.
  emit changed();
  retireRoutes();
}

void SettingsActionLease::retireRoutes() {
  // At most one removal is pending; it takes the routes owned by then.
  if (retirePending_) return;
  retirePending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        retirePending_ = false;
        // Iterates over a copy, because removing a route may run code that calls own() and changes
        // owned_.
        const auto routes = owned_;
        for (const auto& route : routes) {
          if (route && route->navigator() && route->isActive()) removeSourceDialog(route);
        }
      },
      Qt::QueuedConnection);
}

engine::Future<void> SettingsActionLease::waitForRoutes() {
  std::vector<engine::Future<engine::RouteResult>> waits;
  for (const auto& done : ownedDone_) {
    if (!done.isFinished()) waits.push_back(done);
  }
  if (waits.empty()) return engine::makeReadyFuture();
  // The futures are passed as a parameter and not captured: parameters live in the coroutine
  // frame, while the lambda and its captures are destroyed at the end of this statement. Routes
  // owned after this call are not waited for.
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

// Callers must not rely on the lease after this: with no open routes it is disposed of at once and
// deleted from the event loop, otherwise once the routes have ended.
engine::Future<void> SettingsActionLease::finish() {
  QPointer<SettingsActionLease> self(this);
  auto routes = waitForRoutes();
  if (routes.isFinished()) {
    dispose();
    deleteLater();
    return engine::makeReadyFuture();
  }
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
  }(self, std::move(routes)));
}

void SettingsActionLease::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (unwatchSource_) {
    auto unwatch = std::move(unwatchSource_);
    unwatchSource_ = {};
    unwatch();
  }
  privacySub_.cancel();
  revisionSub_.cancel();
  // Disposal emits no changed and cuts its receivers off; protected boxes then learn of the end
  // through destroyed.
  disconnect(this, &RouteLease::changed, nullptr, nullptr);
}

namespace {

// The protected content's holder: hides its child while the lease no longer
// allows it or, when asked to, while the route that holds it is covered.
class LeaseProtectedBox : public QWidget {
 public:
  LeaseProtectedBox(SettingsActionLease* lease, QWidget* child, bool requireCurrentRoute,
                    std::function<void(LeaseProtectedBox*)> covered)
      : lease_(lease), child_(child), requireCurrentRoute_(requireCurrentRoute), covered_(std::move(covered)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
  }

  void apply() {
    engine::Route* route = engine::Route::of(this);
    const bool ok = !(requireCurrentRoute_ && route && !route->isCurrent());
    const bool allowed = lease_ && lease_->allowed();
    // The content is hidden at once below, while covered_ leaves the decision to revoke for a
    // later event loop turn.
    if (!ok && allowed) covered_(this);
    if (child_) child_->setVisible(allowed && ok);
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    // The box has no route until it is placed in a dialog, so the route is looked up on show and
    // connected once.
    if (engine::Route* route = engine::Route::of(this); route && route != watched_) {
      watched_ = route;
      connect(route, &engine::Route::currentChanged, this, [this] { apply(); });
    }
    apply();
  }

 private:
  QPointer<SettingsActionLease> lease_;
  QPointer<QWidget> child_;
  bool requireCurrentRoute_;
  std::function<void(LeaseProtectedBox*)> covered_;
  QPointer<engine::Route> watched_;
};

}  // namespace

QWidget* SettingsActionLease::protect(QWidget* view, bool requireCurrentRoute) {
  // Capturing this is sound because apply() calls back only while its lease pointer is alive and
  // allowed.
  auto* box = new LeaseProtectedBox(this, view, requireCurrentRoute, [this](LeaseProtectedBox* covered) {
    if (routeCheckPending_) return;
    routeCheckPending_ = true;
    QPointer<LeaseProtectedBox> boxGuard(covered);
    QMetaObject::invokeMethod(
        this,
        [this, boxGuard] {
          routeCheckPending_ = false;
          if (!allowed() || !boxGuard) return;
          engine::Route* route = engine::Route::of(boxGuard);
          // Tested again after the delay, so a cover that has gone by then does not end the lease.
          if (route && !route->isCurrent()) revoke();
        },
        Qt::QueuedConnection);
  });
  QPointer<LeaseProtectedBox> guard(box);
  connect(this, &RouteLease::changed, box, [guard] {
    if (guard) guard->apply();
  });
  // Qt clears QPointers before it emits destroyed, so apply() finds no lease and hides the
  // content.
  connect(this, &QObject::destroyed, box, [guard] {
    if (guard) guard->apply();
  });
  box->apply();
  return box;
}

}  // namespace orlimar
