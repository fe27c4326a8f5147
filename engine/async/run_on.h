#pragma once

// Blocking work off the UI thread.
//
//   Future<QImage> decoded = runOn(*QThreadPool::globalInstance(), [bytes] { return decode(bytes); });
//   QImage image = co_await decoded;   // resumes on the UI thread
//
// fn runs once on one of the pool's threads. Its value, or the exception it
// throws, finishes the returned future; the future answers on the UI thread
// like every other (see future.h): awaiting resumes there, and a `then`
// continuation runs on its context's thread and is dropped when the context
// died first. The work itself is not cancelled when nobody waits any more.

#include "engine/async/future.h"

#include <QThreadPool>

#include <exception>
#include <type_traits>
#include <utility>

namespace orlimar::engine {

template<typename F, typename R = std::invoke_result_t<F&>>
Future<R> runOn(QThreadPool& pool, F fn) {
  Promise<R> promise;
  Future<R> future = promise.future();
  pool.start([promise, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise.setValue();
      } else {
        promise.setValue(fn());
      }
    } catch (...) {
      promise.setException(std::current_exception());
    }
  });
  return future;
}

}  // namespace orlimar::engine
