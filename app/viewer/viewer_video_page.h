#pragma once

// A video page of the viewer. Only the active page (the settled page while
// no compression runs) plays: it makes sure the item's object is local,
// takes a play URL from the vault's media proxy, and plays it in a
// MediaPlayer under the desktop control bar, at the position, volume and
// speed the viewer remembers. Every other page, and the active one while it
// starts, failed or waits for the object, shows the poster: the thumbnail,
// turned as the file asks, with a play mark, a spinner, or a retry card.
//
// Leaving (the page stops being active, the media proxy restarted, the page
// goes) reports the position, stops at once and disposes the player in the
// background; its play URL is released once the player has let go of it.
// The first time the player knows the video's display size the page
// reports it, then reads the creation time (from the player) and the
// details (from the runner) once each. UI thread only.

#include <QDateTime>
#include <QImage>
#include <QPointer>

#include <exception>
#include <optional>

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "viewer/viewer_pages.h"
#include "viewer/viewer_player.h"
#include "viewer/viewer_video_controls.h"
#include "viewer/viewer_zoom.h"

namespace orlimar {

class CircularSpinner;
class ViewerRetryCard;

// The container's creation time: ISO 8601, a UTC time turned to local time,
// a time without a zone taken as local; none for empty or unreadable text.
std::optional<QDateTime> parseVideoCreation(const QString& text);
// Quarter turns (clockwise, 0..3) for a rotation in degrees; none unless it
// is a multiple of 90.
std::optional<int> videoQuarterTurns(std::optional<qint64> degrees);

class ViewerVideoPage final : public ViewerPage {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kDurationWait{5000};
  // A video the player has not opened this long after it was given (a file
  // built to keep the demuxer going) fails like an unreadable one.
  static constexpr std::chrono::milliseconds kOpenLimit{15000};

  enum class PosterState { idle, loading, deferred, error };

  explicit ViewerVideoPage(ViewerVideoPageArgs args, QWidget* parent = nullptr);
  ~ViewerVideoPage() override;

  void setCurrent(bool current) override;
  void viewStateChanged() override;
  engine::Future<void> disposing() const override;
  void dropPixels() override;

  // The page plays: settled and no compression open.
  bool isActive() const;
  bool isStarted() const { return started_; }
  bool isStarting() const { return starting_; }
  bool isDeferred() const { return deferred_; }
  bool hasError() const { return error_ != nullptr; }
  PosterState posterState() const;
  int quarterTurns() const { return turns_; }
  // The poster's layers: the thumbnail and, beneath it, the opener's display source.
  const QImage& posterThumb() const { return thumb_; }
  const QImage& posterDisplay() const { return display_; }
  MediaPlayer* player() const { return player_; }
  ViewerDesktopVideoControls* controls() const { return controls_; }
  ViewerRetryCard* retryCard() const { return retry_; }
  // The URL the page holds (released on leave).
  const std::optional<QString>& playUrl() const { return playUrl_; }

  // Starts playback of the active page (the retry of the poster does too).
  void start(std::optional<std::chrono::milliseconds> resumeAt = std::nullopt,
             std::optional<double> resumeVolume = std::nullopt);
  // Stops at once; the player's disposal goes on in the background.
  void leave();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QCoro::Task<> run(int gen, std::optional<std::chrono::milliseconds> resumeAt, std::optional<double> resumeVolume);
  // The volume a start begins at: the one resumed, else the viewer's last,
  // else muted or full as the settings say.
  double startVolumeFor(std::optional<double> resumeVolume) const;
  // The player of start gen with its picture and controls, not yet opened.
  MediaPlayer* makePlayer(int gen);
  QCoro::Task<> loadThumb();
  QCoro::Task<> loadDisplay();
  QImage handOffThumb() const;
  QCoro::Task<> loadRotation();
  QCoro::Task<> readMeta(QString url);
  void readShot();
  void onProxyChanged();
  void onParams();
  void fail(std::exception_ptr error, int gen);
  void releaseProxy(engine::Future<void> after);
  void scheduleCheck();
  void syncPoster();
  void layoutChildren();
  bool current(int gen) const { return gen == gen_ && isActive(); }
  bool slideshow() const { return args_.slideshow && args_.slideshow(); }
  bool chromeVisible() const { return !args_.chromeVisible || args_.chromeVisible(); }
  double controlsInset() const;

  ViewerVideoPageArgs args_;
  QPointer<MediaPlayer> player_;
  ViewerPeekZoom* peek_ = nullptr;  // a trackpad pinch scales the picture while the fingers stay down
  QPointer<ViewerDesktopVideoControls> controls_;
  engine::Future<void> disposing_;
  bool started_ = false;
  bool starting_ = false;
  bool deferred_ = false;
  std::exception_ptr error_;
  int turns_ = 0;
  int gen_ = 0;
  double volume_ = 0;
  bool soundTaken_ = false;
  std::optional<QString> playUrl_;
  bool sizeReported_ = false;
  bool shotRead_ = false;
  bool metaRead_ = false;
  bool checkQueued_ = false;
  bool slideshowSeen_ = false;
  QImage thumb_;
  QImage display_;  // the opener's display source, under the thumbnail
  CircularSpinner* spinner_ = nullptr;
  ViewerRetryCard* retry_ = nullptr;
  engine::Subscription proxySub_;
};

// Makes the viewer's video pages (the maker the application's viewers are given).
ViewerPage* makeViewerVideoPage(const ViewerVideoPageArgs& args);

}  // namespace orlimar
