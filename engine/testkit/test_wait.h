#pragma once

#include "engine/async/future.h"

#include <QEventLoop>
#include <QTimer>

namespace orlimar::engine::testing {

// Runs the event loop until the future has finished (or a generous guard
// time has passed, so that a broken test fails instead of hanging).
template <typename T>
void waitFor(const Future<T>& future) {
  if (future.isFinished()) return;
  QEventLoop loop;
  future.then(&loop, [&loop] { loop.quit(); });
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  loop.exec();
}

// Rethrows the failure of a finished future, if any.
template <typename T>
void rethrowFailure(const Future<T>& future) {
  if (const std::exception_ptr error = future.exception()) std::rethrow_exception(error);
}

}  // namespace orlimar::engine::testing
