/*
 * A press runs begin, arm, any moves, then end; the timer callback reports to end only through
 * fired_, which begin clears.
 */
#include "engine/gestures/long_press.h"

namespace orlimar::engine {

void LongPress::begin(QPoint global) {
  origin_ = global;
  fired_ = false;
}

void LongPress::arm(std::function<bool()> held, std::function<void()> fire) {
  // The handle is a member: destroying the recogniser cancels the timer.
  timer_ = Clock::instance().singleShot(delay_, [this, held = std::move(held), fire = std::move(fire)] {
    if (!held()) return;
    fired_ = true;
    fire();
  });
}

void LongPress::move(QPoint global) {
  // The comparison is strict: with a slop of 8, a move of (5, 3) keeps the wait, while (5, 4),
  // length 9, stops it.
  if (slop_ && (global - origin_).manhattanLength() > *slop_) timer_.cancel();
}

bool LongPress::end() {
  timer_.cancel();
  return fired_;
}

std::optional<bool> releaseRunsSecondary(Qt::MouseButton button, bool hasSecondary) {
  if (button == Qt::LeftButton) return false;
  if (button == Qt::RightButton && hasSecondary) return true;
  return std::nullopt;
}

}  // namespace orlimar::engine
