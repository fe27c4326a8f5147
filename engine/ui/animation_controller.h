#pragma once

// A value that runs between 0 and 1 over time, on a QVariantAnimation.
//
//   controller.forward(300ms);   // from the current value up to 1
//   controller.reverse(200ms);   // from the current value down to 0
//
// Durations are for the whole range; a run from the middle takes its share.
// A zero (or negative) duration jumps at once, synchronously, and reports the
// end status before the call returns. finish() jumps a running animation to
// its end (tests use it instead of waiting). UI thread only.

#include <QObject>
#include <QPointer>

#include <chrono>

class QVariantAnimation;

namespace orlimar::engine {

class AnimationController : public QObject {
  Q_OBJECT

 public:
  enum class Status { Dismissed, Forward, Reverse, Completed };

  explicit AnimationController(QObject* parent = nullptr);
  ~AnimationController() override;

  double value() const { return value_; }
  Status status() const { return status_; }
  bool isAnimating() const;
  // True while a run towards 0 is the latest direction (also when a drag
  // moved the value down).
  bool isReverse() const { return status_ == Status::Reverse; }

  // Stops any run and sets the value; the status becomes Completed at 1,
  // Dismissed at 0 and keeps its direction in between.
  void setValue(double value);
  void forward(std::chrono::milliseconds fullDuration);
  void reverse(std::chrono::milliseconds fullDuration);
  void stop();
  // Jumps a running animation to its target.
  void finish();

 signals:
  void valueChanged(double value);
  void statusChanged(orlimar::engine::AnimationController::Status status);

 private:
  void animateTo(double target, std::chrono::milliseconds fullDuration);
  void apply(double value);
  void setStatus(Status status);
  void settle();

  double value_ = 0.0;
  double target_ = 0.0;
  Status status_ = Status::Dismissed;
  QPointer<QVariantAnimation> animation_;
};

}  // namespace orlimar::engine
