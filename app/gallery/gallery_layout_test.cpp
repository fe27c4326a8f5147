#include "gallery/gallery_grid.h"
#include "support/wait_until.h"
#include "gallery/gallery_layout.h"
#include "gallery/sectioned_extent.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include <numeric>
#include <set>

namespace orlimar {
namespace {

// Three columns of 10 px cells: 2 + 3 × 10 + 2 × 1.5 + 2 = 37 wide, pitch 11.5.
constexpr double kWidth = 37;
constexpr qint64 kMid = 1710504000000;  // 15 March 2024, noon UTC: March in every time zone

GallerySectionList sections(std::vector<GallerySection> list) {
  return std::make_shared<const std::vector<GallerySection>>(std::move(list));
}

// Sections of 4, 1 and 6 items.
GallerySectionList threeSections() { return sections({{0, 4, 0}, {4, 5, 0}, {5, 11, 0}}); }

TEST(SectionedExtentMap, OffsetsExtentsAndChildrenOfEachChild) {
  const auto map = SectionedExtentMap::forSections(*threeSections(), 3, 10);
  EXPECT_EQ(map.childCount(), 8);
  EXPECT_DOUBLE_EQ(map.totalExtent(), 179);
  struct Case {
    qint64 child;
    double offset;
    double extent;
  };
  // header, row, last row | header, last row | header, row, last row | past the end
  const Case cases[] = {{0, 0, 42},     {1, 42, 11.5},    {2, 53.5, 10}, {3, 63.5, 42}, {4, 105.5, 10},
                        {5, 115.5, 42}, {6, 157.5, 11.5}, {7, 169, 10},  {8, 179, 0},   {-1, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(map.offsetForChild(c.child), c.offset) << c.child;
    EXPECT_DOUBLE_EQ(map.extentFor(c.child), c.extent) << c.child;
  }
  // An offset on a boundary belongs to the child that ends there.
  const std::pair<double, qint64> offsets[] = {{-4, 0},   {0, 0},    {42, 0},    {42.1, 1}, {53.5, 1}, {53.6, 2},
                                               {63.5, 2}, {63.6, 3}, {105.5, 3}, {116, 5},  {179, 7},  {1e6, 7}};
  for (const auto& [offset, child] : offsets) EXPECT_EQ(map.childForOffset(offset), child) << offset;
}

TEST(SectionedExtentMap, EmptyAndRowlessSections) {
  const SectionedExtentMap empty;
  EXPECT_EQ(empty.childCount(), 0);
  EXPECT_EQ(empty.totalExtent(), 0);
  EXPECT_EQ(empty.childForOffset(50), 0);
  EXPECT_EQ(empty.offsetForChild(3), 0);
  EXPECT_EQ(empty.extentFor(0), 0);
  EXPECT_EQ(SectionedExtentMap::forSections({}, 3, 10).childCount(), 0);

  const SectionedExtentMap headerOnly({0, 1}, {0, 42}, 11.5, 10);
  EXPECT_EQ(headerOnly.childCount(), 1);
  EXPECT_EQ(headerOnly.extentFor(0), 42);
  EXPECT_EQ(headerOnly.childForOffset(30), 0);
  EXPECT_FALSE(headerOnly.rowSlots(0));
}

TEST(SectionedExtentMap, RowSlotsAndRectanglesSkipLeadAndBlankCells) {
  // Two lead cells before the section holding item 6: [5, 11) takes 3 rows.
  const auto map = SectionedExtentMap::forSections(*threeSections(), 3, 10, GalleryLeadPad{2, 6});
  EXPECT_FALSE(map.rowSlots(5));
  EXPECT_EQ(map.rowSlots(6), (GalleryRowSlots{3, 5, 11}));
  EXPECT_EQ(map.rowSlots(8), (GalleryRowSlots{9, 5, 11}));
  EXPECT_EQ(map.rowSlots(1), (GalleryRowSlots{0, 0, 4}));  // other sections keep column 0

  const auto indexes = [&](const QRectF& rect) {
    std::vector<qint64> out;
    map.indexesIn(rect, 3, [&](qint64 i) {
      out.push_back(i);
      return true;
    });
    return out;
  };
  EXPECT_EQ(indexes(QRectF(0, 158, kWidth, 5)), std::vector<qint64>{5});       // first row: two lead cells
  EXPECT_EQ(indexes(QRectF(0, 54, kWidth, 2)), std::vector<qint64>{3});        // blanks after item 3
  EXPECT_TRUE(indexes(QRectF(0, 0, kWidth, 42)).empty());                      // a header
  EXPECT_TRUE(indexes(QRectF(0, 0, 2, 300)).empty());                          // the left padding
  EXPECT_TRUE(indexes(QRectF(10, 10, 0, 50)).empty());                         // empty rectangle
  EXPECT_EQ(indexes(QRectF(14, 0, 1, 300)), (std::vector<qint64>{1, 7, 10}));  // the middle column
  std::vector<qint64> all(11);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(indexes(QRectF(0, 0, kWidth, 1000)), all);
  // The caller stops the walk.
  int seen = 0;
  map.indexesIn(QRectF(0, 0, kWidth, 1000), 3, [&](qint64) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(GalleryGridLayout, TilesAndHitsRoundTrip) {
  const GalleryGridLayout layouts[] = {
      GalleryGridLayout(3, kWidth, 11),
      GalleryGridLayout(3, kWidth, 11, GalleryLeadPad{1, 0}),
      GalleryGridLayout(3, kWidth, 11, {}, threeSections()),
      GalleryGridLayout(3, kWidth, 11, GalleryLeadPad{2, 6}, threeSections()),
  };
  for (const GalleryGridLayout& layout : layouts) {
    EXPECT_DOUBLE_EQ(layout.edge(), 10);
    for (qint64 i = 0; i < 11; ++i) {
      const auto rect = layout.itemRect(i);
      ASSERT_TRUE(rect);
      EXPECT_EQ(layout.itemAt(rect->topLeft()), i);
      EXPECT_EQ(layout.itemAt(rect->bottomRight() - QPointF(0.01, 0.01)), i);
    }
    EXPECT_FALSE(layout.itemRect(11));
    EXPECT_FALSE(layout.itemAt(QPointF(1, 60)));     // left padding
    EXPECT_FALSE(layout.itemAt(QPointF(36.9, 60)));  // right of the last column
  }
  EXPECT_EQ(layouts[0].itemRect(4), QRectF(13.5, 13.5, 10, 10));
  EXPECT_EQ(layouts[1].itemRect(4), QRectF(25, 13.5, 10, 10));
  EXPECT_FALSE(layouts[1].itemAt(QPointF(3, 3)));  // the lead cell
  EXPECT_EQ(layouts[2].itemRect(0), QRectF(2, 42, 10, 10));
  EXPECT_EQ(layouts[2].itemRect(4), QRectF(2, 105.5, 10, 10));
  EXPECT_EQ(layouts[2].itemRect(10), QRectF(25, 169, 10, 10));
  EXPECT_FALSE(layouts[2].itemAt(QPointF(10, 20)));  // a header
  EXPECT_FALSE(layouts[2].itemAt(QPointF(25, 60)));  // the blank after item 3
  EXPECT_FALSE(layouts[3].itemAt(QPointF(3, 160)));  // a lead cell
  EXPECT_DOUBLE_EQ(layouts[0].contentHeight(), 4 + 4 * 11.5 - 1.5);
  EXPECT_DOUBLE_EQ(layouts[3].contentHeight(), 179 + 11.5);
  EXPECT_EQ(layouts[2].groupStartOf(7), 5);
  EXPECT_EQ(layouts[2].groupStartOf(4), 4);
  EXPECT_EQ(layouts[2].groupStartOf(11), 0);
}

TEST(GalleryGridLayout, FocalOffsetsLeadRowsAndEstimates) {
  const GalleryGridLayout flat(3, kWidth, 11);
  const GalleryGridLayout grouped(3, kWidth, 11, {}, threeSections());
  // The tile's centre at half of a 100 px viewport; it may lie above the start.
  EXPECT_EQ(flat.focalOffsetFor(6, 0.5, 100), 2 * 11.5 + 2 + 5 - 50);
  EXPECT_EQ(grouped.focalOffsetFor(7, 0.5, 100), 157.5 + 5 - 50);
  EXPECT_EQ(grouped.focalOffsetFor(20, 0.5, 100), 6 * 11.5 + 2 + 5 - 50);  // past the list: flat formula
  EXPECT_EQ(grouped.focalOffsetFor(7, 0.5, 100, GalleryLeadPad{3, 5}), 157.5 + 11.5 + 5 - 50);
  EXPECT_FALSE(flat.focalOffsetFor(6, 0.5, 0));
  EXPECT_FALSE(GalleryGridLayout(3, 0, 11).focalOffsetFor(6, 0.5, 100));
  EXPECT_DOUBLE_EQ(grouped.leadBottomY(7, 2), 157.5 + 11.5);
  EXPECT_DOUBLE_EQ(flat.leadBottomY(7, 4), 2 * 11.5 + 2);

  struct Case {
    const GalleryGridLayout* layout;
    qint64 index;
    double fx, fy, viewport;
    qint64 lead;
    std::optional<double> offset;
  };
  const double column0 = 3 / kWidth, column1 = 14 / kWidth, column2 = 26 / kWidth;
  const Case cases[] = {
      // Item 7 moves to column 0: two lead cells before item 0.
      {&flat, 7, column0, 0.5, 20, 2, 3 * 11.5 + 7 - 10},
      // The first row cannot reach the middle of the viewport: four whole rows of lead.
      {&flat, 1, column1, 0.5, 100, 12, -43 + 4 * 11.5},
      // The first of a section under the third column: its lead cells would show, so none.
      {&grouped, 5, column2, 0.5, 100, 0, 112.5},
      {&flat, -1, column0, 0.5, 100, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto [lead, offset] = c.layout->leadFor(c.index, c.fx, c.fy, c.viewport);
    EXPECT_EQ(lead, c.lead) << c.index;
    EXPECT_EQ(offset, c.offset) << c.index;
  }

  EXPECT_DOUBLE_EQ(grouped.estimatedMaxExtent(100), 65 + 53.5 + 65 - 100);
  EXPECT_DOUBLE_EQ(flat.estimatedMaxExtent(20), 4 * 11.5 + 4 - 20);
  EXPECT_DOUBLE_EQ(flat.estimatedMaxExtent(100), 0);
}

VaultItem dated(const QString& name, qint64 addedMs) {
  VaultItem item;
  item.id = name;
  item.name = name;
  item.addedMs = addedMs;
  return item;
}

TEST(GalleryGroups, KeysRunsAndMemo) {
  const qint64 april = kMid + 31LL * 24 * 3600 * 1000;
  EXPECT_EQ(galleryGroupKey(kMid, false), 202403);
  EXPECT_EQ(galleryGroupKey(kMid, true), 2024);
  EXPECT_EQ(galleryGroupKey(0, false), 0);
  EXPECT_EQ(galleryGroupKey(-5, true), 0);

  // Sorted by name: March comes back after April and heads its own section.
  const VaultItemList list = std::make_shared<const std::vector<VaultItem>>(std::vector<VaultItem>{
      dated("a.txt", kMid), dated("b.txt", kMid + 1), dated("c.txt", 0), dated("d.txt", april), dated("e.txt", kMid)});
  GalleryGroupMemo memo;
  const auto monthly = memo.ranges(list, false, false, false);
  EXPECT_EQ(*monthly, (std::vector<GallerySection>{{0, 2, kMid}, {2, 3, 0}, {3, 4, april}, {4, 5, kMid}}));
  const auto yearly = memo.ranges(list, true, false, false);
  EXPECT_EQ(*yearly, (std::vector<GallerySection>{{0, 2, kMid}, {2, 3, 0}, {3, 5, april}}));
  EXPECT_EQ(memo.ranges(list, false, false, false), monthly);  // kept across modes
  EXPECT_NE(memo.ranges(list, false, false, true), monthly);   // a time setting changed
  EXPECT_NE(memo.ranges(list, true, false, true), yearly);
  EXPECT_TRUE(memo.ranges(std::make_shared<const std::vector<VaultItem>>(), false, false, false)->empty());
}

TEST(GalleryGroups, PagedSectionsAndHeaderTexts) {
  const std::vector<CatalogQuerySection> catalog = {{0, quint64(kMid)}, {300, 0}, {700, quint64(kMid)}};
  EXPECT_EQ(pagedSections(catalog, 1000),
            (std::vector<GallerySection>{{0, 300, qint64(kMid)}, {300, 700, 0}, {700, 1000, qint64(kMid)}}));
  EXPECT_TRUE(pagedSections({}, 0).empty());

  EXPECT_EQ(gallerySectionTitle(kMid, false, QStringLiteral("en")), QStringLiteral("March 2024"));
  EXPECT_EQ(gallerySectionTitle(kMid, true, QStringLiteral("en")), QStringLiteral("2024"));
  EXPECT_EQ(gallerySectionTitle(kMid, false, QStringLiteral("ja")), QStringLiteral("2024年3月"));
  EXPECT_FALSE(gallerySectionTitle(-1, false, QStringLiteral("de")).isEmpty());
}

// A grid over a long list in sections of 1000 items: painting touches only
// the items on screen, whatever the level.
class SectionedModel final : public GalleryGridModel {
 public:
  qint64 gridItemCount() const override { return 100000; }
  std::optional<VaultItem> gridItemAt(qint64 index) override {
    asked.insert(index);
    return std::nullopt;  // as a page that is not loaded yet
  }
  std::optional<QImage> gridThumbnail(const VaultItem&, int) override { return std::nullopt; }
  std::optional<QColor> gridPlaceholderColor(const QString&) const override { return std::nullopt; }
  bool gridShowsAsMedia(const VaultItem&) const override { return true; }
  GallerySectionList gridSections(int columns) override {
    if (columns < 5) return nullptr;
    std::vector<GallerySection> list;
    for (qint64 start = 0; start < 100000; start += 1000) list.push_back({start, start + 1000, kMid});
    return sections(std::move(list));
  }
  void gridScrolled() override {}
  void gridLaidOut() override {}
  std::set<qint64> asked;
};

TEST(GalleryGridView, PaintsOnlyTheVisibleRowsOfSections) {
  SectionedModel model;
  GalleryGridView grid(model);
  grid.resize(400, 600);
  grid.show();
  testsupport::drainEvents();
  for (const int level : {1, 2, 4}) {
    grid.setGridLevel(level);
    grid.itemsChanged();
    const GalleryGridLayout& layout = grid.layout();
    EXPECT_EQ(layout.grouped(), level != 1);
    // Scroll into the middle of section 40.
    const double target = layout.focalOffsetFor(40500, 0.5, grid.viewport()->height()).value();
    grid.verticalScrollBar()->setValue(int(target));
    model.asked.clear();
    QImage image(grid.viewport()->size(), QImage::Format_ARGB32);
    grid.viewport()->render(&image);
    ASSERT_EQ(grid.scrollOffset(), int(target));
    const auto range = grid.visibleRange();
    ASSERT_TRUE(range);
    EXPECT_LE(range->first, 40500);
    EXPECT_GE(range->second, 40500);
    ASSERT_FALSE(model.asked.empty());
    EXPECT_GE(*model.asked.begin(), range->first);
    EXPECT_LE(*model.asked.rbegin(), range->second);
    const double rows = grid.viewport()->height() / layout.pitch() + 2;
    EXPECT_LE(double(model.asked.size()), rows * layout.columns());
    // The item at the viewport's centre is the one scrolled to, in its column.
    const QRectF tile = layout.itemRect(40500).value().translated(0, -grid.scrollOffset());
    EXPECT_EQ(grid.itemAtViewport(tile.center()), 40500);
  }
}

}  // namespace
}  // namespace orlimar
