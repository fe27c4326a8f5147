#pragma once

// The bounded worker pool for decoding, scaling and pixel work, so the UI
// thread never does it. runOnMediaPool(fn) runs fn on the pool and answers
// its result (or its exception) as a Future; awaiting it resumes on the UI
// thread.

#include <QThreadPool>

#include <exception>
#include <type_traits>
#include <utility>

#include "engine/async/future.h"

namespace orlimar {

// One thread per processor; never more.
QThreadPool& mediaPool();

template <class F, class R = std::invoke_result_t<F&>>
engine::Future<R> runOnMediaPool(F fn) {
  engine::Promise<R> promise;
  engine::Future<R> out = promise.future();
  mediaPool().start([promise, fn = std::move(fn)]() mutable {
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
  return out;
}

}  // namespace orlimar
