#pragma once

// Zooming the grid of a library level between its five levels (1, 3, 5, 15
// and 33 columns) while the item under the pointer stays where it is.
//
// A change of level is animated: the grid on screen is drawn scaled about
// the focal point for 260 ms until it looks like the new column count, then
// the new level is committed in one step at scale 1 with the focal item
// anchored (and, where the column or the start of the list does not allow
// it, a lead pad of empty cells that is settled away afterwards). The commit
// waits until no pointer is down and no trackpad pinch runs, so a pinch can
// go on while an animation runs. Two touch points, a trackpad pinch, Control
// with the wheel, the zoom keys and a tap on the dense grids all end here.
//
//   GalleryZoom zoom(grid, host, clock);
//   zoom.attach();                       // gestures, keys and pointers of the grid
//   zoom.zoomToLevel(3, id, 0.5, 0.5);   // animate to 15 columns around id
//
// Every step that waits (animation, commit, settle) captures the zoom
// generation and does nothing once a newer zoom started. Timers run on the
// injected clock. UI thread only.

#include "engine/async/clock.h"
#include "engine/async/debouncer.h"
#include "engine/async/gen.h"
#include "gallery/gallery_layout.h"

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orlimar::engine {
class ScaleRecognizer;
}

namespace orlimar {

class GalleryGridView;
class GalleryScreen;

// The level nearest to a column count (on a tie the lower level).
int galleryNearestLevel(double columns);
// The level a pinch that began at `startLevel` ends on at `columns` virtual
// columns: the start level within a ratio of 1.08 either way, else at least
// one step in the direction of the pinch.
int gallerySnapLevel(int startLevel, double columns);

// What the zoom needs of its level.
class GalleryZoomHost {
 public:
  virtual ~GalleryZoomHost() = default;
  virtual bool zoomMounted() const = 0;
  // The stored level (0..4).
  virtual int storedLevel() const = 0;
  // Stores a level at once without notifying the level's listeners (the grid
  // follows it through the zoom).
  virtual void storeLevel(int level) = 0;
  virtual bool zoomListView() const { return false; }
  // Position of an item in the grid, −1 when not shown (or not loaded).
  virtual qint64 indexOfItem(const QString& id) const = 0;
  // The id at a position; none when its page is not loaded (then loading it starts).
  virtual std::optional<QString> itemIdAt(qint64 index) = 0;
  virtual bool zoomFlinging() const { return false; }
  // A drag of items is held: a second finger or a pinch does not zoom.
  virtual bool itemDragActive() const { return false; }
  virtual void endItemDrag() {}
  // Thumbnails: a pinch drops the warm prefetch and the pins; they come
  // back around the anchor and the viewport centre afterwards.
  virtual void pinchStarted() {}
  virtual void warmFromAnchor(qint64 index, int columns) {
    (void)index;
    (void)columns;
  }
  virtual void restoreThumbPins() {}
  // A tap that landed during a zoom, activated once the zoom's frame passed.
  // The token holds the level's counters at the tap (see zoomTapToken).
  virtual void activateItem(const QString& id) { (void)id; }
  virtual quint64 zoomTapToken() const { return 0; }
  // Whether a plain tap on the dense levels zooms in now (not while taps select).
  virtual bool tapZooms() const { return true; }
  // The pinch flag or the animation started or ended.
  virtual void zoomStateChanged() {}
};

// The zoom host of a library level.
std::unique_ptr<GalleryZoomHost> makeGalleryZoomHost(GalleryScreen& level);

class GalleryZoom final : public QObject {
 public:
  static constexpr std::chrono::milliseconds kAnimation{260};
  static constexpr std::chrono::milliseconds kCommitDelay{180};
  static constexpr std::chrono::milliseconds kAnchorWarmDelay{300};
  static constexpr std::chrono::milliseconds kPinRestoreDelay{450};
  static constexpr std::chrono::milliseconds kLeadSettle{280};
  static constexpr std::chrono::milliseconds kFrame{16};
  static constexpr std::chrono::milliseconds kTapWindow{450};
  static constexpr double kTapSlop = 12;
  static constexpr double kTrackpadThreshold = 0.015;
  static constexpr double kMaxPinchScale = 3.5;
  static constexpr int kMousePointer = -1;

  GalleryZoom(GalleryGridView& grid, GalleryZoomHost& host, engine::Clock& clock = engine::Clock::instance());
  ~GalleryZoom() override;

  // Watches the grid: the trackpad pinch and Control+wheel (engine
  // ScaleRecognizer), touch points and mouse presses as pointers, the zoom
  // keys (Ctrl+plus or Ctrl+equals in, Ctrl+minus out) and taps at 15 and
  // 33 columns.
  void attach();
  // Ends everything at once (the level left the foreground or goes away).
  void abandon();
  // The level came back to the foreground: restores the pins an abandoned
  // pinch dropped.
  void resumed();

  // ---- state
  double scale() const { return scale_; }
  QPointF focal() const { return focal_; }
  bool inGridPinch() const { return inPinch_; }
  bool animating() const { return ticker_.isActive(); }
  std::optional<int> targetLevel() const { return targetLevel_; }
  bool commitPending() const { return bool(pendingCommit_); }
  bool pinching() const { return pinchStartColumns_.has_value(); }
  bool programmaticJump() const { return programmaticJump_; }

  // ---- zoom levels
  // Animates to level (clamped to 0..4) around the item id, which ends at
  // height fy (fractions of the grid) and, where it can, in the column under fx.
  void zoomToLevel(int level, std::optional<QString> id, double fx, double fy);
  // One level in (steps > 0) or out, counted from the level a running zoom
  // goes to, around a point of the viewport (none: its centre).
  void zoomBy(int steps, std::optional<QPointF> at = std::nullopt);
  // The tap of the dense levels: one level in around the tapped point.
  void zoomInAt(QPointF position);
  // The stored level changed elsewhere (the size panel): the grid follows
  // at once, keeping the item at the centre of the viewport in place.
  void followLevel(int level);

  // ---- pinch (positions in viewport coordinates)
  void pointerDown(int pointer, QPointF position);
  void pointerMove(int pointer, QPointF position);
  void pointerUp(int pointer, QPointF position, bool cancelled = false);
  void trackpadUpdate(double scale, QPointF position);
  void trackpadEnd();

  // ---- anchoring and the lead pad
  // The item under a point of the viewport, the display scale undone.
  std::optional<QString> hitTestItem(QPointF position);
  // The item at the focal point (fractions), or the one estimated there.
  std::optional<QString> focalItemId(std::optional<QPointF> focal = std::nullopt);
  void setFocalToItem(const QString& id);
  void anchorFocalItem(const QString& id, double fy, std::optional<int> columns = std::nullopt);
  void clearLeadPad();
  // The user scrolled the grid: partial lead rows in view go.
  void userScrolled();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int columnsOf(int level) const;
  double viewportHeight() const;
  QSizeF areaSize() const;
  QPointF fractionOf(QPointF position) const;
  void after(std::chrono::milliseconds delay, std::function<void()> step);
  void jumpTo(double offset);
  void applyDisplay();

  void tick();
  void animationCompleted(engine::Gen::Token gen, int target, std::optional<QString> id, double fx, double fy);
  void commitZoom(engine::Gen::Token gen, int level, std::optional<QString> id, double fy, double fx);
  void commitPendingWhenIdle();
  void finishZoomLayout(engine::Gen::Token gen);
  void settleLeadRows(engine::Gen::Token gen, std::function<void()> done);
  void verifyLeadHidden();
  void refineAnchor(const QString& id, double fy);
  void beginGridPinch();
  void endGridPinchDisplay();
  void restoreThumbPinsAfterPinch();

  void startPinch(QPointF position);
  void updateGridPinch(double scale);
  void finishGridPinch();
  void clearTapCandidate();
  void tapped(QPointF position);

  GalleryGridView& grid_;
  GalleryZoomHost& host_;
  engine::Clock& clock_;
  QPointer<engine::ScaleRecognizer> recognizer_;
  bool disposed_ = false;

  // animation
  double scale_ = 1;
  double fromScale_ = 1;
  double toScale_ = 1;
  QPointF focal_{0.5, 0.5};
  engine::Gen gen_;
  std::optional<int> targetLevel_;
  std::function<void()> pendingCommit_;
  std::function<void()> onCompleted_;
  engine::TimerHandle ticker_;
  std::chrono::milliseconds startedAt_{0};
  bool inPinch_ = false;
  bool programmaticJump_ = false;
  bool restorePinsOnResume_ = false;
  engine::Debouncer commitDebounce_;
  engine::Debouncer anchorWarmDebounce_;
  engine::Debouncer pinRestoreDebounce_;
  std::vector<engine::TimerHandle> steps_;
  engine::TimerHandle settleTicker_;

  // pinch
  std::vector<std::pair<int, QPointF>> pointers_;  // in the order they went down
  std::optional<double> pinchStartDistance_;
  std::optional<double> pinchStartColumns_;
  int pinchStartLevel_ = 0;
  bool trackpadZooming_ = false;
  std::optional<QString> focalId_;
  bool pinchSeen_ = false;  // the pointers of this touch zoomed (no tap)
  struct TapCandidate {
    int pointer = 0;
    std::optional<QString> id;
    QPointF down;
    std::chrono::milliseconds at{0};
  };
  std::optional<TapCandidate> tapCandidate_;
  struct PlainTap {
    int pointer = 0;
    QPointF down;
    std::chrono::milliseconds at{0};
  };
  std::optional<PlainTap> plainTap_;
};

}  // namespace orlimar
