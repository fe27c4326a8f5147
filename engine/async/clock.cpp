#include "engine/async/clock.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>

namespace orlimar::engine {

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

TimerHandle::~TimerHandle() { cancel(); }

void TimerHandle::cancel() {
  if (auto entry = std::exchange(entry_, nullptr)) entry->cancel();
}

bool TimerHandle::isActive() const { return entry_ && entry_->isActive(); }

namespace {

std::atomic<Clock*> g_override{nullptr};

class QtTimerEntry final : public detail::TimerEntry, public std::enable_shared_from_this<QtTimerEntry> {
 public:
  QtTimerEntry(bool periodic, std::function<void()> callback) : periodic_(periodic), callback_(std::move(callback)) {}
  ~QtTimerEntry() override { cancel(); }

  void start(std::chrono::milliseconds interval) {
    timer_ = new QTimer;
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setSingleShot(!periodic_);
    std::weak_ptr<QtTimerEntry> weak = shared_from_this();
    QObject::connect(timer_, &QTimer::timeout, timer_, [weak] {
      if (auto self = weak.lock()) self->fire();
    });
    timer_->start(interval);
  }

  void cancel() override {
    if (QTimer* t = std::exchange(timer_, nullptr)) {
      t->stop();
      // While the application object is destroyed it empties the event
      // queue under its lock, and a timer released by a dropped event must
      // not post to that queue: no timeout runs any more, so it goes now.
      if (QCoreApplication::closingDown())
        delete t;
      else
        t->deleteLater();  // may be inside its own timeout
    }
    // Swap out first: destroying the callback may cancel this timer again.
    std::function<void()> dropped;
    dropped.swap(callback_);
  }

  bool isActive() const override { return timer_ != nullptr; }

 private:
  void fire() {
    if (!timer_) return;
    if (periodic_) {
      auto callback = callback_;  // the callback may cancel this timer
      if (callback) callback();
    } else {
      std::function<void()> callback;
      callback.swap(callback_);
      cancel();
      if (callback) callback();
    }
  }

  bool periodic_;
  std::function<void()> callback_;
  QTimer* timer_ = nullptr;
};

}  // namespace

Clock& Clock::instance() {
  if (Clock* c = g_override.load(std::memory_order_acquire)) return *c;
  static SystemClock system;
  return system;
}

Clock* Clock::setInstance(Clock* clock) {
  // nullptr stands for the system clock both ways, so restoring works.
  return g_override.exchange(clock, std::memory_order_acq_rel);
}

std::chrono::milliseconds SystemClock::now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

QDateTime SystemClock::wallNow() const { return QDateTime::currentDateTimeUtc(); }

TimerHandle SystemClock::singleShot(std::chrono::milliseconds delay, std::function<void()> callback) {
  auto entry = std::make_shared<QtTimerEntry>(false, std::move(callback));
  entry->start(std::max(delay, std::chrono::milliseconds(0)));
  return TimerHandle(entry);
}

TimerHandle SystemClock::periodic(std::chrono::milliseconds interval, std::function<void()> callback) {
  auto entry = std::make_shared<QtTimerEntry>(true, std::move(callback));
  entry->start(std::max(interval, std::chrono::milliseconds(1)));
  return TimerHandle(entry);
}

}  // namespace orlimar::engine
