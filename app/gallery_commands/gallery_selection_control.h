#pragma once

// Selection on a level: the level's selection model wired to its screen (what is shown, the paged
// timeline, the wait indicator), clicks on items, and the marquee.
//
//   control.itemClicked(item, Qt::ControlModifier, globalPos);   // toggles in the Files section
//   control.marqueeBegin(viewportPoint, modifiers);               // a mouse drag on the background
//
// Clicks in the Files section behave as in a desktop file browser: a click selects, Ctrl
// toggles, Shift extends from the anchor (the context menu is the right button's), and a
// second click on the same item within the
// desktop's double-click interval opens it. In the Photos section a click opens the item
// unless select mode is on (then it toggles). The marquee is a mouse drag that starts on
// the background of the grid or the list; near the top and bottom edges the content
// scrolls by itself. UI thread only.

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "engine/async/gen.h"
#include "gallery/gallery_tiles.h"
#include "library_level/level_selection.h"
#include "gallery_commands/marquee_geometry.h"

#include <QHash>
#include <QAbstractScrollArea>
#include <QPoint>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

class GalleryCommands;
class GalleryScreen;
class PagedCatalogQuery;

namespace engine {
class MarqueeRecognizer;
}

class GallerySelectionControl {
 public:
  // The double-click interval until the desktop's is known.
  static constexpr std::chrono::microseconds kDefaultDoubleClickInterval{300000};
  // Farthest distance (logical px) between the two clicks of a double click.
  static constexpr double kDoubleClickDistance = 18;

  explicit GallerySelectionControl(GalleryCommands& commands);
  ~GallerySelectionControl();
  GallerySelectionControl(const GallerySelectionControl&) = delete;
  GallerySelectionControl& operator=(const GallerySelectionControl&) = delete;

  LevelSelection& model() { return model_; }
  const LevelSelection& model() const { return model_; }
  bool filesSection() const { return model_.files(); }

  // ---- the selection on the level
  // Leaves select mode (in an update).
  void exitSelectInline();
  // Leaves select mode and gives keyboard focus back to the level after the next frame
  // (LibraryLevel::exitSelection).
  void exitSelect();
  // The explicit select command: select mode on (in the Files section it survives an empty
  // selection and plain clicks toggle).
  void enterSelectMode();
  // Every shown item; on the paged timeline every item of the query, with the wait
  // indicator's progress while pages load.
  engine::Future<void> selectAll();
  // Every item between the two ids, both included, over the shown list or the paged
  // timeline. Anchor and focus stay.
  engine::Future<void> selectRange(const QString& from, const QString& to);
  // Whether asynchronous selection work of `intent` over `query` (captured with its
  // exclusion revision) may still write.
  bool ownsPagedSelection(const PagedCatalogQuery* query, quint64 exclusionRevision, int intent) const;
  // The level may act on pointer input now (shown, not disposed).
  bool interactive() const;
  TileMarks marksOf(const QString& id) const;
  // A plain tap on the dense grid zooms in (Photos section, not while it would select).
  bool tapZooms() const;

  // ---- clicks
  enum class ClickAction { select, toggle, range, open };
  // A primary click on an item. Completes when the click was handled (a rename in
  // progress is committed first) with what it did; none when it was dropped (or, in
  // the Photos section, left to the zoom of the dense grids).
  engine::Future<std::optional<ClickAction>> itemClicked(const VaultItem& item, Qt::KeyboardModifiers modifiers,
                                                         QPoint globalPos);
  // A primary click where no item lies.
  engine::Future<void> backgroundClicked(Qt::KeyboardModifiers modifiers, QPoint globalPos);
  // Forgets the last click (double-click memory).
  void clearMacClick();
  bool remembersClick() const { return lastClick_.has_value(); }
  // Raised whenever a pending click must no longer act (visibility switch, rename).
  void bumpClickSerial() { ++clickSerial_; }
  int clickSerial() const { return clickSerial_; }
  // Commits the inline rename in progress; true while the click of serial is still the
  // latest and the level takes input afterwards.
  engine::Future<bool> finishRenameForClick(int serial) { return engine::toFuture(finishMacRename(serial)); }
  // The desktop's double-click interval, shared by every level.
  static std::chrono::microseconds doubleClickInterval();
  // Asks the runner for the desktop's double-click interval; unusable answers, a missing
  // handler and error replies keep the previous value.
  static engine::Future<void> readDoubleClickInterval();

  // ---- the marquee (points in the coordinates of the shown grid's or list's viewport)
  bool marqueeActive() const { return marquee_ != nullptr; }
  // The rectangle drawn over the viewport; none while no marquee runs.
  std::optional<QRectF> marqueeRect() const;
  // Starts a marquee at a point (mouse only, interactive level, no rename): Ctrl keeps
  // the selection under it.
  void marqueeBegin(QPointF point, Qt::KeyboardModifiers modifiers);
  void marqueeUpdate(QPointF point);
  // Ends a running marquee (released: the drag ended; else it is dropped without applying).
  void marqueeEnd(bool released = false);
  // Rectangle, auto-scroll and hits from the start and the pointer.
  void recomputeMarquee();

  // ---- the level's lifecycle
  void afterRebuild();
  void dispose();

 private:
  struct Marquee;
  struct LastClick {
    QPoint globalPos;
    QString id;
    bool renaming = false;
  };

  GalleryScreen& level() const;
  QStringList shownIds() const;
  PagedCatalogQuery* pagedQuery() const;
  // Whether work of an intent over the query (at its exclusion revision now) may still write.
  std::function<bool(int intent)> pagedOwner(std::shared_ptr<PagedCatalogQuery> query) const;
  QAbstractScrollArea* contentView() const;
  std::optional<QString> renamingId() const;
  void changed();
  void attachPointerInput();
  QCoro::Task<std::optional<ClickAction>> runItemClick(VaultItem item, Qt::KeyboardModifiers modifiers,
                                                       QPoint globalPos);
  QCoro::Task<> runBackgroundClick(Qt::KeyboardModifiers modifiers, QPoint globalPos);
  QCoro::Task<bool> finishMacRename(int serial);
  QCoro::Task<> runSelectAll();
  QCoro::Task<> runSelectRange(QString from, QString to);
  QCoro::Task<> selectTimelineRectangle(std::shared_ptr<PagedCatalogQuery> query, std::vector<qint64> indexes,
                                        SelectionIdSet base, std::shared_ptr<QHash<qint64, QString>> indexIds);
  void maybeAutoScroll(double y, double height);
  void stopMarqueeScroll();
  void dropGone(const QSet<QString>& gone);
  QCoro::Task<> pruneMissingSelected();

  GalleryCommands& commands_;
  LevelSelection& model_;  // the level's
  int clickSerial_ = 0;
  std::optional<LastClick> lastClick_;
  engine::TimerHandle clickTimer_;
  std::unique_ptr<Marquee> marquee_;
  engine::TimerHandle marqueeScrollTimer_;
  int marqueeScrollDir_ = 0;
  QPointer<QWidget> marqueeView_;  // draws the rectangle and the wait indicator
  std::vector<QPointer<engine::MarqueeRecognizer>> recognizers_;
  engine::Gen::Token seenLoad_ = 0;
  bool disposed_ = false;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace orlimar
