#pragma once

// The route kinds: full pages, centred (or bottom-anchored) dialogs, popups
// placed at an anchor, and bottom sheets that can be dragged down.
//
//   nav->push(fadeThrough(new SettingsPage));
//   auto route = makeDialogRoute(card, {.barrierDismissible = false});
//   auto ok = co_await nav->push<bool>(std::move(route));
//   nav->push(makePopupRoute(menu, {.anchor = buttonRectInNavigator}));
//   nav->push(makeBottomSheetRoute(panel, {.showDragHandle = true}));
//
// Every kind obeys reduceMotion(): dialogs, popups and sheets then appear and
// leave at once; pages keep their timing but do not move.

#include "engine/ui/route.h"

#include <QColor>
#include <QRect>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orlimar::engine {

// ---- Pages ------------------------------------------------------------------

using TransitionBuilder = std::function<PageTransform(const TransitionValues&)>;

// The standard page transition: the new page slides in from the trailing
// edge with a soft shadow on its leading edge, the covered page moves a
// third of its width aside; no motion under reduce motion.
PageTransform slidePageTransition(const TransitionValues& values);

struct PageRouteOptions {
  QString name{};  // objectName of the route and its host
  std::chrono::milliseconds duration{300};
  std::chrono::milliseconds reverseDuration{300};
  TransitionBuilder transition{};  // default: slidePageTransition
  bool edgeOnly = false;           // back-swipe only from the edge (no effect on desktop)
};

// An opaque, full-size page. It moves along (secondary animation) only when
// an opaque page is pushed on top of it; dialogs, popups and sheets leave it
// still.
class PageRoute : public Route {
 public:
  explicit PageRoute(QWidget* page, PageRouteOptions options = {});

  bool opaque() const override { return true; }
  std::chrono::milliseconds transitionDuration() const override { return options_.duration; }
  std::chrono::milliseconds reverseTransitionDuration() const override { return options_.reverseDuration; }
  bool canTransitionTo(const Route& next) const override;
  PageTransform transform(const TransitionValues& values) const override;
  void paintBehindPage(QPainter& painter, const QRect& pageRect) const override;

  bool edgeOnly() const { return options_.edgeOnly; }

 private:
  PageRouteOptions options_;
};

std::unique_ptr<PageRoute> makePageRoute(QWidget* page, PageRouteOptions options = {});
// The application's page route (the slide above, 300 ms each way).
std::unique_ptr<PageRoute> fadeThrough(QWidget* page, bool edgeOnly = false);

// ---- Dialogs ----------------------------------------------------------------

// The dialog transition at the given values: faded in with an ease-out-cubic
// curve (ease-in-cubic while closing); a centred dialog grows from 97 % of
// its size, one from the bottom rises by 30 % of its height. Nothing under
// reduce motion.
PageTransform dialogTransition(const TransitionValues& values, bool fromBottom);

struct DialogRouteOptions {
  QString name{};
  bool barrierDismissible = true;  // a tap on the barrier is a polite pop request
  QColor barrierColor = QColor::fromRgbF(0, 0, 0, 0.45f);
  bool fromBottom = false;                  // aligned bottom-centre instead of centred
  std::chrono::milliseconds duration{240};  // zero under reduce motion
};

class DialogRoute : public Route {
 public:
  explicit DialogRoute(QWidget* content, DialogRouteOptions options = {});

  bool barrierDismissible() const override { return options_.barrierDismissible; }
  QColor barrierColor() const override { return options_.barrierColor; }
  std::chrono::milliseconds transitionDuration() const override;
  QRect pageRect(const QRect& area) const override;
  PageTransform transform(const TransitionValues& values) const override;

  bool fromBottom() const { return options_.fromBottom; }

 private:
  DialogRouteOptions options_;
};

std::unique_ptr<DialogRoute> makeDialogRoute(QWidget* content, DialogRouteOptions options = {});

// ---- Popups -----------------------------------------------------------------

struct PopupPlacement {
  QRect rect;
  bool below = true;  // opened below the anchor (else above)
};

// Places a panel of the given preferred size next to an anchor inside area:
// below the anchor when there is strictly more room below than above, else
// above; 6 px from the anchor, at least 8 px from the area's edges, right
// edges aligned (alignRight) or left edges; the height is capped by the room
// on the chosen side.
PopupPlacement placePopup(const QRect& area, const QRect& anchor, const QSize& preferred, bool alignRight);

struct PopupRouteOptions {
  QString name{};
  QRect anchor{};                                        // navigator coordinates
  std::function<std::optional<QRect>()> anchorGetter{};  // re-read at every layout; nullopt: use `anchor`
  bool alignRight = true;
  int minWidth = 0;
  int maxWidth = QWIDGETSIZE_MAX;
  QColor barrierColor = Qt::transparent;
  bool barrierDismissible = true;
  std::chrono::milliseconds duration{220};  // zero under reduce motion
};

// A panel placed at an anchor (menus). It fades in and grows from 92 % of
// its size out of the corner nearest the anchor.
class PopupRoute : public Route {
 public:
  explicit PopupRoute(QWidget* content, PopupRouteOptions options = {});

  bool barrierDismissible() const override { return options_.barrierDismissible; }
  QColor barrierColor() const override { return options_.barrierColor; }
  std::chrono::milliseconds transitionDuration() const override;
  QRect pageRect(const QRect& area) const override;
  PageTransform transform(const TransitionValues& values) const override;

  // Whether the last layout opened the panel below its anchor.
  bool opensBelow() const { return below_; }

 private:
  PopupRouteOptions options_;
  mutable bool below_ = true;
};

std::unique_ptr<PopupRoute> makePopupRoute(QWidget* content, PopupRouteOptions options = {});

// ---- Bottom sheets -----------------------------------------------------------

struct BottomSheetRouteOptions {
  QString name{};
  QColor backgroundColor{};  // invalid: the page palette's window colour
  bool showDragHandle = false;
  QColor dragHandleColor{};  // invalid: the text colour at 40 %
  bool enableDrag = true;
  bool scrollControlled = false;  // may take the full height (else at most 9/16)
  int maxWidth = 640;
  qreal cornerRadius = 28;
  QColor barrierColor = QColor::fromRgbF(0, 0, 0, 0.54f);
  bool barrierDismissible = true;
  std::chrono::milliseconds enterDuration{250};  // zero under reduce motion
  std::chrono::milliseconds exitDuration{200};
};

// A sheet that rises from the bottom. Dragging it down by more than half its
// height, or flinging it down faster than 700 px/s, pops it; a shorter drag
// settles it back.
class BottomSheetRoute : public Route {
 public:
  explicit BottomSheetRoute(QWidget* content, BottomSheetRouteOptions options = {});

  bool barrierDismissible() const override { return options_.barrierDismissible; }
  QColor barrierColor() const override { return options_.barrierColor; }
  std::chrono::milliseconds transitionDuration() const override;
  std::chrono::milliseconds reverseTransitionDuration() const override;
  QRect pageRect(const QRect& area) const override;
  PageTransform transform(const TransitionValues& values) const override;

  const BottomSheetRouteOptions& options() const { return options_; }
  bool isDragging() const { return dragging_; }

  // The drag, fed by the sheet's frame (public for the frame; dy in
  // pixels, positive downwards; velocity in px/s).
  void beginDrag();
  void dragBy(double dy);
  void endDrag(double velocity);

  static constexpr double kFlingVelocity = 700.0;
  static constexpr double kCloseThreshold = 0.5;

 private:
  BottomSheetRouteOptions options_;
  bool dragging_ = false;
  bool dragged_ = false;  // once dragged, the sheet follows the pointer linearly
};

std::unique_ptr<BottomSheetRoute> makeBottomSheetRoute(QWidget* content, BottomSheetRouteOptions options = {});

}  // namespace orlimar::engine
