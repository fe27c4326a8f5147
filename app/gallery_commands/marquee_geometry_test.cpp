// The marquee's rectangle, its hits in flat, sectioned and list layouts, and
// the edge auto-scroll.
#include "gallery_commands/marquee_geometry.h"

#include <gtest/gtest.h>

#include <QHash>

namespace orlimar {
namespace {

// The items whose tiles overlap the rectangle, asked of every tile.
std::vector<qint64> bruteForce(const GalleryGridLayout& layout, const QRectF& rect) {
  std::vector<qint64> hits;
  for (qint64 i = 0; i < layout.count(); ++i) {
    const QRectF tile = *layout.itemRect(i);
    if (tile.left() < rect.right() && rect.left() < tile.right() && tile.top() < rect.bottom() &&
        rect.top() < tile.bottom())
      hits.push_back(i);
  }
  std::sort(hits.begin(), hits.end());
  return hits;
}

TEST(MarqueeGeometry, GridHitsMatchEveryTileTheRectangleOverlaps) {
  const auto sections = std::make_shared<const std::vector<GallerySection>>(
      std::vector<GallerySection>{{0, 7, 1}, {7, 8, 2}, {8, 30, 3}, {30, 41, 4}});
  const GalleryGridLayout layouts[] = {
      GalleryGridLayout(5, 500, 41),
      GalleryGridLayout(5, 500, 41, GalleryLeadPad{3, 0}),
      GalleryGridLayout(4, 420, 41, {}, sections),
      GalleryGridLayout(4, 420, 41, GalleryLeadPad{2, 10}, sections),
  };
  const QRectF rects[] = {
      {0, 0, 500, 2000}, {150, 120, 10, 10}, {1, 1, 1, 1},       {-50, -50, 60, 60},  {30, 90, 300, 250},
      {0, 40, 420, 3},   {99, 0, 2.5, 900},  {250, 300, 0, 100}, {120, 600, 80, 600}, {0, 5000, 500, 10},
  };
  int layoutIndex = 0;
  for (const GalleryGridLayout& layout : layouts) {
    for (const QRectF& rect : rects) {
      SCOPED_TRACE(::testing::Message() << "layout " << layoutIndex << " rect " << rect.x() << "," << rect.y() << " "
                                        << rect.width() << "x" << rect.height());
      std::vector<qint64> hits = gridMarqueeIndexes(layout, rect);
      EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end()));
      EXPECT_EQ(hits, bruteForce(layout, rect));
      // Right to left: the rectangle takes the columns counted from the right.
      hits = gridMarqueeIndexes(layout, mirroredInWidth(rect, layout.width()), true);
      std::sort(hits.begin(), hits.end());
      EXPECT_EQ(hits, bruteForce(layout, rect));
    }
    ++layoutIndex;
  }
}

TEST(MarqueeGeometry, RectangleFollowsScrollAndStaysInTheViewport) {
  const QRectF viewport(10, 20, 300, 200);
  // Started at (50, 60) at offset 100; the pointer went below the viewport
  // while the content scrolled to 180: the pointer counts at the bottom edge.
  const MarqueeFrame frame = marqueeFrame({50, 60}, 100, {400, 900}, 180, viewport);
  EXPECT_EQ(frame.content, QRectF(QPointF(50, 160), QPointF(310, 400)));
  // Drawn at the current scroll, cut to the viewport (the start scrolled out above).
  EXPECT_EQ(frame.drawn, QRectF(QPointF(50, 20), QPointF(310, 220)));
  // Dragged up past the start: the rectangle flips.
  EXPECT_EQ(marqueeFrame({50, 60}, 0, {20, 30}, 0, viewport).content, QRectF(QPointF(20, 30), QPointF(50, 60)));
}

TEST(MarqueeGeometry, EdgeAutoScroll) {
  struct Direction {
    double y;
    int direction;
  };
  for (const Direction& c : {Direction{0, -1}, {47.9, -1}, {48, 0}, {300, 0}, {552, 0}, {552.1, 1}, {700, 1}})
    EXPECT_EQ(marqueeScrollDirection(c.y, 600), c.direction) << c.y;

  struct Tick {
    double offset;
    int direction;
    double next;
    bool stop;
  };
  const Tick ticks[] = {
      {100, 1, 118, false},  {100, -1, 82, false}, {990, 1, 1000, true}, {10, -1, 0, true},
      {1000, 1, 1000, true}, {0, -1, 0, true},     {500, 0, 500, true},
  };
  for (const Tick& t : ticks) {
    SCOPED_TRACE(::testing::Message() << t.offset << " " << t.direction);
    const MarqueeScrollTick tick = marqueeScrollTick(t.offset, t.direction, 0, 1000);
    EXPECT_EQ(tick.offset, t.next);
    EXPECT_EQ(tick.stop, t.stop);
  }
}

TEST(MarqueeGeometry, ListRowsMeasuredFirstKeepCountingAfterScrollingOut) {
  QHash<QString, qint64> index;
  std::vector<MarqueeRowHits::Row> rows;
  for (int i = 0; i < 10; ++i) {
    const QString id = QStringLiteral("r%1").arg(i);
    index.insert(id, i);
    rows.push_back({id, QRectF(0, i * 30.0, 400, 30)});
  }
  MarqueeRowHits hits([&index](const QString& id) -> std::optional<qint64> {
    return index.contains(id) ? std::optional(index.value(id)) : std::nullopt;
  });
  // First pass: rows 0..5 laid out; the marquee covers rows 2..3.
  EXPECT_EQ(hits.hits({rows.begin(), rows.begin() + 6}, QRectF(10, 65, 50, 40)), (std::pair<qint64, qint64>(2, 3)));
  // Scrolled down: only rows 6..9 laid out now, the marquee grew to row 8;
  // rows 2..5 still count from the first pass, and the hits are one range.
  EXPECT_EQ(hits.hits({rows.begin() + 6, rows.end()}, QRectF(10, 65, 50, 190)), (std::pair<qint64, qint64>(2, 8)));
  // Touching edges do not count; rows without an index are ignored.
  index.remove(QStringLiteral("r2"));
  EXPECT_EQ(hits.hits({}, QRectF(10, 60, 50, 30)), std::nullopt);
  hits.forget([](const QString& id) { return id == QStringLiteral("r3"); });
  EXPECT_EQ(hits.hits({}, QRectF(10, 61, 50, 100)), (std::pair<qint64, qint64>(4, 5)));
}

}  // namespace
}  // namespace orlimar
