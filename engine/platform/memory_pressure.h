#pragma once

// The application's one source of memory pressure. Started once at start-up;
// every part that gives memory back (the library levels, the viewer, video
// compression, visual indexing) listens to pressure().
//
// Where the kernel lets this process arm a pressure-stall trigger on
// /proc/pressure/memory (a stall of 300 ms within a 2 s window), the watch
// waits for the trigger on the event loop (poll() priority events of that
// descriptor). Where it does not (Debian 12's kernel refuses unprivileged
// triggers with EPERM; kernels without pressure accounting have no such
// file), it reads the process's own resident size every 2 s and reports once
// the size rises above the budget: the image cache's byte limit, the bytes
// reserved by the parts open now (the viewer's caches while it shows) and a
// fixed allowance for the rest of the process. It reports again only after
// the size has fallen below nine tenths of the budget. UI thread only.
//
//   MemoryPressure::instance().start(Clock::instance());            // start-up
//   connect(&MemoryPressure::instance(), &MemoryPressure::pressure, this, &X::release);
//   reserve_ = MemoryPressure::instance().reserve(cacheBytes);       // while open

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "engine/async/clock.h"
#include "engine/platform/fd_io.h"

class QSocketNotifier;

namespace orlimar::engine {

// The resident size of this process from /proc/self/statm.
std::optional<qint64> processResidentBytes();

// Where a watch reads the machine's memory state (tests give their own).
struct MemoryProbes {
  // The pressure file a trigger is armed on.
  QString pressurePath = QStringLiteral("/proc/pressure/memory");
  // The process's resident size in bytes; none when unknown.
  std::function<std::optional<qint64>()> residentBytes = processResidentBytes;
};

// The allocator's share in giving memory back, for the whole process. Blocks
// of kLargeAllocation bytes and more (decoded photos, whole files read for
// display, decoders' work buffers) get a mapping of their own, so freeing one
// returns it to the system at once, whichever thread freed it; left to
// itself the allocator raises that bound to the largest block freed so far
// and keeps such blocks in heaps (one per decoding thread) that it seldom
// gives back. start() sets it.
inline constexpr int kLargeAllocation = 1024 * 1024;
void mapLargeAllocations();
// Returns the free pages of every heap of the allocator to the system: after
// a screen that held large buffers has gone, and after memory pressure.
void releaseFreeHeapPages();

// Watches the kernel's trigger or, without one, the resident size against a budget.
class MemoryWatch final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kResidentPoll{2000};
  // The trigger: 300 ms of stall within a 2 s window (a window unprivileged
  // triggers may use on the kernels that allow them).
  static constexpr const char* kTrigger = "some 300000 2000000";

  MemoryWatch(std::function<qint64()> budget, Clock& clock, MemoryProbes probes = {}, QObject* parent = nullptr);
  ~MemoryWatch() override;

  // True when the kernel's trigger is armed; false when the resident size is watched.
  bool usesPressureTrigger() const { return fd_.valid(); }
  // Checks the resident size now (the poll does so every 2 s).
  void checkResident();

 signals:
  void pressure();

 private:
  bool armTrigger();

  std::function<qint64()> budget_;
  MemoryProbes probes_;
  UniqueFd fd_;
  QSocketNotifier* notifier_ = nullptr;
  TimerHandle poll_;
  bool over_ = false;
};

class MemoryPressure final : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 kProcessAllowance = 512LL * 1024 * 1024;

  static MemoryPressure& instance();

  // Starts the watch on clock (and mapLargeAllocations()); a second start
  // keeps the first watch.
  void start(Clock& clock, MemoryProbes probes = {});
  // Ends the watch (tests; a process never stops watching).
  void stop();
  MemoryWatch* watch() const { return watch_; }

  // Bytes the holder's caches may take while the returned handle lives.
  using Reservation = std::shared_ptr<void>;
  [[nodiscard]] Reservation reserve(qint64 bytes);
  // The resident size above which the watch reports.
  qint64 budget() const;

  // Tells every listener now (the watch's reports come through here too),
  // then hands what they freed back to the system.
  void report();
  // The number of reports so far: a listener told of one report through
  // several paths knows it for the same by this serial.
  quint64 reportSerial() const { return reports_; }

 signals:
  void pressure();

 private:
  MemoryPressure() = default;

  MemoryWatch* watch_ = nullptr;
  qint64 reserved_ = 0;
  quint64 reports_ = 0;
};

// Runs the application's watch on clock for the guard's lifetime (tests).
class ScopedMemoryWatch {
 public:
  explicit ScopedMemoryWatch(Clock& clock, MemoryProbes probes = {}) {
    MemoryPressure::instance().start(clock, std::move(probes));
  }
  ~ScopedMemoryWatch() { MemoryPressure::instance().stop(); }
  ScopedMemoryWatch(const ScopedMemoryWatch&) = delete;
  ScopedMemoryWatch& operator=(const ScopedMemoryWatch&) = delete;
};

}  // namespace orlimar::engine
