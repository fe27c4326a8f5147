/*
 * Turns pinches, trackpad gestures, keys and taps into changes of the grid's column level, keeping
 * the item at the focal point in place. A zoom first shows the current grid scaled and animates it
 * in zoomToLevel and tick; then commitZoom stores the level and lays the grid out anew at scale 1.
 * Blank lead cells shift the items towards the focal column, and later steps remove those cells
 * again. The generation gen_ voids steps of an outdated zoom, and programmaticJump_ separates the
 * zoom's own scrolling from the user's. LevelZoomHost connects this to a gallery level.
 */
#include "gallery/gallery_zoom.h"

#include "engine/async/spawn.h"
#include "engine/gestures/scale.h"
#include "engine/ui/motion.h"
#include "gallery/gallery_grid.h"
#include "gallery/gallery_screen.h"
#include "settings/settings.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTouchEvent>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace orlimar {

namespace {

constexpr int kMaxLevel = 4;

int columnsOfLevel(int level) { return GalleryGridGeometry::columnsForLevel(level); }

// The first level with at least `columns` columns (the densest when none).
int firstLevelWithAtLeast(double columns) {
  for (int level = 0; level <= kMaxLevel; ++level)
    if (columnsOfLevel(level) >= columns) return level;
  return kMaxLevel;
}

double distance(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

const engine::Curve& easeOut() {
  static const engine::Curve curve = engine::Curve::cubic(0.0, 0.0, 0.58, 1.0);
  return curve;
}

}  // namespace

int galleryNearestLevel(double columns) {
  int best = 0;
  for (int level = 1; level <= kMaxLevel; ++level)
    if (std::abs(columnsOfLevel(level) - columns) < std::abs(columnsOfLevel(best) - columns)) best = level;
  return best;
}

// Chooses the level to settle on when a pinch ends. A change under about 8 percent springs back to
// the start; a larger one moves at least one level in the direction of the pinch, even if the
// start level is still the nearest, unless the range ends there. Were the start level to have 10
// columns, 10.5 gives r = 1.05 and stays, while 11 gives 1.1 and moves to a denser level.
int gallerySnapLevel(int startLevel, double columns) {
  const double sc = columnsOfLevel(startLevel);
  if (!(sc > 0) || !(columns > 0)) return galleryNearestLevel(columns);
  const double r = columns / sc;
  if (r > 1 / 1.08 && r < 1.08) return startLevel;
  int n = galleryNearestLevel(columns);
  if (columns > sc && n <= startLevel) n = startLevel + 1;
  if (columns < sc && n >= startLevel) n = startLevel - 1;
  return std::clamp(n, 0, kMaxLevel);
}

GalleryZoom::GalleryZoom(GalleryGridView& grid, GalleryZoomHost& host, engine::Clock& clock)
    : grid_(grid),
      host_(host),
      clock_(clock),
      commitDebounce_(kCommitDelay, clock),
      anchorWarmDebounce_(kAnchorWarmDelay, clock),
      pinRestoreDebounce_(kPinRestoreDelay, clock) {
  // Scroll changes the zoom did not make itself are the user's.
  connect(grid_.verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { userScrolled(); });
}

GalleryZoom::~GalleryZoom() {
  disposed_ = true;
  // The recognizer's parent is the viewport, which can outlive the zoom, and its callbacks capture
  // this; so it has to go here.
  delete recognizer_.data();
}

void GalleryZoom::attach() {
  QWidget* viewport = grid_.viewport();
  viewport->setAttribute(Qt::WA_AcceptTouchEvents);
  viewport->installEventFilter(this);
  grid_.installEventFilter(this);
  recognizer_ = new engine::ScaleRecognizer(viewport);
  recognizer_->onPinchUpdate = [this](double scale, QPointF focal) { trackpadUpdate(scale, focal); };
  recognizer_->onPinchEnd = [this] { trackpadEnd(); };
  recognizer_->onStep = [this](int steps, QPointF at) { zoomBy(steps, at); };
}

// ---- helpers ---------------------------------------------------------------------------------------------

int GalleryZoom::columnsOf(int level) const { return columnsOfLevel(level); }

double GalleryZoom::viewportHeight() const { return grid_.viewport()->height(); }

QSizeF GalleryZoom::areaSize() const { return grid_.viewport()->size(); }

QPointF GalleryZoom::fractionOf(QPointF position) const {
  const QSizeF size = areaSize();
  // An empty viewport would mean dividing by zero, so the centre is used. Otherwise x = 300 in a
  // width of 400 gives 0.75, and x = 500 is clamped to 1.
  if (size.isEmpty()) return {0.5, 0.5};
  return {std::clamp(position.x() / size.width(), 0.0, 1.0), std::clamp(position.y() / size.height(), 0.0, 1.0)};
}

// Runs a step later, provided the zoom is still alive and mounted. abandon() does not cancel these
// steps, so those that belong to one zoom must check gen_ or inPinch_ themselves. Finished timers
// are swept out on each call.
void GalleryZoom::after(std::chrono::milliseconds delay, std::function<void()> step) {
  steps_.erase(std::remove_if(steps_.begin(), steps_.end(), [](const engine::TimerHandle& t) { return !t.isActive(); }),
               steps_.end());
  steps_.push_back(clock_.singleShot(delay, [this, step = std::move(step)] {
    if (!disposed_ && host_.zoomMounted()) step();
  }));
}

void GalleryZoom::jumpTo(double offset) {
  // valueChanged is emitted within setValue, so the flag must be up during the call. Restoring the
  // old value rather than false keeps an enclosing programmatic section intact.
  const bool was = std::exchange(programmaticJump_, true);
  grid_.verticalScrollBar()->setValue(int(std::lround(offset)));
  programmaticJump_ = was;
}

void GalleryZoom::applyDisplay() { grid_.setZoomDisplay(scale_, focal_); }

// Changes of the grid's layout that may move the scroll position are not the user's scrolling.
template<typename Fn>
static void quietly(bool& flag, Fn&& fn) {
  const bool was = std::exchange(flag, true);
  fn();
  flag = was;
}

// ---- zoom levels -------------------------------------------------------------------------------------------

void GalleryZoom::zoomToLevel(int level, std::optional<QString> id, double fx, double fy) {
  commitDebounce_.cancel();
  pendingCommit_ = nullptr;
  const int current = host_.storedLevel();
  const int target = std::clamp(level, 0, kMaxLevel);
  targetLevel_ = target;
  fromScale_ = scale_;
  toScale_ = double(columnsOf(current)) / double(columnsOf(target));
  focal_ = QPointF(std::clamp(fx, 0.0, 1.0), std::clamp(fy, 0.0, 1.0));
  const engine::Gen::Token gen = gen_.next();
  if (target != current && id) {
    const qint64 index = host_.indexOfItem(*id);
    if (index >= 0) {
      anchorWarmDebounce_.run([this, index] {
        if (!disposed_ && host_.zoomMounted() && !inPinch_) host_.warmFromAnchor(index, grid_.layout().columns());
      });
    }
  }
  beginGridPinch();
  onCompleted_ = [this, gen, target, id, fx, fy] { animationCompleted(gen, target, id, fx, fy); };
  if (engine::reduceMotion()) {
    // No animation: the new level follows at once.
    ticker_.cancel();
    scale_ = toScale_;
    applyDisplay();
    std::exchange(onCompleted_, nullptr)();
    return;
  }
  startedAt_ = clock_.now();
  ticker_ = clock_.periodic(kFrame, [this] { tick(); });
  host_.zoomStateChanged();
}

void GalleryZoom::tick() {
  const double t = std::clamp(double((clock_.now() - startedAt_).count()) / double(kAnimation.count()), 0.0, 1.0);
  scale_ = fromScale_ + (toScale_ - fromScale_) * easeOut().transform(t);
  applyDisplay();
  if (t < 1) return;
  ticker_.cancel();
  // Taken out before it is called, so that a zoom started from inside the callback can set its own
  // without losing it.
  if (auto done = std::exchange(onCompleted_, nullptr)) done();
}

// The end of the animation prepares the commit but does not always carry it out. While fingers are
// down or a trackpad pinch goes on it stays pending, and finishGridPinch later runs or replaces
// it.
void GalleryZoom::animationCompleted(engine::Gen::Token gen, int target, std::optional<QString> id, double fx,
                                     double fy) {
  host_.zoomStateChanged();
  if (disposed_ || !host_.zoomMounted() || !gen_.isCurrent(gen)) return;
  // commitZoom expects fy before fx, the reverse of the order used here.
  pendingCommit_ = [this, gen, target, id, fx, fy] { commitZoom(gen, target, id, fy, fx); };
  if (!pointers_.empty() || trackpadZooming_) return;
  if (engine::reduceMotion())
    commitPendingWhenIdle();
  else
    commitDebounce_.run([this] { commitPendingWhenIdle(); });
}

void GalleryZoom::commitPendingWhenIdle() {
  if (disposed_ || !host_.zoomMounted() || !pointers_.empty() || trackpadZooming_) return;
  if (auto commit = std::exchange(pendingCommit_, nullptr)) commit();
}

// Replaces the scaled picture by a real layout of the target level. The order matters: the lead is
// computed for the new column count first, then pad, stored level and grid level change together
// while scroll changes are ignored, and the scale returns to 1 before the item is anchored. If a
// pinch has already stored this level, just the scale and the anchoring remain.
void GalleryZoom::commitZoom(engine::Gen::Token gen, int level, std::optional<QString> id, double fy, double fx) {
  if (disposed_ || !host_.zoomMounted() || !gen_.isCurrent(gen)) return;
  targetLevel_.reset();
  if (level != host_.storedLevel()) {
    const qint64 index = id ? host_.indexOfItem(*id) : -1;
    const qint64 lead = grid_.layoutFor(columnsOf(level)).leadFor(index, fx, fy, viewportHeight()).first;
    quietly(programmaticJump_, [&] {
      grid_.setLeadPad(GalleryLeadPad{lead, index});
      host_.storeLevel(level);
      grid_.setGridLevel(level);
    });
    if (index >= 0) host_.warmFromAnchor(index, columnsOf(level));
  }
  scale_ = 1;
  anchorWarmDebounce_.cancel();
  applyDisplay();
  if (inPinch_) endGridPinchDisplay();
  if (id) anchorFocalItem(*id, fy, columnsOf(level));
  finishZoomLayout(gen);
}

// Removes surplus lead cells once the scrolling has calmed. anchorFocalItem needs about two frames
// for its second jump and its refinement, hence the wait; a new zoom or pinch in the meantime
// stops the chain.
void GalleryZoom::finishZoomLayout(engine::Gen::Token gen) {
  const auto settled = [this, gen] { return gen_.isCurrent(gen) && !inPinch_; };
  after(2 * kFrame, [this, settled, gen] {
    if (!settled()) return;
    settleLeadRows(gen, [this, settled] {
      after(kFrame, [this, settled] {
        if (settled()) verifyLeadHidden();
      });
    });
  });
}

void GalleryZoom::beginGridPinch() {
  if (inPinch_) return;
  host_.pinchStarted();
  pinRestoreDebounce_.cancel();
  inPinch_ = true;
  host_.zoomStateChanged();
}

void GalleryZoom::endGridPinchDisplay() {
  inPinch_ = false;
  host_.zoomStateChanged();
  restoreThumbPinsAfterPinch();
}

// Waits for a quiet period and then one more frame, and tests the conditions both times, since a
// new pinch or a fling may begin in between.
void GalleryZoom::restoreThumbPinsAfterPinch() {
  pinRestoreDebounce_.run([this] {
    const auto ok = [this] { return !disposed_ && host_.zoomMounted() && !inPinch_ && !host_.zoomFlinging(); };
    if (!ok()) return;
    after(kFrame, [this, ok] {
      if (ok()) host_.restoreThumbPins();
    });
  });
}

void GalleryZoom::zoomBy(int steps, std::optional<QPointF> at) {
  if (steps == 0 || host_.zoomListView()) return;
  // Steps add up during a running zoom: with level 3 stored and 2 as target, another step in leads
  // to 1. Positive steps lower the level, which means fewer columns.
  const int base = targetLevel_.value_or(host_.storedLevel());
  const int level = std::clamp(base - steps, 0, kMaxLevel);
  if (level == base) return;
  const QPointF position = at.value_or(QPointF(areaSize().width() / 2, areaSize().height() / 2));
  const QPointF f = fractionOf(position);
  auto id = hitTestItem(position);
  if (!id) id = focalItemId(f);
  zoomToLevel(level, id, f.x(), f.y());
}

void GalleryZoom::zoomInAt(QPointF position) {
  if (host_.zoomListView() || host_.storedLevel() <= 2) return;
  if (!areaSize().isEmpty()) focal_ = fractionOf(position);
  auto id = hitTestItem(position);
  if (!id) id = focalItemId();
  zoomToLevel(host_.storedLevel() - 1, id, focal_.x(), focal_.y());
}

// Adopts a level set elsewhere. The centre item must be looked up before setGridLevel, because the
// layout it is found in is replaced there. If the grid already has the level, as after a commit,
// nothing moves.
void GalleryZoom::followLevel(int level) {
  if (level == grid_.gridLevel()) return;
  std::optional<QString> id;
  if (grid_.hasLayout() && !inPinch_) id = focalItemId(QPointF(0.5, 0.5));
  quietly(programmaticJump_, [&] { grid_.setGridLevel(level); });
  if (id) anchorFocalItem(*id, 0.5);
}

// Drops the zoom without committing it: a level that a pinch has already stored stays, a pending
// target is lost. Whether a pinch was active is worked out first, because the fields it rests on
// are cleared next. The thumbnail pins are not restored here but in resumed().
void GalleryZoom::abandon() {
  const bool wasPinch = !pointers_.empty() || trackpadZooming_ || pinchStartDistance_ || pinchStartColumns_ || inPinch_;
  pointers_.clear();
  clearTapCandidate();
  plainTap_.reset();
  trackpadZooming_ = false;
  pinchStartDistance_.reset();
  pinchStartColumns_.reset();
  focalId_.reset();
  ticker_.cancel();
  onCompleted_ = nullptr;
  settleTicker_.cancel();
  programmaticJump_ = false;
  gen_.next();
  commitDebounce_.cancel();
  anchorWarmDebounce_.cancel();
  pendingCommit_ = nullptr;
  targetLevel_.reset();
  scale_ = 1;
  applyDisplay();
  if (wasPinch) restorePinsOnResume_ = true;
  inPinch_ = false;
  host_.zoomStateChanged();
}

void GalleryZoom::resumed() {
  if (std::exchange(restorePinsOnResume_, false)) restoreThumbPinsAfterPinch();
}

// ---- anchoring and the lead pad ---------------------------------------------------------------------------

std::optional<QString> GalleryZoom::hitTestItem(QPointF position) {
  // The grid may be drawn scaled, so the point is mapped back before the layout is asked.
  const auto index = grid_.itemAtViewport(grid_.unscaledViewportPoint(position));
  if (!index) return std::nullopt;
  return host_.itemIdAt(*index);
}

std::optional<QString> GalleryZoom::focalItemId(std::optional<QPointF> focal) {
  const GalleryGridLayout& layout = grid_.layout();
  const QPointF f = focal.value_or(focal_);
  const qint64 count = layout.count();
  if (!grid_.hasLayout() || layout.pitch() <= 0 || count == 0) return std::nullopt;
  const double vh = viewportHeight();
  if (const auto index = grid_.itemAtViewport(QPointF(layout.width() * f.x(), vh * f.y())))
    return host_.itemIdAt(*index);
  // Between tiles (a header, a gap): an estimate that ignores the sections.
  const qint64 row = qint64(std::floor((grid_.scrollOffset() + f.y() * vh - 2) / layout.pitch()));
  const qint64 column = qint64(std::floor(f.x() * layout.columns()));
  // Lead cells take up places before the first item and are subtracted. With 5 columns, pitch 100,
  // scroll offset 302, a focal height of 400 pixels, f.x = 0.5 and 3 lead cells, the row is (302 +
  // 400 - 2) / 100 = 7, the column 2 and the index 35 + 2 - 3 = 34.
  const qint64 index = std::clamp<qint64>(row * layout.columns() + column - layout.leadPad().count, 0, count - 1);
  return host_.itemIdAt(index);
}

void GalleryZoom::setFocalToItem(const QString& id) {
  const auto rect = grid_.layout().itemRect(host_.indexOfItem(id));
  const QSizeF size = areaSize();
  if (!rect || size.isEmpty()) return;
  const QPointF centre = rect->center() - QPointF(0, grid_.scrollOffset());
  focal_ = fractionOf(centre);
}

// Brings an item to the height fy in up to three passes: a jump at once, the same jump a frame
// later and refineAnchor after another frame. The repeat is needed because the scroll bar clamps
// to its present range, which may still be that of the old layout. The index is looked up anew
// each time, as the catalogue can change between frames.
void GalleryZoom::anchorFocalItem(const QString& id, double fy, std::optional<int> columns) {
  if (!grid_.hasLayout() || host_.indexOfItem(id) < 0) return;
  const int m = columns.value_or(grid_.layout().columns());
  const auto coarseJump = [this, id, fy, m] {
    const qint64 index = host_.indexOfItem(id);
    if (index < 0 || !grid_.hasLayout()) return;
    const GalleryGridLayout layout = grid_.layoutFor(m);
    const auto offset = layout.focalOffsetFor(index, fy, viewportHeight());
    if (!offset) return;
    // The extent of the old layout may still be in force.
    const double limit = std::max(grid_.maxScrollOffset(), layout.estimatedMaxExtent(viewportHeight()));
    jumpTo(std::clamp(*offset, 0.0, limit));
  };
  coarseJump();
  after(kFrame, [this, coarseJump, id, fy] {
    coarseJump();
    after(kFrame, [this, id, fy] { refineAnchor(id, fy); });
  });
}

void GalleryZoom::refineAnchor(const QString& id, double fy) {
  if (!grid_.hasLayout()) return;
  const auto rect = grid_.layout().itemRect(host_.indexOfItem(id));
  if (!rect) return;
  const double vh = viewportHeight();
  const double k = scale_ > 0 ? scale_ : 1;
  // Where the tile's centre shows now, the display scale about the focal point applied.
  const double pivot = focal_.y() * vh;
  const double shown = pivot + (rect->center().y() - grid_.scrollOffset() - pivot) * k;
  const double line = std::clamp(fy, 0.0, 1.0) * vh;
  // With a viewport height of 800, focal y and fy at 0.5, scale 1.5, offset 1000 and a tile centre
  // at 1500, the tile shows at 400 + 100 * 1.5 = 550. It is 150 too low, so the offset grows by
  // 150 / 1.5 = 100 and the tile lands at 400.
  jumpTo(std::clamp(grid_.scrollOffset() + (shown - line) / k, 0.0, grid_.maxScrollOffset()));
}

// Removes whole lead rows, which do not affect the column of any item, and scrolls back by their
// height so that the picture stays still. 13 cells in 5 columns are 2 rows and a rest of 3; with a
// pitch of 80 an offset of 500 becomes 340. done also runs when there was nothing to remove, but
// not if another zoom has overtaken this one.
void GalleryZoom::settleLeadRows(engine::Gen::Token gen, std::function<void()> done) {
  const GalleryGridLayout& layout = grid_.layout();
  const GalleryLeadPad lead = layout.leadPad();
  const qint64 m = layout.columns();
  if (m < 1 || lead.count < m || !grid_.hasLayout()) {
    done();
    return;
  }
  const qint64 rows = lead.count / m;
  const qint64 rest = lead.count % m;
  const double q = layout.pitch();
  const auto finish = [this, gen, lead, rows, rest, q, done] {
    settleTicker_.cancel();
    programmaticJump_ = false;
    if (disposed_ || !host_.zoomMounted() || inPinch_ || !gen_.isCurrent(gen)) return;
    const double target = std::max(0.0, grid_.scrollOffset() - double(rows) * q);
    quietly(programmaticJump_, [&] { grid_.setLeadPad(GalleryLeadPad{rest, lead.index}); });
    jumpTo(target);
    done();
  };
  const double from = grid_.scrollOffset();
  if (from - double(rows) * q >= 0) {
    finish();
    return;
  }
  // The viewport still shows some of the whole lead rows: scroll them out first.
  const double to = double(rows) * q;
  // With 2 rows of pitch 80, an offset of 100 would have to become -60. The view therefore glides
  // to 160 first, where the rows are out of sight, and finish then lands at 0.
  const std::chrono::milliseconds start = clock_.now();
  // The flag stays up between ticks so that the glide is not taken for the user's scrolling;
  // finish lowers it.
  programmaticJump_ = true;
  settleTicker_ = clock_.periodic(kFrame, [this, from, to, start, finish] {
    const double t = std::clamp(double((clock_.now() - start).count()) / double(kLeadSettle.count()), 0.0, 1.0);
    programmaticJump_ = true;
    grid_.verticalScrollBar()->setValue(
        int(std::lround(from + (to - from) * engine::curves::easeOutCubic().transform(t))));
    if (t >= 1) finish();
  });
}

void GalleryZoom::verifyLeadHidden() {
  const GalleryGridLayout& layout = grid_.layout();
  const GalleryLeadPad lead = layout.leadPad();
  if (lead.count <= 0 || layout.columns() < 1) return;
  if (lead.index < 0 || lead.index >= layout.count()) {
    clearLeadPad();
    return;
  }
  const qint64 first = layout.grouped() ? layout.groupStartOf(lead.index) : 0;
  if (!host_.itemIdAt(first)) return;
  const auto rect = layout.itemRect(first);
  if (!rect) return;
  // The remaining lead cells would show as a gap beside that tile.
  if (rect->translated(0, -grid_.scrollOffset()).intersects(QRectF(QPointF(0, 0), areaSize()))) clearLeadPad();
}

void GalleryZoom::clearLeadPad() {
  const GalleryGridLayout& layout = grid_.layout();
  const qint64 m = layout.columns();
  const qint64 rows = m >= 1 ? layout.leadPad().count / m : 0;
  const double shift = double(rows) * layout.pitch();
  // Read before the pad goes, since the change of layout may move the scroll bar.
  const double remembered = grid_.scrollOffset();
  quietly(programmaticJump_, [&] { grid_.setLeadPad(GalleryLeadPad{}); });
  if (shift > 0) jumpTo(std::max(0.0, remembered - shift));
}

void GalleryZoom::userScrolled() {
  if (programmaticJump_ || disposed_) return;
  anchorWarmDebounce_.cancel();
  if (inPinch_) return;
  const GalleryGridLayout& layout = grid_.layout();
  const GalleryLeadPad lead = layout.leadPad();
  const qint64 m = layout.columns();
  if (lead.count == 0 || m < 1 || layout.pitch() <= 0) return;
  if (layout.leadBottomY(lead.index, lead.count) <= grid_.scrollOffset()) return;
  // Lead rows at or below the top of the viewport: the partial row goes, whole rows stay.
  if (lead.count / m > 0) {
    // 13 cells in 5 columns become 10, which closes the gap beside the first tile.
    if (lead.count % m != 0)
      quietly(programmaticJump_, [&] { grid_.setLeadPad(GalleryLeadPad{m * (lead.count / m), lead.index}); });
    return;
  }
  clearLeadPad();
}

// ---- pinch ------------------------------------------------------------------------------------------------

void GalleryZoom::startPinch(QPointF position) {
  host_.endItemDrag();
  // A running animation gives way to the fingers.
  ticker_.cancel();
  onCompleted_ = nullptr;
  pinchStartLevel_ = host_.storedLevel();
  pinchStartColumns_ = columnsOf(pinchStartLevel_);
  scale_ = 1;
  focal_ = fractionOf(position);
  focalId_ = hitTestItem(position);
  if (!focalId_) focalId_ = focalItemId();
  beginGridPinch();
  applyDisplay();
}

void GalleryZoom::updateGridPinch(double scale) {
  if (!(scale > 0) || !pinchStartColumns_) return;
  const double columns = std::clamp(*pinchStartColumns_ / scale, 1.0, 33.0);
  const int live = std::max(firstLevelWithAtLeast(columns), firstLevelWithAtLeast(*pinchStartColumns_));
  if (live != host_.storedLevel()) {
    // Zooming out switches to the denser level at once, shown magnified.
    const qint64 index = focalId_ ? host_.indexOfItem(*focalId_) : -1;
    const auto [lead, offset] =
        grid_.layoutFor(columnsOf(live)).leadFor(index, focal_.x(), focal_.y(), viewportHeight());
    quietly(programmaticJump_, [&] {
      grid_.setLeadPad(GalleryLeadPad{lead, index});
      host_.storeLevel(live);
      grid_.setGridLevel(live);
    });
    if (focalId_) {
      if (index >= 0 && offset) jumpTo(std::clamp(*offset, 0.0, grid_.maxScrollOffset()));
      after(kFrame, [this, id = *focalId_] {
        if (inPinch_) anchorFocalItem(id, focal_.y());
      });
    }
  }
  scale_ = std::clamp(double(columnsOf(live)) / columns, 1.0, kMaxPinchScale);
  applyDisplay();
}

// Runs whenever fewer than two pointers remain, so also after a simple tap. A real pinch snaps to
// a level, judged from the one it began at: 10 columns shown at 1.6 count as 6.25. Without a pinch
// a pending commit is carried out, or the scale is reset if there is none.
void GalleryZoom::finishGridPinch() {
  const auto start = std::exchange(pinchStartColumns_, std::nullopt);
  if (start && scale_ > 0) {
    const double columns = double(columnsOf(host_.storedLevel())) / scale_;
    zoomToLevel(gallerySnapLevel(pinchStartLevel_, columns), focalId_, focal_.x(), focal_.y());
    return;
  }
  if (animating()) return;  // its completion arms the commit
  if (!pendingCommit_) {
    scale_ = 1;
    anchorWarmDebounce_.cancel();
    applyDisplay();
    if (inPinch_) endGridPinchDisplay();
    return;
  }
  after(kFrame, [this] { after(kFrame, [this] { commitPendingWhenIdle(); }); });
}

void GalleryZoom::pointerDown(int pointer, QPointF position) {
  // A finger landing during a zoom may be a tap on an item; the item is noted now, since the
  // picture under the finger can keep moving.
  if (pointers_.empty() && (inPinch_ || animating()))
    tapCandidate_ = TapCandidate{pointer, hitTestItem(position), position, clock_.now()};
  else if (!pointers_.empty())
    clearTapCandidate();
  if (pointers_.empty()) {
    pinchSeen_ = false;
    plainTap_ = PlainTap{pointer, position, clock_.now()};
  } else {
    plainTap_.reset();
  }
  const auto it = std::find_if(pointers_.begin(), pointers_.end(), [&](const auto& p) { return p.first == pointer; });
  if (it != pointers_.end())
    it->second = position;
  else
    pointers_.emplace_back(pointer, position);
  if (pointers_.size() == 2 && !host_.itemDragActive()) {
    pinchStartDistance_ = distance(pointers_[0].second, pointers_[1].second);
    pinchSeen_ = true;
    startPinch((pointers_[0].second + pointers_[1].second) / 2);
  }
}

void GalleryZoom::pointerMove(int pointer, QPointF position) {
  const auto it = std::find_if(pointers_.begin(), pointers_.end(), [&](const auto& p) { return p.first == pointer; });
  if (it == pointers_.end()) return;
  if (tapCandidate_ && tapCandidate_->pointer == pointer && distance(position, tapCandidate_->down) > kTapSlop)
    clearTapCandidate();
  if (plainTap_ && plainTap_->pointer == pointer && distance(position, plainTap_->down) > kTapSlop) plainTap_.reset();
  it->second = position;
  if (pointers_.size() < 2 || !pinchStartDistance_ || !(*pinchStartDistance_ > 0) || !pinchStartColumns_) return;
  updateGridPinch(distance(pointers_[0].second, pointers_[1].second) / *pinchStartDistance_);
}

void GalleryZoom::pointerUp(int pointer, QPointF position, bool cancelled) {
  const auto it = std::find_if(pointers_.begin(), pointers_.end(), [&](const auto& p) { return p.first == pointer; });
  if (it == pointers_.end()) return;
  pointers_.erase(it);
  const auto now = clock_.now();
  const bool candidate = tapCandidate_ && tapCandidate_->pointer == pointer;
  const bool tap = candidate && !cancelled && now - tapCandidate_->at < kTapWindow;
  const std::optional<QString> id = tap ? tapCandidate_->id : std::nullopt;
  const quint64 token = host_.zoomTapToken();
  clearTapCandidate();
  if (id) {
    // The tap that landed during the zoom acts once the zoom's frame has passed.
    after(kFrame, [this, id, token] {
      if (host_.zoomTapToken() == token) host_.activateItem(*id);
    });
  }
  const bool plain = !candidate && plainTap_ && plainTap_->pointer == pointer && !cancelled && pointers_.empty() &&
                     !pinchSeen_ && now - plainTap_->at < kTapWindow;
  plainTap_.reset();
  if (pointers_.size() < 2) {
    pinchStartDistance_.reset();
    finishGridPinch();
  }
  // Comes last so that finishGridPinch has first dealt with the state left by the previous zoom
  // and does not interfere with the zoom this tap may start.
  if (plain) tapped(position);
}

void GalleryZoom::tapped(QPointF position) {
  if (host_.storedLevel() >= 3 && host_.tapZooms()) zoomInAt(position);
}

void GalleryZoom::clearTapCandidate() { tapCandidate_.reset(); }

// The threshold applies to the start alone; once zooming, small changes count too. The focal point
// is also fixed at the start, and later positions are ignored.
void GalleryZoom::trackpadUpdate(double scale, QPointF position) {
  if (host_.zoomListView()) return;
  if (!trackpadZooming_) {
    const double a = scale - 1;
    if (a == 0 || std::abs(a) < kTrackpadThreshold || host_.itemDragActive()) return;
    trackpadZooming_ = true;
    startPinch(position);
  }
  updateGridPinch(scale);
}

void GalleryZoom::trackpadEnd() {
  if (!std::exchange(trackpadZooming_, false)) return;
  finishGridPinch();
}

// ---- events of the grid -----------------------------------------------------------------------------------

bool GalleryZoom::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &grid_) {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool control = key->modifiers() & Qt::ControlModifier;
    if (key->matches(QKeySequence::ZoomIn) ||
        (control && (key->key() == Qt::Key_Equal || key->key() == Qt::Key_Plus))) {
      zoomBy(1);
      return true;
    }
    if (key->matches(QKeySequence::ZoomOut) || (control && key->key() == Qt::Key_Minus)) {
      zoomBy(-1);
      return true;
    }
    return false;
  }
  if (watched != grid_.viewport()) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->source() != Qt::MouseEventNotSynthesized) return false;  // the touch points count instead
      if (event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton)
        pointerDown(kMousePointer, mouse->position());
      else if (event->type() == QEvent::MouseMove)
        pointerMove(kMousePointer, mouse->position());
      else if (event->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton)
        pointerUp(kMousePointer, mouse->position());
      return false;
    }
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: {
      auto* touch = static_cast<QTouchEvent*>(event);
      for (const QEventPoint& point : touch->points()) {
        if (point.state() == QEventPoint::Pressed)
          pointerDown(point.id(), point.position());
        else if (point.state() == QEventPoint::Released)
          pointerUp(point.id(), point.position());
        else if (point.state() == QEventPoint::Updated)
          pointerMove(point.id(), point.position());
      }
      // Qt sends no further updates of a touch sequence whose begin was not accepted.
      touch->accept();
      return true;
    }
    case QEvent::TouchCancel: {
      // A copy, because pointerUp removes entries from pointers_ while the loop runs.
      const auto tracked = pointers_;
      for (const auto& [id, position] : tracked) pointerUp(id, position, true);
      return true;
    }
    case QEvent::Wheel:
      // The grid does not scroll while it zooms.
      return inPinch_;
    default:
      return false;
  }
}

// ---- the level as the zoom's host ------------------------------------------------------------------------------

namespace {

// Answers the zoom's questions from the gallery level and passes its orders to the settings and
// the thumbnails. It holds the level by reference, so the level must outlive it.
class LevelZoomHost final : public GalleryZoomHost {
 public:
  explicit LevelZoomHost(GalleryScreen& level) : level_(level) {}

  bool zoomMounted() const override { return !level_.isDisposed(); }
  int storedLevel() const override {
    if (const SettingsController* settings = this->settings()) return settings->gridLevel();
    // Without settings the grid's own level serves as the stored one; commitZoom sets that level
    // itself, so zooming still works when storeLevel does nothing.
    return level_.grid()->gridLevel();
  }
  void storeLevel(int level) override {
    SettingsController* settings = this->settings();
    if (!settings) return;
    GridLevelWrite how;
    how.notify = false;
    settings->setGridLevel(level, how).then(nullptr, [](const engine::Future<void>& done) {
      if (done.hasError()) engine::reportFailure(QStringLiteral("gallery.gridLevel"), done.exception());
    });
  }
  bool zoomListView() const override { return level_.isListView(); }
  qint64 indexOfItem(const QString& id) const override { return level_.catalogIndexOf(id); }
  std::optional<QString> itemIdAt(qint64 index) override {
    if (PagedCatalogQuery* query = level_.pagedTimeline()) {
      if (auto item = query->peek(index)) return item->id;
      // The item is not at hand yet: its surroundings are requested and the caller gets no id this
      // time. A later call can find it.
      if (index >= 0 && index < query->total()) query->prefetchAround(index);
      return std::nullopt;
    }
    const VaultItemList shown = level_.shownItems();
    if (index < 0 || index >= qint64(shown->size())) return std::nullopt;
    return (*shown)[std::size_t(index)].id;
  }
  bool zoomFlinging() const override { return level_.flinging(); }
  void pinchStarted() override {
    level_.thumbs().cancelWarmPrefetch();
    level_.thumbs().unpinAllThumbs();
  }
  void warmFromAnchor(qint64 index, int columns) override {
    level_.thumbs().warmFromAnchor(index, columns).then(nullptr, [](const engine::Future<void>&) {});
  }
  void restoreThumbPins() override { level_.thumbs().warmVisibleCenter(); }
  // Opening items is not part of the level yet; on the dense grids a tap
  // zooms one level in around the item.
  void activateItem(const QString& id) override {
    GalleryZoom& zoom = level_.zoom();
    if (level_.grid()->layout().columns() < 15) return;
    zoom.setFocalToItem(id);
    zoom.zoomToLevel(zoom.targetLevel().value_or(storedLevel()) - 1, id, zoom.focal().x(), zoom.focal().y());
  }
  quint64 zoomTapToken() const override { return level_.privacyEpoch(); }
  bool tapZooms() const override { return !level_.commands() || level_.commands()->tapZooms(); }
  void zoomStateChanged() override {
    const bool pinch = level_.zoom().inGridPinch();
    // The zoom notifies more often than the pinch state changes; without this test each notice
    // outside a pinch would schedule another thumbnail flush.
    if (level_.state().inGridPinch == pinch) return;
    level_.state().inGridPinch = pinch;
    // Thumbnail reads held back during the pinch go on.
    if (!pinch) level_.thumbs().scheduleThumbFlush();
  }

 private:
  // A std::logic_error from the lookup is turned into null, which the callers treat as having no
  // settings.
  SettingsController* settings() const {
    try {
      return &SettingsScope::of(&level_);
    } catch (const std::logic_error&) {
      return nullptr;
    }
  }
  GalleryScreen& level_;
};

}  // namespace

std::unique_ptr<GalleryZoomHost> makeGalleryZoomHost(GalleryScreen& level) {
  return std::make_unique<LevelZoomHost>(level);
}

}  // namespace orlimar
