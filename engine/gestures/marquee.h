#pragma once

// The rubber band: a mouse drag with the left button that starts on the
// background of the target (not on one of its child widgets, or wherever
// the background test answers true) and reports the rectangle it spans,
// plus whether the pointer is near the top or the bottom edge so the view
// can scroll by itself.
//
//   auto* band = new MarqueeRecognizer(area);
//   band->setBackgroundTest([this](QPointF p) { return !tileAt(p); });
//   band->onUpdate = [this](const MarqueeInfo& m) { selectIn(m.rect, m.modifiers); autoScroll(m.edge); };
//   band->onEnd = [this](const MarqueeInfo&) { finish(); };
//   band->onCancel = [this] { finish(); };
//
// Touch input does not start a marquee. Consumes the Escape that cancels
// it; nothing else. UI thread only.

#include "engine/gestures/drag.h"
#include "engine/gestures/gesture_filter.h"

#include <QPointF>
#include <QRectF>

#include <functional>

namespace orlimar::engine {

struct MarqueeInfo {
  QRectF rect;  // spanned by the start and the pointer, target coordinates
  QPointF startPos;
  QPointF pos;
  // -1 within the edge band of the top, 1 within that of the bottom (also
  // beyond the edge), else 0.
  int edge = 0;
  Qt::KeyboardModifiers modifiers;  // at the press
};

class MarqueeRecognizer : public GestureFilter {
 public:
  // Height (px) of the bands along the top and bottom edges.
  static constexpr double kEdgeBand = 48;

  explicit MarqueeRecognizer(QWidget* target = nullptr);

  std::function<void(const MarqueeInfo&)> onStart;
  std::function<void(const MarqueeInfo&)> onUpdate;
  std::function<void(const MarqueeInfo&)> onEnd;  // released
  std::function<void()> onCancel;

  // Whether a press at this point (target coordinates) is on the
  // background. Default: on the target itself, not on a child widget.
  void setBackgroundTest(std::function<bool(QPointF)> test) { background_ = std::move(test); }
  // The box whose edges count (target coordinates). Default: the target's rect.
  void setBounds(std::function<QRectF()> bounds) { bounds_ = std::move(bounds); }

  bool isActive() const { return drag_.isDragging(); }
  void cancel() { drag_.cancel(); }

  bool feed(QEvent* event) override { return drag_.feed(event); }

 private:
  MarqueeInfo describe(const DragInfo& d) const;

  DragRecognizer drag_;
  std::function<bool(QPointF)> background_;
  std::function<QRectF()> bounds_;
};

}  // namespace orlimar::engine
