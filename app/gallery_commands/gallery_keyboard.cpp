/*
 * Turns key presses and a horizontal touch swipe on a gallery level into selection, opening,
 * renaming, deleting, search and scrolling. An event filter passes each key to a lookup that tries
 * character keys first and then a binding table built for that key. Arrow and page keys become a
 * function from current index to target index, applied at once to loaded items or through a
 * coroutine on the paged timeline. A selection counter and a lifetime token tell late work that a
 * newer move, or the end of the keyboard object, has overtaken it.
 */
#include "gallery_commands/gallery_keyboard.h"

#include "gallery/gallery_grid.h"
#include "gallery/gallery_list.h"
#include "gallery/gallery_properties.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_delete.h"
#include "gallery_commands/gallery_folders.h"
#include "engine/async/spawn.h"
#include "gallery_commands/gallery_open.h"
#include "gallery_commands/gallery_rename.h"
#include "gallery_commands/gallery_search.h"
#include "gallery_commands/gallery_selection_control.h"
#include "engine/ui/motion.h"
#include "l10n/app_localizations.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/action_shortcut.h"
#include "vault/paged_catalog.h"
#include "vault/vault_errors.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QTouchEvent>
#include <QObject>
#include <QPointer>
#include <QScrollBar>
#include <QVariantAnimation>

#include <algorithm>
#include <exception>

namespace orlimar {

namespace {

// Needs a count of at least 1, because std::clamp with an upper bound of -1 is undefined. Both
// move paths return on an empty level before they get here.
qint64 clampKeyTarget(qint64 index, qint64 count) { return std::clamp<qint64>(index, 0, count - 1); }

// The index of an id on the query: from the loaded pages without a native call, else asked of
// the catalog; an id the catalog does not know is −1.
engine::Future<qint64> keyMoveIndexOf(const std::shared_ptr<PagedCatalogQuery>& query, const QString& id) {
  // A loaded id gives a finished future, which lets the timeline move skip its waiting state.
  if (const auto loaded = query->loadedIndexOf(id)) return engine::makeReadyFuture(*loaded);
  // The lambda captures nothing and takes its inputs by value, so the coroutine frame owns them.
  // Captures would die with the lambda object while the lookup is still suspended.
  auto ask = [](std::shared_ptr<PagedCatalogQuery> query, QString id) -> QCoro::Task<qint64> {
    auto asking = query->indexOf(id);
    const std::optional<qint64> index = co_await asking;
    co_return index.value_or(-1);
  };
  return engine::toFuture(ask(query, id));
}

// The target of a movement once the current index is known.
engine::Future<qint64> keyMoveTarget(engine::Future<qint64> current, GalleryKeyboard::Movement movement, qint64 count) {
  // With a known index the target is worked out on the spot; a pending or failed one goes through
  // the coroutine below. Either way the result is clamped, so a movement may return an index
  // outside the list.
  if (current.isFinished() && !current.hasError())
    return engine::makeReadyFuture(clampKeyTarget(movement(current.result(), count), count));
  auto apply = [](engine::Future<qint64> current, GalleryKeyboard::Movement movement,
                  qint64 count) -> QCoro::Task<qint64> {
    const qint64 from = co_await current;
    co_return clampKeyTarget(movement(from, count), count);
  };
  return engine::toFuture(apply(std::move(current), std::move(movement), count));
}

// Collects the ids from one index to another, both included. It takes the run of already loaded
// items first and reads the rest page by page. The query is held by reference, so the caller has
// to keep it alive until the task ends.
QCoro::Task<SelectionIdSet> readKeyMoveRange(PagedCatalogQuery& query, qint64 from, qint64 to,
                                             std::function<bool()> isCurrent, std::function<void(double)> progress) {
  const qint64 lo = std::min(from, to);
  const qint64 hi = std::max(from, to);
  const qint64 wanted = hi - lo + 1;
  // Shared, because the progress and page callbacks write to or read the same set while this
  // coroutine is suspended.
  auto ids = std::make_shared<SelectionIdSet>();
  ids->reserve(wanted);
  qint64 i = lo;
  for (; i <= hi; ++i) {
    const std::optional<VaultItem> item = query.peek(i);
    // Stops at the first gap, even if later items are loaded. For the range 10 to 14 with 10 and
    // 11 loaded, i stays at 12, the visit covers 12 to 14 and progress starts at 2/5, or 0.4.
    if (!item) break;
    ids->insert(item->id);
  }
  if (i <= hi) {
    const auto report = [progress, ids, wanted] {
      if (progress) progress(std::clamp(double(ids->size()) / double(wanted), 0.0, 1.0));
    };
    report();
    auto visiting = query.visitRange(
        i, hi,
        [ids, report](const VaultItemList& items) {
          for (const VaultItem& item : *items) ids->insert(item.id);
          report();
          return engine::makeReadyFuture();
        },
        isCurrent);
    co_await visiting;
  }
  // An overtaken read returns what it has without an error, so this test must come before the size
  // check. The caller has to test ownership again before it uses the set.
  if (isCurrent && !isCurrent()) co_return std::move(*ids);
  // The set must hold one distinct id per index. A missing or repeated item leaves it short, and
  // failing here keeps a partial range from being committed as the selection.
  if (ids->size() != wanted) throw VaultStateError(QStringLiteral("Incomplete timeline selection"));
  co_return std::move(*ids);
}

}  // namespace

// Moves one row up or down while keeping the column, crossing into the next group where needed.
// Groups must be sorted by start. With 4 columns, 12 items and groups starting at 0 and 6 without
// padding, Down from 5 (column 1) lands on 7, and Up from 7 lands on 5.
qint64 galleryGridRowMove(qint64 i, qint64 count, int columns, int dy, const std::vector<GallerySection>& groups,
                          bool grouped, GalleryLeadPad lead) {
  const qint64 c = std::max(columns, 1);
  const std::vector<GallerySection> whole = {{0, count, 0}};
  const std::vector<GallerySection>& g = groups.empty() ? whole : groups;
  const qint64 groupCount = qint64(g.size());
  if (i < 0 || groupCount == 0) return 0;
  const auto start = [&](qint64 k) { return g[std::size_t(k)].start; };
  const auto end = [&](qint64 k) { return k + 1 < groupCount ? start(k + 1) : count; };
  // The slot of a group's first row, counting the empty lead cells before its first item, so it
  // can lie below the group's start. With 4 columns and a lead of 2, an ungrouped grid starts at
  // slot -2, and item 1 is therefore in column 3.
  const auto firstSlot = [&](qint64 k) {
    const bool padded = !grouped || (start(k) <= lead.index && lead.index < end(k));
    return padded ? start(k) - (std::max<qint64>(lead.count, 0) % c) : start(k);
  };
  // The last group whose start is at or before i.
  const auto after =
      std::upper_bound(g.begin(), g.end(), i, [](qint64 index, const GallerySection& s) { return index < s.start; });
  // upper_bound gives the first group that starts after i, so the one before it holds i. The max
  // keeps an index ahead of the first group in group 0.
  qint64 k = std::max<qint64>(qint64(after - g.begin()) - 1, 0);
  const qint64 first = firstSlot(k);
  // The second modulo keeps the column from going negative, since % in C++ takes the sign of the
  // left operand.
  const qint64 column = (((i - first) % c) + c) % c;
  qint64 rowStart = i - column + dy * c;
  // The wanted row lies outside this group, so the move goes to the neighbouring group: its first
  // row going down, its last row going up. Past the first or last group the index stays where it
  // was.
  if (!(first <= rowStart && rowStart < end(k))) {
    k += dy;
    if (k < 0 || k >= groupCount) return i;
    rowStart = firstSlot(k);
    // Steps from the first row to the row that holds the group's last item. For items 0 to 5 in 4
    // columns this adds 4 * (5 / 4), so the row starts at 4.
    if (dy < 0) rowStart += c * ((end(k) - 1 - rowStart) / c);
  }
  // Limits the result to real items of the row, leaving out lead padding and the empty end of a
  // short row. With 10 ungrouped items in 4 columns and no padding, Down from 7 aims at 11 and
  // lands on 9.
  const qint64 low = std::max(rowStart, start(k));
  const qint64 high = std::min(rowStart + c, end(k)) - 1;
  return std::clamp(rowStart + column, low, std::max(low, high));
}

// The two ends may come in either order. The query must outlive the returned future, which works
// on it by reference.
engine::Future<SelectionIdSet> readSelectionRange(PagedCatalogQuery& query, qint64 from, qint64 to,
                                                  std::function<bool()> isCurrent,
                                                  std::function<void(double progress)> progress) {
  return engine::toFuture(readKeyMoveRange(query, from, to, std::move(isCurrent), std::move(progress)));
}

// ---- The filter on the level's content and on the level ----------------------------------------------------

class GalleryKeyboard::KeyFilter final : public QObject {
 public:
  explicit KeyFilter(GalleryKeyboard& keyboard) : keyboard_(keyboard) {}

  // One filter serves the grid, the list and the level, so the same key can arrive twice as it
  // bubbles up. Returning true ends its delivery.
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride) return false;
    GalleryScreen& level = keyboard_.commands_.level();
    if (level.isDisposed()) return false;
    QWidget* body = level.currentBody();
    const bool contentFocused = body && body->hasFocus();
    // A key the grid or the list passed on reaches the level too: it was answered there already.
    const bool filteredBody = body == level.grid() || body == level.list();
    if (watched == &level && contentFocused && filteredBody) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Qt sends ShortcutOverride before it tries shortcuts. Accepting it makes the key arrive as a
    // normal KeyPress, so nothing may be carried out at this stage.
    if (type == QEvent::ShortcutOverride) {
      if (!keyboard_.wantsKey(*key, contentFocused)) return false;
      event->accept();
      return true;
    }
    if (keyboard_.handleKey(*key, contentFocused)) {
      event->accept();  // a key that bubbled up from a child stops here
      return true;
    }
    // While a rename runs, what its field leaves alone must not scroll the grid or the list.
    return watched != &level && !contentFocused && keyboard_.renaming();
  }

 private:
  GalleryKeyboard& keyboard_;
};

// The horizontal swipe that closes the search while it is open: one finger
// moved right by more than a quarter of the window, or flicked right faster
// than 240 px/s. It only watches: the touches reach the content as before.
class GalleryKeyboard::SearchSwipe final : public QObject {
 public:
  static constexpr double kFlickSpeed = 240;  // px/s

  explicit SearchSwipe(GalleryKeyboard& keyboard) : keyboard_(keyboard) {}

  bool eventFilter(QObject*, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::TouchBegin && type != QEvent::TouchUpdate && type != QEvent::TouchEnd &&
        type != QEvent::TouchCancel)
      return false;
    GalleryScreen& level = keyboard_.commands_.level();
    const auto& points = static_cast<QTouchEvent*>(event)->points();
    // A second finger, a cancelled touch or the end of the search drops the gesture. Tracking
    // resumes only with a new TouchBegin, so lifting the extra finger does not revive it.
    if (level.isDisposed() || !keyboard_.commands_.search().searching() || points.size() != 1 ||
        type == QEvent::TouchCancel) {
      tracking_ = false;
      return false;
    }
    const double x = points.front().globalPosition().x();
    const std::chrono::milliseconds now = level.clock().now();
    if (type == QEvent::TouchBegin) {
      tracking_ = true;
      dx_ = 0;
      velocity_ = 0;
      lastX_ = x;
      lastAt_ = now;
      return false;
    }
    if (!tracking_) return false;
    const double step = x - lastX_;
    dx_ += step;
    // Speed of the latest step alone: 12 px in 16 ms is 750 px/s. Two events with the same time
    // keep the earlier speed, which also avoids a division by zero.
    if (now > lastAt_) velocity_ = step * 1000.0 / double((now - lastAt_).count());
    lastX_ = x;
    lastAt_ = now;
    if (type == QEvent::TouchEnd) {
      tracking_ = false;
      const double width = level.window() ? level.window()->width() : level.width();
      // A flick needs no minimum distance, while a slow drag needs a quarter of the width and must
      // not be moving back left at the end. In a 400 px window, 120 px ending at speed 0 closes
      // the search, and the same drag ending at -50 px/s does not.
      if (velocity_ > kFlickSpeed || (dx_ > width / 4 && velocity_ >= 0))
        keyboard_.commands_.search().exitSearchAnimated();
    }
    return false;
  }

 private:
  GalleryKeyboard& keyboard_;
  bool tracking_ = false;
  double dx_ = 0;
  double velocity_ = 0;
  double lastX_ = 0;
  std::chrono::milliseconds lastAt_{0};
};

// A key combination and what it does. The action runs later than the table is built, so it has to
// look up the selection and the shown items itself.
struct GalleryKeyboard::Binding {
  SingleActivator activator;
  std::function<void()> action;
};

// ---- Set-up ------------------------------------------------------------------------------------------------

GalleryKeyboard::GalleryKeyboard(GalleryCommands& commands)
    : commands_(commands),
      filter_(std::make_unique<KeyFilter>(*this)),
      swipe_(std::make_unique<SearchSwipe>(*this)),
      typeAheadReset_(kTypeAheadReset, commands.level().clock()) {
  GalleryScreen& level = commands_.level();
  for (QObject* watched :
       {static_cast<QObject*>(level.grid()), static_cast<QObject*>(level.list()), static_cast<QObject*>(&level)})
    if (watched) watched->installEventFilter(filter_.get());
  // A scroll area receives touches on its viewport, so the swipe filter goes there, whereas the
  // key filter sits on the widgets that hold the focus.
  for (QAbstractScrollArea* content :
       {static_cast<QAbstractScrollArea*>(level.grid()), static_cast<QAbstractScrollArea*>(level.list())})
    if (content) content->viewport()->installEventFilter(swipe_.get());
}

// The pending reset calls back into this object to clear the typed text, so it must not fire after
// destruction.
GalleryKeyboard::~GalleryKeyboard() { typeAheadReset_.cancel(); }

bool GalleryKeyboard::interactive() const {
  const GalleryScreen& level = commands_.level();
  return !level.isDisposed() && level.isVisible() && sourceAcceptsInput(&level);
}

bool GalleryKeyboard::renaming() const { return commands_.rename().renamingId().has_value(); }

// ---- The key map -------------------------------------------------------------------------------------------

std::vector<GalleryKeyboard::Binding> GalleryKeyboard::bindings() const {
  // The table is rebuilt for each lookup, so the mode, the hooks and a running rename are read as
  // they are at that moment. The lookup takes the first binding that accepts the key, so order
  // matters if two overlap. The cast is needed because the actions change state.
  auto* self = const_cast<GalleryKeyboard*>(this);
  GalleryCommands& commands = commands_;
  const auto key = [](Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool repeats = true) {
    return SingleActivator{k, modifiers, repeats};
  };
  std::vector<Binding> out;
  // Escape is the only key of the level while a rename runs (the rename field has the rest).
  out.push_back({key(Qt::Key_Escape), [self] {
                   GalleryScreen& level = self->commands_.level();
                   QWidget* body = level.currentBody();
                   self->cancelFromKeyboard(body && body->hasFocus());
                 }});
  if (renaming()) return out;

  out.push_back({key(Qt::Key_A, Qt::ControlModifier), [&commands] { commands.selection().selectAll(); }});
  // The hook is tested here to decide whether the keys are bound at all, and again inside the
  // action, which reads the global hook afresh when it runs.
  if (galleryCommandHooks().clipCopyOrCut) {
    for (const auto& [shortcut, cut] : {std::pair(&macCopyShortcut(), false), std::pair(&macCutShortcut(), true)}) {
      out.push_back({shortcut->activator, [&commands, cut = cut] {
                       // The model may hold the copy or cut back, in which case the clipboard is
                       // left alone even if there are target ids.
                       if (commands.selection().model().holdBackClipboard(cut)) return;
                       const QStringList ids = commands.selection().model().keyboardTargetIds();
                       if (ids.isEmpty()) return;
                       if (auto& clip = galleryCommandHooks().clipCopyOrCut) clip(commands.level().model(), ids, cut);
                     }});
    }
  }
  if (galleryCommandHooks().paste)
    out.push_back({macPasteShortcut().activator, [&commands] {
                     if (auto& paste = galleryCommandHooks().paste) paste(commands.level().model());
                   }});
  // With an undo hook, Ctrl+Z and Ctrl+Shift+Z go to the hooks. Without one, Ctrl+Z falls back to
  // taking back a held soft delete, and there is no redo key.
  if (galleryCommandHooks().undo) {
    out.push_back({key(Qt::Key_Z, Qt::ControlModifier), [&commands] {
                     if (auto& undo = galleryCommandHooks().undo) undo(commands.level().model());
                   }});
    out.push_back({key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier), [&commands] {
                     if (auto& redo = galleryCommandHooks().redo) redo(commands.level().model());
                   }});
  } else {
    out.push_back({key(Qt::Key_Z, Qt::ControlModifier), [self] { self->undoSoftDelete(); }});
  }
  out.push_back({key(Qt::Key_F, Qt::ControlModifier), [&commands] { commands.search().enterSearch(); }});
  // Bound without auto-repeat, so holding the keys down does not open the item again and again.
  out.push_back({key(Qt::Key_Down, Qt::ControlModifier, false), [self] { self->openFocus(); }});
  // In files mode opening and deleting use their own shortcuts, because plain Enter is taken
  // earlier as rename by contentKeyAction. Other modes bind the plain Enter and Delete keys below.
  if (commands_.level().mode() == GalleryMode::files) {
    out.push_back({macDeleteShortcut().activator, [self] { self->deleteShortcut(); }});
    out.push_back({macOpenShortcut().activator, [self] { self->openFocus(); }});
    out.push_back({macInfoShortcut().activator, [self] { self->showFocusedProperties(); }});
    // The create menu shows this key beside New folder.
    out.push_back(
        {macNewFolderShortcut().activator, [&commands] {
           // The small coroutine turns the future into a task that spawn can run. It takes the
           // future as a parameter, so its frame keeps it after this action has returned.
           engine::spawn(
               &commands.level(),
               [](engine::Future<void> work) -> QCoro::Task<> { co_await work; }(commands.folders().newFolder()),
               QStringLiteral("gallery.newFolder"));
         }});
  } else {
    for (Qt::Key k : {Qt::Key_Delete, Qt::Key_Backspace}) out.push_back({key(k), [self] { self->deleteShortcut(); }});
    for (Qt::Key k : {Qt::Key_Return, Qt::Key_Enter}) out.push_back({key(k), [self] { self->openFocus(); }});
  }
  out.push_back({key(Qt::Key_Space), [self] { self->openFocus(); }});
  out.push_back({key(Qt::Key_F2), [self] { self->renameFocus(); }});
  for (const SingleActivator& menuKey : {key(Qt::Key_Menu), key(Qt::Key_F10, Qt::ShiftModifier)})
    out.push_back({menuKey, [&commands] {
                     QWidget* body = commands.level().currentBody();
                     QWidget* at = body ? body : &commands.level();
                     commands.keyboardMenu(at->mapToGlobal(at->rect().center()));
                   }});
  struct Arrow {
    Qt::Key key;
    int dx, dy;
  };
  for (const Arrow& arrow :
       {Arrow{Qt::Key_Left, -1, 0}, Arrow{Qt::Key_Right, 1, 0}, Arrow{Qt::Key_Up, 0, -1}, Arrow{Qt::Key_Down, 0, 1}}) {
    for (bool extend : {false, true})
      out.push_back({key(arrow.key, extend ? Qt::ShiftModifier : Qt::NoModifier),
                     [self, arrow, extend] { self->moveFocus(arrow.dx, arrow.dy, extend); }});
  }
  // The step codes the kind of move for pageMove: -2 and 2 go to the first and last item, -1 and 1
  // go one page back or forward.
  struct Page {
    Qt::Key key;
    int step;
  };
  for (const Page& page :
       {Page{Qt::Key_Home, -2}, Page{Qt::Key_End, 2}, Page{Qt::Key_PageUp, -1}, Page{Qt::Key_PageDown, 1}}) {
    for (bool extend : {false, true})
      out.push_back({key(page.key, extend ? Qt::ShiftModifier : Qt::NoModifier),
                     [self, page, extend] { self->pageMove(page.step, extend); }});
  }
  return out;
}

// Handles the keys that belong to the focused content: Enter as rename in files mode, and
// printable characters for type-ahead. An empty function means the key is not taken here and the
// binding table gets its turn. Auto-repeated keys and those with Ctrl, Meta or Alt are left to the
// table too.
std::function<void()> GalleryKeyboard::contentKeyAction(const QKeyEvent& event) {
  if (event.type() != QEvent::KeyPress || event.isAutoRepeat() || renaming()) return {};
  const Qt::KeyboardModifiers held = event.modifiers();
  if (held & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier)) return {};
  const bool enter = event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
  if (commands_.level().mode() == GalleryMode::files && !(held & Qt::ShiftModifier) && enter)
    return canRenameFocus() ? std::function<void()>([this] { renameFocus(); }) : std::function<void()>();
  const QString text = event.text();
  // Space is left out so that its binding can open the focused item instead of adding a blank to
  // the typed text.
  if (text.isEmpty() || text == QStringLiteral(" ")) return {};
  const char16_t first = text.at(0).unicode();
  // Some keys carry control characters as text, such as 27 for Escape and 127 for Delete. These
  // must reach the bindings rather than start a name search.
  if (first < 32 || first == 127) return {};
  return [this, text] { typeJump(text); };
}

// Finds the action without running it, so that wantsKey and handleKey decide by the same rules.
std::function<void()> GalleryKeyboard::actionFor(const QKeyEvent& event, bool contentFocused) {
  if (commands_.level().isDisposed()) return {};
  // The content sees each key first; what it leaves goes to the bindings.
  if (contentFocused) {
    if (auto action = contentKeyAction(event)) return action;
  }
  for (Binding& binding : bindings()) {
    if (!binding.activator.accepts(event)) continue;
    // A matching key on a level that is hidden or takes no input yields nothing, and the search
    // does not go on to later bindings.
    if (!interactive()) return {};
    const bool searchKey = event.key() == Qt::Key_F && (event.modifiers() & Qt::ControlModifier);
    // While the focus is elsewhere, such as in a text field, just Escape and Ctrl+F act on the
    // level. Without this, arrows, Space or Delete typed in a field would move or delete gallery
    // items.
    if (!contentFocused && event.key() != Qt::Key_Escape && !searchKey) return {};
    return std::move(binding.action);
  }
  return {};
}

bool GalleryKeyboard::wantsKey(const QKeyEvent& event, bool contentFocused) {
  // The override event is rebuilt as a KeyPress because contentKeyAction refuses other types. With
  // the original event, type-ahead characters would never be claimed.
  const QKeyEvent press(QEvent::KeyPress, event.key(), event.modifiers(), event.text(), event.isAutoRepeat());
  return static_cast<bool>(actionFor(press, contentFocused));
}

// True means a binding was found, even if its action then has nothing to act on, so the key still
// goes no further.
bool GalleryKeyboard::handleKey(const QKeyEvent& event, bool contentFocused) {
  std::function<void()> action = actionFor(event, contentFocused);
  if (!action) return false;
  action();
  return true;
}

// ---- The keyboard commands ---------------------------------------------------------------------------------

std::optional<qint64> GalleryKeyboard::firstVisibleIndex() const {
  const GalleryScreen& level = commands_.level();
  QWidget* body = level.currentBody();
  if (body == level.list()) {
    // Prefers the first row whose top edge is in view. With rows 5 to 9 visible and row 5 cut off
    // at the top, the result is 6. If each visible row starts above the edge, the first one is
    // used.
    const auto range = level.list()->visibleRange();
    if (!range) return std::nullopt;
    for (qint64 i = range->first; i <= range->second; ++i)
      if (level.list()->rowRect(i).top() >= 0) return i;
    return range->first;
  }
  if (body != level.grid()) return std::nullopt;
  const auto range = level.grid()->visibleRange();
  if (!range) return std::nullopt;
  for (qint64 i = range->first; i <= range->second; ++i) {
    const auto tile = level.grid()->itemViewportRect(i);
    if (tile && tile->top() >= 0) return i;
  }
  return range->first;
}

void GalleryKeyboard::openFocus() {
  GalleryScreen& level = commands_.level();
  const VaultItemList shown = level.state().shownItems;
  if (!shown) return;
  if (const auto item = commands_.selection().model().focusOrSelected(*shown)) commands_.open().openItem(*item);
}

bool GalleryKeyboard::canRenameFocus() const {
  const GalleryScreen& level = commands_.level();
  const LevelSelection& model = commands_.selection().model();
  // In files mode a rename needs a single target, so a multiple selection refuses it. Elsewhere
  // the focused or selected item is used whatever the size of the selection.
  if (level.mode() == GalleryMode::files && model.selected().size() > 1) return false;
  const VaultItemList shown = level.state().shownItems;
  return shown && model.focusOrSelected(*shown).has_value();
}

bool GalleryKeyboard::renameFocus() {
  // This check also guarantees that the list and the optional item dereferenced below exist.
  if (!canRenameFocus()) return false;
  const VaultItemList shown = commands_.level().state().shownItems;
  commands_.rename().renameItem(*commands_.selection().model().focusOrSelected(*shown));
  return true;
}

void GalleryKeyboard::showFocusedProperties() {
  GalleryScreen& level = commands_.level();
  const LevelSelection& model = commands_.selection().model();
  const VaultItemList shown = level.state().shownItems;
  if (!shown || model.selected().size() > 1) return;
  if (const auto item = model.focusOrSelected(*shown)) showItemProperties(&level, *item);
}

bool GalleryKeyboard::showFocusedMenu() {
  GalleryScreen& level = commands_.level();
  QWidget* body = level.currentBody();
  const VaultItemList shown = level.state().shownItems;
  if (!body || !shown) return false;
  QAbstractScrollArea* area = body == level.list()   ? static_cast<QAbstractScrollArea*>(level.list())
                              : body == level.grid() ? static_cast<QAbstractScrollArea*>(level.grid())
                                                     : nullptr;
  if (!area) return false;
  const QRect port = area->viewport()->rect();
  const auto item = commands_.selection().model().focusOrSelected(*shown);
  if (!item) return false;
  // The middle of the item's tile or row, kept inside the shown part.
  const qint64 index = level.catalogIndexOf(item->id);
  std::optional<QRectF> cell;
  // The index is in the catalog and may belong to an item without a visible cell. If no cell is
  // found, the menu opens at the middle of the viewport.
  if (index >= 0)
    cell = area == level.list() ? std::optional(level.list()->rowRect(index)) : level.grid()->itemViewportRect(index);
  QPoint anchor = cell ? cell->center().toPoint() : port.center();
  // A cell scrolled partly out of view could have its centre outside. In a viewport 600 px high, a
  // centre at y = 640 is moved to 599.
  anchor.setX(std::clamp(anchor.x(), port.left(), port.right()));
  anchor.setY(std::clamp(anchor.y(), port.top(), port.bottom()));
  commands_.showItemMenu(*item, area->viewport()->mapToGlobal(anchor));
  return true;
}

void GalleryKeyboard::deleteShortcut() {
  const QStringList ids = commands_.selection().model().keyboardTargetIds();
  if (!ids.isEmpty()) commands_.deletes().softDelete(ids);
}

void GalleryKeyboard::undoSoftDelete() { (void)commands_.level().model().undoHeldSoftDelete(); }

// Undoes one layer per press, in this order: a running rename, then the selection, then the
// search. An earlier layer returns at once, so a single Escape does not close several.
void GalleryKeyboard::cancelFromKeyboard(bool contentFocused) {
  if (!interactive()) return;
  GallerySelectionControl& selection = commands_.selection();
  const LevelSelection& model = selection.model();
  if (renaming()) {
    commands_.rename().cancelRename();
    return;
  }
  // During a search, Escape in the results clears the selection and hands the focus back to the
  // search field. The search itself stays open, and a later press from the field can close it.
  if (commands_.level().state().searching && (contentFocused || model.selectionToolbarActive())) {
    selection.exitSelect();
    commands_.search().focusSearchField();
    return;
  }
  if (model.selectMode() || model.selectionWait()) {
    selection.exitSelect();
    return;
  }
  if (commands_.level().state().searching) commands_.search().exitSearch();
}

// ---- Type-ahead --------------------------------------------------------------------------------------------

void GalleryKeyboard::typeJump(const QString& character) {
  // Each character hands the clearing of the collected text to the reset again, so that typing
  // after a pause begins a new prefix.
  typeAheadReset_.run([this] { typeAhead_.clear(); });
  typeAhead_ += character.toLower();
  const VaultItemList shown = commands_.level().state().shownItems;
  if (!shown || shown->empty()) return;
  const std::vector<VaultItem>& items = *shown;
  const qint64 count = qint64(items.size());
  // Repeating one letter steps through the names that start with it, while different letters form
  // a longer prefix. "b", "b" looks for "b" after the focused item, and "b", "e" looks for "be"
  // from the top. The typed text is never empty here, as front() requires.
  const bool oneLetter =
      std::all_of(typeAhead_.begin(), typeAhead_.end(), [first = typeAhead_.front()](QChar ch) { return ch == first; });
  QString prefix = typeAhead_;
  qint64 from = 0;
  if (oneLetter) {
    prefix = typeAhead_.left(1);
    if (const auto& focus = commands_.selection().model().focusId()) {
      const auto it =
          std::find_if(items.begin(), items.end(), [&](const VaultItem& item) { return item.id == *focus; });
      // Starts just after the focused item and wraps: with 10 items and the focus on 9, the search
      // starts at 0. The focused item is tried last, so it keeps the focus if it is the sole
      // match.
      if (it != items.end()) from = (qint64(it - items.begin()) + 1) % count;
    }
  }
  for (qint64 step = 0; step < count; ++step) {
    const VaultItem& item = items[std::size_t((from + step) % count)];
    if (item.name.toLower().startsWith(prefix)) {
      setFocus(item.id);
      return;
    }
  }
}

// ---- Focus, reveal -----------------------------------------------------------------------------------------

void GalleryKeyboard::setFocus(const QString& id) {
  LevelSelection& model = commands_.selection().model();
  // Taking a new intent first makes a timeline move that is still reading lose its claim, so it
  // cannot replace this selection when it finishes.
  model.newSelectionIntent();
  model.selectOne(id);
  scrollToFocus(id);
}

void GalleryKeyboard::scrollToFocus(const QString& id) {
  const std::weak_ptr<int> life = life_;
  revealGalleryItem(
      id,
      [this, life, id] {
        // The token is tested before any member is touched, because this runs from the event queue
        // and the keyboard may be gone by then. During a rename the renamed item decides whether
        // the reveal still counts, not the focused one.
        if (life.expired() || !interactive()) return false;
        const std::optional<QString> renamed = commands_.rename().renamingId();
        return renamed ? *renamed == id : commands_.selection().model().focusId() == id;
      },
      true);
}

void GalleryKeyboard::revealGalleryItem(const QString& id, std::function<bool()> isCurrent, bool afterLayout,
                                        std::optional<qint64> knownIndex) {
  if (!afterLayout) {
    revealNow(id, isCurrent, knownIndex);
    return;
  }
  // After the level has applied the change that called for the reveal.
  const std::weak_ptr<int> life = life_;
  QPointer<GalleryScreen> level(&commands_.level());
  // The level is the context object, so Qt drops the queued call if the level is destroyed. The
  // token inside covers the keyboard, whose lifetime is checked separately.
  QMetaObject::invokeMethod(
      level.data(),
      [this, life, level, id, isCurrent = std::move(isCurrent), knownIndex] {
        if (life.expired() || !level) return;
        revealNow(id, isCurrent, knownIndex);
      },
      Qt::QueuedConnection);
}

// Scrolls so that the item is centred, unless it is already fully visible. It works on the current
// body, list or grid, and does nothing if the item has no index or no cell.
void GalleryKeyboard::revealNow(const QString& id, const std::function<bool()>& isCurrent,
                                std::optional<qint64> knownIndex) {
  GalleryScreen& level = commands_.level();
  if (level.isDisposed() || (isCurrent && !isCurrent())) return;
  QWidget* body = level.currentBody();
  const bool list = body == level.list();
  if (!list && body != level.grid()) return;
  const qint64 index = knownIndex.value_or(level.catalogIndexOf(id));
  if (index < 0) return;
  // The item's extent in content coordinates, the shown window and the offset that centres it.
  double top = 0, bottom = 0, offset = 0, height = 0;
  std::optional<double> centred;
  if (list) {
    GalleryListView& view = *level.list();
    offset = view.scrollOffset();
    height = view.viewport()->height();
    // The list gives row positions relative to the viewport, so the scroll offset is added. The
    // grid layout below gives content coordinates and needs no such step.
    const QRectF row = view.rowRect(index);
    top = row.top() + offset;
    bottom = row.bottom() + offset;
    centred = view.offsetFor(index, 0.5);
  } else {
    GalleryGridView& grid = *level.grid();
    const auto cell = grid.layout().itemRect(index);
    if (!grid.hasLayout() || !cell) return;
    offset = grid.scrollOffset();
    height = grid.viewport()->height();
    top = cell->top();
    bottom = cell->bottom();
    centred = grid.layout().focalOffsetFor(index, 0.5, height);
  }
  // Half a pixel of tolerance keeps rounding from causing a scroll. At offset 100 and height 500,
  // an item from 580 to 640 is partly shown and glides, while one from 700 to 760 is jumped to.
  if (top >= offset - 0.5 && bottom <= offset + height + 0.5) return;  // fully visible
  if (!centred) return;
  // A partly shown item glides to the middle; one out of sight is jumped to.
  const bool glide = bottom > offset && top < offset + height && !engine::reduceMotion();
  // The earlier glide has to end first, even before a jump, or its next value would pull the view
  // back to the old target.
  if (revealAnimation_) revealAnimation_->stop();
  if (!glide) {
    level.jumpTo(*centred);
    return;
  }
  auto* animation = new QVariantAnimation(&level);
  animation->setDuration(int(kRevealDuration.count()));
  animation->setEasingCurve(QEasingCurve::OutCubic);
  animation->setStartValue(offset);
  animation->setEndValue(*centred);
  QObject::connect(animation, &QVariantAnimation::valueChanged, &level,
                   [level = QPointer<GalleryScreen>(&level)](const QVariant& value) {
                     if (level && !level->isDisposed()) level->jumpTo(value.toDouble());
                   });
  revealAnimation_ = animation;
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// ---- Focus movement ----------------------------------------------------------------------------------------

engine::Future<void> GalleryKeyboard::moveFocus(int dx, int dy, bool extend) {
  GalleryScreen& level = commands_.level();
  const bool listLayout = level.isListView();
  const int columns = listLayout ? 1 : std::max(level.state().columns, 1);
  // Nothing focused yet: the first move lands on the first item in view.
  const qint64 start = firstVisibleIndex().value_or(0);
  // Sideways moves and single-column layouts are plain index steps. An arrow sets either dx or dy,
  // so their sum is the step. In a right-to-left grid the sign of dx flips: Left from item 5 goes
  // to 6.
  if (dx != 0 || columns <= 1) {
    if (level.layoutDirection() == Qt::RightToLeft && columns > 1) dx = -dx;
    const int step = dx + dy;
    return moveByKey([step, start](qint64 current, qint64) { return current < 0 ? start : current + step; }, extend);
  }
  const GalleryGridLayout& layout = level.grid()->layout();
  const bool grouped = layout.grouped();
  // Groups and padding are copied into the movement, because on the timeline it may run after the
  // current index has been fetched, when the layout may have changed.
  std::vector<GallerySection> groups;
  if (grouped) groups = *layout.sections();
  const GalleryLeadPad lead = layout.leadPad();
  return moveByKey(
      [columns, dy, groups = std::move(groups), grouped, lead, start](qint64 current, qint64 count) {
        if (current < 0) return start;
        return galleryGridRowMove(current, count, columns, dy, groups, grouped, lead);
      },
      extend);
}

engine::Future<void> GalleryKeyboard::pageMove(int step, bool extend) {
  // Home and End ignore the current index, so the move is marked absolute and no lookup of the
  // focused item is made.
  if (step == -2 || step == 2)
    return moveByKey([step](qint64, qint64 count) { return step < 0 ? 0 : count - 1; }, extend, true);
  const qint64 page = pageStep();
  const qint64 start = firstVisibleIndex().value_or(0);
  // The result may run past either end and is clamped by the caller. With a page of 20, Page Up
  // from 7 gives -13 and lands on 0.
  return moveByKey(
      [step, page, start](qint64 current, qint64) { return (current < 0 ? start : current) + step * page; }, extend);
}

// Items per page: whole rows that fit in the viewport times the columns. With 600 px of height,
// rows of 140 px and 4 columns, that is 4 * 4 = 16. At least one row is counted, so a very low
// window still moves.
qint64 GalleryKeyboard::pageStep() const {
  const GalleryScreen& level = commands_.level();
  const bool listLayout = level.isListView();
  const qint64 columns = listLayout ? 1 : std::max(level.state().columns, 1);
  QWidget* body = level.currentBody();
  QAbstractScrollArea* view = body == level.list()   ? static_cast<QAbstractScrollArea*>(level.list())
                              : body == level.grid() ? static_cast<QAbstractScrollArea*>(level.grid())
                                                     : nullptr;
  if (!view) return columns * 4;
  double extent = listLayout ? level.list()->rowExtent() : level.state().rowExtent;
  // Stands in for a row height that is not known yet, and avoids dividing by zero.
  if (extent <= 0) extent = 64;
  const qint64 rows = std::clamp<qint64>(qint64(view->viewport()->height() / extent), 1, 999);
  return columns * rows;
}

QString GalleryKeyboard::commitKeyMove(SelectionIdSet ids, bool backwards) {
  return commands_.selection().model().commitKeyMove(std::move(ids), backwards);
}

// Applies a movement and commits the resulting selection. A movement receives -1 when nothing is
// focused and has to choose a start itself. Loaded levels finish before this returns, while the
// paged timeline hands back a future that may still be running.
engine::Future<void> GalleryKeyboard::moveByKey(Movement movement, bool extend, bool absolute) {
  GalleryScreen& level = commands_.level();
  if (level.isDisposed()) return engine::makeReadyFuture();
  if (level.usingPagedTimeline())
    return engine::toFuture(timelineMove(level.state().pagedQuery, std::move(movement), absolute, extend));
  LevelSelection& model = commands_.selection().model();
  model.newSelectionIntent();
  const VaultItemList shown = level.state().shownItems;
  if (!shown || shown->empty()) return engine::makeReadyFuture();
  const std::vector<VaultItem>& items = *shown;
  const qint64 count = qint64(items.size());
  const auto positionOf = [&items](const std::optional<QString>& id) -> qint64 {
    if (!id) return -1;
    const auto it = std::find_if(items.begin(), items.end(), [&](const VaultItem& item) { return item.id == *id; });
    return it == items.end() ? -1 : qint64(it - items.begin());
  };
  const qint64 current = absolute ? -1 : positionOf(model.focusId());
  const qint64 target = clampKeyTarget(movement(current, count), count);
  // With extend, the selection runs from the anchor to the target. With the anchor at 3 and a
  // target of 1, it holds 1 to 3 and is committed as backwards. An anchor that is unset or not
  // shown collapses the range to the target alone.
  qint64 anchor = extend ? positionOf(model.anchorId()) : -1;
  if (anchor < 0) anchor = target;
  SelectionIdSet ids;
  ids.reserve(std::abs(target - anchor) + 1);
  for (qint64 i = std::min(target, anchor); i <= std::max(target, anchor); ++i) ids.insert(items[std::size_t(i)].id);
  scrollToFocus(commitKeyMove(std::move(ids), target < anchor));
  return engine::makeReadyFuture();
}

// ---- Moves on the paged timeline ---------------------------------------------------------------------------

QCoro::Task<> GalleryKeyboard::timelineMove(std::shared_ptr<PagedCatalogQuery> query, Movement movement, bool absolute,
                                            bool extend) {
  if (!query) co_return;
  const qint64 count = query->total();
  if (count <= 0) co_return;
  LevelSelection& model = commands_.selection().model();
  // Index futures count positions under this exclusion revision. If it changes, they can no longer
  // be reused, and owns() below gives the move up.
  const quint64 revision = query->exclusionRevision();
  std::optional<PendingKeyMove> previous;
  // Lets quick key presses add up while an earlier move is still reading. If focus is on 10 and a
  // move to 11 is pending, another Down starts from 11 and aims at 12. The comparison must come
  // before newSelectionIntent, which replaces the intent that the pending move is matched against.
  if (pending_ && pending_->intent == model.selectionGen() && pending_->query.lock() == query &&
      pending_->revision == revision)
    previous = pending_;
  const int intent = model.newSelectionIntent();

  engine::Future<qint64> current;
  if (absolute)
    current = engine::makeReadyFuture(qint64(-1));
  else if (previous)
    current = previous->target;
  else if (const auto& focus = model.focusId())
    current = keyMoveIndexOf(query, *focus);
  else
    current = engine::makeReadyFuture(qint64(-1));
  engine::Future<qint64> target = keyMoveTarget(current, std::move(movement), count);
  engine::Future<qint64> anchor;
  // Without extend both ends are the same future, so the range is the single target item.
  if (!extend)
    anchor = target;
  else if (previous)
    anchor = previous->anchor;
  else if (const auto& anchorId = model.anchorId())
    anchor = keyMoveIndexOf(query, *anchorId);
  else
    anchor = engine::makeReadyFuture(qint64(-1));
  // Stored before the first suspension, so that the next key press can already chain onto these
  // futures, finished or not.
  pending_ = PendingKeyMove{intent, query, revision, anchor, target};

  const std::weak_ptr<int> life = life_;
  const QPointer<GalleryScreen> level(&commands_.level());
  // Tells whether this move may still change anything: same intent, same query and same revision
  // on a live, interactive level. The token comes first because the captured this may dangle.
  const auto owns = [this, life, level, query, revision, intent] {
    if (life.expired() || !level || level->isDisposed() || !interactive()) return false;
    return commands_.selection().model().selectionGen() == intent && level->usingPagedTimeline() &&
           level->state().pagedQuery == query && query->exclusionRevision() == revision;
  };
  try {
    auto steps = timelineMoveSteps(query, intent, revision, anchor, target, owns);
    co_await steps;
  } catch (...) {
    // A failed read is reported just for the move that still counts; one that has been overtaken
    // fails silently.
    if (owns()) showVaultSnack(level.data(), AppLocalizations::current().feedbackLoadFailed());
  }
  // Members may be touched again only after this check, since the keyboard can be destroyed during
  // the wait above. The intent test then keeps an older move from erasing the pending record of a
  // newer one.
  if (life.expired() || !level) co_return;
  if (pending_ && pending_->intent == intent) pending_.reset();
  commands_.selection().model().finishSelectionWait(intent);
}

QCoro::Task<> GalleryKeyboard::timelineMoveSteps(std::shared_ptr<PagedCatalogQuery> query, int intent, quint64 revision,
                                                 engine::Future<qint64> anchor, engine::Future<qint64> target,
                                                 std::function<bool()> owns) {
  (void)revision;
  // When both indexes are ready there is nothing to wait for, so the waiting state is not shown at
  // this stage.
  if (!target.isFinished() || !anchor.isFinished()) {
    commands_.selection().model().waitForSelection(intent);
    co_await target;
    co_await anchor;
    // Anything may have happened during the two waits, so ownership is confirmed before the range
    // is read.
    if (!owns()) co_return;
  }
  const qint64 to = target.result();
  qint64 from = anchor.result();
  // An anchor the catalog does not know comes back as -1 and is replaced by the target, which
  // gives a range of one item.
  if (from < 0) from = to;
  const std::weak_ptr<int> life = life_;
  // Passing owns as the currency test lets the read stop counting as current once a newer move
  // begins. Progress reports check the token before they use the model.
  auto reading = readSelectionRange(*query, std::min(from, to), std::max(from, to), owns,
                                    [this, life, intent, owns](double progress) {
                                      if (!life.expired() && owns())
                                        commands_.selection().model().waitForSelection(intent, false, progress);
                                    });
  SelectionIdSet ids = co_await reading;
  // The read returns a partial set when the move has been overtaken, so committing without this
  // check could select an incomplete range.
  if (!owns()) co_return;
  const QString focus = commitKeyMove(std::move(ids), to < from);
  // The index is already known and is passed along, which lets the reveal place the item by it.
  // The reveal is dropped if the focus has moved on before the queued call runs.
  revealGalleryItem(
      focus,
      [this, life, owns, focus] {
        return !life.expired() && owns() && commands_.selection().model().focusId() == focus;
      },
      true, to);
}

}  // namespace orlimar
