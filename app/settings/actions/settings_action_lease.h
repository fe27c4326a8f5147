#pragma once

// The settings action lease: the permission that ties a long action (a
// confirmation, work that outlives a wait, a result dialog) to the view that
// started it. It is allowed only while that view is mounted, its route is
// active, its shell section is shown, the owner's own test passes and the
// application is not privacy-locked; revoking it closes the dialogs it owns.
//
//   auto* lease = new SettingsActionLease(row);
//   options.onRoute = [lease](engine::Route* r) { lease->own(r); };
//   ... test lease->current() after every wait ...
//   if (!lease->allowed()) lease->revoke();
//   co_await lease->finish();
//
// UI thread only.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/ui/route.h"
#include "security/route_lease.h"

namespace orlimar {

// A permission for one long action started from a settings row.
class SettingsActionLease : public RouteLease {
  Q_OBJECT

 public:
  // element: the row that starts the action; ownerCurrent: an extra test of
  // the owner (none: always true).
  explicit SettingsActionLease(QWidget* element, std::function<bool()> ownerCurrent = {});
  ~SettingsActionLease() override;

  // False once revoked or disposed; else true while the element lives, its
  // route is active, the owner test passes, the privacy state has not
  // changed and its shell section is shown.
  bool allowed() const override;
  // allowed() and the element's source is current (nothing covers it).
  bool current() const;
  bool isRevoked() const { return revoked_; }

  // Keeps route until its exit transition completes; removes it after the
  // next turn of the event loop once the lease is no longer allowed.
  void own(engine::Route* route) override;
  // Once: marks the lease revoked, notifies and removes the owned routes.
  void revoke();
  // Completes when every owned route has finished closing.
  engine::Future<void> waitForRoutes();
  // Waits for the routes, then disposes the lease.
  engine::Future<void> finish();
  // Stops all watching; the lease is no longer allowed.
  void dispose();

  // Shows view only while the lease is allowed, nothing afterwards.
  QWidget* protect(QWidget* view);

 private:
  void watchRoute(engine::Route* route);
  void check();
  void removeOwnedRoutes();

  QPointer<QWidget> element_;
  QPointer<engine::Route> route_;
  bool hadRoute_ = false;
  std::function<bool()> ownerCurrent_;
  std::vector<QPointer<engine::Route>> owned_;
  std::vector<engine::Future<engine::RouteResult>> ownedDone_;
  bool revoked_ = false;
  bool disposed_ = false;
  engine::Subscription privacySub_;
};

}  // namespace orlimar
