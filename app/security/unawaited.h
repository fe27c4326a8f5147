#pragma once

// Work that a UI action starts without awaiting it. Its failure is never
// lost: it goes to engine::spawn's failure reporter, which start-up points at
// the diagnostics log (Diag), under the label given here.
//
//   unawaited(this, probeKdf(), QStringLiteral("unlock.kdfProbe"));
//   unawaited(AutofillSync::refresh(vault), QStringLiteral("unlock.autofill"));
//
// A coroutine that belongs to a widget still follows the guard idiom of
// engine/async/spawn.h: after every co_await it checks its guard before
// touching the widget.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include "engine/async/future.h"
#include "engine/async/spawn.h"

namespace orlimar {

inline void unawaited(QObject* owner, QCoro::Task<> task, const QString& label) {
  engine::spawn(owner, std::move(task), label);
}

namespace detail {
template<typename T>
QCoro::Task<> awaitQuietly(engine::Future<T> future) {
  co_await future;
}
}  // namespace detail

// Watches a future nobody awaits; its failure is reported under label.
template<typename T>
void unawaited(const engine::Future<T>& future, const QString& label) {
  if (!future.isValid()) return;
  engine::spawn(nullptr, detail::awaitQuietly(future), label);
}

}  // namespace orlimar
