/*
 * Turns a drag into a rectangle, finds the tiles or rows under it and computes the scroll steps at
 * the viewport's edges. marqueeFrame() gives the rectangle in content coordinates, which
 * gridMarqueeIndexes() and MarqueeRowHits::hits() compare with tiles and rows. The free functions
 * keep no state; MarqueeRowHits keeps the rows of its first pass, so one object has to serve a
 * whole drag.
 */
#include "gallery_commands/marquee_geometry.h"

#include <algorithm>
#include <cmath>

namespace orlimar {
namespace {

// Strict overlap: touching edges do not count.
bool overlaps(const QRectF& a, const QRectF& b) {
  // A line without width still hits what it crosses: x = 50 against 0 to 100 gives 50 < 100 and 0
  // < 50.
  return a.left() < b.right() && b.left() < a.right() && a.top() < b.bottom() && b.top() < a.bottom();
}

}  // namespace

// Only the pointer is clamped. In a viewport from (10, 20) to (310, 220), start (50, 60) at scroll
// 100 and pointer (400, 900) at 180 give content (50, 160) to (310, 400).
MarqueeFrame marqueeFrame(QPointF start, double startScroll, QPointF pointer, double scroll, const QRectF& viewport) {
  const QPointF clamped(std::clamp(pointer.x(), viewport.left(), viewport.right()),
                        std::clamp(pointer.y(), viewport.top(), viewport.bottom()));
  const QPointF a = start + QPointF(0, startScroll);
  const QPointF b = clamped + QPointF(0, scroll);
  MarqueeFrame frame;
  frame.content = QRectF(QPointF(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                         QPointF(std::max(a.x(), b.x()), std::max(a.y(), b.y())));
  const QRectF shown = frame.content.translated(0, -scroll);
  const QRectF drawn(QPointF(std::max(shown.left(), viewport.left()), std::max(shown.top(), viewport.top())),
                     QPointF(std::min(shown.right(), viewport.right()), std::min(shown.bottom(), viewport.bottom())));
  // A negative side means no common area; a zero side is kept as a line.
  if (drawn.width() >= 0 && drawn.height() >= 0) frame.drawn = drawn;
  return frame;
}

// Positions outside the viewport scroll too. Below a height of 96 the bands overlap and the upper
// one wins.
int marqueeScrollDirection(double y, double viewportHeight) {
  if (y < kMarqueeScrollBand) return -1;
  if (y > viewportHeight - kMarqueeScrollBand) return 1;
  return 0;
}

MarqueeScrollTick marqueeScrollTick(double offset, int direction, double minExtent, double maxExtent) {
  if (direction == 0) return {offset, true};
  const double room = direction > 0 ? maxExtent - offset : offset - minExtent;
  if (room <= 0) return {offset, true};
  // From 990 with a maximum of 1000, 1008 is clamped to 1000. The clamp returns the bound itself,
  // so the exact comparison holds.
  const double target = std::clamp(offset + direction * kMarqueeScrollStep, minExtent, maxExtent);
  return {target, target == minExtent || target == maxExtent};
}

QRectF mirroredInWidth(const QRectF& rect, double width) {
  return QRectF(QPointF(width - rect.right(), rect.top()), QPointF(width - rect.left(), rect.bottom()));
}

std::vector<qint64> gridMarqueeIndexes(const GalleryGridLayout& layout, const QRectF& area, bool rightToLeft) {
  std::vector<qint64> hits;
  // Mirroring the marquee instead of the tiles lets one left-to-right calculation serve both
  // directions.
  const QRectF rect = rightToLeft ? mirroredInWidth(area, layout.width()) : area;
  if (rect.width() < 0 || rect.height() < 0 || layout.count() == 0 || layout.edge() <= 0) return hits;
  if (layout.grouped()) {
    // A marquee dragged straight down or across is a line; it still hits the
    // tiles it crosses (the map answers only rectangles with an area).
    constexpr double kLine = 1e-6;
    QRectF area = rect;
    if (area.width() == 0) area.adjust(-kLine, 0, kLine, 0);
    if (area.height() == 0) area.adjust(0, -kLine, 0, kLine);
    layout.map().indexesIn(area, layout.columns(), [&hits, &layout](qint64 index) {
      if (index < layout.count()) hits.push_back(index);
      return true;
    });
    return hits;
  }
  // The flat grid: cells at padding + k × pitch both ways, k counting lead cells.
  const double pitch = layout.pitch();
  const double edge = layout.edge();
  const qint64 lead = layout.leadPad().count;
  const qint64 cells = layout.count() + lead;
  const qint64 rows = (cells + layout.columns() - 1) / layout.columns();
  // The cell whose pitch holds a position, so a position in the gap yields the cell before it. The
  // padding yields -1, hence the limits below.
  const auto firstOf = [pitch](double from) {
    return qint64(std::floor((from - GalleryGridLayout::kPadding) / pitch));
  };
  const qint64 firstRow = std::max<qint64>(0, firstOf(rect.top()));
  const qint64 lastRow = std::min<qint64>(rows - 1, firstOf(rect.bottom()));
  const qint64 firstColumn = std::max<qint64>(0, firstOf(rect.left()));
  const qint64 lastColumn = std::min<qint64>(layout.columns() - 1, firstOf(rect.right()));
  for (qint64 row = firstRow; row <= lastRow; ++row) {
    for (qint64 column = firstColumn; column <= lastColumn; ++column) {
      const QRectF tile(GalleryGridLayout::kPadding + double(column) * pitch,
                        GalleryGridLayout::kPadding + double(row) * pitch, edge, edge);
      const qint64 k = row * layout.columns() + column;
      // The ranges include gaps and touched edges, so each tile is tested; lead cells have no
      // item.
      if (k < lead || k >= cells || !overlaps(tile, rect)) continue;
      hits.push_back(k - lead);
    }
  }
  return hits;
}

std::optional<std::pair<qint64, qint64>> MarqueeRowHits::hits(const std::vector<Row>& laidOut, const QRectF& marquee) {
  // An empty store means a first pass, so a call without rows does not use it up, and forgetting
  // all rows starts anew.
  const bool firstPass = stored_.empty();
  std::optional<std::pair<qint64, qint64>> range;
  const auto test = [&](const Row& row) {
    if (!overlaps(row.rect, marquee)) return;
    const auto index = indexOf_(row.id);
    if (!index) return;
    range =
        range ? std::pair(std::min(range->first, *index), std::max(range->second, *index)) : std::pair(*index, *index);
  };
  for (const Row& row : laidOut) {
    if (firstPass) stored_.push_back(row);
    test(row);
  }
  // Rows first seen on later passes are not stored and stop counting once they are no longer laid
  // out.
  if (!firstPass)
    for (const Row& row : stored_) test(row);
  return range;
}

void MarqueeRowHits::forget(const std::function<bool(const QString& id)>& gone) {
  std::erase_if(stored_, [&gone](const Row& row) { return gone(row.id); });
}

}  // namespace orlimar
