#pragma once

// Blocking file-system work off the UI thread: runs a function on the global
// thread pool and answers its value (or exception) through a future.

#include "engine/async/future.h"

#include <QThreadPool>

#include <exception>
#include <type_traits>
#include <utility>

namespace orlimar::detail {

template<typename F>
auto runOnWorker(F work) -> engine::Future<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  engine::Promise<R> promise;
  auto future = promise.future();
  QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        promise.setValue();
      } else {
        promise.setValue(work());
      }
    } catch (...) {
      promise.setException(std::current_exception());
    }
  });
  return future;
}

}  // namespace orlimar::detail
