#pragma once

// Whether the screen an action started from is still the one the user works
// with, and dialogs and tasks bound to that screen.
//
//   QCoro::Task<> Gallery::rename() {
//     const QPointer<Gallery> self(this);
//     auto name = co_await showSourceInput(this, [](const OwnsSource& owns) { return new NameField(owns); });
//     if (!self || !vaultSourceIsCurrent(self)) co_return;   // the screen went away meanwhile
//     ...
//   }
//
//   // a dialog that closes by itself once its source ends
//   SourceDialogOptions options{.sourceCurrent = [this] { return ...; }};
//   auto answer = co_await showVaultSourceDialog(this, buildCard, std::move(options));
//
//   // work that must end with the route the screen lies in
//   cancelWatch_ = watchVaultRouteSource(this, lease_, [](const std::shared_ptr<Lease>& l) { l->end(); });
//
// A source is current while its widget lives, its shell section is the one
// shown, its hidden-items access still holds and every route from its own
// outwards is the top route of its navigator. Dialogs bound to a source close
// when the source's route is popped or removed, and, when they carry a
// currency test, after the first drawn frame in which that test fails; their
// callers then receive no value. Everything here runs on the UI thread.

#include "engine/async/future.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "shell/feedback/shell_hooks.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace orlimar {

// ---- Section scope -------------------------------------------------------------------------

// The shell provides one around each of its sections; its test tells whether
// that section is the one shown.
class VaultSectionScope {
 public:
  explicit VaultSectionScope(std::function<bool()> isCurrent) : isCurrent_(std::move(isCurrent)) {}

  bool isCurrent() const { return !isCurrent_ || isCurrent_(); }

  // host and its descendants find scope; it must outlive host or be withdrawn
  // (nullptr withdraws).
  static void provide(QWidget* host, VaultSectionScope* scope);
  static VaultSectionScope* of(const QWidget* widget);
  // False when widget is gone; true when no section scope encloses it; else
  // the scope's test.
  static bool isCurrentOf(const QWidget* widget);

 private:
  std::function<bool()> isCurrent_;
};

// ---- Hidden-items access -------------------------------------------------------------------

// What a hidden-items scope tells the source test. The access-control
// subsystem's hidden scope provides one (engine::Scope<HiddenAccessScope>).
class HiddenAccessScope {
 public:
  virtual ~HiddenAccessScope() = default;
  // The scope shows hidden items.
  virtual bool showsHidden() const = 0;
  // The hidden-items session that built the scope is still current and allowed.
  virtual bool accessAllowed() const = 0;

  static HiddenAccessScope* of(const QWidget* widget);
};

// A hidden-items access token captured from a context. Inactive tokens (no
// hidden items shown) always allow; an active one lapses for good once the
// scope's access test fails.
class SourceAccess {
 public:
  virtual ~SourceAccess() = default;
  virtual bool isActive() const = 0;
  // False once disposed or lapsed, or when the captured context is gone.
  virtual bool allowed() = 0;
  virtual bool isDisposed() const = 0;
  // A second call does nothing.
  virtual void dispose() = 0;
};

// Captures a token from a context through shellHooks().sourceAccessCapture
// (access control installs its own); the default one reads the nearest
// HiddenAccessScope.
std::shared_ptr<SourceAccess> captureSourceAccess(QWidget* context);

// ---- Source tests ---------------------------------------------------------------------------

// The source test every subsystem runs before and after its waits.
bool vaultSourceIsCurrent(const QWidget* context);
// The stricter test for user input: not privacy-locked, source current and
// the application in the foreground (engine::appIsForeground()).
bool sourceAcceptsInput(const QWidget* context);

// What a source-bound action captured when it began: its context, the route
// it lay in and its hidden-items access. isCurrent() holds while the access
// may still display, the context's section is shown and the route (when
// there was one) is still present. Copies share the capture.
class VaultSourceToken {
 public:
  VaultSourceToken() = default;
  static VaultSourceToken capture(QWidget* context, std::shared_ptr<SourceAccess> access = nullptr);

  bool isCurrent() const;
  QWidget* context() const { return context_.data(); }
  engine::Route* sourceRoute() const { return route_.data(); }
  bool hadRoute() const { return hadRoute_; }
  const std::shared_ptr<SourceAccess>& access() const { return access_; }

 private:
  QPointer<QWidget> context_;
  QPointer<engine::Route> route_;
  bool hadRoute_ = false;
  std::shared_ptr<SourceAccess> access_;
};

// ---- Source-bound dialogs -------------------------------------------------------------------

// Tells a dialog's content whether it still owns its source: while false its
// buttons must not act.
using OwnsSource = std::function<bool()>;
// Makes a dialog's content (unparented) for the ownsSource test.
using SourceDialogBuilder = std::function<QWidget*(const OwnsSource& ownsSource)>;

struct SourceDialogOptions {
  std::shared_ptr<SourceAccess> access{};  // none: captured from the context and disposed at the end
  bool barrierDismissible = true;
  bool fromBottom = false;
  std::function<void(engine::Route*)> onRoute{};  // the dialog's route, once pushed
  std::function<bool()> sourceCurrent{};          // an extra currency test of the caller
};

// How a kit dialog is shown: shellHooks().vaultDialogPresenter, the kit's
// dialog route.
engine::Future<engine::RouteResult> presentVaultDialog(QWidget* context, QWidget* content,
                                                       const VaultDialogPresentation& presentation);

// Shows a dialog bound to context's route and source. Empty when the source
// is not current now, when the source stopped owning the dialog before it
// closed, or when the dialog was dismissed.
engine::Future<engine::RouteResult> showVaultSourceDialog(QWidget* context, SourceDialogBuilder builder,
                                                          SourceDialogOptions options = {});
template<typename T>
engine::Future<std::optional<T>> showVaultSourceDialogFor(QWidget* context, SourceDialogBuilder builder,
                                                          SourceDialogOptions options = {}) {
  return engine::typedResult<T>(showVaultSourceDialog(context, std::move(builder), std::move(options)));
}

// A text-input dialog bound to its source (the input kit builds the content).
engine::Future<std::optional<QString>> showSourceInput(QWidget* context, SourceDialogBuilder builder,
                                                       std::shared_ptr<SourceAccess> access = nullptr,
                                                       std::function<void(engine::Route*)> onRoute = {});

// Binds an open dialog route to its source route (none: only the currency
// test): the dialog is removed when the source route is popped or removed,
// and, with isCurrent, after the first frame in which isCurrent answers false
// (or fails).
void trackSourceDialog(engine::Route* sourceRoute, engine::Route* dialogRoute, std::function<bool()> isCurrent = {});

// Removes a dialog route from its navigator while it is still present.
void removeSourceDialog(engine::Route* route);

// A cancel function: removes the watch (does nothing after it ran).
using CancelWatch = std::function<void()>;

// Runs task once when the route enclosing context ends (at once when context
// is gone or the route has already ended); never when no route encloses it.
CancelWatch watchVaultRouteSource(QWidget* context, std::function<void()> task);

// The same for a target held weakly: onEnd receives it only while it lives.
template<typename T>
CancelWatch watchVaultRouteSource(QWidget* context, const std::shared_ptr<T>& target,
                                  std::type_identity_t<std::function<void(const std::shared_ptr<T>&)>> onEnd) {
  std::weak_ptr<T> weak = target;
  return watchVaultRouteSource(context, [weak, onEnd = std::move(onEnd)] {
    if (auto live = weak.lock()) onEnd(live);
  });
}
template<typename T>
requires std::is_base_of_v<QObject, T> CancelWatch
watchVaultRouteSource(QWidget* context, T* target, std::type_identity_t<std::function<void(T*)>> onEnd) {
  QPointer<T> weak(target);
  return watchVaultRouteSource(context, [weak, onEnd = std::move(onEnd)] {
    if (weak) onEnd(weak.data());
  });
}

}  // namespace orlimar
