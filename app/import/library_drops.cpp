/*
 * Turns Qt drag events on a library level into imports, moves, copies and new folders. One event
 * filter watches the level's widget, its item viewports and the back button; while a drag hovers
 * it works out the operation and the highlight, and on a drop it works the operation out again and
 * starts a coroutine. The task coroutines hold the level through a QPointer and carry a permission
 * callback that is asked again after waits, because the level may close or change while they are
 * suspended. Grouping also records the moves it made, so that its undo and redo can replay them
 * and remove or recreate the folder.
 */
#include "import/library_drops.h"

#include "engine/async/spawn.h"
#include "import/import_driver.h"
#include "import/import_sources.h"
#include "import/item_clipboard.h"
#include "import/item_drag.h"
#include "import/item_moves.h"
#include "import/system_paste.h"
#include "l10n/app_localizations.h"
#include "session/session_flags.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/feedback/app_busy.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/human_format.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/vault_errors.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QDir>
#include <QFileInfo>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>

#include <exception>

namespace orlimar {

namespace {

// Both none and forbidden become IgnoreAction: Qt has no separate action for a refused drop, so
// that difference exists only in DropOperation.
Qt::DropAction qtAction(DropOperation operation) {
  switch (operation) {
    case DropOperation::copy:
      return Qt::CopyAction;
    case DropOperation::move:
      return Qt::MoveAction;
    default:
      return Qt::IgnoreAction;
  }
}

// Only Alt counts. The mask binds tighter than the conditional, so Ctrl or Shift alone still gives
// a move, and Alt with either of them gives a copy.
DropOperation internalOperation(Qt::KeyboardModifiers modifiers) {
  return modifiers & Qt::AltModifier ? DropOperation::copy : DropOperation::move;
}

// The frame and the "Drop to import into …" card over a level that outside files hover.
class DropOverlay final : public QWidget {
 public:
  explicit DropOverlay(QWidget* level) : QWidget(level) {
    setObjectName(QStringLiteral("libraryDropOverlay"));
    // Mouse input passes through to the level below, which must stay the widget under the pointer
    // while the overlay is on top.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Qt fills no background here, so the level stays visible around the frame and the card.
    setAttribute(Qt::WA_NoSystemBackground);
    hide();
  }
  // The geometry is taken from the parent at each call, since the overlay has no layout and
  // follows no resizes. The explicit update is needed when the overlay is already visible: show()
  // then does nothing, but the text may have changed.
  void showFor(const QString& text) {
    text_ = text;
    setGeometry(parentWidget()->rect());
    raise();
    show();
    update();
  }
  const QString& text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(P::brass(), 2));
    p.setBrush(Qt::NoBrush);
    // The 2 pixel pen is centred on the outline, so insetting by 1 keeps the whole stroke inside
    // the widget.
    p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    const QFont font = baseFont(14, 600);
    const QFontMetrics metrics(font);
    const int icon = 16;
    // Leaves 12 pixels beside the card on each side, its two 20 pixel paddings, the icon and the
    // gap. A 400 pixel wide level gives 312 for the text and a card of at most 376; below 88
    // pixels the clamp keeps the width from going negative.
    const int maxText = std::max(0, width() - 24 - 2 * 20 - icon - 8);
    const QString shown = metrics.elidedText(text_, Qt::ElideRight, maxText);
    const int cardWidth = 20 + icon + 8 + metrics.horizontalAdvance(shown) + 20;
    const int cardHeight = 40;
    const QRectF card((width() - cardWidth) / 2.0, height() - 12 - cardHeight, cardWidth, cardHeight);
    p.setPen(QPen(P::surfaceEdge(), 1));
    p.setBrush(P::slate2());
    p.drawRoundedRect(card, cardHeight / 2.0, cardHeight / 2.0);
    // An arrow down onto a tray.
    const QRectF glyph(card.left() + 20, card.center().y() - icon / 2.0, icon, icon);
    p.setPen(QPen(P::brass(), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(glyph.center().x(), glyph.top() + 1), QPointF(glyph.center().x(), glyph.bottom() - 5));
    // The arrow head's tip is the lower end of the shaft, 5 above the glyph's bottom, which leaves
    // a gap to the tray line drawn 1 above it.
    QPainterPath head;
    head.moveTo(glyph.center().x() - 4, glyph.bottom() - 9);
    head.lineTo(glyph.center().x(), glyph.bottom() - 5);
    head.lineTo(glyph.center().x() + 4, glyph.bottom() - 9);
    p.drawPath(head);
    p.drawLine(QPointF(glyph.left() + 1, glyph.bottom() - 1), QPointF(glyph.right() - 1, glyph.bottom() - 1));
    p.setPen(P::text());
    p.setFont(font);
    p.drawText(QRectF(glyph.right() + 8, card.top(), maxText, card.height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
  }

 private:
  QString text_;
};

// The parameters are taken by value so that they live in the coroutine's frame across its waits.
// Folders are only counted, not entered.
QCoro::Task<> importDroppedTask(QPointer<LibraryLevel> level, QList<QUrl> urls, std::optional<QString> folder) {
  if (!levelMounted(level)) co_return;
  const std::function<bool()> access = captureLevelAccess(*level);
  const QString parent = level->parentId();
  const quint64 epoch = level->state().privacyEpoch;
  const HiddenVisibility hidden = level->state().hiddenVisibility;
  // Ties the import to what the level showed at the drop: another parent, privacy epoch or hidden
  // setting ends the permission. access() comes first, so the level is dereferenced only after
  // that check has passed.
  const std::function<bool()> allowed = [level, access, parent, epoch, hidden] {
    return access() && level->parentId() == parent && level->state().privacyEpoch == epoch &&
           level->state().hiddenVisibility == hidden;
  };
  QStringList files;
  int folders = 0;
  for (const QUrl& url : urls) {
    // Links and relative paths are skipped without a count of their own; they turn up in the
    // unreadable total below.
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    if (!QDir::isAbsolutePath(path)) continue;
    const QFileInfo info(path);
    if (info.isDir())
      ++folders;
    else if (info.isFile())
      files << path;
  }
  // Whatever is neither a folder nor a file counts as unreadable. Five URLs with one folder, two
  // files, one web link and one missing path give 5 - 1 - 2 = 2.
  const int unreadable = int(urls.size()) - folders - int(files.size());
  const AppLocalizations& t = AppLocalizations::current();
  if (files.isEmpty()) {
    const QString skipped = skippedSourcesText(folders, unreadable);
    if (!skipped.isEmpty()) showVaultSnack(level->widget(), skipped, {.tone = VaultFeedbackTone::error});
    co_return;
  }
  if (folder) {
    // The folder must still be there, a folder, and as hidden as when the drop started.
    bool usable = false;
    try {
      const auto reading = level->vault()->getManyVisible({*folder}, level->hiddenModeValue());
      const std::vector<VaultItem> found = co_await reading;
      // An empty answer, another id or an item that is not a folder refuses the drop. A thrown
      // error leaves usable false too, so it ends in the same message.
      usable = found.size() == 1 && found.front().id == *folder && found.front().isFolder;
    } catch (...) {
      engine::reportFailure(QStringLiteral("import.dropFolder"), std::current_exception());
    }
    // Asked before the refusal is shown, because the snack bar needs the level's widget. If the
    // level changed during the lookup, the drop ends silently.
    if (!allowed()) co_return;
    if (!usable) {
      showVaultSnack(level->widget(), t.feedbackAccessCheckFailed(), {.tone = VaultFeedbackTone::error});
      co_return;
    }
  }
  ImportRequest request;
  request.paths = files;
  request.origin = ImportOrigin::files;
  request.destinationFolder = folder;
  request.droppedFolders = folders;
  request.unreadableSources = unreadable;
  // The import gets the same check, so it can notice a change of the level while it runs.
  request.canContinue = allowed;
  const engine::Future<void> importing = importFromOutside(*level, std::move(request), QStringLiteral("import.drop"));
  co_await importing;
}

QCoro::Task<bool> dropIntoTask(QPointer<LibraryLevel> level, ItemDragRecord record, QString target,
                               DropOperation operation) {
  // Items cannot go into one of themselves. A record without a permission callback is refused
  // here, whereas groupTask takes a missing one as permission.
  if (!levelMounted(level) || record.ids.contains(target) || !record.allowed || !record.allowed()) co_return false;
  if (operation == DropOperation::move) {
    const auto moving = moveAndRemember(*level, record.ids, target, nullptr, record.allowed);
    co_return co_await moving;
  }
  if (operation != DropOperation::copy) co_return false;
  const std::function<bool()> access = captureFileAccess(*level);
  // Both the level's file access and the drag's own permission must hold for the copy to go on.
  CopyRunOptions options{.canContinue = [access, allowed = record.allowed] { return access() && allowed(); },
                         .onCreated = {},
                         .showSuccess = true};
  const auto copying = runCopy(*level, record.ids, target, std::move(options));
  const bool copied = co_await copying;
  // The selection stays after an incomplete copy. The level is checked again because it may have
  // gone during the wait.
  if (copied && levelMounted(level)) level->endSelection();
  co_return copied;
}

QCoro::Task<> groupTask(QPointer<LibraryLevel> level, QStringList ids, std::function<bool()> sourceAllowed) {
  // Grouping needs at least two items: the dragged one and the tile it was dropped on.
  if (ids.size() < 2 || !levelMounted(level) || level->blockIfBusy()) co_return;
  const std::function<bool()> access = captureLevelAccess(*level);
  const std::function<bool()> allowed = [access, sourceAllowed] {
    return access() && (!sourceAllowed || sourceAllowed());
  };
  const std::shared_ptr<AppVault> vault = level->vault();
  const QString parent = level->parentId();
  const QString name = AppLocalizations::current().newFolder();
  // This lambda is itself a coroutine and reads its captures from the closure object, so the
  // closure must outlive it. It does, because it sits in groupTask's frame until the call has been
  // awaited.
  const auto failedSnack = [level, allowed]() -> QCoro::Task<> {
    if (!allowed()) co_return;
    showVaultSnack(level->widget(), AppLocalizations::current().feedbackUpdateFailed(),
                   {.tone = VaultFeedbackTone::error});
    const auto loading = level->refresh(true);
    co_await loading;
  };
  bool failed = false;
  try {
    const auto creating = vault->createFolder(parent, name);
    const QString folderId = co_await creating;
    if (!allowed()) co_return;
    // Filled by the move callback and shared with it, since the callback may be called after this
    // statement has ended. Items reported without a previous place are left out, so undo has
    // nothing to replay for them.
    auto recorded = std::make_shared<RecordedMoves>();
    const auto moving =
        moveMany(*level, ids, folderId, allowed, [recorded](const QString& id, std::optional<QString> previous) {
          if (previous) recorded->emplace_back(id, *previous);
        });
    const bool allMoved = co_await moving;
    if (!allowed()) co_return;
    // Nothing was recorded, so there is nothing to undo and the folder just created is taken away
    // again.
    if (recorded->empty()) {
      const auto removing = vault->removeEmptyFolder(folderId);
      co_await removing;
    } else {
      // The group's folder: removed by undo once empty, made again by redo.
      auto folder = std::make_shared<std::optional<QString>>(folderId);
      // Undo and redo each keep their own copy of this list, but share the folder id through the
      // pointer, so that each sees what the other did to it.
      const RecordedMoves moves = *recorded;
      const auto ended = [] { return VaultStateError(QStringLiteral("group session ended")); };
      UndoOp op{
          .undo =
              [vault, moves, folder, allowed, ended] {
                // Everything is passed as a parameter instead of being captured: a coroutine
                // copies its by-value parameters into its frame, so they stay valid even if the
                // UndoOp and its closures are destroyed while it is suspended.
                return engine::toFuture([](std::shared_ptr<AppVault> vault, RecordedMoves moves,
                                           std::shared_ptr<std::optional<QString>> folder,
                                           std::function<bool()> allowed, decltype(ended) ended) -> QCoro::Task<> {
                  // Throwing makes the undo fail instead of seeming done when access has ended or
                  // the folder is already gone.
                  if (!allowed() || !*folder) throw ended();
                  const auto back = replayMoves(vault, moves, **folder, allowed, true);
                  co_await back;
                  if (!allowed()) throw ended();
                  const auto removing = vault->removeEmptyFolder(**folder);
                  // The id is forgotten only if the folder was really removed. Otherwise it is
                  // kept, and redo moves the items back into that same folder.
                  if (co_await removing) folder->reset();
                }(vault, moves, folder, allowed, ended));
              },
          .redo =
              [vault, moves, folder, allowed, parent, name, ended] {
                return engine::toFuture([](std::shared_ptr<AppVault> vault, RecordedMoves moves,
                                           std::shared_ptr<std::optional<QString>> folder,
                                           std::function<bool()> allowed, QString parent, QString name,
                                           decltype(ended) ended) -> QCoro::Task<> {
                  if (!allowed()) throw ended();
                  // After an undo that removed the folder, redo creates another one and stores its
                  // id in the shared pointer, so the next undo works on the new folder and not on
                  // the old id.
                  if (!*folder) {
                    const auto creating = vault->createFolder(parent, name);
                    *folder = co_await creating;
                  }
                  if (!allowed()) throw ended();
                  const auto again = replayMoves(vault, moves, **folder, allowed, false);
                  co_await again;
                }(vault, moves, folder, allowed, parent, name, ended));
              }};
      // A partly completed group can still be undone, but is pushed without the grouped kind.
      LevelHistory::of(*level).push(std::move(op), allMoved ? std::optional(UndoKind::grouped) : std::nullopt);
    }
    // After a partial move the selection stays.
    if (allMoved) level->endSelection();
    level->announceCatalogChange();
    const auto loading = level->refresh(true);
    co_await loading;
    // Renaming starts only after the refresh has been awaited, so that the level has reloaded with
    // the new folder in it. Access is asked again because that wait may have outlived it.
    if (allMoved && !recorded->empty() && allowed()) level->beginFolderRename(folderId, name);
  } catch (...) {
    // C++ does not allow co_await inside a catch handler, so the handler only sets a flag and the
    // message with its refresh is awaited below.
    engine::reportFailure(QStringLiteral("import.group"), std::current_exception());
    failed = true;
  }
  if (failed && levelMounted(level)) co_await failedSnack();
}

}  // namespace

// The level is the QObject parent, so this object is deleted with it. Without a widget the
// constructor returns early: no filter is installed, and overlay_ and back_ stay null.
LibraryDrops::LibraryDrops(LibraryLevel& level) : QObject(&level), level_(&level) {
  setObjectName(QStringLiteral("LibraryDrops"));
  QWidget* shown = level.widget();
  if (!shown) return;
  overlay_ = new DropOverlay(shown);
  shown->setAcceptDrops(true);
  shown->installEventFilter(this);
  // The viewports need their own filter and drop flag, because Qt delivers a drag to the accepting
  // widget under the pointer and not first to the level's outer widget.
  for (QWidget* viewport : level.itemViewports()) {
    viewport->setAcceptDrops(true);
    viewport->installEventFilter(this);
  }
  // The app bar of a folder level has its back button by now.
  back_ = level.isRoot() ? nullptr : shown->findChild<VaultActionButton*>(QStringLiteral("galleryBack"));
  // On a root level back_ stays null, so eventFilter never takes the back button's path.
  if (back_) {
    back_->setAcceptDrops(true);
    back_->installEventFilter(this);
  }
}

// Asked while a drag hovers, again when the spring-back timer fires and again after a finished
// drop, since a search, rename or selection may have begun in between.
bool LibraryDrops::backToolbarActive() const {
  if (!levelMounted(level_) || !back_ || !back_->isActionEnabled() || !back_->isVisible()) return false;
  return level_->mayShowVault() && !level_->state().searching && !level_->selectMode() && !level_->renaming();
}

DropOperation LibraryDrops::backDropOperation(const QMimeData* mime, const QObject* source,
                                              Qt::KeyboardModifiers modifiers) const {
  if (!levelMounted(level_) || !acceptsFileDrop() || !backToolbarActive()) return DropOperation::none;
  const std::optional<ItemDragRecord> local = localItemDrag(mime, source, level_->vault());
  if (!local) return DropOperation::none;
  const std::vector<GalleryFolderEntry>& path = level_->folderPath();
  // The last entry, the shown folder, is left out. With the path A, B, C the items would go into
  // B, so dragging A or B would put a folder into itself or below itself. Writing i + 1 < size()
  // also keeps an empty path from wrapping around.
  for (std::size_t i = 0; i + 1 < path.size(); ++i)
    if (local->ids.contains(path[i].id)) return DropOperation::forbidden;
  return internalOperation(modifiers);
}

void LibraryDrops::armSpringBack() {
  // At most one timer is pending: entering again starts the full 550 ms anew.
  cancelSpringBack();
  if (!levelMounted(level_)) return;
  const QPointer<LibraryDrops> self(this);
  // The timer may fire after this object is gone or the bar has become inactive, hence the guarded
  // pointer and the second check.
  springBack_ = level_->clock().singleShot(kSpringBack, [self] {
    if (self && self->backToolbarActive()) self->back_->activate();
  });
}

bool LibraryDrops::enterBack(const QMimeData* mime, const QObject* source) {
  // Only the library's own drags spring back; outside files never do.
  if (!levelMounted(level_) || !localItemDrag(mime, source, level_->vault())) return false;
  // Only the drag's origin is tested, not whether it could be dropped here, so a drag that
  // backDropOperation forbids can still go up a level by resting on the button.
  armSpringBack();
  return true;
}

void LibraryDrops::leaveBack() { cancelSpringBack(); }

void LibraryDrops::cancelSpringBack() { springBack_.cancel(); }

engine::Future<void> LibraryDrops::dropOnBack(const QMimeData* mime, const QObject* source,
                                              Qt::KeyboardModifiers modifiers) {
  // Stops the timer first, so that it cannot go up a level while the move is still running.
  cancelSpringBack();
  const DropOperation operation = backDropOperation(mime, source, modifiers);
  if (operation != DropOperation::copy && operation != DropOperation::move) return engine::makeReadyFuture();
  const std::optional<ItemDragRecord> local = localItemDrag(mime, source, level_->vault());
  const std::vector<GalleryFolderEntry>& path = level_->folderPath();
  // The parent is the entry before the last: the path A, B gives the id of A, while the path A
  // alone gives the empty id, which stands for the root.
  const QString parent = path.size() < 2 ? QString() : path[path.size() - 2].id;
  const auto goUp = [](QPointer<LibraryDrops> drops, engine::Future<bool> moving) -> QCoro::Task<> {
    const bool done = co_await moving;
    // Up one level, as the button does, while it still may.
    if (done && drops && drops->backToolbarActive()) drops->back_->activate();
  };
  // The record can be dereferenced: a copy or move answer above means that the same data was
  // recognised as a local drag within this same synchronous call.
  return engine::toFuture(goUp(this, dropInto(*local, parent, operation)));
}

bool LibraryDrops::backEvent(QEvent* event) {
  const QEvent::Type type = event->type();
  // Must be handled before the cast below: QDragLeaveEvent does not derive from QDropEvent, while
  // the enter, move and drop events do.
  if (type == QEvent::DragLeave) {
    leaveBack();
    return false;
  }
  auto* dropEvent = static_cast<QDropEvent*>(event);
  const QMimeData* mime = dropEvent->mimeData();
  const QObject* source = dropEvent->source();
  const DropOperation operation = backDropOperation(mime, source, dropEvent->modifiers());
  const bool takes = operation == DropOperation::copy || operation == DropOperation::move;
  if (type == QEvent::Drop) {
    cancelSpringBack();
    if (!takes) {
      dropEvent->ignore();
      return true;
    }
    // accept() keeps the action set here; acceptProposedAction() would replace it with the one the
    // drag proposed.
    dropEvent->setDropAction(qtAction(operation));
    dropEvent->accept();
    // dropOnBack runs while the arguments are evaluated, when the event's data is still valid. The
    // spawned coroutine holds only the resulting future.
    engine::spawn(
        this,
        [](engine::Future<void> done) -> QCoro::Task<> {
          co_await done;
        }(dropOnBack(mime, source, dropEvent->modifiers())),
        QStringLiteral("import.dropOnBack"));
    return true;
  }
  if (type == QEvent::DragEnter) {
    if (!enterBack(mime, source)) {
      dropEvent->ignore();
      return true;
    }
    // Entering is accepted even where a drop is forbidden, because Qt sends further moves only
    // after an accepted enter. For the same reason the last branch below leaves a refused enter
    // alone.
    dropEvent->acceptProposedAction();
  }
  if (takes) {
    dropEvent->setDropAction(qtAction(operation));
    dropEvent->accept();
  } else if (type != QEvent::DragEnter) {
    dropEvent->ignore();
  }
  return true;
}

// Despite the name this gates the library's own drags too: operationFor and backDropOperation both
// ask it.
bool LibraryDrops::acceptsFileDrop() const {
  if (!levelMounted(level_)) return false;
  const LibraryLevelState& state = level_->state();
  return !state.importing && !state.copying && !appProgressBusy() && !appPrivacyLocked().value() &&
         level_->mayShowVault();
}

bool LibraryDrops::externalFiles(const QMimeData* mime, const DropTarget& target) const {
  // A drag carrying the library's own format is not taken as outside files, even if it was not
  // recognised as a local drag.
  if (!acceptsFileDrop() || !mime || mime->hasFormat(QString::fromLatin1(kItemDragFormat))) return false;
  if (!target.itemId && level_->state().searching) return false;
  if (!mime->hasUrls()) return false;
  // One local file is enough to offer the import; importDroppedTask sorts out and counts the rest.
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile()) return true;
  return false;
}

bool LibraryDrops::draggedAncestor(const QStringList& ids) const {
  // Unlike the loop in backDropOperation, this includes the shown folder itself, since here the
  // target is that folder or something in it.
  for (const GalleryFolderEntry& folder : level_->folderPath())
    if (ids.contains(folder.id)) return true;
  return false;
}

DropOperation LibraryDrops::operationFor(const QMimeData* mime, const QObject* source, Qt::KeyboardModifiers modifiers,
                                         const DropTarget& target) const {
  if (!levelMounted(level_)) return DropOperation::none;
  // While drops are not accepted the drag counts as not local, and externalFiles then refuses it
  // by the same check, so the answer is none.
  const std::optional<ItemDragRecord> local =
      acceptsFileDrop() ? localItemDrag(mime, source, level_->vault()) : std::nullopt;
  if (!local) {
    if (target.itemId && !target.isFolder) return DropOperation::none;
    return externalFiles(mime, target) ? DropOperation::copy : DropOperation::none;
  }
  const DropOperation internal = internalOperation(modifiers);
  if (!target.itemId) {
    if (level_->state().searching || draggedAncestor(local->ids)) return DropOperation::none;
    return internal;
  }
  // Forbidden, not none, marks a drop on one of the dragged items or beneath a dragged folder.
  // Neither value lets a drop go ahead.
  if (local->ids.contains(*target.itemId) || draggedAncestor(local->ids)) return DropOperation::forbidden;
  if (target.isFolder) return internal;
  // On a file tile the drop groups the items, which exists only as a move, so holding Alt offers
  // nothing there.
  return internal == DropOperation::move ? DropOperation::move : DropOperation::none;
}

engine::Future<void> LibraryDrops::drop(const QMimeData* mime, const QObject* source, Qt::KeyboardModifiers modifiers,
                                        const DropTarget& target) {
  setDropTarget(std::nullopt);
  const DropOperation operation = operationFor(mime, source, modifiers, target);
  if (operation == DropOperation::none || operation == DropOperation::forbidden) return engine::makeReadyFuture();
  // The operation is known to be copy or move here, so an empty record can only mean outside
  // files.
  const std::optional<ItemDragRecord> local = localItemDrag(mime, source, level_->vault());
  if (!local) {
    const std::optional<QString> folder = target.itemId && target.isFolder ? target.itemId : std::nullopt;
    return importDroppedUrls(mime->urls(), folder);
  }
  if (target.itemId && !target.isFolder) {
    QStringList ids = local->ids;
    // The tile dropped on joins the group: dragging A and B onto C puts all three into the new
    // folder.
    ids << *target.itemId;
    return groupAll(ids, local->allowed);
  }
  const QString destination = target.itemId.value_or(level_->parentId());
  auto done = dropInto(*local, destination, operation);
  // Drops the bool answer, because callers of drop() wait only for the end.
  return engine::toFuture([](engine::Future<bool> done) -> QCoro::Task<> { co_await done; }(std::move(done)));
}

engine::Future<void> LibraryDrops::importDroppedUrls(QList<QUrl> urls, std::optional<QString> folder) {
  // The task gets the guarded level pointer and not this object, so it does not depend on
  // LibraryDrops staying alive.
  return engine::toFuture(importDroppedTask(level_, std::move(urls), std::move(folder)));
}

engine::Future<bool> LibraryDrops::dropInto(ItemDragRecord record, QString target, DropOperation operation) {
  return engine::toFuture(dropIntoTask(level_, std::move(record), std::move(target), operation));
}

engine::Future<void> LibraryDrops::groupAll(QStringList ids, std::function<bool()> sourceAllowed) {
  return engine::toFuture(groupTask(level_, std::move(ids), std::move(sourceAllowed)));
}

DropTarget LibraryDrops::targetAt(QWidget* watched, QPointF pos) const {
  const std::optional<VaultItem> item = level_->itemAt(watched, pos);
  if (!item) return {};
  return {item->id, item->isFolder};
}

void LibraryDrops::setDropTarget(std::optional<QString> id) {
  // Drag moves arrive continuously, so the viewports repaint only on a change. update() merely
  // schedules the painting, which therefore sees the id assigned just below.
  if (id != dropTargetId_ && levelMounted(level_)) {
    // The highlighted tile follows the target.
    for (QWidget* viewport : level_->itemViewports()) viewport->update();
  }
  dropTargetId_ = std::move(id);
  auto* overlay = static_cast<DropOverlay*>(overlay_.data());
  if (!overlay) return;
  // The id has three states: no value for no target, an empty string for the level itself, and an
  // item id for a tile. Only the empty string shows the overlay.
  if (dropTargetId_ && dropTargetId_->isEmpty() && levelMounted(level_)) {
    const AppLocalizations& t = AppLocalizations::current();
    const auto& path = level_->folderPath();
    const QString name = !path.empty()                          ? displayedName(path.back().name)
                         : level_->mode() == GalleryMode::media ? t.tabPhotos()
                                                                : t.tabFiles();
    overlay->showFor(t.dropToImportInto(name));
  } else {
    overlay->hide();
  }
}

bool LibraryDrops::eventFilter(QObject* watched, QEvent* event) {
  // Only drags concern the screen: other events also reach here while the
  // screen is being destroyed, when it must not be asked anything.
  const QEvent::Type type = event->type();
  if (type != QEvent::DragLeave && type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
    return false;
  if (watched == back_) return backEvent(event);
  if (!levelMounted(level_)) return false;
  if (type == QEvent::DragLeave) {
    setDropTarget(std::nullopt);
    return false;
  }
  auto* dropEvent = static_cast<QDropEvent*>(event);
  const DropTarget target = targetAt(qobject_cast<QWidget*>(watched), dropEvent->position());
  const QMimeData* mime = dropEvent->mimeData();
  const QObject* source = dropEvent->source();
  const Qt::KeyboardModifiers modifiers = dropEvent->modifiers();
  if (type == QEvent::Drop) {
    // Worked out here to answer the event and once more inside drop(), which can also be called
    // without an event.
    const DropOperation operation = operationFor(mime, source, modifiers, target);
    if (operation != DropOperation::copy && operation != DropOperation::move) {
      setDropTarget(std::nullopt);
      dropEvent->ignore();
      return true;
    }
    dropEvent->setDropAction(qtAction(operation));
    dropEvent->accept();
    // The drop's data ends with the event: what the drop needs is read now.
    engine::spawn(
        this, [](engine::Future<void> done) -> QCoro::Task<> { co_await done; }(drop(mime, source, modifiers, target)),
        QStringLiteral("import.drop"));
    return true;
  }
  const DropOperation operation = operationFor(mime, source, modifiers, target);
  // An Alt drag of the library's own items is a copy as well, so the operation alone does not tell
  // outside files apart.
  const bool external = operation == DropOperation::copy && !localItemDrag(mime, source, level_->vault());
  if (!target.itemId && external)
    setDropTarget(QString());
  else if (target.itemId && (operation == DropOperation::copy || operation == DropOperation::move))
    setDropTarget(target.itemId);
  else
    setDropTarget(std::nullopt);
  // Enter is accepted while anything may come of the drag, so moves over other tiles follow.
  if (type == QEvent::DragEnter) {
    const bool local = localItemDrag(mime, source, level_->vault()).has_value();
    // The second test stands for some folder tile. It matters during a search, when the level's
    // background refuses outside files but a folder tile may still take them.
    if (local || externalFiles(mime, {}) || externalFiles(mime, {QString(), true})) {
      dropEvent->acceptProposedAction();
      // Must follow acceptProposedAction(), which resets the action to the proposed one.
      if (operation != DropOperation::none && operation != DropOperation::forbidden)
        dropEvent->setDropAction(qtAction(operation));
      return true;
    }
    dropEvent->ignore();
    return true;
  }
  if (operation == DropOperation::copy || operation == DropOperation::move) {
    dropEvent->setDropAction(qtAction(operation));
    dropEvent->accept();
  } else {
    dropEvent->ignore();
  }
  // Returning true ends the event here, so the watched widget's own drag handling does not see it.
  return true;
}

}  // namespace orlimar
