#pragma once

// The viewer's media player: one libmpv instance (no user configuration,
// scripts or bindings; the opened file is kept open at its end) and the view
// that shows its picture.
//
// The picture is drawn through mpv's render API: into an OpenGL widget when
// the platform gives an OpenGL context, else through the software renderer
// into an image (offscreen platforms, remote sessions). The choice is made
// once per process. With the OpenGL output a file opens once the view has
// been shown (the render context needs its GL context); a player without a
// view, or with the software output, opens at once.
//
// Everything here runs on the UI thread. mpv's wake-ups and render updates
// arrive on mpv's threads and are only posted to the UI thread, where the
// events are drained and the frames drawn. dispose() frees the render
// context on the UI thread, then ends mpv on a worker; the returned future
// finishes once mpv let go of the stream, so the caller can release its
// play URL after it.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

#include "engine/async/future.h"
#include "engine/platform/keep_awake.h"

namespace orlimar {

// Loads libmpv once per process and resolves the functions the player uses.
// Throws std::runtime_error when the library or one of them is missing.
void loadMediaPlayerLibrary();
bool mediaPlayerLibraryLoaded();

// The video's parameters as the player shows them (display size after the
// rotation it applies; rotation: the degrees it applies).
struct VideoParams {
  int width = 0;
  int height = 0;
  int rotation = 0;
  bool operator==(const VideoParams&) const = default;
};

class MediaPlayerView;

class MediaPlayer final : public QObject {
  Q_OBJECT

 public:
  enum class Output { OpenGl, Software };
  // The output this process draws with (decided on first use).
  static Output output();

  explicit MediaPlayer(QObject* parent = nullptr);
  // Disposes the player when dispose() was not called.
  ~MediaPlayer() override;

  // The view of the picture, made once; it belongs to parent. It draws the
  // picture fitted inside, centred, on a transparent background.
  MediaPlayerView* view(QWidget* parent = nullptr);
  // The view when one was made, else nullptr.
  MediaPlayerView* existingView() const;

  // ---- commands (ignored after dispose; false when mpv refused one)
  // Opens url and plays it (or stays paused at its start).
  bool open(const QString& url, bool paused = false);
  bool play();
  bool pause();
  bool togglePause();
  // Exact seek to an absolute position.
  bool seek(std::chrono::milliseconds position);
  // True: repeat the opened file without end; false: play it once.
  bool setLooping(bool looping);
  // 0..100.
  bool setVolume(double volume);
  bool setSpeed(double rate);
  // Switches the audio track on ("auto") or off ("no").
  bool setAudioTrack(bool on);
  bool setStringProperty(const char* name, const QString& value);
  QString stringProperty(const char* name) const;

  // ---- state (last values the player reported)
  std::chrono::milliseconds position() const { return position_; }
  std::chrono::milliseconds duration() const { return duration_; }
  std::chrono::milliseconds buffered() const { return buffered_; }
  double speed() const { return speed_; }
  double volume() const { return volume_; }
  bool isPaused() const { return paused_; }
  bool isCompleted() const { return completed_; }
  bool isIdle() const { return idle_; }
  bool hasFrame() const { return hasFrame_; }
  const VideoParams& videoParams() const { return params_; }
  bool isDisposed() const { return disposed_; }
  // The URL given to open() (empty before).
  const QString& url() const { return url_; }

  // Finishes with true at the first rendered frame, false after timeout,
  // dispose or an end without a picture.
  engine::Future<bool> firstFrame(std::chrono::milliseconds timeout);

  // Stops at once; the returned future finishes when mpv ended (always the
  // same future, also from later calls).
  engine::Future<void> dispose();

  // A copy of the last frame drawn by the software output (null with the
  // OpenGL one).
  QImage softwareFrame() const;

 signals:
  void positionChanged(std::chrono::milliseconds position);
  void durationChanged(std::chrono::milliseconds duration);
  void bufferedChanged(std::chrono::milliseconds buffered);
  void speedChanged(double rate);
  void volumeChanged(double volume);
  void pausedChanged(bool paused);
  // The end of the file was reached (true) or left again by a seek (false).
  void completedChanged(bool completed);
  void idleChanged(bool idle);
  void videoParamsChanged(const VideoParams& params);
  // The file opened (duration and tracks are known from here).
  void fileLoaded();
  // The first picture of the opened file was drawn.
  void frameShown();
  // mpv reported an error (a log message of level error, or an end of file
  // with an error).
  void errorOccurred(const QString& message);
  // The opened file could not be played (it ended with an error).
  void loadFailed(const QString& message);

 private:
  friend class MediaPlayerView;
  struct Impl;
  std::unique_ptr<Impl> d_;

  QString url_;
  std::chrono::milliseconds position_{0};
  std::chrono::milliseconds duration_{0};
  std::chrono::milliseconds buffered_{0};
  double speed_ = 1.0;
  double volume_ = 100.0;
  bool paused_ = false;
  bool completed_ = false;
  bool idle_ = true;
  bool hasFrame_ = false;
  bool disposed_ = false;
  VideoParams params_;
};

// Shows a player's picture, fitted inside and centred; around it the view is
// transparent. Keeps the display awake while its player plays.
class MediaPlayerView final : public QWidget {
  Q_OBJECT

 public:
  MediaPlayerView(MediaPlayer* player, QWidget* parent = nullptr);
  ~MediaPlayerView() override;
  MediaPlayer* player() const { return player_; }
  // Where the picture lies in the view (the whole view before the video's
  // size is known).
  QRect pictureRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend class MediaPlayer;
  void place();
  void syncKeepAwake();

  QPointer<MediaPlayer> player_;
  QWidget* surface_ = nullptr;  // the OpenGL widget, when that is the output
  engine::KeepAwake::Token awake_;
};

}  // namespace orlimar
