/*
 * Builds the context menu of a gallery item, shows it with a preview card and carries out its
 * sharing, hiding and web view entries. runContextMenu first settles the selection, then has
 * itemActions collect the entries, which waits for the hide and unhide part and assembles the rest
 * synchronously. Because the level can change during these waits, captureSelectionMenuSource
 * supplies a test that ties the entries to the vault, selection and load they were built for.
 * menuGen_ does the same for the menu as a whole, so that a newer menu or a dismissal stops an
 * older one that is still being built.
 */
#include "gallery_commands/gallery_item_menu.h"

#include "engine/async/spawn.h"
#include "gallery/gallery_properties.h"
#include "gallery/gallery_screen.h"
#include "vault/bridge/native_handles.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_delete.h"
#include "gallery_commands/gallery_folders.h"
#include "gallery_commands/gallery_item_overlay.h"
#include "gallery_commands/gallery_open.h"
#include "gallery_commands/gallery_rename.h"
#include "gallery_commands/gallery_selection_control.h"
#include "l10n/texts.h"
#include "security/hidden_resources.h"
#include "settings/settings.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/action_shortcut.h"
#include "shell/kit/kit_glyphs.h"
#include "vault/catalog_pages.h"
#include "vault/media_kinds.h"

#include <QPointer>
#include <QEvent>

namespace orlimar {

namespace {

// Hidden by its own flag, or, without one, by a name that starts with a dot.
bool effectivelyHidden(const VaultItem& item) { return item.hidden.value_or(item.name.startsWith(QLatin1Char('.'))); }

// The restricted web rendering setting, on unless the level's settings say otherwise.
bool restrictsWebRendering(const QWidget& level) {
  try {
    return SettingsScope::of(&level).restrictWebRendering();
  } catch (const std::logic_error&) {
    // Settings that cannot be read count as restricted, and assembleItemActions then still offers
    // to open an HTML file in the web engine.
    return true;
  }
}

}  // namespace

GalleryItemMenu::GalleryItemMenu(GalleryCommands& commands) : commands_(commands) {}

GalleryItemMenu::~GalleryItemMenu() = default;

bool GalleryItemMenu::mounted() const { return !commands_.level().isDisposed(); }

// The whole selection is meant only in select mode and only when the item belongs to it. With a, b
// and c selected, a menu on b acts on three ids, while one on d acts on d alone.
QStringList GalleryItemMenu::menuIds(const VaultItem& item) const {
  const LevelSelection& model = commands_.selection().model();
  if (model.selectMode() && model.selected().contains(item.id)) return model.selected().toList();
  return {item.id};
}

// Takes a snapshot and returns a test that holds as long as the snapshot does. Any change of the
// selection or load generation turns it false for good measure, even if the same ids are selected
// again afterwards.
std::function<bool()> GalleryItemMenu::captureSelectionMenuSource() const {
  GalleryScreen& level = commands_.level();
  const QPointer<GalleryScreen> alive(&level);
  const int selectionGen = commands_.selection().model().selectionGen();
  const engine::Gen::Token loadGen = level.state().loadGen.current();
  // Holding the shared pointer keeps this vault's address from being reused, so the comparison of
  // pointers in the test is conclusive.
  const std::shared_ptr<AppVault> vault = level.vault();
  GalleryCommands* commands = &commands_;
  return [alive, commands, selectionGen, loadGen, vault] {
    // This check has to come first: commands is a plain pointer and is used only after the level
    // has proved to be alive.
    if (!alive || alive->isDisposed() || alive->vault() != vault) return false;
    if (!canShowActionMenu(alive) || !alive->mayShowVault()) return false;
    return commands->selection().model().selectionGen() == selectionGen && alive->state().loadGen.current() == loadGen;
  };
}

engine::Future<std::vector<VaultSheetAction>> GalleryItemMenu::itemActions(const VaultItem& item) {
  return engine::toFuture(buildItemActions(item));
}

// An empty list means that no menu should open; it is returned when loading fails or when the test
// no longer holds. The item is a copy, as the coroutine can outlast the caller's reference.
QCoro::Task<std::vector<VaultSheetAction>> GalleryItemMenu::buildItemActions(VaultItem item) {
  GalleryScreen& level = commands_.level();
  const engine::Guard guard(&level);
  const QStringList ids = menuIds(item);
  const bool many = ids.size() > 1;
  // Captured before the first wait, so that a change during the catalog read is noticed.
  const std::function<bool()> test = captureSelectionMenuSource();
  std::vector<VaultSheetAction> visibility;
  try {
    std::optional<VaultItem> single;
    if (!many) single = item;
    const auto built = visibilityMenuActions(ids, test, single);
    visibility = co_await built;
  } catch (...) {
    // The message appears only if the menu is still wanted; if the user has moved on, the failure
    // passes silently.
    if (guard && test()) showVaultSnack(&level, texts().feedbackLoadFailed(), {.tone = VaultFeedbackTone::error});
    co_return std::vector<VaultSheetAction>{};
  }
  if (!guard || !test()) co_return std::vector<VaultSheetAction>{};
  co_return assembleItemActions(item, ids, test, std::move(visibility));
}

// Runs without suspending, right after the caller's test, so level state and entries agree. The
// callbacks keep copies of the ids and the item, and look up the hooks again when tapped.
std::vector<VaultSheetAction> GalleryItemMenu::assembleItemActions(const VaultItem& item, const QStringList& ids,
                                                                   const std::function<bool()>& test,
                                                                   std::vector<VaultSheetAction> visibility) {
  GalleryScreen& level = commands_.level();
  const bool many = ids.size() > 1;
  const AppLocalizations& t = texts();
  const bool files = level.mode() == GalleryMode::files;
  // Shortcut hints are given in the files section only; elsewhere the entries carry none.
  const auto hint = [files](const VaultActionShortcut& shortcut) {
    return files ? std::optional<VaultActionShortcut>(shortcut) : std::nullopt;
  };
  const GalleryCommandHooks& hooks = galleryCommandHooks();
  GalleryCommands* commands = &commands_;
  const QPointer<GalleryScreen> alive(&level);
  std::vector<VaultSheetAction> entries;

  // Open acts on the item under the pointer even when the menu stands for several ids.
  entries.push_back({.icon = item.isFolder ? glyphs::folderOpen() : glyphs::photos(),
                     .label = t.open(),
                     .shortcut = hint(macOpenShortcut()),
                     .onTap = [commands, alive, item] {
                       if (alive) commands->open().openItem(item);
                     }});
  // A separate edit entry outside the files section, for text and secret names; it runs the same
  // openItem call as Open.
  if (!files && !many && !item.isFolder && (isTextFileName(item.name) || isSecretName(item.name)))
    entries.push_back({.icon = glyphs::edit(), .label = t.edit(), .onTap = [commands, alive, item] {
                         if (alive) commands->open().openItem(item);
                       }});
  if (!many)
    entries.push_back(
        {.icon = glyphs::info(), .label = t.properties(), .shortcut = hint(macInfoShortcut()), .onTap = [alive, item] {
           if (alive) showItemProperties(alive, item);
         }});
  entries.push_back(VaultSheetAction::separator());
  // Copy and cut share one hook and differ in the last argument, which is true for cut.
  if (hooks.clipCopyOrCut) {
    entries.push_back(
        {.icon = glyphs::copy(), .label = t.copy(), .shortcut = hint(macCopyShortcut()), .onTap = [alive, ids] {
           if (alive && galleryCommandHooks().clipCopyOrCut)
             galleryCommandHooks().clipCopyOrCut(alive->model(), ids, false);
         }});
    entries.push_back(
        {.icon = glyphs::copy(), .label = t.cut(), .shortcut = hint(macCutShortcut()), .onTap = [alive, ids] {
           if (alive && galleryCommandHooks().clipCopyOrCut)
             galleryCommandHooks().clipCopyOrCut(alive->model(), ids, true);
         }});
  }
  entries.push_back(VaultSheetAction::separator());
  if (!many) {
    entries.push_back({.icon = glyphs::edit(), .label = t.rename(), .onTap = [commands, alive, item] {
                         if (alive) commands->rename().renameItem(item);
                       }});
    entries.push_back({.icon = glyphs::duplicate(), .label = t.duplicate(), .onTap = [commands, alive, item] {
                         if (alive) commands->folders().duplicate(item);
                       }});
    // Offered only while web rendering is restricted for the level.
    if (hooks.openInWebEngine && isHtmlFileName(item.name) && !item.isFolder && restrictsWebRendering(level))
      entries.push_back({.icon = glyphs::globe(), .label = t.htmlWebOpen(), .onTap = [this, alive, item] {
                           if (alive) openInWebEngine(item);
                         }});
  }
  if (hooks.moveTo)
    entries.push_back({.icon = glyphs::folder(), .label = t.move(), .onTap = [alive, ids] {
                         if (alive && galleryCommandHooks().moveTo) galleryCommandHooks().moveTo(alive->model(), ids);
                       }});
  // A missing shareBusy hook counts as not busy. The state is read once, when the menu is built.
  if (hooks.shareItems && !(hooks.shareBusy && hooks.shareBusy(level.model()))) {
    entries.push_back(VaultSheetAction::separator());
    VaultSheetAction shareEntry{.icon = glyphs::share(), .label = t.share()};
    shareEntry.onTap = [this, alive, ids, many, item, test] {
      if (alive) share(ids, many, item, false, test);
    };
    if (hooks.shareChoiceMenu)
      shareEntry.onSecondary = [this, alive, ids, many, item, test] {
        if (alive) share(ids, many, item, true, test);
      };
    entries.push_back(std::move(shareEntry));
  }
  entries.push_back(VaultSheetAction::separator());
  for (VaultSheetAction& entry : visibility) entries.push_back(std::move(entry));
  entries.push_back({.icon = glyphs::trash(),
                     .label = t.delete_(),
                     .shortcut = hint(macDeleteShortcut()),
                     .onTap =
                         [commands, alive, ids] {
                           if (alive) commands->deletes().softDelete(ids);
                         },
                     .danger = true});
  // Separators are pushed without checking whether their group has entries; without the clipboard
  // hook, for example, two of them follow each other. That is why the list is normalized as a last
  // step.
  return normalizeActionGroups(entries);
}

// The test is run again at tap time, as the selection or the list may have changed while the menu
// was open.
void GalleryItemMenu::share(const QStringList& ids, bool many, const VaultItem& item, bool choose,
                            const std::function<bool()>& test) {
  if (!test()) return;
  GalleryScreen& level = commands_.level();
  const GalleryCommandHooks& hooks = galleryCommandHooks();
  if (many) {
    // Only while the menu's ids are still exactly the selection.
    const auto& selected = commands_.selection().model().selected();
    // Equal size plus containment of each id means equal sets, since the ids were taken from the
    // selection. For a menu on a and b with a and c now selected, the sizes match but b is
    // missing, so nothing is shared.
    if (selected.size() != ids.size()) return;
    for (const QString& id : ids)
      if (!selected.contains(id)) return;
    // Several items go through shareSelected, which reads them from the catalog again; a single
    // item is shared as the menu captured it.
    if (choose)
      shareSelectedChoice(QCursor::pos());
    else
      shareSelected();
    return;
  }
  // A wish for the choice menu falls back to plain sharing when no choice hook is installed.
  if (choose && hooks.shareChoiceMenu)
    hooks.shareChoiceMenu(&level, {item}, QCursor::pos(), nullptr);
  else if (hooks.shareItems)
    hooks.shareItems(&level, {item}, nullptr);
}

engine::Future<std::vector<VaultSheetAction>> GalleryItemMenu::visibilityMenuActions(QStringList ids,
                                                                                     std::function<bool()> test,
                                                                                     std::optional<VaultItem> single) {
  return engine::toFuture(buildVisibilityActions(std::move(ids), std::move(test), std::move(single)));
}

// Sorts the ids into those that can be hidden and those that can be unhidden. An id may end up in
// neither list, and visibilityEntries then shows how many items an entry covers.
QCoro::Task<std::vector<VaultSheetAction>> GalleryItemMenu::buildVisibilityActions(QStringList ids,
                                                                                   std::function<bool()> test,
                                                                                   std::optional<VaultItem> single) {
  GalleryScreen& level = commands_.level();
  const engine::Guard guard(&level);
  QStringList hide;
  QStringList unhide;
  if (level.state().hiddenVisibility == HiddenVisibility::exclude) {
    // Hidden items are not listed: every listed item can be hidden.
    hide = ids;
  } else {
    std::vector<VaultItem> items;
    // A single item arrives with its flags, which saves the catalog read that several ids need.
    if (single) {
      items.push_back(*single);
    } else {
      const auto reading = level.model().catalogItemsByIds(ids, test);
      const QHash<QString, VaultItem> found = co_await reading;  // a failure propagates to the caller
      if (!guard || !test()) co_return std::vector<VaultSheetAction>{};
      // Walks the ids instead of the hash to keep their order; ids that the catalog did not return
      // are skipped.
      for (const QString& id : ids)
        if (found.contains(id)) items.push_back(found.value(id));
    }
    for (const VaultItem& item : items) {
      // An explicit flag wins over the name: ".x" with hidden set to false can be hidden. ".x"
      // without a flag already counts as hidden, and without a mark of its own there is nothing to
      // unhide.
      if (!effectivelyHidden(item))
        hide.push_back(item.id);
      else if (item.hiddenMark.value_or(false))
        unhide.push_back(item.id);
      // hidden only by its name or by a hidden folder above it: neither
    }
  }
  co_return visibilityEntries(ids, hide, unhide, test);
}

std::vector<VaultSheetAction> GalleryItemMenu::visibilityEntries(const QStringList& ids, const QStringList& hide,
                                                                 const QStringList& unhide,
                                                                 const std::function<bool()>& test) {
  GalleryScreen& level = commands_.level();
  const AppLocalizations& t = texts();
  const QPointer<GalleryScreen> alive(&level);
  std::vector<VaultSheetAction> entries;
  // Captures by reference, which works because it is called only within this function. The onTap
  // callback outlives it and therefore captures copies.
  const auto entry = [&](const QStringList& list, bool hidden) {
    if (list.isEmpty()) return;
    VaultSheetAction action{.icon = hidden ? glyphs::eyeOff() : glyphs::eye(),
                            .label = hidden ? t.hideItems() : t.unhideItems()};
    // The count appears when the entry covers just a part of the menu's ids, for example 2 of 5.
    if (list.size() != ids.size()) action.subtitle = t.itemsCount(list.size());
    action.onTap = [this, alive, list, hidden, test] {
      if (alive && test()) hideItems(list, hidden);
    };
    entries.push_back(std::move(action));
  };
  entry(hide, true);
  entry(unhide, false);
  return entries;
}

engine::Future<void> GalleryItemMenu::hideItems(QStringList ids, bool hidden) {
  return engine::toFuture(runHideItems(std::move(ids), hidden));
}

// If the update does not succeed, the selection and the list stay as they are. Otherwise select
// mode ends before the reload, since the changed items may drop out of the list.
QCoro::Task<> GalleryItemMenu::runHideItems(QStringList ids, bool hidden) {
  GalleryScreen& level = commands_.level();
  const engine::Guard guard(&level);
  if (!mounted()) co_return;
  const std::vector<QString> list(ids.begin(), ids.end());
  const auto updating = hideResources(&level, level.vault(), list, hidden);
  const bool ok = co_await updating;
  if (!ok || !guard || !mounted()) co_return;
  commands_.selection().exitSelect();
  try {
    co_await level.refresh(false);
  } catch (...) {
    // the level shows its own load failure
  }
}

engine::Future<void> GalleryItemMenu::showContextMenu(const VaultItem& item, QPoint globalPosition) {
  return engine::toFuture(runContextMenu(item, globalPosition));
}

namespace {

// The card made by the installed preview hook, parented to the level's
// window and hidden until placed; none without the hook.
QWidget* makeItemMenuPreview(GalleryScreen& level, const VaultItem& item) {
  const auto& make = galleryCommandHooks().itemMenuPreview;
  if (!make || !level.window()) return nullptr;
  const QPointer<GalleryScreen> owner(&level);
  ItemMenuPreviewArgs args;
  args.vault = level.vault();
  args.reuse = level.thumbs().mediaReuse();
  args.item = item;
  // The card belongs to the window and can outlive the level, so both thumbnail callbacks go
  // through a QPointer and answer with no data once the level is gone.
  args.thumbnail = [owner](const QString& id, quint64 sizeBytes) {
    if (!owner) return engine::makeReadyFuture(std::optional<QByteArray>());
    return owner->thumbs().imgThumb(id, sizeBytes);
  };
  args.videoThumbnail = [owner](const QString& id) {
    if (!owner) return engine::makeReadyFuture(std::optional<QByteArray>());
    return owner->thumbs().videoThumb(id);
  };
  QWidget* preview = make(args);
  if (!preview) return nullptr;
  preview->setParent(level.window());
  preview->hide();
  return preview;
}

// Keeps the preview above (else below, else beside) the open menu as either
// changes size or place.
class MenuPreviewPlacer final : public QObject {
 public:
  // Being a child of the preview, the placer dies with it, so preview_ can be a plain pointer. The
  // window and the menu have lifetimes of their own and are held in QPointers.
  MenuPreviewPlacer(QWidget* preview, QWidget* window) : QObject(preview), preview_(preview), window_(window) {
    preview->installEventFilter(this);
    place();
  }
  bool eventFilter(QObject*, QEvent* event) override {
    // Placement is queued so that it runs after the event has been handled and reads the resulting
    // geometry, not the one before it.
    if (event->type() == QEvent::Resize || event->type() == QEvent::Move || event->type() == QEvent::LayoutRequest)
      QMetaObject::invokeMethod(
          this, [this] { place(); }, Qt::QueuedConnection);
    return false;
  }
  void place() {
    if (!window_) return;
    const QList<FrostedMenu*> menus = window_->findChildren<FrostedMenu*>();
    if (menus.isEmpty()) return;
    FrostedMenu* menu = menus.last();
    // The filter is installed on the first menu found. If that menu is destroyed, menu_ becomes
    // null and the next placement can watch another one.
    if (!menu_) {
      menu_ = menu;
      menu->installEventFilter(this);
    }
    const QRect menuRect(menu->mapTo(window_, QPoint(0, 0)), menu->size());
    const QRect rect = itemMenuPreviewRect(preview_->sizeHint(), menuRect, window_->rect());
    // Moving the card triggers the event filter again; leaving an unchanged rectangle alone lets
    // the sequence settle.
    if (preview_->geometry() != rect) preview_->setGeometry(rect);
    preview_->show();
    preview_->raise();
  }

 private:
  QWidget* preview_;
  QPointer<QWidget> window_;
  QPointer<FrostedMenu> menu_;
};

void followMenu(QWidget* preview, QWidget* window) {
  // Needs no deletion here, as the constructor makes the placer a child of the preview.
  auto* placer = new MenuPreviewPlacer(preview, window);
  // The menu's route lays itself out on its first frame.
  QMetaObject::invokeMethod(
      placer, [placer] { placer->place(); }, Qt::QueuedConnection);
}

}  // namespace

// Tries above, below, left and then right of the menu. In a window of 800 by 600, a 160 by 120
// card for a 200 by 250 menu at (100, 300) goes above, at y = 300 - 8 - 120 = 172. With the menu
// at y = 50 that would be negative, so the card goes below, at y = 308.
QRect itemMenuPreviewRect(QSize card, QRect menu, QRect window) {
  constexpr int kGap = 8;
  constexpr int kMargin = 8;
  // std::clamp needs a lower bound that does not exceed the upper one. For a card of 160 in a
  // window of 150 the right limit would be -18, so it is raised to the left margin of 8. The + 1
  // terms are there because QRect::right() and bottom() name the last pixel inside.
  const int maxX = std::max(window.left() + kMargin, window.right() + 1 - kMargin - card.width());
  const int x = std::clamp(menu.left(), window.left() + kMargin, maxX);
  if (menu.top() - kGap - card.height() >= window.top() + kMargin)
    return {QPoint(x, menu.top() - kGap - card.height()), card};
  if (menu.bottom() + 1 + kGap + card.height() <= window.bottom() + 1 - kMargin)
    return {QPoint(x, menu.bottom() + 1 + kGap), card};
  const int maxY = std::max(window.top() + kMargin, window.bottom() + 1 - kMargin - card.height());
  const int y = std::clamp(menu.top(), window.top() + kMargin, maxY);
  if (menu.left() - kGap - card.width() >= window.left() + kMargin)
    return {QPoint(menu.left() - kGap - card.width(), y), card};
  // The last choice is taken without a test for room.
  return {QPoint(menu.right() + 1 + kGap, y), card};
}

QCoro::Task<> GalleryItemMenu::runContextMenu(VaultItem item, QPoint globalPosition) {
  GalleryScreen& level = commands_.level();
  const engine::Guard guard(&level);
  if (!mounted() || !level.isVisible() || !canShowActionMenu(&level)) co_return;
  // The item must match what the level shows of hidden items.
  const bool hidden = effectivelyHidden(item);
  const HiddenVisibility visibility = level.state().hiddenVisibility;
  if ((visibility == HiddenVisibility::exclude && hidden) || (visibility == HiddenVisibility::only && !hidden))
    co_return;
  // Taken before the first wait. A later context menu or dismissMenu raises the counter, and the
  // comparison before showing then drops this menu.
  const int gen = ++menuGen_;
  GallerySelectionControl& selection = commands_.selection();
  if (level.mode() == GalleryMode::files) {
    selection.bumpClickSerial();
    selection.clearMacClick();
    // An open rename is finished first; a rename that stays open keeps the menu shut.
    if (const auto renaming = commands_.rename().renamingId()) {
      // Committing the rename can take time and change the list, so the level, the rename state
      // and the item's presence are checked again afterwards.
      const auto committing = commands_.rename().commitRename(*renaming, commands_.rename().nameBefore());
      co_await committing;
      if (!guard || !mounted() || commands_.rename().renamingId()) co_return;
      if (level.catalogIndexOf(item.id) < 0) co_return;
    }
    selection.model().newSelectionIntent();
    level.requestKeyboardFocus();
  }
  if (!mounted()) co_return;
  // A click outside the selection replaces it with this item, while a click inside keeps it. This
  // must precede itemActions, which reads the selection for its ids and captures its generation.
  if (!selection.model().selected().contains(item.id)) {
    selection.model().selectOne(item.id);
    level.rebuild();
  }
  const qsizetype count = selection.model().selected().size();
  const QString title = count >= 2 ? texts().selectedCount(count) : QString();
  const auto building = itemActions(item);
  const std::vector<VaultSheetAction> entries = co_await building;
  if (!guard || !mounted() || entries.empty() || gen != menuGen_) co_return;
  // The item's preview card sits over the window next to the menu while it is open.
  QPointer<QWidget> preview = makeItemMenuPreview(level, item);
  // The menu is opened before followMenu runs, because the placer looks for it among the window's
  // children.
  const auto shown = showFrostedMenuAt(&level, globalPosition, entries, 200, title);
  if (preview) followMenu(preview, level.window());
  co_await shown;
  // The window may have deleted the card already; the QPointer is then null and the delete has no
  // effect.
  delete preview.data();
}

void GalleryItemMenu::dismissMenu() {
  // Reaches a menu whose entries are still being collected: runContextMenu finds a different
  // number and does not show it.
  ++menuGen_;
  closeItemOverlay(commands_);
}

void GalleryItemMenu::openInWebEngine(const VaultItem& item) {
  GalleryScreen& level = commands_.level();
  const auto& open = galleryCommandHooks().openInWebEngine;
  if (!open || !galleryInteractive(level)) return;
  // The reader opens only if, after its question, the level still shows the
  // same vault and folder and still shows the item as it did.
  const QPointer<GalleryScreen> alive(&level);
  const std::shared_ptr<AppVault> vault = level.vault();
  const QString folder = level.parentId();
  // The hook may call this after openInWebEngine has returned, hence the captures by value.
  // Whether the item is hidden is judged by the captured copy, against the visibility the level
  // has at the time of the call.
  const auto stillCurrent = [alive, vault, folder, item] {
    if (!alive || !galleryInteractive(*alive) || alive->vault() != vault || alive->parentId() != folder) return false;
    const HiddenVisibility visibility = alive->state().hiddenVisibility;
    const bool hidden = effectivelyHidden(item);
    return !(visibility == HiddenVisibility::exclude && hidden) && !(visibility == HiddenVisibility::only && !hidden);
  };
  engine::spawn(
      &level,
      [](engine::Future<void> work) -> QCoro::Task<> { co_await work; }(open(&level, vault, item, stillCurrent)),
      QStringLiteral("gallery.openInWebEngine"));
}

engine::Future<void> GalleryItemMenu::shareSelected() { return engine::toFuture(runShareSelected(false, {})); }

engine::Future<void> GalleryItemMenu::shareSelectedChoice(QPoint globalAnchor) {
  return engine::toFuture(runShareSelected(true, globalAnchor));
}

// Resolves the selected ids to current items first and shares nothing if none remain. The anchor
// matters only for the choice menu; without that hook the plain share hook is used.
QCoro::Task<> GalleryItemMenu::runShareSelected(bool choose, QPoint globalAnchor) {
  GalleryScreen& level = commands_.level();
  const engine::Guard guard(&level);
  if (!mounted()) co_return;
  const std::function<bool()> test = captureSelectionMenuSource();
  const auto resolving = resolveSelectedItems(test);
  const std::vector<VaultItem> items = co_await resolving;
  if (!guard || !mounted() || items.empty()) co_return;
  const GalleryCommandHooks& hooks = galleryCommandHooks();
  if (choose && hooks.shareChoiceMenu) {
    const auto sharing = hooks.shareChoiceMenu(&level, items, globalAnchor, nullptr);
    co_await sharing;
  } else if (hooks.shareItems) {
    const auto sharing = hooks.shareItems(&level, items, nullptr);
    co_await sharing;
  }
}

engine::Future<std::vector<VaultItem>> GalleryItemMenu::resolveSelectedItems(std::function<bool()> stillValid) {
  return engine::toFuture(runResolveSelectedItems(std::move(stillValid)));
}

QCoro::Task<std::vector<VaultItem>> GalleryItemMenu::runResolveSelectedItems(std::function<bool()> stillValid) {
  GalleryScreen& level = commands_.level();
  const engine::Guard guard(&level);
  // A copy of the ids, since the selection can change during the read.
  const QStringList ids = commands_.selection().model().selected().toList();
  if (ids.isEmpty()) co_return std::vector<VaultItem>{};
  const auto reading = level.model().catalogItemsByIds(ids, stillValid);
  const QHash<QString, VaultItem> found = co_await reading;
  // The test is optional, and calling an empty std::function would throw. It is evaluated before
  // the selection is cleaned up below, because that step may itself change what the test compares.
  if (!guard || !mounted() || (stillValid && !stillValid())) co_return std::vector<VaultItem>{};
  QSet<QString> gone;
  for (const QString& id : ids)
    if (!found.contains(id)) gone.insert(id);
  // Ids that the catalog no longer knows are also taken out of the selection, so the level stops
  // counting them.
  if (!gone.isEmpty()) {
    commands_.selection().model().removeUnavailableSelection(gone);
    level.rebuild();
  }
  std::vector<VaultItem> items;
  if (level.usingPagedTimeline()) {
    for (const QString& id : ids)
      if (found.contains(id)) items.push_back(found.value(id));
    co_return orderVaultTimelineSelection(items, level.state().pagedQuery->useOriginTime());
  }
  // In display order, then what the level does not show, in selection order.
  QSet<QString> placed;
  // With c, a, b on display and b, x, a selected, where x is not shown, the result is a, b, x. The
  // placed set keeps the second loop from adding a and b again.
  for (const VaultItem& shown : *level.shownItems())
    if (found.contains(shown.id)) {
      items.push_back(found.value(shown.id));
      placed.insert(shown.id);
    }
  for (const QString& id : ids)
    if (found.contains(id) && !placed.contains(id)) items.push_back(found.value(id));
  co_return items;
}

}  // namespace orlimar
