#pragma once

// Waiting for a future in the transport's tests and reading its outcome.

#include "engine/testkit/test_wait.h"

#include <exception>
#include <string>

namespace orlimar::sync_testing {

// The error text of the future once it finished; empty when it succeeded.
template<typename T>
std::string failureOf(const engine::Future<T>& future) {
  engine::testing::waitFor(future);
  try {
    engine::testing::rethrowFailure(future);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// The value of the future once it finished; throws its error.
template<typename T>
T resultOf(const engine::Future<T>& future) {
  engine::testing::waitFor(future);
  engine::testing::rethrowFailure(future);
  return future.result();
}

}  // namespace orlimar::sync_testing
