/*
 * Prepares and plays a photo's motion clip with a coroutine, start(), inside a small state
 * machine. start() makes sure the clip is on the disk, gets a play URL, opens a paused player on
 * it, waits for a first frame and corrects the rotation; play() and holdEnd() then run and pause
 * that player. Since release() can come during any wait, start() compares generations after its
 * waits before it touches shared state. The fade is separate and driven only by its clock.
 */
#include "viewer/viewer_live_photo.h"

#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "engine/channels/method_channel.h"
#include "engine/ui/motion.h"
#include "settings/settings.h"
#include "vault/bridge/native_handles.h"
#include "vault/sync_services.h"
#include "vault_ui/vault_local.h"
#include "viewer/viewer_audio_session.h"
#include "viewer/viewer_clip_player.h"
#include "viewer/video_meta_channel.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace orlimar {

std::optional<int> viewerLiveQuarterTurns(std::optional<int> answer, int applied, int currentTurns) {
  if (!answer) return std::nullopt;
  // The % operator keeps the sign, so 360 is added and % taken again: answer 0 with 90 applied
  // gives -90, then 270, which is 3 turns.
  const int d = ((*answer - applied) % 360 + 360) % 360;
  if (d % 90 != 0 || d / 90 == currentTurns) return std::nullopt;
  return d / 90;
}

ViewerLiveFade::ViewerLiveFade(engine::Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

// A change of target midway starts from the present value and takes the full 180 ms again; asking
// for the same target leaves a running fade alone.
void ViewerLiveFade::setTarget(double target) {
  if (target == target_) return;
  target_ = target;
  ticker_.cancel();
  if (engine::reduceMotion()) {
    set(target);
    return;
  }
  from_ = value_;
  start_ = clock_.now();
  ticker_ = clock_.periodic(kFrame, [this] {
    // Progress comes from elapsed time, not from counted ticks, so a late tick catches up: 90 ms
    // gives 0.5.
    const double t = std::clamp(double((clock_.now() - start_).count()) / double(kDuration.count()), 0.0, 1.0);
    // Cancelled before set(), whose signal may lead a slot to call setTarget() and start a new
    // ticker.
    if (t >= 1) ticker_.cancel();
    set(from_ + (target_ - from_) * t);
  });
}

void ViewerLiveFade::set(double value) {
  if (value == value_) return;
  value_ = value;
  emit changed(value);
}

ViewerLivePhoto::ViewerLivePhoto(std::shared_ptr<AppVault> vault, QString partnerId, Host host, engine::Clock& clock,
                                 QObject* parent)
    : QObject(parent),
      vault_(std::move(vault)),
      partnerId_(std::move(partnerId)),
      host_(std::move(host)),
      clock_(clock) {}

ViewerLivePhoto::~ViewerLivePhoto() { release(); }

ViewerClipPlayer* ViewerLivePhoto::player() const { return player_; }

bool ViewerLivePhoto::muted() const {
  try {
    return SettingsScope::of(host_.context).liveMuteOnPlay();
  } catch (const std::logic_error&) {
    return false;
  }
}

void ViewerLivePhoto::setState(State state) {
  if (state == state_) return;
  state_ = state;
  emit stateChanged(state);
}

void ViewerLivePhoto::warmup() {
  // State and page are checked now and again when the timer fires, because a hold may start or the
  // page may change during the delay. A second call does not restart a running timer.
  if (partnerId_.isEmpty() || state_ != State::idle || warmupTimer_.isActive() || !host_.isCurrent()) return;
  warmupTimer_ = clock_.singleShot(kWarmupDelay, [this] {
    if (state_ == State::idle && host_.isCurrent()) holdStart(true);
  });
}

void ViewerLivePhoto::holdStart(bool warmup) {
  if (partnerId_.isEmpty()) return;
  // Set before the state is looked at, so a hold that meets a running warm-up makes that start
  // play at its end.
  if (!warmup) holding_ = true;
  switch (state_) {
    case State::starting:
      return;  // the running start plays when it is done, if still held
    case State::idle:
      setState(State::starting);
      engine::spawn(this, start(generation_, warmup), QStringLiteral("viewer.live"));
      return;
    case State::ready:
      if (holding_) play();
      return;
    case State::playing:
      return;
  }
}

QCoro::Task<> ViewerLivePhoto::start(quint64 generation, bool warmup) {
  const engine::Guard guard(this);
  const std::shared_ptr<AppVault> vault = vault_;
  // The guard is asked first, so generation_ is read only while the object exists.
  const auto stale = [this, guard, generation] { return !guard || generation != generation_; };
  try {
    engine::Future<QString> pathRead = vault->objectPath(partnerId_);
    const QString path = co_await pathRead;
    if (stale()) co_return;
    const std::shared_ptr<ICloudClient> icloud = ICloudClient::instance();
    bool local = true;
    try {
      engine::Future<bool> check = icloud->isDownloaded(path);
      local = co_await check;
    } catch (...) {
      local = true;  // an unanswered check counts as on the disk
    }
    if (stale()) co_return;
    if (!local) {
      // A hold asks before a metered network is used; the background
      // preparation only goes where the network policy lets it.
      bool allowMetered = false;
      if (!warmup) {
        const qint64 bytes = co_await partnerSize(vault);
        if (stale()) co_return;
        engine::Future<std::optional<bool>> confirming = vaultConfirmSyncNetwork(
            host_.context, bytes, true, [this, guard, generation] { return guard && generation == generation_; });
        const std::optional<bool> answer = co_await confirming;
        if (stale()) co_return;
        // No value ends the attempt and drops the hold; false still downloads, only without the
        // metered allowance.
        if (!answer) {
          release();
          co_return;
        }
        allowMetered = *answer;
      }
      engine::Future<void> download = icloud->download(path, allowMetered);
      co_await download;
      if (stale()) co_return;
    }
    engine::Future<QString> urlRead = vault->playUrl(partnerId_);
    const QString url = co_await urlRead;
    // url_ is not set yet, so release() cannot know this URL; a stale start gives it back itself,
    // through its own reference to the vault because this object may be gone.
    if (stale()) {
      engine::Future<void> giving = vault->releasePlay(url);
      co_await giving;
      co_return;
    }
    url_ = url;
    ViewerClipPlayer* player = makeViewerClipPlayer(host_.context);
    player->setParent(this);
    player_ = player;
    if (host_.attachView) host_.attachView(player);
    player->setAudioTrack(false);
    player->setVolume(0);
    player->setLooping(false);
    player->open(url, true);
    player->pause();
    player->seek(std::chrono::milliseconds(0));
    // A first frame that does not come within 3 s is no failure.
    engine::Future<bool> frame = engine::withTimeout(player->firstFrame(kFirstFrameWait), kFirstFrameWait, clock_);
    try {
      co_await frame;
    } catch (...) {}  // no first frame is no failure
    if (stale()) co_return;
    co_await readRotation(url, generation);
    // player_ can also turn null without a new generation, when something else deletes the player,
    // so it is checked too.
    if (stale() || !player_) co_return;
    completion_ = connect(player, &ViewerClipPlayer::completed, this, [this] {
      if (state_ != State::playing) return;
      soundStop();
      setState(State::ready);
    });
    setState(State::ready);
  } catch (...) {  // the still photo stays; the clip is released
    // A stale start must not call release(), which would tear down whatever a newer start has set
    // up.
    if (!stale()) release();
    co_return;
  }
  if (state_ == State::ready && holding_) play();
}

QCoro::Task<qint64> ViewerLivePhoto::partnerSize(std::shared_ptr<AppVault> vault) const {
  // The question names what the clip costs; unknown when the catalog has no answer.
  try {
    const std::vector<QString> ids{partnerId_};
    engine::Future<std::vector<VaultItem>> reading = vault->getMany(ids);
    const std::vector<VaultItem> items = co_await reading;
    // The size is capped at INT64_MAX because a larger unsigned value would turn negative in the
    // cast.
    for (const VaultItem& item : items)
      if (item.id == partnerId_) co_return qint64(std::min<quint64>(item.size, quint64(INT64_MAX)));
  } catch (...) {}  // an unknown size reads as 0
  co_return 0;
}

// url is taken by value: release() may empty url_ while the reply is awaited.
QCoro::Task<> ViewerLivePhoto::readRotation(QString url, quint64 generation) {
  const engine::Guard guard(this);
  std::optional<int> answer;
  try {
    engine::MethodChannel channel(video_meta_channel::name.toString());
    engine::Future<engine::Value> asking = channel.invokeMethod(
        video_meta_channel::method::rotation.toString(), engine::Value::map({{video_meta_channel::key::url, url}}));
    const engine::Value reply = co_await asking;
    if (reply.isInt()) answer = int(reply.toInt());
  } catch (...) {
    co_return;  // a runner without the answer leaves the clip as the player shows it
  }
  if (!guard || generation != generation_ || !player_) co_return;
  if (const auto turns = viewerLiveQuarterTurns(answer, player_->appliedRotation(), quarterTurns_)) {
    quarterTurns_ = *turns;
    player_->setExtraRotation(quarterTurns_ * 90);
    emit quarterTurnsChanged(quarterTurns_);
  }
}

void ViewerLivePhoto::play() {
  if (!player_) return;
  const bool mute = muted();
  if (!mute) {
    // One takeOver() per stretch of sound; soundStop() checks the same flag, so each is matched by
    // one release.
    if (!soundOn_) {
      soundOn_ = true;
      (void)AudioSession::instance().takeOver();
    }
    player_->setAudioTrack(true);
  }
  player_->setVolume(mute ? 0 : 100);
  player_->seek(std::chrono::milliseconds(0));
  if (state_ != State::ready || !holding_) return;
  setState(State::playing);
  player_->play();
}

// While starting, this only drops the hold: the start runs on to ready and stays paused. The
// player and URL are kept for the next hold, which seeks back to the beginning.
void ViewerLivePhoto::holdEnd() {
  holding_ = false;
  if (player_) player_->pause();
  soundStop();
  if (state_ == State::playing) setState(State::ready);
}

void ViewerLivePhoto::soundStop() {
  if (!soundOn_) return;
  soundOn_ = false;
  if (player_) player_->setAudioTrack(false);
  (void)AudioSession::instance().release();
}

void ViewerLivePhoto::release() {
  // Raised before anything is torn down, so a start() still waiting finds itself stale when it
  // resumes.
  ++generation_;
  warmupTimer_.cancel();
  holding_ = false;
  soundStop();
  disconnect(completion_);
  if (!url_.isEmpty()) {
    // url_ is emptied as it is read, so a second release() has nothing to give back. The callback
    // below captures the vault and URL, not this, since release() also runs in the destructor.
    const QString url = std::exchange(url_, QString());
    // The URL goes back once the player let go of the stream.
    if (player_) {
      player_->dispose().then(nullptr,
                              [vault = vault_, url](const engine::Future<void>&) { (void)vault->releasePlay(url); });
    } else {
      (void)vault_->releasePlay(url);
    }
  } else if (player_) {
    (void)player_->dispose();
  }
  if (player_) player_->deleteLater();
  // Cleared by hand, since deleteLater() leaves the QPointer set until the event loop deletes the
  // player.
  player_ = nullptr;
  if (quarterTurns_ != 0) {
    quarterTurns_ = 0;
    emit quarterTurnsChanged(0);
  }
  setState(State::idle);
}

}  // namespace orlimar
