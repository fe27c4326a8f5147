#pragma once

// Test helpers: pump the Qt event loop (bounded) until something is done.
// Only tests may pump; production code never does.

#include "engine/async/future.h"

#include <QCoreApplication>

#include <utility>

namespace orlimar::engine::testkit {

// Processes queued events until pred() holds; returns pred()'s last answer.
template<typename Pred>
bool pumpUntil(Pred&& pred, int maxRounds = 10000) {
  for (int i = 0; i < maxRounds && !pred(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
  return pred();
}

// Processes the events queued so far (and those they queue), a few rounds.
inline void pumpEvents(int rounds = 5) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Pumps until the future is finished, then returns its value or rethrows.
// Throws std::runtime_error when it does not finish within the bound.
template<typename T>
decltype(auto) waitFor(const Future<T>& future, int maxRounds = 10000) {
  if (!pumpUntil([&] { return future.isFinished(); }, maxRounds)) throw std::runtime_error("future did not finish");
  return future.result();
}

// Runs a coroutine task to completion by pumping.
template<typename T>
T run(QCoro::Task<T> task, int maxRounds = 10000) {
  auto future = toFuture(std::move(task));
  if constexpr (std::is_void_v<T>)
    waitFor(future, maxRounds);
  else
    return waitFor(future, maxRounds);
}

}  // namespace orlimar::engine::testkit
