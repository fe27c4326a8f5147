#pragma once

// A drag with a mouse button: it starts once the pointer has moved beyond
// a small slop from the press (or at the press itself when asked), follows
// the pointer, and ends with the release. It is cancelled by cancel(), by
// Escape, when the target is hidden, and when the release went elsewhere
// (a new press of the button, or a move without it held).
//
//   auto* drag = new DragRecognizer(canvas);
//   drag->onStart = [this](const DragInfo& d) { grabbed_ = itemAt(d.startPos); };
//   drag->onUpdate = [this](const DragInfo& d) { moveBy(d.delta()); };
//   drag->onEnd = [this](const DragInfo& d) { drop(d.pos); };
//   drag->onCancel = [this] { restore(); };
//
// Consumes Escape while dragging (ahead of any Escape shortcut); nothing
// else. UI thread only.

#include "engine/gestures/gesture_filter.h"

#include <QPointF>

#include <functional>

class QMouseEvent;

namespace orlimar::engine {

struct DragInfo {
  QPointF startPos;   // the press, target coordinates
  QPointF pos;        // the pointer now, target coordinates
  QPointF globalPos;  // the pointer now, screen coordinates
  Qt::MouseButton button = Qt::NoButton;
  Qt::KeyboardModifiers modifiers;         // at the press
  Qt::KeyboardModifiers currentModifiers;  // at the latest event
  QPointF delta() const { return pos - startPos; }
};

class DragRecognizer : public GestureFilter {
 public:
  // How far (Manhattan length, px) the pointer moves before a drag starts.
  static constexpr int kSlop = 8;

  explicit DragRecognizer(QWidget* target = nullptr) : GestureFilter(target) {}

  std::function<void(const DragInfo&)> onStart;
  std::function<void(const DragInfo&)> onUpdate;
  std::function<void(const DragInfo&)> onEnd;
  std::function<void()> onCancel;

  // The buttons that may drag (default: the left one).
  void setButtons(Qt::MouseButtons buttons) { buttons_ = buttons; }
  // True: the drag starts at the press, without waiting for the slop.
  void setStartImmediately(bool immediately) { immediately_ = immediately; }
  // Decides whether a press may become a drag at all (default: every press
  // of an accepted button).
  void setPressFilter(std::function<bool(const QMouseEvent&)> accept) { accept_ = std::move(accept); }

  // A press is held (the drag may not have started yet).
  bool isPressed() const { return state_ != State::idle; }
  bool isDragging() const { return state_ == State::dragging; }
  // Ends a drag in progress with onCancel, or forgets a press.
  void cancel();

  bool feed(QEvent* event) override;

 private:
  enum class State { idle, pressed, dragging };
  void press(const QMouseEvent& e);
  void move(const QMouseEvent& e);
  void release(const QMouseEvent& e);
  void follow(const QMouseEvent& e);

  Qt::MouseButtons buttons_ = Qt::LeftButton;
  bool immediately_ = false;
  std::function<bool(const QMouseEvent&)> accept_;
  State state_ = State::idle;
  QPointF pressGlobal_;
  DragInfo info_;
};

}  // namespace orlimar::engine
