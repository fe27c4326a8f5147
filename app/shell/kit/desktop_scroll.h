#pragma once

// Lets a plain mouse wheel scroll a horizontal strip sideways.
//
//   auto* strip = new QScrollArea;                      // chips in a row
//   new MacHorizontalWheel(strip->horizontalScrollBar(), strip->viewport(), strip);
//
// For each wheel event over `child` (or one of its descendants): a purely
// vertical step of a mouse wheel, with no modifier held, scrolls the
// controller by the step's amount in logical pixels (one pixel of wheel
// movement moves the strip one pixel, at once). At the strip's end in the
// step's direction, with a trackpad, with a horizontal part, with a
// modifier, or while `enabled` answers false, the event is left alone and
// reaches whatever would have scrolled without the wrapper (the page).

#include <QObject>
#include <QPointer>
#include <QScrollBar>
#include <QWidget>

#include <functional>

class QWheelEvent;

namespace orlimar {

class MacHorizontalWheel : public QObject {
 public:
  // Watches child's wheel events; lives as long as parent (default: child).
  MacHorizontalWheel(QScrollBar* controller, QWidget* child, std::function<bool()> enabled = {},
                     QObject* parent = nullptr);

  // The pixels a wheel step moves: its pixel delta when the device gives
  // one, else its angle in lines (QApplication::wheelScrollLines per notch)
  // of 20 pixels. Positive when the wheel turns down (toward the user).
  static double verticalPixels(const QWheelEvent& event);
  static constexpr double kLinePixels = 20.0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool handle(QWheelEvent& event);

  QPointer<QScrollBar> controller_;
  std::function<bool()> enabled_;
};

}  // namespace orlimar
