#include "viewer/viewer_memory.h"

#include "engine/ui/image_cache.h"
#include "security/app_lifecycle.h"
#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_film_strip.h"
#include "viewer/viewer_pages.h"
#include "viewer/viewer_preload.h"
#include "viewer/viewer_sources.h"
#include "viewer/viewer_items.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace orlimar {

ViewerMemoryHooks& viewerMemoryHooks() {
  static ViewerMemoryHooks hooks{QStringLiteral("/proc/pressure/memory"), [] { return processResidentBytes(); }};
  return hooks;
}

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

ViewerMemoryWatch::ViewerMemoryWatch(std::function<qint64()> budget, engine::Clock& clock, QObject* parent)
    : QObject(parent), budget_(std::move(budget)) {
  if (armTrigger()) {
    notifier_ = new QSocketNotifier(fd_.get(), QSocketNotifier::Exception, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { emit pressure(); });
    return;
  }
  poll_ = clock.periodic(kResidentPoll, [this] { checkResident(); });
}

ViewerMemoryWatch::~ViewerMemoryWatch() {
  if (notifier_) notifier_->setEnabled(false);
}

bool ViewerMemoryWatch::armTrigger() {
  const QByteArray path = QFile::encodeName(viewerMemoryHooks().pressurePath);
  engine::UniqueFd fd(::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;  // EPERM for unprivileged processes, ENOENT without pressure accounting
  // The kernel takes the trigger with its terminating NUL.
  const QByteArray trigger(kTrigger, qsizetype(std::strlen(kTrigger) + 1));
  if (::write(fd.get(), trigger.constData(), size_t(trigger.size())) != trigger.size()) return false;
  fd_ = std::move(fd);
  return true;
}

void ViewerMemoryWatch::checkResident() {
  const auto& read = viewerMemoryHooks().residentBytes;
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

// ---- the screen's side ------------------------------------------------------------------------------

void MediaViewerScreen::didHaveMemoryPressure() {
  if (closed_) return;
  const auto current = items_->itemAt(index_);
  const QString currentId = current ? current->id : QString();
  // Running preload passes stop; reads in flight keep nothing.
  preloader_->stop();
  // Display sources, every original but the current one, and the pins.
  sources_->dropAll(currentId);
  film_->clear();
  originalTrimTimer_.cancel();
  for (const auto& page : std::as_const(pages_))
    if (page && page->id() != currentId && page->fullActivated()) page->trimOriginal();
  // Back to the image cache's own limit; it is not raised again while the viewer stays open.
  if (savedImageCacheBytes_) {
    auto& cache = engine::ImageCache::instance();
    cache.setLimits(cache.maxEntries(), *savedImageCacheBytes_);
  }
}

void MediaViewerScreen::lifecycleChanged(AppLifecycleState state) {
  if (state == AppLifecycleState::resumed || closed_) return;
  if (autoplay_) stopSlideshowForInteraction();
  // A gesture the switch away cut short leaves nothing behind: no drag in
  // progress, no pinch, no half-dragged or shrunk page.
  const std::optional<DragMode> mode = std::exchange(dragMode_, std::nullopt);
  pinchStartScale_.reset();
  pinchCloses_ = false;
  touches_.clear();
  touchPinchStart_.reset();
  touchPinched_ = false;
  const bool pageBetween = mode == DragMode::page && position_ != double(index_) && !scrolling_;
  const bool stuck = mode.has_value() || pinchScale_ != 1 || dragDy_ != 0 || pageBetween;
  if (!stuck) return;
  if (ViewerImagePage* page = currentImagePage(); page && mode == DragMode::pan) page->endGesture();
  pinchSpring_.stop();
  pinchScale_ = 1;
  pinchOffset_ = QPointF();
  if (pageBetween) {
    setPosition(double(index_));
    onScrollEnd();
  }
  setDragDy(0);  // repaints
}

}  // namespace orlimar
