/*
 * Reads memory figures from /proc, judges whether they put the program at risk and signals its
 * listeners. The poll timer and, where a trigger could be armed, the socket notifier both lead to
 * checkResident(), which alone decides whether to emit. MemoryPressure passes that signal on
 * through report(). The budget is computed anew at each check, so a reservation taken or dropped
 * counts from the next one.
 */
#include "engine/platform/memory_pressure.h"

#include "engine/ui/image_cache.h"

#include <QFile>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace orlimar::engine {

std::optional<qint64> processResidentBytes() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return std::nullopt;
  const QList<QByteArray> fields = statm.readAll().simplified().split(' ');
  if (fields.size() < 2) return std::nullopt;
  bool ok = false;
  // The second field counts resident pages: 1200 pages of 4096 bytes give 4915200 bytes.
  const qint64 pages = fields[1].toLongLong(&ok);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (!ok || pageSize <= 0) return std::nullopt;
  return pages * pageSize;
}

std::optional<qint64> systemAvailableBytes() {
  QFile meminfo(QStringLiteral("/proc/meminfo"));
  if (!meminfo.open(QIODevice::ReadOnly)) return std::nullopt;
  for (QByteArray line = meminfo.readLine(); !line.isEmpty(); line = meminfo.readLine()) {
    if (!line.startsWith("MemAvailable:")) continue;
    const QList<QByteArray> fields = line.simplified().split(' ');
    bool ok = false;
    // The value is in KiB, so 2048 becomes 2097152 bytes; a line without a number leaves ok false
    // and gives no answer.
    const qint64 kib = fields.size() >= 2 ? fields[1].toLongLong(&ok) : 0;
    return ok ? std::optional<qint64>(kib * 1024) : std::nullopt;
  }
  return std::nullopt;
}

QString ownCgroupPressurePath(const QString& cgroupFile, const QString& cgroupRoot) {
  QFile file(cgroupFile);
  if (!file.open(QIODevice::ReadOnly)) return {};
  for (QByteArray line = file.readLine(); !line.isEmpty(); line = file.readLine()) {
    if (!line.startsWith("0::")) continue;
    const QString group = QString::fromUtf8(line.mid(3).trimmed());
    // A group containing ".." would lead the joined path out of cgroupRoot.
    if (group.isEmpty() || group == QLatin1String("/") || group.contains(QLatin1String(".."))) return {};
    const QString path = cgroupRoot + group + QStringLiteral("/memory.pressure");
    return QFile::exists(path) ? path : QString();
  }
  return {};
}

void mapLargeAllocations() {
  // A fixed bound also ends the allocator's raising of it.
  mallopt(M_MMAP_THRESHOLD, kLargeAllocation);
}

void releaseFreeHeapPages() { malloc_trim(0); }

MemoryWatch::MemoryWatch(std::function<qint64()> budget, Clock& clock, MemoryProbes probes, QObject* parent)
    : QObject(parent), budget_(std::move(budget)), probes_(std::move(probes)) {
  if (armTrigger()) {
    // The kernel announces a pressure trigger as a priority event (POLLPRI), which Qt delivers as
    // Exception, not Read.
    notifier_ = new QSocketNotifier(fd_.get(), QSocketNotifier::Exception, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { checkResident(); });
  }
  poll_ = clock.periodic(kResidentPoll, [this] { checkResident(); });
}

MemoryWatch::~MemoryWatch() {
  // The notifier is a child object and outlives fd_, which goes with the members, so it must stop
  // watching the descriptor first.
  if (notifier_) notifier_->setEnabled(false);
}

bool MemoryWatch::armTrigger() {
  if (probes_.pressurePath.isEmpty()) return false;
  const QByteArray path = QFile::encodeName(probes_.pressurePath);
  UniqueFd fd(::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;  // EPERM for unprivileged processes, ENOENT without pressure accounting
  // The kernel takes the trigger with its terminating NUL.
  const QByteArray trigger(kTrigger, qsizetype(std::strlen(kTrigger) + 1));
  if (::write(fd.get(), trigger.constData(), size_t(trigger.size())) != trigger.size()) return false;
  // Kept only once the trigger is written, so usesPressureTrigger() stays false after any earlier
  // return.
  fd_ = std::move(fd);
  return true;
}

void MemoryWatch::checkResident() {
  const auto read = [](const std::function<std::optional<qint64>()>& probe) { return probe ? probe() : std::nullopt; };
  const std::optional<qint64> resident = read(probes_.residentBytes);
  if (!resident) return;
  const std::optional<qint64> available = read(probes_.availableBytes);
  const qint64 budget = budget_();
  // With 700 MiB resident, less than 700 MiB available is a risk; with 100 MiB resident the floor
  // of 256 MiB applies.
  const qint64 risky = std::max(*resident, kAvailableFloor);
  const bool atRisk = *resident > budget || (available && *available < risky);
  if (atRisk) {
    if (over_) return;
    // Set before the signal, so a listener that calls checkResident() causes no second report.
    over_ = true;
    emit pressure();
  } else if (*resident < budget / 10 * 9 && (!available || *available > risky + risky / 2)) {
    // Between the two bounds over_ keeps its value. With a budget of 1000 MiB and 700 MiB
    // resident, it clears once more than 1050 MiB is available.
    over_ = false;
  }
}

MemoryPressure& MemoryPressure::instance() {
  static MemoryPressure* source = new MemoryPressure;  // lives for the process
  return *source;
}

void MemoryPressure::start(Clock& clock, MemoryProbes probes) {
  if (watch_) return;
  mapLargeAllocations();
  watch_ = new MemoryWatch([this] { return budget(); }, clock, std::move(probes), this);
  connect(watch_, &MemoryWatch::pressure, this, &MemoryPressure::report);
}

void MemoryPressure::stop() { delete std::exchange(watch_, nullptr); }

MemoryPressure::Reservation MemoryPressure::reserve(qint64 bytes) {
  reserved_ += bytes;
  // The handle points at nothing, yet its deleter still runs when the last copy goes, returning
  // the bytes exactly once.
  return Reservation(nullptr, [bytes](void*) { MemoryPressure::instance().reserved_ -= bytes; });
}

qint64 MemoryPressure::budget() const { return ImageCache::instance().maxBytes() + reserved_ + kProcessAllowance; }

void MemoryPressure::report() {
  // Counted before the signal, so listeners already see this report's serial.
  ++reports_;
  emit pressure();
  releaseFreeHeapPages();
}

}  // namespace orlimar::engine
