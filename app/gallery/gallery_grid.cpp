/*
 * Draws a scrolling grid of items and turns clicks on it into item indexes for its model.
 * relayout() derives geometry and layout from the grid level, viewport size, pixel ratio, lead pad
 * and the model's items; painting, hit testing and the visible range read that stored result, so a
 * change to any of these must pass through it. The scroll bar's value is the only scroll position.
 * Painting asks the model for items by index, and an item that is not loaded yet is drawn as a
 * placeholder.
 */
#include "gallery/gallery_grid.h"
#include "settings_actions/integrity.h"

#include "l10n/locale_scope.h"
#include "gallery/gallery_tiles.h"

#include "engine/gestures/tap.h"
#include "engine/platform/memory_pressure.h"
#include "session/session_flags.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_scrollbar.h"
#include "shell/kit/theme.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QLocale>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <array>
#include <cmath>

namespace orlimar {

namespace {

// Indexed by grid level, 0 to 4. The last two entries reach the 15 columns from which forLevel()
// calls a grid dense.
constexpr std::array<int, 5> kColumns = {1, 3, 5, 15, 33};

}  // namespace

int GalleryGridGeometry::columnsForLevel(int gridLevel) {
  // Levels out of range go to the nearest end: -1 gives 1 column, 7 gives 33.
  return kColumns[std::clamp(gridLevel, 0, int(kColumns.size()) - 1)];
}

GalleryGridGeometry GalleryGridGeometry::forLevel(int gridLevel, double width, double devicePixelRatio) {
  GalleryGridGeometry g;
  g.columns = columnsForLevel(gridLevel);
  g.width = std::max(0.0, width);
  // The padding on both sides and the gaps between columns come off first, and the rest is shared
  // equally. A width too small for them gives an edge of 0 instead of a negative one.
  g.edge = std::max(0.0, (g.width - 2 * kPadding - (g.columns - 1) * kSpacing) / g.columns);
  g.pitch = g.edge + kSpacing;
  g.dense = g.columns >= 15;
  const double px = devicePixelRatio * g.edge;
  // Device pixels of one cell, kept within bounds. With an edge of 100 at ratio 2 this is 200 for
  // a dense grid, but 256 for one with larger tiles.
  g.decodeSize = int(std::lround(g.dense ? std::clamp(px, 48.0, 512.0) : std::clamp(px, 256.0, 1600.0)));
  g.thumbCap = g.columns < 15 ? 280 : (g.columns == 15 ? 600 : 900);
  return g;
}

double GalleryGridGeometry::contentHeight(qint64 items) const {
  const qint64 rows = rowCount(items);
  if (rows == 0) return 0;
  // Each pitch includes the gap below its row, and the last row has none, so one gap is taken off:
  // three rows make three edges, two gaps and the two paddings.
  return 2 * kPadding + double(rows) * pitch - kSpacing;
}

GalleryGridView::GalleryGridView(GalleryGridModel& model, engine::Clock& clock, QWidget* parent)
    : QAbstractScrollArea(parent), model_(model), clock_(clock) {
  setObjectName(QStringLiteral("galleryContent"));
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  applyKitScrollBarStyle(verticalScrollBar());
  viewport()->setAutoFillBackground(false);
  // Every paint fills its whole rectangle first: nothing beneath the
  // viewport needs painting.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  // The sampler is fed before the model is told, so flinging() and scrolling() already reflect
  // this move if gridScrolled() asks for them.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    sampler_.sample(value);
    viewport()->update();
    model_.gridScrolled();
  });
  connect(&engine::MemoryPressure::instance(), &engine::MemoryPressure::pressure, this, [this] { copies_.clear(); });
  // Locking drops the kept copies, so this cache holds no pictures from the session that ended.
  sessionEnd_ = appUnlocked().listen([this](const bool& unlocked) {
    if (!unlocked) copies_.clear();
  });
  // Findings are looked up while painting, so a change needs a repaint but no new layout.
  integrity_ = integrityIssues().listen([this](const QHash<QString, bool>&) { viewport()->update(); });
  auto* taps = new engine::TapRecognizer(viewport());
  taps->onTap = [this](const engine::TapInfo& tap) { clicked(tap.pos, tap.globalPos, tap.modifiers); };
}

GalleryGridView::~GalleryGridView() = default;

void GalleryGridView::clicked(QPointF pos, QPointF globalPos, Qt::KeyboardModifiers modifiers) {
  // Undoes the zoom first, because the layout knows only the unscaled grid.
  const auto index = itemAtViewport(unscaledViewportPoint(pos));
  if (!index) {
    model_.gridBackgroundClicked(modifiers, globalPos.toPoint());
    return;
  }
  // An item whose page is still loading takes no click.
  if (const auto item = model_.gridItemAt(*index)) model_.gridItemClicked(*item, modifiers, globalPos.toPoint());
}

void GalleryGridView::setGridLevel(int level) {
  if (level == level_) return;
  level_ = level;
  relayout();
}

void GalleryGridView::setDevicePixelRatioHint(double ratio) {
  if (ratio == ratio_) return;
  ratio_ = ratio;
  relayout();
}

// Has no early return, unlike the setters: the count may be the same while the sections or the
// items differ.
void GalleryGridView::itemsChanged() { relayout(); }

// The geometry and layout are replaced before the scroll bar is touched. A smaller range can move
// the bar's value, which runs the valueChanged handler, and with it gridScrolled(), in the middle
// of this method.
void GalleryGridView::relayout() {
  geometry_ = GalleryGridGeometry::forLevel(level_, viewport()->width(), ratio_);
  count_ = model_.gridItemCount();
  layout_ = layoutFor(geometry_.columns);
  const double content = layout_.contentHeight();
  QScrollBar* bar = verticalScrollBar();
  bar->setPageStep(std::max(1, viewport()->height()));
  bar->setSingleStep(std::max(1, int(std::lround(geometry_.pitch / 2))));
  // Rounded up so the last fraction of a pixel can be reached: content of 2500.4 in a viewport of
  // 800 gives a maximum of 1701. Content that fits gives 0.
  bar->setRange(0, std::max(0, int(std::ceil(content)) - viewport()->height()));
  // An offset from the old layout says nothing about a jump in the new one, so the next paint has
  // nothing to compare with and draws smooth.
  paintedOffset_.reset();
  viewport()->update();
  // Told last, when layout and scroll range agree, so the model can ask for visibleRange() or item
  // rectangles from here.
  model_.gridLaidOut();
}

// Takes the column count as an argument, so a layout for another level can be computed without
// changing the current one. It reads the model's live item count, not count_.
GalleryGridLayout GalleryGridView::layoutFor(int columns) const {
  return GalleryGridLayout(columns, viewport()->width(), model_.gridItemCount(), lead_, model_.gridSections(columns));
}

void GalleryGridView::setLeadPad(GalleryLeadPad lead) {
  if (lead == lead_) return;
  lead_ = lead;
  relayout();
}

std::optional<qint64> GalleryGridView::itemAtViewport(QPointF point) const {
  // Expects a point with the zoom already undone; adding the scroll offset turns it into a content
  // position.
  return layout_.itemAt(QPointF(point.x(), scrollOffset() + point.y()));
}

std::optional<QRectF> GalleryGridView::itemViewportRect(qint64 index) const {
  const auto rect = layout_.itemRect(index);
  if (!rect) return std::nullopt;
  return rect->translated(0, -scrollOffset());
}

// An ignored event goes on to the parent widget, which is how the level gets to show its own menu.
// An accepted one stops here, so one request does not open two menus.
void GalleryGridView::contextMenuEvent(QContextMenuEvent* event) {
  if (event->reason() == QContextMenuEvent::Keyboard) {
    event->ignore();  // the level puts it at the focused item
    return;
  }
  const auto index = itemAtViewport(unscaledViewportPoint(QPointF(event->pos())));
  if (!index) {
    event->ignore();  // the level's background menu
    return;
  }
  event->accept();
  // Passes the index without checking that the item is loaded, unlike clicked(); the model has to
  // deal with that case.
  model_.gridContextMenu(*index, event->globalPos());
}

void GalleryGridView::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  focusRing_.focusChanged(*this, *event);
}

void GalleryGridView::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  focusRing_.focusChanged(*this, *event);
}

void GalleryGridView::scrollToEnd() { verticalScrollBar()->setValue(verticalScrollBar()->maximum()); }

double GalleryGridView::scrollOffset() const { return verticalScrollBar()->value(); }
double GalleryGridView::maxScrollOffset() const { return verticalScrollBar()->maximum(); }

std::optional<std::pair<qint64, qint64>> GalleryGridView::visibleRange() const {
  // A pitch of 0 would divide by zero in the flat computation.
  if (count_ == 0 || geometry_.pitch <= 0) return std::nullopt;
  const double top = scrollOffset();
  const double bottom = top + viewport()->height();
  // Walks the headers and rows between the two offsets. The first row with items fixes the start
  // of the range and each later one moves its end; when only headers are in view the result is
  // nullopt.
  if (layout_.grouped()) {
    const SectionedExtentMap& map = layout_.map();
    std::optional<std::pair<qint64, qint64>> range;
    const qint64 last = map.childForOffset(bottom);
    for (qint64 child = map.childForOffset(top); child <= last; ++child) {
      const auto cells = map.rowSlots(child);
      if (!cells) continue;
      // A row may begin before its section's first item or run past its last, so it is cut to the
      // section. With 5 columns, first 8, start 10 and end 30, the row holds items 10 to 12.
      const qint64 first = std::max(cells->first, cells->start);
      const qint64 end = std::min(cells->first + geometry_.columns, cells->end);
      if (first >= end) continue;
      if (!range) range = std::make_pair(first, end - 1);
      range->second = end - 1;
    }
    return range;
  }
  return flatRangeIn(top, bottom);
}

std::optional<std::pair<qint64, qint64>> GalleryGridView::flatRangeIn(double top, double bottom) const {
  if (count_ == 0 || geometry_.pitch <= 0) return std::nullopt;
  // Item i sits in slot i + lead. With 3 columns, pitch 100, lead 1 and 20 items, a span from 250
  // to 450 below the padding covers rows 2 to 4, slots 6 to 14, and so items 5 to 13.
  const qint64 lead = layout_.leadPad().count;
  const double padded = top - GalleryGridGeometry::kPadding;
  const qint64 firstRow = std::max<qint64>(0, qint64(std::floor(padded / geometry_.pitch)));
  const qint64 lastRow = qint64(std::floor((bottom - GalleryGridGeometry::kPadding) / geometry_.pitch));
  const qint64 first = std::max<qint64>(0, firstRow * geometry_.columns - lead);
  const qint64 last = std::min(count_ - 1, (lastRow + 1) * geometry_.columns - 1 - lead);
  // Happens when the span ends above the first row or starts below the last item.
  if (first > last) return std::nullopt;
  return std::make_pair(first, last);
}

void GalleryGridView::setZoomDisplay(double scale, QPointF focal) {
  // Written as a negation so that NaN is caught along with 0 and negative scales;
  // unscaledViewportPoint() divides by this value.
  if (!(scale > 0)) scale = 1;
  if (scale == zoomScale_ && focal == zoomFocal_) return;
  zoomScale_ = scale;
  zoomFocal_ = focal;
  viewport()->update();
}

QPointF GalleryGridView::unscaledViewportPoint(QPointF point) const {
  // The focal point is a fraction of the viewport: (0.5, 0.5) is its middle. At scale 2 with the
  // centre at x 400, a point at 600 maps back to 500.
  const QPointF centre(zoomFocal_.x() * viewport()->width(), zoomFocal_.y() * viewport()->height());
  return centre + (point - centre) / zoomScale_;
}

void GalleryScrollSampler::sample(int value) {
  const auto now = clock_.now();
  // A negative time means there is no sample yet. Two samples in the same millisecond would divide
  // by zero, so the speed stays as it was while position and time still move on. A move of 300
  // pixels in 50 ms gives 6000 per second.
  if (lastScrollAt_.count() >= 0 && now > lastScrollAt_) {
    const double seconds = double((now - lastScrollAt_).count()) / 1000.0;
    velocity_ = (double(value) - lastScrollPixels_) / seconds;
    velocityAt_ = now;
  }
  lastScrollAt_ = now;
  lastScrollPixels_ = value;
  scrollingUntil_ = now + kScrollSettle;
  // Armed with each sample for the same moment that scrollingUntil_ names. The callback is
  // optional and may be empty.
  settleTimer_ = clock_.singleShot(kScrollSettle, [this] {
    if (settled_) settled_();
  });
}

bool GalleryScrollSampler::flinging() const {
  // The speed is not reset when scrolling stops, so the age of the sample has to be checked too.
  // The absolute value covers both directions.
  return std::abs(velocity_) > kFlingSpeed && clock_.now() - velocityAt_ < kFlingSampleAge;
}

bool GalleryGridView::flinging() const { return sampler_.flinging(); }

bool GalleryGridView::scrolling() const { return sampler_.scrolling(); }

void GalleryGridView::hideEvent(QHideEvent* event) {
  QAbstractScrollArea::hideEvent(event);
  copies_.clear();  // a hidden grid keeps no pictures of its own
}

void GalleryGridView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  relayout();
}

void GalleryGridView::repaintItem(std::optional<qint64> index) {
  // No index means repaint whatever is in view. The range check applies only at scale 1, because
  // visibleRange() ignores the zoom and a shrunken grid shows more items than it reports.
  if (index && zoomScale_ == 1) {
    const auto range = visibleRange();
    if (!range || *index < range->first || *index > range->second) return;
  }
  viewport()->update();  // the viewport holds at most a screenful
}

void GalleryGridView::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  painter.fillRect(event->rect(), P::ink());
  // Announced before this frame asks for its first item or thumbnail.
  model_.gridPaintStarted();
  ++tally_.paints;
  tally_.area |= event->rect();
  QRect dirty = event->rect();
  if (zoomScale_ != 1) {
    // The grid scaled about the focal point: the dirty rectangle is mapped
    // back into the unscaled grid, and pixmaps are filtered cheaply.
    const QPointF centre(zoomFocal_.x() * viewport()->width(), zoomFocal_.y() * viewport()->height());
    painter.translate(centre);
    painter.scale(zoomScale_, zoomScale_);
    painter.translate(-centre);
    // bottomRight() of a QRect is the last pixel inside it, so one is added to reach the outer
    // edge; toAlignedRect() then rounds outwards and loses no partly covered cell.
    dirty = QRectF(unscaledViewportPoint(QPointF(dirty.topLeft())),
                   unscaledViewportPoint(QPointF(dirty.bottomRight()) + QPointF(1, 1)))
                .toAlignedRect();
  }
  const double offset = scrollOffset();
  if (zoomScale_ == 1) {
    // A jump of a screen or more since the last frame (a fling, the scroll
    // bar dragged, a scrubber jump) is gone before anyone sees its detail:
    // thumbnails without a kept copy are filtered cheaply, and the grid
    // draws smooth again once it has rested for a moment.
    const bool jumped = paintedOffset_ && std::abs(offset - *paintedOffset_) >= viewport()->height();
    // With a viewport of 800, going from 1000 to 1800 is a jump and 1799 is not. The delayed
    // repaint finds the offset equal to paintedOffset_ if nothing has scrolled since, and so takes
    // the smooth branch.
    if (jumped) {
      restRepaint_ = clock_.singleShot(std::chrono::milliseconds(120), [this] { viewport()->update(); });
    } else {
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
    }
    paintedOffset_ = offset;
  }
  if (layout_.grouped()) {
    paintSections(painter, dirty, offset);
  } else if (const auto range = flatRangeIn(offset + dirty.top(), offset + dirty.bottom() + 1)) {
    for (qint64 index = range->first; index <= range->second; ++index) {
      const auto rect = layout_.itemRect(index);
      if (!rect) continue;
      const QRectF cell = rect->translated(0, -offset);
      // The range consists of whole rows, so cells beside a narrow dirty rectangle are dropped
      // here before the model is asked for them.
      if (!cell.intersects(dirty)) continue;
      paintCell(painter, cell, index);
    }
  }
  // Painted last, so no cell covers the ring.
  focusRing_.paint(painter, *this);
}

// Headers and rows of the sectioned grid: only the children under the dirty
// rectangle are touched, so a timeline whose pages are mostly not loaded
// paints without asking for them.
void GalleryGridView::paintSections(QPainter& painter, const QRect& dirty, double offset) {
  const SectionedExtentMap& map = layout_.map();
  const double pitch = layout_.pitch();
  const double edge = layout_.edge();
  const qint64 last = map.childForOffset(offset + dirty.bottom() + 1);
  for (qint64 child = map.childForOffset(offset + dirty.top()); child <= last; ++child) {
    const double top = map.offsetForChild(child) - offset;
    const auto cells = map.rowSlots(child);
    if (!cells) {
      if (const GallerySection* section = map.section(map.sectionForChild(child)))
        paintHeader(painter, QRectF(0, top, viewport()->width(), SectionedExtentMap::kHeaderExtent), *section);
      continue;
    }
    for (int column = 0; column < layout_.columns(); ++column) {
      const qint64 index = cells->first + column;
      // Slots outside the section's own items stay blank, by the same cut that visibleRange()
      // makes.
      if (index < cells->start || index >= cells->end) continue;
      const QRectF cell(GalleryGridLayout::kPadding + column * pitch, top, edge, edge);
      if (cell.intersects(dirty)) paintCell(painter, cell, index);
    }
  }
}

void GalleryGridView::paintHeader(QPainter& painter, const QRectF& box, const GallerySection& section) {
  const QString language = LocaleScope::instance() ? LocaleScope::instance()->languageCode()
                                                   : QLocale().name().section(QLatin1Char('_'), 0, 0);
  // The cached titles are in one language, so a change of language empties the cache.
  if (language != titlesLanguage_) {
    titles_.clear();
    titlesLanguage_ = language;
  }
  const bool yearly = layout_.columns() == GalleryGridGeometry::columnsForLevel(4);
  // Both kinds of title share one cache. For times from 0 up, the yearly key is negative (0
  // becomes -1, 5 becomes -6), so it cannot meet the other kind's key for any such time.
  const qint64 key = yearly ? -section.timeMs - 1 : section.timeMs;
  auto it = titles_.constFind(key);
  if (it == titles_.constEnd()) it = titles_.insert(key, gallerySectionTitle(section.timeMs, yearly, language));
  const QFont font = baseFont(17, 700);
  painter.setFont(font);
  painter.setPen(P::text());
  // Padding: 8 left, 14 top, 12 right, 6 bottom.
  const QRectF text(box.left() + 8, box.top() + 14, box.width() - 20, box.height() - 20);
  painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   QFontMetricsF(font).elidedText(*it, Qt::ElideRight, text.width()));
}

void GalleryGridView::paintCell(QPainter& painter, const QRectF& cell, qint64 index) {
  ++tally_.cells;
  const std::optional<VaultItem> item = model_.gridItemAt(index);
  if (!item) {
    // Records the cells drawn without a picture: items not loaded yet here, and media without a
    // thumbnail further down.
    tally_.placeholders.push_back(index);
    paintPlaceholder(painter, cell, std::nullopt);
    return;
  }
  TileFacts facts;
  // Points into the local item, so facts must not be kept beyond this call.
  facts.item = &*item;
  facts.media = model_.gridShowsAsMedia(*item);
  if (!item->isFolder) {
    // The request is in device pixels, rounded up and at least 1: a cell 120.5 wide at ratio 2
    // asks for 241. The zoom scale is left out.
    facts.thumb = model_.gridThumbnail(*item, std::max(1, int(std::ceil(cell.width() * ratio_))));
    if (facts.media) facts.placeholder = model_.gridPlaceholderColor(item->id);
    // Dense grids skip the duration and the integrity lookup, which saves two queries per cell
    // where up to 33 share a row.
    if (facts.media && !geometry_.dense) facts.durationMs = model_.gridVideoDurationMs(item->id);
    if (facts.media && !facts.thumb) tally_.placeholders.push_back(index);
  }
  facts.copies = &copies_;
  if (!geometry_.dense) facts.integrity = integrityFinding(item->id);
  const TileMarks marks = model_.gridItemMarks(item->id);
  // The order matters: the first call paints beneath the tile, the last one on top of it.
  paintSelectionBehind(painter, cell, marks);
  paintGridTile(painter, cell, facts, geometry_.dense);
  paintSelectionMarks(painter, cell, marks);
}

}  // namespace orlimar
