/*
 * Completes promises from other events: the end of several futures, a turn of the event loop or a
 * timer. The shared state lives in the callbacks that will finish it, so callers need to hold only
 * the returned future.
 */
#include "engine/async/combinators.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>

namespace orlimar::engine {

namespace detail {

void releaseTimerOnUiThread(std::shared_ptr<TimerHandle> timer) {
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application object there is no event loop to post to, so the timer is cancelled
  // right here.
  if (!app || app->thread() == QThread::currentThread()) {
    timer->cancel();
    return;
  }
  postToUiThread([timer] { timer->cancel(); });
}

}  // namespace detail

Future<void> whenAll(std::vector<Future<void>> futures) {
  Promise<void> promise;
  auto out = promise.future();
  // With no inputs, no callback would ever finish the promise.
  if (futures.empty()) {
    promise.setValue();
    return out;
  }
  struct Join {
    std::atomic<std::size_t> remaining;
    Promise<void> promise;
  };
  auto join = std::make_shared<Join>();
  // Set to the full count before any callback is registered, so early completions cannot bring it
  // to zero too soon.
  join->remaining = futures.size();
  join->promise = std::move(promise);
  for (auto& f : futures) {
    auto state = detail::FutureAccess::state(f);
    if (!state) throw std::logic_error("whenAll of an invalid Future");
    state->onFinished([join, state] {
      // A failure skips the decrement, so the count cannot reach zero afterwards and report
      // success.
      if (state->error())
        join->promise.setException(state->error());
      else if (--join->remaining == 0)
        join->promise.setValue();
    });
  }
  return out;
}

Future<void> nextTurn() {
  Promise<void> promise;
  auto future = promise.future();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [promise]() mutable { promise.setValue(); }, Qt::QueuedConnection);
  return future;
}

Future<void> delay(std::chrono::milliseconds duration, Clock& clock) {
  struct Pending {
    Promise<void> promise;
    TimerHandle timer;
  };
  auto pending = std::make_shared<Pending>();
  auto out = pending->promise.future();
  // The timer's callback keeps `pending` alive until it fires; firing
  // breaks that cycle. A clock that goes away first drops the callback,
  // which breaks the promise.
  pending->timer = clock.singleShot(duration, [pending]() mutable {
    // Empties the captured pointer while keeping the promise alive until its value is set.
    auto keep = std::move(pending);
    keep->promise.setValue();
  });
  return out;
}

}  // namespace orlimar::engine
