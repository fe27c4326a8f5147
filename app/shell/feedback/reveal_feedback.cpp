/*
 * Scrolls a widget into view once per message, at a moment when the user can see it. schedule()
 * queues one attempt after the next frame; attempt() either reveals and stops watching, or queues
 * itself again while mayReveal() says no. The flag revealed_ ends the cycle and update() clears it
 * when the message or its metrics change. While a reveal is outstanding, application activation
 * and the availability notifier also ask for a frame, so waiting does not depend on other drawing.
 */
#include "shell/feedback/reveal_feedback.h"

#include "engine/async/frame_scheduler.h"
#include "engine/platform/foreground.h"
#include "engine/ui/motion.h"
#include "shell/feedback/feedback_support.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_text.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>

#include <algorithm>

namespace orlimar {

namespace {

constexpr int kRevealMs = 220;

void scrollTo(QScrollBar* bar, int target) {
  // A running reveal of the same bar gives way to the new one.
  for (auto* running :
       bar->findChildren<QVariantAnimation*>(QStringLiteral("orlimar-reveal"), Qt::FindDirectChildrenOnly)) {
    // Stopped before the reduced-motion branch as well, otherwise the old animation would
    // overwrite the value set there.
    running->stop();  // deletes itself when stopped
  }
  if (engine::reduceMotion()) {
    bar->setValue(target);
    return;
  }
  auto* animation = new QVariantAnimation(bar);
  animation->setObjectName(QStringLiteral("orlimar-reveal"));
  animation->setStartValue(bar->value());
  animation->setEndValue(target);
  animation->setDuration(kRevealMs);
  animation->setEasingCurve(QEasingCurve::OutCubic);
  QObject::connect(animation, &QVariantAnimation::valueChanged, bar,
                   [bar](const QVariant& v) { bar->setValue(v.toInt()); });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace

bool revealInScrollArea(QScrollArea* area, QWidget* child, bool measure, RevealAlignmentPolicy policy) {
  QWidget* content = area ? area->widget() : nullptr;
  if (!content || !child || !(content == child || content->isAncestorOf(child))) return false;
  QScrollBar* bar = area->verticalScrollBar();
  const QRect r(child->mapTo(content, QPoint(0, 0)), child->size());
  const int viewport = area->viewport()->height();
  const int top = r.top();                       // the offset that puts the leading edge at the top
  // QRect::bottom() is the last row inside, hence the + 1. A child at y 500, 100 high, in a
  // viewport of 400 gives top 500 and bottom 200: it is fully visible at offsets 200 to 500.
  const int bottom = r.bottom() + 1 - viewport;  // the offset that puts the trailing edge at the bottom
  const int current = bar->value();
  int target = current;
  if (measure) {
    if (top >= bottom && bottom <= current && current <= top) return false;  // fully visible
    // A child taller than the viewport has top < bottom and aligns its end. With top 500 and
    // bottom 200, offset 0 scrolls to 200 and offset 600 scrolls back to 500, the shorter way in
    // each case.
    const bool alignEnd = top < bottom || current < bottom;
    target = alignEnd ? bottom : top;
  } else {
    switch (policy) {
      case RevealAlignmentPolicy::keepVisibleAtEnd:
        // Scrolls down only; a child above the viewport is left alone. keepVisibleAtStart is the
        // mirror image and scrolls up only.
        if (current < bottom) target = bottom;
        break;
      case RevealAlignmentPolicy::keepVisibleAtStart:
        if (current > top) target = top;
        break;
      case RevealAlignmentPolicy::explicitAlignment:
        target = top;
        break;
    }
  }
  target = std::clamp(target, bar->minimum(), bar->maximum());
  if (target == current) return false;
  scrollTo(bar, target);
  return true;
}

VaultRevealFeedback::VaultRevealFeedback(QWidget* child, RevealOptions options)
    : QObject(child), child_(child), options_(std::move(options)) {
  // Records the starting text scale, so that the first update() with an unchanged scale does not
  // reveal again.
  if (options_.layoutConstraints) lastMetrics_ = std::make_pair(false, kitTextScale(child));
  schedule();
}

VaultRevealFeedback::~VaultRevealFeedback() {
  *alive_ = false;
  stopWatch();
}

void VaultRevealFeedback::update(RevealOptions options) {
  // Compared before options_ is overwritten. Dropping the layout constraints is not a change, and
  // a new ready, policy or availability alone does not reveal again.
  const bool same = options.identity == options_.identity && options.revision == options_.revision &&
                    options.active == options_.active &&
                    options.measureAgainstViewport == options_.measureAgainstViewport &&
                    options.waitForKeyboard == options_.waitForKeyboard &&
                    (!options.layoutConstraints || options.layoutConstraints == options_.layoutConstraints);
  options_ = std::move(options);
  if (!same) {
    revealed_ = false;
    schedule();
  }
  // Needed even when nothing else changed, since the availability notifier may be a different one.
  syncWatch();
  // New text metrics re-arm the reveal while layout constraints are given.
  std::optional<std::pair<bool, double>> metrics;
  if (options_.layoutConstraints) metrics = std::make_pair(false, kitTextScale(child_.data()));
  if (metrics != lastMetrics_) {
    lastMetrics_ = metrics;
    if (metrics) {
      revealed_ = false;
      schedule();
    }
  }
}

void VaultRevealFeedback::schedule() {
  syncWatch();
  if (!options_.active || revealed_ || queued_) return;
  queued_ = true;
  std::weak_ptr<bool> alive = alive_;
  afterNextFrameQuietly([this, alive] {
    if (auto a = alive.lock(); a && *a) attempt();
  });
}

void VaultRevealFeedback::syncWatch() {
  if (!options_.active || revealed_) {
    stopWatch();
    return;
  }
  if (!observing_) {
    stateConnection_ = connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
      if (s == Qt::ApplicationActive) availabilityChanged();
    });
    observing_ = true;
  }
  if (watched_ != options_.availability) {
    watchSub_.cancel();
    watched_ = options_.availability;
    if (watched_) watchSub_ = watched_->listen([this](const quint64&) { availabilityChanged(); });
  }
}

void VaultRevealFeedback::stopWatch() {
  if (observing_) disconnect(stateConnection_);
  observing_ = false;
  watchSub_.cancel();
  watched_ = nullptr;
}

void VaultRevealFeedback::availabilityChanged() {
  if (!child_ || !options_.active || revealed_) return;
  schedule();
  // The queued attempt waits for a frame without asking for one, so an idle window would never run
  // it.
  engine::FrameScheduler::instance().requestFrame();
}

bool VaultRevealFeedback::mayReveal() const {
  QWidget* child = child_.data();
  if (!child) return false;
  if (!engine::appIsForeground()) return false;
  // A covered or hidden route keeps its views invisible: wait for it.
  if (!child->isVisible()) return false;
  if (!vaultSourceIsCurrent(child)) return false;
  if (options_.ready && !options_.ready()) return false;
  return true;
}

void VaultRevealFeedback::attempt() {
  // Cleared first, because schedule() below does nothing while an attempt is queued.
  queued_ = false;
  if (!child_ || !options_.active || revealed_) return;
  if (!mayReveal()) {
    schedule();
    return;
  }
  revealed_ = true;
  stopWatch();
  reveal();
}

void VaultRevealFeedback::reveal() {
  QWidget* child = child_.data();
  // Works outward from the child, so nested scroll areas up to the window each bring it into view.
  for (QWidget* w = child ? child->parentWidget() : nullptr; w; w = w->parentWidget()) {
    if (auto* area = qobject_cast<QScrollArea*>(w))
      revealInScrollArea(area, child, options_.measureAgainstViewport, options_.policy);
    if (w->isWindow()) break;
  }
}

}  // namespace orlimar
