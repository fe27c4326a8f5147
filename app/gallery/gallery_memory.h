#pragma once

// What a library level does to visual search when the system runs short of
// memory, and the part of visual search it reaches for it.
//
// While a visual-index operation runs, the first pressure starts a grace (the
// level's caches go, indexing goes on); pressure again 5 to 30 s into the
// grace trips the breaker: indexing pauses for 600 s, the halt flag makes the
// indexer's reads fail, and the visual-search session goes. Pressure within
// 5 s of a grace's start does nothing more; one over 30 s after it starts a
// new grace. Without indexing, the session is released at most once a minute.
//
// The process has one breaker (visualIndexMemoryBreaker()): every open level
// passes it the pressure signals it hears, and a signal that several levels
// pass on counts once, so neither a second root level nor a folder opened
// later starts a grace or a release of its own.

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "engine/async/clock.h"
#include "engine/async/future.h"

namespace orlimar {

class AppVault;

// Filled by visual search at start-up; every entry may be empty.
struct VisualIndexMemoryPort {
  std::function<bool()> operationInFlight;    // a visual-index operation is preparing or indexing
  std::function<bool()> sessionExists;        // a visual-search controller exists
  std::function<void()> halt;                 // sets the process-wide halt flag of visual indexing
  std::function<void()> dispose;              // ends the visual-search session
  std::function<void()> disposeObjectModels;  // the shared object detector and segmenter
  // Resumes indexing left unfinished, when enabled; never fails.
  std::function<engine::Future<void>(std::shared_ptr<AppVault> vault, bool enabled)> resume;
};
VisualIndexMemoryPort& visualIndexMemoryPort();

class VisualIndexMemoryBreaker {
 public:
  static constexpr std::chrono::seconds kGraceQuiet{5};
  static constexpr std::chrono::seconds kGraceSpan{30};
  static constexpr std::chrono::seconds kPause{600};
  static constexpr std::chrono::seconds kReleaseEvery{60};

  enum class Step { none, grace, tripped, released };

  explicit VisualIndexMemoryBreaker(engine::Clock& clock) : clock_(&clock) {}

  // One memory-pressure signal; pause pauses visual indexing for the given time.
  Step onPressure(const std::function<void(std::chrono::milliseconds)>& pause);
  // The signal with this serial (engine::MemoryPressure::reportSerial()), as
  // one of the levels that heard it passes it on: only the first counts.
  Step onSignal(quint64 serial, const std::function<void(std::chrono::milliseconds)>& pause);

 private:
  engine::Clock* clock_;
  std::optional<quint64> lastSignal_;
  // Wall times in ms since the epoch; 0 is the epoch itself (never).
  qint64 graceAt_ = 0;
  qint64 releasedAt_ = 0;
};

// The breaker of the process, on the clock installed when a signal comes.
VisualIndexMemoryBreaker& visualIndexMemoryBreaker();

}  // namespace orlimar
