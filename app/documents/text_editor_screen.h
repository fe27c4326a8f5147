#pragma once

// The page on which a text document of the vault is read, edited and stored
// back: the text in a highlighted editor field (or a rendered preview for
// Markdown, HTML and CSV), find and replace, the formatting bar in edit
// mode, the editor's own text size, and saving, which keeps every line the
// user did not touch byte for byte, in the encoding the document came in
// (text_lines.h). A document with bytes that would not survive an edit
// opens read-only with a notice until the user chooses to edit it anyway.
//
//   // an item of the vault, in reading mode
//   navigator->push(hiddenRoute(this, new TextEditorScreen(vault, {.id = item.id, .name = item.name})));
//   // a new document, created through onCreate on its first save
//   new TextEditorScreen(vault, {.name = "notes.md", .startEditing = true, .onCreate = create});
//
// A save replaces the item's bytes (the item gets a new id), forgets its
// de-duplication entry and stores a new thumbnail. Unsaved edits of an
// existing document are saved silently when the application goes to the
// background, and the page takes part in the exit guard. The whole page sits
// in a VaultContentGuard. UI thread only.

#include "documents/document_previews.h"
#include "documents/highlighting_controller.h"
#include "documents/text_document.h"
#include "documents/text_edits.h"
#include "documents/text_lines.h"
#include "documents/text_pieces.h"
#include "engine/async/future.h"
#include "engine/async/subscription.h"

#include <QPointF>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QScrollArea;
class QStackedLayout;
class QTouchEvent;
class QWindow;
class QVBoxLayout;

namespace orlimar {

class AppVault;
class DesktopExitParticipant;
class EditorBackgroundSave;
class VaultContentAccess;
class VaultContentGuard;
enum class AppLifecycleState;

struct TextEditorOptions {
  QString id{};  // empty: a new document
  QString name{};
  bool startEditing = false;
  // Stores a new document's bytes and answers the new item's id; required
  // when id is empty.
  std::function<engine::Future<QString>(const QByteArray& bytes)> onCreate{};
  // The rendered views and the thumbnail stored after a save; empty: the
  // source only, no thumbnail. The gallery's editors get documentPreviews().
  DocumentPreviews previews{};
};

// Installs the gallery's openText and newTextDocument hooks (start-up).
void installTextEditorOpener();

class TextEditorScreen : public QWidget {
 public:
  static constexpr double kMinScale = 0.6;
  static constexpr double kMaxScale = 3.0;
  // Documents longer than this show their first part at once and the rest
  // in parts of this size.
  static constexpr qsizetype kFillPart = 1 << 18;

  TextEditorScreen(std::shared_ptr<AppVault> vault, TextEditorOptions options, QWidget* parent = nullptr);
  ~TextEditorScreen() override;

  // ---- State ------------------------------------------------------------------------------
  const QString& itemId() const { return document_->itemId(); }
  const QString& name() const { return options_.name; }
  bool isLoading() const { return loading_; }
  // A long document is still being put into the editor after its first screen.
  bool isFilling() const { return fill_.running(); }
  bool loadFailed() const { return loadFailed_; }
  bool isEditing() const { return editing_; }
  bool isSaving() const { return saving_; }
  bool saveFailed() const { return saveFailed_; }
  bool isDirty() const { return dirty_; }
  bool contentRequired() const { return contentRequired_; }
  // The document read holds bytes that are no well-formed text of its
  // encoding (document().encodingLocked()): it stays read-only, with a
  // notice saying why, until the user chooses to edit it anyway.
  bool savedOnce() const { return document_->storedOnce(); }
  // The document as data: its id, lines and saved text, and the vault's work on it.
  TextDocument& document() const { return *document_; }
  // The rendered preview is what the body shows now.
  bool showsPreview() const;
  double scale() const { return scale_; }
  QPlainTextEdit* editor() const { return editor_; }
  HighlightingController* highlighter() const { return highlighter_; }
  // The editor's text: lines joined by "\n".
  QString text() const;
  TextSelection selection() const;
  void setSelection(TextSelection selection);
  QWidget* commitButton() const;

  // ---- Currency ---------------------------------------------------------------------------
  bool sourceCurrent() const;
  // The content guard allows the item, the application is in the
  // foreground and the vault source is current.
  bool acceptsInput() const;
  bool editingReady() const { return editing_ && !loading_ && !loadFailed_ && !fill_.running(); }

  // ---- Reading, editing, saving, leaving ------------------------------------------------------
  void retryRead();
  void beginEdit();
  // The notice's action: edit a locked document as it reads (UTF-8 unless
  // it has a byte order mark), knowing that edited lines lose their
  // malformed bytes.
  void editDespiteEncoding();
  // The single path by which text reaches the vault; true when nothing was
  // left to store or it was stored.
  engine::Future<bool> save(bool silent = false);
  void saveFromKeyboard();
  engine::Future<void> doneEditing();
  void onBack();
  void escape();
  engine::Future<void> shareDocument();
  void lifecycleChanged(AppLifecycleState state);

  // ---- Workspace ------------------------------------------------------------------------------
  void togglePreview();
  void setScale(double scale);
  void zoomBy(double step);
  void resetZoom();
  // The text size sheet: a slider from 60 % to 300 % and Reset.
  engine::Future<void> showZoomSheet();
  bool zoomSheetOpen() const { return zoomSheetOpen_; }

  // ---- Find and replace ---------------------------------------------------------------------
  bool findOpen() const { return findOpen_; }
  bool replacementShown() const { return editing_ && replaceVisible_; }
  const std::vector<TextRange>& matches() const { return matches_; }
  int matchIndex() const { return matchIndex_; }
  QString counterText() const;
  QLineEdit* findField() const { return findField_; }
  QLineEdit* replaceField() const { return replaceField_; }
  void openFind(bool replace = false);
  void closeFind(bool focusEditor = true);
  void toggleFind();
  void toggleReplacement();
  void findNext();
  void findPrev();
  void replaceOne();
  void replaceAll();

  // ---- Formatting bar -------------------------------------------------------------------------
  void insertText(const QString& insert);
  void wrapSelectionWith(const QString& open, const QString& close);
  void prefixLines(const QString& prefix);
  void formatDocument();
  void stepHistory(bool redo);

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QCoro::Task<> load();
  QCoro::Task<bool> runSave(bool silent);
  QCoro::Task<> runDone();
  QCoro::Task<> runBack();
  QCoro::Task<> runShare();
  QCoro::Task<> runZoomSheet();
  void onDocumentTextChanged();
  // Colours only a complete text short enough to be coloured; the
  // highlighter leaves longer ones before they are laid out, so their
  // blocks are not run through it for nothing.
  void attachHighlighter();
  // Appends the rest of a long document from `from` on, a part per event-loop turn.
  void fillRest(qsizetype from);
  void restoreGuardedFocus(const QString& id);
  void focusContent();
  // Runs an edit of the formatting bar when editing may act.
  void editingAction(const std::function<void()>& action);
  // Replaces the editor's text by edit.text in one undoable step (only the
  // part that changed) and selects edit.selection.
  void applyEdit(const TextEdit& edit);

  void runFind(bool gotoMatch = true, std::optional<qsizetype> selectedStart = std::nullopt);
  void gotoMatch(int index);
  void applySearchMatch();
  bool findInteractive() const;

  void buildPage();
  void buildAppBar();
  void buildTopPanel();
  QWidget* buildDocumentStack();
  void rebuild();
  void rebuildBar();
  void rebuildTopPanel();
  void rebuildBody();
  void rebuildAccessory();
  void applyScale();
  // A two-finger pinch on the body scales the text; the fingers are only
  // watched (on the window), so taps and drags reach the page as before.
  void watchTouches();
  void onTouch(const QTouchEvent& event);
  QWidget* buildFindBar();
  // The find bar is narrow below 460 pixels (or 360 at the text scale).
  bool findBarCompact() const;
  // Places the bar's controls for its width: one line, or the query with
  // Close above the counter and arrows, and the replacement buttons under
  // their field.
  void arrangeFindBar(bool compact);
  QWidget* buildPreview();
  void installPageKeys();

  std::shared_ptr<AppVault> vault_;
  TextEditorOptions options_;
  std::unique_ptr<TextDocument> document_;
  TextFill fill_;          // the saved text going into the editor in parts
  bool lastEmpty_ = true;  // the text was empty when last seen
  bool loadStarted_ = false;
  bool loading_ = true;
  // The document was long when read: laid out without shaping where it can be.
  bool plainLayout_ = false;
  bool loadFailed_ = false;
  bool saveFailed_ = false;
  bool editing_ = false;
  bool preview_ = false;
  bool hasContent_ = false;
  bool dirty_ = false;
  bool saving_ = false;
  bool confirmingDiscard_ = false;
  bool contentRequired_ = false;
  bool sharing_ = false;
  double scale_ = 1.0;
  bool zoomSheetOpen_ = false;
  double pinchStartScale_ = 1.0;
  double pinchTotal_ = 0;
  TwoFingerPinch pinch_;  // the fingers on the body
  // The guard's generation when the running trackpad pinch began; none
  // between pinches.
  std::optional<quint64> trackpadPinchGeneration_;
  QPointer<QWindow> touchWindow_;  // the window whose touches are watched

  bool findOpen_ = false;
  bool replaceVisible_ = false;
  std::vector<TextRange> matches_;
  int matchIndex_ = -1;
  QString findQuery_;

  VaultContentAccess* access_ = nullptr;
  std::unique_ptr<EditorBackgroundSave> backgroundSave_;
  std::shared_ptr<DesktopExitParticipant> exitParticipant_;
  engine::Subscription lifecycleSub_;
  engine::Subscription themeSub_;

  // Widgets.
  VaultContentGuard* guard_ = nullptr;
  QWidget* page_ = nullptr;
  QWidget* bar_ = nullptr;
  QPointer<QWidget> back_;
  QWidget* actions_ = nullptr;
  QScrollArea* topPanel_ = nullptr;
  QWidget* findBar_ = nullptr;
  QLineEdit* findField_ = nullptr;
  QLineEdit* replaceField_ = nullptr;
  QLabel* counter_ = nullptr;
  QWidget* replaceRow_ = nullptr;
  struct FindBarParts {
    QWidget* toggle = nullptr;
    QWidget* toggleOpen = nullptr;
    QWidget* previous = nullptr;
    QWidget* next = nullptr;
    QWidget* close = nullptr;
    QWidget* replaceOne = nullptr;
    QWidget* replaceAll = nullptr;
    QHBoxLayout* queryLine = nullptr;
    QWidget* matchLine = nullptr;  // the counter and the arrows, narrow
    QGridLayout* replaceLine = nullptr;
    std::optional<bool> arranged{};  // compact or not, once placed
  };
  FindBarParts findParts_;
  QWidget* body_ = nullptr;
  QWidget* documentView_ = nullptr;  // the body under the top panel
  QStackedLayout* stack_ = nullptr;
  QWidget* loadingView_ = nullptr;
  QWidget* previewHolder_ = nullptr;
  QWidget* contentLabel_ = nullptr;
  QWidget* saveFailedCard_ = nullptr;
  QWidget* encodingNotice_ = nullptr;
  QWidget* failedView_ = nullptr;
  QWidget* editorFrame_ = nullptr;
  PiecedTextEdit* editor_ = nullptr;
  QPointer<QWidget> previewView_;
  QWidget* accessory_ = nullptr;
  HighlightingController* highlighter_ = nullptr;
};

}  // namespace orlimar
