#include "engine/gestures/drag.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace orlimar::engine {

void DragRecognizer::cancel() {
  const bool wasDragging = state_ == State::dragging;
  state_ = State::idle;
  if (wasDragging && onCancel) onCancel();
}

bool DragRecognizer::feed(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      press(*static_cast<QMouseEvent*>(event));
      return false;
    case QEvent::MouseButtonDblClick:
      // Follows the press of the same click; stands for it only where none came.
      if (state_ == State::idle) press(*static_cast<QMouseEvent*>(event));
      return false;
    case QEvent::MouseMove:
      move(*static_cast<QMouseEvent*>(event));
      return false;
    case QEvent::MouseButtonRelease:
      release(*static_cast<QMouseEvent*>(event));
      return false;
    case QEvent::ShortcutOverride:
      // Escape is ours while dragging, ahead of any Escape shortcut.
      if (state_ != State::dragging || static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape) return false;
      event->accept();
      return true;
    case QEvent::KeyPress:
      if (state_ != State::dragging || static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape) return false;
      cancel();
      return true;
    case QEvent::Hide:
      cancel();
      return false;
    default:
      return false;
  }
}

void DragRecognizer::press(const QMouseEvent& e) {
  if (state_ != State::idle) {
    // A second button during a press changes nothing; the same button again,
    // or any press while that button is no longer held, means its release
    // went elsewhere: that drag is over.
    if (e.button() != info_.button && (e.buttons() & info_.button)) return;
    cancel();
  }
  if (!(buttons_ & e.button()) || (accept_ && !accept_(e))) return;
  state_ = State::pressed;
  pressGlobal_ = e.globalPosition();
  info_ = DragInfo{e.position(), e.position(), e.globalPosition(), e.button(), e.modifiers(), e.modifiers()};
  if (!immediately_) return;
  state_ = State::dragging;
  if (onStart) onStart(info_);
}

void DragRecognizer::move(const QMouseEvent& e) {
  if (state_ == State::idle) return;
  if (!(e.buttons() & info_.button)) {
    // The release went elsewhere (seen with mouse tracking on).
    cancel();
    return;
  }
  if (state_ == State::pressed) {
    if ((e.globalPosition() - pressGlobal_).manhattanLength() <= kSlop) return;
    state_ = State::dragging;
    follow(e);
    if (onStart) onStart(info_);
    return;
  }
  follow(e);
  if (onUpdate) onUpdate(info_);
}

void DragRecognizer::release(const QMouseEvent& e) {
  if (state_ == State::idle || e.button() != info_.button) return;
  const bool wasDragging = state_ == State::dragging;
  state_ = State::idle;
  if (!wasDragging) return;
  follow(e);
  if (onEnd) onEnd(info_);
}

void DragRecognizer::follow(const QMouseEvent& e) {
  info_.pos = e.position();
  info_.globalPos = e.globalPosition();
  info_.currentModifiers = e.modifiers();
}

}  // namespace orlimar::engine
