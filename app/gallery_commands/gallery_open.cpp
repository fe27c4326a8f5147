/*
 * Opens what is tapped in a gallery level: a folder becomes a nested gallery screen, a file goes
 * to the hook for its kind, and a file without a usable hook gets a dialog that may offer sharing.
 * A file open runs under a VaultSourceAccess recorded in inFlight_, and the path from runOpen
 * through openFile to openMedia rechecks that access after its waits, because the level, vault or
 * privacy state may have changed. Opened screens are not awaited by the open itself; whenClosed
 * and the folder route's result bring the level up to date later.
 */
#include "gallery_commands/gallery_open.h"

#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_delete.h"
#include "gallery_commands/gallery_folders.h"
#include "gallery_commands/gallery_hidden_view.h"
#include "gallery_commands/gallery_rename.h"
#include "l10n/app_localizations.h"
#include "security/content_guard.h"
#include "security/hidden_items.h"
#include "shell/dialogs/dialogs.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "vault/bridge/native_handles.h"
#include "vault/media_kinds.h"
#include "vault_ui/vault_local.h"
#include "vault/vault_errors.h"

#include <QCursor>

#include <algorithm>

namespace orlimar {

namespace {

bool isMediaName(const QString& name) { return isImageFileName(name) || isVideoFileName(name); }

// The layer of a level that may have gone meanwhile.
GalleryCommands* commandsOf(const QPointer<GalleryScreen>& level) {
  return level && !level->isDisposed() ? GalleryCommands::of(*level) : nullptr;
}

// The screen shown over the level (the viewer it opened): the page of the
// root navigator's current route. Shares from the viewer start there.
QWidget* viewerOver(const QPointer<GalleryScreen>& level) {
  engine::Navigator* navigator = level ? engine::Navigator::of(level, true) : nullptr;
  engine::Route* route = navigator ? navigator->currentRoute() : nullptr;
  return route ? route->page() : nullptr;
}

// The pointer may already be null if the access was deleted first. deleteLater puts the deletion
// off until the event loop runs, so code now on the stack can finish with the object.
void disposeAccess(const QPointer<VaultSourceAccess>& access) {
  if (!access) return;
  access->dispose();
  access->deleteLater();
}

}  // namespace

// The tests run in order and the first match wins; media is what remains once a name has passed
// the others and is an image or video. The secret suffix ignores case: "Card.PVSECRET" is lowered
// first and gives secret.
GalleryOpenKind galleryOpenKind(const QString& name) {
  if (name.toLower().endsWith(QLatin1String(".pvsecret"))) return GalleryOpenKind::secret;
  if (isTextFileName(name)) return GalleryOpenKind::text;
  if (fileNameExtension(name) == QLatin1String("pdf")) return GalleryOpenKind::pdf;
  if (!isMediaName(name)) return GalleryOpenKind::unsupported;
  return GalleryOpenKind::media;
}

bool galleryInteractive(const GalleryScreen& level) {
  return !level.isDisposed() && level.isVisible() && sourceAcceptsInput(&level);
}

GalleryOpener::GalleryOpener(GalleryCommands& commands) : commands_(commands) {}

GalleryOpener::~GalleryOpener() {
  if (inFlight_) disposeAccess(inFlight_->access);
}

// Holds an id while a file is fetched and its screen is being opened, not until that screen
// closes, since whenClosed does not wait. Folders are never recorded here.
std::optional<QString> GalleryOpener::openInFlight() const {
  if (!inFlight_) return std::nullopt;
  return inFlight_->id;
}

// runOpen takes the item by value, so its coroutine keeps a copy and the caller's reference may
// end at the first wait.
engine::Future<void> GalleryOpener::openItem(const VaultItem& item) { return engine::toFuture(runOpen(item)); }

QCoro::Task<> GalleryOpener::runOpen(VaultItem item) {
  GalleryScreen& level = commands_.level();
  if (!galleryInteractive(level)) co_return;
  // A second tap on the same item is dropped while its open is still current. A tap on another
  // item replaces it: with A being fetched, tapping B disposes A's access and records B. When A's
  // coroutine resumes and ends, its access no longer matches the record, so B's entry is left in
  // place.
  if (inFlight_ && inFlight_->id == item.id && inFlight_->access && inFlight_->access->isCurrent()) co_return;
  if (inFlight_) {
    disposeAccess(inFlight_->access);
    inFlight_.reset();
  }
  if (item.isFolder) {
    openFolder(item);
    co_return;
  }

  const QPointer<GalleryScreen> self(&level);
  const std::shared_ptr<AppVault> vault = level.vault();
  const HiddenVisibility visibility = level.state().hiddenVisibility;
  const QString parentId = level.parentId();
  const quint64 epoch = level.state().privacyEpoch;
  // The open counts as valid only while everything noted at the tap still compares equal; a
  // privacy epoch of 4 then and 5 now makes it false. Hidden visibility is compared twice, with
  // the level's own state and with the shell's, as either can change first. A level that is gone
  // yields no commands and so also false.
  const auto stillValid = [self, vault, visibility, parentId, epoch] {
    GalleryCommands* commands = commandsOf(self);
    return commands && self->vault() == vault && self->parentId() == parentId && self->state().privacyEpoch == epoch &&
           self->state().hiddenVisibility == visibility && commands->hiddenView().shellVisibility() == visibility &&
           VaultSectionScope::isCurrentOf(self);
  };
  const QPointer<VaultSourceAccess> access = new VaultSourceAccess(&level, stillValid, &level);
  inFlight_ = InFlight{access, item.id};

  // The error is caught here so that the record and the access are cleaned up on failure too. It
  // is reported in any case, but the snack appears only while this open is current, so an open
  // that was replaced shows no message over the newer one.
  std::exception_ptr failure;
  try {
    co_await openFile(item, access);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    engine::reportFailure(QStringLiteral("gallery.open"), failure);
    if (commandsOf(self) && access && access->isCurrent())
      showVaultSnack(self,
                     isVaultDamage(failure) ? AppLocalizations::current().itemDamagedInVault()
                                            : AppLocalizations::current().openFailed(),
                     {.tone = VaultFeedbackTone::error});
  }
  // The opener is gone with the level: only a live level still holds the record.
  if (commandsOf(self) && inFlight_ && inFlight_->access == access) inFlight_.reset();
  disposeAccess(access);
}

QCoro::Task<> GalleryOpener::openFile(VaultItem item, QPointer<VaultSourceAccess> access) {
  GalleryScreen& level = commands_.level();
  const QPointer<GalleryScreen> self(&level);
  const std::shared_ptr<AppVault> vault = level.vault();
  const auto current = [&] { return commandsOf(self) && access && access->isCurrent(); };

  // An image or video whose original is already cached skips the fetch. Otherwise the vault item
  // must first be made local, and a negative answer ends the open without a message from here.
  if (!(isMediaName(item.name) && level.thumbs().cachedMediaOriginal(item.id))) {
    const auto local = ensureVaultItemLocal(&level, vault, item, [access] { return access && access->isAuthorized(); });
    if (!co_await local) co_return;
  }
  if (!current()) co_return;
  // The record is read again because the item may have been renamed, removed or hidden during the
  // fetch. If it is not among the results, the open ends; if it is, the fresh copy decides the
  // kind, so a file renamed from a.txt to a.pdf meanwhile opens as a PDF.
  const auto read = vault->getManyVisible({item.id}, level.hiddenModeValue());
  const std::vector<VaultItem> found = co_await read;
  if (!current()) co_return;
  const auto fresh = std::find_if(found.begin(), found.end(), [&](const VaultItem& f) { return f.id == item.id; });
  if (fresh == found.end()) co_return;
  item = *fresh;

  const GalleryCommandHooks& hooks = galleryCommandHooks();
  // Within this switch, break means that the kind has no viewer and leads to showUnsupported,
  // while co_return means the file was handled.
  switch (galleryOpenKind(item.name)) {
    case GalleryOpenKind::secret:
      if (!hooks.openSecret) break;
      whenClosed(hooks.openSecret(&level, vault, item), true);
      co_return;
    case GalleryOpenKind::text:
      if (!hooks.openText) break;
      whenClosed(hooks.openText(&level, vault, item), true);
      co_return;
    case GalleryOpenKind::pdf:
      if (!hooks.openPdf) break;
      // The PDF screen is the one opened here without a refresh of the level on closing.
      whenClosed(hooks.openPdf(&level, vault, item), false);
      co_return;
    case GalleryOpenKind::unsupported:
      break;
    case GalleryOpenKind::media:
      if (!hooks.openMediaViewer) break;
      // Awaited, unlike the other screens, because the paged index lookup may suspend; the open
      // stays recorded as in flight until it is done.
      co_await openMedia(item, access);
      co_return;
  }
  // Nothing in this build shows the file: offer to share it.
  showUnsupported(item);
}

// Builds the viewer's request in one of two forms: a paged timeline passes an index, a total and a
// loader, a plain level passes the media items themselves. The callbacks hold a guarded pointer to
// the level or its model, since the viewer may call them after either is gone.
QCoro::Task<> GalleryOpener::openMedia(VaultItem item, QPointer<VaultSourceAccess> access) {
  GalleryScreen& level = commands_.level();
  const QPointer<GalleryScreen> self(&level);
  MediaViewerRequest request;
  request.vault = level.vault();
  if (level.usingPagedTimeline()) {
    const std::shared_ptr<PagedCatalogQuery> query = level.state().pagedQuery;
    std::optional<qint64> index;
    try {
      const auto lookUp = query->indexOf(item.id);
      index = co_await lookUp;
    } catch (...) {
      engine::reportFailure(QStringLiteral("gallery.openIndex"), std::current_exception());
      co_return;
    }
    if (!commandsOf(self) || !access || !access->isCurrent()) co_return;
    // An item the query does not know becomes -1, which ends the open below.
    request.startIndex = index ? int(*index) : -1;
    request.totalCount = query->total();
    // The captured shared pointer keeps the query alive for as long as the viewer may load items,
    // even if the level moves to another query.
    request.itemLoader = [query](qint64 at) { return query->item(at); };
    request.startItem = item;
  } else {
    // The start index counts the collected media, not the positions on screen. For a folder, photo
    // A, a text file and video B, opening B skips the folder and the text file, so items is A, B
    // and startIndex is 1, not 3. The tapped entry is added from the freshly read item.
    const VaultItemList shown = level.shownItems();
    request.startIndex = -1;
    for (const VaultItem& entry : *shown) {
      if (entry.id == item.id) {
        request.startIndex = int(request.items.size());
        request.items.push_back(item);
      } else if (!entry.isFolder && isMediaName(entry.name)) {
        request.items.push_back(entry);
      }
    }
  }
  if (request.startIndex < 0) co_return;
  request.reuse = level.thumbs().mediaReuse();
  request.hiddenMode = level.hiddenModeValue();

  const GalleryCommandHooks& hooks = galleryCommandHooks();
  // The hook's presence now decides whether the viewer gets the callback at all; the callback
  // looks the hook up again, because it runs much later. The optional actions below follow the
  // same pattern.
  if (hooks.shareItems) {
    request.onShare = [self](const VaultItem& one) -> engine::Future<void> {
      const auto& share = galleryCommandHooks().shareItems;
      if (!commandsOf(self) || !share) return engine::makeReadyFuture();
      return share(self, {one}, viewerOver(self));
    };
  }
  if (hooks.shareChoiceMenu) {
    request.onShareChoice = [self](const VaultItem& one, QWidget* anchor) -> engine::Future<void> {
      const auto& choose = galleryCommandHooks().shareChoiceMenu;
      if (!commandsOf(self) || !choose) return engine::makeReadyFuture();
      // Without an anchor widget the menu opens at the mouse cursor.
      const QPoint at = anchor ? anchor->mapToGlobal(anchor->rect().center()) : QCursor::pos();
      return choose(self, {one}, at, viewerOver(self));
    };
  }
  // Answers false when the level is gone, so the viewer is not told of a deletion that did not
  // happen.
  request.onDelete = [self](const VaultItem& one) -> engine::Future<bool> {
    GalleryCommands* commands = commandsOf(self);
    return commands ? commands->deletes().deleteOne(one) : engine::makeReadyFuture(false);
  };
  if (hooks.moveTo) {
    request.onMove = [self](const VaultItem& one) -> engine::Future<void> {
      const auto& moveTo = galleryCommandHooks().moveTo;
      if (!commandsOf(self) || !moveTo) return engine::makeReadyFuture();
      return moveTo(self->model(), {one.id});
    };
  }
  if (hooks.clipCopyOrCut) {
    request.onCopy = [self](const VaultItem& one) {
      const auto& clip = galleryCommandHooks().clipCopyOrCut;
      if (commandsOf(self) && clip) clip(self->model(), {one.id}, false);
    };
  }
  request.onDuplicate = [self](const VaultItem& one) -> engine::Future<void> {
    GalleryCommands* commands = commandsOf(self);
    return commands ? commands->folders().duplicate(one) : engine::makeReadyFuture();
  };
  // Depends on the model alone, so it guards the model and not the screen.
  request.onRename = [model = QPointer<LibraryLevel>(&level.model())](const VaultItem& one, const QString& name) {
    return model ? model->renameItem(one, name) : engine::makeReadyFuture(false);
  };
  whenClosed(hooks.openMediaViewer(&level, std::move(request)), true);
}

// Returns at once and leaves a spawned coroutine waiting for the screen to close. Its inputs are
// parameters, not captures, because the temporary lambda is destroyed while the coroutine is still
// suspended. After the wait the level is checked again before it is refreshed.
void GalleryOpener::whenClosed(engine::Future<void> closed, bool refresh) {
  const QPointer<GalleryScreen> self(&commands_.level());
  engine::spawn(
      &commands_.level(),
      [](engine::Future<void> closed, QPointer<GalleryScreen> self, bool refresh) -> QCoro::Task<> {
        co_await closed;
        if (!refresh || !commandsOf(self)) co_return;
        const auto silent = self->refresh(true);
        co_await silent;
      }(std::move(closed), self, refresh),
      QStringLiteral("gallery.openedScreen"));
}

void GalleryOpener::showUnsupported(const VaultItem& item) {
  GalleryScreen& level = commands_.level();
  const AppLocalizations& texts = AppLocalizations::current();
  // Decided once and captured, so the button's label and what the answer does agree. Without a
  // share hook the dialog is a plain notice and its answer is ignored.
  const bool canShare = bool(galleryCommandHooks().shareItems);
  VaultConfirmOptions options;
  if (canShare) options.cancelLabel = texts.cancel();
  const auto answer = showVaultConfirm(&level, canShare ? texts.share() : texts.done(), glyphs::info(),
                                       texts.unsupportedFormatMsg(), texts.unsupportedFormat(), options);
  const QPointer<GalleryScreen> self(&level);
  // A dialog dismissed without an answer gives an empty optional, which counts as no. The hook is
  // read again since it may have changed while the dialog was open.
  answer.then(&level, [self, item, canShare](const engine::Future<std::optional<bool>>& f) {
    if (!canShare || f.hasError() || !f.result().value_or(false) || !commandsOf(self)) return;
    if (const auto& share = galleryCommandHooks().shareItems)
      engine::spawn(
          self.data(),
          [](engine::Future<void> shared) -> QCoro::Task<> { co_await shared; }(share(self, {item}, nullptr)),
          QStringLiteral("gallery.shareUnsupported"));
  });
}

void GalleryOpener::openFolder(const VaultItem& item) {
  GalleryScreen& level = commands_.level();
  engine::Navigator* navigator = engine::Navigator::of(&level);
  // Tested before the child screen is created, so none is made without a navigator to push it to.
  if (!navigator || level.isDisposed()) return;
  std::vector<GalleryFolderEntry> path = level.folderPath();
  // The child's path is the level's own plus this folder: opening "Rome" at [Trips] gives [Trips,
  // Rome].
  path.push_back({item.id, item.name});
  auto* child = new GalleryScreen(level.vault(), level.mode(), level.state().hiddenVisibility, std::move(path),
                                  item.hidden.value_or(false), level.clock());
  const QPointer<GalleryScreen> nested(child);
  // The callback is stored in the child it refers to, so it holds a guarded pointer and does
  // nothing once that screen is gone.
  child->setFolderNavigation([nested](int depth) {
    if (GalleryCommands* commands = commandsOf(nested)) commands->folders().goToFolderDepth(depth);
  });
  auto route = hiddenRoute(&level, child);
  const engine::Future<engine::RouteResult> popped = navigator->push(std::move(route));
  const QPointer<GalleryScreen> self(&level);
  // Runs on the parent level when the child is popped, since hidden visibility or the folder's
  // contents may have changed while the child was on top.
  popped.then(&level, [self](const engine::Future<engine::RouteResult>&) {
    if (GalleryCommands* commands = commandsOf(self))
      engine::spawn(
          self.data(),
          [](engine::Future<void> sync) -> QCoro::Task<> {
            co_await sync;
          }(commands->open().syncHiddenVisibilityAfterChildRoute()),
          QStringLiteral("gallery.afterFolder"));
  });
}

engine::Future<void> GalleryOpener::syncHiddenVisibilityAfterChildRoute() { return engine::toFuture(runSync()); }

QCoro::Task<> GalleryOpener::runSync() {
  GalleryScreen& level = commands_.level();
  if (level.isDisposed()) co_return;
  // A level whose own route is no longer active is leaving too, so updating it would be wasted.
  if (const engine::Route* route = engine::Route::of(&level); route && !route->isActive()) co_return;
  const HiddenVisibility shell = commands_.hiddenView().shellVisibility();
  // Visibility is applied when the shell's setting differs from the level's, or when hidden items
  // are excluded while this level lies inside a hidden tree, even if both settings already agree.
  // Otherwise a silent refresh is enough.
  if (shell != level.state().hiddenVisibility || (shell == HiddenVisibility::exclude && level.insideHiddenTree())) {
    const auto applied = commands_.hiddenView().applyHiddenVisibility(shell);
    co_await applied;
    co_return;
  }
  const auto silent = level.refresh(true);
  co_await silent;
}

}  // namespace orlimar
