/*
 * Decides whether the screen an action began on is still in use, and ties dialogs and tasks to it.
 * A dialog request tests the whole route stack, captures a token of widget, route and hidden-items
 * access, shows the content, then tests the token again before handing out the result. Two
 * mechanisms close a dialog early: an object parented to the source route, which reacts to that
 * route's end, and one process-wide list of tests run after drawn frames. Both remove dialogs
 * through the same helper, which ignores routes no longer present.
 */
#include "shell/feedback/vault_source.h"

#include "shell/feedback/feedback_support.h"

#include "engine/async/spawn.h"
#include "engine/platform/foreground.h"
#include "engine/ui/routes.h"
#include "engine/ui/scope.h"
#include "session/session_flags.h"

#include <QGuiApplication>
#include <QScopeGuard>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <vector>

namespace orlimar {

using engine::Route;
using engine::RouteResult;
using engine::RouteState;

// ---- Section scope -------------------------------------------------------------------------

void VaultSectionScope::provide(QWidget* host, VaultSectionScope* scope) {
  engine::Scope<VaultSectionScope>::provide(host, scope);
}

VaultSectionScope* VaultSectionScope::of(const QWidget* widget) {
  return widget ? engine::Scope<VaultSectionScope>::of(widget) : nullptr;
}

bool VaultSectionScope::isCurrentOf(const QWidget* widget) {
  // Needed because of() answers nullptr for a null widget, which the last line would read as "no
  // scope encloses it" and so as current.
  if (!widget) return false;
  const VaultSectionScope* scope = of(widget);
  return !scope || scope->isCurrent();
}

// ---- Hidden-items access -------------------------------------------------------------------

HiddenAccessScope* HiddenAccessScope::of(const QWidget* widget) {
  return widget ? engine::Scope<HiddenAccessScope>::of(widget) : nullptr;
}

namespace {

// The token of the nearest hidden scope, bound to the context and that scope.
class ScopeAccess final : public SourceAccess {
 public:
  explicit ScopeAccess(QWidget* context) : context_(context), scope_(HiddenAccessScope::of(context)) {
    // Fixed at capture: a scope that starts or stops showing hidden items later does not change
    // this token's kind.
    active_ = scope_ && scope_->showsHidden();
  }

  bool isActive() const override { return active_; }
  bool isDisposed() const override { return disposed_; }
  void dispose() override { disposed_ = true; }

  bool allowed() override {
    if (disposed_ || lapsed_ || !context_) return false;
    if (!active_) return true;
    // The scope found now must still be the captured one and still allow.
    HiddenAccessScope* scope = HiddenAccessScope::of(context_);
    if (scope != scope_ || !scope->accessAllowed()) {
      // Latched, so a scope that allows access again later does not revive a token that has failed
      // once.
      lapsed_ = true;
      return false;
    }
    return true;
  }

 private:
  QPointer<QWidget> context_;
  // After construction this is only compared, never dereferenced; calls go to the scope that a
  // fresh lookup returned, so a scope destroyed meanwhile is not touched.
  HiddenAccessScope* scope_;
  bool active_ = false;
  bool lapsed_ = false;
  bool disposed_ = false;
};

bool routeIsPresent(const Route* route) { return route && route->isActive(); }

}  // namespace

std::shared_ptr<SourceAccess> captureSourceAccess(QWidget* context) {
  if (const auto& capture = shellHooks().sourceAccessCapture) {
    // An installed hook may decline by returning null; the default token then steps in, so callers
    // can use the result without a null test.
    if (auto access = capture(context)) return access;
  }
  return std::make_shared<ScopeAccess>(context);
}

// ---- Source tests ---------------------------------------------------------------------------

bool vaultSourceIsCurrent(const QWidget* context) {
  if (!context) return false;
  if (!VaultSectionScope::isCurrentOf(context)) return false;
  if (HiddenAccessScope* hidden = HiddenAccessScope::of(context); hidden && hidden->showsHidden()) {
    if (!hidden->accessAllowed()) return false;
  }
  // From the context's own route outwards, every route must be present and
  // the top of its navigator.
  Route* route = Route::of(context);
  // Example: with a dialog above the context's page in the same navigator, currentRoute() is the
  // dialog, so the page fails. In a nested navigator the inner route is tested first, then the
  // route that holds the navigator. A context outside every route skips the loop and passes.
  while (route) {
    engine::Navigator* navigator = route->navigator();
    if (!navigator || !routeIsPresent(route) || navigator->currentRoute() != route) return false;
    Route* outer = Route::of(navigator);
    // A lookup that answers the same route again would make this loop endless.
    if (outer == route) return false;
    route = outer;
  }
  return true;
}

bool sourceAcceptsInput(const QWidget* context) {
  if (appPrivacyLocked().value()) return false;
  return vaultSourceIsCurrent(context) && engine::appIsForeground();
}

VaultSourceToken VaultSourceToken::capture(QWidget* context, std::shared_ptr<SourceAccess> access) {
  VaultSourceToken token;
  token.context_ = context;
  Route* route = context ? Route::of(context) : nullptr;
  token.route_ = route;
  // A cleared QPointer looks the same as one that never had a route. This flag tells them apart:
  // the first makes the token stale, the second does not.
  token.hadRoute_ = route != nullptr;
  token.access_ = std::move(access);
  return token;
}

// Weaker than vaultSourceIsCurrent() on purpose: the route must be present but need not be on top,
// since a dialog pushed above it would otherwise end its own source.
bool VaultSourceToken::isCurrent() const {
  if (access_ && (access_->isDisposed() || !access_->allowed())) return false;
  if (!VaultSectionScope::isCurrentOf(context_)) return false;
  return !hadRoute_ || routeIsPresent(route_);
}

// ---- Dialogs bound to a source route ----------------------------------------------------------

namespace {

// The dialogs and route-owned tasks of one source route. It lives as a child
// of the route, so it never keeps the route alive and goes with it.
class SourceDialogRoutes final : public QObject {
 public:
  explicit SourceDialogRoutes(Route* source) : QObject(source) {
    setObjectName(QStringLiteral("sourceDialogRoutes"));
    const auto ended = [](RouteState s) { return s == RouteState::Popping || s == RouteState::Disposed; };
    if (ended(source->state())) {
      closed_ = true;
      return;
    }
    // The close runs after the navigator's own step, never inside it.
    connect(source, &Route::stateChanged, this, [this, ended](RouteState state) {
      // Popping and Disposed can each queue a close; closed_ turns the second into a no-op. If
      // this object is deleted first, Qt drops the queued call and the destructor does the work.
      if (ended(state))
        QMetaObject::invokeMethod(
            this, [this] { close(); }, Qt::QueuedConnection);
    });
  }

  ~SourceDialogRoutes() override { close(); }

  static SourceDialogRoutes* of(Route* source) {
    // The class has no Q_OBJECT macro, so the search uses dynamic_cast instead of qobject_cast. A
    // new instance is owned by the route, which keeps it to one per route.
    for (QObject* child : source->children()) {
      if (auto* routes = dynamic_cast<SourceDialogRoutes*>(child)) return routes;
    }
    return new SourceDialogRoutes(source);
  }

  void track(Route* dialog) {
    if (closed_) {
      removeSourceDialog(dialog);
      return;
    }
    dialogs_.emplace_back(dialog);
    connect(dialog, &Route::stateChanged, this, [this, weak = QPointer<Route>(dialog)](RouteState state) {
      if (state != RouteState::Disposed) return;
      // Also sweeps out entries whose route was destroyed, so the list does not collect dead
      // pointers.
      std::erase_if(dialogs_, [&](const QPointer<Route>& r) { return r.isNull() || r == weak; });
    });
  }

  CancelWatch watch(std::function<void()> task) {
    // After the end there is no later close to run the task, so it runs inside this call, before
    // the caller holds its cancel function.
    if (closed_) {
      task();
      return [] {};
    }
    const quint64 id = ++nextTask_;
    tasks_.push_back({id, std::move(task)});
    // The weak pointer lets a caller cancel after the route and this object are gone.
    return [self = QPointer<SourceDialogRoutes>(this), id] {
      if (self) std::erase_if(self->tasks_, [id](const Task& t) { return t.id == id; });
    };
  }

 private:
  struct Task {
    quint64 id;
    std::function<void()> run;
  };

  void close() {
    if (closed_) return;
    // Set before any task runs: a task that calls track() or watch() is then served at once
    // instead of adding to lists that are not read again.
    closed_ = true;
    // The members are emptied first, so a cancel or a Disposed signal arriving during the loops
    // cannot change the vectors being walked.
    const auto dialogs = std::exchange(dialogs_, {});
    const auto tasks = std::exchange(tasks_, {});
    for (const Task& task : tasks) {
      // One failing task must not keep the others from running, and close() is also called from
      // the destructor, where an escaping exception would end the program.
      try {
        task.run();
      } catch (...) {
        engine::reportFailure(QStringLiteral("while retiring a route-owned task"), std::current_exception());
      }
    }
    for (const QPointer<Route>& dialog : dialogs) {
      if (dialog) removeSourceDialog(dialog);
    }
  }

  bool closed_ = false;
  std::vector<QPointer<Route>> dialogs_;
  std::vector<Task> tasks_;
  quint64 nextTask_ = 0;
};

// Currency checks of open dialogs, run after drawn frames.
struct CheckRecord {
  quint64 id;
  std::function<bool()> isCurrent;
  QPointer<Route> route;
};

struct Checks {
  std::vector<CheckRecord> records;  // insertion order
  quint64 nextId = 0;
  // True while a pass is waiting for its frame, which keeps it to one pending pass however many
  // dialogs are tracked.
  bool scheduled = false;
};

Checks& checks() {
  static Checks c;
  return c;
}

void eraseCheck(quint64 id) {
  std::erase_if(checks().records, [id](const CheckRecord& r) { return r.id == id; });
}

void scheduleCheckPass();

void runCheckPass() {
  auto& state = checks();
  // The flag has to be cleared first, or scheduleCheckPass() would return at once and the checking
  // would stop. As a scope guard this also happens when the pass is left by an exception.
  const auto finish = qScopeGuard([&state] {
    state.scheduled = false;
    scheduleCheckPass();
  });
  // Tests and removals can add or erase records, which would invalidate iterators into the live
  // vector.
  const std::vector<CheckRecord> snapshot = state.records;
  for (const CheckRecord& record : snapshot) {
    if (!routeIsPresent(record.route)) {
      eraseCheck(record.id);
      continue;
    }
    bool current = false;
    try {
      current = record.isCurrent();
    } catch (...) {
      // A test that throws counts as failed. The record goes before the dialog does, so the test
      // is not run again in a later pass.
      eraseCheck(record.id);
      removeSourceDialog(record.route);
      engine::reportFailure(QStringLiteral("while checking a dialog source"), std::current_exception());
      continue;
    }
    if (!current) {
      eraseCheck(record.id);
      removeSourceDialog(record.route);
    }
  }
}

void scheduleCheckPass() {
  auto& state = checks();
  // An empty list ends the chain of passes; the next trackSourceDialog() with a test starts it
  // again.
  if (state.scheduled || state.records.empty()) return;
  state.scheduled = true;
  // Ride on frames painted anyway: a tracked dialog must not keep the
  // window repainting just to be checked.
  afterNextFrameQuietly(&runCheckPass);
}

QCoro::Task<RouteResult> runSourceDialog(QPointer<QWidget> context, SourceDialogBuilder builder,
                                         SourceDialogOptions options) {
  if (!context || !vaultSourceIsCurrent(context)) co_return RouteResult{};
  std::shared_ptr<SourceAccess> access = options.access;
  // Only a token made here is disposed here; one passed in by the caller stays usable for its
  // further dialogs. The guard runs after the returned value is built, so the last token test
  // still sees a live access.
  const bool captured = !access;
  if (captured) access = captureSourceAccess(context);
  const auto disposeCaptured = qScopeGuard([&] {
    if (captured) access->dispose();
  });

  const VaultSourceToken token = VaultSourceToken::capture(context, access);
  const std::function<bool()> sourceCurrent = options.sourceCurrent;
  // The token is asked first, so a caller's test that relies on the widget is not run once the
  // widget is gone.
  const OwnsSource ownsSource = [token, sourceCurrent] {
    return token.isCurrent() && (!sourceCurrent || sourceCurrent());
  };
  // Asked before the builder runs, so no content widget is created for a source that has already
  // ended.
  if (!ownsSource()) co_return RouteResult{};

  VaultDialogPresentation presentation;
  presentation.barrierDismissible = options.barrierDismissible;
  presentation.fromBottom = options.fromBottom;
  presentation.onRoute = [token, access, sourceCurrent, ownsSource, onRoute = options.onRoute](Route* route) {
    if (!route) return;
    // Without a caller's test no per-frame check is added here, and the dialog then follows the
    // route's end alone.
    trackSourceDialog(token.sourceRoute(), route, sourceCurrent ? ownsSource : std::function<bool()>{});
    // The hidden-items boundary: the dialog goes once the access lapses.
    if (access->isActive()) trackSourceDialog(nullptr, route, [access] { return access->allowed(); });
    if (onRoute) onRoute(route);
  };
  QWidget* content = builder(ownsSource);
  const auto shown = presentVaultDialog(context, content, presentation);
  RouteResult result = co_await shown;
  // The source can end while the dialog is open, and the dialog may still deliver a value. That
  // value is dropped, so the caller sees the same empty result as for a dismissal.
  if (!token.isCurrent() || (sourceCurrent && !sourceCurrent())) co_return RouteResult{};
  co_return result;
}

}  // namespace

engine::Future<RouteResult> presentVaultDialog(QWidget* context, QWidget* content,
                                               const VaultDialogPresentation& presentation) {
  return shellHooks().vaultDialogPresenter(context, content, presentation);
}

engine::Future<RouteResult> showVaultSourceDialog(QWidget* context, SourceDialogBuilder builder,
                                                  SourceDialogOptions options) {
  return engine::toFuture(runSourceDialog(QPointer<QWidget>(context), std::move(builder), std::move(options)));
}

engine::Future<std::optional<QString>> showSourceInput(QWidget* context, SourceDialogBuilder builder,
                                                       std::shared_ptr<SourceAccess> access,
                                                       std::function<void(Route*)> onRoute) {
  SourceDialogOptions options;
  options.access = std::move(access);
  options.onRoute = std::move(onRoute);
  return engine::typedResult<QString>(showVaultSourceDialog(context, std::move(builder), std::move(options)));
}

void trackSourceDialog(Route* sourceRoute, Route* dialogRoute, std::function<bool()> isCurrent) {
  if (!dialogRoute) return;
  if (sourceRoute) SourceDialogRoutes::of(sourceRoute)->track(dialogRoute);
  if (!isCurrent || !routeIsPresent(dialogRoute)) return;
  auto& state = checks();
  const quint64 id = ++state.nextId;
  state.records.push_back({id, std::move(isCurrent), QPointer<Route>(dialogRoute)});
  // The id, not the position, names the record, since erasing others shifts the vector. If the
  // route is destroyed without this signal, the next pass finds its pointer null and drops the
  // record.
  QObject::connect(dialogRoute, &Route::stateChanged, dialogRoute, [id](RouteState s) {
    if (s == RouteState::Disposed) eraseCheck(id);
  });
  scheduleCheckPass();
}

void removeSourceDialog(Route* route) {
  if (!routeIsPresent(route)) return;
  if (engine::Navigator* navigator = route->navigator()) navigator->removeRoute(route);
}

CancelWatch watchVaultRouteSource(QWidget* context, std::function<void()> task) {
  if (!context) {
    task();
    return [] {};
  }
  Route* route = Route::of(context);
  if (!route) return [] {};
  return SourceDialogRoutes::of(route)->watch(std::move(task));
}

}  // namespace orlimar
