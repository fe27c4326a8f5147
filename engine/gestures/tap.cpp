#include "engine/gestures/tap.h"

#include "engine/async/clock.h"

#include <QMouseEvent>

namespace orlimar::engine {

void TapRecognizer::reset() {
  pressed_ = Qt::NoButton;
  lastTap_.reset();
}

bool TapRecognizer::feed(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      press(*static_cast<QMouseEvent*>(event));
      break;
    case QEvent::MouseButtonDblClick:
      // Some platforms send this in place of the second press; timing is ours either way.
      if (pressed_ == Qt::NoButton) press(*static_cast<QMouseEvent*>(event));
      break;
    case QEvent::MouseMove: {
      const auto& e = *static_cast<QMouseEvent*>(event);
      if (pressed_ != Qt::NoButton && (e.globalPosition() - pressGlobal_).manhattanLength() > kSlop)
        withinSlop_ = false;
      break;
    }
    case QEvent::MouseButtonRelease:
      release(*static_cast<QMouseEvent*>(event));
      break;
    case QEvent::Hide:
      pressed_ = Qt::NoButton;
      break;
    default:
      break;
  }
  return false;
}

void TapRecognizer::press(const QMouseEvent& e) {
  // A second button pressed during a press spoils both. A press whose button
  // is no longer held lost its release to another widget (a context menu
  // that opened on it took the pointer) and is forgotten.
  if (pressed_ != Qt::NoButton && (e.buttons() & pressed_)) {
    withinSlop_ = false;
    return;
  }
  pressed_ = e.button();
  pressGlobal_ = e.globalPosition();
  withinSlop_ = true;
}

void TapRecognizer::release(const QMouseEvent& e) {
  if (e.button() != pressed_) return;
  pressed_ = Qt::NoButton;
  if (!withinSlop_ || (e.globalPosition() - pressGlobal_).manhattanLength() > kSlop) return;
  const TapInfo tap{e.position(), e.globalPosition(), e.button(), e.modifiers()};
  if (tap.button == Qt::RightButton) {
    if (onSecondaryTap) onSecondaryTap(tap);
    return;
  }
  if (tap.button != Qt::LeftButton) return;

  const std::chrono::milliseconds now = Clock::instance().now();
  const QPointF apart = lastTap_ ? tap.globalPos - lastTap_->globalPos : QPointF();
  const bool completesDouble = lastTap_ && now - lastTap_->at <= doubleTapInterval_ &&
                               QPointF::dotProduct(apart, apart) <= kDoubleTapDistance * kDoubleTapDistance;
  // A double tap is not the first half of another one.
  if (completesDouble)
    lastTap_.reset();
  else
    lastTap_ = LastTap{tap.globalPos, now};
  const QPointer<TapRecognizer> alive(this);  // a callback may destroy the target, and this with it
  if (onTap) onTap(tap);
  if (alive && completesDouble && onDoubleTap) onDoubleTap(tap);
}

}  // namespace orlimar::engine
