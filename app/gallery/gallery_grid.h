#pragma once

// The grid body of a library level: square cells in rows, painted straight
// onto the viewport of a scroll area (only the visible rows are touched).
// The level answers what each cell shows through GalleryGridModel.
//
//   auto* grid = new GalleryGridView(*this, clock, parent);
//   grid->setGridLevel(settings.gridLevel());
//   grid->itemsChanged();   // the shown list or the timeline changed

#include "engine/async/clock.h"
#include "engine/async/subscription.h"
#include "gallery/gallery_layout.h"
#include "gallery/gallery_tiles.h"
#include "vault/bridge/bridge_records.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QImage>
#include <QRect>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace orlimar {

// Geometry of one grid layout.
struct GalleryGridGeometry {
  static constexpr double kPadding = 2;
  static constexpr double kSpacing = 1.5;

  int columns = 1;
  double width = 0;
  double edge = 0;   // cell side
  double pitch = 0;  // row extent: edge + spacing
  int decodeSize = 0;
  int thumbCap = 280;
  bool dense = false;  // 15 columns or more

  // Levels 0 … 4 have 1, 3, 5, 15 and 33 columns (out-of-range levels clamp).
  static int columnsForLevel(int gridLevel);
  static GalleryGridGeometry forLevel(int gridLevel, double width, double devicePixelRatio);

  qint64 rowCount(qint64 items) const { return columns > 0 ? (items + columns - 1) / columns : 0; }
  double contentHeight(qint64 items) const;
};

// What the grid asks of its level.
class GalleryGridModel {
 public:
  virtual ~GalleryGridModel() = default;
  virtual qint64 gridItemCount() const = 0;
  // The item at a position; none while its page is not loaded (the level
  // starts loading it and repaints the grid when it lands).
  virtual std::optional<VaultItem> gridItemAt(qint64 index) = 0;
  // The decoded thumbnail at width px; none while it is not ready (the level
  // asks the pipeline for it).
  virtual std::optional<QImage> gridThumbnail(const VaultItem& item, int width) = 0;
  // The colour to show until the thumbnail is there.
  virtual std::optional<QColor> gridPlaceholderColor(const QString& id) const = 0;
  virtual bool gridShowsAsMedia(const VaultItem& item) const = 0;
  // The date sections of the grid at a column count (yearly at 33 columns),
  // or null when that column count shows a flat grid.
  virtual GallerySectionList gridSections(int columns) {
    (void)columns;
    return nullptr;
  }
  // The known duration of a video, shown on its tile.
  virtual std::optional<qint64> gridVideoDurationMs(const QString& id) const {
    (void)id;
    return std::nullopt;
  }
  // The grid's geometry or scroll position changed.
  virtual void gridScrolled() = 0;
  virtual void gridLaidOut() = 0;
  virtual void gridPaintStarted() {}
  // A context menu was asked for on the item at a position (global: where).
  virtual void gridContextMenu(qint64 index, QPoint global) {
    (void)index;
    (void)global;
  }
  // How an item shows the selection and the keyboard focus.
  virtual TileMarks gridItemMarks(const QString& id) const {
    (void)id;
    return {};
  }
  // A primary click on an item, or where no item lies (modifiers at the release).
  virtual void gridItemClicked(const VaultItem& item, Qt::KeyboardModifiers modifiers, QPoint globalPos) {
    (void)item;
    (void)modifiers;
    (void)globalPos;
  }
  virtual void gridBackgroundClicked(Qt::KeyboardModifiers modifiers, QPoint globalPos) {
    (void)modifiers;
    (void)globalPos;
  }
};

// Speed and settling of a scrolled body, sampled at every move of its scroll
// bar: the grid and the list share it.
class GalleryScrollSampler {
 public:
  // Speed above which the body counts as flung, and how long a sample counts.
  static constexpr double kFlingSpeed = 1800;
  static constexpr std::chrono::milliseconds kFlingSampleAge{120};
  static constexpr std::chrono::milliseconds kScrollSettle{150};

  // settled runs kScrollSettle after the last move.
  GalleryScrollSampler(engine::Clock& clock, std::function<void()> settled)
      : clock_(clock), settled_(std::move(settled)) {}
  void sample(int value);
  double velocity() const { return velocity_; }
  bool flinging() const;
  bool scrolling() const { return clock_.now() < scrollingUntil_; }

 private:
  engine::Clock& clock_;
  std::function<void()> settled_;
  std::chrono::milliseconds lastScrollAt_{-1};
  double lastScrollPixels_ = 0;
  double velocity_ = 0;
  std::chrono::milliseconds velocityAt_{0};
  std::chrono::milliseconds scrollingUntil_{0};
  engine::TimerHandle settleTimer_;
};

class GalleryGridView final : public QAbstractScrollArea {
  Q_OBJECT

 public:
  // Speed above which the grid counts as flung, and how long a sample counts.
  static constexpr double kFlingSpeed = GalleryScrollSampler::kFlingSpeed;
  static constexpr std::chrono::milliseconds kFlingSampleAge = GalleryScrollSampler::kFlingSampleAge;
  static constexpr std::chrono::milliseconds kScrollSettle = GalleryScrollSampler::kScrollSettle;

  GalleryGridView(GalleryGridModel& model, engine::Clock& clock = engine::Clock::instance(), QWidget* parent = nullptr);
  ~GalleryGridView() override;

  void setGridLevel(int level);
  int gridLevel() const { return level_; }
  void setDevicePixelRatioHint(double ratio);
  const GalleryGridGeometry& geometry() const { return geometry_; }
  // Where every cell lies at the current column count.
  const GalleryGridLayout& layout() const { return layout_; }
  // The same grid at another column count (for anchoring across a zoom).
  GalleryGridLayout layoutFor(int columns) const;
  // Empty cells before the section of lead.index (before item 0 when flat).
  void setLeadPad(GalleryLeadPad lead);
  // The item under a point of the viewport; none on padding, headers and blanks.
  std::optional<qint64> itemAtViewport(QPointF point) const;
  // The cell of a position in viewport coordinates (unscaled); none when it is not laid out.
  std::optional<QRectF> itemViewportRect(qint64 index) const;
  // Draws the grid scaled by `scale` about the focal point (fractions of the
  // viewport), with a cheaper filter while the scale is not 1.
  void setZoomDisplay(double scale, QPointF focal);
  double zoomScale() const { return zoomScale_; }
  QPointF zoomFocal() const { return zoomFocal_; }
  // A point of the viewport as it lies in the unscaled grid.
  QPointF unscaledViewportPoint(QPointF point) const;

  // The item count or the items changed: relayout and repaint.
  void itemsChanged();
  // A new picture for the item at a position: repaints the grid when that
  // cell is in view, or when the position is not known (none) or the grid
  // is drawn scaled. Cells out of view (the warm prefetch around the
  // viewport) cost no paint.
  void repaintItem(std::optional<qint64> index);
  void scrollToEnd();

  // The visible positions [first, last], or none when nothing is visible.
  std::optional<std::pair<qint64, qint64>> visibleRange() const;

  double scrollVelocity() const { return sampler_.velocity(); }
  bool flinging() const;
  bool scrolling() const;
  double scrollOffset() const;
  double maxScrollOffset() const;
  bool hasLayout() const { return geometry_.width > 0; }

  // What the paints since the last take drew: how many paints, the
  // rectangle they covered, their cells, and the positions of the cells that
  // showed a placeholder in place of a photo or video's thumbnail (the item's
  // page not loaded yet, or its thumbnail not decoded yet). Starts a new tally.
  struct PaintTally {
    int paints = 0;
    QRect area;
    int cells = 0;
    std::vector<qint64> placeholders;
  };
  PaintTally takePaintTally() { return std::exchange(tally_, {}); }
  // The smooth copies of thumbnails the grid keeps.
  const CoverCopies& coverCopies() const { return copies_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void relayout();
  void paintCell(QPainter& painter, const QRectF& cell, qint64 index);
  std::optional<std::pair<qint64, qint64>> flatRangeIn(double top, double bottom) const;
  void paintSections(QPainter& painter, const QRect& dirty, double offset);
  void paintHeader(QPainter& painter, const QRectF& box, const GallerySection& section);
  void clicked(QPointF pos, QPointF globalPos, Qt::KeyboardModifiers modifiers);

  GalleryGridModel& model_;
  engine::Clock& clock_;
  int level_ = 2;
  double ratio_ = 1.0;
  GalleryGridGeometry geometry_;
  GalleryGridLayout layout_;
  GalleryLeadPad lead_;
  QHash<qint64, QString> titles_;  // header texts by time (yearly negated)
  QString titlesLanguage_;
  qint64 count_ = 0;
  double zoomScale_ = 1;
  QPointF zoomFocal_{0.5, 0.5};
  GalleryScrollSampler sampler_{clock_, [this] { model_.gridScrolled(); }};
  PaintTally tally_;
  BodyFocusRing focusRing_;
  // Smooth copies of the thumbnails in view and about a screen around them
  // at 1x (fewer at higher pixel ratios).
  static constexpr qint64 kCoverCopyBytes = 32LL << 20;
  CoverCopies copies_{kCoverCopyBytes};
  // The scroll offset of the last paint (none after a relayout), and the
  // repaint that draws smooth once a jump has come to rest.
  std::optional<double> paintedOffset_;
  engine::TimerHandle restRepaint_;
  engine::Subscription sessionEnd_;  // the copies go with the session
  engine::Subscription integrity_;   // new integrity findings repaint the badges
};

}  // namespace orlimar
