#pragma once

// "After the next frame": callbacks that run once the watched window has
// painted its next frame.
//
//   FrameScheduler::instance().addPostFrameCallback([guard = Guard(this), this] {
//       if (guard) measureAndPlace();
//   });
//
// The runner calls watch(mainWindow) once. Adding a callback requests an
// update of the window; when the window next handles a paint (its update
// request or paint event), the callbacks that were pending at that moment run
// by a queued call right after the paint finished, in the order they were
// added. Callbacks added while they run wait for the following frame.
// Without a watched window callbacks wait for pumpFrame(); tests call it
// instead of painting. Use on the UI thread.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace orlimar::engine {

class FrameScheduler {
 public:
  FrameScheduler();
  ~FrameScheduler();
  FrameScheduler(const FrameScheduler&) = delete;
  FrameScheduler& operator=(const FrameScheduler&) = delete;

  // The application's scheduler.
  static FrameScheduler& instance();

  // Ties frames to `window`'s paints (replaces an earlier window; nullptr
  // unties). The scheduler forgets the window when it is destroyed.
  void watch(QWidget* window);
  QWidget* window() const { return window_.data(); }

  void addPostFrameCallback(std::function<void()> callback);
  // Asks the watched window for a new frame.
  void requestFrame();
  bool hasPendingCallbacks() const { return !pending_.empty(); }

  // Runs the callbacks pending now, as if a frame had just been painted.
  void pumpFrame();

 private:
  class Filter;
  void framePainted();
  void runReady();

  QPointer<QWidget> window_;
  std::unique_ptr<Filter> filter_;
  std::vector<std::function<void()>> pending_;  // waiting for the next paint
  std::vector<std::function<void()>> ready_;    // painted; run by the queued call
  bool runQueued_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orlimar::engine
