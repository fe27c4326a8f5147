/*
 * Paints a gallery level as a scrolling list of equally high rows and turns taps, swipes and drags
 * into calls on the host. There is no widget per row: relayout() works out row height, fitting
 * columns and scroll range, and painting and hit-testing then compute a row's place from its index
 * and the scroll offset and ask the model for the item there. A header widget above the viewport
 * shows the same columns and handles sorting and reordering. A separate panel switches columns on
 * and off and saves through the settings, one save at a time.
 */
#include "gallery/gallery_list.h"
#include "settings_actions/integrity.h"

#include "engine/async/spawn.h"
#include "engine/gestures/drag.h"
#include "engine/gestures/tap.h"
#include "gallery/gallery_filters.h"
#include "gallery/gallery_tiles.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "settings/settings.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/feedback/action_feedback.h"
#include "shell/frame/root_view.h"
#include "shell/kit/human_format.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_scrollbar.h"
#include "shell/kit/theme.h"

#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScopeGuard>
#include <QScrollBar>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

// AppLocalizations::current() is used in this file only after this check. Without a LocaleScope,
// painting leaves the translated parts out and the settings panel labels its boxes with the raw
// ids.
bool listHasTexts() { return LocaleScope::instance() != nullptr; }

// Three dots in a row, the menu and overflow mark.
void paintEllipsisMark(QPainter& painter, const QRectF& box, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  // Sizes follow the box: at 18 pixels wide the dots have a radius of 1.8 and their centres lie
  // about 5.6 apart.
  const double r = box.width() / 10;
  for (int i = -1; i <= 1; ++i) painter.drawEllipse(box.center() + QPointF(i * box.width() / 3.2, 0), r, r);
  painter.restore();
}

// An open ring: a save of this field runs.
void paintPendingRing(QPainter& painter, const QRectF& box, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
  // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock. The arc
  // starts at twelve and sweeps 270 degrees by way of nine and six to three, so the gap is the
  // upper right quarter.
  painter.drawArc(box.adjusted(2, 2, -2, -2), 90 * 16, 270 * 16);
  painter.restore();
}

// Three sliders with their knobs, the column settings mark.
void paintSlidersMark(QPainter& painter, const QRectF& box, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap));
  painter.setBrush(color);
  const double knobs[] = {0.3, 0.7, 0.45};
  for (int i = 0; i < 3; ++i) {
    // Puts the lines at 22, 50 and 78 percent of the height, evenly around the middle.
    const double y = box.top() + box.height() * (0.22 + 0.28 * i);
    painter.drawLine(QPointF(box.left() + 1, y), QPointF(box.right() - 1, y));
    painter.drawEllipse(QPointF(box.left() + box.width() * knobs[i], y), 2.2, 2.2);
  }
  painter.restore();
}

}  // namespace

// ---- Columns ----------------------------------------------------------------------------------------------

const QStringList& knownListColumns() {
  // This order is the order of the checkboxes in the settings panel. The order of columns in the
  // list comes from the stored ids instead.
  static const QStringList ids = {QStringLiteral("size"), QStringLiteral("type"), QStringLiteral("date")};
  return ids;
}

// Text width at scale 1; listColumnsForWidth() adds the text scale and the cell padding.
double listColumnBaseWidth(const QString& id) { return id == QLatin1String("date") ? 132 : 80; }

// An unknown id falls back to the name field, so a caller that must tell the two apart also has to
// ask knownListColumns().
SortField listColumnSortField(const QString& id) {
  if (id == QLatin1String("size")) return SortField::size;
  if (id == QLatin1String("type")) return SortField::type;
  if (id == QLatin1String("date")) return SortField::time;
  return SortField::name;
}

QString listColumnLabel(const AppLocalizations& texts, const QString& id) {
  // Without this check an unknown id would get the label of the name column through the fallback
  // in listColumnSortField().
  if (!knownListColumns().contains(id)) return {};
  return sortLabel(texts, listColumnSortField(id));
}

// Hands out the room greedily, the sorted column first and then the others in stored order, and
// returns the winners in stored order. Example at scale 1 with 200 pixels of room and size, date,
// type stored, sorted by type: type takes 88 and leaves 112, size takes 88 and leaves 24, date
// needs 140 and is dropped, so the result is size, type.
std::vector<ListColumn> listColumnsForWidth(const QStringList& stored, SortField sortField, double textScale,
                                            double maxWidth) {
  // A text scale below 1 does not narrow the columns. The name's minimum stays at 190 until 168
  // times the scale exceeds it, and is 252 at scale 1.5.
  const double s = std::max(1.0, textScale);
  const double name = std::max(190.0, 14 * textScale * 12);
  // Can be negative in a narrow view; then no column fits and the list shows names only.
  double room =
      maxWidth - 2 * GalleryListView::kSidePadding - GalleryListView::kLeading - GalleryListView::kMenuSlot - name;
  std::vector<qsizetype> priority;
  // The check for known ids matters when sorting by name: an unknown id also maps to the name
  // field and would otherwise jump the queue.
  for (qsizetype i = 0; i < stored.size(); ++i)
    if (listColumnSortField(stored[i]) == sortField && knownListColumns().contains(stored[i])) priority.push_back(i);
  for (qsizetype i = 0; i < stored.size(); ++i)
    if (std::find(priority.begin(), priority.end(), i) == priority.end()) priority.push_back(i);
  std::vector<bool> taken(std::size_t(stored.size()), false);
  std::vector<double> widths(std::size_t(stored.size()), 0);
  for (const qsizetype i : priority) {
    // The extra 8 pixels are the 4 pixel inset that paintRow() leaves on both sides of a cell, so
    // the text itself keeps the full scaled base width.
    const double w = listColumnBaseWidth(stored[i]) * s + 8;
    // Skips rather than stops, because a narrower column later in the queue may still fit.
    if (w > room) continue;
    taken[std::size_t(i)] = true;
    widths[std::size_t(i)] = w;
    room -= w;
  }
  std::vector<ListColumn> out;
  for (qsizetype i = 0; i < stored.size(); ++i)
    if (taken[std::size_t(i)]) out.push_back({stored[i], widths[std::size_t(i)]});
  return out;
}

// A column moved to the right lands after the target, one moved to the left lands before it, so it
// always takes the target's place. From size, type, date: size onto date gives type, date, size,
// and date onto size gives date, size, type. Nothing is returned when either id is not stored or
// both are the same, which means there is no change to save.
std::optional<QStringList> reorderedColumns(const QStringList& stored, const QString& moved, const QString& target) {
  const qsizetype from = stored.indexOf(moved);
  const qsizetype to = stored.indexOf(target);
  if (from < 0 || to < 0 || moved == target) return std::nullopt;
  QStringList out = stored;
  out.removeAt(from);
  // The target is looked up again because removing a column to its left has shifted it by one.
  out.insert(out.indexOf(target) + (from < to ? 1 : 0), moved);
  return out;
}

// A newly enabled column goes to the end, and one that is already there keeps its place. Applying
// the same change twice gives the same list, which lets a failed save simply be repeated.
QStringList toggledColumn(const QStringList& stored, const QString& id, bool enabled) {
  QStringList out = stored;
  if (enabled) {
    if (!out.contains(id)) out.append(id);
  } else {
    out.removeAll(id);
  }
  return out;
}

// An empty string leaves the cell blank: a folder has no size, and an item whose effective time is
// 0 has no date.
QString listColumnValue(const AppLocalizations& texts, const QString& id, const VaultItem& item,
                        bool photoTimeUseOrigin, bool fileTimeUseOrigin) {
  if (id == QLatin1String("size")) return item.isFolder ? QString() : humanSize(item.size);
  if (id == QLatin1String("type")) return item.isFolder ? texts.typeFolder() : ext(item.name).toUpper();
  if (id == QLatin1String("date")) {
    const qint64 t = effectiveTimeMs(item, photoTimeUseOrigin, fileTimeUseOrigin);
    return t > 0 ? humanTime(t, false) : QString();
  }
  return {};
}

// ---- The view -------------------------------------------------------------------------------------------------

GalleryListView::GalleryListView(GalleryGridModel& model, GalleryListHost& host, engine::Clock& clock, QWidget* parent)
    : QAbstractScrollArea(parent), model_(model), host_(host), clock_(clock) {
  setObjectName(QStringLiteral("galleryList"));
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  applyKitScrollBarStyle(verticalScrollBar());
  viewport()->setAutoFillBackground(false);
  // The header is a child of the view, not of the viewport, and sits in the margin reserved by the
  // next statement, so it stays put while rows scroll beneath it.
  header_ = new GalleryListHeader(host_, this);
  setViewportMargins(0, int(GalleryListHeader::kHeight), 0, 0);
  // Badges are drawn as part of the rows, so a change in the findings needs a repaint but no new
  // layout.
  integrity_ = integrityIssues().listen([this](const QHash<QString, bool>&) { viewport()->update(); });
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    // The sampler is fed by every change of the scroll value, including those made in code;
    // flinging() and scrolling() answer from it.
    sampler_.sample(value);
    closeSwipe();  // an open row closes when the list scrolls
    viewport()->update();
    model_.gridScrolled();
  });

  auto* taps = new engine::TapRecognizer(viewport());
  taps->onTap = [this](const engine::TapInfo& tap) { tapped(tap.pos, tap.globalPos, false, tap.modifiers); };
  taps->onSecondaryTap = [this](const engine::TapInfo& tap) { tapped(tap.pos, tap.globalPos, true); };

  // Swipes from the trailing edge of a Photos row reveal its actions.
  auto* swipe = new engine::DragRecognizer(viewport());
  // openRow_ names the row whose actions are showing and outlives the gesture, while swipingRow_
  // is set only during a drag this handler accepted. The other handlers return early when it is
  // empty, so a rejected start turns the rest of that drag into a no-op.
  swipe->onStart = [this](const engine::DragInfo& drag) {
    swipingRow_.reset();
    if (host_.listFilesSection() || host_.listSelectMode()) return;
    // A mostly vertical drag is not a swipe; an exact diagonal still counts as one.
    if (std::abs(drag.delta().x()) < std::abs(drag.delta().y())) return;
    const auto index = itemAtViewport(drag.startPos);
    if (!index) return;
    const auto item = model_.gridItemAt(*index);
    if (!item) return;
    // Swiping another row shuts the earlier one at once, as there is a single swipe_ for the whole
    // list. Swiping the open row again carries on from its present width.
    if (openRow_ != item->id) {
      openRow_ = item->id;
      swipe_ = 0;
    }
    swipingRow_ = item->id;
    swipeStart_ = swipe_;
  };
  swipe->onUpdate = [this](const engine::DragInfo& drag) {
    if (!swipingRow_) return;
    // Dragging left gives a negative x, which widens the strip: from a start of 0, a delta of -60
    // reveals 60 pixels. The clamp stops the row from moving right of its place or past the full
    // action width.
    swipe_ = std::clamp(swipeStart_ - drag.delta().x(), 0.0, actionsWidth());
    viewport()->update();
  };
  swipe->onEnd = [this](const engine::DragInfo&) {
    if (!swipingRow_) return;
    swipingRow_.reset();
    // On release the row snaps: half of the action width or more opens it fully, less closes it.
    if (swipe_ >= actionsWidth() / 2) {
      swipe_ = actionsWidth();
      viewport()->update();
    } else {
      closeSwipe();
    }
  };
  // A cancelled drag closes the row even if it was open before the drag began.
  swipe->onCancel = [this] {
    if (!swipingRow_) return;
    swipingRow_.reset();
    closeSwipe();
  };
}

GalleryListView::~GalleryListView() = default;

void GalleryListView::itemsChanged() { relayout(); }

// Recomputes everything that depends on item count, width, text scale, sort or stored columns. It
// has to run after any of these change, because painting and hit-testing use the cached
// rowExtent_, count_ and columns_.
void GalleryListView::relayout() {
  const QFontMetricsF name(baseFont(14 * appTextScale().value()));
  // The row is at least 63 pixels high, or the name's height plus 24 if that is more, and the
  // final 1 is the separator line. A 17 pixel name gives 64, a 45 pixel name gives 70.
  const double extent = std::max(63.0, std::ceil(name.height() + 24)) + 1;
  // A new row height (a new text scale) keeps the reading position: the
  // same fractional row at the top, or the very top or end.
  std::optional<double> anchorRow;
  bool atTop = false;
  bool atEnd = false;
  // The position must be read here, while the old row height and scroll range are still in force.
  // On the first layout count_ is 0 and there is nothing to keep.
  if (extent != rowExtent_ && count_ > 0) {
    atTop = scrollOffset() < 1;
    atEnd = maxScrollOffset() - scrollOffset() < 1;
    // Counted in rows rather than pixels. With 64 pixel rows, an offset of 224 past the padding is
    // row 3.5; at 80 pixels per row that becomes 280 past the padding.
    anchorRow = (scrollOffset() - kPadding) / rowExtent_;
  }
  rowExtent_ = extent;
  count_ = model_.gridItemCount();
  const SortChoice sort = host_.listSort();
  columns_ = listColumnsForWidth(host_.listStoredColumns(), sort.field, appTextScale().value(), viewport()->width());
  header_->setGeometry(0, 0, width(), int(GalleryListHeader::kHeight));
  header_->setColumns(columns_);
  const double content = count_ > 0 ? 2 * kPadding + double(count_) * rowExtent_ : 0;
  QScrollBar* bar = verticalScrollBar();
  bar->setPageStep(std::max(1, viewport()->height()));
  bar->setSingleStep(std::max(1, int(std::lround(rowExtent_ / 2))));
  // Rounding the content up keeps the last partial pixel reachable. A new range can show or hide
  // the scroll bar, and the viewport's resize then runs relayout() again with the new width.
  bar->setRange(0, std::max(0, int(std::ceil(content)) - viewport()->height()));
  if (anchorRow) {
    // When everything fits, top and end are both true, and the top wins.
    if (atTop)
      bar->setValue(bar->minimum());
    else if (atEnd)
      bar->setValue(bar->maximum());
    else
      scrollToOffset(*anchorRow * rowExtent_ + kPadding);
  }
  // The open row is remembered by id, so it survives a new order but must close when its item is
  // gone. The walk is linear in the item count and runs only while a row is open.
  if (openRow_) {
    bool present = false;
    for (qint64 i = 0; i < count_ && !present; ++i)
      if (const auto item = model_.gridItemAt(i)) present = item->id == *openRow_;
    if (!present) closeSwipe();
  }
  viewport()->update();
  header_->update();
  // Comes last, so the host already finds the new range, columns and scroll position.
  host_.listLaidOut();
}

// The id is not used to narrow the area; the whole viewport is repainted, and Qt merges several
// such requests into one paint.
void GalleryListView::repaintItem(const QString& id) {
  (void)id;
  viewport()->update();
}

// First and last row touching the viewport, both inclusive, or nothing for an empty list. The last
// may lie just outside: with 64 pixel rows, a height of 640 and row 0 at the very top, it is row
// 10, which starts exactly at the lower edge.
std::optional<std::pair<qint64, qint64>> GalleryListView::visibleRange() const {
  if (count_ == 0 || rowExtent_ <= 0) return std::nullopt;
  const double top = scrollOffset() - kPadding;
  // While the top padding is in view, top is negative and the floor would give -1.
  const qint64 first = std::max<qint64>(0, qint64(std::floor(top / rowExtent_)));
  const qint64 last = std::min(count_ - 1, qint64(std::floor((top + viewport()->height()) / rowExtent_)));
  if (first > last) return std::nullopt;
  return std::make_pair(first, last);
}

// Only the height of the point counts, not its x. The padding above the first row and the space
// below the last belong to no row, and a separator line belongs to the row above it.
std::optional<qint64> GalleryListView::itemAtViewport(QPointF point) const {
  const double y = scrollOffset() + point.y() - kPadding;
  if (y < 0 || rowExtent_ <= 0) return std::nullopt;
  const qint64 index = qint64(std::floor(y / rowExtent_));
  if (index >= count_) return std::nullopt;
  return index;
}

// In viewport coordinates and not limited to the visible part. The height leaves out the separator
// pixel.
QRectF GalleryListView::rowRect(qint64 index) const {
  return QRectF(0, kPadding + double(index) * rowExtent_ - scrollOffset(), viewport()->width(), rowExtent_ - 1);
}

// The scroll offset that puts the row's centre at the fraction fy of the viewport height: 0 is the
// upper edge, 0.5 the middle. The result may lie outside the scroll range; scrollToOffset() clamps
// it.
double GalleryListView::offsetFor(qint64 index, double fy) const {
  // The half pixel accounts for the separator: in a 64 pixel row the drawn part is 63 high, so its
  // centre is at 31.5.
  const double centre = kPadding + (double(index) + 0.5) * rowExtent_ - 0.5;
  return centre - fy * viewport()->height();
}

void GalleryListView::scrollToOffset(double offset) {
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(std::clamp(int(std::lround(offset)), bar->minimum(), bar->maximum()));
}

void GalleryListView::scrollToEnd() { verticalScrollBar()->setValue(verticalScrollBar()->maximum()); }
double GalleryListView::scrollOffset() const { return verticalScrollBar()->value(); }
double GalleryListView::maxScrollOffset() const { return verticalScrollBar()->maximum(); }

bool GalleryListView::flinging() const { return sampler_.flinging(); }

bool GalleryListView::scrolling() const { return sampler_.scrolling(); }

// Also ends a swipe in progress, because the drag handlers do nothing once swipingRow_ is empty.
// The early return spares a repaint on each scroll step when no row is open.
void GalleryListView::closeSwipe() {
  if (!openRow_ && swipe_ == 0) return;
  openRow_.reset();
  swipingRow_.reset();
  swipe_ = 0;
  viewport()->update();
}

void GalleryListView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  closeSwipe();
  relayout();
}

bool GalleryListView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    // The full name over a name that may be cut.
    const QPoint pos = static_cast<QHelpEvent*>(event)->pos();
    const auto index = itemAtViewport(pos);
    const auto item = index ? model_.gridItemAt(*index) : std::nullopt;
    const double nameLeft = kSidePadding + kLeading;
    // The span reaches from the name's left edge to the menu slot, so hovering the value columns
    // shows the name as well.
    if (item && pos.x() >= nameLeft && pos.x() < viewport()->width() - kSidePadding - kMenuSlot)
      QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), displayName(*item), viewport());
    else
      QToolTip::hideText();
    return true;
  }
  return QAbstractScrollArea::viewportEvent(event);
}

void GalleryListView::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  focusRing_.focusChanged(*this, *event);
}

void GalleryListView::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  focusRing_.focusChanged(*this, *event);
}

void GalleryListView::wheelEvent(QWheelEvent* event) {
  // In the Photos section select mode keeps the list where it is; the level
  // may still scroll it itself.
  if (!host_.listFilesSection() && host_.listSelectMode()) {
    // An accepted event is not passed on to a parent widget, which might otherwise scroll in the
    // list's place.
    event->accept();
    return;
  }
  QAbstractScrollArea::wheelEvent(event);
}

// Splits the revealed strip into three equal slots and casts the slot number to SwipeAction, so
// the enumerators must stay in the order in which paintSwipeActions() draws them. With the row's
// right edge at 400 and 240 revealed, the strip starts at 160 and x = 250 falls into slot 1.
std::optional<GalleryListView::SwipeAction> GalleryListView::swipeActionAt(const QRectF& row, QPointF point) const {
  if (swipe_ <= 0 || !row.contains(point)) return std::nullopt;
  const double left = row.right() - swipe_;
  if (point.x() < left) return std::nullopt;
  // A point exactly on the right edge still counts as inside the row and would give slot 3, hence
  // the clamp.
  const int slot = std::clamp(int((point.x() - left) / (swipe_ / 3)), 0, 2);
  return static_cast<SwipeAction>(slot);
}

// An open row takes precedence over everything else, then come empty space, the context menu, the
// row's menu slot and last the plain click. The modifiers matter only for background and item
// clicks.
void GalleryListView::tapped(QPointF pos, QPointF globalPos, bool secondary, Qt::KeyboardModifiers modifiers) {
  const auto index = itemAtViewport(pos);
  const auto item = index ? model_.gridItemAt(*index) : std::nullopt;
  if (openRow_) {
    // A tap on an open row's action runs it; any other tap only closes the row.
    const bool onOpenRow = item && item->id == *openRow_;
    // Has to be worked out before closeSwipe(), which sets swipe_ to 0 and would leave no action
    // to hit.
    const auto action = onOpenRow && !secondary ? swipeActionAt(rowRect(*index), pos) : std::nullopt;
    closeSwipe();
    if (!action) return;
    switch (*action) {
      case SwipeAction::rename:
        host_.renameItem(*item);
        break;
      case SwipeAction::move:
        host_.moveItem(*item);
        break;
      case SwipeAction::remove:
        host_.deleteItem(*item);
        break;
    }
    return;
  }
  if (!item) {
    // A row whose item the model cannot supply has an index but no item; it is not background, so
    // a tap there does nothing.
    if (!secondary && !index) host_.listBackgroundClicked(modifiers, globalPos.toPoint());
    return;
  }
  const QRectF row = rowRect(*index);
  if (secondary) {
    host_.showItemMenu(*item, globalPos.toPoint());
    return;
  }
  // The target is the full height of the row, larger than the 18 pixel mark that paintRow() draws
  // in the middle of it.
  const QRectF menu(row.right() - kSidePadding - kMenuSlot, row.top(), kMenuSlot, row.height());
  if (menu.contains(pos)) {
    host_.showRowMenu(*item, viewport()->mapToGlobal(menu.bottomLeft().toPoint()));
    return;
  }
  host_.listItemClicked(*item, modifiers, globalPos.toPoint());
}

void GalleryListView::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  // Declared after the painter and so destroyed before it: the focus ring is painted last, over
  // the rows, and also on the early return for an empty list.
  const auto ring = qScopeGuard([&] { focusRing_.paint(painter, *this); });
  painter.fillRect(event->rect(), P::ink());
  // Called before the first item or thumbnail is requested, and for an empty list too.
  model_.gridPaintStarted();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const auto range = visibleRange();
  if (!range) return;
  for (qint64 index = range->first; index <= range->second; ++index) {
    const QRectF row = rowRect(index);
    // The rectangle is stretched by one pixel so that a repaint of just the separator line is not
    // skipped.
    if (!row.adjusted(0, 0, 0, 1).intersects(event->rect())) continue;
    const std::optional<VaultItem> item = model_.gridItemAt(index);
    // A row without an item stays plain background and gets no separator either.
    if (!item) continue;
    const bool open = openRow_ == item->id && swipe_ > 0;
    if (open) {
      paintSwipeActions(painter, row);
      painter.save();
      // The clip is set before the shift and so is in unshifted coordinates. With a width of 400
      // and 120 revealed, the content moves to -120 to 280 and the clip ends at 280, which keeps
      // it off the actions.
      painter.setClipRect(QRectF(row.left(), row.top(), row.width() - swipe_, row.height()));
      painter.translate(-swipe_, 0);
      painter.fillRect(row, P::ink());
    }
    const TileMarks marks = model_.gridItemMarks(item->id);
    // The order gives the layers: selection background, row content, selection marks on top. All
    // three move with an open row.
    paintSelectionBehind(painter, row, marks);
    paintRow(painter, row, *item);
    paintSelectionMarks(painter, row, marks);
    // Restored before the separator is drawn, so the line neither shifts nor gets cut while the
    // row is swiped.
    if (open) painter.restore();
    if (index + 1 < count_)
      painter.fillRect(QRectF(kSeparatorIndent, row.bottom(), row.width() - kSeparatorIndent, 1), P::line());
  }
}

void GalleryListView::paintSwipeActions(QPainter& painter, const QRectF& row) {
  if (!listHasTexts()) return;
  const AppLocalizations& texts = AppLocalizations::current();
  const double left = row.right() - swipe_;
  // The slots share the revealed width, so the buttons grow with the swipe; swipeActionAt()
  // divides the same way.
  const double slot = swipe_ / 3;
  struct Action {
    QString label;
    VaultGlyph glyph;
    QColor fill;
  };
  const Action actions[] = {{texts.rename(), glyphs::edit(), P::slate2()},
                            {texts.move(), glyphs::folder(), P::accent()},
                            {texts.delete_(), glyphs::trash(), P::danger()}};
  const QFont font = baseFont(12 * appTextScale().value(), 600);
  painter.setFont(font);
  for (int i = 0; i < 3; ++i) {
    const QRectF box(left + i * slot, row.top(), slot, row.height());
    painter.fillRect(box, actions[i].fill);
    const QColor ink = P::onFill(actions[i].fill);
    // Glyph and label are stacked around the middle: in a 63 pixel row the glyph spans 11.5 to
    // 31.5 from the top and the label 33.5 to 51.5.
    const QRectF glyph(box.center().x() - 10, box.top() + box.height() / 2 - 20, 20, 20);
    actions[i].glyph.paint(painter, glyph, ink);
    painter.setPen(ink);
    painter.drawText(QRectF(box.left() + 4, glyph.bottom() + 2, box.width() - 8, 18),
                     Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                     QFontMetricsF(font).elidedText(actions[i].label, Qt::ElideRight, box.width() - 8));
  }
}

// Draws from left to right: folder, thumbnail or file glyph, then the badge, the name, the column
// values and the menu mark. It assumes that the background is already filled and, for an open row,
// that the painter is already shifted.
void GalleryListView::paintRow(QPainter& painter, const QRectF& row, const VaultItem& item) {
  const double scale = appTextScale().value();
  const QRectF leading(row.left() + kSidePadding, row.center().y() - 22, 44, 44);
  if (item.isFolder) {
    paintFolderIcon(painter, QRectF(leading.center().x() - 17, leading.center().y() - 17, 34, 34));
  } else if (model_.gridShowsAsMedia(item)) {
    // The thumbnail is requested at 44 pixels times ratio_, rounded up: 66 at a ratio of 1.5, 88
    // at 2.
    const int width = std::max(1, int(std::ceil(44 * ratio_)));
    const std::optional<QImage> thumb = model_.gridThumbnail(item, width);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(leading, 8, 8);
    painter.setClipPath(clip);
    if (thumb)
      paintCoverImage(painter, leading, *thumb, Qt::AlignCenter);
    else
      paintPlaceholder(painter, leading, model_.gridPlaceholderColor(item.id));
    painter.restore();
    // Drawn after the restore, outside the rounded clip. Media that is not an image gets the play
    // mark, larger on the plain placeholder than over a picture.
    if (!isImageItem(item)) paintPlayGlyph(painter, leading, thumb ? 22 : 30);
  } else {
    const bool password = item.name.endsWith(QLatin1String(".pvsecret"), Qt::CaseInsensitive);
    fileGlyph(fileGlyphFor(item.name))
        .paint(painter, QRectF(leading.center().x() - 14, leading.center().y() - 14, 28, 28),
               password ? P::brass() : P::steel());
  }

  // The integrity mark at the leading picture's lower right corner.
  if (const std::optional<bool> finding = integrityFinding(item.id))
    paintIntegrityBadge(painter, leading.right() + 4, leading.bottom() + 2, *finding);

  // Columns are packed against the menu slot and the name gets what is left.
  // GalleryListHeader::nameRect() uses the same sums, so a change here must be made there too or
  // titles and values drift apart.
  const double menuLeft = row.right() - kSidePadding - kMenuSlot;
  double columnsWidth = 0;
  for (const ListColumn& column : columns_) columnsWidth += column.width;
  const double nameLeft = row.left() + kSidePadding + kLeading;
  const QRectF nameBox(nameLeft, row.top(), std::max(0.0, menuLeft - columnsWidth - nameLeft), row.height());
  const QRectF nameText = nameBox.adjusted(4, 0, -8, 0);  // in line with the header's title
  const QFont nameFont = baseFont(14 * scale);
  painter.setFont(nameFont);
  painter.setPen(P::text());
  painter.drawText(nameText, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   QFontMetricsF(nameFont).elidedText(displayName(item), Qt::ElideRight, nameText.width()));

  if (!columns_.empty() && listHasTexts()) {
    const AppLocalizations& texts = AppLocalizations::current();
    const auto [photoOrigin, fileOrigin] = host_.listTimeOrigin();
    const QFont cellFont = monoFont(12 * scale);
    const QFontMetricsF metrics(cellFont);
    painter.setFont(cellFont);
    painter.setPen(P::mist());
    double x = nameBox.right();
    for (const ListColumn& column : columns_) {
      const QRectF cell(x + 4, row.top(), column.width - 8, row.height());
      const QString value = listColumnValue(texts, column.id, item, photoOrigin, fileOrigin);
      // The header applies the same condition to the title, so that sizes and their heading line
      // up on the same side.
      const bool end = column.id == QLatin1String("size") && host_.listFilesSection();
      painter.drawText(cell, (end ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter | Qt::TextSingleLine,
                       metrics.elidedText(value, Qt::ElideRight, cell.width()));
      x += column.width;
    }
  }
  paintEllipsisMark(painter, QRectF(menuLeft + kMenuSlot / 2 - 9, row.center().y() - 9, 18, 18), P::mist());
}

// ---- Header ---------------------------------------------------------------------------------------------------

GalleryListHeader::GalleryListHeader(GalleryListHost& host, QWidget* parent) : QWidget(parent), host_(host) {
  setObjectName(QStringLiteral("galleryListHeader"));
  setMouseTracking(true);

  auto* taps = new engine::TapRecognizer(this);
  // The settings button works even while the header is busy; choosing a sort does not.
  taps->onTap = [this](const engine::TapInfo& tap) {
    if (settingsRect().contains(tap.pos)) {
      host_.listShowColumnSettings();
      return;
    }
    if (host_.listHeaderBusy()) return;
    if (nameRect().contains(tap.pos)) {
      host_.listChooseSort(SortField::name);
      return;
    }
    for (const ListColumn& column : columns_)
      if (columnRect(column.id).contains(tap.pos)) host_.listChooseSort(listColumnSortField(column.id));
  };

  // A column title dragged onto another moves that column there.
  auto* drag = new engine::DragRecognizer(this);
  drag->onStart = [this](const engine::DragInfo& info) {
    dragged_.reset();
    dropTarget_.reset();
    for (const ListColumn& column : columns_) {
      const QRectF box = columnRect(column.id);
      if (!box.contains(info.startPos)) continue;
      dragged_ = column.id;
      // Remembers where in the title it was grabbed, so the chip does not jump under the pointer.
      grabOffset_ = info.startPos - box.topLeft();
      dragPos_ = info.pos;
    }
    update();
  };
  drag->onUpdate = [this](const engine::DragInfo& info) {
    if (!dragged_) return;
    dragPos_ = QPointF(info.pos.x(), info.startPos.y());  // titles move only sideways
    dropTarget_.reset();
    for (const ListColumn& column : columns_)
      if (column.id != *dragged_ && columnRect(column.id).contains(QPointF(info.pos.x(), height() / 2.0)))
        dropTarget_ = column.id;
    update();
  };
  drag->onEnd = [this](const engine::DragInfo&) {
    const auto moved = std::move(dragged_);
    const auto target = std::move(dropTarget_);
    // A moved-from optional still holds a value, so both must be reset explicitly. The drag is
    // fully cleared before the host is called, which may then change the columns.
    dragged_.reset();
    dropTarget_.reset();
    update();
    if (moved && target) host_.listReorderColumn(*moved, *target);
  };
  drag->onCancel = [this] {
    dragged_.reset();
    dropTarget_.reset();
    update();
  };
}

void GalleryListHeader::setColumns(std::vector<ListColumn> columns) {
  columns_ = std::move(columns);
  update();
}

QRectF GalleryListHeader::settingsRect() const {
  return QRectF(width() - GalleryListView::kSidePadding - GalleryListView::kMenuSlot, 0, GalleryListView::kMenuSlot,
                kHeight - 1);
}

// What remains between the leading space and the first column, never less than zero wide;
// columnRect() counts on from its right edge.
QRectF GalleryListHeader::nameRect() const {
  double columnsWidth = 0;
  for (const ListColumn& column : columns_) columnsWidth += column.width;
  const double left = GalleryListView::kSidePadding + GalleryListView::kLeading;
  return QRectF(left, 0, std::max(0.0, settingsRect().left() - columnsWidth - left), kHeight - 1);
}

// Positions are summed on every call, so they follow setColumns() and the width without a cache.
// An id that is not shown gives a null rectangle, which contains no point.
QRectF GalleryListHeader::columnRect(const QString& id) const {
  double x = nameRect().right();
  for (const ListColumn& column : columns_) {
    if (column.id == id) return QRectF(x, 0, column.width, kHeight - 1);
    x += column.width;
  }
  return {};
}

// The current sort field gets the direction mark, and a field whose sort is pending gets the open
// ring. These may be two different titles at once; when both fall on the same one, the ring
// replaces the arrow.
void GalleryListHeader::paintTitle(QPainter& painter, const QRectF& box, const QString& title, SortField field,
                                   bool endAligned) {
  const SortChoice sort = host_.listSort();
  const bool current = sort.field == field;
  const bool pending = host_.listPendingSort() == field;
  const QFont font = baseFont(12 * appTextScale().value(), 600);
  const QFontMetricsF metrics(font);
  // Reserves 17 pixels, the 13 pixel mark and a 4 pixel gap, only when a mark is shown; other
  // titles may use that room before they are elided.
  const double mark = (current || pending) ? 13 + 4 : 0;
  const QRectF text = box.adjusted(4, 0, -4 - mark, 0);
  const QString shown = metrics.elidedText(title, Qt::ElideRight, text.width());
  painter.setFont(font);
  painter.setPen(current ? P::brass() : P::mist());
  painter.drawText(text, (endAligned ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  if (!mark) return;
  // Measured on the elided text, so the mark follows directly after what is really visible.
  const double textRight = endAligned ? text.right() : text.left() + metrics.horizontalAdvance(shown);
  const QRectF markBox(textRight + 4, box.center().y() - 6.5, 13, 13);
  if (pending)
    paintPendingRing(painter, markBox, P::brass());
  else
    sortDirectionGlyph(sort.ascending).paint(painter, markBox, P::brass());
}

void GalleryListHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), P::ink());
  painter.fillRect(QRectF(0, kHeight - 1, width(), 1), P::line());
  if (!listHasTexts()) return;
  const AppLocalizations& texts = AppLocalizations::current();
  paintTitle(painter, nameRect(), texts.nameHint(), SortField::name, false);
  for (const ListColumn& column : columns_) {
    const QRectF box = columnRect(column.id);
    if (dropTarget_ == column.id) {
      QColor tint = P::accent();
      tint.setAlphaF(0.15);
      painter.fillRect(box, tint);
    }
    // Dims the grabbed title in its old place. The opacity is set back after every column, or it
    // would carry over to what is drawn next.
    painter.setOpacity(dragged_ == column.id ? 0.3 : 1.0);
    const bool end = column.id == QLatin1String("size") && host_.listFilesSection();
    paintTitle(painter, box, listColumnLabel(texts, column.id), listColumnSortField(column.id), end);
    painter.setOpacity(1.0);
  }
  const QRectF settings = settingsRect();
  paintSlidersMark(painter, QRectF(settings.center().x() - 9, settings.center().y() - 9, 18, 18), P::mist());

  if (dragged_) {
    // The grabbed title follows the pointer as a small chip.
    const QFont font = baseFont(12 * appTextScale().value());
    const QString title = listColumnLabel(texts, *dragged_);
    // Leaves 10 pixels on either side of the centred title.
    const double w = QFontMetricsF(font).horizontalAdvance(title) + 20;
    const QRectF chip(dragPos_.x() - grabOffset_.x(), (kHeight - 26) / 2, w, 26);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(P::brass(), 1));
    painter.setBrush(P::slate2());
    painter.drawRoundedRect(chip, 8, 8);
    painter.setFont(font);
    painter.setPen(P::text());
    painter.drawText(chip, Qt::AlignCenter, title);
  }
}

// ---- Column settings ------------------------------------------------------------------------------------------

GalleryColumnSettings::GalleryColumnSettings(SettingsController& settings, std::function<void()> onSaveFailed,
                                             QWidget* parent)
    : QWidget(parent), settings_(settings), onSaveFailed_(std::move(onSaveFailed)) {
  setObjectName(QStringLiteral("listColumnSettingsDialog"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 8, 0, 0);
  if (listHasTexts()) {
    auto* title = new QLabel(AppLocalizations::current().columns(), this);
    title->setFont(baseFont(16, 700));
    layout->addWidget(title);
  }
  for (const QString& id : knownListColumns()) {
    auto* box = new QCheckBox(listHasTexts() ? listColumnLabel(AppLocalizations::current(), id) : id, this);
    box->setObjectName(QStringLiteral("column-") + id);
    // Connected to clicked, which Qt emits for user actions but not for setChecked(). Otherwise
    // sync() would start a save whenever it updates a box.
    connect(box, &QCheckBox::clicked, this, [this, id](bool on) { toggle(id, on); });
    layout->addWidget(box);
  }
  body_ = new QWidget(this);
  body_->setLayout(new QVBoxLayout);
  body_->layout()->setContentsMargins(0, 12, 0, 0);
  layout->addWidget(body_);
  connect(&settings_, &SettingsController::changed, this, [this] { sync(); });
  sync();
}

// Rebuilds the panel from the settings and the flags saving_ and failed_. The boxes show what the
// settings hold, not what was last clicked, so every change of state must be followed by a call to
// this.
void GalleryColumnSettings::sync() {
  const QStringList stored = settings_.listColumns();
  for (const QString& id : knownListColumns()) {
    if (auto* box = findChild<QCheckBox*>(QStringLiteral("column-") + id)) {
      box->setChecked(stored.contains(id));
      box->setEnabled(!saving_);
    }
  }
  // Deleting a layout item does not delete its widget, so both are deleted, and at once rather
  // than later.
  while (QLayoutItem* item = body_->layout()->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  body_->setVisible(failed_ && listHasTexts());
  if (!failed_ || !listHasTexts()) return;
  const AppLocalizations& texts = AppLocalizations::current();
  VaultFeedbackCard::Fields fields;
  fields.message = texts.settingsSaveUnconfirmed();
  fields.actionLabel = texts.retry();
  // Keeps its own copy of the failed change, since save() clears lastToggle_ as soon as the retry
  // starts.
  if (lastToggle_)
    fields.onAction = [this, again = *lastToggle_] {
      // After the click: the card goes away with the next state.
      QMetaObject::invokeMethod(
          this, [this, again] { toggle(again.first, again.second); }, Qt::QueuedConnection);
    };
  body_->layout()->addWidget(new VaultFeedbackCard(fields, body_));
}

// Allows one save at a time. Each save builds on the list the settings hold when it starts, so
// overlapping ones could undo each other.
void GalleryColumnSettings::toggle(const QString& id, bool enabled) {
  if (closing_ || saving_) return;
  engine::spawn(this, save(id, enabled), QStringLiteral("gallery.listColumns"));
}

// From here on clicks are ignored, and a save still running reports its failure through the
// callback instead of the card.
void GalleryColumnSettings::markClosing() { closing_ = true; }

// Takes the id by value because the coroutine outlives the call in toggle(), whose parameter is
// only a reference.
QCoro::Task<> GalleryColumnSettings::save(QString id, bool enabled) {
  const engine::Guard guard(this);
  saving_ = true;
  failed_ = false;
  lastToggle_.reset();
  // Disables the boxes and removes an old failure card before the write begins.
  sync();
  // Copied into the coroutine, because the panel and its members may be gone when the write
  // finishes.
  const std::function<void()> onSaveFailed = onSaveFailed_;
  auto write = settings_.setListColumns(toggledColumn(settings_.listColumns(), id, enabled));
  bool ok = true;
  try {
    co_await write;
  } catch (...) {
    ok = false;
  }
  // The guard is tested first, so closing_ is not read from a destroyed panel. With the panel gone
  // or closing there is no place for the card: a failure goes to the callback, and a success ends
  // silently.
  if (!guard || closing_) {
    if (!ok && onSaveFailed) onSaveFailed();
    co_return;
  }
  if (!ok) {
    failed_ = true;
    lastToggle_ = std::make_pair(id, enabled);
  }
  // Must be cleared before sync(), which enables the boxes according to it.
  saving_ = false;
  sync();
}

}  // namespace orlimar
