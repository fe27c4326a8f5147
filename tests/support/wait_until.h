#pragma once

// Waiting in tests. Nothing here waits a fixed time or a fixed number of
// event-loop turns: waitUntil runs the event loop until a condition holds
// (work finishing on other threads or in other processes: pools, the native
// library, D-Bus), and drainEvents runs the work already queued on this
// thread until none is left. Both give up at a generous deadline, so that a
// broken test fails instead of hanging, and neither depends on how busy the
// machine is.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace orlimar::testsupport {

// The deadline of every wait unless a test names its own.
inline constexpr std::chrono::milliseconds kWaitDeadline = std::chrono::seconds(30);

// Processes events until done() holds or `timeout` of real time has passed.
// A timer wakes the loop every millisecond; eachRound, when given, runs after
// every round (to move a fake clock, say). Answers done()'s last answer.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWaitDeadline,
                      const std::function<void()>& eachRound = {}) {
  const QDeadlineTimer deadline(timeout);
  QTimer wake;
  wake.start(1);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (eachRound) eachRound();
  }
  return done();
}

namespace detail {

// Counts the events the application delivers (posted events, queued calls,
// timers and what they send in turn) and notes when its own marker event,
// posted behind everything else, comes through.
class EventTally final : public QObject {
 public:
  static QEvent::Type markerType() {
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
  }
  EventTally() { QCoreApplication::instance()->installEventFilter(this); }
  ~EventTally() override { QCoreApplication::instance()->removeEventFilter(this); }

  // Posts the marker behind every event of normal priority.
  void postMarker() {
    markerSeen = false;
    delivered = 0;
    QCoreApplication::postEvent(this, new QEvent(markerType()), Qt::LowEventPriority);
  }
  bool markerSeen = false;
  int delivered = 0;

 protected:
  bool event(QEvent* event) override {
    if (event->type() != markerType()) return QObject::event(event);
    markerSeen = true;
    return true;
  }
  bool eventFilter(QObject* watched, QEvent*) override {
    if (watched != this) ++delivered;
    return false;
  }
};

}  // namespace detail

// Runs the work queued on this thread (posted events, queued calls,
// zero-delay timers and whatever they queue in turn) until two passes in a
// row deliver nothing but the helper's own marker, or `timeout` has passed.
// Work still running elsewhere is not waited for: wait for its result with
// waitUntil. Objects a test itself handed to deleteLater() outside any event
// stay until deleted explicitly (sendPostedEvents with DeferredDelete).
// Answers whether the queue ran dry before the deadline.
inline bool drainEvents(std::chrono::milliseconds timeout = kWaitDeadline) {
  const QDeadlineTimer deadline(timeout);
  detail::EventTally tally;
  int quietPasses = 0;
  while (quietPasses < 2) {
    tally.postMarker();
    while (!tally.markerSeen) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    quietPasses = tally.delivered == 0 ? quietPasses + 1 : 0;
  }
  return true;
}

}  // namespace orlimar::testsupport
