#pragma once

// What a live photo and a menu clip use of a media player, and the one that
// plays them: libmpv through MediaPlayer (viewer_player.h). A clip is
// opened on a play URL of the vault's media proxy; its owner gives the URL
// back after dispose(). UI thread only.

#include <QObject>
#include <QSize>
#include <QString>

#include <chrono>
#include <functional>

#include "engine/async/future.h"

class QWidget;

namespace orlimar {

class ViewerClipPlayer : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual void open(const QString& url, bool paused) = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
  virtual void seek(std::chrono::milliseconds position) = 0;
  // 0 … 100.
  virtual void setVolume(double volume) = 0;
  // True: repeat without end; false: play once.
  virtual void setLooping(bool looping) = 0;
  // Switches the audio track on or off.
  virtual void setAudioTrack(bool on) = 0;
  // Clockwise degrees turned on top of what the player applies itself.
  virtual void setExtraRotation(int degrees) = 0;
  // The clockwise degrees the player already applies (the file's own).
  virtual int appliedRotation() const = 0;
  virtual bool isIdle() const = 0;
  virtual bool hasFrame() const = 0;
  // The picture's size as shown (empty before it is known).
  virtual QSize displaySize() const = 0;
  // True at the first rendered frame; false after timeout, dispose or an
  // end without a picture.
  virtual engine::Future<bool> firstFrame(std::chrono::milliseconds timeout) = 0;
  // The view of the picture, made once; it belongs to parent. It draws the
  // picture fitted inside, centred, on a transparent background.
  virtual QWidget* view(QWidget* parent) = 0;
  // Stops at once; finishes once the player let go of the stream (always
  // the same future).
  virtual engine::Future<void> dispose() = 0;

 signals:
  // Playback reached the end of a clip played once.
  void completed();
  // A non-blank error the player reported.
  void errorOccurred(const QString& message);
  void idleChanged(bool idle);
  void frameShown();
  void displaySizeChanged(QSize size);
};

// Makes the clip players of the widgets beneath the one that provides it
// (engine::Scope<ViewerClipPlayers>), as a test provides its fakes.
struct ViewerClipPlayers {
  std::function<ViewerClipPlayer*()> make;
};

// A new player from the nearest ViewerClipPlayers above context (included);
// without one, the libmpv player.
ViewerClipPlayer* makeViewerClipPlayer(const QWidget* context);

}  // namespace orlimar
