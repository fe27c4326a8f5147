#pragma once

// A single-listener event stream fed by a StreamController.
//
//   StreamController<Progress> controller;
//   controller.setOnCancel([this] { stopJob(); });   // the listener left
//   EventStream<Progress> events = controller.stream();
//   ...
//   auto sub = events.listen([](const Progress& p) { ... },
//                            [](std::exception_ptr e) { ... },   // ended by an error
//                            [] { ... });                          // ended by close()
//
// - Events added before anyone listens are buffered; they (and an end that
//   came before the listener) are delivered by a queued call after listen(),
//   also when neither the controller nor the stream object outlive listen().
// - Once listening, add() delivers synchronously, in order (an event added by
//   a listener callback is delivered after the current one returns).
// - The stream ends with exactly one of: an error (onError) or close()
//   (onDone). Destroying the controller closes the stream.
// - Cancelling the subscription (or destroying it) stops delivery, drops
//   buffered events and, when the stream has not ended, calls onCancel.
// - An error end with no onError goes to the failure reporter (spawn.h).
// - A stream may be listened to once; a second listen() throws
//   std::logic_error. Use on the UI thread.

#include "engine/async/future.h"
#include "engine/async/spawn.h"
#include "engine/async/subscription.h"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

namespace orlimar::engine {

template<typename T>
class StreamController;

namespace detail {

template<typename T>
struct StreamCore : std::enable_shared_from_this<StreamCore<T>> {
  struct Listener {
    std::function<void(const T&)> onEvent;
    std::function<void(std::exception_ptr)> onError;
    std::function<void()> onDone;
  };

  std::deque<T> buffer;
  bool ended = false;  // the producer closed or failed the stream
  bool endDelivered = false;
  std::exception_ptr endError;
  bool listened = false;
  bool cancelled = false;
  bool flushQueued = false;
  bool delivering = false;
  std::shared_ptr<Listener> listener;
  std::function<void()> onCancel;

  bool canDeliver() const { return listener && !cancelled && !flushQueued && !delivering; }

  void drain() {
    if (!canDeliver()) return;
    auto self = this->shared_from_this();
    delivering = true;
    while (listener && !cancelled && !buffer.empty()) {
      T event = std::move(buffer.front());
      buffer.pop_front();
      auto l = listener;
      try {
        if (l->onEvent) l->onEvent(event);
      } catch (...) {
        reportFailure(QStringLiteral("event stream listener"), std::current_exception());
      }
    }
    delivering = false;
    if (listener && !cancelled && ended && !endDelivered && buffer.empty()) {
      endDelivered = true;
      auto l = std::exchange(listener, nullptr);
      try {
        if (endError) {
          if (l->onError)
            l->onError(endError);
          else
            reportFailure(QStringLiteral("event stream"), endError);
        } else if (l->onDone) {
          l->onDone();
        }
      } catch (...) {
        reportFailure(QStringLiteral("event stream listener"), std::current_exception());
      }
    }
  }

  void cancel() {
    if (cancelled) return;
    cancelled = true;
    buffer.clear();
    listener.reset();
    if (!endDelivered && !ended) {
      if (auto hook = onCancel) hook();
    }
  }
};

}  // namespace detail

template<typename T>
class EventStream {
 public:
  EventStream() = default;  // an invalid stream; listen() throws

  Subscription listen(std::function<void(const T&)> onEvent, std::function<void(std::exception_ptr)> onError = {},
                      std::function<void()> onDone = {}) const {
    if (!core_) throw std::logic_error("listen() on an invalid EventStream");
    if (core_->listened) throw std::logic_error("EventStream already listened to");
    core_->listened = true;
    core_->listener = std::make_shared<typename detail::StreamCore<T>::Listener>(
        typename detail::StreamCore<T>::Listener{std::move(onEvent), std::move(onError), std::move(onDone)});
    if (!core_->buffer.empty() || core_->ended) {
      // The queued call keeps the state alive: a stream that already
      // ended may have no other owner once a temporary stream is gone,
      // and its buffered events and end must still arrive.
      core_->flushQueued = true;
      detail::postToUiThread([core = core_] {
        core->flushQueued = false;
        core->drain();
      });
    }
    std::weak_ptr<detail::StreamCore<T>> weak = core_;
    return Subscription([weak] {
      if (auto core = weak.lock()) core->cancel();
    });
  }

  bool isValid() const noexcept { return core_ != nullptr; }

 private:
  friend class StreamController<T>;
  explicit EventStream(std::shared_ptr<detail::StreamCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::StreamCore<T>> core_;
};

template<typename T>
class StreamController {
 public:
  StreamController() : core_(std::make_shared<detail::StreamCore<T>>()) {}
  StreamController(const StreamController&) = delete;
  StreamController& operator=(const StreamController&) = delete;
  ~StreamController() {
    core_->onCancel = nullptr;  // never call back into a producer that is gone
    close();
  }

  EventStream<T> stream() const { return EventStream<T>(core_); }

  // Returns false (and drops the event) after the end or after the
  // listener cancelled.
  bool add(T event) {
    if (core_->ended || core_->cancelled) return false;
    core_->buffer.push_back(std::move(event));
    core_->drain();
    return true;
  }

  // Ends the stream with an error (after the events added before it).
  void addError(std::exception_ptr error) {
    if (!error) throw std::invalid_argument("StreamController::addError with a null exception");
    end(std::move(error));
  }
  template<typename E>
  requires std::is_base_of_v<std::exception, std::decay_t<E>>
  void addError(E&& error) { addError(std::make_exception_ptr(std::forward<E>(error))); }

  // Ends the stream normally. Later calls do nothing.
  void close() { end(nullptr); }

  bool isClosed() const { return core_->ended; }
  // A listener is attached and has not cancelled (it may have been
  // handed the end already).
  bool hasListener() const { return core_->listened && !core_->cancelled; }
  // Called once when the listener cancels before the stream ended.
  void setOnCancel(std::function<void()> hook) { core_->onCancel = std::move(hook); }

 private:
  void end(std::exception_ptr error) {
    if (core_->ended) return;
    core_->ended = true;
    core_->endError = std::move(error);
    if (core_->cancelled) return;
    core_->drain();
  }

  std::shared_ptr<detail::StreamCore<T>> core_;
};

}  // namespace orlimar::engine
