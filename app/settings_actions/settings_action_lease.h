#pragma once

// Where a long settings action started, and the permission that ties the
// action (a confirmation, work that outlives a wait, a result dialog) to that
// place.
//
// SettingsTaskSource captures the starting view, the route that encloses it
// and the privacy revision, and answers whether that place is still valid
// (allowed) and still belongs to the current vault session (current).
//
// SettingsActionLease adds the privacy lock and the identity of the current
// vault, is revoked once and for good when one of them changes or the
// starting route closes, and owns the dialogs the action opens: once revoked
// it removes them without a transition.
//
//   auto* lease = new SettingsActionLease(row);
//   options.onRoute = [lease](engine::Route* r) { lease->own(r); };
//   ... test lease->current() before each step and after every wait ...
//   if (!lease->allowed()) lease->revoke();
//   co_await lease->finish();
//
// UI thread only.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/ui/route.h"
#include "security/route_lease.h"
#include "shell/feedback/vault_source.h"

namespace orlimar {

class AppVault;

// The place a settings task starts from. Copies share nothing mutable: the
// captured values never change.
class SettingsTaskSource {
 public:
  // element: the view that starts the task; ownerCurrent: an extra test of
  // the owner, asked on every test (none: yes); trackCatalogChanges: a change
  // of the privacy revision makes the source invalid.
  explicit SettingsTaskSource(QWidget* element, std::function<bool()> ownerCurrent = {},
                              bool trackCatalogChanges = true);

  // The element lives, its route (if it had one) is still active, the privacy
  // revision is unchanged (when tracked), its shell section is shown and the
  // owner test passes, tested in that order.
  bool allowed() const;
  // allowed() and nothing covers the element (vaultSourceIsCurrent).
  bool current() const;

  QWidget* element() const { return element_.data(); }
  engine::Route* route() const { return route_.data(); }
  bool tracksCatalogChanges() const { return trackCatalogChanges_; }

 private:
  QPointer<QWidget> element_;
  QPointer<engine::Route> route_;
  bool hadRoute_ = false;
  qint64 privacyRevision_ = 0;
  std::function<bool()> ownerCurrent_;
  bool trackCatalogChanges_ = true;
};

// A permission for one long action started from a settings row. It notifies
// (changed) exactly once, when it is revoked.
class SettingsActionLease : public RouteLease {
  Q_OBJECT

 public:
  // Captures the current vault. A lease whose conditions already fail is
  // revoked before the constructor returns.
  explicit SettingsActionLease(QWidget* element, std::function<bool()> ownerCurrent = {},
                               bool trackCatalogChanges = true);
  ~SettingsActionLease() override;

  // False once revoked or disposed; else the source's test, which also
  // requires no privacy lock, the captured vault still current and the
  // owner's test.
  bool allowed() const override;
  // allowed() and the element's source is current (nothing covers it).
  bool current() const;
  bool isRevoked() const { return revoked_; }
  bool isDisposed() const { return disposed_; }
  const SettingsTaskSource& source() const { return *source_; }

  // Registers a dialog or sheet route the action opened; it leaves the set
  // when it completes. Called while not allowed: the owned routes are removed
  // after the next turn of the event loop.
  void own(engine::Route* route) override;
  // Once: marks the lease revoked, notifies and removes the owned routes.
  // Nothing after dispose().
  void revoke();
  // Completes when every route owned at the time of the call has completed.
  engine::Future<void> waitForRoutes();
  // Waits for the routes, then disposes the lease (and deletes it later).
  engine::Future<void> finish();
  // Stops all watching without notifying or removing routes.
  void dispose();

  // Shows view only while the lease is allowed and, with requireCurrentRoute,
  // while the route that holds the protected content is on top; a route that
  // stays covered revokes the lease after the next turn of the event loop.
  QWidget* protect(QWidget* view, bool requireCurrentRoute = false);

 private:
  void changedCondition();
  void retireRoutes();

  std::unique_ptr<SettingsTaskSource> source_;
  std::shared_ptr<AppVault> capturedVault_;
  bool trackCatalogChanges_ = true;
  std::vector<QPointer<engine::Route>> owned_;
  std::vector<engine::Future<engine::RouteResult>> ownedDone_;
  bool revoked_ = false;
  bool disposed_ = false;
  bool retirePending_ = false;
  bool routeCheckPending_ = false;
  CancelWatch unwatchSource_;
  engine::Subscription privacySub_;
  engine::Subscription revisionSub_;
};

}  // namespace orlimar
