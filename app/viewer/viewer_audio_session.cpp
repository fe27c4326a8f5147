/*
 * Keeps a holder count and reports its changes on the runner's audio channel. takeOver(),
 * release() and reset() adjust the count and go through call(), which starts send() to await the
 * reply and swallow its failure. A missing handler sets a flag that call() tests first.
 */
#include "viewer/viewer_audio_session.h"

#include "viewer/audio_session_channel.h"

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

AudioSession::AudioSession(engine::BinaryMessenger& messenger)
    : channel_(audio_session_channel::name.toString(), messenger) {}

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
    // A throw before there is a reply ends here, out of reach of the catches in send().
    return engine::makeReadyFuture();
  }
  return engine::toFuture(send(std::move(reply), channelMissing_));
}

engine::Future<void> AudioSession::takeOver() {
  ++takeOverCount_;
  return call(audio_session_channel::method::solo.toString());
}

engine::Future<void> AudioSession::release() {
  // An unmatched release leaves 0 at 0 and still sends; 2 drops to 1 and sends nothing.
  if (takeOverCount_ >= 1) --takeOverCount_;
  if (takeOverCount_ < 1) return call(audio_session_channel::method::release.toString());
  return engine::makeReadyFuture();
}

void AudioSession::reset() {
  takeOverCount_ = 0;
  (void)call(audio_session_channel::method::release.toString());
}

}  // namespace orlimar
