#pragma once

// The viewer as data, apart from the screen that shows it: which page is on
// screen and where the pager stands between pages, the page animation, the
// slideshow with its sleep timer, whether the chrome shows and whether the
// current photo is zoomed in, and the volume and speed the video pages
// share. It has no widgets: MediaViewerScreen lays out and paints its pages
// from the model's signals, and a test drives the model alone.
//
//   ViewerModel model(items, clock, {.interactive = [] { return true; }});
//   model.go(1);                  // animates to the next page (pageChanged on the way)
//   model.finishScroll();         // settled() once it stands there
//   model.setAutoplay(true);      // a photo steps on after the interval
//
// UI thread only.

#include <QObject>

#include <chrono>
#include <functional>
#include <optional>

#include "engine/async/clock.h"
#include "engine/platform/keep_awake.h"
#include "engine/ui/animation_controller.h"

namespace orlimar {

class ViewerItems;

// The slideshow's settings: seconds a photo stays, and whether it starts
// over after the last one (else it stops there).
struct ViewerSlideshowSettings {
  int intervalSeconds = 3;
  bool repeat = true;
};

class ViewerModel final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kStepDuration{260};
  static constexpr std::chrono::milliseconds kJumpDuration{300};

  // What the model asks of the viewer around it.
  struct Environment {
    // The viewer takes input: open, in the foreground, its vault source current.
    std::function<bool()> interactive;
    // Read at each step; none: the defaults.
    std::function<ViewerSlideshowSettings()> slideshow;
  };

  ViewerModel(ViewerItems& items, engine::Clock& clock, Environment environment, qint64 startIndex,
              QObject* parent = nullptr);
  ~ViewerModel() override;

  ViewerItems& items() const { return items_; }

  // ---- paging
  qint64 index() const { return index_; }
  qint64 settledIndex() const { return settled_; }
  // Where the pager stands: the index, or between two while a page moves.
  double position() const { return position_; }
  // +1 after a move forward, −1 after one back.
  int direction() const { return direction_; }
  bool isScrolling() const { return scrolling_; }
  // Requests a move to target (ignored outside the listing, while not
  // interactive); a manual move stops the slideshow.
  void navigateTo(qint64 target, std::chrono::milliseconds duration, bool automatic = false);
  void jumpTo(qint64 target, bool automatic = false) { navigateTo(target, kJumpDuration, automatic); }
  // From the pending target when one is in flight, else from the current page.
  void go(int delta);
  // Ends a running page animation at its target (tests, reduced motion).
  void finishScroll();
  // Moves the pager by hand (a drag): a page change on the way, no settling.
  void dragTo(double position);
  // A drag let go: animates to target without the checks of navigateTo.
  void glideTo(qint64 target);
  // Ends a hand move at the current page.
  void settleHere();
  std::optional<qint64> forwardMediaIndex(qint64 index, int step) const;
  std::optional<qint64> nextMediaIndex(qint64 index, int step) const;

  // ---- slideshow
  bool slideshowRunning() const { return autoplay_; }
  // On needs an item on screen and an interactive viewer. Off also ends the
  // sleep timer.
  void setAutoplay(bool on);
  // Any user interaction that moves or inspects the page: the slideshow
  // stops and a page animation ends where it is.
  void stopSlideshowForInteraction();
  int sleepMinutes() const { return sleepMinutes_; }
  // The slideshow stops after minutes (0: no sleep timer).
  void armSleep(int minutes);
  // The current page is done (a photo's interval ran out, a video ended or
  // failed to start): the next page in the slideshow's direction, at the
  // end turning or starting over as the settings say.
  void autoAdvance();
  // The item on screen arrived or its load failed: the slideshow takes it up.
  void currentItemLoaded();

  // ---- chrome and zoom
  bool chromeVisible() const { return chromeVisible_; }
  void setChromeVisible(bool visible);
  bool pageZoomed() const { return pageZoomed_; }
  // The current photo zoomed in or back to fit; zooming in stops the slideshow.
  void setPageZoomed(bool zoomed);

  // ---- what the video pages share: the last volume and speed set
  std::optional<double> videoVolume() const { return videoVolume_; }
  void setVideoVolume(double volume) { videoVolume_ = volume; }
  std::optional<double> videoRate() const { return videoRate_; }
  void setVideoRate(double rate) { videoRate_ = rate; }

  // The viewer closes: timers, the animation and the keep-awake go, and
  // nothing starts again.
  void close();
  bool closed() const { return closed_; }

 signals:
  // A page animation starts.
  void moveStarted();
  // The pager moved (lay the pages out).
  void positionChanged(double position);
  // A new index is on screen: what follows the page is updated here, before
  // the slideshow learns of it.
  void indexChanged(qint64 index);
  // The page change is complete.
  void pageChanged(qint64 index);
  // The pager came to rest on index().
  void settled();
  void slideshowChanged(bool running);
  void sleepChanged(int minutes);
  void chromeChanged(bool visible);
  void zoomChanged(bool zoomed);

 private:
  bool interactive() const;
  ViewerSlideshowSettings slideshow() const;
  bool hasImageAt(qint64 index, bool* loadFailed) const;
  void animateTo(qint64 target, std::chrono::milliseconds duration);
  void setPosition(double position);
  void changePage(qint64 index);
  void endScroll();
  void scheduleAutoplay();

  ViewerItems& items_;
  engine::Clock& clock_;
  Environment environment_;

  qint64 index_;
  qint64 settled_;
  double position_;
  bool scrolling_ = false;
  std::optional<qint64> navTarget_;
  bool automaticNav_ = false;
  double animFrom_ = 0;
  double animTo_ = 0;
  engine::AnimationController pager_;
  int direction_ = 1;

  bool autoplay_ = false;
  engine::TimerHandle autoplayTimer_;
  int sleepMinutes_ = 0;
  engine::TimerHandle sleepTimer_;
  engine::KeepAwake::Token keepAwake_;

  bool chromeVisible_ = true;
  bool pageZoomed_ = false;
  std::optional<double> videoVolume_;
  std::optional<double> videoRate_;
  bool closed_ = false;
};

}  // namespace orlimar
