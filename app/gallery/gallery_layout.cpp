/*
 * Converts item indexes to tile rectangles and scroll offsets, and points back to indexes, for a
 * flat grid or one cut into date sections, and builds the section lists themselves. The
 * constructor fixes the cell size and, when sections are given, a map of their vertical offsets
 * that the grouped branches read. For a change of columns, leadFor tries a lead pad through
 * focalOffsetFor and then drops or extends it. The searches and walks rely on sections that ascend
 * by index.
 */
#include "gallery/gallery_layout.h"

#include "gallery/gallery_filters.h"
#include "l10n/l10n_format.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

// Rounds towards minus infinity for b > 0, where plain division truncates: floorDiv(-7, 3) is -3,
// not -2, so floorMod(-7, 3) is 2 and stays within 0 to b - 1.
qint64 floorDiv(qint64 a, qint64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
qint64 floorMod(qint64 a, qint64 b) { return a - floorDiv(a, b) * b; }

}  // namespace

// edge_ is computed from the clamped columns_ and width_, so both must stay declared before it in
// the class.
GalleryGridLayout::GalleryGridLayout(int columns, double width, qint64 count, GalleryLeadPad lead,
                                     GallerySectionList sections)
    : columns_(std::max(1, columns)),
      width_(std::max(0.0, width)),
      edge_(cellEdge(columns_, width_)),
      count_(std::max<qint64>(0, count)),
      lead_(lead),
      sections_(std::move(sections)) {
  // Test the member here: the parameter has been moved from and is null by now.
  if (sections_) map_ = SectionedExtentMap::forSections(*sections_, columns_, edge_, lead_);
}

double GalleryGridLayout::cellEdge(int columns, double width) {
  if (columns < 1) return 0;
  // 37 px at 3 columns gives (37 - 4 - 3) / 3 = 10. A width too small for the gaps gives 0, not a
  // negative side.
  return std::max(0.0, (width - 2 * kPadding - (columns - 1) * kSpacing) / columns);
}

qint64 GalleryGridLayout::rowsOf(const GallerySection& s, qint64 lead) const {
  // Rounds up, with lead cells taking up places: 6 items after 2 lead cells in 3 columns need (6 +
  // 2 + 2) / 3 = 3 rows.
  return (std::max<qint64>(0, s.end - s.start) + lead + columns_ - 1) / columns_;
}

std::size_t GalleryGridLayout::sectionOf(qint64 index) const {
  const auto& sections = *sections_;
  const auto it = std::upper_bound(sections.begin(), sections.end(), index,
                                   [](qint64 i, const GallerySection& s) { return i < s.start; });
  if (it == sections.begin()) return sections.size();
  const std::size_t s = std::size_t(it - sections.begin()) - 1;
  // The candidate is the last section starting at or before the index; the end check rejects an
  // index in a gap after it.
  return index < sections[s].end ? s : sections.size();
}

double GalleryGridLayout::contentHeight() const {
  if (grouped()) return map_.totalExtent();
  const qint64 rows = (count_ + lead_.count + columns_ - 1) / columns_;
  // The last row has no spacing below it, hence the subtraction: 4 rows at pitch 11.5 give 4 + 46
  // - 1.5 = 48.5.
  return rows > 0 && count_ > 0 ? 2 * kPadding + double(rows) * pitch() - kSpacing : 0;
}

std::optional<QRectF> GalleryGridLayout::itemRect(qint64 index) const {
  if (index < 0 || index >= count_) return std::nullopt;
  const double p = pitch();
  if (!grouped()) {
    // k is the cell number with lead cells counted; itemAt subtracts the same lead, so the two
    // must change together.
    const qint64 k = index + lead_.count;
    return QRectF(kPadding + double(k % columns_) * p, kPadding + double(k / columns_) * p, edge_, edge_);
  }
  const std::size_t s = sectionOf(index);
  if (s == sections_->size()) return QRectF(kPadding, map_.totalExtent(), edge_, edge_);
  const GallerySection& section = (*sections_)[s];
  const qint64 k = index - section.start + leadOf(section, lead_);
  const double top = map_.sectionOffset(qint64(s)) + kHeaderExtent;
  return QRectF(kPadding + double(k % columns_) * p, top + double(k / columns_) * p, edge_, edge_);
}

std::optional<qint64> GalleryGridLayout::itemAt(QPointF content) const {
  const double p = pitch();
  if (count_ == 0 || width_ <= 0 || p <= 0) return std::nullopt;
  // A cell is hit over a whole pitch, so the spacing to the right of a tile counts as that tile.
  const qint64 column = qint64(std::floor((content.x() - kPadding) / p));
  if (column < 0 || column >= columns_) return std::nullopt;
  const double y = content.y();
  qint64 index = -1;
  qint64 start = 0;
  qint64 end = count_;
  if (grouped()) {
    // The last section whose header starts at or above y.
    qint64 lo = 0;
    qint64 hi = map_.sectionCount();
    while (lo < hi) {
      const qint64 mid = (lo + hi) / 2;
      if (map_.sectionOffset(mid + 1) <= y)
        lo = mid + 1;
      else
        hi = mid;
    }
    // lo reaches the section count when y is at or past the end of the content. A y above the
    // content leaves lo at 0 and fails the y < top test below.
    if (lo >= map_.sectionCount()) return std::nullopt;
    const GallerySection& section = (*sections_)[std::size_t(lo)];
    const qint64 lead = leadOf(section, lead_);
    const double top = map_.sectionOffset(lo) + kHeaderExtent;
    const double bottom = top + double(rowsOf(section, lead)) * p - kSpacing;
    if (y < top || y >= bottom) return std::nullopt;
    index = section.start + columns_ * qint64(std::floor((y - top) / p)) + column - lead;
    start = section.start;
    end = section.end;
  } else {
    const qint64 row = qint64(std::floor((y - kPadding) / p));
    if (row < 0) return std::nullopt;
    index = column + columns_ * row - lead_.count;
  }
  // Rejects lead cells and the blanks after the last item. The bounds must be the section's own:
  // with 2 lead cells before a section starting at 5, its first cell computes to 3, an item of an
  // earlier section.
  if (index < start || index >= end) return std::nullopt;
  return index;
}

qint64 GalleryGridLayout::groupStartOf(qint64 index) const {
  if (index < 1 || index >= count_ || !grouped()) return 0;
  const auto& sections = *sections_;
  const auto it = std::upper_bound(sections.begin(), sections.end(), index,
                                   [](qint64 i, const GallerySection& s) { return i < s.start; });
  return it == sections.begin() ? 0 : std::prev(it)->start;
}

std::optional<double> GalleryGridLayout::focalOffsetFor(qint64 index, double fy, double viewportHeight,
                                                        std::optional<GalleryLeadPad> phase) const {
  if (width_ <= 0 || viewportHeight <= 0) return std::nullopt;
  const double v = std::clamp(fy, 0.0, 1.0) * viewportHeight;
  const GalleryLeadPad lead = phase.value_or(lead_);
  const double p = pitch();
  if (!grouped() || index < 0 || index >= count_)
    return double(floorDiv(index + lead.count, columns_)) * p + kPadding + edge_ / 2 - v;
  // Adds up the heights afresh because map_ was built with the layout's own lead pad, while
  // `phase` may ask for another.
  double y = 0;
  for (const GallerySection& s : *sections_) {
    y += kHeaderExtent;
    const qint64 l = leadOf(s, lead);
    if (index < s.end) return y + double((index - s.start + l) / columns_) * p + edge_ / 2 - v;
    y += double(rowsOf(s, l)) * p - kSpacing;
  }
  return y - v;
}

double GalleryGridLayout::leadBottomY(qint64 index, qint64 lead) const {
  const double d = double((lead + columns_ - 1) / columns_) * pitch();
  if (!grouped() || index < 0 || index >= count_) return d + kPadding;
  double y = 0;
  for (const GallerySection& s : *sections_) {
    y += kHeaderExtent;
    if (index < s.end) return y + d;
    // Earlier sections are measured without lead, since the pad belongs to the section of item i
    // alone.
    y += double(rowsOf(s, 0)) * pitch() - kSpacing;
  }
  return y;
}

std::pair<qint64, std::optional<double>> GalleryGridLayout::leadFor(qint64 index, double fx, double fy,
                                                                    double viewportHeight) const {
  if (index < 0 || width_ <= 0) return {0, std::nullopt};
  const qint64 m = columns_;
  const double p = pitch();
  const qint64 e = grouped() ? index - groupStartOf(index) : index;
  qint64 g = 0;
  if (m > 1) {
    const qint64 wanted =
        std::clamp<qint64>(qint64(std::floor((std::clamp(fx, 0.0, 1.0) * width_ - kPadding) / p)), 0, m - 1);
    // Shifts the item from its natural column to the wanted one: item 7 in 3 columns, wanted in
    // column 0, needs floorMod(-7, 3) = 2 lead cells, making it cell 9.
    g = floorMod(wanted - e, m);
  }
  auto o = focalOffsetFor(index, fy, viewportHeight, GalleryLeadPad{g, index});
  if (!o) return {0, std::nullopt};
  qint64 extra = 0;
  if (*o >= 0) {
    if (g != 0 && *o < leadBottomY(index, g)) {
      // The lead cells would show at the top of the viewport: no lead.
      o = focalOffsetFor(index, fy, viewportHeight, GalleryLeadPad{0, index});
      if (!o) return {0, std::nullopt};
      g = 0;
    }
  } else {
    // Whole rows keep the column unchanged. An offset of -43 at pitch 11.5 needs 4 rows, so the
    // offset becomes 3 and 3 columns gain 12 lead cells.
    extra = qint64(std::ceil(-*o / p));
    *o += double(extra) * p;
  }
  return {g + m * extra, o};
}

double GalleryGridLayout::estimatedMaxExtent(double viewportHeight) const {
  if (width_ <= 0 || viewportHeight <= 0 || count_ == 0) return 0;
  const double p = pitch();
  double total = 0;
  if (grouped()) {
    // The spacing after each section's last row stays in, so this runs slightly above
    // contentHeight: 183.5 against 179 for sections of 4, 1 and 6 items at pitch 11.5.
    for (const GallerySection& s : *sections_)
      total += double((s.end - s.start + columns_ - 1) / columns_) * p + kHeaderExtent;
  } else {
    total = double((count_ + columns_ - 1) / columns_) * p + 2 * kPadding;
  }
  return std::max(0.0, total - viewportHeight);
}

qint64 galleryGroupKey(qint64 effectiveMs, bool yearly) {
  if (effectiveMs < 1) return 0;
  const QDate date = QDateTime::fromMSecsSinceEpoch(effectiveMs, Qt::LocalTime).date();
  if (!date.isValid()) return 0;  // beyond the calendar: grouped with the undated items
  return yearly ? qint64(date.year()) : qint64(date.year()) * 100 + date.month();
}

std::vector<GallerySection> galleryGroupRanges(const std::vector<VaultItem>& items, bool yearly,
                                               bool photoTimeUseOrigin, bool fileTimeUseOrigin) {
  std::vector<GallerySection> ranges;
  qint64 key = 0;
  for (qint64 i = 0; i < qint64(items.size()); ++i) {
    const qint64 ms = effectiveTimeMs(items[std::size_t(i)], photoTimeUseOrigin, fileTimeUseOrigin);
    const qint64 k = galleryGroupKey(ms, yearly);
    // The empty check lets a leading undated item, whose key 0 equals the initial key, open a
    // section. Each section keeps the time of its first item.
    if (!ranges.empty() && k == key) {
      ranges.back().end = i + 1;
      continue;
    }
    key = k;
    ranges.push_back(GallerySection{i, i + 1, std::max<qint64>(0, ms)});
  }
  return ranges;
}

GallerySectionList GalleryGroupMemo::ranges(const VaultItemList& list, bool yearly, bool photoTimeUseOrigin,
                                            bool fileTimeUseOrigin) {
  const std::pair<bool, bool> key{photoTimeUseOrigin, fileTimeUseOrigin};
  // Holding list_ keeps the old list alive, so a new list cannot reuse its address and pass for
  // the same one.
  if (list != list_ || key != key_) {
    list_ = list;
    key_ = key;
    monthly_.reset();
    yearly_.reset();
  }
  GallerySectionList& memo = yearly ? yearly_ : monthly_;
  if (!memo) {
    static const std::vector<VaultItem> kNone;
    // A null list yields an empty section list rather than null, which the layout would take as
    // the flat grid.
    memo = std::make_shared<const std::vector<GallerySection>>(
        galleryGroupRanges(list ? *list : kNone, yearly, photoTimeUseOrigin, fileTimeUseOrigin));
  }
  return memo;
}

std::vector<GallerySection> pagedSections(const std::vector<CatalogQuerySection>& sections, qint64 total) {
  std::vector<GallerySection> out;
  out.reserve(sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const qint64 start = qint64(sections[i].firstIndex);
    // Starts 0, 300 and 700 with a total of 1000 give [0, 300), [300, 700) and [700, 1000). A
    // total below the last start leaves that section empty, as its end is raised to its start.
    const qint64 end = i + 1 < sections.size() ? qint64(sections[i + 1].firstIndex) : total;
    const qint64 ms = sections[i].timeMs > quint64(std::numeric_limits<qint64>::max())
                          ? std::numeric_limits<qint64>::max()
                          : qint64(sections[i].timeMs);
    out.push_back(GallerySection{start, std::max(start, end), ms});
  }
  return out;
}

QString gallerySectionTitle(qint64 timeMs, bool yearly, const QString& languageTag) {
  const QString text = l10n::dateBySkeleton(languageTag, yearly ? QStringLiteral("y") : QStringLiteral("yMMMM"),
                                            std::max<qint64>(0, timeMs));
  // When no localized text comes back, the title falls back to the bare year, even for monthly
  // sections.
  if (!text.isEmpty()) return text;
  const QDate date = QDateTime::fromMSecsSinceEpoch(std::max<qint64>(0, timeMs), Qt::LocalTime).date();
  return date.isValid() ? QString::number(date.year()) : QString();
}

}  // namespace orlimar
