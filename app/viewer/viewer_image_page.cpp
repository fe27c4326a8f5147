/*
 * Decides how a photo's preview is decoded and which message a failed original gets, and runs the
 * photo page's retry and its live clip. A retry asks about the network, then sends the original,
 * or the reason there is none, through the same decode step. For the live clip, setUpLive() wires
 * the player, syncLive() follows its state and the page's, and placeLive() turns the fade value
 * into geometry and opacity. Presses reach the clip through an event filter on the parent widget.
 */
#include "viewer/viewer_image_page.h"

#include "engine/async/spawn.h"
#include "l10n/texts.h"
#include "security/app_lifecycle.h"
#include "session/session_flags.h"
#include "settings_actions/integrity.h"
#include "shell/feedback/vault_source.h"
#include "vault/media/derivative_image.h"
#include "vault/sync_services.h"
#include "vault/vault_errors.h"
#include "vault_ui/vault_local.h"
#include "settings/settings.h"
#include "shell/feedback/coach_hints.h"
#include "viewer/viewer_clip_player.h"
#include "viewer/viewer_live_photo.h"
#include "viewer/viewer_pages.h"
#include "viewer/viewer_sources.h"

#include <QGraphicsOpacityEffect>
#include <QMouseEvent>

#include <algorithm>
#include <cmath>

namespace orlimar {

int viewerPreviewDecodeWidth(double viewWidth, double devicePixelRatio) {
  const double device = viewWidth * devicePixelRatio;
  // NaN passes through std::clamp unchanged and has no meaningful rounding, so a width that isn't
  // finite takes the maximum before either step.
  if (!std::isfinite(device)) return kViewerPreviewMaxWidth;
  return int(std::lround(std::clamp(device, double(kViewerPreviewMinWidth), double(kViewerPreviewMaxWidth))));
}

// For a target of 1200, a lent decode 1400 wide is kept at 1400, while one 800 wide is passed over
// and the preview is decoded at 1200. A QByteArray that merely shares its data still counts as the
// same buffer; a deep copy doesn't.
ViewerPreviewDecode viewerPreviewDecode(const QByteArray& preview, const std::optional<MediaDisplaySource>& lent,
                                        int targetWidth) {
  // The very same buffer, not merely equal bytes: the lender's decode of it
  // is what can be shown again.
  if (lent && lent->bytes.constData() == preview.constData() && lent->bytes.size() == preview.size() &&
      (!lent->decodeWidth || *lent->decodeWidth >= targetWidth))
    return {lent->decodeWidth, true};
  return {targetWidth, false};
}

// Rethrows the error to sort it by type. A null error throws nothing and goes straight to the
// checks after the handlers. A network pause or sync failure returns first, so it wins even when
// damagedInVault is set.
ViewerFailureCard viewerOriginalFailureCard(std::exception_ptr error, bool damagedInVault) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const SyncNetworkPaused& paused) {
    return {vaultNetworkPauseLabel(paused.block()), VaultFeedbackTone::neutral};
  } catch (const ICloudSyncException&) {
    return {vaultSyncErrorMessage(error), VaultFeedbackTone::error};
  } catch (const ImageDecodeError&) {
    // With damagedInVault set this handler falls through, so the damage is named as the cause
    // instead of an unreadable photo.
    if (!damagedInVault) return {texts().photoUnreadable(), VaultFeedbackTone::error};
  } catch (...) {}  // any other failure is a load failure below
  if (damagedInVault || isVaultDamage(error)) return {texts().itemDamagedInVault(), VaultFeedbackTone::error};
  return {texts().photoLoadFailed(), VaultFeedbackTone::error};
}

// ---- the photo page's retry of its original --------------------------------------------------------

bool ViewerImagePage::mayRetry() const {
  // Checked before a retry starts and again after the network question, because the page, the app
  // or the vault can change while that question is open.
  return current_ && fullActivated_ && sources_ && !sources_->isClosed() && appIsForeground() &&
         !appPrivacyLocked().value() && vaultSourceIsCurrent(this);
}

ViewerFailureCard ViewerImagePage::failureCard() const {
  return viewerOriginalFailureCard(originalError_, integrityFoundDamaged(id_));
}

void ViewerImagePage::retry() {
  if (retrying_ || !mayRetry()) return;
  // Set before the coroutine is spawned, so a second press returns at the check above instead of
  // asking twice.
  retrying_ = true;
  update();
  engine::spawn(this, runRetry(serial_), QStringLiteral("viewer.retry"));
}

// The serial is a copy of the one at the start; once serial_ differs, this run is outdated and
// must leave the page's state alone.
QCoro::Task<> ViewerImagePage::runRetry(quint64 serial) {
  const engine::Guard guard(this);
  const auto stillWanted = [this, guard, serial] { return guard && serial == serial_ && mayRetry(); };
  // Asks before a metered network is used for the item.
  engine::Future<std::optional<bool>> confirming = vaultConfirmSyncNetwork(this, qint64(item_.size), true, stillWanted);
  std::optional<bool> allow;
  std::exception_ptr failure;
  try {
    allow = co_await confirming;
  } catch (...) {
    failure = std::current_exception();
  }
  // The page may have been destroyed during the wait, so the guard is tested before any member is
  // read.
  if (!guard || serial != serial_) co_return;
  engine::Future<QByteArray> request;
  // An empty answer means refusal and becomes a network pause. Either true or false lets the read
  // go on and is handed to original(). Every failure is turned into a failed future, so
  // decodeOriginal() handles it like a failed read.
  if (!failure && !stillWanted())
    failure = std::make_exception_ptr(MediaActionRetired());
  else if (!failure && !allow)
    failure = std::make_exception_ptr(SyncNetworkPaused(vaultCurrentNetworkBlock()));
  if (failure)
    request = engine::makeFailedFuture<QByteArray>(failure);
  else
    request = sources_->original(id_, *allow);
  originalFailed_ = false;
  co_await decodeOriginal(serial, request);
  // Decoding suspends as well, so both checks are repeated before the page is touched.
  if (guard && serial == serial_) {
    retrying_ = false;
    update();
  }
}

// ---- the photo page's live photo -----------------------------------------------------------------

void ViewerImagePage::setUpLive() {
  // Without a partner clip live_ and liveFade_ stay null, which the other live methods test before
  // doing anything.
  if (!item_.livePartnerId || item_.livePartnerId->isEmpty()) return;
  ViewerLivePhoto::Host host;
  host.context = this;
  host.isCurrent = [this] { return current_ && sources_ && !sources_->isClosed(); };
  host.attachView = [this](ViewerClipPlayer* player) {
    if (liveView_) liveView_->deleteLater();
    liveView_ = player->view(this);
    liveView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The view is the connection's context, so replacing the view also ends its zoom updates.
    connect(&zoom_, &ViewerZoomController::changed, liveView_, [this] { syncLive(); });
    syncLive();
  };
  // Created before live_, because syncLive() uses liveFade_ unchecked once live_ is set.
  liveFade_ = new ViewerLiveFade(engine::Clock::instance(), this);
  connect(liveFade_, &ViewerLiveFade::changed, this, [this] { placeLive(); });
  live_ = new ViewerLivePhoto(vault_, *item_.livePartnerId, std::move(host), engine::Clock::instance(), this);
  connect(live_, &ViewerLivePhoto::stateChanged, this, [this] { syncLive(); });
  // A restarted proxy no longer serves the clip's URL.
  proxySub_ = mediaProxyGen().listen([this](const std::int64_t&) {
    if (live_ && live_->player()) {
      // After the release, syncLive() drops the old view and, on the current page, warms the clip
      // up again if its state is idle.
      live_->release();
      syncLive();
    }
  });
  // The pages take no pointer input themselves: the press and hold is
  // watched on the layer that holds them.
  if (QWidget* layer = parentWidget()) layer->installEventFilter(this);
  live_->warmup();
}

// Safe to call repeatedly: it brings player, view and fade in line with the present state.
void ViewerImagePage::syncLive() {
  if (!live_) return;
  if (!current_) {
    live_->release();
  } else if (live_->state() == ViewerLivePhoto::State::idle) {
    live_->warmup();
  }
  // The view doesn't outlive its player; clearing the pointer keeps placeLive() from using a view
  // awaiting deletion.
  if (liveView_ && !live_->player()) {
    liveView_->deleteLater();
    liveView_ = nullptr;
  }
  // The clip fades in while it plays, the badge the other way.
  liveFade_->setTarget(live_->state() == ViewerLivePhoto::State::playing ? 1.0 : 0.0);
  placeLive();
  // Offered at most once per page object, and only after the original is there, since a press is
  // ignored until then.
  if (!liveHinted_ && current_ && !original_.isNull()) {
    liveHinted_ = true;
    try {
      maybeCoachHint(
          SettingsScope::of(this), QStringLiteral("liveHoldV2"),
          [page = QPointer<ViewerImagePage>(this)]() -> QWidget* {
            return page ? page->findChild<QWidget*>(QStringLiteral("viewerLiveBadge")) : nullptr;
          },
          texts().hintHoldLive(), true);
    } catch (const std::logic_error&) {}
  }
}

namespace {

// Draws widget at opacity; a widget fully shown draws without an effect.
void setLayerOpacity(QWidget* widget, double opacity) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
  if (opacity >= 1.0) {
    // Setting a null effect also deletes the old one, which the widget owns.
    if (effect) widget->setGraphicsEffect(nullptr);
    return;
  }
  if (!effect) {
    effect = new QGraphicsOpacityEffect(widget);
    widget->setGraphicsEffect(effect);
  }
  effect->setOpacity(opacity);
}

}  // namespace

double ViewerImagePage::liveOpacity() const { return liveFade_ ? liveFade_->value() : 0.0; }

void ViewerImagePage::placeLive() {
  if (!liveFade_) return;
  const double shown = liveFade_->value();
  auto* badge = findChild<QWidget*>(QStringLiteral("viewerLiveBadge"));
  if (badge) {
    // Clip and badge cross-fade: at a fade value of 0.3 the clip has opacity 0.3 and the badge
    // 0.7. At 1.0 the badge is hidden altogether.
    setLayerOpacity(badge, 1.0 - shown);
    badge->setVisible(shown < 1.0);
  }
  if (!liveView_) return;
  // The target counts too: when a fade-in begins the value is still 0.0, yet the view must already
  // have its full size.
  if (shown > 0.0 || liveFade_->target() > 0.0) {
    // The clip zooms and pans with the photo.
    liveView_->setGeometry(zoom_.value().transform().mapRect(rect()));
    liveView_->raise();
    setLayerOpacity(liveView_, shown);
  } else {
    // Waiting, the view stays shown (an OpenGL view opens its clip only
    // then) as one pixel beneath the badge.
    setLayerOpacity(liveView_, 1.0);
    const QPoint spot = badge ? badge->geometry().center() : QPoint(0, 0);
    liveView_->setGeometry(QRect(spot, QSize(1, 1)));
    if (badge) liveView_->stackUnder(badge);
  }
  liveView_->show();
}

bool ViewerImagePage::eventFilter(QObject* watched, QEvent* event) {
  if (live_ && watched == parentWidget() && liveGesture(event)) return true;
  return ViewerPage::eventFilter(watched, event);
}

// Returns true only to swallow a release. Presses and moves go on to the layer, so its own
// handling of them continues.
bool ViewerImagePage::liveGesture(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* e = static_cast<QMouseEvent*>(event);
      // Only once the original shows, on the current page, under the pointer.
      if (e->button() != Qt::LeftButton || !current_ || original_.isNull() ||
          !geometry().contains(e->position().toPoint()))
        return false;
      livePressed_ = true;
      livePress_.begin(e->globalPosition().toPoint());
      // The hold starts only if the button is still down when the press is long enough; a release
      // clears livePressed_.
      livePress_.arm([this] { return livePressed_; }, [this] { live_->holdStart(); });
      return false;
    }
    case QEvent::MouseMove:
      if (livePressed_) livePress_.move(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
      return false;
    case QEvent::MouseButtonRelease: {
      if (!livePressed_) return false;
      livePressed_ = false;
      const QPoint at = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
      // When end() reports no hold, the release passes on as an ordinary click and holdEnd() isn't
      // called.
      if (!livePress_.end()) return false;
      live_->holdEnd();
      // A hold that stayed put is no click on the page.
      return (at - livePress_.origin()).manhattanLength() <= engine::LongPress::kSlop;
    }
    default:
      return false;
  }
}

}  // namespace orlimar
