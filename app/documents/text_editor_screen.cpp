/*
 * Runs the page that reads a text document from the vault, shows it in an editor or a preview, and
 * stores the edited text. The first show event starts load(), which fills the editor at once or,
 * for a long text, in parts through fillRest(). Later changes reach onDocumentTextChanged(), which
 * compares the editor with the text last read or stored to set dirty_. Replacing and formatting
 * compute a new text and hand it to applyEdit(). Flags such as loading_, saving_ and
 * fill_.running() keep these steps apart, and the coroutines test a guard after waiting, because
 * the page may be gone by then.
 */
#include "documents/text_editor_screen.h"

#include "documents/document_previews.h"
#include "documents/document_sharing.h"
#include "documents/editor_pieces.h"
#include "documents/html_preview.h"
#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "l10n/app_localizations.h"
#include "security/app_lifecycle.h"
#include "security/content_guard.h"
#include "security/hidden_items.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/frame/desktop_exit.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStackedLayout>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace orlimar {

// Fills the two hooks through which other code opens this page. Without a navigator they answer a
// finished future and create no page; otherwise the route's result is ignored, so the caller gets
// a plain Future<void>.
void installTextEditorOpener() {
  galleryCommandHooks().openText = [](QWidget* context, std::shared_ptr<AppVault> vault,
                                      const VaultItem& item) -> engine::Future<void> {
    auto* navigator = engine::Navigator::of(context, true);
    if (!navigator) return engine::makeReadyFuture();
    auto* page =
        new TextEditorScreen(std::move(vault), {.id = item.id, .name = item.name, .previews = documentPreviews()});
    return navigator->push(hiddenRoute(context, page)).then(nullptr, [](const engine::Future<engine::RouteResult>&) {});
  };
  galleryCommandHooks().newTextDocument = [](QWidget* context, std::shared_ptr<AppVault> vault, const QString& parentId,
                                             const QString& name) -> engine::Future<void> {
    auto* navigator = engine::Navigator::of(context, true);
    if (!navigator) return engine::makeReadyFuture();
    // Trimmed once for both uses, so the name the item is stored under and the name that gives the
    // page its kind are the same.
    const QString trimmed = name.trimmed();
    // Captures by value, because it runs at the first save, long after this call and its reference
    // arguments are gone.
    auto create = [vault, parentId, trimmed](const QByteArray& bytes) {
      return vault->importBytes(parentId, trimmed, bytes, 0, INT_MIN, INT_MIN, 6);
    };
    auto* page = new TextEditorScreen(
        vault, {.name = trimmed, .startEditing = true, .onCreate = std::move(create), .previews = documentPreviews()});
    return navigator->push(hiddenRoute(context, page)).then(nullptr, [](const engine::Future<engine::RouteResult>&) {});
  };
}

// ---- Construction -------------------------------------------------------------------------------

TextEditorScreen::TextEditorScreen(std::shared_ptr<AppVault> vault, TextEditorOptions options, QWidget* parent)
    : QWidget(parent), vault_(std::move(vault)), options_(std::move(options)) {
  setObjectName(QStringLiteral("textEditorScreen"));
  document_ = std::make_unique<TextDocument>(vault_, TextDocumentOptions{.id = options_.id,
                                                                         .name = options_.name,
                                                                         .onCreate = options_.onCreate,
                                                                         .thumbnail = options_.previews.textThumbnail});
  editing_ = options_.startEditing;
  // Needs document_, which knows the kind. It may be true while editing_ is true as well;
  // showsPreview() then still answers false, and the preview appears when editing ends.
  preview_ = document_->isMarkdown() || document_->isCsv() || document_->isHtml();
  access_ = new VaultContentAccess(this);

  // The first callback asks whether an existing item has text to store; a document without an id
  // is left out. The second repeats the states in which save() would refuse. The third saves
  // silently, so it shows no snack bar and does not need the app in the foreground.
  backgroundSave_ = std::make_unique<EditorBackgroundSave>(
      [this] { return !document_->itemId().isEmpty() && (dirty_ || saving_); },
      [this] { return !loading_ && !loadFailed_ && !fill_.running() && !saving_; }, [this] { save(true); });
  // The snapshot is the whole text held as a QString in a std::any. matches uses the pointer form
  // of any_cast, so a snapshot of another type gives null and answers false instead of throwing.
  exitParticipant_ = DesktopExitParticipant::create({
      .isDirty = [this] { return dirty_; },
      .isNew = [this] { return document_->itemId().isEmpty(); },
      .saveSilently = [this] { return save(true); },
      .snapshot = [this] { return std::any(text()); },
      .matches =
          [this](const std::any& snapshot) {
            const auto* held = std::any_cast<QString>(&snapshot);
            return held && *held == text();
          },
  });
  exitParticipant_->registerParticipant();
  lifecycleSub_ = AppLifecycle::instance().state().listen([this](const std::optional<AppLifecycleState>& state) {
    if (state) lifecycleChanged(*state);
  });

  editor_ = new PiecedTextEdit;
  editor_->setObjectName(QStringLiteral("textEditorField"));
  editor_->setFrameShape(QFrame::NoFrame);
  editor_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  editor_->setCursorWidth(2);
  editor_->setTabChangesFocus(false);
  // Both are watched because a scroll area receives keys on the widget itself but mouse and touch
  // events on its viewport.
  editor_->installEventFilter(this);
  editor_->viewport()->installEventFilter(this);
  highlighter_ = new HighlightingController(highlightLanguage(options_.name), editor_->document());
  highlighter_->setParent(this);
  connect(highlighter_, &HighlightingController::searchMatchChanged, this, [this] { applySearchMatch(); });
  // Connected after highlighter_ exists, since onDocumentTextChanged() ends in
  // attachHighlighter(), which uses it.
  connect(editor_->document(), &QTextDocument::contentsChanged, this, [this] { onDocumentTextChanged(); });
  // Colours are written into the text formats and the extra selection when those are made, so a
  // theme change has to make them again.
  themeSub_ = P::listen([this] {
    highlighter_->rehighlight();
    applySearchMatch();
    applyScale();
  });

  buildPage();
  installPageKeys();
  rebuild();
}

// The subscriptions and helpers whose callbacks use this page are shut down first, so none of them
// runs while the text is being wiped.
TextEditorScreen::~TextEditorScreen() {
  lifecycleSub_.cancel();
  themeSub_.cancel();
  backgroundSave_->dispose();
  exitParticipant_->dispose();
  // The plain text does not outlive the page.
  document_->clear();
  if (editor_) {
    // Clearing would otherwise send contentsChanged into onDocumentTextChanged(), which rebuilds
    // parts of a page that is being destroyed.
    editor_->document()->blockSignals(true);
    editor_->clear();
  }
}

bool TextEditorScreen::event(QEvent* event) {
  if (event->type() == QEvent::Show) watchTouches();
  // Only the first show gets here. It waits for the show because Route::of() looks from the
  // widget, which in the constructor is not yet placed in a route.
  if (event->type() == QEvent::Show && !loadStarted_) {
    loadStarted_ = true;
    if (auto* route = engine::Route::of(this)) {
      const QPointer<TextEditorScreen> self(this);
      route->addPopGuard(
          [self]() {
            // A page that is gone, or clean and idle, may be popped. Otherwise the pop is refused
            // and onBack() takes over: it asks about unsaved text, and does nothing while a save
            // is running.
            if (!self || (!self->dirty_ && !self->saving_)) return engine::makeReadyFuture(true);
            self->onBack();
            return engine::makeReadyFuture(false);
          },
          this);
    }
    if (!document_->itemId().isEmpty()) {
      engine::spawn(this, load(), QStringLiteral("documents.load"));
    } else {
      loading_ = false;
      rebuild();
      // Focus is set once the show event has been handled, and the source is tested then, because
      // it may have changed in between.
      QTimer::singleShot(0, this, [this] {
        if (sourceCurrent()) focusContent();
      });
    }
  }
  return QWidget::event(event);
}

// ---- Kinds and currency -----------------------------------------------------------------------

bool TextEditorScreen::sourceCurrent() const { return vaultSourceIsCurrent(this); }

// The gate for actions the user starts. A silent save goes past it, as it may run when the app has
// already left the foreground.
bool TextEditorScreen::acceptsInput() const { return access_->isAllowed() && appIsForeground() && sourceCurrent(); }

QString TextEditorScreen::text() const { return editor_->lineText(); }

// Cursor positions and offsets into text() are not interchangeable; textOffset() and position()
// convert between them. TextSelection and TextRange hold text offsets. The anchor becomes the base
// and the caret the extent, so the direction of the selection survives.
TextSelection TextEditorScreen::selection() const {
  const QTextCursor cursor = editor_->textCursor();
  return {editor_->textOffset(cursor.anchor()), editor_->textOffset(cursor.position())};
}

void TextEditorScreen::setSelection(TextSelection selection) {
  QTextCursor cursor = editor_->textCursor();
  // Qt counts a closing block separator even in an empty document, so the last valid position is
  // one less: "abc" has a count of 4 and ends at 3.
  const qsizetype length = editor_->textOffset(editor_->document()->characterCount() - 1);
  cursor.setPosition(editor_->position(std::clamp<qsizetype>(selection.base, 0, length)));
  // KeepAnchor moves only the caret, leaving the anchor that the line above has set. Both ends are
  // clamped, so a selection reaching past the text ends at its end.
  cursor.setPosition(editor_->position(std::clamp<qsizetype>(selection.extent, 0, length)), QTextCursor::KeepAnchor);
  editor_->setTextCursor(cursor);
}

// ---- Reading ------------------------------------------------------------------------------------

QCoro::Task<> TextEditorScreen::load() {
  // Also runs again from retryRead(), hence the reset of both flags below. After the wait no
  // member may be touched until the guard has been tested.
  const engine::Guard guard(this);
  loading_ = true;
  loadFailed_ = false;
  rebuild();
  try {
    // Kept for the late focus call at the end: if a save has given the item a new id by then, that
    // call finds a different id and does nothing.
    const QString id = document_->itemId();
    auto reading = document_->read();
    // The answered text is not used, because read() also keeps it as savedText(), which fills the
    // editor here and is what later changes are compared with.
    co_await reading;
    if (!guard) co_return;
    const bool rendered = preview_ && (document_->isMarkdown() || document_->isCsv() || document_->isHtml());
    const bool plain = document_->savedText().size() > kMaxHighlightedLength;
    if (plain != plainLayout_) {
      plainLayout_ = plain;
      applyScale();
    }
    // A long text needs the scroll bar: shown before the text goes in, the
    // bar does not narrow the editor afterwards, which would lay the text
    // out a second time.
    if (plain) editor_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    if (!rendered) {
      // The editor takes its place before the text goes in: the text is laid
      // out once, at the width it is shown at, not first at the width of a
      // hidden editor and then again.
      loading_ = false;
      rebuildBody();
      if (stack_->geometry().isValid()) editorFrame_->setGeometry(stack_->geometry());
      editorFrame_->layout()->activate();
    }
    if (document_->savedText().size() > kFillPart && !rendered) {
      // A long document: its first part now, so that the first screen shows
      // at once, the rest a part per turn of the event loop. Until it is
      // complete the page neither edits, searches nor saves.
      fill_.start(document_->savedText());
      const qsizetype cut = fill_.nextEnd(document_->savedText(), 0, kFillPart);
      attachHighlighter();
      // Without this, undo could take the loaded parts out again. fillRest() turns it back on
      // after the last part, so the history begins with the complete text.
      editor_->document()->setUndoRedoEnabled(false);
      editor_->setLines(QString());
      editor_->appendLines(document_->savedText(), 0, cut, fill_.cuts());
      QTimer::singleShot(0, this, [this, cut] { fillRest(cut); });
    } else {
      // Taken off before the text goes in, so that a text too long for colouring is not coloured
      // on the way; attachHighlighter() below would only take it off afterwards.
      if (plain) highlighter_->setDocument(nullptr);
      editor_->setLines(document_->savedText());
      editor_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
      attachHighlighter();
    }
    loading_ = false;
    rebuild();
    QTimer::singleShot(0, this, [this, id] { restoreGuardedFocus(id); });
  } catch (...) {
    if (!guard) co_return;
    // retryRead() works only while this is set, and save(), beginEdit() and openFind() refuse, so
    // an editor that was never filled cannot overwrite the item.
    loadFailed_ = true;
    loading_ = false;
    rebuild();
  }
}

void TextEditorScreen::retryRead() {
  if (!loadFailed_ || loading_ || !acceptsInput()) return;
  engine::spawn(this, load(), QStringLiteral("documents.load"));
}

// from must be where the last appended part ended. Later parts are up to four times the first,
// which was kept small so that the screen shows early.
void TextEditorScreen::fillRest(qsizetype from) {
  if (!fill_.running()) return;
  const qsizetype to = fill_.nextEnd(document_->savedText(), from, 4 * kFillPart);
  editor_->appendLines(document_->savedText(), from, to, fill_.cuts());
  if (to < document_->savedText().size()) {
    QTimer::singleShot(0, this, [this, to] { fillRest(to); });
    return;
  }
  // The order matters: while the fill counts as running, attachHighlighter() does not colour and
  // onDocumentTextChanged() returns at once. The direct call to the latter makes up for the change
  // signals skipped during the fill.
  fill_.finish();
  editor_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  editor_->document()->setUndoRedoEnabled(true);
  attachHighlighter();
  onDocumentTextChanged();
  rebuild();
}

// ---- Change tracking ------------------------------------------------------------------------------

void TextEditorScreen::attachHighlighter() {
  QTextDocument* document = editor_->document();
  const bool colour = !fill_.running() && document->characterCount() - 1 <= kMaxHighlightedLength;
  // Called after every handled change, so setDocument() runs only when the answer flips, as when
  // typing or deleting takes the text across the limit.
  if (colour != (highlighter_->document() != nullptr)) highlighter_->setDocument(colour ? document : nullptr);
}

void TextEditorScreen::onDocumentTextChanged() {
  if (fill_.running()) return;
  // Compared and scanned in place: no copy of a long text on every keystroke.
  const bool empty = editor_->document()->isEmpty();
  const bool wasEmpty = lastEmpty_;
  lastEmpty_ = empty;
  // Dirty is a comparison, not a mark left by typing: undoing back to the stored text makes the
  // page clean again and also clears saveFailed_.
  const bool dirty = !editor_->linesEqual(document_->savedText());
  const bool hasContent = editor_->hasContent();
  // Most keystrokes change none of these states, and then the bar and the top panel are not
  // rebuilt.
  if (dirty != dirty_ || wasEmpty != empty || hasContent != hasContent_ || (contentRequired_ && hasContent) ||
      (saveFailed_ && !dirty)) {
    const bool chromeChanged = dirty != dirty_ || hasContent != hasContent_ || (contentRequired_ && hasContent) ||
                               (saveFailed_ && !dirty) || wasEmpty != empty;
    dirty_ = dirty;
    hasContent_ = hasContent;
    if (hasContent) contentRequired_ = false;
    if (!dirty) saveFailed_ = false;
    if (chromeChanged) {
      rebuildBar();
      rebuildTopPanel();
      if (editorFrame_) editorFrame_->update();
    }
  }
  // An edit shifts the offsets of the matches, so they are found again; false keeps the caret
  // where the user is typing.
  if (findOpen_ && !findQuery_.isEmpty()) runFind(false);
  attachHighlighter();
}

// ---- Focus --------------------------------------------------------------------------------------

void TextEditorScreen::focusContent() {
  // While loading or after a failed read there is nothing to type into, so the page itself takes
  // the focus.
  if (showsPreview() && previewView_) {
    previewView_->setFocus(Qt::OtherFocusReason);
  } else if (!loading_ && !loadFailed_) {
    editor_->setFocus(Qt::OtherFocusReason);
  } else {
    setFocus(Qt::OtherFocusReason);
  }
}

// Called late, from a timer or from the content guard, so it first checks that id is still the
// item shown; each store gives a new one.
void TextEditorScreen::restoreGuardedFocus(const QString& id) {
  if (id != document_->itemId() || !acceptsInput()) return;
  QWidget* now = QApplication::focusWidget();
  if (now && now != this && isAncestorOf(now) && now != editor_ && (!previewView_ || now != previewView_.data()))
    return;  // the user placed the focus on a control of the page
  if (now && !isAncestorOf(now) && now != this && now->window() == window()) {
    // Focus elsewhere in the window (the sidebar): leave it.
  }
  focusContent();
}

// ---- Edit mode ----------------------------------------------------------------------------------

void TextEditorScreen::beginEdit() {
  if (!acceptsInput() || loading_ || loadFailed_ || fill_.running() || editing_ || document_->encodingLocked()) return;
  editing_ = true;
  rebuild();
  editor_->setFocus(Qt::OtherFocusReason);
}

void TextEditorScreen::editDespiteEncoding() {
  // Tested before unlocking, so a call refused here leaves the lock on. The unlock has to precede
  // beginEdit(), which refuses a locked document.
  if (!document_->encodingLocked() || !acceptsInput() || loading_ || loadFailed_ || fill_.running()) return;
  document_->unlockEncoding();
  beginEdit();
}

// ---- Saving -------------------------------------------------------------------------------------

engine::Future<bool> TextEditorScreen::save(bool silent) {
  // False means that nothing was saved, true that the text is stored or needs no storing. A new
  // document goes on to runSave() even when it is clean, since it has no item yet.
  if ((!silent && !acceptsInput()) || loading_ || loadFailed_ || fill_.running() || saving_)
    return engine::makeReadyFuture(false);
  if (!document_->itemId().isEmpty() && !dirty_) return engine::makeReadyFuture(true);
  auto future = engine::toFuture(runSave(silent));
  exitParticipant_->track(future);
  return future;
}

QCoro::Task<bool> TextEditorScreen::runSave(bool silent) {
  const engine::Guard guard(this);
  // A QCoro task runs at once up to its first wait, so this is set before save() returns, and a
  // second call in the same turn is refused.
  saving_ = true;
  saveFailed_ = false;
  rebuildBar();
  rebuildTopPanel();
  bool outcome = false;
  // One copy for both the store and the thumbnail, because the user can go on typing while they
  // are awaited.
  const QString current = text();
  const bool created = document_->itemId().isEmpty();
  // Blank text never creates an item, and only a save the user asked for shows the notice. An
  // existing item may be stored empty.
  if (created && current.trimmed().isEmpty()) {
    if (!silent) {
      contentRequired_ = true;
      if (editorFrame_) editorFrame_->update();
    }
  } else {
    try {
      auto storing = document_->store(current);
      co_await storing;
      // The page is gone but the write has succeeded, so the answer is still true.
      if (!guard) co_return true;
      // Compared afresh, because text may have been typed during the write: with "ab" stored and
      // "abc" now in the editor, the page stays dirty.
      dirty_ = text() != document_->savedText();
      contentRequired_ = false;
      // The store has given the item a new id, so the guard must be pointed at it; it was set up
      // for the old one.
      guard_->reconfigure(vault_, {.itemId = document_->itemId(),
                                   .access = access_,
                                   .keepMounted = true,
                                   .managesFocus = true,
                                   .onVisible = [this](const QString& id) { restoreGuardedFocus(id); }});
      if (options_.previews.textThumbnail) {
        auto thumbnail = document_->storeThumbnail(current);
        co_await thumbnail;
        if (!guard) co_return true;
      }
      if (!silent && !dirty_ && sourceCurrent())
        showVaultSnack(this, AppLocalizations::current().saved(),
                       {.bottomInset = editing_ ? 44.0 : 0.0, .tone = VaultFeedbackTone::success});
      outcome = true;
    } catch (...) {
      if (!guard) co_return false;
      // If the user has meanwhile typed an existing item back to its stored text, nothing is left
      // unsaved and no failure is shown.
      if (document_->itemId().isEmpty() || dirty_) saveFailed_ = true;
    }
  }
  // Cleared before finished() is called below, because the callbacks given to backgroundSave_ read
  // it.
  saving_ = false;
  rebuildBar();
  rebuildTopPanel();
  if (editorFrame_) editorFrame_->update();
  backgroundSave_->finished(outcome);
  co_return outcome;
}

void TextEditorScreen::saveFromKeyboard() {
  if (!editing_ || loading_ || loadFailed_ || fill_.running() || saving_) return;
  if (!document_->itemId().isEmpty() && !dirty_) return;
  save();
}

engine::Future<void> TextEditorScreen::doneEditing() { return engine::toFuture(runDone()); }

// Leaves edit mode only with everything stored. A new document is saved even when clean, and a
// failed or refused save keeps the editor open.
QCoro::Task<> TextEditorScreen::runDone() {
  if (!acceptsInput() || !editing_ || saving_) co_return;
  const engine::Guard guard(this);
  if (dirty_ || document_->itemId().isEmpty()) {
    const bool ok = co_await save();
    if (!guard || !ok) co_return;
  }
  // Text typed while the save was running is not stored yet, so editing goes on.
  if (dirty_) co_return;
  editing_ = false;
  replaceVisible_ = false;
  if (preview_ && findOpen_ && (document_->isMarkdown() || document_->isCsv() || document_->isHtml())) closeFind(false);
  rebuild();
  // Read after the save, so this is the item's new id and the late focus call will accept it.
  const QString id = document_->itemId();
  QTimer::singleShot(0, this, [this, id] { restoreGuardedFocus(id); });
}

void TextEditorScreen::lifecycleChanged(AppLifecycleState state) { backgroundSave_->lifecycle(state); }

// ---- Leaving ------------------------------------------------------------------------------------

void TextEditorScreen::onBack() { engine::spawn(this, runBack(), QStringLiteral("documents.back")); }

QCoro::Task<> TextEditorScreen::runBack() {
  if (!acceptsInput() || saving_ || confirmingDiscard_) co_return;
  const engine::Guard guard(this);
  // Taken before the question is asked and held weakly, as the route may be destroyed while the
  // dialog is open.
  QPointer<engine::Route> route = engine::Route::of(this);
  if (dirty_) {
    // Keeps a second back or escape from opening another dialog over the first.
    confirmingDiscard_ = true;
    std::optional<bool> answer;
    try {
      answer = co_await confirmEditorDiscard(this);
    } catch (...) {}  // no answer keeps the editor open
    if (!guard) co_return;
    confirmingDiscard_ = false;
    // Only a clear yes discards the text; a dismissed dialog gives no value and counts as no.
    if (!answer.value_or(false)) co_return;
  }
  finishEditorRoute(route.data(), document_->storedOnce());
}

// Goes one step at a time: the first press closes the find bar, the next one leaves the page.
void TextEditorScreen::escape() {
  if (findOpen_) {
    toggleFind();
    return;
  }
  onBack();
}

// ---- Sharing ------------------------------------------------------------------------------------

engine::Future<void> TextEditorScreen::shareDocument() { return engine::toFuture(runShare()); }

QCoro::Task<> TextEditorScreen::runShare() {
  if (!acceptsInput()) co_return;
  const engine::Guard guard(this);
  const std::shared_ptr<HiddenMenuAccess> token = HiddenMenuAccess::capture(this);
  const QString id = document_->itemId();
  const quint64 generation = access_->generation();
  const QPointer<TextEditorScreen> self(this);
  // Handed to the share operation so that it can ask again later. The page must still exist and
  // accept input, with the same item and guard generation; a save in between changes the id and so
  // withdraws the permission.
  auto allowed = [self, token, id, generation] {
    return self && self->acceptsInput() && token->allowed() && self->document_->itemId() == id &&
           self->access_->generation() == generation;
  };
  try {
    co_await documentSharing().shareText(this, text(), name(), allowed);
  } catch (...) {
    // The token is released on both ways out, and before the guard is tested, because it is held
    // here and must be let go even if the page is gone.
    token->dispose();
    if (guard) shareFailureFeedback(this).report(this, AppLocalizations::current().feedbackShareFailed());
    co_return;
  }
  token->dispose();
}

// ---- Workspace ----------------------------------------------------------------------------------

bool TextEditorScreen::showsPreview() const {
  // preview_ is only the wish. This tells whether a preview is really shown, which also needs a
  // finished read, no editing and a view that has been built.
  return preview_ && !editing_ && !loading_ && !loadFailed_ &&
         (document_->isMarkdown() || document_->isCsv() || document_->isHtml()) && previewView_;
}

void TextEditorScreen::togglePreview() {
  if (!acceptsInput()) return;
  // Finding marks matches in the editor, which the preview is about to cover.
  if (!preview_ && findOpen_) closeFind(false);
  preview_ = !preview_;
  rebuild();
  if (preview_ && document_->isHtml() && webRenderingAllowed(this))
    setFocus(Qt::OtherFocusReason);
  else
    focusContent();
}

void TextEditorScreen::setScale(double scale) {
  if (loading_ || loadFailed_) return;
  const double clamped = std::clamp(scale, kMinScale, kMaxScale);
  // At a limit, further steps clamp to the same value and cause no new layout.
  if (clamped == scale_) return;
  scale_ = clamped;
  applyScale();
}

void TextEditorScreen::zoomBy(double step) {
  if (acceptsInput()) setScale(scale_ + step);
}

void TextEditorScreen::resetZoom() {
  if (acceptsInput()) setScale(1.0);
}

// ---- Find and replace ---------------------------------------------------------------------------

bool TextEditorScreen::findInteractive() const { return findOpen_ && acceptsInput(); }

QString TextEditorScreen::counterText() const {
  return matchCounterText(findQuery_, matchIndex_, static_cast<int>(matches_.size()));
}

void TextEditorScreen::openFind(bool replace) {
  if (replace && !editing_) return;
  if (!acceptsInput() || loading_ || loadFailed_ || fill_.running() || vaultInputIsComposing()) return;
  const bool wasOpen = findOpen_;
  std::optional<qsizetype> selectedStart;
  if ((editing_ || !showsPreview()) && editor_->hasFocus()) {
    const TextSelection sel = selection();
    if (sel.isValid() && !sel.isCollapsed()) {
      const QString selected = text().mid(sel.start(), sel.end() - sel.start());
      // Only a selection within one line becomes the query; with a longer one the previous query
      // stays.
      if (!selected.contains(QLatin1Char('\n')) && !selected.contains(QLatin1Char('\r'))) {
        findQuery_ = selected;
        selectedStart = sel.start();
      }
    }
  }
  if (!wasOpen || (replace && !replaceVisible_)) {
    findOpen_ = true;
    if (replace) replaceVisible_ = true;
    // Matches are offsets into the source text, so finding outside edit mode switches from the
    // preview to the editor.
    if (!editing_) preview_ = false;
    rebuild();
  }
  if (findField_->text() != findQuery_) {
    // Keeps filling the field from being taken for typing in it.
    const QSignalBlocker block(findField_);
    findField_->setText(findQuery_);
  }
  // Calling this on an open bar without a new selection keeps the current match instead of jumping
  // back to the first.
  if (!findQuery_.isEmpty() && (!wasOpen || selectedStart)) runFind(true, selectedStart);
  if (replace && !findQuery_.isEmpty()) {
    QTimer::singleShot(0, this, [this] {
      if (findInteractive() && replacementShown()) replaceField_->setFocus(Qt::OtherFocusReason);
    });
  } else {
    findField_->setFocus(Qt::OtherFocusReason);
    if (!findQuery_.isEmpty()) findField_->selectAll();
  }
}

// The query is kept, so opening the bar again repeats the search. With false the input check is
// skipped too, for callers that are changing the mode and set the focus themselves.
void TextEditorScreen::closeFind(bool focusEditor) {
  if (focusEditor && !acceptsInput()) return;
  findOpen_ = false;
  replaceVisible_ = false;
  matches_.clear();
  matchIndex_ = -1;
  highlighter_->setSearchMatch(std::nullopt);
  rebuildTopPanel();
  if (focusEditor) focusContent();
}

void TextEditorScreen::toggleFind() {
  if (!acceptsInput()) return;
  if (findOpen_)
    closeFind();
  else
    openFind();
}

void TextEditorScreen::toggleReplacement() {
  if (!findInteractive() || !editing_) return;
  if (replacementShown()) {
    replaceVisible_ = false;
    rebuildTopPanel();
    findField_->setFocus(Qt::OtherFocusReason);
    return;
  }
  openFind(true);
}

void TextEditorScreen::runFind(bool gotoIt, std::optional<qsizetype> selectedStart) {
  if (findQuery_.isEmpty()) {
    highlighter_->setSearchMatch(std::nullopt);
    matches_.clear();
    matchIndex_ = -1;
    rebuildTopPanel();
    return;
  }
  matches_ = findMatches(text(), findQuery_);
  const int candidate = selectedStart ? firstMatchFrom(matches_, *selectedStart) : 0;
  const int count = static_cast<int>(matches_.size());
  // With gotoIt, a candidate of -1 (no match from the selection on) clamps to 0, the first match.
  // Without it the index is kept in range: 4 becomes 2 when an edit leaves three matches. Zero
  // matches are handled apart, as clamp needs a lower bound no greater than the upper.
  matchIndex_ = count == 0 ? -1 : std::clamp(gotoIt ? candidate : matchIndex_, 0, count - 1);
  if (counter_) counter_->setText(counterText());
  rebuildTopPanel();
  if (count == 0) {
    highlighter_->setSearchMatch(std::nullopt);
  } else if (gotoIt) {
    gotoMatch(matchIndex_);
  } else {
    highlighter_->setSearchMatch(matches_[static_cast<std::size_t>(matchIndex_)]);
  }
}

void TextEditorScreen::gotoMatch(int index) {
  if (index < 0 || index >= static_cast<int>(matches_.size())) return;
  const TextRange range = matches_[static_cast<std::size_t>(index)];
  matchIndex_ = index;
  highlighter_->setSearchMatch(range);
  // Selecting through the cursor would be taken for an edit by nothing, but
  // it scrolls the editor to the match.
  setSelection({range.start, range.end});
  // Scrolled to once the page has settled (opening the bar or its
  // replacement row narrows the editor), unless the walk or the selection
  // moved on meanwhile.
  QTimer::singleShot(0, this, [this, index, range] {
    if (!findInteractive() || matchIndex_ != index || index >= static_cast<int>(matches_.size()) ||
        matches_[static_cast<std::size_t>(index)] != range || selection().base != range.start)
      return;
    editor_->ensureCursorVisible();
  });
  if (counter_) counter_->setText(counterText());
  rebuildTopPanel();
}

void TextEditorScreen::findNext() {
  if (!findInteractive() || matches_.empty() || vaultInputIsComposing()) return;
  const int n = static_cast<int>(matches_.size());
  gotoMatch((matchIndex_ + 1) % n);
}

void TextEditorScreen::findPrev() {
  if (!findInteractive() || matches_.empty() || vaultInputIsComposing()) return;
  const int n = static_cast<int>(matches_.size());
  // Adding n keeps the left side from going negative, which % would pass on: from match 0 of 3
  // this gives (0 + 3 - 1) % 3 = 2, the last one.
  gotoMatch((matchIndex_ + n - 1) % n);
}

void TextEditorScreen::replaceOne() {
  if (!findInteractive() || !editing_ || !replaceVisible_ || saving_) return;
  if (matchIndex_ < 0 || matchIndex_ >= static_cast<int>(matches_.size())) return;
  const TextRange range = matches_[static_cast<std::size_t>(matchIndex_)];
  const QString replacement = replaceField_->text();
  const QString current = text();
  QString next = current;
  next.replace(range.start, range.end - range.start, replacement);
  // The search goes on behind the inserted text, so a replacement that contains the query is not
  // replaced again: "a" to "aa" in "a a" gives "aa a", and the next match from 2 is at 3.
  const qsizetype caret = range.start + replacement.size();
  // The edit's change signal runs runFind(false) before this returns, so matches_ below already
  // belongs to the new text.
  if (next != current) applyEdit({next, {caret, caret}});
  if (matches_.empty()) return;
  const int after = firstMatchFrom(matches_, caret);
  gotoMatch(after < 0 ? 0 : after);
}

void TextEditorScreen::replaceAll() {
  if (!findInteractive() || !editing_ || !replaceVisible_ || saving_ || matches_.empty()) return;
  const QString current = text();
  const TextEdit edit = replaceAllMatches(current, matches_, replaceField_->text(), selection());
  if (edit.text == current) return;
  // Applied as one edit, so a single undo brings every replaced match back.
  applyEdit(edit);
}

void TextEditorScreen::applySearchMatch() {
  QList<QTextEdit::ExtraSelection> extras;
  const std::optional<TextRange>& match = highlighter_->searchMatch();
  const qsizetype length = editor_->textOffset(editor_->document()->characterCount() - 1);
  // A theme change can also call this, so the range is checked against the present text: a match
  // from 8 to 12 in a text of length 10 is left unmarked.
  if (match && match->start >= 0 && match->end > match->start && match->end <= length) {
    QTextEdit::ExtraSelection extra;
    extra.cursor = QTextCursor(editor_->document());
    extra.cursor.setPosition(editor_->position(match->start));
    extra.cursor.setPosition(editor_->position(match->end), QTextCursor::KeepAnchor);
    QColor colour = P::brass();
    colour.setAlphaF(0.28f);
    extra.format.setBackground(colour);
    extras << extra;
  }
  // Extra selections are only painted: they enter neither the document nor its undo history. An
  // empty list removes the old mark.
  editor_->setExtraSelections(extras);
}

// ---- Formatting bar -----------------------------------------------------------------------------

void TextEditorScreen::editingAction(const std::function<void()>& action) {
  // The action runs before this returns, so callers may capture their arguments by reference. The
  // focus then goes back to the editor, from which a button may have taken it.
  if (!editingReady() || !acceptsInput()) return;
  action();
  editor_->setFocus(Qt::OtherFocusReason);
}

void TextEditorScreen::applyEdit(const TextEdit& edit) {
  const QString current = text();
  // Only the changed middle is replaced: one undo step, and the rest of the
  // document (and its layout) stays as it is.
  qsizetype head = 0;
  const qsizetype limit = std::min(current.size(), edit.text.size());
  while (head < limit && current[head] == edit.text[head]) ++head;
  // Bounded by limit - head so that the common start and end cannot overlap. For "aa" to "aaa",
  // head is 2 and tail 0, and one "a" is inserted at 2; unbounded, tail would also be 2 and the
  // range would run backwards.
  qsizetype tail = 0;
  while (tail < limit - head && current[current.size() - 1 - tail] == edit.text[edit.text.size() - 1 - tail]) ++tail;
  QTextCursor cursor(editor_->document());
  cursor.beginEditBlock();
  cursor.setPosition(editor_->position(head));
  cursor.setPosition(editor_->position(current.size() - tail), QTextCursor::KeepAnchor);
  cursor.insertText(edit.text.mid(head, edit.text.size() - tail - head));
  cursor.endEditBlock();
  // Set last, because the selection's offsets refer to the new text.
  setSelection(edit.selection);
}

void TextEditorScreen::insertText(const QString& insert) {
  editingAction([&] { applyEdit(insertAtSelection(text(), selection(), insert)); });
}

void TextEditorScreen::wrapSelectionWith(const QString& open, const QString& close) {
  editingAction([&] { applyEdit(wrapSelection(text(), selection(), open, close)); });
}

void TextEditorScreen::prefixLines(const QString& prefix) {
  editingAction([&] { applyEdit(prefixSelectedLines(text(), selection(), prefix)); });
}

void TextEditorScreen::formatDocument() {
  editingAction([&] {
    const std::optional<QString> kind = formatKind(options_.name);
    if (!kind) return;
    const QString current = text();
    const std::optional<QString> formatted = *kind == QLatin1String("json") ? formatJson(current) : formatXml(current);
    // No value means that the text could not be formatted; it stays as it is and the user is told.
    if (!formatted) {
      showVaultSnack(this, AppLocalizations::current().formatFailed());
      return;
    }
    // The caret goes to the start, since the old offsets mean nothing in the reformatted text. An
    // already formatted text adds no undo step.
    if (*formatted != current) applyEdit({*formatted, {0, 0}});
  });
}

// Undo and redo bypass applyEdit() but still send the document's change signal, so the dirty state
// and the matches follow.
void TextEditorScreen::stepHistory(bool redo) {
  editingAction([&] {
    if (redo)
      editor_->redo();
    else
      editor_->undo();
  });
}

}  // namespace orlimar
