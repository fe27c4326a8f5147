/*
 * Moves a value between 0 and 1 with at most one QVariantAnimation at a time, and signals changes
 * of value and status. forward() and reverse() share animateTo(), which drops the current run and
 * starts from the value reached. Ticks arrive in apply(); a natural end and finish() both stop the
 * run, apply the target and let settle() set the end status.
 */
#include "engine/ui/animation_controller.h"

#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace orlimar::engine {

AnimationController::AnimationController(QObject* parent) : QObject(parent) {}

AnimationController::~AnimationController() {
  if (animation_) {
    animation_->disconnect(this);
    delete animation_.data();
  }
}

bool AnimationController::isAnimating() const {
  return animation_ && animation_->state() == QAbstractAnimation::Running;
}

void AnimationController::stop() {
  if (!animation_) return;
  QVariantAnimation* running = animation_.data();
  // Clearing the pointer first makes isAnimating() false from here on. Value and status stay where
  // the run left them, so a stopped run towards 1 still reads Forward.
  animation_.clear();
  running->disconnect(this);
  running->stop();
  // Deletion is deferred because stop() also runs inside the animation's own finished signal,
  // where deleting the sender would be fatal.
  running->deleteLater();
}

void AnimationController::setValue(double value) {
  stop();
  value = std::clamp(value, 0.0, 1.0);
  if (value != value_) {
    // Has to be read before apply() overwrites value_. Going from 0.5 to 0.3 gives Reverse;
    // setting 0.5 again changes no status.
    const bool down = value < value_;
    apply(value);
    if (value >= 1.0)
      setStatus(Status::Completed);
    else if (value <= 0.0)
      setStatus(Status::Dismissed);
    else
      setStatus(down ? Status::Reverse : Status::Forward);
  }
}

void AnimationController::forward(std::chrono::milliseconds fullDuration) { animateTo(1.0, fullDuration); }

void AnimationController::reverse(std::chrono::milliseconds fullDuration) { animateTo(0.0, fullDuration); }

void AnimationController::animateTo(double target, std::chrono::milliseconds fullDuration) {
  stop();
  target_ = target;
  const double distance = std::abs(target - value_);
  // From 0.25, forward(400ms) covers a distance of 0.75 and takes 300 ms, while reverse(400ms)
  // takes 100 ms.
  const auto ms = static_cast<int>(std::lround(static_cast<double>(fullDuration.count()) * distance));
  // A run that is already at its target also lands here, since its distance is 0; it reports no
  // direction.
  if (ms <= 0) {
    // Report the direction first, so listeners see a run even when it is
    // instant, then the end.
    setStatus(target > value_ ? Status::Forward : (target < value_ ? Status::Reverse : status_));
    apply(target);
    settle();
    return;
  }
  auto* animation = new QVariantAnimation(this);
  animation->setStartValue(value_);
  animation->setEndValue(target);
  animation->setDuration(ms);
  connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { apply(v.toDouble()); });
  connect(animation, &QAbstractAnimation::finished, this, [this] {
    stop();
    apply(target_);
    settle();
  });
  animation_ = animation;
  setStatus(target > value_ ? Status::Forward : Status::Reverse);
  animation->start();
}

void AnimationController::finish() {
  if (!isAnimating()) return;
  stop();
  apply(target_);
  settle();
}

void AnimationController::apply(double value) {
  if (value == value_) return;
  value_ = value;
  emit valueChanged(value_);
}

// Between the ends neither branch applies and the status keeps its direction.
void AnimationController::settle() {
  if (value_ >= 1.0)
    setStatus(Status::Completed);
  else if (value_ <= 0.0)
    setStatus(Status::Dismissed);
}

void AnimationController::setStatus(Status status) {
  if (status == status_) return;
  status_ = status;
  emit statusChanged(status_);
}

}  // namespace orlimar::engine
