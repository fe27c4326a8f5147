#pragma once

#include "engine/async/future.h"
#include "support/wait_until.h"

namespace orlimar::engine::testing {

// Runs the event loop until the future has finished (or a generous guard
// time has passed, so that a broken test fails instead of hanging); answers
// whether it finished. A failure is not rethrown (engine::testkit::waitFor
// answers the value instead).
template<typename T>
bool waitFor(const Future<T>& future) {
  return testsupport::waitUntil([&] { return future.isFinished(); });
}

// Rethrows the failure of a finished future, if any.
template<typename T>
void rethrowFailure(const Future<T>& future) {
  if (const std::exception_ptr error = future.exception()) std::rethrow_exception(error);
}

}  // namespace orlimar::engine::testing
