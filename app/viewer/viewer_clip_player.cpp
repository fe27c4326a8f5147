/*
 * Adapts a MediaPlayer to the clip interface and chooses which implementation a widget gets. Calls
 * pass straight through to the player, while its signals come back re-emitted, two of them
 * filtered and the video parameters reduced to a size. makeViewerClipPlayer() prefers a factory
 * found in the widget's scope and falls back to this adapter.
 */
#include "viewer/viewer_clip_player.h"

#include "engine/ui/scope.h"
#include "viewer/viewer_player.h"

namespace orlimar {

namespace {

class MediaClipPlayer final : public ViewerClipPlayer {
 public:
  MediaClipPlayer() {
    player_ = new MediaPlayer(this);
    connect(player_, &MediaPlayer::completedChanged, this, [this](bool done) {
      // The signal reports both directions of the flag; listeners hear of the change to true
      // alone.
      if (done) emit completed();
    });
    connect(player_, &MediaPlayer::errorOccurred, this, [this](const QString& message) {
      if (!message.trimmed().isEmpty()) emit errorOccurred(message);
    });
    connect(player_, &MediaPlayer::idleChanged, this, &ViewerClipPlayer::idleChanged);
    connect(player_, &MediaPlayer::frameShown, this, &ViewerClipPlayer::frameShown);
    connect(player_, &MediaPlayer::videoParamsChanged, this,
            [this](const VideoParams& params) { emit displaySizeChanged(QSize(params.width, params.height)); });
  }

  void open(const QString& url, bool paused) override { player_->open(url, paused); }
  void play() override { player_->play(); }
  void pause() override { player_->pause(); }
  void seek(std::chrono::milliseconds position) override { player_->seek(position); }
  void setVolume(double volume) override { player_->setVolume(volume); }
  void setLooping(bool looping) override { player_->setLooping(looping); }
  void setAudioTrack(bool on) override { player_->setAudioTrack(on); }
  // Each call replaces the extra rotation set before: 90 and then 180 leaves 180 on top of the
  // file's own.
  void setExtraRotation(int degrees) override {
    // mpv adds this to the rotation it takes from the file.
    player_->setStringProperty("video-rotate", QString::number(degrees));
  }
  int appliedRotation() const override { return player_->videoParams().rotation; }
  bool isIdle() const override { return player_->isIdle(); }
  bool hasFrame() const override { return player_->hasFrame(); }
  QSize displaySize() const override { return QSize(player_->videoParams().width, player_->videoParams().height); }
  engine::Future<bool> firstFrame(std::chrono::milliseconds timeout) override { return player_->firstFrame(timeout); }
  QWidget* view(QWidget* parent) override { return player_->view(parent); }
  engine::Future<void> dispose() override { return player_->dispose(); }

 private:
  MediaPlayer* player_;
};

}  // namespace

ViewerClipPlayer* makeViewerClipPlayer(const QWidget* context) {
  const ViewerClipPlayers* players = context ? engine::Scope<ViewerClipPlayers>::of(context) : nullptr;
  // A scope whose make is empty counts as no scope. The fallback player is created without a
  // parent, so the caller has to own it.
  if (players && players->make) return players->make();
  return new MediaClipPlayer();
}

}  // namespace orlimar
