#pragma once

// The injectable clock: every timer and every "now" of the application goes
// through Clock so that tests can advance time without sleeping.
//
//   TimerHandle t = Clock::instance().singleShot(4s, [this] { ... });
//   // the timer is cancelled when `t` is destroyed or reset
//
// Timers are created, fired and cancelled on the UI thread.

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace orlimar::engine {

namespace detail {
class TimerEntry {
 public:
  virtual ~TimerEntry() = default;
  virtual void cancel() = 0;
  virtual bool isActive() const = 0;
};
}  // namespace detail

// Owns one scheduled timer. Destroying, resetting or cancelling the handle
// cancels the timer; a cancelled timer never fires (also when cancelled from
// inside its own or another timer's callback). Move-only.
class [[nodiscard]] TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<detail::TimerEntry> entry) : entry_(std::move(entry)) {}
  TimerHandle(TimerHandle&&) noexcept = default;
  TimerHandle& operator=(TimerHandle&& other) noexcept;
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle();

  void cancel();
  // True while the timer may still fire (a single-shot timer that fired is
  // no longer active; a periodic one stays active until cancelled).
  bool isActive() const;

 private:
  std::shared_ptr<detail::TimerEntry> entry_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time since an arbitrary origin.
  virtual std::chrono::milliseconds now() const = 0;
  // Wall-clock time (UTC).
  virtual QDateTime wallNow() const = 0;

  // Runs callback once after delay (negative delays count as zero).
  virtual TimerHandle singleShot(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
  // Runs callback every interval until cancelled (intervals below 1 ms
  // count as 1 ms).
  virtual TimerHandle periodic(std::chrono::milliseconds interval, std::function<void()> callback) = 0;

  // The process-wide clock: a SystemClock unless a test installed another.
  static Clock& instance();
  // Installs clock as the process-wide clock (nullptr restores the system
  // clock) and returns the previous one. The caller keeps ownership.
  static Clock* setInstance(Clock* clock);
};

// A clock that asks Clock::instance() afresh on every call, for objects that
// outlive a test's clock (process-wide singletons): they follow whichever
// clock is installed when they read the time or start a timer.
class CurrentClock final : public Clock {
 public:
  std::chrono::milliseconds now() const override { return instance().now(); }
  QDateTime wallNow() const override { return instance().wallNow(); }
  TimerHandle singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override {
    return instance().singleShot(delay, std::move(callback));
  }
  TimerHandle periodic(std::chrono::milliseconds interval, std::function<void()> callback) override {
    return instance().periodic(interval, std::move(callback));
  }
};

// The real clock, on QTimer (precise timers) and the steady clock.
class SystemClock final : public Clock {
 public:
  std::chrono::milliseconds now() const override;
  QDateTime wallNow() const override;
  TimerHandle singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override;
  TimerHandle periodic(std::chrono::milliseconds interval, std::function<void()> callback) override;
};

// Installs a clock as Clock::instance() for the lifetime of the guard.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) : previous_(Clock::setInstance(&clock)) {}
  ~ScopedClock() { Clock::setInstance(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace orlimar::engine
