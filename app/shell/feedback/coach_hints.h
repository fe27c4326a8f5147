#pragma once

// Coach hints: a small dark bubble with an arrow that explains a hidden
// gesture of a control the first time the user meets it. A hint shown once
// is never shown again (the "coachHintsShown" preference) until the user
// resets hints. Hints are shown one at a time, follow their anchor, and go
// away on any click, after 4 s, or when the anchor goes.
//
//   maybeCoachHint(SettingsScope::of(this), QStringLiteral("cameraCaptureV2"),
//                  [button = QPointer(captureButton_)] { return button.data(); },
//                  texts.cameraHoldHint());

#include "engine/async/clock.h"
#include "engine/async/subscription.h"

#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>

namespace orlimar {

class SettingsController;

// The view that now stands for a hint's anchor (nullptr while none does).
using CoachAnchor = std::function<QWidget*()>;

// Queues the hint unless it was requested in this run or was shown before.
void maybeCoachHint(SettingsController& settings, const QString& id, CoachAnchor anchor, const QString& message,
                    bool centered = false, std::function<bool()> stillValid = {});
// Shows a hint at anchor now; false when it cannot be shown.
bool showCoachHint(QWidget* anchor, bool centered, const QString& message, std::function<void()> onClosed,
                   std::function<bool()> stillValid = {});
// Forgets which hints this run requested (after the settings reset them).
void resetCoachHintsMemory();

// State for tests and diagnostics.
bool coachHintShowing();
int coachQueueLength();

// The bubble: the message beside a touch icon in a dark frosted panel, with
// an arrow pointing at the anchor (none when centred).
class CoachBubble : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxWidth = 260;
  static constexpr int kArrowHeight = 8;
  static constexpr int kArrowWidth = 16;

  CoachBubble(const QString& message, bool showArrow, QWidget* parent = nullptr);

  QString message() const { return message_; }
  bool showsArrow() const { return showArrow_; }
  bool isBelow() const { return below_; }
  double arrowPosition() const { return arrowPosition_; }
  double opacity() const { return opacity_; }
  void setPlacement(bool below, double arrowPosition);
  void setOpacity(double opacity);
  // The fill of the panel and the arrow.
  static QColor fillColor();

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString message_;
  bool showArrow_;
  bool below_ = true;
  double arrowPosition_ = 0;
  double opacity_ = 0;
};

// Where a bubble of the given size goes: the anchor's rectangle and the safe
// rectangle in the overlay's coordinates.
struct CoachPlacement {
  QRect bubble;
  bool below = true;
  double arrowPosition = 0;  // -1 … 1 across the bubble
};
CoachPlacement placeCoachBubble(const QRect& anchor, const QRect& safe, const QWidget& bubble, bool centered);

}  // namespace orlimar
