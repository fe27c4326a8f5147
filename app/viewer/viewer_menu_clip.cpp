/*
 * Fetches a play URL, runs a player on it and turns what the player reports into a published
 * state. start() spawns run(), which awaits the URL and passes it to open(); player signals then
 * reach update(), which builds the next state from the last one. The start-up check feeds an error
 * followed by idleness into the same path as a failure. Failure and disposal both end in
 * release(), and closed_ and state_.failed stop whatever is still under way.
 */
#include "viewer/viewer_menu_clip.h"

#include "engine/async/spawn.h"
#include "vault/bridge/native_handles.h"
#include "viewer/viewer_clip_player.h"

#include <QWidget>

namespace orlimar {

// ---- start-up watchdog ---------------------------------------------------------------------------

MenuClipStartupCheck::MenuClipStartupCheck(std::function<engine::Future<bool>()> idleQuery,
                                           std::function<void()> onFailure)
    : idleQuery_(std::move(idleQuery)), onFailure_(std::move(onFailure)) {}

// The open and the error may come in either order: each sets its flag, and idleChanged() asks
// nothing until both are set.
void MenuClipStartupCheck::opened() {
  opened_ = true;
  idleChanged();
}

void MenuClipStartupCheck::error() {
  errorSeen_ = true;
  idleChanged();
}

void MenuClipStartupCheck::idleChanged() {
  // Counted even when the call returns early, so older answers go stale. Two calls give 1 and 2;
  // the answer to query 1 then finds 2 and is dropped, even if it says idle.
  const quint64 mine = ++*generation_;
  if (!opened_ || !errorSeen_ || *finished_) return;
  engine::Future<bool> asking;
  try {
    asking = idleQuery_();
  } catch (...) {  // a failing query ends the step quietly
    return;
  }
  // The callback holds the shared flags and a copy of onFailure instead of this, so it touches no
  // member of a destroyed check.
  asking.then(nullptr, [finished = finished_, generation = generation_, mine,
                        onFailure = onFailure_](const engine::Future<bool>& answer) {
    bool idle = false;
    try {
      idle = answer.result();
    } catch (...) {
      return;  // a failing query ends the step quietly
    }
    if (!idle || *finished || *generation != mine) return;
    *finished = true;
    // The verdict is recorded before this call because the handler comes back: update(true) runs
    // release(), which calls finish().
    onFailure();
  });
}

// ---- session -------------------------------------------------------------------------------------

namespace {

// Waits for the player to let go, then gives the URL back; failures of
// either step are nobody's business.
QCoro::Task<> giveBack(engine::Future<void> closing, std::shared_ptr<AppVault> vault, QString url) {
  try {
    co_await closing;
  } catch (...) {}  // the release below runs either way
  if (url.isEmpty()) co_return;
  try {
    engine::Future<void> giving = vault->releasePlay(url);
    co_await giving;
  } catch (...) {}  // best effort: nothing waits on the give-back
}

}  // namespace

MenuClipSession::MenuClipSession(std::shared_ptr<AppVault> vault, QString id, QObject* parent)
    : QObject(parent), vault_(std::move(vault)), id_(std::move(id)) {}

MenuClipSession::~MenuClipSession() { dispose(); }

ViewerClipPlayer* MenuClipSession::player() const { return player_; }

void MenuClipSession::publish(const MenuClipState& state) {
  // Equal states are not announced. A new one is stored before the signal, so a listener that
  // reads state() sees it.
  if (state == state_) return;
  state_ = state;
  emit stateChanged(state_);
}

void MenuClipSession::start() {
  if (started_ || disposed_) return;
  started_ = true;
  engine::spawn(this, run(), QStringLiteral("viewer.menuClip"));
}

QCoro::Task<> MenuClipSession::run() {
  const engine::Guard guard(this);
  // A copy of its own, because the URL must go back to the vault even when the session is gone by
  // the time it arrives.
  const std::shared_ptr<AppVault> vault = vault_;
  try {
    engine::Future<QString> urlRead = vault->playUrl(id_);
    const QString url = co_await urlRead;
    if (!guard || disposed_) {
      // The preview closed while the URL was on its way.
      engine::Future<void> giving = vault->releasePlay(url);
      co_await giving;
      co_return;
    }
    url_ = url;
    if (state_.failed) co_return;
    co_await open(url);
  } catch (...) {  // the clip is published as unplayable
    if (guard && !disposed_) {
      publish({false, state_.displaySize, true, false});
      (void)release();
    }
  }
}

QCoro::Task<> MenuClipSession::open(QString url) {
  const engine::Guard guard(this);
  ViewerClipPlayer* player = makeViewerClipPlayer(qobject_cast<const QWidget*>(parent()));
  player->setParent(this);
  player_ = player;
  connect(player, &ViewerClipPlayer::displaySizeChanged, this, [this] { update(); });
  // The failure handler is copied into pending answers and may outlive the session, hence the
  // guard.
  check_ = std::make_unique<MenuClipStartupCheck>(
      [player = QPointer<ViewerClipPlayer>(player)] { return engine::makeReadyFuture(player && player->isIdle()); },
      [this, guard] {
        if (guard) update(true);
      });
  connect(player, &ViewerClipPlayer::errorOccurred, this, [this](const QString& message) {
    if (!closed_ && check_ && !message.trimmed().isEmpty()) check_->error();
  });
  // Announces the attached player before it opens, so a listener can build the view first.
  update();
  engine::Future<bool> frame = player->firstFrame(std::chrono::hours(1));
  frame.then(this, [this](const engine::Future<bool>& shown) {
    bool ok = false;
    try {
      ok = shown.result();
    } catch (...) {}  // ok stays false: no first frame
    // The watch ends before the frame is published, so a pending idle answer cannot fail a clip
    // that has shown a picture.
    if (ok) {
      if (check_) check_->finish();
      update(false, true);
    } else {
      update(true);
    }
  });
  player->setAudioTrack(false);
  // Once the session has closed or failed, the player is already given up, so the remaining set-up
  // is skipped.
  if (closed_ || state_.failed) co_return;
  player->setVolume(0);
  if (closed_ || state_.failed) co_return;
  player->setLooping(true);
  connect(player, &ViewerClipPlayer::idleChanged, this, [this] {
    if (check_) check_->idleChanged();
  });
  player->open(url, false);
  if (check_) check_->opened();
  co_return;
}

void MenuClipSession::update(bool failed, std::optional<bool> hasFrame) {
  if (closed_ || state_.failed) return;  // a failure is final
  MenuClipState next;
  next.attached = player_ != nullptr;
  next.displaySize = state_.displaySize;
  if (player_) {
    const QSize size = player_->displaySize();
    if (size.width() > 0 && size.height() > 0) next.displaySize = size;
  }
  next.failed = failed;
  // Without a new value the earlier one stays, so a later size change does not take back the first
  // frame.
  next.hasFrame = hasFrame.value_or(state_.hasFrame);
  publish(next);
  if (next.failed) (void)release();
}

QWidget* MenuClipSession::buildVideo(QWidget* parent) { return player_ ? player_->view(parent) : nullptr; }

engine::Future<void> MenuClipSession::release() {
  if (release_) return *release_;
  // Set first, so that signals sent while the player shuts down find update() closed.
  closed_ = true;
  if (check_) check_->finish();
  const QString url = std::exchange(url_, QString());
  ViewerClipPlayer* player = player_;
  player_ = nullptr;
  const std::shared_ptr<AppVault> vault = vault_;
  engine::Future<void> closing = player ? player->dispose() : engine::makeReadyFuture();
  if (player) player->deleteLater();
  release_ = engine::toFuture(giveBack(std::move(closing), vault, url));
  return *release_;
}

void MenuClipSession::dispose() {
  if (disposed_) return;
  // Set before the release: with the URL still on its way url_ is empty, and run() sees this flag
  // and returns the URL itself.
  disposed_ = true;
  (void)release();
}

}  // namespace orlimar
