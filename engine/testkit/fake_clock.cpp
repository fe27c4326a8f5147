/*
 * Keeps a simulated time that moves only in advance(), which also fires the timers. singleShot()
 * and periodic() both go through schedule(), which puts a shared entry in the list and returns a
 * handle made from that same entry. Cancelling only marks the entry inactive; the next advance()
 * sweeps it out. Wall time is an offset added to the steady time, so changing it moves no timer.
 */
#include "engine/testkit/fake_clock.h"

#include <algorithm>

namespace orlimar::engine {

struct FakeClock::Entry final : detail::TimerEntry {
  std::chrono::milliseconds due{};
  std::chrono::milliseconds interval{};  // zero for single-shot timers
  std::uint64_t seq = 0;
  bool active = true;
  std::function<void()> callback;

  void cancel() override {
    active = false;
    // Swap out first: destroying the callback may cancel this timer again.
    std::function<void()> dropped;
    dropped.swap(callback);
  }
  bool isActive() const override { return active; }
};

FakeClock::FakeClock()
    : wallAtZero_(std::chrono::milliseconds(QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch())) {}

FakeClock::~FakeClock() {
  // Release the callbacks (and whatever they hold) while the clock exists.
  auto entries = std::move(entries_);
  // The loop walks the local list, so a callback whose destruction reaches back into the clock
  // does not change the list being walked.
  for (auto& e : entries) e->cancel();
}

QDateTime FakeClock::wallNow() const { return QDateTime::fromMSecsSinceEpoch((wallAtZero_ + now_).count(), Qt::UTC); }

void FakeClock::setWallTime(const QDateTime& utc) {
  // Stores the wall time that steady time 0 would have: setting 12:00:00 at now_ = 5000 ms keeps
  // 11:59:55, and wallNow() adds the 5 s back.
  wallAtZero_ = std::chrono::milliseconds(utc.toMSecsSinceEpoch()) - now_;
}

TimerHandle FakeClock::singleShot(std::chrono::milliseconds delay, std::function<void()> callback) {
  return schedule(std::max(delay, std::chrono::milliseconds(0)), std::chrono::milliseconds(0), std::move(callback));
}

TimerHandle FakeClock::periodic(std::chrono::milliseconds interval, std::function<void()> callback) {
  // An interval of zero marks a single-shot timer, so a periodic one needs at least 1 ms.
  interval = std::max(interval, std::chrono::milliseconds(1));
  return schedule(interval, interval, std::move(callback));
}

TimerHandle FakeClock::schedule(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                                std::function<void()> callback) {
  auto entry = std::make_shared<Entry>();
  entry->due = now_ + delay;
  entry->interval = interval;
  entry->seq = nextSeq_++;
  entry->callback = std::move(callback);
  entries_.push_back(entry);
  return TimerHandle(entry);
}

void FakeClock::advance(std::chrono::milliseconds by) {
  const auto target = now_ + std::max(by, std::chrono::milliseconds(0));
  // Each round searches the list afresh because a callback may add or cancel timers. A callback
  // that keeps scheduling zero-delay timers never lets this loop end.
  for (;;) {
    std::erase_if(entries_, [](const auto& e) { return !e->active; });
    auto next = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a->due != b->due ? a->due < b->due : a->seq < b->seq;
    });
    if (next == entries_.end() || (*next)->due > target) break;
    // This copy keeps the entry alive and reachable while its callback grows entries_.
    auto entry = *next;
    now_ = std::max(now_, entry->due);
    if (entry->interval.count() > 0) {
      // Counts from the last due time: a 100 ms timer under advance(350) fires at 100, 200 and 300
      // and is next due at 400.
      entry->due += entry->interval;
      entry->seq = nextSeq_++;          // keeps firing order stable among equal due times
      auto callback = entry->callback;  // the callback may cancel its own timer
      if (callback) callback();
    } else {
      std::function<void()> callback;
      callback.swap(entry->callback);
      // Cleared before the call, so the callback already sees its own timer as inactive and
      // pendingTimers() leaves it out.
      entry->active = false;
      if (callback) callback();
    }
  }
  now_ = target;
}

int FakeClock::pendingTimers() const {
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->active; }));
}

}  // namespace orlimar::engine
