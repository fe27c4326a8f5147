#pragma once

// Letting a screen come to rest in a test, without waiting a fixed time:
// settle() runs what is queued (ending the navigator's transitions first),
// settleFrames() also draws frames, a given number of times over. To wait
// for work on other threads, wait for its result (waitFor, pumpUntil).

#include "engine/async/frame_scheduler.h"
#include "engine/testkit/testing.h"
#include "engine/ui/navigator.h"

#include <functional>

namespace orlimar::engine::testkit {

// Ends the navigator's transitions (when given one), then runs the events
// queued so far, and those they queue, until none is left. Draws no frame:
// work waiting for the end of a frame stays waiting.
inline void settle(Navigator* nav = nullptr) {
  if (nav) nav->finishAnimations();
  pumpEvents();
}

// `rounds` times over: runs eachRound (to move a fake clock, say), draws a
// frame (its end-of-frame callbacks run), ends the navigator's transitions
// (when given one) and runs the events all that queued.
inline void settleFrames(Navigator* nav = nullptr, int rounds = 3, const std::function<void()>& eachRound = {}) {
  for (int i = 0; i < rounds; ++i) {
    if (eachRound) eachRound();
    FrameScheduler::instance().pumpFrame();
    if (nav) nav->finishAnimations();
    pumpEvents();
  }
}

}  // namespace orlimar::engine::testkit
