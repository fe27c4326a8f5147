/*
 * Plays one video at a time on its page and paints a poster whenever nothing plays. A start runs
 * as a coroutine: it makes the item local, asks the vault for a play URL, builds a player with its
 * view and controls, opens the URL, seeks and only then counts as started. Each start takes a new
 * number from gen_, and leave() raises it too, so code resuming after a wait can tell that its
 * start has been overtaken. State changes end in syncPoster(), which picks spinner, retry card or
 * controls. Every URL obtained has to go back to the vault, for playback after the player's
 * disposal has ended.
 */
#include "viewer/viewer_video_page.h"

#include "engine/async/spawn.h"
#include "engine/channels/method_channel.h"
#include "l10n/texts.h"
#include "session/session_flags.h"
#include "settings_actions/integrity.h"
#include "settings/settings.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/display_reads.h"
#include "vault/media/media_pool.h"
#include "vault/sync_services.h"
#include "vault_ui/vault_local.h"
#include "vault/vault_errors.h"
#include "vault/vault_hooks.h"
#include "viewer/viewer_audio_session.h"
#include "viewer/viewer_badges.h"
#include "viewer/viewer_meta.h"
#include "viewer/viewer_player.h"
#include "viewer/viewer_seek_bar.h"
#include "viewer/viewer_sources.h"
#include "viewer/viewer_video_controls.h"
#include "viewer/video_meta_channel.h"

#include <QGuiApplication>
#include <QPainter>
#include <QTimeZone>
#include <QTimer>

#include <cmath>

namespace orlimar {

using std::chrono::milliseconds;

// ---- pure helpers -------------------------------------------------------------------------------------

std::optional<QDateTime> parseVideoCreation(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  QDateTime parsed = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
  if (!parsed.isValid()) parsed = QDateTime::fromString(trimmed, Qt::ISODate);
  if (!parsed.isValid()) {
    // "2024-05-01 10:20:30": a space in place of the T.
    QString withT = trimmed;
    // Index 10 is the character right after the ten of "2024-05-01"; the size test keeps at(10)
    // within the text.
    if (withT.size() > 10 && withT.at(10) == QLatin1Char(' ')) withT[10] = QLatin1Char('T');
    parsed = QDateTime::fromString(withT, Qt::ISODateWithMs);
  }
  if (!parsed.isValid()) return std::nullopt;
  // A time with a zone is one instant; shown in local time. One without is local already.
  if (parsed.timeSpec() != Qt::LocalTime) parsed = parsed.toLocalTime();
  return parsed;
}

// Adding 4 before the second remainder keeps negative angles in 0..3: -90 gives -1, then 3, and
// 450 gives 5, then 1. An angle such as 45 gives none.
std::optional<int> videoQuarterTurns(std::optional<qint64> degrees) {
  if (!degrees || *degrees % 90 != 0) return std::nullopt;
  return int(((*degrees / 90) % 4 + 4) % 4);
}

namespace {

// One channel, built at first use and shared by the rotation and the metadata requests.
engine::MethodChannel& pageVideoMetaChannel() {
  static engine::MethodChannel channel(video_meta_channel::name.toString());
  return channel;
}

// Integers widen to qint64. A null, list or map becomes an invalid QVariant, which readMeta()
// still stores under its key.
QVariant channelScalar(const engine::Value& value) {
  if (value.isString()) return value.toString();
  if (value.isInt()) return QVariant::fromValue<qint64>(value.toInt());
  if (value.isDouble()) return value.toDouble();
  if (value.isBool()) return value.toBool();
  return {};
}

// Waits for `after` (however it ends), then releases url.
QCoro::Task<> releasePlayAfter(engine::Future<void> after, std::shared_ptr<AppVault> vault, QString url) {
  try {
    co_await after;
  } catch (...) {}  // the release below runs either way
  try {
    const engine::Future<void> released = vault->releasePlay(url);
    co_await released;
  } catch (...) {
    // A URL that cannot be released dies with the proxy.
  }
}

// Waiting for one after the other is enough, since only the later end counts. Failures are
// swallowed, so a chain built from this does not fail because one disposal did.
QCoro::Task<> whenBothEnded(engine::Future<void> first, engine::Future<void> second) {
  try {
    co_await first;
  } catch (...) {}  // only the end of both matters
  try {
    co_await second;
  } catch (...) {}  // only the end of both matters
}

// A duration above zero from the player, or the time-out.
engine::Future<void> playerDurationKnown(MediaPlayer* player, milliseconds timeout) {
  engine::Promise<void> known;
  if (player->duration().count() > 0) {
    known.setValue();
    return known.future();
  }
  // The watch is a child of the player, so it goes when the player does, and both the connection
  // and the timer go with it.
  auto* watch = new QObject(player);
  QObject::connect(player, &MediaPlayer::durationChanged, watch, [known, watch](milliseconds d) mutable {
    if (d.count() <= 0) return;
    known.setValue();
    watch->deleteLater();
  });
  // The time-out completes the future like a known duration does, without an error, so the caller
  // goes on and seeks either way.
  QTimer::singleShot(timeout, watch, [known, watch]() mutable {
    known.setValue();
    watch->deleteLater();
  });
  // If the player is deleted during the wait, this ends the future; without it the waiting
  // coroutine would never resume. It also runs after the two handlers above, so the promise gets
  // setValue() a second time.
  QObject::connect(watch, &QObject::destroyed, [known]() mutable { known.setValue(); });
  return known.future();
}

}  // namespace

// ---- the page -----------------------------------------------------------------------------------------

ViewerVideoPage::ViewerVideoPage(ViewerVideoPageArgs args, QWidget* parent)
    : ViewerPage(args.item.id, parent), args_(std::move(args)), disposing_(engine::makeReadyFuture()) {
  setObjectName(QStringLiteral("viewer-video-page"));
  spinner_ = new CircularSpinner(36, 4, this);
  spinner_->setColor(Qt::white);
  spinner_->hide();
  proxySub_ = mediaProxyGen().listen([this](const std::int64_t&) { onProxyChanged(); });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    // Pauses in the background; does not resume by itself.
    if ((state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended) && player_) player_->pause();
  });
  // Seeded here so that the first viewStateChanged() does not take the present slideshow state for
  // a change.
  slideshowSeen_ = slideshow();
  peek_ = new ViewerPeekZoom(this);
  peek_->attach(this);
  connect(peek_, &ViewerPeekZoom::changed, this, [this] { layoutChildren(); });
  // The thumbnail decoded ahead shows on the first frame; the page the
  // viewer opened on decodes the opener's thumbnail at once, so the route's
  // fade hands the library's tile over to the poster without a blank frame.
  if (auto pinned = args_.sources ? args_.sources->pinnedThumb(id_) : std::nullopt) {
    thumb_ = *pinned;
  } else {
    // handOffThumb() decodes right here in the constructor, which is what makes the image ready
    // for the first paint. When it yields nothing, the asynchronous load takes over.
    if (args_.isStart) thumb_ = handOffThumb();
    if (thumb_.isNull()) engine::spawn(this, loadThumb(), QStringLiteral("viewer.video.thumb"));
  }
  // The display source and the rotation load independently of playback and of each other; each
  // repaints the page when it arrives.
  engine::spawn(this, loadDisplay(), QStringLiteral("viewer.video.display"));
  engine::spawn(this, loadRotation(), QStringLiteral("viewer.video.rotation"));
  syncPoster();
}

ViewerVideoPage::~ViewerVideoPage() {
  // Makes callbacks that compare their start number with gen_ stale before anything is torn down.
  ++gen_;
  proxySub_.cancel();
  // Removal: no position report; the player goes and then its URL.
  engine::Future<void> ended = engine::makeReadyFuture();
  if (player_) {
    // Disconnected before dispose(), so no signal sent while the player shuts down reaches a page
    // that is being destroyed.
    player_->disconnect(this);
    ended = player_->dispose();
  }
  if (soundTaken_) (void)AudioSession::instance().release();
  // The release task belongs to qApp and holds its own reference to the vault, so it can finish
  // after the page is gone.
  releaseProxy(ended);
}

bool ViewerVideoPage::isActive() const { return isCurrent() && !(args_.compressing && args_.compressing()); }

ViewerVideoPage::PosterState ViewerVideoPage::posterState() const {
  // An error outranks a deferral, and both outrank the spinner. A deferral shows only on an active
  // page.
  if (error_) return PosterState::error;
  if (deferred_ && isActive()) return PosterState::deferred;
  return isActive() ? PosterState::loading : PosterState::idle;
}

engine::Future<void> ViewerVideoPage::disposing() const { return disposing_; }

void ViewerVideoPage::setCurrent(bool current) {
  // Activity is read before and after the change, because only a page that turns active drops its
  // deferral. That lets viewStateChanged() try the start again, while a page that stays active
  // keeps its card.
  const bool was = isActive();
  ViewerPage::setCurrent(current);
  if (isActive() && !was) deferred_ = false;
  viewStateChanged();
}

void ViewerVideoPage::viewStateChanged() {
  const bool show = slideshow();
  if (show != slideshowSeen_) {
    slideshowSeen_ = show;
    // A looping video would start over instead of ending, and the slideshow moves on through
    // onEnded when the video completes.
    if (player_) player_->setLooping(!show);
  }
  if (isActive()) {
    // A failed or deferred page does not start by itself here; it waits for the card's retry or
    // for the page to turn active again.
    if (!player_ && !error_ && !deferred_) start();
  } else {
    // A start still waiting has no player yet, but leave() must run for it too: raising gen_ is
    // what makes it stop at its next check.
    if (player_ || starting_) leave();
    // Forgotten while inactive, so that coming back to the page tries again.
    if (error_) error_ = nullptr;
  }
  syncPoster();
  layoutChildren();
}

// Loads are started in the constructor alone, so without a picture the page paints the plain fill
// from here on, unless a load still in flight delivers.
void ViewerVideoPage::dropPixels() {
  thumb_ = QImage();
  display_ = QImage();
  update();
}

// ---- start

void ViewerVideoPage::start(std::optional<milliseconds> resumeAt, std::optional<double> resumeVolume) {
  // starting_ stays set until run() ends, even when leave() has overtaken that run. A start asked
  // for meanwhile returns here, and the old run starts again at its end.
  if (starting_ || !isActive()) return;
  starting_ = true;
  const int gen = ++gen_;
  if (error_ || deferred_) {
    error_ = nullptr;
    deferred_ = false;
  }
  syncPoster();
  engine::spawn(this, run(gen, resumeAt, resumeVolume), QStringLiteral("viewer.video.start"));
}

// After each wait two things are tested, in this order: guard tells whether the page still exists,
// and only then may gen_ and other members be read to see whether this start still counts.
QCoro::Task<> ViewerVideoPage::run(int gen, std::optional<milliseconds> resumeAt, std::optional<double> resumeVolume) {
  const engine::Guard guard(this);
  const std::shared_ptr<AppVault> vault = args_.vault;
  try {
    // The check may call back after the page is gone, hence the QPointer in place of a bare this.
    const QPointer<ViewerVideoPage> self(this);
    const engine::Future<bool> localCheck = ensureVaultItemLocal(
        this, vault, args_.item, [self, gen] { return self && self->current(gen); }, false);
    const bool local = co_await localCheck;
    if (!guard) co_return;
    if (!local) {
      // An overtaken start leaves no deferral behind; only the current one shows the card and
      // tells the viewer.
      if (current(gen)) {
        deferred_ = true;
        syncPoster();
        if (args_.onDeferred) args_.onDeferred();
      }
    } else if (current(gen)) {
      const engine::Future<QString> urlRequest = vault->playUrl(id_);
      const QString url = co_await urlRequest;
      if (!guard) {
        // The page went while the URL was on its way. Nothing else knows this URL, so it is
        // released from a task that qApp owns.
        engine::spawn(qApp, releasePlayAfter(engine::makeReadyFuture(), vault, url),
                      QStringLiteral("viewer.video.url"));
        co_return;
      }
      // Overtaken while waiting: the URL was never stored in playUrl_, so leave() could not
      // release it and it is returned here.
      if (!current(gen)) {
        const engine::Future<void> released = vault->releasePlay(url);
        co_await released;
      } else {
        // Stored before the player exists, so that a leave() or a failure from here on finds the
        // URL and releases it.
        playUrl_ = url;
        const double startVolume = startVolumeFor(resumeVolume);
        MediaPlayer* player = makePlayer(gen);
        // Set before the player is told, and volumeChanged is connected only further down, so the
        // starting volume is not reported as a user's change. onProxyChanged() reads it to resume
        // at the same volume.
        volume_ = startVolume;
        player->setLooping(!slideshow());
        player->setVolume(startVolume);
        if (current(gen)) {
          // Carries the opening time limit. It is deleted when the file loads or together with the
          // player, and the pending timer goes with it.
          auto* opening = new QObject(player);
          connect(player, &MediaPlayer::fileLoaded, opening, [opening] { opening->deleteLater(); });
          QTimer::singleShot(kOpenLimit, opening, [this, gen, opening] {
            opening->deleteLater();
            if (gen == gen_ && !error_)
              fail(std::make_exception_ptr(std::runtime_error("the player did not open the video in time")), gen);
          });
          if (!player->open(url)) throw std::runtime_error("the player refused the video");
          const double rate = args_.rate ? args_.rate().value_or(1.0) : 1.0;
          if (rate != 1.0 && !player->setSpeed(rate)) throw std::runtime_error("the player refused the speed");
          // A slideshow plays from the beginning. Otherwise the position handed to start() wins
          // over the one the viewer remembered.
          const milliseconds position = slideshow() ? milliseconds(0) : resumeAt.value_or(args_.resumePosition);
          // A load failure signalled during open() or setSpeed() has already run leave() and
          // raised gen_; the start must not go on then.
          bool go = gen == gen_;
          if (go && position.count() > 0) {
            // The seek waits until the player knows a duration, for at most kDurationWait. A start
            // from zero skips the wait.
            const engine::Future<void> known = playerDurationKnown(player, kDurationWait);
            co_await known;
            // The wait may outlast the page, the start or the player. guard comes first because
            // the other operands are read from the page.
            go = guard && gen == gen_ && player_ == player;
            if (go) player->seek(position);
          }
          if (go && guard && current(gen)) {
            connect(player, &MediaPlayer::volumeChanged, this, [this, gen](double volume) {
              if (gen != gen_ || !isActive() || volume == volume_) return;
              volume_ = volume;
              if (args_.onVolume) args_.onVolume(volume);
            });
            connect(player, &MediaPlayer::completedChanged, this, [this](bool completed) {
              if (completed && slideshow() && isActive() && args_.onEnded) args_.onEnded();
            });
            connect(player, &MediaPlayer::videoParamsChanged, this, [this] { onParams(); });
            // A muted start leaves the audio session alone. soundTaken_ records the takeover so
            // that leave() or the destructor releases it exactly when it happened.
            if (startVolume > 0) {
              soundTaken_ = true;
              (void)AudioSession::instance().takeOver();
            }
            started_ = true;
            syncPoster();
            layoutChildren();
            // The size may have become known before videoParamsChanged was connected, so it is
            // asked for once by hand. sizeReported_ turns later calls away.
            onParams();
          }
        }
      }
    }
  } catch (...) {
    // An error of an overtaken start is dropped, as it would otherwise put an error card over a
    // newer state.
    if (guard && gen == gen_) fail(std::current_exception(), gen);
  }
  if (!guard) co_return;
  // Cleared before the restart below, since start() returns while it is set.
  starting_ = false;
  // The page was left and became active again while this run was waiting, and the start asked for
  // then was turned away. It is made up for here. After fail() gen_ differs too, but error_
  // prevents an endless retry.
  if (gen != gen_ && isActive() && !player_ && !error_) start();
  syncPoster();
}

// Without a resumed or remembered volume the mute setting decides: 0 or 100. A std::logic_error
// from the settings lookup gives 100.
double ViewerVideoPage::startVolumeFor(std::optional<double> resumeVolume) const {
  if (resumeVolume) return *resumeVolume;
  if (auto remembered = args_.volume ? args_.volume() : std::nullopt) return *remembered;
  try {
    return SettingsScope::of(this).videoMuteOnOpen() ? 0 : 100;
  } catch (const std::logic_error&) {
    return 100;
  }
}

MediaPlayer* ViewerVideoPage::makePlayer(int gen) {
  // The player, its picture and its controls exist from here, so that
  // leaving or removal can dispose them.
  const QPointer<ViewerVideoPage> self(this);
  auto* player = new MediaPlayer(this);
  player_ = player;
  MediaPlayerView* view = player->view(this);
  view->setGeometry(rect());
  // Puts the picture beneath its siblings, so that the spinner, the card and the controls stay on
  // top.
  view->lower();
  view->show();
  auto* speed = new VideoSpeedButton(player, {.isActive = [self] { return self && self->isActive(); },
                                              .onInteraction = args_.onInteraction,
                                              .onRate = args_.onRate});
  controls_ = new ViewerDesktopVideoControls(player, speed, this);
  controls_->seekBar()->setCurrentTest([self] { return self && self->isActive(); });
  // syncPoster() shows the bar once started_ is set.
  controls_->hide();
  // A file the player cannot read fails the start, also once it counts as started.
  connect(player, &MediaPlayer::loadFailed, this, [this, gen](const QString& message) {
    // A late message from the player of an earlier start must not fail the present one.
    if (gen == gen_) fail(std::make_exception_ptr(std::runtime_error(message.toStdString())), gen);
  });
  return player;
}

// leave() comes first: it reports the position, disposes the player and raises gen_. The error set
// afterwards then shows the card and keeps the page from restarting. A slideshow moves on past a
// failed video.
void ViewerVideoPage::fail(std::exception_ptr error, int) {
  leave();
  error_ = std::move(error);
  syncPoster();
  if (slideshow() && args_.onEnded) args_.onEnded();
}

// ---- leave

void ViewerVideoPage::leave() {
  // Read before anything is torn down. A position of zero is not reported, so a start that never
  // got going leaves no report.
  if (player_ && player_->position().count() > 0 && args_.onPosition) args_.onPosition(player_->position());
  ++gen_;
  engine::Future<void> ended = engine::makeReadyFuture();
  if (MediaPlayer* player = player_) {
    // Signals from the shutdown must not come back into the page, where a load failure would call
    // leave() again.
    player->disconnect(this);
    ended = player->dispose();
    // Joined with the disposals still running, so disposing() ends only after the players of
    // earlier starts have ended too.
    disposing_ = engine::toFuture(whenBothEnded(disposing_, ended));
    if (controls_) controls_->deleteLater();
    if (MediaPlayerView* view = player->existingView()) view->deleteLater();
    // Deferred, because leave() can run inside this player's own loadFailed signal, by way of
    // fail(), and the sender must outlive its handler.
    player->deleteLater();
  }
  player_ = nullptr;
  controls_ = nullptr;
  if (soundTaken_) {
    soundTaken_ = false;
    (void)AudioSession::instance().release();
  }
  // With no player, ended is already complete and a held URL is released without delay.
  releaseProxy(ended);
  started_ = false;
  syncPoster();
}

void ViewerVideoPage::releaseProxy(engine::Future<void> after) {
  if (!playUrl_) return;
  // The member is emptied before the release begins, so a second leave() or the destructor cannot
  // release the same URL again.
  const QString url = *std::exchange(playUrl_, std::nullopt);
  // The URL goes once the player let go of the stream.
  engine::spawn(qApp, releasePlayAfter(std::move(after), args_.vault, url), QStringLiteral("viewer.video.release"));
}

void ViewerVideoPage::onProxyChanged() {
  if (!isActive() || !player_) return;
  // Position and volume are taken before leave(), which clears the player. The new start asks the
  // vault for a new URL and resumes from both.
  const milliseconds position = player_->position();
  const double volume = volume_;
  leave();
  start(position, volume);
}

// ---- what the page learns of its video

void ViewerVideoPage::onParams() {
  if (sizeReported_ || !player_) return;
  const VideoParams params = player_->videoParams();
  if (params.width <= 0 || params.height <= 0) return;
  // Kept across leave(), so starting the same page again reports no size and reads no details a
  // second time.
  sizeReported_ = true;
  if (args_.onDims) args_.onDims(params.width, params.height);
  readShot();
  if (playUrl_) engine::spawn(this, readMeta(*playUrl_), QStringLiteral("viewer.video.meta"));
}

void ViewerVideoPage::readShot() {
  if (shotRead_ || !player_) return;
  const auto shot = parseVideoCreation(player_->stringProperty("metadata/by-key/creation_time"));
  if (!shot) return;
  shotRead_ = true;
  if (args_.onShot) args_.onShot(*shot);
}

QCoro::Task<> ViewerVideoPage::readMeta(QString url) {
  if (metaRead_) co_return;
  const engine::Guard guard(this);
  try {
    const engine::Future<engine::Value> reply = pageVideoMetaChannel().invokeMethod(
        video_meta_channel::method::metadata.toString(), engine::Value::map({{video_meta_channel::key::url, url}}));
    const engine::Value answer = co_await reply;
    if (!guard || answer.isNull() || !answer.isMap() || metaRead_) co_return;
    QVariantMap map;
    // Entries whose key is not a string are dropped.
    for (const auto& [key, value] : answer.toMap())
      if (key.isString()) map.insert(key.toString(), channelScalar(value));
    metaRead_ = true;
    if (args_.onMeta) args_.onMeta(videoDetailsFromReply(map));
  } catch (...) {
    // The details stay what the viewer knew.
  }
}

QCoro::Task<> ViewerVideoPage::loadRotation() {
  const engine::Guard guard(this);
  const std::shared_ptr<AppVault> vault = args_.vault;
  std::optional<QString> url;
  try {
    // Takes a play URL of its own, apart from playUrl_, because the poster needs the turn even on
    // a page that never plays.
    const engine::Future<QString> request = vault->playUrl(id_);
    url = co_await request;
    const engine::Future<engine::Value> reply = pageVideoMetaChannel().invokeMethod(
        video_meta_channel::method::rotation.toString(), engine::Value::map({{video_meta_channel::key::url, *url}}));
    const engine::Value answer = co_await reply;
    if (guard && answer.isInt()) {
      if (const auto turns = videoQuarterTurns(answer.toInt()); turns && *turns != turns_) {
        turns_ = *turns;
        update();
      }
    }
  } catch (...) {
    // The poster stays unturned.
  }
  // Reached after success and failure alike, also when the page is gone. url is empty only when
  // the vault gave none, and then there is nothing to release.
  if (url)
    engine::spawn(qApp, releasePlayAfter(engine::makeReadyFuture(), vault, *url), QStringLiteral("viewer.video.url"));
}

QImage ViewerVideoPage::handOffThumb() const {
  if (!args_.sources) return {};
  std::optional<QByteArray> bytes = args_.sources->cachedThumb(id_);
  // The opener's warm source will do as well, but only if it is a thumbnail; other kinds are left
  // to loadDisplay().
  if (!bytes) {
    if (auto lent = args_.sources->warmDisplay(id_); lent && lent->kind == MediaSourceKind::thumbnail)
      bytes = lent->bytes;
  }
  if (!bytes || bytes->isEmpty()) return {};
  try {
    return decodeImageAtWidth(*bytes, thumbViewer512(*bytes).decodeWidth);
  } catch (...) {
    return {};
  }
}

QCoro::Task<> ViewerVideoPage::loadDisplay() {
  const engine::Guard guard(this);
  // Held weakly, as the sources may go away while the image decodes.
  QPointer<ViewerSources> sources = args_.sources;
  const auto lent = sources ? sources->warmDisplay(id_) : std::nullopt;
  if (!lent || lent->bytes.isEmpty()) co_return;
  // At its own decode width when it has one, else no larger than the page.
  const QByteArray bytes = lent->bytes;
  const std::optional<int> width = lent->decodeWidth;
  // Measured before the work goes to the pool; the job gets copies of its inputs and does not
  // touch the widget.
  const QSize box = viewerDeviceBox(this);
  engine::Future<QImage> decoding = runOnMediaPool(
      [bytes, width, box] { return width ? decodeImageAtWidth(bytes, *width) : decodeViewerImage(bytes, box); });
  QImage image;
  try {
    image = co_await decoding;
  } catch (...) {
    co_return;  // a source that does not decode shows nothing
  }
  // An image that arrives after the sources were closed is dropped, so it cannot refill a page of
  // a closed viewer.
  if (!guard || !sources || sources->isClosed() || image.isNull()) co_return;
  display_ = image;
  update();
}

QCoro::Task<> ViewerVideoPage::loadThumb() {
  const engine::Guard guard(this);
  const QImage image = co_await viewerPageThumb(args_.vault, args_.sources, id_, this);
  if (!guard || image.isNull()) co_return;
  thumb_ = image;
  update();
}

// ---- what the page shows

double ViewerVideoPage::controlsInset() const {
  return chromeVisible() && args_.bottomInset ? args_.bottomInset() : 0.0;
}

void ViewerVideoPage::syncPoster() {
  // The poster's spinner or card stays until the start has fully succeeded, even though the player
  // exists earlier.
  const bool showPoster = !started_ || !player_;
  const PosterState state = posterState();
  spinner_->setVisible(showPoster && state == PosterState::loading);
  const bool card = showPoster && (state == PosterState::error || state == PosterState::deferred);
  if (card) {
    ViewerRetryCard::Fields fields;
    if (state == PosterState::deferred) {
      fields.message = texts().videoNotReady();
      fields.tone = VaultFeedbackTone::neutral;
    } else {
      fields.message = texts().videoLoadFailed();
      fields.tone = VaultFeedbackTone::error;
      try {
        // Rethrown only to choose the message by exception type. error_ is set whenever the state
        // is error, and std::rethrow_exception needs it to be non-null.
        std::rethrow_exception(error_);
      } catch (const SyncNetworkPaused& paused) {
        if (auto label = vaultHooks().localAvailability.networkPauseLabel) fields.message = label(paused.block());
        fields.tone = VaultFeedbackTone::neutral;
      } catch (const ICloudSyncException&) {
        if (auto message = vaultHooks().localAvailability.syncErrorMessage) fields.message = message(error_);
      } catch (...) {
        // The vault's own copy is damaged: no retry helps.
        if (isVaultDamage(error_) || integrityFoundDamaged(id_)) fields.message = texts().itemDamagedInVault();
      }
    }
    fields.onRetry = [self = QPointer<ViewerVideoPage>(this)] {
      if (self) self->start();
    };
    fields.chromeVisible = chromeVisible();
    fields.headerHeight = args_.headerHeight ? args_.headerHeight() : 0;
    fields.bottomInset = controlsInset();
    fields.alignment = Qt::AlignCenter;
    // The card is created at first need, then refilled and hidden as the state changes.
    if (!retry_) retry_ = new ViewerRetryCard(fields, this);
    retry_->setFields(fields);
    retry_->setGeometry(rect());
    retry_->show();
    retry_->raise();
  } else if (retry_) {
    retry_->hide();
  }
  if (controls_) controls_->setVisible(started_);
  layoutChildren();
  update();
  scheduleCheck();
}

// Picks up a page that is active with nothing running, for instance when args_.compressing turned
// false without a viewStateChanged(). checkQueued_ keeps it to one pending check.
void ViewerVideoPage::scheduleCheck() {
  const auto stale = [this] { return isActive() && !started_ && !error_ && !deferred_ && !starting_; };
  if (!stale() || checkQueued_) return;
  checkQueued_ = true;
  // Runs after the current call chain, then tests again. When fail() calls leave(), a check may be
  // queued before error_ is set; by the time it fires the error is there and nothing starts.
  QTimer::singleShot(0, this, [this, stale] {
    checkQueued_ = false;
    if (!stale()) return;
    if (player_) leave();
    start();
  });
}

void ViewerVideoPage::layoutChildren() {
  // Half of the spinner's 36 pixels, which centres it.
  spinner_->move(rect().center() - QPoint(18, 18));
  if (retry_) retry_->setGeometry(rect());
  if (MediaPlayerView* view = player_ ? player_->existingView() : nullptr)
    view->setGeometry(peek_->transform(QSizeF(size())).mapRect(QRectF(rect())).toAlignedRect());
  if (controls_) {
    const bool fullScreen = window() && window()->isFullScreen();
    const QRect layer = viewerVideoControlLayer(rect(), controlsInset(), fullScreen);
    const int h = std::min(layer.height(), controls_->sizeHint().height());
    // QRect::bottom() is the last row inside, hence the + 1: in a layer of rows 0 to 599 a bar 80
    // high starts at 520 and ends at 599.
    controls_->setGeometry(layer.left(), layer.bottom() + 1 - h, layer.width(), h);
    controls_->raise();
  }
}

void ViewerVideoPage::resizeEvent(QResizeEvent* event) {
  ViewerPage::resizeEvent(event);
  layoutChildren();
}

void ViewerVideoPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // The display source the opener lent, the thumbnail over it, both turned
  // as the file asks; a plain fill while there is neither. They stay under
  // the picture until its first frame.
  if (thumb_.isNull() && display_.isNull()) {
    p.fillRect(rect(), P::brightness() == Brightness::dark ? QColor(0x12, 0x13, 0x16) : QColor(0xF4, 0xF5, 0xF7));
  } else {
    p.save();
    p.translate(QRectF(rect()).center());
    p.rotate(90.0 * turns_);
    // An odd turn swaps the sides before drawing. On an 800 by 600 page the box is 600 by 800
    // around the centre, and turned by 90 degrees it covers the page exactly.
    const QSize box = turns_ % 2 ? size().transposed() : size();
    const QRect turned(QPoint(-box.width() / 2, -box.height() / 2), box);
    paintFitted(p, turned, display_);
    paintFitted(p, turned, thumb_);
    p.restore();
  }
  // The state is idle only on a page that is not active, so the mark does not appear together with
  // the spinner or a card.
  if ((started_ && player_) || posterState() != PosterState::idle) return;
  // The play mark of a page that is not playing.
  const QPointF c = QRectF(rect()).center();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 179));
  const QPointF tri[3] = {c + QPointF(-17, -24), c + QPointF(-17, 24), c + QPointF(28, 0)};
  p.drawPolygon(tri, 3);
}

// The page is made without a parent, so the caller has to take it over.
ViewerPage* makeViewerVideoPage(const ViewerVideoPageArgs& args) { return new ViewerVideoPage(args); }

}  // namespace orlimar
