#pragma once

// The full-screen media viewer: one photo or video per page, paged by the
// arrow keys and the slideshow, over a backdrop through which the opener
// shows while the route fades. What it shows comes from the opener's
// request (gallery_commands_hooks.h); it hands nothing back. Paging, the
// slideshow, the chrome flag and the zoom flag are its model's
// (ViewerModel); the screen lays out, paints and takes the gestures.
//
// Nothing decrypted outlives it: closing, a relock and a privacy change
// drop its originals, display sources and decoded pages, and reads still
// running then keep nothing. UI thread only.
//
// Pointer gestures on the page layer: a click shows or hides the chrome, a
// double click zooms the photo in about the pointer (or back to fit), a
// horizontal drag pages, a downward drag beyond 120 px (or a flick faster
// than 800 px/s) closes the viewer, a pull of more than 56 px before the
// first page closes it, and a trackpad pinch inward released below 0.82 of
// its start closes it. A zoomed photo switches all of these off: a drag pans
// it, and a pinch or Control with the wheel zooms it about the pointer.

#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/async/clock.h"
#include "engine/async/subscription.h"
#include "engine/ui/animation_controller.h"
#include "engine/ui/route.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "security/app_lifecycle.h"
#include "viewer/viewer_model.h"
#include "viewer/viewer_pages.h"

class QLabel;
class QTouchEvent;

namespace orlimar::engine {
class ScaleRecognizer;
}

namespace orlimar {

class ViewerEdits;
class ViewerInfoPanel;
class ViewerInfoSheet;
class ViewerFilmCache;
class ViewerFilmStrip;
class ViewerActions;
class ViewerBars;
class ViewerItems;
class ViewerImagePage;
class ViewerMeta;
class ViewerPage;
class ViewerPreloader;
class ViewerSources;

class MediaViewerScreen final : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kOriginalTrimDelay{650};
  static constexpr std::chrono::milliseconds kStepDuration = ViewerModel::kStepDuration;
  static constexpr std::chrono::milliseconds kJumpDuration = ViewerModel::kJumpDuration;
  static constexpr qint64 kImageCacheFloor = 320LL * 1024 * 1024;
  static constexpr double kZoomStep = 1.25;
  static constexpr double kDismissDistance = 120;
  static constexpr double kDismissVelocity = 800;
  static constexpr double kFirstPagePull = 56;
  static constexpr double kPinchCloseBelow = 0.82;
  static constexpr double kPinchFloor = 0.3;
  static constexpr std::chrono::milliseconds kPinchSpringBack{200};
  // An upward drag that starts this close to the bottom edge opens nothing.
  static constexpr double kBottomBand = 24;
  // A press released closer than this (Manhattan length) is a tap.
  static constexpr int kTapSlop = 8;

  // Video items get their pages from videoPages; the application's viewers
  // pass makeViewerVideoPage. Without one (the other constructor) a video
  // shows its thumbnail.
  MediaViewerScreen(MediaViewerRequest request, ViewerVideoPageMaker videoPages,
                    engine::Clock& clock = engine::Clock::instance(), QWidget* parent = nullptr);
  explicit MediaViewerScreen(MediaViewerRequest request, engine::Clock& clock = engine::Clock::instance(),
                             QWidget* parent = nullptr);
  ~MediaViewerScreen() override;

  const MediaViewerRequest& request() const { return request_; }
  // The viewer's state and commands; the members below forward to it.
  ViewerModel& model() const { return *model_; }
  ViewerItems& items() const { return *items_; }
  ViewerSources& sources() const { return *sources_; }
  ViewerPreloader& preloader() const { return *preloader_; }
  // ---- chrome: the bars and the item actions their buttons run
  ViewerActions& actions() const { return *actions_; }
  ViewerBars& bars() const { return *bars_; }

  // ---- paging
  qint64 index() const { return model_->index(); }
  qint64 settledIndex() const { return model_->settledIndex(); }
  int direction() const { return model_->direction(); }
  void navigateTo(qint64 target, std::chrono::milliseconds duration, bool automatic = false) {
    model_->navigateTo(target, duration, automatic);
  }
  void jumpTo(qint64 target, bool automatic = false) { model_->jumpTo(target, automatic); }
  void go(int delta) { model_->go(delta); }
  std::optional<qint64> forwardMediaIndex(qint64 index, int step) const {
    return model_->forwardMediaIndex(index, step);
  }
  std::optional<qint64> nextMediaIndex(qint64 index, int step) const { return model_->nextMediaIndex(index, step); }

  // ---- slideshow
  void setAutoplay(bool on) { model_->setAutoplay(on); }
  void stopSlideshowForInteraction() { model_->stopSlideshowForInteraction(); }
  int sleepMinutes() const { return model_->sleepMinutes(); }
  void armSleep(int minutes) { model_->armSleep(minutes); }
  // The current video ended during a slideshow (or failed to start).
  void autoAdvance() { model_->autoAdvance(); }

  // ---- chrome and closing
  bool chromeVisible() const { return model_->chromeVisible(); }
  void toggleChrome();
  bool pageZoomed() const { return model_->pageZoomed(); }
  // Zooms the current photo by factor about anchor (at once; none: about its
  // centre, animated), factor 0 back to fit; false when the viewer is not
  // interactive or the current page is no loaded photo. Stops the slideshow.
  bool zoomCurrent(double factor, std::optional<QPointF> anchor = std::nullopt);
  // The live page of the current photo, if any.
  ViewerImagePage* currentImagePage() const;
  // The vertical offset of a dismiss drag and the scale of a closing pinch.
  double dragDy() const { return dragDy_; }
  double pinchScale() const { return pinchScale_; }
  // How far a closing pinch moved the page layer with the fingers.
  QPointF pinchOffset() const { return pinchOffset_; }
  // The layer the pages sit in: shrunk by a closing pinch, moved by a
  // dismiss drag and lifted by the info panel.
  QWidget* pageLayer() const { return pageLayer_; }
  bool interactive() const;
  void closeViewer();
  void cancelViewer();

  // ---- pages
  // The live page of item id, if built.
  ViewerPage* pageFor(const QString& id) const;
  // The widget shown at index (a page, a loading or failure placeholder).
  QWidget* slotAt(qint64 index) const;
  // Drops everything decrypted and decoded; reads in flight keep nothing.
  void dropContent();

  // ---- metadata, info panel and edits
  ViewerMeta& meta() const { return *meta_; }
  ViewerEdits& edits() const { return *edits_; }
  ViewerInfoSheet& infoSheet() const { return *infoSheet_; }
  ViewerInfoPanel* infoPanel() const { return infoPanel_; }
  bool infoOpen() const { return infoOpen_; }
  // Opens or closes the info panel (the info button); nothing while not
  // interactive or without an item on screen.
  void toggleInfo();
  // Opening stops the slideshow and shows the chrome.
  void settleInfo(bool open);
  // The height of the bottom toolbar the open panel sits on.
  void setInfoToolbarHeight(double height);
  // The panel's height for the item on screen.
  double infoPanelHeight() const;
  // ---- film strip, memory pressure and lifecycle
  ViewerFilmCache& filmCache() const { return *film_; }
  ViewerFilmStrip* filmStrip() const { return filmStrip_; }
  // Shows the film strip under a photo while the chrome shows and the info
  // panel is closed; call after changing either.
  void updateFilmStrip();
  // The system runs short of memory: preloads stop, display sources, film
  // thumbnails, pins and every original but the current one go, the other
  // pages let go of their originals and the image cache returns to its own
  // limit. Nothing is reloaded until the next page change. Called by the
  // application's memory-pressure source.
  void didHaveMemoryPressure();
  // The application left the foreground (any state but resumed): the
  // slideshow stops and a gesture cut short leaves nothing behind.
  void lifecycleChanged(AppLifecycleState state);
  // ---- end film strip, memory pressure and lifecycle

 signals:
  void pageChanged(qint64 index);
  // The current page drew its original for the first time.
  void sharpFrameShown(qint64 index);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void connectModel();
  void pageZoomChanged(const QString& id, bool zoomed);
  void startPreload();
  void pinchUpdate(double scale, QPointF focal);
  void pinchEnd();
  void placePageLayer();
  // ---- touch: one finger drives the pointer paths, two pinch
  bool touchEvent(QTouchEvent* event);
  void pointerPress(QPointF at, quint64 stamp);
  void pointerMove(QPointF at, quint64 stamp);
  void pointerRelease(QPointF at);
  // A second pointer during a vertical drag: the drag ends and its effects go.
  void bailDrag();
  void setDragDy(double dy);
  // What follows the model's page changes: the sources, the info panel and
  // the preload as the index changes, the windows and the film strip once
  // it has, the windows and the trim once the pager rests.
  void onIndexChanged(qint64 index);
  void onPageChanged(qint64 index);
  void onScrollEnd();
  void scheduleWindowUpdate();
  void updateWindows();
  void scheduleOriginalTrim();
  void layoutPages();
  QWidget* buildSlot(qint64 index);
  QWidget* placeholder(qint64 index, bool failed);
  void retryLoad(qint64 index);
  void privacyChanged();
  // The parts of the constructor: the film strip with memory pressure and
  // the lifecycle, the pinch recognizer, and the bars with their actions.
  void setUpFilmStrip();
  void setUpGestures();
  void setUpChrome();
  QColor backdropColor() const;

  // ---- metadata, info panel and edits
  void setUpInfo();
  void layoutInfo();
  void refreshInfo();
  void loadCurrentMeta();
  std::optional<VaultItem> knownItem(const QString& id) const;
  ViewerMeta* meta_ = nullptr;
  ViewerEdits* edits_ = nullptr;
  ViewerInfoSheet* infoSheet_ = nullptr;
  ViewerInfoPanel* infoPanel_ = nullptr;
  double infoToolbarHeight_ = 0;
  bool metaQueued_ = false;

  MediaViewerRequest request_;
  ViewerVideoPageMaker videoPages_;
  engine::Clock& clock_;
  ViewerItems* items_;
  ViewerSources* sources_;
  QWidget* pageLayer_;
  ViewerModel* model_;

  // ---- news for the video pages of the chrome, the slideshow and compression
  void notifyVideoPages();
  // ----
  bool infoOpen_ = false;
  bool windowUpdateQueued_ = false;
  engine::TimerHandle originalTrimTimer_;
  std::optional<qint64> savedImageCacheBytes_;
  bool closed_ = false;
  bool routeWatched_ = false;
  QPoint pressPos_;
  bool pressSeen_ = false;     // a press reached the viewer since it opened
  QElapsedTimer shownFor_;     // since the viewer first showed
  bool strayRelease_ = false;  // the release after a double click begun elsewhere

  ViewerPreloader* preloader_;
  engine::ScaleRecognizer* scale_;
  // The drag of the left button: none yet, paging, dismissing, panning a
  // zoomed photo, or ignored.
  enum class DragMode { undecided, page, dismiss, info, pan, ignore };
  std::optional<DragMode> dragMode_;
  QPointF dragLast_;
  double dragStartPosition_ = 0;
  double dragVelocity_ = 0;  // px/s along the drag's axis
  quint64 dragLastStamp_ = 0;
  double dragDy_ = 0;
  double pullAccum_ = 0;
  std::optional<double> pinchStartScale_;  // the photo's scale when a zooming pinch began
  bool pinchCloses_ = false;               // the pinch began on a photo at fit
  double pinchScale_ = 1;
  QPointF pinchOffset_;
  std::optional<QPointF> pinchFocal_;  // where the closing pinch began
  double pinchFromScale_ = 1;          // where the spring-back began
  QPointF pinchFromOffset_;
  engine::AnimationController pinchSpring_;
  bool infoWasOpen_ = false;  // the info panel was open when the drag began
  // Touch points down on the viewer, in the order they went down.
  std::vector<std::pair<int, QPointF>> touches_;
  std::optional<double> touchPinchStart_;  // distance of the first two points
  bool touchPinched_ = false;              // a pinch ran since the first finger went down
  // The last one-finger tap (where it went down, when it ended): a second
  // tap close to it and soon after is a double tap.
  struct TouchTap {
    QPointF at;
    quint64 endedAt = 0;
  };
  QPointF touchDownAt_;
  std::optional<TouchTap> lastTap_;
  bool secondTap_ = false;  // the finger down is a double tap's second
  void doubleTapAt(QPointF at);

  // Slot widgets by index; pages by item id.
  QHash<qint64, QPointer<QWidget>> slots_;
  QHash<qint64, bool> slotFailed_;
  QHash<QString, QPointer<ViewerPage>> pages_;

  engine::Subscription privacySub_;
  engine::Subscription relockSub_;

  // ---- film strip, memory pressure and lifecycle
  ViewerFilmCache* film_ = nullptr;
  ViewerFilmStrip* filmStrip_ = nullptr;
  std::shared_ptr<void> memoryReserve_;  // the caches' share of the memory budget while open
  engine::Subscription lifecycleSub_;
  // ---- end film strip, memory pressure and lifecycle
  // ---- chrome: the bars and the item actions
  ViewerActions* actions_ = nullptr;
  class PartsHost;
  std::unique_ptr<PartsHost> partsHost_;
  ViewerBars* bars_ = nullptr;
};

// The route that carries the viewer: not opaque (the opener stays painted
// beneath), fading in over 300 ms and out over 240 ms, without any
// transition under reduced motion.
std::unique_ptr<engine::Route> makeViewerRoute(QWidget* page);

}  // namespace orlimar
