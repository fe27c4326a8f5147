#pragma once

// The application's one source of memory pressure. Started once at start-up;
// every part that gives memory back (the library levels, the viewer, video
// compression, visual indexing) listens to pressure().
//
// Pressure means this program's memory is at risk, not that the machine is
// busy: its resident size is above the budget (the image cache's byte limit,
// the bytes reserved by the parts open now, such as the viewer's caches
// while it shows, and a fixed allowance for the rest of the process), or the
// memory the system still has available has fallen below what the program
// holds (and never counts as plenty below kAvailableFloor). Both are read
// every 2 s. Where the process sits in a cgroup of its own below the root,
// a pressure-stall trigger on that group's memory.pressure (300 ms of stall
// within 2 s) makes the watch look at once; the machine-wide file is never
// used, since any other process's stall shows there. A trigger alone
// reports nothing.
//
// One report an episode: once reported, the watch stays quiet until the
// resident size is below nine tenths of the budget and the available memory
// is back above half again the level that counts as at risk. UI thread only.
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
// The memory the system can still give without swapping (MemAvailable of
// /proc/meminfo).
std::optional<qint64> systemAvailableBytes();
// The memory.pressure file of this process's own cgroup (the unified
// hierarchy's line of `cgroupFile`), or an empty path where the process is
// in the root group or there is no such file.
QString ownCgroupPressurePath(const QString& cgroupFile = QStringLiteral("/proc/self/cgroup"),
                              const QString& cgroupRoot = QStringLiteral("/sys/fs/cgroup"));

// Where a watch reads the memory state (tests give their own).
struct MemoryProbes {
  // The pressure file a trigger is armed on; empty for none.
  QString pressurePath = ownCgroupPressurePath();
  // The process's resident size in bytes; none when unknown.
  std::function<std::optional<qint64>()> residentBytes = processResidentBytes;
  // The system's available memory in bytes; none when unknown.
  std::function<std::optional<qint64>()> availableBytes = systemAvailableBytes;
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
  // Available memory below this always counts as at risk.
  static constexpr qint64 kAvailableFloor = 256LL * 1024 * 1024;
  // The trigger: 300 ms of stall within a 2 s window (a window unprivileged
  // triggers may use on the kernels that allow them).
  static constexpr const char* kTrigger = "some 300000 2000000";

  MemoryWatch(std::function<qint64()> budget, Clock& clock, MemoryProbes probes = {}, QObject* parent = nullptr);
  ~MemoryWatch() override;

  // True when the kernel's trigger on the process's cgroup is armed.
  bool usesPressureTrigger() const { return fd_.valid(); }
  // Checks the memory state now (the poll does so every 2 s, the trigger
  // when it fires).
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
