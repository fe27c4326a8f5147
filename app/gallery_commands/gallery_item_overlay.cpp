/*
 * Decides how the menu of an item opens and wires up its commands. showItemMenu counts the ids the
 * menu would act on: fewer than two leads to showOverlay, which lays a barrier over the whole
 * window, while two or more lead to an action sheet. showOverlay takes its callbacks from
 * itemOverlayCommands and adds the close and ownership checks itself. Open overlays are kept in
 * one static map keyed by the address of the level's commands, and opening, closing and ownership
 * checks all go through it. Callbacks hold the level weakly, because they can run after it has
 * gone.
 */
#include "gallery_commands/gallery_item_overlay.h"

#include "engine/async/spawn.h"
#include "gallery/gallery_properties.h"
#include "gallery/gallery_screen.h"
#include "gallery/gallery_tiles.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_delete.h"
#include "gallery_commands/gallery_folders.h"
#include "gallery_commands/gallery_item_menu.h"
#include "gallery_commands/gallery_rename.h"
#include "gallery_commands/gallery_selection_control.h"
#include "l10n/texts.h"
#include "security/hidden_items.h"
#include "settings/settings.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/feedback/action_sheet.h"
#include "shell/kit/backdrop_blur.h"
#include "shell/kit/theme.h"
#include "vault/media_kinds.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <unordered_map>

namespace orlimar {

namespace {

// The barrier and the menu in the middle of the window.
class ItemMenuOverlay final : public QWidget {
 public:
  ItemMenuOverlay(QWidget* window, std::function<void()> close) : QWidget(window), close_(std::move(close)) {
    setObjectName(QStringLiteral("galleryItemMenuOverlay"));
    setAttribute(Qt::WA_NoMousePropagation);
    setGeometry(window->rect());
    // The overlay is a plain child of the window, so no layout resizes it; watching the window's
    // events is how it learns of a new size.
    window->installEventFilter(this);
    setAccessibleName(QCoreApplication::translate("QPlatformTheme", "Close"));
  }
  // content fills the barrier; the menu lays its preview and card out inside it.
  void setMenu(QWidget* content, ItemContextMenu* menu) {
    content_ = content;
    menu_ = menu;
    // Reparenting hands ownership to the overlay, so deleting the overlay later also destroys the
    // content and everything nested in it.
    content->setParent(this);
    place();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (P::frostedStyle()) paintBackdropBlur(p, this, rect(), 16);
    // The dimming goes over the blur, so it must be painted second. The alpha is 0.45 * 255 =
    // 114.75, cut to 114.
    p.fillRect(rect(), QColor(0, 0, 0, int(0.45 * 255)));
  }
  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    // A press beside the preview and the card closes the menu.
    const QPoint at = event->position().toPoint();
    for (QWidget* part : {menu_ ? menu_->card() : nullptr, menu_ ? menu_->preview() : nullptr})
      if (part && part->isVisible() && QRect(part->mapTo(this, QPoint(0, 0)), part->size()).contains(at)) return;
    if (close_) close_();
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
      setGeometry(parentWidget()->rect());
      place();
    }
    // Returning false lets the window still handle the resize itself.
    return false;
  }

 private:
  void place() {
    if (content_) content_->setGeometry(rect());
  }

  std::function<void()> close_;
  QPointer<QWidget> content_;
  QPointer<ItemContextMenu> menu_;
};

// The key is only compared, never dereferenced. The QPointer turns null if Qt destroys an overlay
// together with its window, so an entry can exist while its widget is gone; readers of the map
// have to allow for null.
std::unordered_map<const GalleryCommands*, QPointer<QWidget>>& openOverlays() {
  static std::unordered_map<const GalleryCommands*, QPointer<QWidget>> open;
  return open;
}

bool interactive(GalleryCommands& commands) { return commands.selection().interactive(); }

bool restrictsWeb(const GalleryScreen& level) {
  try {
    return SettingsScope::of(&level).restrictWebRendering();
  } catch (const std::logic_error&) {
    // A failed settings lookup counts as restricted, which keeps the web page entry on offer for
    // HTML items.
    return true;
  }
}

GalleryCommands* liveCommands(const QPointer<GalleryScreen>& level) {
  return level && !level->isDisposed() ? GalleryCommands::of(*level) : nullptr;
}

void spawnOn(GalleryScreen& level, engine::Future<void> work, const char* label) {
  // The future is passed as a parameter, not captured: parameters are moved into the coroutine
  // frame, while captures would die with the temporary lambda at the first suspension.
  engine::spawn(
      &level, [](engine::Future<void> w) -> QCoro::Task<> { co_await w; }(std::move(work)), QString::fromLatin1(label));
}

void showOverlay(GalleryCommands& commands, const VaultItem& item) {
  GalleryScreen& level = commands.level();
  // The earlier menu goes first, so it is closed even when the access check below refuses the new
  // one.
  closeItemOverlay(commands);
  const std::shared_ptr<HiddenMenuAccess> access = HiddenMenuAccess::capture(&level);
  if (!access || access->isLapsed() || !access->canDisplay()) {
    if (access) access->dispose();
    return;
  }
  QWidget* window = level.window();
  if (!window) return;
  const QPointer<GalleryScreen> self(&level);
  const GalleryCommands* key = &commands;
  // The closures below are needed before the barrier exists, so they share this slot, which is
  // filled once the barrier has been created. Comparing it with the map entry tells each menu
  // whether it is still the open one.
  auto overlay = std::make_shared<QPointer<QWidget>>();
  // Closes this menu only: a newer one is never closed by an older one.
  const std::function<void()> closeOwned = [key, overlay, access] {
    auto& open = openOverlays();
    const auto it = open.find(key);
    if (it == open.end() || it->second != *overlay) return;
    QWidget* shown = it->second.data();
    // Erasing before the rest makes a second call find no entry and return. The widget is deleted
    // later, not at once, because this can run inside its own mouse handler.
    open.erase(it);
    access->dispose();
    if (shown) shown->deleteLater();
  };
  const std::function<bool()> stillCurrent = [self, key, overlay, access] {
    const auto& open = openOverlays();
    const auto it = open.find(key);
    GalleryCommands* c = liveCommands(self);
    return c && it != open.end() && it->second == *overlay && !access->isLapsed() && access->canDisplay() &&
           interactive(*c);
  };
  ItemMenuCommands menuCommands = itemOverlayCommands(commands, item);
  menuCommands.close = closeOwned;
  menuCommands.owns = stillCurrent;

  auto* barrier = new ItemMenuOverlay(window, closeOwned);
  *overlay = barrier;
  openOverlays()[key] = barrier;
  QWidget* preview = nullptr;
  if (const auto& make = galleryCommandHooks().itemMenuPreview) {
    ItemMenuPreviewArgs args;
    args.vault = level.vault();
    args.reuse = level.thumbs().mediaReuse();
    args.item = item;
    // The preview may ask for a thumbnail after the level is gone; it then gets a finished future
    // with no data.
    args.thumbnail = [self](const QString& id, quint64 sizeBytes) {
      if (!self) return engine::makeReadyFuture(std::optional<QByteArray>());
      return self->thumbs().imgThumb(id, sizeBytes);
    };
    args.videoThumbnail = [self](const QString& id) {
      if (!self) return engine::makeReadyFuture(std::optional<QByteArray>());
      return self->thumbs().videoThumb(id);
    };
    preview = make(args);
  }
  auto* menu = new ItemContextMenu(item, displayName(item), preview, std::move(menuCommands));
  auto* boundary = new HiddenMenuBoundary(access, menu, closeOwned);
  auto* scope = new VaultEscapeScope(boundary, closeOwned);
  // The escape scope is the outermost layer and holds the boundary, which holds the menu. The
  // barrier sizes the scope but needs the menu itself to test presses against its card and
  // preview.
  barrier->setMenu(scope, menu);
  barrier->show();
  barrier->raise();
  menu->setFocus(Qt::PopupFocusReason);
  // The focus chain is a ring through the window's widgets, so the next one may lie outside the
  // menu. Only a descendant takes the focus; otherwise it stays on the menu.
  if (QWidget* first = menu->nextInFocusChain(); first && menu->isAncestorOf(first)) first->setFocus();
}

}  // namespace

// Decides what to offer when the menu is built, yet each hook is looked up again when its command
// runs, since it may have been cleared in between. The close and owns members stay unset here.
ItemMenuCommands itemOverlayCommands(GalleryCommands& commands, const VaultItem& item) {
  GalleryScreen& level = commands.level();
  const QPointer<GalleryScreen> self(&level);
  const GalleryCommandHooks& hooks = galleryCommandHooks();
  ItemMenuCommands out;
  const bool sharing = hooks.shareBusy && hooks.shareBusy(level.model());
  if (hooks.shareItems && !sharing) {
    out.share = [self, item] {
      const auto& share = galleryCommandHooks().shareItems;
      if (liveCommands(self) && share) spawnOn(*self, share(self, {item}, nullptr), "gallery.share");
    };
    if (hooks.shareChoiceMenu)
      out.shareAt = [self, item](QPoint global) {
        const auto& choose = galleryCommandHooks().shareChoiceMenu;
        if (liveCommands(self) && choose) spawnOn(*self, choose(self, {item}, global, nullptr), "gallery.shareChoice");
      };
  }
  if (hooks.moveTo)
    out.move = [self, id = item.id] {
      const auto& moveTo = galleryCommandHooks().moveTo;
      if (liveCommands(self) && moveTo) spawnOn(*self, moveTo(self->model(), {id}), "gallery.move");
    };
  out.remove = [self, id = item.id] {
    if (GalleryCommands* c = liveCommands(self)) spawnOn(*self, c->deletes().softDelete({id}), "gallery.delete");
  };
  if (hooks.clipCopyOrCut)
    out.copy = [self, id = item.id] {
      const auto& clip = galleryCommandHooks().clipCopyOrCut;
      if (liveCommands(self) && clip) clip(self->model(), {id}, false);
    };
  out.duplicate = [self, item] {
    if (GalleryCommands* c = liveCommands(self)) spawnOn(*self, c->folders().duplicate(item), "gallery.duplicate");
  };
  out.rename = [self, item] {
    if (GalleryCommands* c = liveCommands(self)) c->rename().renameItem(item);
  };
  if (!item.isFolder && isHtmlFileName(item.name) && restrictsWeb(level) && hooks.openInWebEngine)
    out.openAsWebPage = [self, item] {
      if (GalleryCommands* c = liveCommands(self)) c->itemMenu().openInWebEngine(item);
    };
  const bool hidden = item.hidden.value_or(false);
  const bool ownMark = item.hiddenMark.value_or(false);
  // An item hidden without a mark of its own gets no toggle. With hidden and hiddenMark both true,
  // hide is false and the command unhides; with hidden unset, hide is true.
  if (!hidden || ownMark)
    out.hideToggle = [self, id = item.id, hide = !hidden] {
      if (GalleryCommands* c = liveCommands(self)) spawnOn(*self, c->itemMenu().hideItems({id}, hide), "gallery.hide");
    };
  out.properties = [self, item] {
    if (self) showItemProperties(self, item);
  };
  return out;
}

engine::Future<void> showItemMenu(GalleryCommands& commands, const VaultItem& item) {
  GalleryScreen& level = commands.level();
  if (!interactive(commands) || !hiddenItemMatchesVisibility(item, level.state().hiddenVisibility))
    return engine::makeReadyFuture();
  const QStringList targets = commands.itemMenu().menuIds(item);
  // With three of four rows selected, the fourth row yields one id and opens the overlay, while a
  // selected row yields three and opens the sheet.
  if (targets.size() < 2) {
    showOverlay(commands, item);
    return engine::makeReadyFuture();
  }
  const QPointer<GalleryScreen> self(&level);
  return engine::toFuture([](QPointer<GalleryScreen> self, VaultItem item, qsizetype count) -> QCoro::Task<> {
    GalleryCommands* c = liveCommands(self);
    if (!c) co_return;
    const auto building = c->itemMenu().itemActions(item);
    const std::vector<VaultSheetAction> entries = co_await building;
    // The level may have been disposed while the entries were being built, so it is checked again
    // before it is used as the sheet's parent.
    if (!liveCommands(self) || entries.empty()) co_return;
    const auto shown = showVaultActionSheet(self, entries, {.title = texts().selectedCount(int(count))});
    co_await shown;
  }(self, item, targets.size()));
}

QWidget* openItemOverlay(const GalleryCommands& commands) {
  const auto& open = openOverlays();
  const auto it = open.find(&commands);
  return it == open.end() ? nullptr : it->second.data();
}

void closeItemOverlay(const GalleryCommands& commands) {
  auto& open = openOverlays();
  const auto it = open.find(&commands);
  if (it == open.end()) return;
  QWidget* shown = it->second.data();
  open.erase(it);
  if (shown) shown->deleteLater();
}

}  // namespace orlimar
