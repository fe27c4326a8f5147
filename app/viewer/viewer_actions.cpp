/*
 * Runs the commands for the item on screen as coroutines around callbacks that the opener or a
 * hook supplies. A public method checks that the command may start, then spawns a run method,
 * which raises its busy flag where it has one, waits for the callback and lowers the flag. After
 * each wait a guard is tested before members are touched, because the viewer can close meanwhile.
 * Menu entries carry a copy of their item and come back into the same public methods, so the
 * checks run again when an entry is tapped.
 */
#include "viewer/viewer_actions.h"

#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "l10n/texts.h"
#include "security/app_lifecycle.h"
#include "security/hidden_items.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/action_sheet.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "vault/media_kinds.h"
#include "viewer/viewer_pages.h"
#include "viewer/viewer_glyphs.h"
#include "viewer/viewer_items.h"
#include "viewer/viewer_model.h"

#include <QTimer>

namespace orlimar {

// One process-wide set, built on first use; an empty compressVideo takes compression out of the
// more menu.
ViewerActionHooks& viewerActionHooks() {
  static ViewerActionHooks hooks;
  return hooks;
}

ViewerActions::ViewerActions(ViewerActionsHost& host)
    : QObject(&host.actionsWidget()), host_(host), widget_(host.actionsWidget()), model_(host.actionsModel()) {}

ViewerActions::~ViewerActions() = default;

bool ViewerActions::canShare() const { return bool(host_.actionsRequest().onShare); }
bool ViewerActions::canDelete() const { return bool(host_.actionsRequest().onDelete); }

// Anything not named as an image counts as a video here; a live-photo partner rules the item out.
bool ViewerActions::canCompressVideo(const VaultItem& item) const {
  return viewerActionHooks().compressVideo && !isImageFileName(item.name) && !item.livePartnerId;
}

// Must stay in step with moreEntries: true exactly when that would return at least one entry for
// the item.
bool ViewerActions::hasMoreMenu(const std::optional<VaultItem>& item) const {
  const MediaViewerRequest& r = host_.actionsRequest();
  if (!item) return false;
  return canCompressVideo(*item) || r.onCopy || r.onDuplicate || r.onMove || r.onDelete;
}

// Emits only on a real change, so setting a flag to the value it already has stays silent.
void ViewerActions::setFlag(bool& flag, bool on) {
  if (flag == on) return;
  flag = on;
  emit changed();
}

// Compares ids, not positions, and is false when the current item is not loaded.
bool ViewerActions::sameItemShown(const VaultItem& item) const {
  const auto current = model_.items().itemAt(model_.index());
  return current && current->id == item.id;
}

// Stops the slideshow before reading the item, and leaves it running when the viewer is not
// interactive.
std::optional<VaultItem> ViewerActions::prepareItem() {
  if (!host_.actionsInteractive()) return std::nullopt;
  model_.stopSlideshowForInteraction();
  return model_.items().itemAt(model_.index());
}

void ViewerActions::watchRouteForFeedback() {
  // The message of the last share goes when the viewer starts closing,
  // while its route (which owns the reporter) is still there.
  auto* route = engine::Route::of(&widget_);
  // Connects once, however many shares follow. Without a route the flag stays unset, so a later
  // share tries again.
  if (!route || routeWatched_) return;
  routeWatched_ = true;
  connect(route, &engine::Route::stateChanged, this, [this](engine::RouteState state) {
    if (state == engine::RouteState::Popping) shareFailureFeedback(&widget_).clear();
  });
}

// ---- share ------------------------------------------------------------------------------------------

void ViewerActions::share(bool options, QWidget* anchor) {
  // A share is refused while another share or a delete runs; compression does not block it.
  if (sharing_ || deleting_ || !host_.actionsInteractive()) return;
  engine::spawn(this, runShare(options, anchor), QStringLiteral("viewer.share"));
}

QCoro::Task<> ViewerActions::runShare(bool options, QPointer<QWidget> anchor) {
  const engine::Guard guard(this);
  const MediaViewerRequest& request = host_.actionsRequest();
  // Only the callback this variant needs is tested: onShareChoice with options, onShare without.
  // Returning here leaves the slideshow and the busy flag untouched.
  if (options ? !request.onShareChoice : !request.onShare) co_return;
  const std::optional<VaultItem> item = prepareItem();
  if (!item) co_return;
  const std::shared_ptr<HiddenMenuAccess> access = HiddenMenuAccess::capture(&widget_);
  VaultActionFeedback& feedback = shareFailureFeedback(&widget_);
  // A message left from an earlier share goes before the new attempt starts.
  feedback.clear();
  watchRouteForFeedback();
  setFlag(sharing_, true);
  bool failed = false;
  try {
    if (options) {
      const engine::Future<void> shared = request.onShareChoice(*item, anchor.data());
      co_await shared;
    } else {
      const engine::Future<void> shared = request.onShare(*item);
      co_await shared;
    }
  } catch (...) {
    // Only noted here: the token below has to be disposed on success and failure alike, before
    // anything is reported.
    failed = true;
  }
  // The failure shows only where the same item is still shown to the same
  // session with hidden-item access intact; the token goes in every case.
  const bool mayShow = guard && (!access || (!access->isLapsed() && access->canDisplay())) &&
                       vaultSourceIsCurrent(&widget_) && sameItemShown(*item);
  // Comes after mayShow, which still asks the token, and before the guard's return, so the token
  // is disposed even when the viewer has gone.
  if (access) access->dispose();
  if (!guard) co_return;
  if (failed && mayShow) feedback.report(&widget_, texts().shareFailed());
  setFlag(sharing_, false);
}

// ---- delete -----------------------------------------------------------------------------------------

void ViewerActions::deleteCurrent() {
  if (deleting_) return;
  if (const auto item = prepareItem()) deleteItem(*item);
}

void ViewerActions::deleteItem(const VaultItem& item) {
  // Checked here as well as in deleteCurrent, because the more menu calls this directly with the
  // item it was opened for.
  if (deleting_ || !host_.actionsRequest().onDelete) return;
  engine::spawn(this, runDelete(item), QStringLiteral("viewer.delete"));
}

QCoro::Task<> ViewerActions::runDelete(VaultItem item) {
  const engine::Guard guard(this);
  QPointer<engine::Route> route = engine::Route::of(&widget_);
  if (route && !route->isActive()) co_return;
  // Tells a viewer that never had a route from one whose route vanished during the wait; in both
  // cases the pointer is null afterwards, but only the first may still carry on.
  const bool hadRoute = route;
  setFlag(deleting_, true);
  try {
    const engine::Future<bool> deleted = host_.actionsRequest().onDelete(item);
    const bool gone = co_await deleted;
    // An answer of false means the item was not deleted: the viewer stays open and only the flag
    // is lowered.
    if (guard && gone && (!hadRoute || (route && route->isActive()))) {
      // A route on top is popped; one that is active but covered is removed by itself, leaving
      // what lies above it in place.
      if (route && route->isCurrent())
        route->navigator()->maybePop();
      else if (route)
        route->navigator()->removeRoute(route);
    }
  } catch (...) {
    // The error shows only while the viewer is the current route, so it does not appear over
    // another screen.
    if (guard && (!hadRoute || (route && route->isCurrent())))
      showVaultSnack(&widget_, texts().feedbackUpdateFailed(), {.tone = VaultFeedbackTone::error});
  }
  if (!guard) co_return;
  setFlag(deleting_, false);
}

// ---- more menu --------------------------------------------------------------------------------------

std::vector<VaultSheetAction> ViewerActions::moreEntries(const VaultItem& item) {
  const AppLocalizations& t = texts();
  const MediaViewerRequest& r = host_.actionsRequest();
  // Entries may be tapped after the viewer has gone, so each tests this weak pointer first.
  const QPointer<ViewerActions> self(this);
  std::vector<VaultSheetAction> entries;
  if (canCompressVideo(item))
    entries.push_back({.icon = viewerGlyphs::compress(), .label = t.videoCompressTitle(), .onTap = [self, item] {
                         if (self) self->compressVideo(item);
                       }});
  if (r.onCopy)
    entries.push_back({.icon = glyphs::copy(), .label = t.copy(), .onTap = [self, item] {
                         if (self && self->host_.actionsRequest().onCopy) self->host_.actionsRequest().onCopy(item);
                       }});
  // Builds the tap handler for commands that answer with a future. pick chooses the callback from
  // the request at tap time, not when the menu is built, so one that has since been withdrawn does
  // nothing.
  const auto callLater = [self, item](auto pick) {
    return [self, item, pick] {
      if (!self) return;
      const auto& callback = pick(self->host_.actionsRequest());
      if (!callback) return;
      engine::Future<void> done = callback(item);
      done.then(self.data(), [](const engine::Future<void>& f) {
        try {
          // result() rethrows a failure, which is the only way it reaches the report below.
          f.result();
        } catch (...) {
          engine::reportFailure(QStringLiteral("viewer.itemCommand"), std::current_exception());
        }
      });
    };
  };
  if (r.onDuplicate)
    entries.push_back({.icon = glyphs::duplicate(),
                       .label = t.duplicate(),
                       .onTap = callLater([](const MediaViewerRequest& q) -> const auto& { return q.onDuplicate; })});
  if (r.onMove) {
    entries.push_back(VaultSheetAction::separator());
    entries.push_back({.icon = glyphs::folder(),
                       .label = t.move(),
                       .onTap = callLater([](const MediaViewerRequest& q) -> const auto& { return q.onMove; })});
  }
  if (r.onDelete) {
    entries.push_back(VaultSheetAction::separator());
    entries.push_back({.icon = glyphs::trash(),
                       .label = t.delete_(),
                       .onTap =
                           [self, item] {
                             if (self) self->deleteItem(item);
                           },
                       .danger = true});
  }
  return entries;
}

void ViewerActions::showMore(QWidget* anchor) {
  if (deleting_ || !anchor) return;
  const auto item = prepareItem();
  if (!item) return;
  const std::vector<VaultSheetAction> entries = moreEntries(*item);
  if (entries.empty()) return;
  showFrostedMenuFor(anchor, entries);
}

// ---- compression ------------------------------------------------------------------------------------

void ViewerActions::compressVideo(const VaultItem& item) {
  // Checked at the tap, since the menu may have been open while the viewer moved to another item
  // or another command started.
  if (!host_.actionsInteractive() || compressing_ || sharing_ || deleting_ || !sameItemShown(item)) return;
  if (!viewerActionHooks().compressVideo) return;
  engine::spawn(this, runCompress(item), QStringLiteral("viewer.compress"));
}

QCoro::Task<> ViewerActions::runCompress(VaultItem item) {
  const engine::Guard guard(this);
  model_.stopSlideshowForInteraction();
  // Read after the slideshow has stopped, so it does not move the index on during the waits below.
  const qint64 index = model_.index();
  setFlag(compressing_, true);
  // Let the video page leave playback and release its player first.
  engine::Promise<void> frame;
  // A zero timer fires on a later turn of the event loop, after the listeners of changed() have
  // seen the raised flag.
  QTimer::singleShot(0, this, [frame]() mutable { frame.setValue(); });
  const engine::Future<void> nextFrame = frame.future();
  co_await nextFrame;
  if (!guard) co_return;
  // The player must have let go of the item before compression reads it.
  {
    const engine::Future<void> released = host_.releasePage(item.id);
    try {
      co_await released;
    } catch (...) {}  // the player is gone either way
    if (!guard) co_return;
  }
  const QPointer<ViewerModel> model(&model_);
  // The flow may ask this after the viewer has gone, hence the weak model. Position and id must
  // both match: an item that started at index 3 and now sits at 2 counts as no longer shown.
  std::function<bool()> still = [model, index, id = item.id] {
    if (!model || model->index() != index) return false;
    const auto now = model->items().itemAt(index);
    return now && now->id == id;
  };
  std::exception_ptr error;
  try {
    const engine::Future<void> flow =
        viewerActionHooks().compressVideo(&widget_, host_.actionsRequest().vault, item, std::move(still));
    co_await flow;
  } catch (...) {
    error = std::current_exception();
  }
  if (!guard) co_return;
  setFlag(compressing_, false);
  // Thrown on only after the flag is lowered; otherwise a failed compression would leave
  // compressing_ set and block the next one.
  if (error) std::rethrow_exception(error);
}

// ---- slideshow and sleep timer --------------------------------------------------------------------

void ViewerActions::toggleSlideshow(bool pauseOnly) {
  if (!host_.actionsInteractive()) return;
  // With pauseOnly this can only stop; otherwise it flips the current state.
  model_.setAutoplay(pauseOnly ? false : !model_.slideshowRunning());
}

std::vector<VaultSheetAction> ViewerActions::sleepEntries(std::function<void(int)> choose) const {
  const AppLocalizations& t = texts();
  std::vector<VaultSheetAction> entries{VaultSheetAction::header(t.sleepTimer())};
  // With 15 minutes armed, the entry at position 4 carries the check: the header is 0, then come
  // Off, 5, 10 and 15.
  for (const int minutes : kSleepChoices) {
    const bool selected = minutes == model_.sleepMinutes();
    entries.push_back({.icon = selected ? glyphs::check() : VaultGlyph(),
                       .label = minutes == 0 ? t.sleepOff() : t.minutesValue(minutes),
                       .selected = selected,
                       .onTap = [choose, minutes] { choose(minutes); }});
  }
  return entries;
}

void ViewerActions::pickSleepTimer(QWidget* anchor) {
  if (!host_.actionsInteractive()) return;
  engine::spawn(this, runSleepMenu(anchor), QStringLiteral("viewer.sleepTimer"));
}

QCoro::Task<> ViewerActions::runSleepMenu(QPointer<QWidget> anchor) {
  const engine::Guard guard(this);
  // Shared because the entries' handlers can outlive this coroutine. It stays empty when the menu
  // is dismissed, which keeps that apart from Off, stored as 0.
  auto chosen = std::make_shared<std::optional<int>>();
  const std::vector<VaultSheetAction> entries = sleepEntries([chosen](int minutes) { *chosen = minutes; });
  // The anchor is held weakly and may have been hidden or destroyed by now; the action sheet then
  // takes the menu's place.
  if (anchor && anchor->isVisible()) {
    const engine::Future<void> closed = showFrostedMenuFor(anchor, entries, true, 200);
    co_await closed;
  } else {
    const engine::Future<void> closed = showVaultActionSheet(&widget_, entries);
    co_await closed;
  }
  if (!guard || !*chosen) co_return;
  applySleepChoice(**chosen);
}

void ViewerActions::applySleepChoice(int minutes) {
  if (!host_.actionsInteractive()) return;
  // Off never starts a slideshow, and one already running is not restarted; the choice, 0
  // included, is then passed to armSleep.
  if (minutes > 0 && !model_.slideshowRunning()) model_.setAutoplay(true);
  model_.armSleep(minutes);
}

}  // namespace orlimar
