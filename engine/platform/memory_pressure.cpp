#include "engine/platform/memory_pressure.h"

#include "engine/ui/image_cache.h"

#include <QFile>
#include <QSocketNotifier>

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
  const qint64 pages = fields[1].toLongLong(&ok);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (!ok || pageSize <= 0) return std::nullopt;
  return pages * pageSize;
}

void mapLargeAllocations() {
  // A fixed bound also ends the allocator's raising of it.
  mallopt(M_MMAP_THRESHOLD, kLargeAllocation);
}

void releaseFreeHeapPages() { malloc_trim(0); }

MemoryWatch::MemoryWatch(std::function<qint64()> budget, Clock& clock, MemoryProbes probes, QObject* parent)
    : QObject(parent), budget_(std::move(budget)), probes_(std::move(probes)) {
  if (armTrigger()) {
    notifier_ = new QSocketNotifier(fd_.get(), QSocketNotifier::Exception, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { emit pressure(); });
    return;
  }
  poll_ = clock.periodic(kResidentPoll, [this] { checkResident(); });
}

MemoryWatch::~MemoryWatch() {
  if (notifier_) notifier_->setEnabled(false);
}

bool MemoryWatch::armTrigger() {
  const QByteArray path = QFile::encodeName(probes_.pressurePath);
  UniqueFd fd(::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;  // EPERM for unprivileged processes, ENOENT without pressure accounting
  // The kernel takes the trigger with its terminating NUL.
  const QByteArray trigger(kTrigger, qsizetype(std::strlen(kTrigger) + 1));
  if (::write(fd.get(), trigger.constData(), size_t(trigger.size())) != trigger.size()) return false;
  fd_ = std::move(fd);
  return true;
}

void MemoryWatch::checkResident() {
  const auto& read = probes_.residentBytes;
  const std::optional<qint64> resident = read ? read() : std::nullopt;
  if (!resident) return;
  const qint64 budget = budget_();
  if (*resident > budget) {
    if (over_) return;
    over_ = true;
    emit pressure();
  } else if (*resident < budget / 10 * 9) {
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

void MemoryPressure::stop() {
  delete std::exchange(watch_, nullptr);
}

MemoryPressure::Reservation MemoryPressure::reserve(qint64 bytes) {
  reserved_ += bytes;
  return Reservation(nullptr, [bytes](void*) { MemoryPressure::instance().reserved_ -= bytes; });
}

qint64 MemoryPressure::budget() const {
  return ImageCache::instance().maxBytes() + reserved_ + kProcessAllowance;
}

void MemoryPressure::report() {
  ++reports_;
  emit pressure();
  releaseFreeHeapPages();
}

}  // namespace orlimar::engine
