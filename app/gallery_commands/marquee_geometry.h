#pragma once

// The geometry of the selection rectangle dragged over a level: where it
// lies, what it touches and when the content scrolls under it. Pure
// arithmetic; the level feeds it pointer positions and scroll offsets.
//
// Content coordinates are viewport coordinates plus (0, the scroll offset
// when the point was taken): they stay valid while the content scrolls.
//
//   const MarqueeFrame frame = marqueeFrame(start, startScroll, pointer, scroll, viewport);
//   for (qint64 i : gridMarqueeIndexes(layout, frame.content.translated(-viewport.topLeft()), rtl)) ...
//   const int direction = marqueeScrollDirection(pointer.y() - viewport.top(), viewport.height());

#include "gallery/gallery_layout.h"

#include <QPointF>
#include <QRectF>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace orlimar {

// The band along the top and bottom edges where a held pointer scrolls.
inline constexpr double kMarqueeScrollBand = 48;
// The auto-scroll moves this far on every tick.
inline constexpr double kMarqueeScrollStep = 18;
inline constexpr std::chrono::milliseconds kMarqueeScrollTick{16};

// What a marquee was started under; any change cancels it.
struct MarqueeLayoutSignature {
  QPointF viewportTopLeft;
  double viewportWidth = 0;
  int columns = 0;
  double rowExtent = 0;
  bool listLayout = false;
  int sortKey = 0;
  friend bool operator==(const MarqueeLayoutSignature&, const MarqueeLayoutSignature&) = default;
};

struct MarqueeFrame {
  // The marquee in content coordinates (the pointer clamped into the viewport).
  QRectF content;
  // What is drawn over the viewport, in the coordinates of the area; empty
  // when the marquee lies outside the viewport.
  QRectF drawn;
};

// The marquee from the drag start (taken at startScroll) to the pointer
// (now at scroll), in an area whose visible viewport is `viewport`.
MarqueeFrame marqueeFrame(QPointF start, double startScroll, QPointF pointer, double scroll, const QRectF& viewport);

// -1 (up) when y lies within the band below the viewport's top, 1 (down)
// within the band above its bottom, else 0; y from the viewport's top.
int marqueeScrollDirection(double y, double viewportHeight);

// One auto-scroll tick: the next offset, and whether scrolling stops there
// (at either end of the extent, or when there is no room to go).
struct MarqueeScrollTick {
  double offset = 0;
  bool stop = true;
};
MarqueeScrollTick marqueeScrollTick(double offset, int direction, double minExtent, double maxExtent);

// A rectangle mirrored inside a viewport `width` wide (right-to-left layouts).
QRectF mirroredInWidth(const QRectF& rect, double width);

// The items whose tiles the rectangle (grid content coordinates) overlaps,
// in ascending order; lead cells and blanks are never hit. Right to left:
// the columns are counted from the right edge.
std::vector<qint64> gridMarqueeIndexes(const GalleryGridLayout& layout, const QRectF& rect, bool rightToLeft = false);

// Hits of a marquee in the list: the rows it overlaps, and every row between
// them. Rows measured on the first pass keep counting after they scrolled
// out of view.
class MarqueeRowHits {
 public:
  struct Row {
    QString id;
    QRectF rect;  // content coordinates
  };
  // `indexOf`: the row's position in the shown list, none when it has none.
  explicit MarqueeRowHits(std::function<std::optional<qint64>(const QString& id)> indexOf)
      : indexOf_(std::move(indexOf)) {}

  // The lowest and the highest hit position, none without hits. The rows
  // laid out now are stored on the first pass only.
  std::optional<std::pair<qint64, qint64>> hits(const std::vector<Row>& laidOut, const QRectF& marquee);
  // Items that left the list no longer count.
  void forget(const std::function<bool(const QString& id)>& gone);
  bool measured() const { return !stored_.empty(); }

 private:
  std::function<std::optional<qint64>(const QString&)> indexOf_;
  std::vector<Row> stored_;
};

}  // namespace orlimar
