/*
 * Supplies the four kinds of route: pages, dialogs, popups and bottom sheets. A kind decides where
 * its page sits when settled and how it is drawn for given animation values, and the host applies
 * both. The popup's pageRect() stores the side it chose for transform() to read, so the rectangle
 * has to be asked for first. The bottom sheet wraps its page in a frame that turns mouse drags
 * into animation values through beginDrag(), dragBy() and endDrag(), in that order.
 */
#include "engine/ui/routes.h"

#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <deque>

namespace orlimar::engine {

namespace {

using std::chrono::milliseconds;

// The route curve of dialogs and popups: ease-out-cubic in, ease-in-cubic out.
double routeCurve(const TransitionValues& v) {
  // On the way out the value itself falls from 1 to 0, so ease-in read backwards changes quickly
  // at first and slowly near the end.
  return (v.primaryReverse ? curves::easeInCubic() : curves::easeOutCubic()).transform(v.primary);
}

milliseconds unlessReduced(milliseconds d) { return reduceMotion() ? milliseconds(0) : d; }

QRect centredIn(const QRect& area, const QSize& size, bool bottom) {
  // Top plus height is used because QRect::bottom() lies one pixel short of the edge. In an area
  // of 800 x 600 at the origin, a size of 301 x 200 lands at (249, 200), or at (249, 400) with
  // bottom set.
  const int x = area.left() + (area.width() - size.width()) / 2;
  const int y = bottom ? area.top() + area.height() - size.height() : area.top() + (area.height() - size.height()) / 2;
  return {QPoint(x, y), size};
}

}  // namespace

// ---- Pages ------------------------------------------------------------------

PageTransform slidePageTransition(const TransitionValues& v) {
  PageTransform t;
  if (v.reduceMotion) return t;
  const double width = v.pageSize.width();
  const Curve& primary = curves::fastEaseInToSlowEaseOut();
  const double p = v.primaryReverse ? primary.flipped().transform(v.primary) : primary.transform(v.primary);
  const double s = (v.secondaryReverse ? curves::easeInToLinear() : curves::linearToEaseOut()).transform(v.secondary);
  // Two motions add up: the page's own entry from the right, and a shift of a third of its width
  // to the left as a page covers it. For a width of 900, p = 0 gives 900, p = 1 with s = 0 gives
  // 0, and p = 1 with s = 1 gives -300.
  t.offset.setX(width * (1.0 - p) - width / 3.0 * s);
  // The strength is not taken back once the page has settled; the host draws no shadow then, as a
  // page at its left edge leaves no room for one.
  t.edgeShadow = curves::linearToEaseOut().transform(v.primary);
  return t;
}

PageRoute::PageRoute(QWidget* page, PageRouteOptions options) : Route(page), options_(std::move(options)) {
  if (!options_.name.isEmpty()) setObjectName(options_.name);
}

bool PageRoute::canTransitionTo(const Route& next) const {
  // The page moves along only under another opaque page route; beneath a dialog, popup or sheet it
  // stays where it is.
  return dynamic_cast<const PageRoute*>(&next) && next.opaque();
}

PageTransform PageRoute::transform(const TransitionValues& values) const {
  return options_.transition ? options_.transition(values) : slidePageTransition(values);
}

void PageRoute::paintBehindPage(QPainter& painter, const QRect& pageRect) const {
  // A page is opaque whether or not it fills its own background.
  if (QWidget* p = page()) painter.fillRect(pageRect, p->palette().color(QPalette::Window));
}

std::unique_ptr<PageRoute> makePageRoute(QWidget* page, PageRouteOptions options) {
  return std::make_unique<PageRoute>(page, std::move(options));
}

std::unique_ptr<PageRoute> fadeThrough(QWidget* page, bool edgeOnly) {
  // Only edgeOnly is set. The transition keeps its default, and while that is empty
  // PageRoute::transform() uses the slide.
  PageRouteOptions options;
  options.edgeOnly = edgeOnly;
  return makePageRoute(page, std::move(options));
}

// ---- Dialogs ----------------------------------------------------------------

PageTransform dialogTransition(const TransitionValues& v, bool fromBottom) {
  PageTransform t;
  if (v.reduceMotion) return t;
  t.opacity = routeCurve(v);
  // Movement follows ease-out in both directions, while the opacity switches curve on the way out.
  // For a page 400 px high, e = 0.5 puts it 60 px below its place with fromBottom, or else scales
  // it to 0.985.
  const double e = curves::easeOutCubic().transform(std::clamp(v.primary, 0.0, 1.0));
  if (fromBottom)
    t.offset.setY((1.0 - e) * 0.3 * v.pageSize.height());
  else
    t.scale = 0.97 + 0.03 * e;
  return t;
}

DialogRoute::DialogRoute(QWidget* content, DialogRouteOptions options) : Route(content), options_(std::move(options)) {
  if (!options_.name.isEmpty()) setObjectName(options_.name);
}

milliseconds DialogRoute::transitionDuration() const { return unlessReduced(options_.duration); }

QRect DialogRoute::pageRect(const QRect& area) const {
  return centredIn(area, fittedSize(frame(), area.size()), options_.fromBottom);
}

PageTransform DialogRoute::transform(const TransitionValues& values) const {
  return dialogTransition(values, options_.fromBottom);
}

std::unique_ptr<DialogRoute> makeDialogRoute(QWidget* content, DialogRouteOptions options) {
  return std::make_unique<DialogRoute>(content, std::move(options));
}

// ---- Popups -----------------------------------------------------------------

PopupPlacement placePopup(const QRect& area, const QRect& anchor, const QSize& preferred, bool alignRight) {
  const int areaTop = area.top();
  const int areaLeft = area.left();
  const int areaBottom = area.top() + area.height();
  const int areaRight = area.left() + area.width();
  const int anchorBottom = anchor.top() + anchor.height();
  const int anchorRight = anchor.left() + anchor.width();

  const int spaceBelow = areaBottom - anchorBottom;
  const int spaceAbove = anchor.top() - areaTop;
  // The roomier side wins whatever height is preferred, and a tie goes above. In an area 600 px
  // high with an anchor from 100 to 140, there are 460 px below and 100 above, so the popup opens
  // below.
  const bool below = spaceBelow > spaceAbove;

  const int maxWidth = std::max(0, area.width() - 16);
  const int upper = areaTop + 8;
  // Keeps the clamp range valid in an area less than 16 px high, where the height then comes out
  // as 0.
  const int lower = std::max(areaBottom - 8, upper);
  const int edge = std::clamp(below ? anchorBottom + 6 : anchor.top() - 6, upper, lower);
  // What remains between the 6 px gap at the anchor and the 8 px margin of the area: for the
  // anchor from 100 to 140 in 600 px, 592 - 146 = 446.
  const int maxHeight = std::max(0, below ? lower - edge : edge - upper);

  const int width = std::clamp(preferred.width(), 0, maxWidth);
  const int height = std::clamp(preferred.height(), 0, maxHeight);

  int x = alignRight ? anchorRight - width : anchor.left();
  // The far edge is applied first and the near one last, so the left margin holds if both cannot.
  // With an area 800 px wide, an anchor at 700 and a width of 200, x becomes 592.
  x = std::min(x, areaRight - 8 - width);
  x = std::max(x, areaLeft + 8);
  int y = below ? anchorBottom + 6 : anchor.top() - 6 - height;
  y = std::min(y, areaBottom - 8 - height);
  y = std::max(y, areaTop + 8);
  return {QRect(x, y, width, height), below};
}

PopupRoute::PopupRoute(QWidget* content, PopupRouteOptions options) : Route(content), options_(std::move(options)) {
  if (!options_.name.isEmpty()) setObjectName(options_.name);
}

milliseconds PopupRoute::transitionDuration() const { return unlessReduced(options_.duration); }

QRect PopupRoute::pageRect(const QRect& area) const {
  QRect anchor = options_.anchor;
  // Asked again at each layout, so the popup can follow an anchor that moves; without an answer
  // the stored anchor is used.
  if (options_.anchorGetter)
    if (auto live = options_.anchorGetter()) anchor = *live;
  const QWidget* content = frame();
  // The preferred width first (within the popup's limits), then the height
  // for that width.
  const int maxWidth = std::min(options_.maxWidth, std::max(0, area.width() - 16));
  QSize preferred = fittedSize(content, QSize(maxWidth, area.height()));
  // The minimum gives way to the room there is: with a minimum of 200 and an area 180 px wide, the
  // limit is at most 164, and so is the width. Since the width may have changed here, the height
  // is asked for again below.
  preferred.setWidth(std::clamp(preferred.width(), std::min(options_.minWidth, maxWidth), maxWidth));
  if (content && content->hasHeightForWidth()) preferred.setHeight(content->heightForWidth(preferred.width()));
  const PopupPlacement placement = placePopup(area, anchor, preferred, options_.alignRight);
  below_ = placement.below;
  return placement.rect;
}

PageTransform PopupRoute::transform(const TransitionValues& values) const {
  PageTransform t;
  if (values.reduceMotion) return t;
  const double c = routeCurve(values);
  t.opacity = c;
  t.scale = 0.92 + 0.08 * c;
  // Grows from the corner next to the anchor: the top left for a left-aligned popup below it, the
  // bottom right for a right-aligned one above it.
  t.scaleOrigin = QPointF(options_.alignRight ? 1.0 : 0.0, below_ ? 0.0 : 1.0);
  return t;
}

std::unique_ptr<PopupRoute> makePopupRoute(QWidget* content, PopupRouteOptions options) {
  return std::make_unique<PopupRoute>(content, std::move(options));
}

// ---- Bottom sheets -----------------------------------------------------------

namespace {

constexpr int kHandleArea = 48;
constexpr QSize kHandleSize(32, 4);

// The sheet's surface: rounded top corners, an optional drag handle, the
// page below it. Presses that the page leaves alone start a drag.
class SheetFrame : public QWidget {
 public:
  SheetFrame(BottomSheetRoute* route, QWidget* page) : route_(route) {
    // Reads the route's options while the route is still being constructed, so they must be set
    // before the frame is made.
    const auto& o = route->options();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, o.showDragHandle ? kHandleArea : 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(page);
    // Route's constructor may have hidden the page explicitly, and such a child would stay hidden
    // when the frame is shown.
    page->show();
    setObjectName(QStringLiteral("bottomSheetFrame"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!route_) return;
    const auto& o = route_->options();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    // Limited to half the shorter side so the corners cannot overlap: a sheet 20 px high gets at
    // most 10.
    const qreal radius = std::min<qreal>(o.cornerRadius, std::min(r.width(), r.height()) / 2);
    QPainterPath path;
    path.moveTo(r.bottomLeft());
    path.lineTo(r.left(), r.top() + radius);
    path.quadTo(r.topLeft(), QPointF(r.left() + radius, r.top()));
    path.lineTo(r.right() - radius, r.top());
    path.quadTo(r.topRight(), QPointF(r.right(), r.top() + radius));
    path.lineTo(r.bottomRight());
    path.closeSubpath();
    const QColor fill = o.backgroundColor.isValid() ? o.backgroundColor : palette().color(QPalette::Window);
    painter.fillPath(path, fill);
    if (o.showDragHandle) {
      QColor handle = o.dragHandleColor;
      if (!handle.isValid()) {
        handle = palette().color(QPalette::WindowText);
        handle.setAlphaF(0.4f);
      }
      // Centred in the strip that the layout's top margin keeps free, so the bar starts 22 px
      // below the sheet's top.
      const QRectF bar((width() - kHandleSize.width()) / 2.0, (kHandleArea - kHandleSize.height()) / 2.0,
                       kHandleSize.width(), kHandleSize.height());
      painter.setPen(Qt::NoPen);
      painter.setBrush(handle);
      painter.drawRoundedRect(bar, 2, 2);
    }
  }

  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    if (!route_ || event->button() != Qt::LeftButton || !route_->options().enableDrag || !route_->isCurrent()) return;
    dragging_ = true;
    // Global coordinates are needed because the frame moves with the drag; a local position would
    // shift along with it.
    lastY_ = event->globalPosition().y();
    samples_.clear();
    samples_.push_back({event->timestamp(), lastY_});
    route_->beginDrag();
  }

  void mouseMoveEvent(QMouseEvent* event) override {
    event->accept();
    if (!dragging_ || !route_) return;
    const double y = event->globalPosition().y();
    route_->dragBy(y - lastY_);
    lastY_ = y;
    samples_.push_back({event->timestamp(), y});
    while (samples_.size() > 20) samples_.pop_front();
  }

  void mouseReleaseEvent(QMouseEvent* event) override {
    event->accept();
    if (!dragging_) return;
    dragging_ = false;
    if (route_) route_->endDrag(velocityAt(event->timestamp()));
  }

 private:
  struct Sample {
    quint64 time;
    double y;
  };

  // Downward speed in px/s over the last 100 ms; zero when the pointer
  // rested for more than 40 ms before the release.
  double velocityAt(quint64 releaseTime) const {
    if (samples_.size() < 2) return 0.0;
    const Sample& last = samples_.back();
    if (releaseTime > last.time + 40) return 0.0;
    // Walks back to the oldest sample within 100 ms of the last. With y = 100, 160 and 240 at 0,
    // 50 and 120 ms, the first is too old, so the speed is 80 px in 70 ms, about 1143 px/s.
    const Sample* first = &last;
    for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
      if (last.time - it->time > 100) break;
      first = &*it;
    }
    // Samples that share one timestamp give no time span to divide by.
    if (last.time <= first->time) return 0.0;
    return (last.y - first->y) * 1000.0 / static_cast<double>(last.time - first->time);
  }

  QPointer<BottomSheetRoute> route_;
  bool dragging_ = false;
  double lastY_ = 0.0;
  std::deque<Sample> samples_;
};

}  // namespace

BottomSheetRoute::BottomSheetRoute(QWidget* content, BottomSheetRouteOptions options)
    : Route(content), options_(std::move(options)) {
  if (!options_.name.isEmpty()) setObjectName(options_.name);
  // Has to follow the options, which the frame's constructor reads. The frame takes the content as
  // its child, and the route then owns the frame.
  adoptFrame(new SheetFrame(this, content));
}

milliseconds BottomSheetRoute::transitionDuration() const { return unlessReduced(options_.enterDuration); }

milliseconds BottomSheetRoute::reverseTransitionDuration() const { return unlessReduced(options_.exitDuration); }

QRect BottomSheetRoute::pageRect(const QRect& area) const {
  const int width = std::min(area.width(), options_.maxWidth);
  // Unless the sheet is scroll controlled, it gets at most 9/16 of the height, for example 450 of
  // 800.
  const int maxHeight = options_.scrollControlled ? area.height() : area.height() * 9 / 16;
  QSize size = fittedSize(frame(), QSize(width, maxHeight));
  // The sheet takes the full allowed width even when its hint is narrower, so a height that
  // depends on the width is worked out again.
  size.setWidth(width);
  if (const QWidget* f = frame(); f && f->hasHeightForWidth())
    size.setHeight(std::clamp(f->heightForWidth(width), 0, maxHeight));
  return centredIn(area, size, true);
}

PageTransform BottomSheetRoute::transform(const TransitionValues& values) const {
  PageTransform t;
  // A drag needs the plain value so that the sheet follows the pointer one to one. endDrag()
  // leaves dragged_ set, so the closing or reopening run goes on from the same place without a
  // jump to the curve.
  const double v = dragged_ || values.reduceMotion ? values.primary : curves::decelerate().transform(values.primary);
  t.offset.setY(values.pageSize.height() * (1.0 - std::clamp(v, 0.0, 1.0)));
  return t;
}

void BottomSheetRoute::beginDrag() {
  dragging_ = true;
  dragged_ = true;
  // A transition still running would otherwise keep changing the value against the pointer.
  mutableAnimation().stop();
}

void BottomSheetRoute::dragBy(double dy) {
  if (!dragging_ || !frame()) return;
  const double height = std::max(1, frame()->height());
  // Dragging down lowers the value: 30 px on a sheet 300 px high takes off 0.1, which transform()
  // turns back into 30 px. The height is at least 1 to keep the division valid.
  mutableAnimation().setValue(animation().value() - dy / height);
}

void BottomSheetRoute::endDrag(double velocity) {
  if (!dragging_) return;
  dragging_ = false;
  // The speed counts downwards only, so an upward fling never closes the sheet by itself, but a
  // sheet released below the threshold closes whatever its speed.
  const bool close = velocity > kFlingVelocity || animation().value() < kCloseThreshold;
  // This is pop(), not maybePop(), so pop guards are not asked. If the route is not current or
  // pop() returns false, the sheet runs back to fully open.
  if (close && isCurrent() && navigator()->pop()) return;
  mutableAnimation().forward(transitionDuration());
}

std::unique_ptr<BottomSheetRoute> makeBottomSheetRoute(QWidget* content, BottomSheetRouteOptions options) {
  return std::make_unique<BottomSheetRoute>(content, std::move(options));
}

}  // namespace orlimar::engine
