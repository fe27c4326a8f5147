#include "engine/async/debouncer.h"

namespace orlimar::engine {

Debouncer::Debouncer(std::chrono::milliseconds wait, Clock& clock) : wait_(wait), clock_(clock) {}

void Debouncer::run(std::function<void()> callback) {
  pending_ = std::move(callback);
  timer_ = clock_.singleShot(wait_, [this] { fire(); });
}

void Debouncer::flush() {
  timer_.cancel();
  fire();
}

void Debouncer::cancel() {
  timer_.cancel();
  pending_ = nullptr;
}

void Debouncer::fire() {
  // Take the callback first: it may run() again or destroy the debouncer.
  std::function<void()> callback;
  callback.swap(pending_);
  if (callback) callback();
}

}  // namespace orlimar::engine
