// The viewer's side of memory pressure and of the application lifecycle.

#include "engine/ui/image_cache.h"
#include "security/app_lifecycle.h"
#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_film_strip.h"
#include "viewer/viewer_pages.h"
#include "viewer/viewer_preload.h"
#include "viewer/viewer_sources.h"
#include "viewer/viewer_items.h"

namespace orlimar {

void MediaViewerScreen::didHaveMemoryPressure() {
  if (closed_) return;
  const auto current = items_->itemAt(model_->index());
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
  if (model_->slideshowRunning()) stopSlideshowForInteraction();
  // A gesture the switch away cut short leaves nothing behind: no drag in
  // progress, no pinch, no half-dragged or shrunk page.
  const std::optional<DragMode> mode = std::exchange(dragMode_, std::nullopt);
  pinchStartScale_.reset();
  pinchCloses_ = false;
  touches_.clear();
  touchPinchStart_.reset();
  touchPinched_ = false;
  const bool pageBetween =
      mode == DragMode::page && model_->position() != double(model_->index()) && !model_->isScrolling();
  const bool stuck = mode.has_value() || pinchScale_ != 1 || dragDy_ != 0 || pageBetween;
  if (!stuck) return;
  if (ViewerImagePage* page = currentImagePage(); page && mode == DragMode::pan) page->endGesture();
  pinchSpring_.stop();
  pinchScale_ = 1;
  pinchOffset_ = QPointF();
  if (pageBetween) model_->settleHere();
  setDragDy(0);  // repaints
}

}  // namespace orlimar
