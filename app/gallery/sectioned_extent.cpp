/*
 * Turns section sizes into two running sums, the first child and the top offset of each section.
 * Both end with a closing entry that holds the total, so a section's end is read as the start of
 * the next. Lookups find the section by binary search, then the row inside it by arithmetic.
 * indexesIn chains them: offsets to children, children to row slots, slots to items.
 */
#include "gallery/sectioned_extent.h"

#include <algorithm>
#include <cmath>

namespace orlimar {

SectionedExtentMap::SectionedExtentMap(std::vector<qint64> childStarts, std::vector<double> sectionOffsets,
                                       double rowStride, double rowExtent)
    : childStarts_(std::move(childStarts)),
      sectionOffsets_(std::move(sectionOffsets)),
      rowStride_(rowStride),
      rowExtent_(rowExtent) {
  // childCount and totalExtent read back(), so neither array may stay empty.
  if (childStarts_.empty()) childStarts_.push_back(0);
  if (sectionOffsets_.empty()) sectionOffsets_.push_back(0);
}

SectionedExtentMap SectionedExtentMap::forSections(const std::vector<GallerySection>& sections, int columns,
                                                   double cellExtent, GalleryLeadPad lead) {
  const int m = std::max(1, columns);
  std::vector<qint64> childStarts{0};
  std::vector<double> offsets{0};
  std::vector<qint64> leads;
  childStarts.reserve(sections.size() + 1);
  offsets.reserve(sections.size() + 1);
  leads.reserve(sections.size());
  const double stride = cellExtent + kRowSpacing;
  for (const GallerySection& s : sections) {
    const qint64 l = lead.leadOf(s.start, s.end);
    // Rounds up over items plus lead cells: 10 items after 2 lead cells in 4 columns give (10 + 2
    // + 3) / 4 = 3 rows.
    const qint64 rows = (std::max<qint64>(0, s.end - s.start) + l + m - 1) / m;
    leads.push_back(l);
    childStarts.push_back(childStarts.back() + rows + 1);
    // Spacing lies only between rows: 3 rows of 100 take 42 + 2 * 101.5 + 100 = 345. A section
    // without rows is just its header.
    offsets.push_back(offsets.back() + kHeaderExtent + (rows > 0 ? double(rows - 1) * stride + cellExtent : 0.0));
  }
  SectionedExtentMap map(std::move(childStarts), std::move(offsets), stride, cellExtent);
  map.sections_ = sections;
  map.leads_ = std::move(leads);
  map.columns_ = m;
  return map;
}

qint64 SectionedExtentMap::sectionForChild(qint64 child) const {
  std::size_t lo = 0;
  // The closing entry is never probed, so a child past the end stays in the last section.
  std::size_t hi = childStarts_.size() > 1 ? childStarts_.size() - 1 : 0;
  while (lo + 1 < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (child < childStarts_[mid])
      hi = mid;
    else
      lo = mid;
  }
  return qint64(lo);
}

double SectionedExtentMap::offsetForChild(qint64 child) const {
  if (child <= 0 || childStarts_.size() <= 1) return 0;
  if (child >= childCount()) return totalExtent();
  const qint64 s = sectionForChild(child);
  const qint64 start = childStart(s);
  if (child == start) return sectionOffset(s);
  return sectionOffset(s) + kHeaderExtent + double(child - start - 1) * rowStride_;
}

qint64 SectionedExtentMap::childForOffset(double offset) const {
  if (offset <= 0 || childCount() <= 1 || childStarts_.size() <= 1) return 0;
  const double total = totalExtent();
  // The small step back gives a boundary to the child that ends there: offset 42 becomes
  // 41.9999999 and finds the first header. The step back from the total keeps offsets past the end
  // on the last child.
  const double x = std::clamp(std::min(offset - 1e-7, total - 1e-7), 0.0, total);
  std::size_t lo = 0;
  std::size_t hi = sectionOffsets_.size() - 1;
  while (lo + 1 < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (x < sectionOffsets_[mid])
      hi = mid;
    else
      lo = mid;
  }
  const qint64 s = qint64(lo);
  const double d = x - sectionOffset(s);
  if (d < kHeaderExtent) return childStart(s);
  // Leaves out the header and counts from zero: a section of 4 children has rows 0 to 2.
  const qint64 lastRow = std::max<qint64>(childStart(s + 1) - childStart(s) - 2, 0);
  const qint64 row = std::clamp<qint64>(qint64(std::floor((d - kHeaderExtent) / rowStride_)), 0, lastRow);
  return childStart(s) + row + 1;
}

double SectionedExtentMap::extentFor(qint64 child) const {
  if (child < 0 || child >= childCount() || childStarts_.size() <= 1) return 0;
  const qint64 s = sectionForChild(child);
  if (child == childStart(s)) return kHeaderExtent;
  // The last row carries no spacing, matching the section offsets that forSections sums.
  return child + 1 == childStart(s + 1) ? rowExtent_ : rowStride_;
}

std::optional<GalleryRowSlots> SectionedExtentMap::rowSlots(qint64 child) const {
  if (sections_.empty() || child < 0 || child >= childCount()) return std::nullopt;
  const qint64 s = sectionForChild(child);
  const qint64 k = child - childStart(s) - 1;
  if (k < 0) return std::nullopt;
  const GallerySection& section = sections_[std::size_t(s)];
  // With start 10, 4 columns and 2 lead cells, row 0 begins at 8, so its first two slots lie below
  // start and stay blank; row 1 begins at 12.
  return GalleryRowSlots{section.start + k * columns_ - leads_[std::size_t(s)], section.start, section.end};
}

const GallerySection* SectionedExtentMap::section(qint64 index) const {
  if (index < 0 || index >= qint64(sections_.size())) return nullptr;
  return &sections_[std::size_t(index)];
}

void SectionedExtentMap::indexesIn(const QRectF& rect, int columns, const std::function<bool(qint64)>& visit) const {
  if (rect.left() >= rect.right() || rect.top() >= rect.bottom() || rowExtent_ <= 0 || childCount() == 0) return;
  std::vector<int> hit;
  for (int i = 0; i < columns; ++i) {
    const double left = i * rowStride_ + kPadding;
    if (left < rect.right() && rect.left() < left + rowExtent_) hit.push_back(i);
  }
  if (hit.empty()) return;
  const qint64 last = childForOffset(rect.bottom());
  for (qint64 child = childForOffset(rect.top()); child <= last; ++child) {
    const double y = offsetForChild(child);
    // childForOffset gives the spacing to the row above it, so a row in this range may still have
    // no cell that meets the rectangle.
    if (rect.top() >= y + rowExtent_ || rect.bottom() <= y) continue;
    const auto cells = rowSlots(child);
    if (!cells) continue;
    for (const int i : hit) {
      const qint64 index = cells->first + i;
      if (index >= cells->start && index < cells->end && !visit(index)) return;
    }
  }
}

}  // namespace orlimar
