/*
 * Offers the choice between an unchanged and a redacted share, and turns a library level's items
 * into one dispatchShare call. A library command enters withGalleryShare, which captures an access
 * token, records it as the active share and disposes it at the end. The menu command goes on
 * through chooseGalleryShare; both commands end in runResolved, which expands folders and may ask
 * first. Since widgets, level and token can all go while a coroutine is suspended, they are held
 * weakly or checked again after the waits.
 */
#include "import/share_choices.h"

#include "engine/async/spawn.h"
#include "engine/platform/foreground.h"
#include "engine/ui/scope.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "l10n/app_localizations.h"
#include "library_level/library_level.h"
#include "security/hidden_items.h"
#include "settings/settings.h"
#include "shell/dialogs/dialogs.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/action_sheet.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/feedback/vault_source.h"
#include "vault/bridge/native_handles.h"
#include "vault/media_kinds.h"

#include <QScopeGuard>

#include <stdexcept>

namespace orlimar {

namespace {

constexpr int kChoicesMinWidth = 240;

// The first chosen action, kept until the menu has closed.
struct ChosenShare {
  // Set by the first tap even when its action is empty, so a later tap cannot start a second
  // share.
  bool started = false;
  std::optional<engine::Future<void>> running;

  // std::exchange sets the flag and returns its old value in one step. An action that throws
  // before it returns a future becomes a failed future, so the error surfaces at the co_await in
  // runPresentShareChoices and not inside the menu's tap handler.
  void start(const ShareAction& action) {
    if (std::exchange(started, true) || !action) return;
    try {
      running = action();
    } catch (...) {
      running = engine::makeFailedFuture<void>(std::current_exception());
    }
  }
};

QCoro::Task<> runPresentShareChoices(QPointer<QWidget> context, QPointer<QWidget> anchor, ShareAction plain,
                                     ShareAction redacted, std::optional<QPoint> at) {
  if (!context || !engine::appIsForeground() || !vaultSourceIsCurrent(context)) co_return;
  // Shared with both tap callbacks, which the menu may keep longer than this coroutine lives.
  auto chosen = std::make_shared<ChosenShare>();
  const std::vector<VaultSheetAction> entries = shareChoiceActions(
      context, [chosen, plain] { chosen->start(plain); }, [chosen, redacted] { chosen->start(redacted); });
  ActionSheetText text;
  text.title = AppLocalizations::current().share();
  // The anchor wins over the position. It is a QPointer, so a button destroyed in the meantime
  // counts as no anchor and the next way is taken.
  const engine::Future<void> closed = anchor ? showFrostedMenuFor(anchor, entries, true, kChoicesMinWidth)
                                      : at   ? showFrostedMenuAt(context, *at, entries, kChoicesMinWidth)
                                             : showVaultActionSheet(context, entries, text);
  co_await closed;
  // A menu closed without a choice leaves running empty, and the share then completes without an
  // error.
  if (chosen->running) co_await *chosen->running;
}

}  // namespace

QString redactScopeSubtitle(const RedactScope& scope) {
  const AppLocalizations& t = AppLocalizations::current();
  // An empty scope removes nothing, so the redacted entry carries the same line as the original
  // one.
  if (scope.isEmpty()) return t.shareNormalSubtitle();
  // The usual wording while location, device and time all go.
  if (scope.gps() && scope.device() && scope.time()) return t.shareRedactedSubtitle();
  // The fields by the names of their switches on the sharing settings page.
  const std::pair<RedactField, QString (AppLocalizations::*)() const> titles[] = {
      {RedactField::gps, &AppLocalizations::redactGps},     {RedactField::device, &AppLocalizations::redactDevice},
      {RedactField::time, &AppLocalizations::redactTime},   {RedactField::software, &AppLocalizations::redactSoftware},
      {RedactField::maker, &AppLocalizations::redactMaker},
  };
  // Joined in the order of the table, not in the order they were switched on. A scope of maker and
  // gps lists gps first, then maker, with a middle dot between them.
  QStringList fields;
  for (const auto& [field, title] : titles)
    if (scope.contains(field)) fields << (t.*title)();
  return t.shareRedactedFields(fields.join(QStringLiteral(" \u00B7 ")));
}

// Without enclosing settings the full scope applies, so a missing scope removes more metadata and
// not less.
RedactScope redactScopeOf(const QWidget* context) {
  try {
    return SettingsScope::of(context).redactScope();
  } catch (const std::logic_error&) {
    return RedactScope::fromBits(RedactScope::kAllBits);
  }
}

// The scope is read while the entries are built, so the subtitle shows the settings of that
// moment; the share itself reads them again when it runs.
std::vector<VaultSheetAction> shareChoiceActions(QWidget* context, std::function<void()> plain,
                                                 std::function<void()> redacted) {
  const AppLocalizations& t = AppLocalizations::current();
  const RedactScope scope = redactScopeOf(context);
  std::vector<VaultSheetAction> entries{
      {.icon = glyphs::share(), .label = t.shareNormal(), .subtitle = t.shareNormalSubtitle(), .onTap = plain},
      {.icon = glyphs::eyeOff(), .label = t.shareRedacted(), .subtitle = redactScopeSubtitle(scope), .onTap = redacted},
  };
  const ShareSettingsOpener* settings = context ? engine::Scope<ShareSettingsOpener>::of(context) : nullptr;
  if (settings && settings->open) {
    entries.push_back(VaultSheetAction::separator());
    // The entry can be tapped after the context has gone. It therefore holds the widget weakly and
    // its own copy of the opener's function.
    const QPointer<QWidget> held(context);
    entries.push_back(
        {.icon = glyphs::gear(), .label = t.redactSettingsEntry(), .onTap = [held, open = settings->open] {
           if (held) open(held);
         }});
  }
  return entries;
}

// The raw pointers become QPointers as the coroutine is entered, before it can suspend, so a
// widget destroyed later reads as null there.
engine::Future<void> presentShareChoices(QWidget* context, QWidget* anchor, ShareAction plain, ShareAction redacted,
                                         std::optional<QPoint> at) {
  return engine::toFuture(runPresentShareChoices(context, anchor, std::move(plain), std::move(redacted), at));
}

engine::Future<void> shareChoiceSheet(QWidget* context, std::shared_ptr<AppVault> vault, std::vector<ShareItem> items,
                                      QWidget* anchor) {
  const QPointer<QWidget> held(context);
  // Each action owns copies of the vault and the items, because it runs after this function has
  // returned. The empty ShareAllowed makes dispatchShare fall back to its own foreground check,
  // and the explicit flag overrides the default mode from the settings.
  const auto shareAs = [held, vault, items](bool redacted) -> ShareAction {
    return [held, vault, items, redacted] {
      return held ? dispatchShare(held, vault, items, {}, redacted) : engine::makeReadyFuture();
    };
  };
  return presentShareChoices(context, anchor, shareAs(false), shareAs(true));
}

// A folder counts without being opened, since its content is not known yet. Files are judged by
// name alone.
bool hasRedactableMedia(const std::vector<VaultItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const VaultItem& item) {
    return item.isFolder || isImageFileName(item.name) || isVideoFileName(item.name);
  });
}

// ---- The library's commands --------------------------------------------------------------------

GalleryShare::GalleryShare(LibraryLevel& level) : QObject(&level), level_(level) {
  // GalleryShare::of and the shareBusy hook find the object by this name. If the two spellings
  // differed, of would make a new object on each call and the busy state would be lost.
  setObjectName(QStringLiteral("GalleryShare"));
}

// A share still suspended holds the same token; disposing it here makes its next check fail.
GalleryShare::~GalleryShare() {
  if (activeAccess_) activeAccess_->dispose();
}

// The new object is a child of the level and is deleted with it, so the caller does not own the
// result.
GalleryShare& GalleryShare::of(LibraryLevel& level) {
  if (auto* found = level.findChild<GalleryShare*>(QStringLiteral("GalleryShare"), Qt::FindDirectChildrenOnly))
    return *found;
  return *new GalleryShare(level);
}

bool GalleryShare::tokenLive(const std::shared_ptr<HiddenMenuAccess>& access) {
  return access && !access->isDisposed() && !access->isLapsed() && access->canDisplay();
}

// A token that has lapsed no longer counts as busy, even while its coroutine is still waiting, so
// a new share can take its place.
bool GalleryShare::shareBusy() const { return activeAccess_ && tokenLive(activeAccess_); }

// The mode is left unset on the way down, which lets dispatchShare choose by the setting.
engine::Future<void> GalleryShare::shareItems(std::vector<VaultItem> items, QWidget* source) {
  const QPointer<GalleryShare> self(this);
  const QPointer<QWidget> from(source ? source : level_.widget());
  return engine::toFuture(
      withGalleryShare(from, [self, items, from](std::shared_ptr<HiddenMenuAccess> access) -> engine::Future<void> {
        if (!self || !from) return engine::makeReadyFuture();
        return self->shareResolvedItems(items, std::move(access), from);
      }));
}

engine::Future<void> GalleryShare::shareChoiceMenu(std::vector<VaultItem> items, QWidget* anchor,
                                                   std::optional<QPoint> at, QWidget* source) {
  const QPointer<GalleryShare> self(this);
  const QPointer<QWidget> from(source ? source : level_.widget());
  const QPointer<QWidget> at_anchor(anchor);
  return engine::toFuture(withGalleryShare(
      from, [self, items, at_anchor, from, at](std::shared_ptr<HiddenMenuAccess> access) -> engine::Future<void> {
        if (!self) return engine::makeReadyFuture();
        return engine::toFuture(self->chooseGalleryShare(items, std::move(access), at_anchor, from, at));
      }));
}

// Runs action as the active share of this level. A failure is reported at the source and does not
// reach the caller: the returned task completes normally either way.
QCoro::Task<> GalleryShare::withGalleryShare(
    QPointer<QWidget> source, std::function<engine::Future<void>(std::shared_ptr<HiddenMenuAccess>)> action) {
  // Tells after the wait whether this object still exists.
  const engine::Guard guard(this);
  if (!source || level_.isDisposed() || !engine::appIsForeground() || !vaultSourceIsCurrent(source)) co_return;
  engine::Route* route = engine::Route::of(source);
  // One share per route at a time.
  if (shareBusy() && activeRoute_ == route && activeHadRoute_ == (route != nullptr)) co_return;
  const std::shared_ptr<HiddenMenuAccess> access = HiddenMenuAccess::capture(source);
  if (!tokenLive(access)) {
    access->dispose();
    co_return;
  }
  shareFailureFeedback(source).clear();
  // Reached with an older share when that one lapsed or belongs to another route. Its token is
  // disposed, so it stops at its next check.
  if (activeAccess_) activeAccess_->dispose();
  activeAccess_ = access;
  activeRoute_ = route;
  // A destroyed route and no route both read as null through the QPointer. This flag keeps them
  // apart: a share whose route has gone does not block a new one from a source without a route.
  activeHadRoute_ = route != nullptr;
  level_.rebuild();
  // A lapse changes the answer of shareBusy, so the level is rebuilt. A token that has been
  // replaced is ignored.
  const QMetaObject::Connection lapse = connect(access.get(), &HiddenMenuAccess::lapsedChanged, this, [this, access] {
    if (activeAccess_ == access) level_.rebuild();
  });
  // The exception is only noted, so that the same cleanup follows success and failure.
  bool failed = false;
  try {
    const engine::Future<void> acting = action(access);
    co_await acting;
  } catch (...) {
    failed = true;
  }
  // Once this object has gone, no member may be touched; what is left to do is to dispose the
  // local token.
  if (guard) {
    // The connected lambda holds the token, and the token's connection holds the lambda.
    // Disconnecting breaks that ring so the token can be freed.
    disconnect(lapse);
    // A share from the level itself (not from a screen over it) gives the keyboard back to it.
    if (source == level_.widget()) level_.returnKeyboard();
    // Must come before the dispose at the end, because a disposed token fails tokenLive and the
    // failure would go unreported.
    if (failed && !level_.isDisposed() && source && tokenLive(access) && vaultSourceIsCurrent(source))
      shareFailureFeedback(source).report(source, AppLocalizations::current().shareFailed());
    // Another share may have taken over during the wait; its state is left alone.
    if (activeAccess_ == access) {
      activeAccess_.reset();
      activeRoute_.clear();
      level_.rebuild();
    }
  }
  access->dispose();
}

QCoro::Task<> GalleryShare::chooseGalleryShare(std::vector<VaultItem> items, std::shared_ptr<HiddenMenuAccess> access,
                                               QPointer<QWidget> anchor, QPointer<QWidget> source,
                                               std::optional<QPoint> at) {
  if (level_.isDisposed() || !tokenLive(access) || !source || !vaultSourceIsCurrent(source)) co_return;
  const QPointer<GalleryShare> self(this);
  // The action can run long after the menu was built, so it looks for the object again and does
  // nothing when that has gone.
  const auto shareAs = [self, items, access, source](bool redacted) -> ShareAction {
    return [self, items, access, source, redacted] {
      return self ? self->shareResolvedItems(items, access, source, redacted) : engine::makeReadyFuture();
    };
  };
  if (!hasRedactableMedia(items)) {
    // Nothing to redact: no menu.
    const engine::Future<void> sharing = shareAs(false)();
    co_await sharing;
    co_return;
  }
  const engine::Future<void> choosing = presentShareChoices(source, anchor, shareAs(false), shareAs(true), at);
  co_await choosing;
}

engine::Future<void> GalleryShare::shareResolvedItems(std::vector<VaultItem> items,
                                                      std::shared_ptr<HiddenMenuAccess> access, QWidget* source,
                                                      std::optional<bool> redacted) {
  return engine::toFuture(
      runResolved(std::move(items), std::move(access), source ? source : level_.widget(), redacted));
}

QCoro::Task<> GalleryShare::runResolved(std::vector<VaultItem> items, std::shared_ptr<HiddenMenuAccess> access,
                                        QPointer<QWidget> source, std::optional<bool> redacted) {
  const QPointer<LibraryLevel> level(&level_);
  // Handed down into dispatchShare and asked again after its waits. The level is tested before it
  // is used, so the answer is simply false once it has been deleted.
  const ShareAllowed allowed = [level, access, source] {
    return level && !level->isDisposed() && tokenLive(access) && source && vaultSourceIsCurrent(source);
  };
  if (!allowed()) co_return;
  // Filled through a reference by collectShareFiles; it lives in this coroutine's frame, which
  // waits until the collecting is done.
  std::vector<ShareItem> collected;
  const engine::Future<void> collecting = engine::toFuture(collectShareFiles(items, collected, allowed));
  co_await collecting;
  if (!allowed() || collected.empty()) co_return;
  // With the limit of 20, a share of 20 files starts at once and one of 21 asks. Files found
  // inside folders count too.
  if (collected.size() > std::size_t(kConfirmAbove)) {
    const AppLocalizations& t = AppLocalizations::current();
    VaultConfirmOptions options;
    options.cancelLabel = t.cancel();
    options.followsSource = true;
    const auto asking = showVaultConfirm(source, t.share(), glyphs::share(), t.shareManyConfirm(int(collected.size())),
                                         t.share(), options);
    const std::optional<bool> confirmed = co_await asking;
    // A dialog closed without an answer gives an empty optional and counts as a no.
    if (confirmed != std::optional<bool>(true) || !allowed()) co_return;
  }
  const engine::Future<void> sharing = dispatchShare(source, level->vault(), std::move(collected), allowed, redacted);
  co_await sharing;
}

// Walks the items depth first and keeps their order: a, a folder with b and c, then d gives a, b,
// c, d. An empty folder adds nothing. When allowed turns false the walk stops with out partly
// filled, so the caller has to ask allowed again before using it.
QCoro::Task<> GalleryShare::collectShareFiles(std::vector<VaultItem> items, std::vector<ShareItem>& out,
                                              ShareAllowed allowed) {
  const QPointer<LibraryLevel> level(&level_);
  for (const VaultItem& item : items) {
    if (!allowed()) co_return;
    if (!item.isFolder) {
      out.push_back({item.id, item.name});
      continue;
    }
    // The level's hidden mode is read anew for each folder, so a change during the walk applies to
    // the folders still to come.
    const auto listing = level->vault()->listVisible(item.id, level->hiddenModeValue());
    const std::vector<VaultItem> children = co_await listing;
    if (!allowed()) co_return;
    const engine::Future<void> collecting = engine::toFuture(collectShareFiles(children, out, allowed));
    co_await collecting;
  }
}

void installGallerySharing() {
  GalleryCommandHooks& hooks = galleryCommandHooks();
  hooks.shareItems = [](QWidget* context, std::vector<VaultItem> items, QWidget* source) -> engine::Future<void> {
    LibraryLevel* level = LibraryLevel::shownBy(context);
    if (!level || level->isDisposed()) return engine::makeReadyFuture();
    return GalleryShare::of(*level).shareItems(std::move(items), source);
  };
  // The hook knows a position but no button, so the anchor stays null and the menu opens at that
  // point.
  hooks.shareChoiceMenu = [](QWidget* context, std::vector<VaultItem> items, QPoint at,
                             QWidget* source) -> engine::Future<void> {
    LibraryLevel* level = LibraryLevel::shownBy(context);
    if (!level || level->isDisposed()) return engine::makeReadyFuture();
    return GalleryShare::of(*level).shareChoiceMenu(std::move(items), nullptr, at, source);
  };
  // Looks the object up without making one: asking whether a share runs must not create anything,
  // and a level that never shared is not busy.
  hooks.shareBusy = [](const LibraryLevel& level) {
    const auto* share = level.findChild<GalleryShare*>(QStringLiteral("GalleryShare"), Qt::FindDirectChildrenOnly);
    return share && share->shareBusy();
  };
}

}  // namespace orlimar
