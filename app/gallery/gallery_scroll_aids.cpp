/*
 * Tracks how the gallery scrolls and drives the helpers that react to it: a chip that jumps to
 * either end, an animator for that jump, and a pull-to-refresh indicator. GalleryScreen feeds each
 * scroll position to the listener, which works out the visible item range and speed and publishes
 * a chip direction. The chip subscribes to that direction, and a tap comes back to the screen,
 * which animates the offset through jumpTo(). Offsets set by code are flagged as programmatic, so
 * they are not measured as user speed. Pulling runs separately, from wheel and drag events on the
 * watched bodies to one shared pull distance.
 */
#include "gallery/gallery_scroll_aids.h"

#include "engine/gestures/drag.h"
#include "engine/ui/animation_controller.h"
#include "engine/ui/motion.h"
#include "gallery/gallery_screen.h"
#include "gallery/gallery_list.h"
#include "gallery/gallery_scrubber.h"
#include "gallery/gallery_zoom.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/backdrop_blur.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_paint.h"
#include "shell/kit/theme.h"

#include <QAbstractScrollArea>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QShortcut>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace orlimar {

using namespace std::chrono_literals;

// Brightness is read on every call, so a repaint after a theme change picks up the right opacity.
// The dark theme uses 2.5 times the alpha of the light one.
std::array<Shadow, 2> galleryControlShadow() {
  const QColor base = QColor::fromRgba(0xFF080E1A);
  const bool light = P::brightness() == Brightness::light;
  return {Shadow{kitpaint::withOpacity(base, light ? 0.16 : 0.40), QPointF(0, 2), 5},
          Shadow{kitpaint::withOpacity(base, light ? 0.08 : 0.20), QPointF(0, 1), 2}};
}

// ---- Visible range and the listener ---------------------------------------------------------------------

GalleryVisibleRange galleryVisibleRange(const GalleryScrollPosition& position, const GalleryRangeGeometry& geometry) {
  GalleryVisibleRange range;
  // Content that fits without scrolling has no extent and counts as being at the bottom.
  range.atBottom =
      position.maxExtent > 0 ? position.offset >= position.maxExtent - GalleryScrollListener::kBottomSlack : true;
  const double r = geometry.rowExtent;
  const qint64 n = geometry.count;
  // At the bottom, with no rows or items, or where no range is shown, first and last keep their
  // initial values.
  if (range.atBottom || r <= 0 || n <= 0 || !geometry.rangeShown) return range;
  const double t = geometry.listLayout ? 6 : 2;
  const qint64 m = std::max(1, geometry.columns);
  // Blank cells before the first item: item i sits in cell i + lead, so lead is subtracted when a
  // cell turns back into an item index.
  const qint64 lead = geometry.leadPad;
  const auto row = [r](double y) { return qint64(std::floor(y / r)); };
  // With rows of 100, 4 columns, a lead of 2, t = 2, offset 250 and a viewport of 300, the top row
  // is floor(248 / 100) = 2, so first = 2 * 4 - 2 = 6. The bottom row is floor(548 / 100) = 5, so
  // last = 4 * 6 - 2 - 1 = 21. Clamping covers the lead cells and a part-filled last row.
  range.first = std::clamp<qint64>(row(position.offset - t) * m - lead, 0, n - 1);
  range.last = std::clamp<qint64>(m * (row(position.offset + position.viewportHeight - t) + 1) - lead - 1, 0, n - 1);
  return range;
}

GalleryScrollListener::GalleryScrollListener(engine::Clock& clock) : clock_(clock), chipHide_(kChipHide, clock) {}

bool GalleryScrollListener::onScroll(const GalleryScrollPosition& position, const GalleryRangeGeometry& geometry,
                                     bool userScroll) {
  const std::pair<double, double> at{position.offset, position.maxExtent};
  // Repeated notifications for the same offset and extent stop here, and the false result tells
  // the caller to skip its own follow-up work too.
  if (lastPosition_ == at) return false;
  lastPosition_ = at;
  visibleRange_.setValue(galleryVisibleRange(position, geometry));
  if (userScroll) {
    const auto now = clock_.now();
    // The first sample has nothing to compare with, and two samples at the same clock time would
    // divide by zero.
    if (lastAt_ && now > *lastAt_) {
      // Signed speed, positive towards the end: 120 px in 16 clock ticks gives 7500. The sign
      // later picks the chip's direction.
      velocity_ = (position.offset - lastOffset_) / double((now - *lastAt_).count()) * 1000.0;
      velocityAt_ = now;
      if (std::abs(velocity_) >= kChipSpeed) showJumpChip(velocity_ > 0, position);
    }
    lastAt_ = now;
    lastOffset_ = position.offset;
  } else {
    // The level's own jump: no sample, and the next user sample starts afresh
    // rather than measuring the jump.
    lastAt_.reset();
  }
  // Runs for programmatic moves as well, so the chip also goes away when a jump brings the view to
  // the end it points to.
  if (const auto toEnd = chipDirection_.value()) {
    if (*toEnd ? position.offset >= position.maxExtent - kChipEdge : position.offset <= kChipEdge) hideJumpChip();
  }
  return true;
}

void GalleryScrollListener::showJumpChip(bool toEnd, const GalleryScrollPosition& position) {
  // No chip for an end that is already within kChipEdge; onScroll() hides a visible one by the
  // same test.
  if (toEnd ? position.offset >= position.maxExtent - kChipEdge : position.offset <= kChipEdge) return;
  chipHide_.run([this] { hideJumpChip(); });
  chipDirection_.setValue(toEnd);
}

void GalleryScrollListener::hideJumpChip() {
  // Drops the pending hide, so a timer left from this chip cannot take down one shown later.
  chipHide_.cancel();
  chipDirection_.setValue(std::nullopt);
}

// ---- The jump chip -------------------------------------------------------------------------------------------

GalleryJumpChip::GalleryJumpChip(engine::ValueNotifier<std::optional<bool>>& direction, std::function<void(bool)> onTap,
                                 QWidget* parent)
    : QWidget(parent),
      direction_(direction),
      onTap_(std::move(onTap)),
      presence_(new engine::AnimationController(this)) {
  setObjectName(QStringLiteral("galleryJumpChip"));
  setAttribute(Qt::WA_TranslucentBackground);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  // The widget is larger than the circle by the shadow's room on each side; place() and onCircle()
  // both allow for that difference.
  setFixedSize(kDiameter + 2 * kGalleryShadowRoom, kDiameter + 2 * kGalleryShadowRoom);
  hide();
  // The chip is placed by hand rather than by a layout, so it has to follow its parent's resizes
  // itself.
  if (parent) parent->installEventFilter(this);
  connect(presence_, &engine::AnimationController::valueChanged, this, [this](double) { update(); });
  // The widget is hidden only when the fade-out has finished. Until then shown_ keeps the old
  // direction, because paintEvent() needs it to choose the icon.
  connect(presence_, &engine::AnimationController::statusChanged, this,
          [this](engine::AnimationController::Status status) {
            if (status != engine::AnimationController::Status::Dismissed) return;
            shown_.reset();
            hide();
          });
  directionSub_ = direction_.listen([this](const std::optional<bool>&) { sync(); });
  themeSub_ = P::listen([this] { update(); });
}

GalleryJumpChip::~GalleryJumpChip() = default;

void GalleryJumpChip::setRightInset(int inset) {
  if (inset == rightInset_) return;
  rightInset_ = inset;
  place();
}

// Pending feedback counts as visible, so the chip gives way before the message appears.
bool GalleryJumpChip::feedbackVisible() const { return feedback_ && (feedback_->value() || feedback_->pending()); }

void GalleryJumpChip::sync() {
  // The feedback notifier is looked up only when a chip is first wanted, and again on later calls
  // as long as the source returns nothing. Once subscribed, each change of feedback runs sync()
  // again, so a chip held back by a message can still appear if its direction is set.
  if (direction_.value() && !feedback_ && feedbackSource_) {
    feedback_ = feedbackSource_();
    if (feedback_) feedbackSub_ = feedback_->listen([this](bool) { sync(); });
  }
  const std::optional<bool> wanted = feedbackVisible() ? std::nullopt : direction_.value();
  const auto duration = engine::reduceMotion() ? 0ms : kFade;
  if (wanted) {
    // shown_ is what is drawn, direction_ is what is wanted; they differ during a fade-out or
    // while feedback suppresses the chip.
    shown_ = wanted;
    place();
    show();
    raise();
    update();
    // Skipped when fully visible, so a mere change of direction swaps the icon without fading in
    // again.
    if (presence_->value() < 1) presence_->forward(duration);
    setToolTip(LocaleScope::instance() ? (*wanted ? AppLocalizations::current().scrollToBottom()
                                                  : AppLocalizations::current().scrollToTop())
                                       : QString());
    setAccessibleName(toolTip());
  } else if (shown_) {
    presence_->reverse(duration);
  }
}

void GalleryJumpChip::place() {
  if (!parentWidget()) return;
  // The shadow's room is taken off the margin, so the circle's edge, not the widget's, ends up
  // kMargin from the parent's edge. The extra right inset moves the chip sideways only.
  const int inset = kMargin - kGalleryShadowRoom + rightInset_;
  move(parentWidget()->width() - width() - inset, parentWidget()->height() - height() - (kMargin - kGalleryShadowRoom));
}

bool GalleryJumpChip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

bool GalleryJumpChip::onCircle(QPointF point) const {
  const QPointF d = point - QRectF(rect()).center();
  return std::hypot(d.x(), d.y()) <= kDiameter / 2.0;
}

void GalleryJumpChip::mousePressEvent(QMouseEvent* event) {
  // Only the circle takes a press, not the room of its shadow.
  event->setAccepted(event->button() == Qt::LeftButton && onCircle(event->position()));
}

void GalleryJumpChip::mouseReleaseEvent(QMouseEvent* event) {
  // A release off the circle abandons the tap. The drawn direction is reported, even during a
  // fade-out; onJumpTap() compares it with the current one and drops a stale tap.
  if (event->button() == Qt::LeftButton && shown_ && onCircle(event->position()) && onTap_) onTap_(*shown_);
}

void GalleryJumpChip::paintEvent(QPaintEvent*) {
  if (!shown_) return;
  const double v = presence_->value();
  const bool incoming = !presence_->isReverse();
  const double eased = (incoming ? engine::curves::easeOutCubic() : engine::curves::easeInCubic()).transform(v);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(eased);
  const QPointF centre = QRectF(rect()).center();
  // Moving the origin to the centre and back makes the scaling grow from the middle. At eased =
  // 0.5 the scale is 0.95.
  painter.translate(centre);
  const double scale = 0.9 + 0.1 * eased;
  painter.scale(scale, scale);
  painter.translate(-centre);
  const QRectF circle(centre.x() - kDiameter / 2.0, centre.y() - kDiameter / 2.0, kDiameter, kDiameter);
  QPainterPath shape;
  shape.addEllipse(circle);
  if (P::frostedStyle()) {
    // The clip confines the blur to the circle and must end before the fill, which is then drawn
    // with its own smooth edge.
    painter.save();
    painter.setClipPath(shape);
    paintBackdropBlur(painter, this, circle.toAlignedRect(), 14);
    painter.restore();
    painter.fillPath(shape, P::dialogSurface());
  } else {
    for (const Shadow& shadow : galleryControlShadow()) kitpaint::paintShadow(painter, circle, kDiameter / 2.0, shadow);
    painter.fillPath(shape, P::slate2());
  }
  const VaultGlyph icon = *shown_ ? glyphs::alignBottom() : glyphs::alignTop();
  icon.paint(painter, QRectF(centre.x() - kIcon / 2.0, centre.y() - kIcon / 2.0, kIcon, kIcon), P::text());
}

// ---- Scroll animation -----------------------------------------------------------------------------------------

GalleryScrollAnimator::GalleryScrollAnimator(std::function<void(double)> set, QObject* parent)
    : QObject(parent), set_(std::move(set)) {}

void GalleryScrollAnimator::animateTo(double from, double to) {
  // Only one animation may write the offset at a time; an older one left running would fight the
  // new one.
  stop();
  if (engine::reduceMotion() || from == to) {
    set_(to);
    return;
  }
  auto* animation = new QVariantAnimation(this);
  animation->setDuration(int(kDuration.count()));
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  static const engine::Curve easeInOutCubic = engine::Curve::cubic(0.645, 0.045, 0.355, 1.0);
  connect(animation, &QVariantAnimation::valueChanged, this, [this, from, to](const QVariant& value) {
    // Blends between the captured ends: from 1000 to 0, an eased value of 0.25 sets 750.
    set_(from + (to - from) * easeInOutCubic.transform(value.toDouble()));
  });
  animation_ = animation;
  // Qt deletes the animation once it stops, which is why stop() and isRunning() test animation_
  // before using it.
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void GalleryScrollAnimator::stop() {
  // Stopping leaves the offset where the last step put it; it does not skip to the target.
  if (animation_) animation_->stop();
}

bool GalleryScrollAnimator::isRunning() const {
  return animation_ && animation_->state() == QAbstractAnimation::Running;
}

// ---- Pull to refresh ----------------------------------------------------------------------------------------------

GalleryPullToRefresh::GalleryPullToRefresh(QWidget* area, std::function<engine::Future<void>()> refresh,
                                           engine::Clock& clock)
    : QWidget(area), area_(area), refresh_(std::move(refresh)), clock_(clock) {
  setObjectName(QStringLiteral("galleryPullIndicator"));
  // The indicator lies over the body, so clicks and drags must pass through it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(kIndicator + 2 * kGalleryShadowRoom, kIndicator + 2 * kGalleryShadowRoom);
  hide();
  if (area) area->installEventFilter(this);
  themeSub_ = P::listen([this] { update(); });
}

GalleryPullToRefresh::~GalleryPullToRefresh() = default;

void GalleryPullToRefresh::watch(QWidget* body, std::function<bool()> atTop) {
  // A scroll area receives wheel and mouse input on its viewport, so both the filter and the drag
  // recognizer have to sit there.
  if (auto* scroll = qobject_cast<QAbstractScrollArea*>(body)) body = scroll->viewport();
  body->installEventFilter(this);
  Body entry{body, std::move(atTop)};
  // A touch drag down from the top pulls; a mouse drag stays the body's own.
  entry.drag = new engine::DragRecognizer(body);
  // Mouse events that Qt synthesizes from touch carry another source value, and those are the ones
  // let through.
  entry.drag->setPressFilter([](const QMouseEvent& e) { return e.source() != Qt::MouseEventNotSynthesized; });
  const QPointer<QWidget> guard(body);
  entry.drag->onUpdate = [this, guard](const engine::DragInfo& drag) {
    if (refreshing_ || !guard) return;
    // Starting a pull needs the body at its top and a downward drag. Once pull_ is above zero the
    // finger is followed both ways, so moving back up shrinks it.
    for (const Body& b : bodies_) {
      if (b.widget != guard) continue;
      // The pull resists: half the finger's travel, from where the body stood at its top.
      if (pull_ > 0 || (b.atTop() && drag.delta().y() > 0)) setPull(drag.delta().y() / 2);
    }
  };
  entry.drag->onEnd = [this](const engine::DragInfo&) { release(); };
  entry.drag->onCancel = [this] { setPull(0); };
  bodies_.push_back(std::move(entry));
}

bool GalleryPullToRefresh::eventFilter(QObject* watched, QEvent* event) {
  if (watched == area_ && event->type() == QEvent::Resize) place();
  // Returning true swallows the event, so the body does not scroll while the same wheel movement
  // is changing the pull.
  if (event->type() == QEvent::Wheel) {
    for (Body& body : bodies_)
      if (body.widget == watched && wheel(body, *static_cast<QWheelEvent*>(event))) return true;
  }
  return QWidget::eventFilter(watched, event);
}

bool GalleryPullToRefresh::wheel(Body& body, QWheelEvent& event) {
  if (event.phase() == Qt::ScrollMomentum) return pull_ > 0;  // a fling's tail never pulls
  // The end of a trackpad gesture settles the pull at once, and the top state is recorded afresh
  // for the next gesture.
  if (event.phase() == Qt::ScrollEnd) {
    if (pull_ > 0) release();
    body.wheelAtTop = body.atTop();
    return false;
  }
  // Pixels of a trackpad, else 48 px per notch of a wheel.
  const double dy = !event.pixelDelta().isNull() ? event.pixelDelta().y() : event.angleDelta().y() / 120.0 * 48.0;
  const bool atTop = body.atTop();
  // A pull starts only if the body was already at its top at the previous wheel event, so the
  // scroll that arrives there does not run on into a pull. The exchange comes before the early
  // returns to keep the record current, even during a refresh.
  const bool wasAtTop = std::exchange(body.wheelAtTop, atTop);
  if (refreshing_ || dy == 0) return false;
  // With a pull under way, events in either direction go on to change it, so scrolling back
  // reduces it to zero.
  if (pull_ <= 0 && !(dy > 0 && atTop && wasAtTop)) return false;
  setPull(pull_ + dy);
  // A wheel has no release: the pull ends when its notches pause; a trackpad
  // ends it with its ScrollEnd.
  if (pull_ > 0) wheelRelease_ = clock_.singleShot(kWheelRelease, [this] { release(); });
  return true;
}

void GalleryPullToRefresh::setPull(double pull) {
  pull_ = std::clamp(pull, 0.0, kMaxPull);
  // At zero the wheel timer is cancelled along with hiding, or it would still call release() for a
  // pull that is gone.
  if (pull_ <= 0 && !refreshing_) {
    wheelRelease_.cancel();
    hide();
    return;
  }
  place();
  show();
  raise();
  update();
}

void GalleryPullToRefresh::release() {
  wheelRelease_.cancel();
  // A refresh in progress owns the indicator, and finish() puts it away.
  if (refreshing_) return;
  if (pull_ >= kTrigger) {
    trigger();
    return;
  }
  setPull(0);
}

void GalleryPullToRefresh::trigger() {
  if (refreshing_ || !refresh_) return;
  // Set before refresh_ is called, so input arriving meanwhile cannot start a second refresh.
  refreshing_ = true;
  // A pull beyond the threshold falls back to it, which is the resting position during the
  // refresh.
  pull_ = kTrigger;
  spinTimer_ = clock_.periodic(16ms, [this] {
    // Six degrees per tick make a full turn in 60 ticks, about 960 ms; fmod keeps the angle below
    // 360.
    spin_ = std::fmod(spin_ + 6, 360);
    update();
  });
  setPull(pull_);
  engine::Future<void> work;
  // A throw from refresh_ becomes a failed future, so it takes the same route through then() as
  // asynchronous work.
  try {
    work = refresh_();
  } catch (...) {
    work = engine::makeFailedFuture<void>(std::current_exception());
  }
  work.then(this, [this] { finish(); });
}

void GalleryPullToRefresh::finish() {
  // Must be cleared before setPull(0), which hides the indicator only when no refresh is running.
  refreshing_ = false;
  spinTimer_.cancel();
  spin_ = 0;
  setPull(0);
}

void GalleryPullToRefresh::place() {
  if (!area_) return;
  // Slides down from above the top edge with the pull.
  const double travel = std::min(pull_, kTrigger) / kTrigger;
  // With a height of 60, no pull gives -60, just out of sight; half the threshold gives -60 + 0.5
  // * 72 = -24, and the full threshold gives 12. Pulling further does not move it.
  const int top = int(std::lround(-height() + travel * (height() + 12)));
  move((area_->width() - width()) / 2, top);
}

void GalleryPullToRefresh::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF centre = QRectF(rect()).center();
  const QRectF circle(centre.x() - kIndicator / 2.0, centre.y() - kIndicator / 2.0, kIndicator, kIndicator);
  for (const Shadow& shadow : galleryControlShadow()) kitpaint::paintShadow(painter, circle, kIndicator / 2.0, shadow);
  painter.setPen(Qt::NoPen);
  painter.setBrush(P::slate2());
  painter.drawEllipse(circle);
  const QColor accent = P::brass();
  const QRectF ring = circle.adjusted(11, 11, -11, -11);
  const double armed = std::min(1.0, pull_ / kTrigger);
  QPen pen(accent, kStroke, Qt::SolidLine, Qt::FlatCap);
  if (refreshing_) {
    painter.setPen(pen);
    // Qt measures arcs in sixteenths of a degree, counter-clockwise when positive, so the negated
    // spin turns clockwise.
    painter.drawArc(ring, int(-spin_ * 16), 270 * 16);
    return;
  }
  // The arc grows with the pull and turns solid once a release would refresh.
  QColor colour = accent;
  // Opacity climbs from 0.45 towards 0.85, then jumps to 1 at the threshold, which makes the armed
  // state stand out.
  colour.setAlphaF(float(armed >= 1 ? 1.0 : 0.45 + 0.4 * armed));
  pen.setColor(colour);
  painter.setPen(pen);
  // Half the threshold gives 20 + 125 = 145 degrees. The full 270 matches the arc drawn while
  // refreshing.
  const double sweep = 20 + 250 * armed;
  // 90 degrees is twelve o'clock, and each pixel of pull turns the start two degrees clockwise: a
  // pull of 30 starts at 30 degrees. This goes on past the threshold, after the sweep has stopped
  // growing.
  const double start = 90 - pull_ * 2;
  painter.drawArc(ring, int(start * 16), int(-sweep * 16));
}

}  // namespace orlimar

// ---- The level's scroll aids ------------------------------------------------------------------------------------

namespace orlimar {

void GalleryScreen::setUpScrollAids(QWidget* bodyArea, std::initializer_list<QWidget*> stillBodies) {
  // Created first because the chip subscribes to this listener's direction notifier in its
  // constructor. grid_ must already exist, as the scrubber and the pull both use it.
  scrollListener_ = std::make_unique<GalleryScrollListener>(clock_);
  jumpChip_ = new GalleryJumpChip(
      scrollListener_->jumpChipDirection(), [this](bool toEnd) { onJumpTap(toEnd); }, bodyArea);
  jumpChip_->setFeedbackSource([this] { return vaultFeedbackVisible(this); });
  jumpAnimator_ = new GalleryScrollAnimator([this](double offset) { jumpTo(offset); }, this);
  scrubber_ = new GalleryScrubber(
      *grid_, [this](double offset) { jumpTo(offset); }, clock_, this);
  pullToRefresh_ = new GalleryPullToRefresh(
      bodyArea, [this] { return refresh(); }, clock_);
  pullToRefresh_->watch(grid_, [this] { return grid_->scrollOffset() <= 0; });
  // These bodies have no scroll offset to check, so they count as being at the top and a downward
  // pull can start at any time.
  for (QWidget* still : stillBodies) pullToRefresh_->watch(still, [] { return true; });
}

void GalleryScreen::jumpTo(double offset) {
  if (disposed_) return;
  const bool list = showsList();
  QScrollBar* bar = list ? list_->verticalScrollBar() : grid_->verticalScrollBar();
  const double max = list ? list_->maxScrollOffset() : grid_->maxScrollOffset();
  // QScrollBar emits valueChanged from within setValue(), so the flag must be up before the call.
  // Restoring the previous value instead of false keeps an enclosing programmatic jump marked.
  const bool was = std::exchange(state_.programmaticJump, true);
  bar->setValue(int(std::lround(std::clamp(offset, 0.0, max))));
  state_.programmaticJump = was;
}

void GalleryScreen::onGalleryScroll() {
  // The list and the grid each scroll themselves; the one shown counts.
  const bool list = showsList();
  if (disposed_ || !(list ? list_->hasLayout() : grid_->hasLayout())) return;
  // The zoom's anchoring moves the view too; that is not the user scrolling.
  const bool user = !state_.programmaticJump && !zoom_->programmaticJump() && !zoom_->animating();
  const GalleryScrollPosition position =
      list
          ? GalleryScrollPosition{list_->scrollOffset(), list_->maxScrollOffset(), double(list_->viewport()->height())}
          : GalleryScrollPosition{grid_->scrollOffset(), grid_->maxScrollOffset(), double(grid_->viewport()->height())};
  GalleryRangeGeometry range;
  range.rowExtent = list ? list_->rowExtent() : state_.rowExtent;
  range.columns = list ? 1 : state_.columns;
  // The list is treated as a grid of one column without lead cells, so one range calculation
  // serves both.
  range.leadPad = list ? 0 : grid_->layout().leadPad().count;
  range.count = qint64(state_.shownItems->size());
  range.listLayout = state_.listLayout;
  range.rangeShown = isListView() || !(grid_->gridLevel() >= 3 || isTimelineView());
  // For an unchanged position, neither the running jump nor the prefetch is disturbed.
  if (!scrollListener_->onScroll(position, range, user)) return;
  // The animator's own steps pass through jumpTo(), which marks them as programmatic, so a jump
  // does not stop itself here.
  if (user) jumpAnimator_->stop();  // the user takes over from a running jump
  // Warming what was around the old position is of no use any more.
  thumbs_->cancelWarmPrefetch();
  if (isTimelineView()) scrubber_->followScroll(position.offset, position.maxExtent);
}

void GalleryScreen::onJumpTap(bool toEnd) {
  if (disposed_ || !isVisible() || jumpChip_->feedbackVisible()) return;
  // The chip can still be tapped while it fades out; by then the direction is empty or reversed
  // and the tap is ignored.
  if (scrollListener_->jumpChipDirection().value() != std::optional<bool>(toEnd) || !grid_->hasLayout()) return;
  scrollListener_->hideJumpChip();
  jumpAnimator_->animateTo(grid_->scrollOffset(), toEnd ? grid_->maxScrollOffset() : 0.0);
}

void GalleryScreen::placeScrollAids() {
  if (disposed_ || !scrubber_) return;
  scrubber_->setActive(isTimelineView() && !searchReplacesListing() && currentBody() == grid_);
  // The scrubber is activated and laid out before isShown() is read below, so the chip's inset
  // follows its new state.
  scrubber_->relayout();
  QWidget* area = jumpChip_->parentWidget();
  const QWidget* viewport = grid_->viewport();
  // mapTo() needs area to be an ancestor of the viewport. The result is the grid's right edge in
  // the chip's own parent coordinates.
  const int gridRight = viewport->mapTo(area, QPoint(viewport->width(), 0)).x();
  // Moves the chip clear of the scrubber's thumb: an area 1000 wide with the grid ending at 990
  // gives 10, plus the thumb's right gap and width. The chip's usual margin is added on top.
  jumpChip_->setRightInset(scrubber_->isShown()
                               ? area->width() - gridRight + GalleryScrubber::kThumbRight + GalleryScrubber::kThumbWidth
                               : 0);
}

}  // namespace orlimar
