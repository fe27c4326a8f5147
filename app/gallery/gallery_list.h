#pragma once

// The list layout of a library level: one row per item (a 44 px picture,
// the name, the optional columns and a menu button) under a header that
// sorts by a click on a title, reorders the columns by dragging a title onto
// another and opens the column settings. Painted straight onto the viewport
// of a scroll area like the grid; only the visible rows are touched.
//
//   auto* list = new GalleryListView(model, host, clock, parent);
//   list->itemsChanged();   // the shown list or the columns changed
//
// The rows of the Photos section open rename, move and delete when swiped
// from their trailing edge; those commands, like activation and the item
// menu, go to the level through GalleryRowActions.

#include "engine/async/clock.h"
#include "gallery/gallery_grid.h"
#include "gallery/gallery_sort.h"
#include "vault/bridge/bridge_records.h"

#include <QAbstractScrollArea>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace orlimar {

class AppLocalizations;
class SettingsController;

// ---- Columns ----------------------------------------------------------------------------------------

// One optional column as laid out: its id and its width in px.
struct ListColumn {
  QString id;
  double width = 0;
  bool operator==(const ListColumn&) const = default;
};

// The ids the column settings offer, in their order.
const QStringList& knownListColumns();
// 80 for "size", "type" and unknown ids, 132 for "date".
double listColumnBaseWidth(const QString& id);
// The order a click on the column's title chooses (name for unknown ids).
SortField listColumnSortField(const QString& id);
// The column's title; empty for ids the settings do not offer.
QString listColumnLabel(const AppLocalizations& texts, const QString& id);

// The stored columns that fit a list `maxWidth` wide at a text scale, in
// stored order. The name keeps max(190, 12 × the scaled 14 px) and the fixed
// parts 130 px; the column of the current sort field is placed first, then
// the others in stored order, each taken when base width × scale + 8 still
// fits.
std::vector<ListColumn> listColumnsForWidth(const QStringList& stored, SortField sortField, double textScale,
                                            double maxWidth);

// The order after a column title was dropped onto another: to the right it
// lands after the target, to the left before it. None when either id is
// missing or they are the same.
std::optional<QStringList> reorderedColumns(const QStringList& stored, const QString& moved, const QString& target);
// The columns with id switched on (appended when absent) or off.
QStringList toggledColumn(const QStringList& stored, const QString& id, bool enabled);

// The text of a column for an item: the size of a file, the upper-cased
// extension (the folder type for folders), the effective date and time;
// empty where there is nothing to show.
QString listColumnValue(const AppLocalizations& texts, const QString& id, const VaultItem& item,
                        bool photoTimeUseOrigin, bool fileTimeUseOrigin);

// ---- What a list asks of its level ------------------------------------------------------------------

// The commands a row starts. The level decides what they do.
class GalleryRowActions {
 public:
  virtual ~GalleryRowActions() = default;
  virtual void activateItem(const VaultItem& item) = 0;
  // At the pointer, or anchored at the row's menu button (anchor given in
  // global coordinates either way).
  virtual void showItemMenu(const VaultItem& item, QPoint globalAnchor) = 0;
  // The row's own menu button: the item's full menu (by default the same as above).
  virtual void showRowMenu(const VaultItem& item, QPoint globalAnchor) { showItemMenu(item, globalAnchor); }
  virtual void renameItem(const VaultItem& item) = 0;
  virtual void moveItem(const VaultItem& item) = 0;
  virtual void deleteItem(const VaultItem& item) = 0;
};

class GalleryListHost : public GalleryRowActions {
 public:
  // Rows of the Files section behave as desktop file rows (no swipe).
  virtual bool listFilesSection() const = 0;
  // In the Photos section select mode stops swipes and user scrolling.
  virtual bool listSelectMode() const { return false; }
  virtual QStringList listStoredColumns() const = 0;
  virtual SortChoice listSort() const = 0;
  virtual std::optional<SortField> listPendingSort() const = 0;
  // A sort save or a view switch runs: the titles are busy.
  virtual bool listHeaderBusy() const = 0;
  virtual std::pair<bool, bool> listTimeOrigin() const = 0;  // photo, file
  virtual void listChooseSort(SortField field) = 0;
  virtual void listReorderColumn(const QString& moved, const QString& target) = 0;
  virtual void listShowColumnSettings() = 0;
  // The list's geometry changed (row height, width, item count).
  virtual void listLaidOut() = 0;
  // A primary click on a row (modifiers at the release), or below the rows.
  virtual void listItemClicked(const VaultItem& item, Qt::KeyboardModifiers modifiers, QPoint globalPos) {
    (void)modifiers;
    (void)globalPos;
    activateItem(item);
  }
  virtual void listBackgroundClicked(Qt::KeyboardModifiers modifiers, QPoint globalPos) {
    (void)modifiers;
    (void)globalPos;
  }
};

class GalleryListHeader;

class GalleryListView final : public QAbstractScrollArea {
  Q_OBJECT

 public:
  static constexpr double kPadding = 6;  // above the first and below the last row
  static constexpr double kSidePadding = 15;
  static constexpr double kLeading = 56;  // the picture's slot
  static constexpr double kMenuSlot = 44;
  static constexpr double kSeparatorIndent = 71;
  static constexpr double kSwipeShare = 0.66;  // of the row width, for the three actions

  GalleryListView(GalleryGridModel& model, GalleryListHost& host, engine::Clock& clock = engine::Clock::instance(),
                  QWidget* parent = nullptr);
  ~GalleryListView() override;

  // The shown list, the columns or the settings changed: relayout and repaint.
  void itemsChanged();
  void repaintItem(const QString& id);
  void setDevicePixelRatioHint(double ratio) { ratio_ = ratio; }

  // The height of one row plus its separator.
  double rowExtent() const { return rowExtent_; }
  const std::vector<ListColumn>& columns() const { return columns_; }
  GalleryListHeader* header() const { return header_; }

  // The visible rows [first, last], or none.
  std::optional<std::pair<qint64, qint64>> visibleRange() const;
  std::optional<qint64> itemAtViewport(QPointF point) const;
  // The row box of an item in viewport coordinates.
  QRectF rowRect(qint64 index) const;
  // The offset that puts the centre of row i at fy × the viewport height.
  double offsetFor(qint64 index, double fy) const;
  void scrollToOffset(double offset);
  void scrollToEnd();
  double scrollOffset() const;
  double maxScrollOffset() const;
  bool hasLayout() const { return viewport()->width() > 0; }

  double scrollVelocity() const { return sampler_.velocity(); }
  bool flinging() const;
  bool scrolling() const;

  // The row whose swipe actions are open, and how far (px, 0 … the actions' width).
  std::optional<QString> openRow() const { return openRow_; }
  double swipeExtent() const { return swipe_; }
  void closeSwipe();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  enum class SwipeAction { rename, move, remove };
  void relayout();
  void paintRow(QPainter& painter, const QRectF& row, const VaultItem& item);
  void paintSwipeActions(QPainter& painter, const QRectF& row);
  std::optional<SwipeAction> swipeActionAt(const QRectF& row, QPointF point) const;
  double actionsWidth() const { return viewport()->width() * kSwipeShare; }
  void tapped(QPointF pos, QPointF globalPos, bool secondary, Qt::KeyboardModifiers modifiers = {});

  GalleryGridModel& model_;
  GalleryListHost& host_;
  engine::Clock& clock_;
  GalleryListHeader* header_ = nullptr;
  double ratio_ = 1.0;
  double rowExtent_ = 64;
  qint64 count_ = 0;
  std::vector<ListColumn> columns_;
  // swipe
  std::optional<QString> openRow_;
  double swipe_ = 0;
  std::optional<QString> swipingRow_;
  double swipeStart_ = 0;
  GalleryScrollSampler sampler_{clock_, [this] { model_.gridScrolled(); }};
  BodyFocusRing focusRing_;
  engine::Subscription integrity_;  // new integrity findings repaint the badges
};

// The titles above the rows: the name and the laid-out columns, each a sort
// control, and the column settings button at the end.
class GalleryListHeader final : public QWidget {
 public:
  static constexpr double kHeight = 45;  // 44 and the divider

  GalleryListHeader(GalleryListHost& host, QWidget* parent);

  void setColumns(std::vector<ListColumn> columns);
  // Where the name title, a column title and the settings button lie.
  QRectF nameRect() const;
  QRectF columnRect(const QString& id) const;
  QRectF settingsRect() const;
  // The column a drag now hovers as an acceptable target.
  const std::optional<QString>& dropTarget() const { return dropTarget_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void paintTitle(QPainter& painter, const QRectF& box, const QString& title, SortField field, bool endAligned);

  GalleryListHost& host_;
  std::vector<ListColumn> columns_;
  std::optional<QString> dragged_;
  std::optional<QString> dropTarget_;
  QPointF dragPos_;
  QPointF grabOffset_;
};

// The column settings dialog: a check box per known column; each change is
// saved at once, a failure shows inline with Try again.
class GalleryColumnSettings final : public QWidget {
  Q_OBJECT

 public:
  GalleryColumnSettings(SettingsController& settings, std::function<void()> onSaveFailed, QWidget* parent = nullptr);

  bool saving() const { return saving_; }
  bool failed() const { return failed_; }
  // Saves the columns with id switched; nothing while a save runs.
  void toggle(const QString& id, bool enabled);
  // The dialog is closing: late failures go to onSaveFailed.
  void markClosing();

 private:
  QCoro::Task<> save(QString id, bool enabled);
  void sync();

  SettingsController& settings_;
  std::function<void()> onSaveFailed_;
  bool saving_ = false;
  bool failed_ = false;
  bool closing_ = false;
  std::optional<std::pair<QString, bool>> lastToggle_;
  QWidget* body_ = nullptr;
};

}  // namespace orlimar
