/*
 * Puts a text field over the tile or row of the item being renamed and turns its text into one
 * vault write. Return or a loss of focus leads through commitRename() to runCommit() and
 * writeRename(), which renames in the vault, closes the field and refreshes the level. renamingId_
 * and field_ describe the open field, writingToken_ and renameTask_ the running write, failure_
 * and failurePending_ what the card has to show. Code that resumes after a wait checks the level
 * and these members again, since the rename may have been cancelled or the level disposed of
 * meanwhile.
 */
#include "gallery_commands/gallery_rename.h"

#include "engine/async/spawn.h"
#include "gallery/gallery_screen.h"
#include "vault/bridge/native_handles.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_keyboard.h"
#include "gallery_commands/gallery_selection_control.h"
#include "l10n/texts.h"
#include "security/app_lifecycle.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/menu_actions.h"
#include "shell/feedback/snack_bar.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollBar>

#include <algorithm>

namespace orlimar {

namespace {

constexpr int kFieldHeight = 28;
constexpr int kFieldMinWidth = 140;

}  // namespace

GalleryRename::GalleryRename(GalleryCommands& commands) : commands_(commands) {}

// Both widgets get a parent inside the level, which may delete them first; the QPointers are null
// then and nothing is deleted twice.
GalleryRename::~GalleryRename() {
  if (field_) delete field_.data();
  if (card_) delete card_.data();
}

bool GalleryRename::mounted() const { return !disposed_ && !commands_.level().isDisposed(); }

// Whether a failure may be shown now. A lifecycle state that is not yet known counts as resumed.
bool GalleryRename::interactive() const {
  if (!mounted()) return false;
  const GalleryScreen& level = commands_.level();
  if (!level.isVisible() || !canShowActionMenu(&level)) return false;
  const auto& lifecycle = AppLifecycle::instance().state().value();
  return !lifecycle || *lifecycle == AppLifecycleState::resumed;
}

void GalleryRename::renameItem(const VaultItem& item) { beginRename(item.id, item.name, item.isFolder); }

// Refused while a write runs, so the field and id that write belongs to are not replaced under it.
void GalleryRename::beginRename(const QString& id, const QString& currentName, bool isFolder) {
  if (!mounted() || writing()) return;
  GalleryScreen& level = commands_.level();
  if (level.blockIfBusy()) return;
  GallerySelectionControl& selection = commands_.selection();
  selection.bumpClickSerial();
  clearRenameFailure();
  if (selection.model().files()) {
    selection.clearMacClick();
    selection.model().selectOne(id);
  } else {
    selection.exitSelectInline();
  }
  // Has to come before renamingId_ is assigned, because closeField() clears it.
  if (field_) closeField();
  renamingId_ = id;
  nameBefore_ = currentName;
  auto* field = new QLineEdit(currentName);
  field->setObjectName(QStringLiteral("galleryRenameField"));
  field->setAccessibleName(texts().rename());
  const TextSelection stem = renameSelection(currentName, isFolder);
  // QLineEdit wants a start and a length: a stem from 2 to 7 becomes start 2, length 5.
  field->setSelection(stem.start, stem.end - stem.start);
  field->installEventFilter(this);
  // The id is bound now, so a late signal from an earlier field fails the id check in
  // commitRename().
  connect(field, &QLineEdit::returnPressed, this, [this, id] { commitRename(id, nameBefore_); });
  field_ = field;
  for (QAbstractScrollArea* view :
       {static_cast<QAbstractScrollArea*>(level.grid()), static_cast<QAbstractScrollArea*>(level.list())})
    if (view) connect(view->verticalScrollBar(), &QScrollBar::valueChanged, field, [this] { placeField(); });
  // The order matters: scrolling moves the item inside the viewport, so the field is placed after
  // it, and it can take the focus only once placeField() has found a rectangle and shown it.
  level.rebuild();
  commands_.keyboard().scrollToFocus(id);
  placeField();
  if (field_ && field_->isVisible()) field_->setFocus(Qt::OtherFocusReason);
}

// Moves the field to where its item is now. It runs on opening, on each scroll step and after a
// rebuild, and can be repeated without harm to the text.
void GalleryRename::placeField() {
  if (!field_ || !renamingId_ || !mounted()) return;
  GalleryScreen& level = commands_.level();
  const qint64 index = level.catalogIndexOf(*renamingId_);
  GalleryListView* list = level.list();
  const bool inList = list && level.currentBody() == list;
  QWidget* host = inList ? list->viewport() : level.grid()->viewport();
  // The level may have switched between grid and list. setParent() hides a widget and takes its
  // focus, so the focus is asked for again here and show() follows below.
  if (field_->parentWidget() != host) {
    const bool focused = field_->hasFocus();
    field_->setParent(host);
    if (focused) field_->setFocus(Qt::OtherFocusReason);
  }
  std::optional<QRectF> box;
  if (index >= 0) box = inList ? std::optional<QRectF>(list->rowRect(index)) : level.grid()->itemViewportRect(index);
  // An item that is not in the catalog, or has no rectangle in the grid, hides the field;
  // renamingId_ stays set here, so a later call can place it again.
  if (!box) {
    field_->hide();
    return;
  }
  QRect rect;
  if (inList) {
    // Over the name, between the picture and the menu button.
    const int left = int(GalleryListView::kSidePadding + GalleryListView::kLeading);
    const int right = int(box->right() - GalleryListView::kSidePadding - GalleryListView::kMenuSlot);
    // A narrow row still gets the minimum: left 60 and right 150 leave 90, so the field is 140
    // wide and runs past right.
    rect = QRect(left, int(box->center().y()) - kFieldHeight / 2, std::max(kFieldMinWidth, right - left), kFieldHeight);
  } else {
    // Along the bottom of the tile, wider than a small tile.
    const int width = std::max(kFieldMinWidth, int(box->width()) - 8);
    // Keeps the field inside the viewport: a tile centred at 40 with a width of 140 gives −30,
    // which becomes 0. The inner max keeps the upper bound from falling below 0 when the viewport
    // is narrower than the field.
    const int left = std::clamp(int(box->center().x()) - width / 2, 0, std::max(0, host->width() - width));
    rect = QRect(left, int(box->bottom()) - kFieldHeight - 4, width, kFieldHeight);
  }
  field_->setGeometry(rect);
  field_->show();
  field_->raise();
}

bool GalleryRename::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_.data() && renamingId_) {
    if (event->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      event->accept();  // Escape belongs to the field while it is open
      return true;
    }
    // Accepting the ShortcutOverride above makes Qt deliver Escape to the field as this ordinary
    // key press instead of triggering a shortcut.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      cancelRename(true);
      return true;
    }
    if (event->type() == QEvent::FocusOut) {
      // Leaving the field commits; a menu or another window taking the focus for a moment does not.
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason) {
        const QString id = *renamingId_;
        // Queued, so the field is not closed in the middle of Qt's focus change. By the time it
        // runs, Return or Escape may have ended this rename; commitRename() then finds another id
        // or a running task.
        QMetaObject::invokeMethod(
            this, [this, id] { commitRename(id, nameBefore_); }, Qt::QueuedConnection);
      }
    }
  }
  return QObject::eventFilter(watched, event);
}

// A call during a write gets the future of that write, so Return followed by the loss of focus
// writes once.
engine::Future<void> GalleryRename::commitRename(const QString& id, const QString& nameBefore) {
  if (renameTask_) return *renameTask_;
  if (!mounted() || renamingId_ != id || !field_) return engine::makeReadyFuture();
  const QString newName = field_->text().trimmed();
  if (newName.isEmpty() || newName == nameBefore) {
    cancelRename(false);
    return engine::makeReadyFuture();
  }
  // A name the vault refuses stays in the field with the reason.
  if (const auto problem = vaultEntryNameError(newName)) {
    showVaultSnack(&commands_.level(), *problem, {.tone = VaultFeedbackTone::error});
    return engine::makeReadyFuture();
  }
  clearRenameFailure();
  // Incremented before use, so a token is not 0, the value that stands for no write.
  const quint64 token = ++renameToken_;
  writingToken_ = token;
  engine::Future<void> task = engine::toFuture(runCommit(id, nameBefore, newName, token));
  // The coroutine starts at once and may finish before toFuture() returns, with writingToken_
  // already back at 0. Storing its future then would make later commits return a finished task.
  if (writingToken_ == token) renameTask_ = task;
  updateFailureCard();
  return task;
}

QCoro::Task<> GalleryRename::runCommit(QString id, QString nameBefore, QString newName, quint64 token) {
  const engine::Guard guard(&commands_.level());
  const auto written = writeRename(id, nameBefore, newName);
  co_await written;
  if (!guard || writingToken_ != token) co_return;
  writingToken_ = 0;
  renameTask_.reset();
  updateFailureCard();
}

// Answers false when either the rename or the refresh throws. The local shared_ptr keeps the vault
// alive across the wait, whatever the level does.
QCoro::Task<bool> GalleryRename::writeRename(QString id, QString nameBefore, QString newName) {
  GalleryScreen& level = commands_.level();
  const engine::Guard guard(&level);
  const QString parentId = level.parentId();
  const std::shared_ptr<AppVault> vault = level.vault();
  bool failed = false;
  try {
    co_await vault->rename(id, newName);
  } catch (...) {
    failed = true;
  }
  if (!guard || !mounted()) co_return !failed;
  if (!failed) {
    // Text typed during the write differs from newName; the field then stays open with it.
    if (renamingId_ == id && field_ && field_->text().trimmed() == newName) {
      closeField();
      level.rebuild();
      level.requestKeyboardFocus();
    }
    try {
      co_await level.refresh(false);
    } catch (...) {
      failed = true;
    }
    if (!guard || !mounted()) co_return !failed;
    if (!failed) commands_.keyboard().scrollToFocus(id);
  }
  // The failure is kept only if this item's field is still open in the same folder; otherwise
  // there is nothing to retry from.
  if (failed && renamingId_ == id && level.parentId() == parentId) {
    failure_ = Failure{id, nameBefore};
    failurePending_ = true;
    showPendingRenameFailure();
  }
  co_return !failed;
}

// With no field open it ends after clearing the failure, without a rebuild or a change of focus.
void GalleryRename::cancelRename(bool discardPendingAction) {
  if (discardPendingAction && mounted()) {
    commands_.selection().bumpClickSerial();
    commands_.selection().clearMacClick();
  }
  clearRenameFailure();
  if (!renamingId_ && !field_) return;
  closeField();
  if (!mounted()) return;
  commands_.level().rebuild();
  commands_.level().requestKeyboardFocus();
}

void GalleryRename::closeField() {
  renamingId_.reset();
  if (QLineEdit* field = field_.data()) {
    // Cleared and unhooked before hide(), so the focus loss caused by hiding does not commit.
    // deleteLater() is needed because this can run inside the field's own returnPressed signal.
    field_.clear();
    field->removeEventFilter(this);
    field->hide();
    field->deleteLater();
  }
  updateFailureCard();
}

void GalleryRename::clearRenameFailure() {
  failure_.reset();
  failurePending_ = false;
  updateFailureCard();
}

void GalleryRename::showPendingRenameFailure() {
  if (!failure_ || !failurePending_ || !interactive()) return;
  // Reset before rebuild(), so an afterRebuild() coming from it does not enter here again. While
  // the level is not interactive the flag stays set and a later rebuild tries again.
  failurePending_ = false;
  commands_.level().rebuild();
  commands_.keyboard().scrollToFocus(failure_->id);
  updateFailureCard();
}

VaultFeedbackCard* GalleryRename::failureCard() const { return card_ && card_->isVisible() ? card_.data() : nullptr; }

void GalleryRename::updateFailureCard() {
  const bool show = mounted() && failure_ && !failurePending_ && renamingId_ == failure_->id;
  if (!show) {
    if (card_) card_->hide();
    return;
  }
  GalleryScreen& level = commands_.level();
  VaultFeedbackCard::Fields fields;
  fields.message = texts().feedbackUpdateFailed();
  fields.actionLabel = texts().retry();
  // writeRename() shows the card before runCommit() clears the token, so it first appears busy and
  // without an action; the update at the end of runCommit() enables Retry.
  fields.busy = writing();
  if (!writing()) {
    // A copy, because commitRename() resets failure_ through clearRenameFailure() while it still
    // uses the id and name passed to it.
    const Failure failure = *failure_;
    fields.onAction = [this, failure] { commitRename(failure.id, failure.nameBefore); };
  }
  fields.tone = VaultFeedbackTone::error;
  if (!card_) {
    card_ = new VaultFeedbackCard(fields, &level);
    card_->setObjectName(QStringLiteral("gallery-rename-failure"));
  } else {
    card_->setFields(fields);
  }
  // A level 300 wide gives 268, one 1000 wide gives 420. The height stops at 45 % of the level,
  // 270 of 600.
  const int width = std::min(level.width() - 32, 420);
  const int height = std::min(card_->heightForWidth(width), int(level.height() * 0.45));
  card_->setGeometry((level.width() - width) / 2, level.height() - height - 16, width, height);
  card_->show();
  card_->raise();
}

void GalleryRename::afterRebuild() {
  if (!mounted()) return;
  placeField();
  if (failurePending_) showPendingRenameFailure();
}

engine::Future<bool> GalleryRename::renameTo(const VaultItem& item, const QString& name) {
  if (!mounted()) return engine::makeReadyFuture(false);
  return commands_.level().model().renameItem(item, name);
}

std::optional<QString> GalleryRename::renamingId() const { return renamingId_; }

void GalleryRename::dispose() {
  // Set first: closeField() updates the card, which mounted() now keeps hidden, and a write that
  // resumes later leaves the level alone.
  disposed_ = true;
  closeField();
  if (card_) card_->hide();
}

}  // namespace orlimar
