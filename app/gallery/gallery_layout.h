#pragma once

// Where the cells of a library grid lie at one column count: the flat grid
// (2 px padding around, 1.5 px between rows and columns) or the grid in date
// sections (a 42 px header above each section's rows, 2 px padding at the
// sides only). Pure arithmetic over the item count and the section list, so a
// layout at another column count can be asked before it exists: that is how a
// change of columns keeps the item under the pointer in place.
//
//   const GalleryGridLayout layout(columns, width, count, lead, sections);
//   const auto offset = layout.focalOffsetFor(index, 0.5, viewportHeight);
//   const auto [pad, at] = layout.leadFor(index, fx, fy, viewportHeight);

#include "gallery/sectioned_extent.h"
#include "vault/paged_catalog.h"

#include <QPointF>
#include <QRectF>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orlimar {

using GallerySectionList = std::shared_ptr<const std::vector<GallerySection>>;

class GalleryGridLayout {
 public:
  static constexpr double kPadding = 2;
  static constexpr double kSpacing = 1.5;
  static constexpr double kHeaderExtent = SectionedExtentMap::kHeaderExtent;

  GalleryGridLayout() = default;
  // `sections` null: the flat grid; else the grid in those sections.
  GalleryGridLayout(int columns, double width, qint64 count, GalleryLeadPad lead = {},
                    GallerySectionList sections = nullptr);

  // The side of a cell at m columns in a grid `width` wide.
  static double cellEdge(int columns, double width);

  int columns() const { return columns_; }
  double width() const { return width_; }
  double edge() const { return edge_; }
  double pitch() const { return edge_ + kSpacing; }
  qint64 count() const { return count_; }
  bool grouped() const { return sections_ != nullptr; }
  const GallerySectionList& sections() const { return sections_; }
  const SectionedExtentMap& map() const { return map_; }
  GalleryLeadPad leadPad() const { return lead_; }

  double contentHeight() const;
  // The tile of an item in content coordinates; an item no section holds
  // takes column 0 just below the last section. None outside the list.
  std::optional<QRectF> itemRect(qint64 index) const;
  // The item under a point in content coordinates; none on padding, headers,
  // lead cells and blanks.
  std::optional<qint64> itemAt(QPointF content) const;
  // The first index of the section that holds i (0 for the flat grid and
  // outside the list).
  qint64 groupStartOf(qint64 index) const;

  // The scroll offset that puts the centre of item i's tile at height
  // fy × viewportHeight, assuming `phase` as the lead pad (the layout's own
  // when none). May be negative; none without a width or viewport.
  std::optional<double> focalOffsetFor(qint64 index, double fy, double viewportHeight,
                                       std::optional<GalleryLeadPad> phase = std::nullopt) const;
  // The content y of the bottom of the rows holding `lead` lead cells before
  // the section of item i.
  double leadBottomY(qint64 index, qint64 lead) const;
  // The lead pad (empty cells before i's section) that puts item i in the
  // column under fx, at height fy, and the scroll offset that does it. Whole
  // rows of lead are added when i lies too near the start to reach fy.
  std::pair<qint64, std::optional<double>> leadFor(qint64 index, double fx, double fy, double viewportHeight) const;
  // The scroll range this layout would need, ignoring the lead pad.
  double estimatedMaxExtent(double viewportHeight) const;

 private:
  qint64 leadOf(const GallerySection& s, GalleryLeadPad lead) const { return lead.leadOf(s.start, s.end); }
  qint64 rowsOf(const GallerySection& s, qint64 lead) const;
  // The section that holds i, or the section count.
  std::size_t sectionOf(qint64 index) const;

  int columns_ = 0;
  double width_ = 0;
  double edge_ = 0;
  qint64 count_ = 0;
  GalleryLeadPad lead_;
  GallerySectionList sections_;
  SectionedExtentMap map_;
};

// The section an item's effective time falls in: 0 below 1 ms, else the local
// year (yearly) or year × 100 + month.
qint64 galleryGroupKey(qint64 effectiveMs, bool yearly);

// The runs of neighbours with equal group keys; a list not sorted by time can
// show one month as several sections.
std::vector<GallerySection> galleryGroupRanges(const std::vector<VaultItem>& items, bool yearly,
                                               bool photoTimeUseOrigin, bool fileTimeUseOrigin);

// The sections of a shown list, kept until the list (by identity) or the time
// settings change; both modes are kept side by side.
class GalleryGroupMemo {
 public:
  GallerySectionList ranges(const VaultItemList& list, bool yearly, bool photoTimeUseOrigin, bool fileTimeUseOrigin);

 private:
  VaultItemList list_;
  std::pair<bool, bool> key_{false, false};
  GallerySectionList monthly_;
  GallerySectionList yearly_;
};

// The sections of the paged timeline, from the catalog's own month or year
// sections; the last one ends at `total`.
std::vector<GallerySection> pagedSections(const std::vector<CatalogQuerySection>& sections, qint64 total);

// A section header: "March 2024" (or "2024" when yearly) in the language.
QString gallerySectionTitle(qint64 timeMs, bool yearly, const QString& languageTag);

}  // namespace orlimar
