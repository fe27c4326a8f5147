#pragma once

// A long press: a press held for a while without moving beyond a small slop.
// The widget keeps its own notion of "pressed" and feeds the press, the moves
// and the release through; the recogniser owns the timer and remembers
// whether it fired, so the release that ends a long press does nothing else.
//
//   void Row::mousePressEvent(QMouseEvent* e) {
//     longPress_.begin(e->globalPosition().toPoint());
//     if (e->button() == Qt::LeftButton) longPress_.arm([this] { return pressed_; }, [this] { openMenu(); });
//   }
//   void Row::mouseMoveEvent(QMouseEvent* e) { longPress_.move(e->globalPosition().toPoint()); }
//   void Row::mouseReleaseEvent(QMouseEvent* e) { if (longPress_.end()) return; ... }
//
// UI thread only.

#include "engine/async/clock.h"

#include <QPoint>
#include <QtCore/qnamespace.h>

#include <chrono>
#include <functional>
#include <optional>

namespace orlimar::engine {

class LongPress {
 public:
  static constexpr std::chrono::milliseconds kDelay{500};
  // How far (Manhattan length, in pixels) the pointer may wander before the press stops counting as held.
  static constexpr int kSlop = 8;

  // `slop`: nullopt when moving the pointer never cancels the press.
  explicit LongPress(std::optional<int> slop = kSlop, std::chrono::milliseconds delay = kDelay)
      : slop_(slop), delay_(delay) {}

  // A new press at `global` (global coordinates): forgets an earlier long press.
  void begin(QPoint global);
  // Starts waiting: after the delay, when `held()` still answers true, the
  // press counts as long and `fire` runs (once).
  void arm(std::function<bool()> held, std::function<void()> fire);
  // The pointer moved to `global`: beyond the slop the wait stops.
  void move(QPoint global);
  // Stops the wait. True when the long press fired during this press.
  bool end();

  bool fired() const { return fired_; }
  // Where the press began (global coordinates).
  QPoint origin() const { return origin_; }

 private:
  std::optional<int> slop_;
  std::chrono::milliseconds delay_;
  QPoint origin_;
  bool fired_ = false;
  TimerHandle timer_;
};

// The release of a mouse button on a row with a primary and, maybe, a
// secondary action: the left button runs the primary one (false), the right
// button the secondary one (true) when the row has one; nullopt otherwise.
std::optional<bool> releaseRunsSecondary(Qt::MouseButton button, bool hasSecondary);

}  // namespace orlimar::engine
