#pragma once

// Combinators over Future<T>.
//
//   auto all  = whenAll(std::vector{a, b, c});        // Future<std::vector<T>>
//   auto any  = race(std::vector{a, b});               // first to finish wins
//   auto v    = co_await withTimeout(call, 2s);        // TimeoutException after 2 s
//   co_await delay(400ms);
//   co_await nextTurn();                               // queued events run first

#include "engine/async/clock.h"
#include "engine/async/future.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orlimar::engine {

namespace detail {
// Releases a timer on the UI thread (timers belong to it).
void releaseTimerOnUiThread(std::shared_ptr<TimerHandle> timer);
}  // namespace detail

// Values in input order once all succeed; fails with the first failure (the
// other futures are then ignored). An empty input finishes at once.
template<typename T>
requires(!std::is_void_v<T>) Future<std::vector<T>> whenAll(std::vector<Future<T>> futures) {
  Promise<std::vector<T>> promise;
  auto out = promise.future();
  if (futures.empty()) {
    promise.setValue({});
    return out;
  }
  struct Join {
    std::mutex mutex;
    std::vector<std::optional<T>> values;
    std::size_t remaining;
    Promise<std::vector<T>> promise;
  };
  auto join = std::make_shared<Join>();
  join->values.resize(futures.size());
  join->remaining = futures.size();
  join->promise = std::move(promise);
  for (std::size_t i = 0; i < futures.size(); ++i) {
    auto state = detail::FutureAccess::state(futures[i]);
    if (!state) throw std::logic_error("whenAll of an invalid Future");
    state->onFinished([join, state, i] {
      if (state->error()) {
        join->promise.setException(state->error());
        return;
      }
      std::vector<T> all;
      {
        std::lock_guard lock(join->mutex);
        join->values[i] = *state->value();
        if (--join->remaining != 0) return;
        all.reserve(join->values.size());
        for (auto& v : join->values) all.push_back(std::move(*v));
      }
      join->promise.setValue(std::move(all));
    });
  }
  return out;
}

// Finishes once all succeed, or with the first failure.
Future<void> whenAll(std::vector<Future<void>> futures);

// Finishes like the first of the futures to finish (value or error).
// An empty input fails at once with std::invalid_argument.
template<typename T>
Future<T> race(std::vector<Future<T>> futures) {
  Promise<T> promise;
  auto out = promise.future();
  if (futures.empty()) {
    promise.setException(std::invalid_argument("race of no futures"));
    return out;
  }
  for (auto& f : futures) {
    auto state = detail::FutureAccess::state(f);
    if (!state) throw std::logic_error("race of an invalid Future");
    state->onFinished([promise, state]() mutable {
      if (state->error())
        promise.setException(state->error());
      else if constexpr (std::is_void_v<T>)
        promise.setValue();
      else
        promise.setValue(*state->value());
    });
  }
  return out;
}

// Finishes like `future`, or fails with TimeoutException when `timeout`
// passes first on `clock`. Must be called on the UI thread.
template<typename T>
Future<T> withTimeout(Future<T> future, std::chrono::milliseconds timeout, Clock& clock = Clock::instance()) {
  auto state = detail::FutureAccess::state(future);
  if (!state) throw std::logic_error("withTimeout of an invalid Future");
  if (state->isFinished()) return future;
  Promise<T> promise;
  auto out = promise.future();
  auto timer = std::make_shared<TimerHandle>();
  // The source's completion releases the timer, so an early answer leaves
  // nothing scheduled.
  *timer = clock.singleShot(timeout, [promise, timeout]() mutable { promise.setException(TimeoutException(timeout)); });
  state->onFinished([promise, state, timer]() mutable {
    if (state->error())
      promise.setException(state->error());
    else if constexpr (std::is_void_v<T>)
      promise.setValue();
    else
      promise.setValue(*state->value());
    detail::releaseTimerOnUiThread(std::move(timer));
  });
  return out;
}

// Finishes after `duration` on `clock`. Must be called on the UI thread.
Future<void> delay(std::chrono::milliseconds duration, Clock& clock = Clock::instance());

// Finishes on the next turn of the application's event loop, whatever clock
// runs: lets queued events through in the middle of a long loop.
Future<void> nextTurn();

}  // namespace orlimar::engine
