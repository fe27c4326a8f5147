#pragma once

// The rows of the password list: an avatar in a colour of the title, the
// title, badges for a weak or reused password and the tags, a favourite star
// and a more button, drawn by a delegate over the list's model (the list
// holds thousands of rows; only the rows in view are painted).
//
//   auto* rows = new PasswordRows(list, {.open = ..., .toggleFavorite = ..., .menu = ..., ...});
//
// Pointer gestures on a row: a click opens it; pressing and holding opens
// its menu as an action sheet; the right button opens it at the pointer;
// dragging it towards the start edge reveals a pane with "Edit tags" and
// "Delete" over half its width (one pane at a time; scrolling closes it).
// The star and the more button do nothing while the list is busy. On the
// keyboard, Return opens the current row and the menu key (or Shift+F10)
// presses its more button. UI thread only.

#include "engine/gestures/long_press.h"

#include <QColor>
#include <QModelIndex>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>

class QListView;

class QHelpEvent;
class QKeyEvent;
class QMouseEvent;

namespace orlimar {

namespace engine {
class DragRecognizer;
}

// The model roles a row is drawn from.
enum PasswordRowRole {
  kPasswordRowIdRole = Qt::UserRole + 1,  // QString
  kPasswordRowTitleRole,                  // QString
  kPasswordRowKindRole,                   // QString: "login", "note", "card", ...
  kPasswordRowFavoriteRole,               // bool
  kPasswordRowWeakRole,                   // bool
  kPasswordRowReusedRole,                 // bool
  kPasswordRowTagsRole,                   // QStringList
};

// The avatar colour of an entry title: a hue from the title's code points,
// the same for the same title.
QColor avatarColor(const QString& title, bool dark);

class PasswordRows final : public QObject {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void(const QString& id)> open;
    std::function<void(const QString& id)> toggleFavorite;
    // The row menu: anchored to a rectangle (global) or opened at a pointer
    // position (global), or with neither as an action sheet.
    std::function<void(const QString& id, std::optional<QRect> anchor, std::optional<QPoint> position)> menu;
    std::function<void(const QString& id)> editTags;
    std::function<void(const QString& id)> remove;
    std::function<bool()> busy;
    // A row dragged towards the end edge: flung faster than 240 pixels a
    // second, or moved beyond a quarter of the list's width and not flung
    // back (search mode leaves on it). Optional.
    std::function<void()> swipedToEnd;
  };

  // Which part of a row lies under a point.
  enum class Part { none, row, favorite, more, paneTags, paneDelete };

  PasswordRows(QListView* list, Actions actions);
  ~PasswordRows() override;

  // Geometry of a row's parts in viewport coordinates (the row as drawn now,
  // its swipe included).
  QRect partRect(const QModelIndex& index, Part part) const;
  Part partAt(QPoint viewportPos, QModelIndex* index = nullptr) const;

  // The row whose swipe pane is open, and how far (pixels, 0 … width / 2).
  std::optional<QString> openPane() const;
  int paneOffset(const QString& id) const;
  // Drops a swipe in progress and closes the open pane.
  void resetSwipe();

  // Whether the badges of a row this wide go on a line below the whole row.
  static bool badgesBelow(int rowWidth) { return rowWidth < 400; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Delegate;
  friend class Delegate;

  bool busy() const { return actions_.busy && actions_.busy(); }
  QString idAt(const QModelIndex& index) const;
  std::optional<QString> badgeTip(const QModelIndex& index, QPoint pos) const;
  // The parts of eventFilter: true when the event is consumed.
  bool listKey(const QKeyEvent& key);
  bool mousePress(const QMouseEvent& mouse);
  bool mouseMove(const QMouseEvent& mouse);
  bool mouseRelease(const QMouseEvent& mouse);
  bool click(const QModelIndex& index, Part part);
  bool showTip(const QHelpEvent& help);
  void settleSwipe(double velocity, double distance);
  void keepClearOfBottomChrome(const QModelIndex& index);

  QListView* list_;
  // The list's viewport, kept for the event filter: while the list is being
  // destroyed its viewport still sends events, and the list must not be asked.
  QWidget* viewport_ = nullptr;
  Actions actions_;
  Delegate* delegate_;
  engine::DragRecognizer* drag_;
  engine::LongPress longPress_;
  bool pressed_ = false;
  QPersistentModelIndex pressIndex_;
  Part pressPart_ = Part::none;
  Part hoverPart_ = Part::none;
  QPersistentModelIndex hoverIndex_;
  // The swipe: the row, its offset now and at the drag's start.
  QString swipeId_;
  int swipeOffset_ = 0;
  int swipeStart_ = 0;
  bool swiping_ = false;
  qint64 lastMoveMs_ = 0;
  double lastDx_ = 0;
  double velocity_ = 0;
};

}  // namespace orlimar
