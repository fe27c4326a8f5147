#pragma once

// Taps and double taps: a press and a release of the same button that stay
// within a small slop. A primary (left) tap and a secondary (right) click
// are reported separately. A second primary tap soon after the first and
// close to it is also a double tap; the first tap has been reported by then
// (desktop rules: a click selects, a double click opens).
//
//   auto* taps = new TapRecognizer(tile);
//   taps->onTap = [this](const TapInfo& t) { select(t.modifiers); };
//   taps->onDoubleTap = [this](const TapInfo&) { open(); };
//   taps->onSecondaryTap = [this](const TapInfo& t) { showMenu(t.globalPos); };
//   taps->setDoubleTapInterval(interval);   // the desktop's double-click interval
//
// Times come from Clock::instance(). UI thread only.

#include "engine/gestures/gesture_filter.h"

#include <QPointF>

#include <chrono>
#include <functional>
#include <optional>

class QMouseEvent;

namespace orlimar::engine {

struct TapInfo {
  QPointF pos;        // target coordinates
  QPointF globalPos;  // screen coordinates
  Qt::MouseButton button = Qt::NoButton;
  Qt::KeyboardModifiers modifiers;  // at the release
};

class TapRecognizer : public GestureFilter {
 public:
  // How far (Manhattan length, px) the pointer may move between press and release.
  static constexpr int kSlop = 8;
  static constexpr std::chrono::milliseconds kDefaultDoubleTapInterval{300};
  // Farthest distance (px) between the two taps of a double tap.
  static constexpr double kDoubleTapDistance = 18;

  explicit TapRecognizer(QWidget* target = nullptr) : GestureFilter(target) {}

  std::function<void(const TapInfo&)> onTap;           // left button
  std::function<void(const TapInfo&)> onSecondaryTap;  // right button
  std::function<void(const TapInfo&)> onDoubleTap;     // after the second onTap

  // The longest time between the two taps of a double tap.
  void setDoubleTapInterval(std::chrono::milliseconds interval) { doubleTapInterval_ = interval; }
  std::chrono::milliseconds doubleTapInterval() const { return doubleTapInterval_; }

  // Drops a press in progress and the memory of the last tap (the next tap
  // cannot complete a double tap).
  void reset();

  bool feed(QEvent* event) override;

 private:
  struct LastTap {
    QPointF globalPos;
    std::chrono::milliseconds at;
  };
  void press(const QMouseEvent& e);
  void release(const QMouseEvent& e);

  std::chrono::milliseconds doubleTapInterval_ = kDefaultDoubleTapInterval;
  Qt::MouseButton pressed_ = Qt::NoButton;
  QPointF pressGlobal_;
  bool withinSlop_ = false;
  std::optional<LastTap> lastTap_;
};

}  // namespace orlimar::engine
