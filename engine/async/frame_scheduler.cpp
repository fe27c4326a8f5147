/*
 * Holds callbacks back until a window has painted. New ones wait in pending_; when the event
 * filter sees a paint, they move to ready_ and one posted call runs them after control is back in
 * the event loop. pumpFrame takes them through the same two queues at once, with no window or
 * event.
 */
#include "engine/async/frame_scheduler.h"

#include "engine/async/future.h"
#include "engine/async/spawn.h"

#include <QEvent>

namespace orlimar::engine {

class FrameScheduler::Filter final : public QObject {
 public:
  explicit Filter(FrameScheduler& owner) : owner_(owner) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == owner_.window_.data() && (event->type() == QEvent::UpdateRequest || event->type() == QEvent::Paint))
      owner_.framePainted();
    return false;
  }

 private:
  FrameScheduler& owner_;
};

FrameScheduler::FrameScheduler() = default;

FrameScheduler::~FrameScheduler() {
  *alive_ = false;
  if (QWidget* w = window_.data()) w->removeEventFilter(filter_.get());
}

FrameScheduler& FrameScheduler::instance() {
  static FrameScheduler scheduler;
  return scheduler;
}

void FrameScheduler::watch(QWidget* window) {
  if (QWidget* old = window_.data()) old->removeEventFilter(filter_.get());
  window_ = window;
  if (!window) return;
  if (!filter_) filter_ = std::make_unique<Filter>(*this);
  window->installEventFilter(filter_.get());
  if (!pending_.empty()) requestFrame();
}

void FrameScheduler::addPostFrameCallback(std::function<void()> callback) {
  pending_.push_back(std::move(callback));
  requestFrame();
}

void FrameScheduler::requestFrame() {
  if (QWidget* w = window_.data()) w->update();
}

void FrameScheduler::framePainted() {
  // The event filter sees the paint before it happens; the callbacks that
  // are pending now run by a queued call once it has finished.
  if (pending_.empty()) return;
  for (auto& cb : pending_) ready_.push_back(std::move(cb));
  pending_.clear();
  // A second paint before the posted call runs only adds to ready_, and that one call takes both
  // batches.
  if (runQueued_) return;
  runQueued_ = true;
  // Expires together with the member alive_, so a posted call that outlives the scheduler returns
  // before it touches this.
  std::weak_ptr<bool> alive = alive_;
  detail::postToUiThread([this, alive] {
    if (alive.expired()) return;
    runQueued_ = false;
    runReady();
  });
}

void FrameScheduler::pumpFrame() {
  for (auto& cb : pending_) ready_.push_back(std::move(cb));
  pending_.clear();
  runReady();
}

void FrameScheduler::runReady() {
  // A callback may refill ready_, for example through a nested pumpFrame, so the loop walks a
  // local batch.
  auto batch = std::move(ready_);
  ready_.clear();
  for (auto& cb : batch) {
    try {
      if (cb) cb();
    } catch (...) {
      reportFailure(QStringLiteral("post-frame callback"), std::current_exception());
    }
  }
}

}  // namespace orlimar::engine
