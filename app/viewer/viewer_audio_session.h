#pragma once

// Exclusive audio for the viewer's players, counted across the process:
// each live photo or video that starts its sound takes the session over
// ("solo" on the runner's orlimar/audio channel); each that stops gives it
// back, and the last one out sends "release". A relock resets it to no
// holders. The count never goes below 0.
//
// When the runner has no handler for the channel, the first call finds out
// and every later one is skipped for the rest of the run; every other
// channel failure is ignored: playback never depends on the session.
// UI thread only.

#include "engine/async/future.h"
#include "engine/channels/method_channel.h"

#include <QString>

#include <memory>

namespace orlimar {

class AudioSession {
 public:
  explicit AudioSession(engine::BinaryMessenger& messenger = engine::BinaryMessenger::app());

  // The process's session, made on first use.
  static AudioSession& instance();

  // One more player wants exclusive audio; sends "solo".
  engine::Future<void> takeOver();
  // One player gave its audio back; sends "release" once none is left (also
  // when none was held).
  engine::Future<void> release();
  // No holders any more; sends "release" without waiting for it.
  void reset();

  int takeOverCount() const { return takeOverCount_; }
  bool channelMissing() const { return *channelMissing_; }

 private:
  engine::Future<void> call(const QString& method);

  engine::MethodChannel channel_;
  int takeOverCount_ = 0;
  // Shared with the calls in flight, which may outlive the session.
  std::shared_ptr<bool> channelMissing_ = std::make_shared<bool>(false);
};

}  // namespace orlimar
