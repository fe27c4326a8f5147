#include "viewer/viewer_audio_session.h"

#include "engine/async/spawn.h"
#include "engine/channels/channel_errors.h"

namespace orlimar {

namespace {

QCoro::Task<> send(engine::Future<engine::Value> reply, std::shared_ptr<bool> channelMissing) {
  try {
    co_await reply;
  } catch (const engine::MissingHandlerException&) {
    *channelMissing = true;
  } catch (...) {
    // The session is advisory: playback goes on whatever the runner says.
  }
}

}  // namespace

AudioSession::AudioSession(engine::BinaryMessenger& messenger) : channel_(QStringLiteral("orlimar/audio"), messenger) {}

AudioSession& AudioSession::instance() {
  static AudioSession session;
  return session;
}

engine::Future<void> AudioSession::call(const QString& method) {
  if (*channelMissing_) return engine::makeReadyFuture();
  engine::Future<engine::Value> reply;
  try {
    reply = channel_.invokeMethod(method);
  } catch (...) {
    return engine::makeReadyFuture();
  }
  return engine::toFuture(send(std::move(reply), channelMissing_));
}

engine::Future<void> AudioSession::takeOver() {
  ++takeOverCount_;
  return call(QStringLiteral("solo"));
}

engine::Future<void> AudioSession::release() {
  if (takeOverCount_ >= 1) --takeOverCount_;
  if (takeOverCount_ < 1) return call(QStringLiteral("release"));
  return engine::makeReadyFuture();
}

void AudioSession::reset() {
  takeOverCount_ = 0;
  (void)call(QStringLiteral("release"));
}

}  // namespace orlimar
