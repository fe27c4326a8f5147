#pragma once

// Small widgets of the library screen that the frame places itself.

#include <QBasicTimer>
#include <QWidget>

namespace orlimar {

// The thin line at the top of the library while an import or copy runs: a
// bar in the accent's shades from the left edge over the share done, or,
// at 0 (a task started and has not reported progress yet), a segment that
// runs across the line. It ignores the pointer.
class TopProgressLine : public QWidget {
 public:
  static constexpr double kThickness = 2.5;

  explicit TopProgressLine(QWidget* parent = nullptr);

  // Clamped to [0, 1].
  void setValue(double value);
  double value() const { return value_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  void followRunning();

  double value_ = 0;
  int phase_ = 0;  // frames of the running segment
  QBasicTimer ticker_;
};

}  // namespace orlimar
