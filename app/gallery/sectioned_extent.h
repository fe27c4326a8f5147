#pragma once

// The geometry of a sectioned grid as a list of children: each section is a
// 42 px header child followed by one child per row of cells. Every question
// (where a child lies, which child covers an offset, which items a rectangle
// touches) is answered from two arrays, in logarithmic time, without building
// or loading any child: the paged timeline lays out the whole catalog from its
// section sizes alone.
//
//   const auto map = SectionedExtentMap::forSections(sections, columns, cellExtent, lead);
//   const qint64 child = map.childForOffset(scrollOffset);
//   if (const auto cells = map.rowSlots(child)) ...

#include <QRectF>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <vector>

namespace orlimar {

// One section of a grid: the items [start, end) and the time its header shows.
struct GallerySection {
  qint64 start = 0;
  qint64 end = 0;
  qint64 timeMs = 0;
  friend bool operator==(const GallerySection&, const GallerySection&) = default;
};

// Empty cells placed before the first item of the section that holds `index`
// (only when count ≥ 1); every other section starts at its first column.
struct GalleryLeadPad {
  qint64 count = 0;
  qint64 index = -1;
  qint64 leadOf(qint64 start, qint64 end) const { return count >= 1 && start <= index && index < end ? count : 0; }
  friend bool operator==(const GalleryLeadPad&, const GalleryLeadPad&) = default;
};

// The cells of one row: slot j shows item first + j when start ≤ first + j < end.
struct GalleryRowSlots {
  qint64 first = 0;
  qint64 start = 0;
  qint64 end = 0;
  friend bool operator==(const GalleryRowSlots&, const GalleryRowSlots&) = default;
};

class SectionedExtentMap {
 public:
  static constexpr double kHeaderExtent = 42;
  static constexpr double kRowSpacing = 1.5;
  static constexpr double kPadding = 2;

  // No sections: no children, no extent.
  SectionedExtentMap() = default;
  // childStarts and sectionOffsets hold one entry more than there are sections.
  SectionedExtentMap(std::vector<qint64> childStarts, std::vector<double> sectionOffsets, double rowStride,
                     double rowExtent);
  // The map of a grid of `columns` columns whose cells are `cellExtent` square.
  static SectionedExtentMap forSections(const std::vector<GallerySection>& sections, int columns, double cellExtent,
                                        GalleryLeadPad lead = {});

  qint64 childCount() const { return childStarts_.back(); }
  double totalExtent() const { return sectionOffsets_.back(); }
  double rowStride() const { return rowStride_; }
  double rowExtent() const { return rowExtent_; }
  qint64 sectionCount() const { return qint64(childStarts_.size()) - 1; }
  qint64 childStart(qint64 section) const { return childStarts_[std::size_t(section)]; }
  double sectionOffset(qint64 section) const { return sectionOffsets_[std::size_t(section)]; }

  // The section that holds the child; a child past the end lands in the last.
  qint64 sectionForChild(qint64 child) const;
  // The offset of the child's leading edge.
  double offsetForChild(qint64 child) const;
  // The child that covers the offset; an offset on a boundary belongs to the
  // child that ends there, one in the spacing below a section's last row to
  // that row.
  qint64 childForOffset(double offset) const;
  double extentFor(qint64 child) const;

  // The cells of a row child; none for a header or a map built without sections.
  std::optional<GalleryRowSlots> rowSlots(qint64 child) const;
  // The section a child belongs to, as built by forSections.
  const GallerySection* section(qint64 index) const;

  // Hands the items whose cells intersect `rect` (x from the grid's left edge,
  // y from its top) to `visit` in row order, left to right, until it answers
  // false. Lead cells and the blanks after a section's last item are skipped.
  void indexesIn(const QRectF& rect, int columns, const std::function<bool(qint64)>& visit) const;

 private:
  std::vector<qint64> childStarts_{0};
  std::vector<double> sectionOffsets_{0};
  double rowStride_ = 0;
  double rowExtent_ = 0;
  // Set by forSections: what rowSlots answers from.
  std::vector<GallerySection> sections_;
  std::vector<qint64> leads_;
  int columns_ = 0;
};

}  // namespace orlimar
