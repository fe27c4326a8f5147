/*
 * Opens a bottom sheet for a source view and waits in a coroutine for its result. The source is
 * checked before the push, tracked while the sheet is open and checked once more before the result
 * is handed back.
 */
#include "shell/dialogs/draggable_sheet.h"

#include "engine/ui/routes.h"
#include "shell/feedback/menu_actions.h"
#include "shell/kit/theme.h"
#include "shell/feedback/vault_source.h"

#include <QCoro/QCoroTask>

namespace orlimar {

using engine::Navigator;
using engine::Route;
using engine::RouteResult;

namespace {

QCoro::Task<RouteResult> sheetTask(QPointer<QWidget> context, QWidget* content, RouteCallback onRoute) {
  // Until the route takes it over, content belongs to this pointer, so each early return below
  // deletes it.
  std::unique_ptr<QWidget> owned(content);
  if (!context) co_return RouteResult{};
  const std::shared_ptr<SourceAccess> access = captureSourceAccess(context);
  // The access lives exactly as long as this call.
  const std::shared_ptr<void> disposeAccess(nullptr, [access](void*) {
    // A shared_ptr made from nullptr with a deleter still runs that deleter, so this happens on
    // every way out of the coroutine.
    if (access) access->dispose();
  });
  const std::function<bool()> guard = actionMenuSourceGuard(context, access);
  if (!canShowActionMenu(context) || !access || access->isDisposed() || !access->allowed()) co_return RouteResult{};
  Navigator* nav = Navigator::of(context);
  if (!nav) co_return RouteResult{};
  const QPointer<Route> sourceRoute = Route::of(context);

  engine::BottomSheetRouteOptions options;
  options.name = QStringLiteral("VaultDraggableSheet");
  options.backgroundColor = P::slate2();
  options.scrollControlled = true;
  options.showDragHandle = true;
  options.enableDrag = true;
  options.barrierDismissible = true;
  auto route = engine::makeBottomSheetRoute(owned.release(), options);
  Route* sheet = route.get();
  // The future and the raw pointer are taken before push() because the move leaves route empty.
  const engine::Future<RouteResult> completed = sheet->completed();
  nav->push(std::move(route));
  trackSourceDialog(sourceRoute.data(), sheet, guard);
  if (onRoute) onRoute(sheet);
  // Completes once the sheet has closed (after its closing motion) or was
  // removed.
  const RouteResult result = co_await completed;
  // The source may have gone during the wait, in which case even a chosen value is replaced by an
  // empty result.
  if (!guard()) co_return RouteResult{};
  co_return result;
}

}  // namespace

engine::Future<RouteResult> showVaultDraggableSheet(QWidget* context, QWidget* content, const RouteCallback& onRoute) {
  return engine::toFuture(sheetTask(QPointer<QWidget>(context), content, onRoute));
}

}  // namespace orlimar
