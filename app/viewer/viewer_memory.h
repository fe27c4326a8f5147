#pragma once

// How the viewer learns that the system runs short of memory.
//
// Where the kernel lets this process arm a pressure-stall trigger on
// /proc/pressure/memory (a stall of 300 ms within a 2 s window), the
// watch waits for the trigger on the event loop (poll() priority events of
// that descriptor). Where it does not (Debian 12's kernel refuses
// unprivileged triggers with EPERM; kernels without pressure accounting
// have no such file), it reads the process's own resident size every 2 s
// and reports once the size rises above the budget: the image cache's
// byte limit, the viewer's byte caches and a fixed allowance for the rest
// of the process. It reports again only after the size has fallen below
// nine tenths of the budget. UI thread only.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

#include "engine/async/clock.h"
#include "engine/platform/fd_io.h"

class QSocketNotifier;

namespace orlimar {

struct ViewerMemoryHooks {
  // The pressure file a trigger is armed on.
  QString pressurePath = QStringLiteral("/proc/pressure/memory");
  // The process's resident size in bytes; none when unknown.
  std::function<std::optional<qint64>()> residentBytes;
};
ViewerMemoryHooks& viewerMemoryHooks();

// The resident size of this process from /proc/self/statm.
std::optional<qint64> processResidentBytes();

class ViewerMemoryWatch final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kResidentPoll{2000};
  static constexpr qint64 kProcessAllowance = 512LL * 1024 * 1024;
  // The trigger: 300 ms of stall within a 2 s window (a window unprivileged
  // triggers may use on the kernels that allow them).
  static constexpr const char* kTrigger = "some 300000 2000000";

  // budget gives the bytes the viewer's caches may hold now.
  ViewerMemoryWatch(std::function<qint64()> budget, engine::Clock& clock, QObject* parent = nullptr);
  ~ViewerMemoryWatch() override;

  // True when the kernel's trigger is armed; false when the resident size is watched.
  bool usesPressureTrigger() const { return fd_.valid(); }
  // Checks the resident size now (the poll does so every 2 s).
  void checkResident();

 signals:
  void pressure();

 private:
  bool armTrigger();

  std::function<qint64()> budget_;
  engine::UniqueFd fd_;
  QSocketNotifier* notifier_ = nullptr;
  engine::TimerHandle poll_;
  bool over_ = false;
};

}  // namespace orlimar
