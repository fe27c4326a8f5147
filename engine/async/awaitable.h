#pragma once

// What an asynchronous action of the shell's helpers may be: a callable that
// answers a QCoro::Task<T> or an engine::Future<T>.

#include "engine/async/future.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <type_traits>

namespace orlimar::detail {

template<typename A>
struct AwaitResult;
template<typename T>
struct AwaitResult<QCoro::Task<T>> {
  using type = T;
};
template<typename T>
struct AwaitResult<engine::Future<T>> {
  using type = T;
};

// The value type an action's result is awaited as.
template<typename F, typename... Args>
using ActionResult = typename AwaitResult<std::decay_t<std::invoke_result_t<F&, Args...>>>::type;

// The text of a failure, for logs.
QString failureText(const std::exception_ptr& error);

}  // namespace orlimar::detail
