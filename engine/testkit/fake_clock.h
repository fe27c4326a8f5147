#pragma once

// A manual clock for tests: time stands still until advance() moves it.

#include "engine/async/clock.h"

#include <cstdint>
#include <vector>

namespace orlimar::engine {

class FakeClock final : public Clock {
 public:
  // Starts at steady time 0 and at wall time 2024-01-01T00:00:00Z.
  FakeClock();
  ~FakeClock() override;

  std::chrono::milliseconds now() const override { return now_; }
  QDateTime wallNow() const override;
  TimerHandle singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override;
  TimerHandle periodic(std::chrono::milliseconds interval, std::function<void()> callback) override;

  // Moves time forward by `by`, firing every timer that falls due within the
  // window in due order (ties in the order they were scheduled), with now()
  // set to each timer's due time while it runs. Timers scheduled by those
  // callbacks fire too when they fall within the window.
  void advance(std::chrono::milliseconds by);
  // Fires the timers due at the current time (e.g. zero-delay timers).
  void flush() { advance(std::chrono::milliseconds(0)); }

  void setWallTime(const QDateTime& utc);
  // Number of timers that may still fire.
  int pendingTimers() const;

 private:
  struct Entry;
  std::chrono::milliseconds now_{0};
  std::chrono::milliseconds wallAtZero_{};
  std::uint64_t nextSeq_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
  TimerHandle schedule(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                       std::function<void()> callback);
};

}  // namespace orlimar::engine
