/*
 * Turns vertical mouse-wheel steps over a watched widget into moves of a horizontal scroll bar. An
 * event filter hands wheel events to a row of checks, each of which declines by returning false
 * and leaves the event as it was. Only when they all pass is the bar set, the event accepted and
 * its delivery stopped. The bar is held by a weak pointer and looked up for each step, so it may
 * be destroyed first.
 */
#include "shell/kit/desktop_scroll.h"

#include <QApplication>
#include <QInputDevice>
#include <QPointingDevice>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace orlimar {

MacHorizontalWheel::MacHorizontalWheel(QScrollBar* controller, QWidget* child, std::function<bool()> enabled,
                                       QObject* parent)
    : QObject(parent ? parent : child), controller_(controller), enabled_(std::move(enabled)) {
  child->installEventFilter(this);
}

// The sign is flipped because Qt reports a turn toward the user as negative: an angle of -120 at 3
// lines per notch gives 3 * 20 = 60.
double MacHorizontalWheel::verticalPixels(const QWheelEvent& event) {
  if (!event.pixelDelta().isNull()) return -event.pixelDelta().y();
  const double notches = event.angleDelta().y() / 120.0;
  return -notches * QApplication::wheelScrollLines() * kLinePixels;
}

bool MacHorizontalWheel::eventFilter(QObject*, QEvent* event) {
  if (event->type() != QEvent::Wheel) return false;
  return handle(static_cast<QWheelEvent&>(*event));
}

bool MacHorizontalWheel::handle(QWheelEvent& event) {
  // A mouse wheel only: trackpads send pixel scrolls in phases.
  const QPointingDevice* device = event.pointingDevice();
  if (!device || device->type() != QInputDevice::DeviceType::Mouse) return false;
  if (event.phase() != Qt::NoScrollPhase) return false;
  // A purely vertical step.
  if (event.angleDelta().x() != 0 || event.pixelDelta().x() != 0) return false;
  const double dy = verticalPixels(event);
  if (dy == 0) return false;
  if (enabled_ && !enabled_()) return false;
  QScrollBar* bar = controller_.data();
  if (!bar) return false;
  if (event.modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier)) {
    return false;
  }
  // A strip that runs right to left moves the other way, so the wheel moves
  // its content in the same direction on screen.
  const bool reversed = (bar->layoutDirection() == Qt::RightToLeft) != bar->invertedAppearance();
  const double d = reversed ? -dy : dy;
  if (d < 0 && bar->value() <= bar->minimum()) return false;
  if (d > 0 && bar->value() >= bar->maximum()) return false;
  // A step that fits only partly is still taken: at 90 of 100, a d of 60 stops at 100.
  const double target = std::clamp(bar->value() + d, double(bar->minimum()), double(bar->maximum()));
  bar->setValue(static_cast<int>(std::lround(target)));
  event.accept();
  return true;
}

}  // namespace orlimar
