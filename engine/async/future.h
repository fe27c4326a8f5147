#pragma once

// Future / Promise: a copyable handle to a shared, thread-safe result slot.
//
//   Promise<int> promise;
//   Future<int> future = promise.future();
//   ...
//   promise.setValue(42);              // from any thread
//
//   int v = co_await future;           // inside a QCoro::Task<> coroutine
//   future.then(widget, [](const Future<int>& f) { use(f.result()); });
//
// Rules:
// - A future may be awaited and continued any number of times; every awaiter
//   sees the same value (a copy) or the same exception.
// - Completion never runs user code synchronously. Awaiting coroutines are
//   resumed on the UI thread (the thread of the QCoreApplication) by a queued
//   call; `then` continuations run on their context's thread by a queued call
//   and are dropped when the context is destroyed first. Awaiting a future
//   that is already finished continues at once without suspending.
// - A promise whose last copy is destroyed without a result fails its future
//   with BrokenPromiseException, so nobody waits forever.
// - Futures compare equal when they share the same result slot.

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orlimar::engine {

// The promise went away without giving a value or an error.
class BrokenPromiseException : public std::runtime_error {
 public:
  BrokenPromiseException() : std::runtime_error("broken promise") {}
};

// withTimeout() gave up waiting.
class TimeoutException : public std::runtime_error {
 public:
  explicit TimeoutException(std::chrono::milliseconds after);
  std::chrono::milliseconds after() const noexcept { return after_; }

 private:
  std::chrono::milliseconds after_;
};

template<typename T>
class Future;
template<typename T>
class Promise;

namespace detail {

// Queues fn onto the UI thread's event loop. Safe from any thread. Without a
// QCoreApplication the call is dropped with a warning.
void postToUiThread(std::function<void()> fn);

// Queues fn so it runs on context's thread while context is alive; dropped
// when the context is destroyed before it runs. Safe from any thread.
void postToContext(QPointer<QObject> context, std::function<void()> fn);

// Reports an exception that escaped an internal completion callback.
void reportCallbackFailure(std::exception_ptr error) noexcept;

template<typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template<typename T>
struct ResultRefOf {
  using type = const T&;
};
template<>
struct ResultRefOf<void> {
  using type = void;
};
template<typename T>
using ResultRef = typename ResultRefOf<T>::type;

template<typename T>
class State {
 public:
  bool isFinished() const noexcept { return finished_.load(std::memory_order_acquire); }

  template<typename... Args>
  bool setValue(Args&&... args) {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      if (finished_.load(std::memory_order_relaxed)) return false;
      value_.emplace(std::forward<Args>(args)...);
      finished_.store(true, std::memory_order_release);
      callbacks.swap(callbacks_);
    }
    run(callbacks);
    return true;
  }

  bool setError(std::exception_ptr error) {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      if (finished_.load(std::memory_order_relaxed)) return false;
      error_ = std::move(error);
      finished_.store(true, std::memory_order_release);
      callbacks.swap(callbacks_);
    }
    run(callbacks);
    return true;
  }

  // Runs callback once the state is finished: on the finishing thread right
  // after completion, or at once when already finished. For engine
  // internals; callbacks must be short and must not throw.
  void onFinished(std::function<void()> callback) {
    {
      std::lock_guard lock(mutex_);
      if (!finished_.load(std::memory_order_relaxed)) {
        callbacks_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

  // Valid only once finished (the fields never change afterwards).
  const std::exception_ptr& error() const noexcept { return error_; }
  const std::optional<Stored<T>>& value() const noexcept { return value_; }

 private:
  static void run(std::vector<std::function<void()>>& callbacks) noexcept {
    for (auto& callback : callbacks) {
      try {
        callback();
      } catch (...) {
        reportCallbackFailure(std::current_exception());
      }
    }
  }

  mutable std::mutex mutex_;
  std::atomic<bool> finished_{false};
  std::optional<Stored<T>> value_;
  std::exception_ptr error_;
  std::vector<std::function<void()>> callbacks_;
};

struct FutureAccess {
  template<typename T>
  static const std::shared_ptr<State<T>>& state(const Future<T>& f) {
    return f.state_;
  }
};

template<typename T>
struct IsFuture : std::false_type {};
template<typename T>
struct IsFuture<Future<T>> : std::true_type {};

}  // namespace detail

template<typename T>
class Future {
 public:
  using value_type = T;

  // An invalid future (no result slot). Only assignment, isValid() and
  // comparison are allowed on it; everything else throws std::logic_error.
  Future() = default;

  bool isValid() const noexcept { return state_ != nullptr; }
  bool isFinished() const { return checked().isFinished(); }
  // Finished with an exception.
  bool hasError() const { return isFinished() && state_->error() != nullptr; }

  // The value, or rethrows the stored exception. std::logic_error when the
  // future is not finished yet.
  detail::ResultRef<T> result() const {
    const auto& s = finishedState();
    if (s.error()) std::rethrow_exception(s.error());
    if constexpr (!std::is_void_v<T>) return *s.value();
  }

  // The stored exception; null when unfinished or finished with a value.
  std::exception_ptr exception() const { return isFinished() ? state_->error() : nullptr; }

  // Runs callback on context's thread by a queued call once this future is
  // finished; never when context is destroyed first (a null context stands
  // for the application object). The callback takes the
  // finished future (`const Future<T>&`) or nothing. The returned future
  // carries the callback's result or exception; it fails with
  // BrokenPromiseException when the context died before the call.
  template<typename F>
  auto then(QObject* context, F&& callback) const {
    using R = decltype(invokeThen(callback, std::declval<const Future<T>&>()));
    Promise<R> promise;
    Future<R> out = promise.future();
    auto self = *this;
    QPointer<QObject> ctx(context ? context : QCoreApplication::instance());
    checked().onFinished([self, ctx, promise, cb = std::forward<F>(callback)]() mutable {
      detail::postToContext(ctx, [self, promise, cb]() mutable {
        try {
          if constexpr (std::is_void_v<R>) {
            invokeThen(cb, self);
            promise.setValue();
          } else {
            promise.setValue(invokeThen(cb, self));
          }
        } catch (...) {
          promise.setException(std::current_exception());
        }
      });
    });
    return out;
  }

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
    bool await_ready() const noexcept { return state_->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle) {
      state_->onFinished([handle] { detail::postToUiThread([handle] { handle.resume(); }); });
    }
    T await_resume() const {
      if (state_->error()) std::rethrow_exception(state_->error());
      if constexpr (!std::is_void_v<T>) return *state_->value();
    }

   private:
    std::shared_ptr<detail::State<T>> state_;
  };

  Awaiter operator co_await() const { return Awaiter(checkedPtr()); }

  friend bool operator==(const Future& a, const Future& b) noexcept { return a.state_ == b.state_; }

 private:
  friend class Promise<T>;
  friend struct detail::FutureAccess;

  explicit Future(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  template<typename F>
  static decltype(auto) invokeThen(F& cb, const Future<T>& self) {
    if constexpr (std::is_invocable_v<F&, const Future<T>&>)
      return cb(self);
    else
      return cb();
  }

  const std::shared_ptr<detail::State<T>>& checkedPtr() const {
    if (!state_) throw std::logic_error("use of an invalid Future");
    return state_;
  }
  detail::State<T>& checked() const { return *checkedPtr(); }
  const detail::State<T>& finishedState() const {
    auto& s = checked();
    if (!s.isFinished()) throw std::logic_error("Future::result() before the future finished");
    return s;
  }

  std::shared_ptr<detail::State<T>> state_;
};

// The producing side. Copies share one result slot; setting the result from
// any copy (from any thread) finishes the future once, later attempts return
// false and change nothing. When the last copy goes away unfinished, the
// future fails with BrokenPromiseException.
template<typename T>
class Promise {
  using Param = detail::Stored<T>;

 public:
  Promise() : core_(std::make_shared<Core>()) {}

  Future<T> future() const { return Future<T>(core().state); }
  bool isFinished() const { return core().state->isFinished(); }

  bool setValue(Param value) requires(!std::is_void_v<T>) { return core().state->setValue(std::move(value)); }
  bool setValue() requires std::is_void_v<T> { return core().state->setValue(); }

  bool setException(std::exception_ptr error) {
    if (!error) throw std::invalid_argument("Promise::setException with a null exception");
    return core().state->setError(std::move(error));
  }
  template<typename E>
  requires std::is_base_of_v<std::exception, std::decay_t<E>>
  bool setException(E&& error) { return setException(std::make_exception_ptr(std::forward<E>(error))); }

 private:
  struct Core {
    std::shared_ptr<detail::State<T>> state = std::make_shared<detail::State<T>>();
    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() { state->setError(std::make_exception_ptr(BrokenPromiseException())); }
  };
  const Core& core() const {
    if (!core_) throw std::logic_error("use of a moved-from Promise");
    return *core_;
  }

  std::shared_ptr<Core> core_;
};

template<typename T>
Future<std::decay_t<T>> makeReadyFuture(T&& value) {
  Promise<std::decay_t<T>> promise;
  promise.setValue(std::forward<T>(value));
  return promise.future();
}

inline Future<void> makeReadyFuture() {
  Promise<void> promise;
  promise.setValue();
  return promise.future();
}

template<typename T>
Future<T> makeFailedFuture(std::exception_ptr error) {
  Promise<T> promise;
  promise.setException(std::move(error));
  return promise.future();
}

// Runs a QCoro task to completion and exposes its outcome as a Future. The
// task starts (or has started) eagerly; the future finishes with its result.
namespace detail {
template<typename T>
QCoro::Task<> settleFromTask(QCoro::Task<T> task, Promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      promise.setValue();
    } else {
      promise.setValue(co_await task);
    }
  } catch (...) {
    promise.setException(std::current_exception());
  }
}
}  // namespace detail

template<typename T>
Future<T> toFuture(QCoro::Task<T> task) {
  Promise<T> promise;
  auto out = promise.future();
  detail::settleFromTask(std::move(task), std::move(promise));  // frees itself when done
  return out;
}

}  // namespace orlimar::engine
