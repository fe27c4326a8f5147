/*
 * Turns memory-pressure signals into steps that make visual search give memory back. onSignal()
 * drops a repeat of the last serial and hands the rest to onPressure(), which picks a step from
 * the port's callbacks and two stored wall times. Both times start at 0, long enough ago for the
 * first pressure to act at once.
 */
#include "gallery/gallery_memory.h"

#include "settings/diag.h"

#include <QDateTime>

#include <optional>

namespace orlimar {

VisualIndexMemoryPort& visualIndexMemoryPort() {
  static VisualIndexMemoryPort port;
  return port;
}

VisualIndexMemoryBreaker& visualIndexMemoryBreaker() {
  static engine::CurrentClock clock;  // whichever clock is installed when a signal comes
  static VisualIndexMemoryBreaker breaker(clock);
  return breaker;
}

VisualIndexMemoryBreaker::Step VisualIndexMemoryBreaker::onSignal(
    quint64 serial, const std::function<void(std::chrono::milliseconds)>& pause) {
  if (lastSignal_ == serial) return Step::none;
  lastSignal_ = serial;
  return onPressure(pause);
}

VisualIndexMemoryBreaker::Step VisualIndexMemoryBreaker::onPressure(
    const std::function<void(std::chrono::milliseconds)>& pause) {
  const VisualIndexMemoryPort& port = visualIndexMemoryPort();
  const qint64 now = clock_->wallNow().toMSecsSinceEpoch();
  constexpr qint64 epoch = 0;
  const auto dispose = [&port] {
    if (port.dispose) port.dispose();
  };
  if (port.operationInFlight && port.operationInFlight()) {
    const std::chrono::milliseconds since(now - graceAt_);
    if (since > kGraceSpan) {
      graceAt_ = now;
      Diag::log(QStringLiteral("visual index memory grace · caches released"), std::nullopt, std::nullopt,
                QStringLiteral("WARN"));
      return Step::grace;
    }
    if (since < kGraceQuiet) return Step::none;
    // With the grace back at 0, the next pressure during an operation starts a new grace instead
    // of tripping again.
    graceAt_ = epoch;
    releasedAt_ = now;
    if (pause) pause(kPause);
    if (port.halt) port.halt();
    dispose();
    Diag::log(QStringLiteral("visual index memory breaker · sustained pressure"), std::nullopt, std::nullopt,
              QStringLiteral("WARN"));
    return Step::tripped;
  }
  graceAt_ = epoch;
  // The division drops the milliseconds: 60,999 ms counts as 60 and is still too soon, so the next
  // release comes from 61,000 ms on.
  if ((now - releasedAt_) / 1000 <= kReleaseEvery.count()) return Step::none;  // whole seconds
  releasedAt_ = now;
  dispose();
  return Step::released;
}

}  // namespace orlimar
