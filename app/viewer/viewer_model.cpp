/*
 * Keeps the page index, the pager's position and the slideshow consistent with one another. A
 * request passes navigateTo's checks and reaches animateTo, which runs the pager or jumps; both
 * ways, like a drag, go through setPosition, which calls changePage once the rounded position is
 * another index. changePage re-arms the slideshow timer, whose callback, autoAdvance, requests the
 * next page and so closes the loop. automaticNav_ travels from navigateTo to changePage to tell
 * the slideshow's own steps from the user's, which stop it.
 */
#include "viewer/viewer_model.h"

#include "engine/ui/motion.h"
#include "vault/media_kinds.h"
#include "viewer/viewer_items.h"

#include <cmath>

namespace orlimar {

ViewerModel::ViewerModel(ViewerItems& items, engine::Clock& clock, Environment environment, qint64 startIndex,
                         QObject* parent)
    : QObject(parent),
      items_(items),
      clock_(clock),
      environment_(std::move(environment)),
      index_(startIndex),
      settled_(startIndex),
      position_(double(startIndex)) {
  // Opened on the last of several pages there is nothing ahead, so the slideshow starts out
  // backward.
  direction_ = forwardMediaIndex(index_, 1) ? 1 : -1;
  connect(&pager_, &engine::AnimationController::valueChanged, this, [this](double t) {
    if (!scrolling_) return;
    setPosition(animFrom_ + (animTo_ - animFrom_) * engine::curves::easeOutCubic().transform(t));
  });
  // The target is cleared before endScroll emits settled(), so a listener that calls go() counts
  // from the page reached.
  connect(&pager_, &engine::AnimationController::statusChanged, this,
          [this](engine::AnimationController::Status status) {
            if (status != engine::AnimationController::Status::Completed || !scrolling_) return;
            scrolling_ = false;
            navTarget_.reset();
            endScroll();
          });
}

ViewerModel::~ViewerModel() = default;

bool ViewerModel::interactive() const { return !closed_ && (!environment_.interactive || environment_.interactive()); }

ViewerSlideshowSettings ViewerModel::slideshow() const {
  return environment_.slideshow ? environment_.slideshow() : ViewerSlideshowSettings();
}

// Clears autoplay_ directly, so no slideshowChanged is emitted on closing.
void ViewerModel::close() {
  closed_ = true;
  autoplay_ = false;
  autoplayTimer_.cancel();
  sleepTimer_.cancel();
  keepAwake_.release();
  pager_.stop();
}

// ---- paging ------------------------------------------------------------------------------------------

std::optional<qint64> ViewerModel::forwardMediaIndex(qint64 index, int step) const {
  const qint64 next = index + step;
  if (next < 0 || next >= items_.count()) return std::nullopt;
  return next;
}

// Turns round at either end: on page 3 of 0 to 3, step 1 gives 2. A single page gives nothing.
std::optional<qint64> ViewerModel::nextMediaIndex(qint64 index, int step) const {
  if (auto next = forwardMediaIndex(index, step)) return next;
  return forwardMediaIndex(index, -step);
}

// Rejected requests return first and leave the slideshow running. A valid manual request stops it
// even when the target is already pending or on screen.
void ViewerModel::navigateTo(qint64 target, std::chrono::milliseconds duration, bool automatic) {
  if (!interactive() || target < 0 || target >= items_.count()) return;
  automaticNav_ = automatic;
  if (!automatic && autoplay_) setAutoplay(false);
  if (navTarget_ == target) return;
  if (!navTarget_ && target == index_ && !scrolling_ && position_ == double(index_)) return;
  animateTo(target, duration);
}

void ViewerModel::go(int delta) {
  const qint64 base = navTarget_.value_or(index_);
  navigateTo(base + delta, kStepDuration);
}

void ViewerModel::glideTo(qint64 target) { animateTo(target, kStepDuration); }

void ViewerModel::animateTo(qint64 target, std::chrono::milliseconds duration) {
  navTarget_ = target;
  emit moveStarted();
  // Only moves of at most one page are animated; from position 1 to page 3 the pager jumps.
  if (!engine::reduceMotion() && std::abs(double(target) - position_) <= 1.0 && duration.count() > 0) {
    animFrom_ = position_;
    animTo_ = double(target);
    // Set together with both end points before the pager is touched, since the valueChanged
    // handler reads all three.
    scrolling_ = true;
    pager_.setValue(0);
    pager_.forward(duration);
    return;
  }
  pager_.stop();
  scrolling_ = false;
  setPosition(double(target));
  navTarget_.reset();
  endScroll();
}

void ViewerModel::finishScroll() {
  if (scrolling_) pager_.finish();
}

void ViewerModel::dragTo(double position) {
  navTarget_.reset();
  setPosition(position);
}

void ViewerModel::settleHere() {
  setPosition(double(index_));
  endScroll();
}

// Halves round away from zero, so position 0.5 already counts as page 1. The index is updated
// before positionChanged goes out.
void ViewerModel::setPosition(double position) {
  position_ = position;
  const qint64 n = std::llround(position);
  if (n != index_) changePage(n);
  emit positionChanged(position_);
}

void ViewerModel::changePage(qint64 n) {
  const bool automatic = automaticNav_;
  // The mark is good for one page change; a later drag then counts as manual.
  automaticNav_ = false;
  if (n != index_) direction_ = n > index_ ? 1 : -1;
  index_ = n;
  items_.setCurrent(n);
  // A page whose item is not known yet shows its placeholder with the chrome.
  if (!items_.itemAt(n)) chromeVisible_ = true;
  // Reset without zoomChanged; indexChanged follows and covers it.
  pageZoomed_ = false;
  emit indexChanged(n);
  if (!automatic && autoplay_) setAutoplay(false);
  (void)items_.ensureItem(n);
  scheduleAutoplay();
  emit pageChanged(n);
}

void ViewerModel::endScroll() {
  settled_ = index_;
  emit settled();
}

// ---- slideshow -----------------------------------------------------------------------------------------

void ViewerModel::setAutoplay(bool on) {
  if (on == autoplay_) return;
  if (on && (!interactive() || !items_.itemAt(index_))) return;
  autoplay_ = on;
  if (on)
    keepAwake_ = engine::KeepAwake::instance().acquire();
  else
    keepAwake_.release();
  // Stopping for whatever reason also drops the sleep timer and emits sleepChanged(0).
  if (!on) armSleep(0);
  scheduleAutoplay();
  emit slideshowChanged(on);
}

void ViewerModel::currentItemLoaded() {
  if (autoplay_) scheduleAutoplay();
}

void ViewerModel::scheduleAutoplay() {
  // Cancelling first leaves at most one step pending, and a page change restarts the full
  // interval.
  autoplayTimer_.cancel();
  if (!autoplay_ || closed_) return;
  const auto item = items_.itemAt(index_);
  if (!item) {
    if (items_.loadFailed(index_)) setAutoplay(false);
    return;  // still loading: its arrival schedules again
  }
  if (!isImageFileName(item->name)) return;  // a video advances when it ends
  const auto interval = std::chrono::seconds(slideshow().intervalSeconds);
  autoplayTimer_ = clock_.singleShot(interval, [this] { autoAdvance(); });
}

void ViewerModel::autoAdvance() {
  if (!autoplay_ || closed_) return;
  if (!interactive()) {
    stopSlideshowForInteraction();
    return;
  }
  const bool repeat = slideshow().repeat;
  // With repeat the show turns back at the end instead of going to the first page; changePage then
  // flips direction_, so it continues that way.
  const auto next = repeat ? nextMediaIndex(index_, direction_) : forwardMediaIndex(index_, direction_);
  if (next && *next != index_) {
    jumpTo(*next, true);
    return;
  }
  if (!repeat) setAutoplay(false);
}

void ViewerModel::stopSlideshowForInteraction() {
  if (autoplay_) setAutoplay(false);
  automaticNav_ = false;
  navTarget_.reset();
  if (scrolling_) {
    pager_.stop();
    scrolling_ = false;
    // index_ is the nearest page, so an animation stopped at 1.4 snaps to 1 and one at 1.6 to 2.
    setPosition(double(index_));
    endScroll();
  }
}

void ViewerModel::armSleep(int minutes) {
  sleepTimer_.cancel();
  sleepMinutes_ = minutes;
  emit sleepChanged(minutes);
  if (minutes > 0)
    sleepTimer_ = clock_.singleShot(std::chrono::minutes(minutes), [this] {
      if (!closed_) setAutoplay(false);
    });
}

// ---- chrome and zoom ----------------------------------------------------------------------------------

void ViewerModel::setChromeVisible(bool visible) {
  if (visible == chromeVisible_) return;
  chromeVisible_ = visible;
  emit chromeChanged(visible);
}

void ViewerModel::setPageZoomed(bool zoomed) {
  if (zoomed == pageZoomed_) return;
  if (zoomed && autoplay_) stopSlideshowForInteraction();
  pageZoomed_ = zoomed;
  emit zoomChanged(zoomed);
}

}  // namespace orlimar
