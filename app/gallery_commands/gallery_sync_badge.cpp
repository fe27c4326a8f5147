/*
 * Draws one sync button from the running controller and mirror and starts a manual round on a
 * press. Notifiers call refresh(), which reads a fresh SyncBadgeState, has syncBadgeLook() turn it
 * into icon, tone, text and flags, and hands these to the button. follow() ties the listeners to
 * the services running now and must run again when either is replaced. A press captures vault,
 * services and location as a test, which syncNow() asks again just before the hook runs.
 */
#include "gallery_commands/gallery_sync_badge.h"

#include "engine/async/spawn.h"
#include "gallery_commands/gallery_bar_button.h"
#include "gallery_commands/gallery_bar_glyphs.h"
#include "l10n/texts.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "shell/feedback/menu_actions.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/kit_paint.h"
#include "shell/kit/theme.h"
#include "vault/sync_channels.h"
#include "vault/sync_services.h"
#include "vault_ui/vault_local.h"
#include "vault/vault_hooks.h"

#include <QHBoxLayout>
#include <QPointer>

namespace orlimar {

// A null service gives null, like one without the interface. The result owns nothing, so callers
// hold the shared_ptr while using it.
SyncStatusSource* syncStatusOf(const std::shared_ptr<SessionService>& service) {
  return dynamic_cast<SyncStatusSource*>(service.get());
}

SyncBadgeHooks& syncBadgeHooks() {
  static SyncBadgeHooks hooks;
  return hooks;
}

engine::ValueNotifier<bool>& manualSyncPending() {
  static engine::ValueNotifier<bool> pending(false);
  return pending;
}

namespace {

// A channel that keeps the vault in a folder something else syncs.
bool localChannel(const QString& channel) {
  const SyncChannelPlace place = SyncChannels::placeOf(channel);
  return place == SyncChannelPlace::systemCloud || place == SyncChannelPlace::folder;
}

// An installed hook decides alone, even when it answers none. Without it only a known false means
// offline; an unknown connection blocks nothing.
std::optional<SyncNetworkBlock> currentBlock() {
  if (const auto& block = syncBadgeHooks().networkBlock) return block();
  if (const auto& connected = vaultHooks().localAvailability.networkConnected)
    if (connected() == std::optional<bool>(false)) return SyncNetworkBlock::offline;
  return std::nullopt;
}

bool belongs(SyncStatusSource* source, const QString& channel, const std::shared_ptr<AppVault>& vault) {
  return source && source->syncChannel() == channel && source->syncVault() == vault;
}

// Manual sync may be asked for on channel: a vault is open and not covered,
// and the running services are this vault's and this channel's.
bool manualSyncAvailable(const QString& channel) {
  const std::shared_ptr<AppVault> vault = appVault();
  if (SyncChannels::placeOf(channel) == SyncChannelPlace::local || !vault || appPrivacyLocked().value()) return false;
  const std::shared_ptr<SessionService> controller = appSyncController();
  const std::shared_ptr<SessionService> mirror = appMirror();
  if (!localChannel(channel)) {
    // Other channels need a mirror on the open vault. The controller may be absent, but a running
    // one must match channel and vault.
    SyncStatusSource* m = syncStatusOf(mirror);
    if (!m || m->syncVault() != vault) return false;
    return !controller || belongs(syncStatusOf(controller), channel, vault);
  }
  // Folder and system cloud channels rest on the controller alone; any running mirror rules manual
  // sync out.
  return !mirror && belongs(syncStatusOf(controller), channel, vault);
}

QColor toneColor(SyncBadgeTone tone) {
  switch (tone) {
    case SyncBadgeTone::error:
      return P::danger();
    case SyncBadgeTone::secondary:
      return P::mist();
    case SyncBadgeTone::dimmed:
      break;
  }
  return kitpaint::withOpacity(P::mist(), 0.45);
}

VaultGlyph iconGlyph(SyncBadgeIcon icon) {
  switch (icon) {
    case SyncBadgeIcon::pause:
      return galleryGlyphs::pauseCircle();
    case SyncBadgeIcon::cloudOff:
      return glyphs::cloudOff();
    case SyncBadgeIcon::cloudCheck:
      return galleryGlyphs::cloudCheck();
    case SyncBadgeIcon::cloud:
      break;
  }
  return glyphs::cloud();
}

}  // namespace

SyncBadgeState currentSyncBadgeState() {
  SyncBadgeState s;
  const std::shared_ptr<SessionService> controller = appSyncController();
  const std::shared_ptr<SessionService> mirror = appMirror();
  SyncStatusSource* c = syncStatusOf(controller);
  SyncStatusSource* m = syncStatusOf(mirror);
  s.channel = SyncLocationStore::instance()->location().channel;
  s.controllerRuns = controller != nullptr;
  s.vaultOpen = appVault() != nullptr;
  s.privacyLocked = appPrivacyLocked().value();
  // A folder on this machine needs no network.
  if (SyncChannels::placeOf(s.channel) != SyncChannelPlace::folder) s.block = currentBlock();
  // The mirror's values first.
  if (m && m->syncLastError().value())
    s.lastError = m->syncLastError().value();
  else if (c)
    s.lastError = c->syncLastError().value();
  // A mirror that reports status answers alone: while it has no success yet, the controller's time
  // is not consulted.
  const std::optional<QDateTime> lastSuccess = m   ? m->syncLastSuccess().value()
                                               : c ? c->syncLastSuccess().value()
                                                   : std::nullopt;
  const bool mirrorBusy = m && m->syncBusy().value();
  const bool anyBusy = mirrorBusy || (c && c->syncBusy().value());
  // Running work hides an old error, and an error hides an earlier success. lastError stays filled
  // while syncing.
  if (anyBusy)
    s.state = SyncShownState::syncing;
  else if (s.lastError)
    s.state = SyncShownState::failed;
  else if (!lastSuccess)
    s.state = SyncShownState::never;
  else
    s.state = SyncShownState::synced;
  const auto& awaits = syncBadgeHooks().locationAwaitsRecovery;
  s.manualApplies = !(awaits && awaits()) && manualSyncAvailable(s.channel);
  s.pending = manualSyncPending().value();
  // A mirror round counts even under a block, other work only without one. Controller busy, mirror
  // idle and block offline give false, so the look can show the pause.
  s.roundBusy = (m && m->roundRunning()) || (anyBusy && !s.block);
  return s;
}

SyncBadgeLook syncBadgeLook(const SyncBadgeState& s, const AppLocalizations& t) {
  SyncBadgeLook look;
  look.busy = s.manualApplies && (s.pending || s.roundBusy);
  look.enabled = s.manualApplies;
  // The first match wins. Under a block a failure changes only the tone; syncing and never share
  // the plain cloud.
  if (!s.manualApplies) {
    look.icon = SyncBadgeIcon::cloud;
    look.tone = SyncBadgeTone::dimmed;
  } else if (s.block) {
    look.icon = SyncBadgeIcon::pause;
    look.tone = s.state == SyncShownState::failed ? SyncBadgeTone::error : SyncBadgeTone::secondary;
  } else if (s.state == SyncShownState::failed) {
    look.icon = SyncBadgeIcon::cloudOff;
    look.tone = SyncBadgeTone::error;
  } else {
    look.icon = s.state == SyncShownState::synced ? SyncBadgeIcon::cloudCheck : SyncBadgeIcon::cloud;
    look.tone = SyncBadgeTone::secondary;
  }
  const QString sep = QStringLiteral(" · ");
  // Pending outranks a running round, and both outrank the block. With states from
  // currentSyncBadgeState() the last two texts need manualApplies to be false, since syncing
  // without a block is already busy.
  if (s.manualApplies && s.pending)
    look.text = t.loading();
  else if (look.busy)
    look.text = t.syncSyncing();
  else if (s.manualApplies && s.block)
    look.text = vaultNetworkPauseLabel(*s.block);
  else if (s.manualApplies && s.state == SyncShownState::failed)
    look.text = t.syncFailed();
  else if (s.manualApplies && s.state == SyncShownState::synced)
    look.text = t.syncSynced() + sep + t.syncNow();
  else if (s.manualApplies && s.state == SyncShownState::never)
    look.text = t.syncNever() + sep + t.syncNow();
  else if (!s.vaultOpen || s.privacyLocked)
    look.text = t.syncUnlockToStart();
  else
    look.text = t.syncNotReady();
  return look;
}

bool syncBadgeApplies(bool root) {
  return root && appSyncController() != nullptr &&
         SyncChannels::placeOf(SyncLocationStore::instance()->location().channel) != SyncChannelPlace::local;
}

GallerySyncBadge::GallerySyncBadge(std::function<QWidget*()> fallbackFocus, QWidget* parent)
    : QWidget(parent), fallbackFocus_(std::move(fallbackFocus)) {
  setObjectName(QStringLiteral("gallerySyncBadge"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  button_ = makeBarButton(glyphs::cloud(), QString(), {}, 20);
  icon_ = barIconOf(button_);
  icon_->setBoxSize(28);  // 20 and a 4-pixel padding
  button_->setFixedSize(28, 28);
  row->addWidget(button_);
  // Kept apart from subs_, which follow() clears, as this callback calls follow() itself.
  // refresh() compares only the controller, so mirror changes arrive here.
  mirrorSub_ = appMirrorState().listen([this](const auto&) {
    follow();
    refresh();
  });
  // Without a controller both compared pointers are null, so refresh() would not call follow() and
  // nothing would listen to the pending flag or the lock.
  follow();
  refresh();
}

GallerySyncBadge::~GallerySyncBadge() = default;

void GallerySyncBadge::follow() {
  // Listeners go first: the badge may hold the last reference to the former services, whose
  // notifiers these listeners are attached to.
  subs_.clear();
  followedMirror_ = appMirror();
  followedController_ = appSyncController();
  const auto redraw = [this](const auto&) { refresh(); };
  SyncStatusSource* c = syncStatusOf(followedController_);
  SyncStatusSource* m = syncStatusOf(followedMirror_);
  if (c) {
    subs_.push_back(c->syncBusy().listen(redraw));
    subs_.push_back(c->syncLastError().listen(redraw));
    // currentSyncBadgeState() reads the controller's last success only without a status-reporting
    // mirror, so the listener follows the same choice.
    if (!m) subs_.push_back(c->syncLastSuccess().listen(redraw));
  }
  if (m) {
    subs_.push_back(m->syncBusy().listen(redraw));
    subs_.push_back(m->syncLastError().listen(redraw));
    subs_.push_back(m->syncLastSuccess().listen(redraw));
  }
  if (const auto& listen = syncBadgeHooks().listenNetwork) subs_.push_back(listen([this] { refresh(); }));
  subs_.push_back(manualSyncPending().listen(redraw));
  subs_.push_back(appPrivacyLocked().listen(redraw));
}

void GallerySyncBadge::refresh() {
  // A controller started or stopped since the last look: follow the new one.
  if (appSyncController() != followedController_) follow();
  look_ = syncBadgeLook(currentSyncBadgeState(), texts());
  button_->setLabel(look_.text);
  button_->setTooltip(look_.text);
  button_->setBusy(look_.busy);
  icon_->setSpinning(look_.busy);
  icon_->setGlyph(iconGlyph(look_.icon));
  icon_->setIconColor(toneColor(look_.tone));
  // The button has the press action only while manual sync applies; the guarded pointer covers an
  // action outliving the badge.
  if (look_.enabled)
    button_->setAction([self = QPointer<GallerySyncBadge>(this)] {
      if (self) self->press();
      // Finished at once: the action does not wait for the round, whose progress returns through
      // the notifiers.
      return engine::makeReadyFuture();
    });
  else
    button_->setAction({});
}

// Holding the shared pointers keeps the captured objects alive, so no new vault or service can
// take an old address and pass for the captured one, even when a retry comes much later.
std::function<bool()> GallerySyncBadge::captureControlSource(bool requireSession) const {
  const std::shared_ptr<AppVault> vault = appVault();
  const std::shared_ptr<SessionService> controller = appSyncController();
  const std::shared_ptr<SessionService> mirror = appMirror();
  const SyncLocation location = SyncLocationStore::instance()->location();
  return [self = QPointer<const GallerySyncBadge>(this), vault, controller, mirror, location, requireSession] {
    if (!self || !self->isVisible() || !self->isEnabled() || !canShowActionMenu(self)) return false;
    if (appVault() != vault || appSyncController() != controller || appMirror() != mirror) return false;
    if (SyncLocationStore::instance()->location() != location) return false;
    const auto& awaits = syncBadgeHooks().locationAwaitsRecovery;
    // A request still pending fails the test, so a second press stops here.
    if ((awaits && awaits()) || manualSyncPending().value()) return false;
    if (!requireSession) return true;
    const SyncBadgeState now = currentSyncBadgeState();
    return now.manualApplies && !now.roundBusy;
  };
}

void GallerySyncBadge::press() {
  const std::function<bool()> source = captureControlSource(true);
  if (!source()) return;
  const SyncBadgeState now = currentSyncBadgeState();
  // After a failure the press shows the error and starts nothing until retry is chosen. Under a
  // block it goes straight to the sync flow.
  if (now.block || !now.lastError) {
    syncNow(source);
    return;
  }
  showVaultSnack(this, vaultSyncErrorMessage(now.lastError),
                 {.action = SnackAction{texts().retry(),
                                        [self = QPointer<GallerySyncBadge>(this), source] {
                                          // The retry reuses the test from the press: if vault,
                                          // location or a service changed meanwhile, nothing
                                          // starts.
                                          if (self) self->syncNow(source);
                                        }},
                  .tone = VaultFeedbackTone::error});
}

void GallerySyncBadge::syncNow(const std::function<bool()>& source) {
  const auto& run = syncBadgeHooks().syncNow;
  if (!run || !source()) return;
  QWidget* fallback = fallbackFocus_ ? fallbackFocus_() : nullptr;
  // The future goes in as a parameter because the coroutine frame keeps parameters, while a
  // capture would die with the temporary lambda at the end of this statement.
  engine::spawn(
      this, [](engine::Future<void> work) -> QCoro::Task<> { co_await work; }(run(this, button_, fallback)),
      QStringLiteral("gallery.syncNow"));
}

}  // namespace orlimar
