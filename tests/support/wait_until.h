#pragma once

// Waiting in tests for work that finishes on other threads or in other
// processes (pools, the native library, D-Bus). Tests that only need the
// events already queued use engine/async/testing.h, which counts rounds.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <chrono>
#include <functional>

namespace orlimar::testsupport {

// Processes events until done() holds or `timeout` of real time has passed, so
// that a broken test fails instead of hanging. A timer wakes the loop every
// millisecond; eachRound, when given, runs after every round (to move a fake
// clock, say). Answers done()'s last answer.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30),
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

}  // namespace orlimar::testsupport
