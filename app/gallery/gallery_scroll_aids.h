#pragma once

// What follows the scroll position of a library level: the visible range
// (for the app bar's caption), the speed of the user's scrolling and the jump
// chip that a fast scroll offers (to the end or to the top of the list), and
// pull to refresh (an overscroll at the top by wheel, trackpad or touch drag)
// for the grid and for the bodies that do not scroll.
//
//   GalleryScrollListener listener(clock);
//   listener.onScroll(position, range, /*userScroll*/ !state.programmaticJump);
//   listener.jumpChipDirection().listen(...);     // true: to the end, false: to the top
//
//   auto* pull = new GalleryPullToRefresh(bodyArea, [level] { return level->refresh(true); });
//   pull->watch(grid->viewport(), [grid] { return grid->scrollOffset() <= 0; });
//
// UI thread only.

#include "engine/async/clock.h"
#include "engine/async/debouncer.h"
#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/async/value_notifier.h"
#include "shell/kit/theme.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QVariantAnimation;

namespace orlimar {

namespace engine {
class AnimationController;
class DragRecognizer;
}  // namespace engine

class FeedbackState;

// Where a scroll view stands.
struct GalleryScrollPosition {
  double offset = 0;
  double maxExtent = 0;
  double viewportHeight = 0;
};

// The rows the visible range is computed over.
struct GalleryRangeGeometry {
  double rowExtent = 0;  // row pitch
  int columns = 1;
  qint64 leadPad = 0;
  qint64 count = 0;         // shown items
  bool listLayout = false;  // list rows (6 px top padding) instead of the grid (2 px)
  // False where a range means little: the 15- and 33-column grids and the
  // timeline (the list view always has one).
  bool rangeShown = true;
};

// What the app bar's scroll caption shows. first and last are none at the
// bottom and where no range applies.
struct GalleryVisibleRange {
  bool atBottom = true;
  std::optional<qint64> first;
  std::optional<qint64> last;
  friend bool operator==(const GalleryVisibleRange&, const GalleryVisibleRange&) = default;
};

// The low shadow of the small floating controls of a level (the jump chip,
// the pull indicator, the scrubber's handle) and the room it needs around them.
std::array<Shadow, 2> galleryControlShadow();
inline constexpr int kGalleryShadowRoom = 12;

GalleryVisibleRange galleryVisibleRange(const GalleryScrollPosition& position, const GalleryRangeGeometry& geometry);

// Samples the speed of the user's scrolling and offers the jump chip.
class GalleryScrollListener {
 public:
  // A user scroll at least this fast (px/s) offers the chip.
  static constexpr double kChipSpeed = 2200;
  // The chip is not offered, and goes, within this distance of its target.
  static constexpr double kChipEdge = 80;
  // atBottom holds within this distance of the end.
  static constexpr double kBottomSlack = 6;
  static constexpr std::chrono::milliseconds kChipHide{2000};

  explicit GalleryScrollListener(engine::Clock& clock = engine::Clock::instance());

  // One scroll event. userScroll is false for the level's own jumps and
  // animations: they are not sampled and never offer the chip. A position
  // equal to the last one is no event (false).
  bool onScroll(const GalleryScrollPosition& position, const GalleryRangeGeometry& geometry, bool userScroll);

  engine::ValueNotifier<GalleryVisibleRange>& visibleRange() { return visibleRange_; }
  // true offers the jump to the end, false the jump to the top, none hides the chip.
  engine::ValueNotifier<std::optional<bool>>& jumpChipDirection() { return chipDirection_; }
  double velocity() const { return velocity_; }
  std::chrono::milliseconds velocityAt() const { return velocityAt_; }

  void showJumpChip(bool toEnd, const GalleryScrollPosition& position);
  void hideJumpChip();

 private:
  engine::Clock& clock_;
  engine::ValueNotifier<GalleryVisibleRange> visibleRange_;
  engine::ValueNotifier<std::optional<bool>> chipDirection_;
  engine::Debouncer chipHide_;
  std::optional<std::pair<double, double>> lastPosition_;  // offset and range of the last event
  std::optional<std::chrono::milliseconds> lastAt_;
  double lastOffset_ = 0;
  double velocity_ = 0;
  std::chrono::milliseconds velocityAt_{0};
};

// The round chip in the level's floating button area: an arrow to the end or
// to the top. It fades and scales in and out (at once with reduced motion),
// and stays away while a snack or feedback bar shows or is about to.
class GalleryJumpChip final : public QWidget {
 public:
  static constexpr int kDiameter = 44;
  static constexpr int kIcon = 22;
  static constexpr int kMargin = 16;
  static constexpr std::chrono::milliseconds kFade{220};

  // onTap gets the direction the chip showed when it was pressed.
  GalleryJumpChip(engine::ValueNotifier<std::optional<bool>>& direction, std::function<void(bool toEnd)> onTap,
                  QWidget* parent);
  ~GalleryJumpChip() override;

  // The direction shown (also while fading out), none once gone.
  std::optional<bool> shownDirection() const { return shown_; }
  // Keeps the chip this far left of the parent's right edge (room for a
  // scrubber).
  void setRightInset(int inset);
  // Where the chip learns whether feedback shows (asked when the chip is
  // first wanted; none: nothing hides the chip).
  void setFeedbackSource(std::function<FeedbackState*()> source) { feedbackSource_ = std::move(source); }
  bool feedbackVisible() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void sync();
  bool onCircle(QPointF point) const;
  void place();

  engine::ValueNotifier<std::optional<bool>>& direction_;
  std::function<void(bool)> onTap_;
  engine::AnimationController* presence_;
  std::optional<bool> shown_;
  int rightInset_ = 0;
  std::function<FeedbackState*()> feedbackSource_;
  FeedbackState* feedback_ = nullptr;
  engine::Subscription directionSub_;
  engine::Subscription feedbackSub_;
  engine::Subscription themeSub_;
};

// Moves a scroll view to a target offset: a plain jump with reduced motion,
// else 380 ms on an ease-in-out cubic curve. `set` receives each offset.
class GalleryScrollAnimator final : public QObject {
 public:
  static constexpr std::chrono::milliseconds kDuration{380};
  explicit GalleryScrollAnimator(std::function<void(double)> set, QObject* parent = nullptr);
  void animateTo(double from, double to);
  void stop();
  bool isRunning() const;

 private:
  std::function<void(double)> set_;
  QPointer<QVariantAnimation> animation_;
};

// Pull to refresh over one or more bodies of a level. A pull is an overscroll
// at the top: wheel or trackpad scrolling up while the body already stands at
// its top (the scroll that brings it there does not count, nor a trackpad's
// momentum), or a touch drag down from the top. Released beyond kTrigger it
// runs the refresh once, with a spinner in the accent colour until it
// completes; a pull during a refresh does nothing.
class GalleryPullToRefresh final : public QWidget {
 public:
  static constexpr double kTrigger = 72;  // px of pull that arms the refresh
  static constexpr double kMaxPull = 1.5 * kTrigger;
  static constexpr int kIndicator = 40;  // diameter of the indicator
  static constexpr double kStroke = 2.5;
  // A wheel pull ends after this long without wheel events.
  static constexpr std::chrono::milliseconds kWheelRelease{180};

  // The indicator is laid over `area` (the level's body area).
  GalleryPullToRefresh(QWidget* area, std::function<engine::Future<void>()> refresh,
                       engine::Clock& clock = engine::Clock::instance());
  ~GalleryPullToRefresh() override;

  // Watches a body; atTop answers whether it stands at its top (bodies that
  // do not scroll always do). A scroll area is watched through its viewport.
  void watch(QWidget* body, std::function<bool()> atTop);
  // Runs the refresh as a released pull does.
  void trigger();

  double pull() const { return pull_; }
  bool refreshing() const { return refreshing_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Body {
    QPointer<QWidget> widget;
    std::function<bool()> atTop;
    engine::DragRecognizer* drag = nullptr;
    bool wheelAtTop = false;  // the last wheel event found the body at its top
  };
  bool wheel(Body& body, QWheelEvent& event);
  void setPull(double pull);
  void release();
  void place();
  void finish();

  QPointer<QWidget> area_;
  std::function<engine::Future<void>()> refresh_;
  engine::Clock& clock_;
  std::vector<Body> bodies_;
  double pull_ = 0;
  bool refreshing_ = false;
  double spin_ = 0;  // degrees, while refreshing
  engine::TimerHandle wheelRelease_;
  engine::TimerHandle spinTimer_;
  engine::Subscription themeSub_;
};

}  // namespace orlimar
