#include "viewer/viewer_player.h"

#include <QPaintEvent>

#include <stdexcept>

namespace orlimar {

struct MediaPlayer::Impl {
  engine::Promise<void> disposed;
};

void loadMediaPlayerLibrary() {}
bool mediaPlayerLibraryLoaded() { return false; }

MediaPlayer::Output MediaPlayer::output() { return Output::Software; }

MediaPlayer::MediaPlayer(QObject* parent) : QObject(parent), d_(std::make_unique<Impl>()) {}
MediaPlayer::~MediaPlayer() { (void)dispose(); }

MediaPlayerView* MediaPlayer::view(QWidget* parent) { return new MediaPlayerView(this, parent); }
void MediaPlayer::open(const QString& url, bool paused) {
  url_ = url;
  paused_ = paused;
}
void MediaPlayer::play() {}
void MediaPlayer::pause() {}
void MediaPlayer::togglePause() {}
void MediaPlayer::seek(std::chrono::milliseconds) {}
void MediaPlayer::setLooping(bool) {}
void MediaPlayer::setVolume(double volume) { volume_ = volume; }
void MediaPlayer::setSpeed(double rate) { speed_ = rate; }
void MediaPlayer::setAudioTrack(bool) {}
void MediaPlayer::setStringProperty(const char*, const QString&) {}
QString MediaPlayer::stringProperty(const char*) const { return {}; }
engine::Future<bool> MediaPlayer::firstFrame(std::chrono::milliseconds) {
  engine::Promise<bool> p;
  p.setValue(false);
  return p.future();
}
engine::Future<void> MediaPlayer::dispose() {
  if (!disposed_) {
    disposed_ = true;
    d_->disposed.setValue();
  }
  return d_->disposed.future();
}
QImage MediaPlayer::softwareFrame() const { return {}; }

MediaPlayerView::MediaPlayerView(MediaPlayer* player, QWidget* parent) : QWidget(parent), player_(player) {}
MediaPlayerView::~MediaPlayerView() = default;
void MediaPlayerView::paintEvent(QPaintEvent*) {}
void MediaPlayerView::resizeEvent(QResizeEvent*) {}

}  // namespace orlimar
