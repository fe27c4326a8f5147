#pragma once

// Test helpers: run the Qt event loop until something is done, within a
// generous deadline (support/wait_until.h). Only tests may pump; production
// code never does.

#include "engine/async/future.h"
#include "support/wait_until.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace orlimar::engine::testkit {

// Processes events until pred() holds or the deadline passes; returns
// pred()'s last answer.
template<typename Pred>
bool pumpUntil(Pred&& pred, std::chrono::milliseconds timeout = testsupport::kWaitDeadline) {
  return testsupport::waitUntil([&] { return bool(pred()); }, timeout);
}

// Runs the events queued so far, and those they queue, until none is left.
inline void pumpEvents() { testsupport::drainEvents(); }

// Pumps until the future is finished, then returns its value or rethrows.
// Throws std::runtime_error when it does not finish before the deadline.
template<typename T>
decltype(auto) waitFor(const Future<T>& future, std::chrono::milliseconds timeout = testsupport::kWaitDeadline) {
  if (!pumpUntil([&] { return future.isFinished(); }, timeout)) throw std::runtime_error("future did not finish");
  return future.result();
}

// Runs a coroutine task to completion by pumping.
template<typename T>
T run(QCoro::Task<T> task, std::chrono::milliseconds timeout = testsupport::kWaitDeadline) {
  auto future = toFuture(std::move(task));
  if constexpr (std::is_void_v<T>)
    waitFor(future, timeout);
  else
    return waitFor(future, timeout);
}

}  // namespace orlimar::engine::testkit
