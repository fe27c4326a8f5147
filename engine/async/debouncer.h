#pragma once

// Runs the last requested callback once the requests pause for `wait`.
//
//   Debouncer debounce(400ms);
//   debounce.run([this] { sync(); });   // each call restarts the wait

#include "engine/async/clock.h"

#include <chrono>
#include <functional>

namespace orlimar::engine {

class Debouncer {
 public:
  explicit Debouncer(std::chrono::milliseconds wait, Clock& clock = Clock::instance());
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;
  ~Debouncer() = default;  // drops a pending callback

  // Replaces the pending callback and restarts the wait.
  void run(std::function<void()> callback);
  // Runs the pending callback now, if any.
  void flush();
  // Drops the pending callback.
  void cancel();
  bool isPending() const { return static_cast<bool>(pending_); }
  std::chrono::milliseconds wait() const { return wait_; }

 private:
  void fire();

  std::chrono::milliseconds wait_;
  Clock& clock_;
  std::function<void()> pending_;
  TimerHandle timer_;
};

}  // namespace orlimar::engine
