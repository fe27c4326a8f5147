#include "gallery/gallery_grid.h"

#include "gallery/gallery_tiles.h"

#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_scrollbar.h"
#include "shell/kit/theme.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <array>
#include <cmath>

namespace orlimar {

namespace {

constexpr std::array<int, 5> kColumns = {1, 3, 5, 15, 33};

}  // namespace

int GalleryGridGeometry::columnsForLevel(int gridLevel) {
  return kColumns[std::clamp(gridLevel, 0, int(kColumns.size()) - 1)];
}

GalleryGridGeometry GalleryGridGeometry::forLevel(int gridLevel, double width, double devicePixelRatio) {
  GalleryGridGeometry g;
  g.columns = columnsForLevel(gridLevel);
  g.width = std::max(0.0, width);
  g.edge = std::max(0.0, (g.width - 2 * kPadding - (g.columns - 1) * kSpacing) / g.columns);
  g.pitch = g.edge + kSpacing;
  g.dense = g.columns >= 15;
  const double px = devicePixelRatio * g.edge;
  g.decodeSize = int(std::lround(g.dense ? std::clamp(px, 48.0, 512.0) : std::clamp(px, 256.0, 1600.0)));
  g.thumbCap = g.columns < 15 ? 280 : (g.columns == 15 ? 600 : 900);
  return g;
}

double GalleryGridGeometry::contentHeight(qint64 items) const {
  const qint64 rows = rowCount(items);
  if (rows == 0) return 0;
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
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    sampleScroll(value);
    viewport()->update();
    model_.gridScrolled();
  });
}

GalleryGridView::~GalleryGridView() = default;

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

void GalleryGridView::itemsChanged() { relayout(); }

void GalleryGridView::relayout() {
  geometry_ = GalleryGridGeometry::forLevel(level_, viewport()->width(), ratio_);
  count_ = model_.gridItemCount();
  const double content = geometry_.contentHeight(count_);
  QScrollBar* bar = verticalScrollBar();
  bar->setPageStep(std::max(1, viewport()->height()));
  bar->setSingleStep(std::max(1, int(std::lround(geometry_.pitch / 2))));
  bar->setRange(0, std::max(0, int(std::ceil(content)) - viewport()->height()));
  viewport()->update();
  model_.gridLaidOut();
}

void GalleryGridView::scrollToEnd() { verticalScrollBar()->setValue(verticalScrollBar()->maximum()); }

double GalleryGridView::scrollOffset() const { return verticalScrollBar()->value(); }
double GalleryGridView::maxScrollOffset() const { return verticalScrollBar()->maximum(); }

std::optional<std::pair<qint64, qint64>> GalleryGridView::visibleRange() const {
  if (count_ == 0 || geometry_.pitch <= 0) return std::nullopt;
  const double top = scrollOffset() - GalleryGridGeometry::kPadding;
  const qint64 firstRow = std::max<qint64>(0, qint64(std::floor(top / geometry_.pitch)));
  const qint64 lastRow = qint64(std::floor((top + viewport()->height()) / geometry_.pitch));
  const qint64 first = firstRow * geometry_.columns;
  const qint64 last = std::min(count_ - 1, (lastRow + 1) * geometry_.columns - 1);
  if (first > last) return std::nullopt;
  return std::make_pair(first, last);
}

void GalleryGridView::sampleScroll(int value) {
  const auto now = clock_.now();
  if (lastScrollAt_.count() >= 0 && now > lastScrollAt_) {
    const double seconds = double((now - lastScrollAt_).count()) / 1000.0;
    velocity_ = (double(value) - lastScrollPixels_) / seconds;
    velocityAt_ = now;
  }
  lastScrollAt_ = now;
  lastScrollPixels_ = value;
  scrollingUntil_ = now + kScrollSettle;
  settleTimer_ = clock_.singleShot(kScrollSettle, [this] { model_.gridScrolled(); });
}

bool GalleryGridView::flinging() const {
  return std::abs(velocity_) > kFlingSpeed && clock_.now() - velocityAt_ < kFlingSampleAge;
}

bool GalleryGridView::scrolling() const { return clock_.now() < scrollingUntil_; }

void GalleryGridView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  relayout();
}

void GalleryGridView::repaintItem(const QString& id) {
  (void)id;  // cells are cheap to repaint; the viewport holds at most a screenful
  viewport()->update();
}

void GalleryGridView::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  painter.fillRect(event->rect(), P::ink());
  model_.gridPaintStarted();
  const auto range = visibleRange();
  if (!range) return;
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const double offset = scrollOffset();
  for (qint64 index = range->first; index <= range->second; ++index) {
    const qint64 row = index / geometry_.columns;
    const int column = int(index % geometry_.columns);
    const QRectF cell(GalleryGridGeometry::kPadding + column * (geometry_.edge + GalleryGridGeometry::kSpacing),
                      GalleryGridGeometry::kPadding + double(row) * geometry_.pitch - offset, geometry_.edge,
                      geometry_.edge);
    if (!cell.intersects(event->rect())) continue;
    paintCell(painter, cell, index);
  }
}

void GalleryGridView::paintCell(QPainter& painter, const QRectF& cell, qint64 index) {
  const std::optional<VaultItem> item = model_.gridItemAt(index);
  if (!item) {
    paintPlaceholder(painter, cell, std::nullopt);
    return;
  }
  TileFacts facts;
  facts.item = &*item;
  facts.media = model_.gridShowsAsMedia(*item);
  if (!item->isFolder) {
    facts.thumb = model_.gridThumbnail(*item, std::max(1, int(std::ceil(cell.width() * ratio_))));
    if (facts.media) facts.placeholder = model_.gridPlaceholderColor(item->id);
    if (facts.media && !geometry_.dense) facts.durationMs = model_.gridVideoDurationMs(item->id);
  }
  paintGridTile(painter, cell, facts, geometry_.dense);
}

}  // namespace orlimar
