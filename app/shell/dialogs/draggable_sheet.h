#pragma once

// A bottom sheet that the user can drag down to close, bound to the view
// that opened it.
//
//   auto choice = co_await showVaultDraggableSheet<int>(this, new SortSheet(...));
//
// The sheet is pushed on the nearest navigator of context, with a drag
// handle, a dimmed barrier that closes it on a tap, and the light 0xFFEBEDF1
// / dark 0xFF20262F surface; it may take the full height. It is not shown
// (and yields no value) unless context may open a sheet now; it is removed,
// and its result dropped, when its source route ends or the source stops
// holding. Under reduced motion it opens, closes and settles after a drag
// at once. UI thread only.

#include "engine/async/future.h"
#include "engine/ui/navigator.h"
#include "shell/dialogs/dialogs.h"

#include <QWidget>

#include <optional>

namespace orlimar {

// Shows content (ownership taken) as a draggable sheet; onRoute is called
// with the sheet's route once it is pushed.
engine::Future<engine::RouteResult> showVaultDraggableSheet(QWidget* context, QWidget* content,
                                                            const RouteCallback& onRoute = {});
template<typename T>
engine::Future<std::optional<T>> showVaultDraggableSheet(QWidget* context, QWidget* content,
                                                         const RouteCallback& onRoute = {}) {
  return engine::typedResult<T>(showVaultDraggableSheet(context, content, onRoute));
}

}  // namespace orlimar
