// The text editor's page: app bar, top panel (find bar, save failure,
// content label), body (progress, read failure, editor field or preview),
// formatting bar, and the page's keys.

#include "documents/document_glyphs.h"
#include "shell/kit/human_format.h"
#include "documents/document_keys.h"
#include "documents/document_previews.h"
#include "documents/editor_pieces.h"
#include "documents/html_preview.h"
#include "documents/text_editor_screen.h"
#include "engine/ui/route.h"
#include "l10n/app_localizations.h"
#include "security/content_guard.h"
#include "shell/dialogs/document_scaffold.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/feedback/menu_actions.h"
#include "shell/feedback/vault_source.h"
#include "security/app_lifecycle.h"
#include "engine/async/spawn.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineF>
#include <QTouchEvent>
#include <QWindow>
#include <QNativeGestureEvent>
#include <QSlider>
#include <QWheelEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace orlimar {

namespace {

// The frame around the editor field: corner radius 12, a red border while
// a new document's content is required.
class EditorFrame : public QWidget {
 public:
  // The margins are the 16 pixels that paintEvent leaves outside the border plus 10 across and 8
  // down as padding within it, so the two places must change together. The layout makes the frame
  // the editor's parent. The callback is asked at paint time, so a change of its answer shows at
  // the next repaint.
  EditorFrame(QPlainTextEdit* editor, std::function<bool()> required) : required_(std::move(required)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16 + 10, 16 + 8, 16 + 10, 16 + 8);
    layout->addWidget(editor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(16, 16, -16, -16);
    p.setBrush(P::slate());
    if (required_())
      p.setPen(QPen(P::danger(), 1.5));
    else
      p.setPen(QPen(P::surfaceEdge(), 1));
    // A pen is drawn centred on its path, so moving the path in by 0.75, half of the 1.5 wide red
    // pen, keeps that stroke inside the frame's rectangle.
    p.drawRoundedRect(frame.adjusted(0.75, 0.75, -0.75, -0.75), 12, 12);
  }

 private:
  std::function<bool()> required_;
};

// A thin vertical line between groups of keys.
QWidget* separator(QWidget* parent) {
  // Placed by fixed geometry instead of a layout: the line at x 4 has 4 pixels on either side
  // within the 9, and 22 high from y 11 it leaves 11 above and below within the 44.
  auto* holder = new QWidget(parent);
  holder->setFixedSize(9, 44);
  auto* line = new QFrame(holder);
  line->setGeometry(4, 11, 1, 22);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(P::line().name()));
  return holder;
}

// The object name matters beyond styling: rebuildTopPanel looks the find bar's buttons up by it,
// so renaming one here without the other silently skips its update. The tip doubles as the
// accessible name because the button shows no text.
FeedbackIconButton* iconButton(const VaultGlyph& glyph, const QString& tip, const QString& name, QWidget* parent) {
  auto* button = new FeedbackIconButton(glyph, 20, parent);
  button->setObjectName(name);
  button->setToolTip(tip);
  button->setAccessibleName(tip);
  button->setIconColor(P::text());
  return button;
}

// Deleting a layout item does not delete its widget, so both are handled here. The widget leaves
// the tree at once, which keeps later findChild calls from meeting the old one, but it is
// destroyed from the event loop because a rebuild may be running inside that very button's clicked
// signal. Widgets inside a nested layout would not be reached; the rows passed here hold their
// widgets directly.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
}

}  // namespace

// Needs editor_, document_, access_ and vault_ to exist already, since the pieces built here take
// hold of them. The structure is made once; the rebuild methods later fill the empty rows and
// choose what shows. applyScale comes last and gives the editor its font and colours.
void TextEditorScreen::buildPage() {
  page_ = new QWidget;
  buildAppBar();

  // Body: the top panel, the document, the formatting bar.
  body_ = new QWidget;
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  buildTopPanel();
  column->addWidget(topPanel_);
  column->addWidget(buildDocumentStack(), 1);

  // Starts as an empty row. The layout installs itself on the widget, which is why its pointer is
  // dropped, and rebuildAccessory fetches it again through layout() to fill it.
  accessory_ = new QWidget(body_);
  accessory_->setObjectName(QStringLiteral("textEditorFormattingBar"));
  new QHBoxLayout(accessory_);
  column->addWidget(accessory_);

  auto* scaffold = vaultDocumentScaffold(bar_, body_, [this] { escape(); }, {.escapeController = editor_});
  auto* pageColumn = new QVBoxLayout(page_);
  pageColumn->setContentsMargins(0, 0, 0, 0);
  pageColumn->addWidget(scaffold);
  // Works only if the scaffold made an escape scope the direct parent of body_; otherwise the
  // screen keeps its own focus. With the proxy set, focus given to the screen lands on the scope,
  // so key presses pass through it even when no field has the focus.
  if (auto* scope = qobject_cast<VaultEscapeScope*>(body_->parentWidget())) {
    scope->setFocusPolicy(Qt::ClickFocus);
    setFocusProxy(scope);
  }

  guard_ = new VaultContentGuard(
      vault_, [page = page_] { return page; },
      {.itemId = document_->itemId(),
       .access = access_,
       .keepMounted = true,
       .managesFocus = true,
       .onVisible = [this](const QString& id) { restoreGuardedFocus(id); }},
      this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(guard_);
  setFocusPolicy(Qt::StrongFocus);
  applyScale();
}

// The app bar: back, the document's name and the actions.
void TextEditorScreen::buildAppBar() {
  bar_ = new QWidget;
  bar_->setObjectName(QStringLiteral("textEditorBar"));
  auto* barRow = new QHBoxLayout(bar_);
  barRow->setContentsMargins(4, 4, 8, 4);
  barRow->setSpacing(4);
  // The dismiss button can be null; the row then begins with a 12 pixel gap and back_ stays
  // unassigned, which is why rebuildBar tests it before use.
  if (auto* back = vaultRouteDismissButton(this, [this] { onBack(); })) {
    back->setObjectName(QStringLiteral("textEditorBack"));
    barRow->addWidget(back);
    back_ = back;
  } else {
    barRow->addSpacing(12);
  }
  auto* title = new QLabel(displayedName(options_.name), bar_);
  title->setObjectName(QStringLiteral("textEditorTitle"));
  title->setFont(baseFont(17, 600));
  // A label without word wrap otherwise asks for its whole text as minimum width, so a long
  // document name would push the actions out or widen the page. An explicit minimum replaces that
  // and lets the title shrink to 40 pixels.
  title->setMinimumWidth(40);
  barRow->addWidget(title, 1);
  actions_ = new QWidget(bar_);
  auto* actionRow = new QHBoxLayout(actions_);
  actionRow->setContentsMargins(0, 0, 0, 0);
  actionRow->setSpacing(0);
  barRow->addWidget(actions_);
}

// Above the document: the find bar and the cards of a failed save, of the
// encoding and of the required content.
void TextEditorScreen::buildTopPanel() {
  const auto& texts = AppLocalizations::current();
  // A scroll area because the cards and the find bar together can be taller than the page can
  // spare. rebuildTopPanel fixes its height after each change; the contents follow its width, so
  // sideways scrolling is turned off.
  topPanel_ = new QScrollArea(body_);
  topPanel_->setObjectName(QStringLiteral("textEditorTopPanel"));
  topPanel_->setFrameShape(QFrame::NoFrame);
  topPanel_->setWidgetResizable(true);
  topPanel_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  topPanel_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  auto* panel = new QWidget;
  auto* panelColumn = new QVBoxLayout(panel);
  panelColumn->setContentsMargins(16, 8, 16, 0);
  panelColumn->setSpacing(8);
  findBar_ = buildFindBar();
  panelColumn->addWidget(findBar_);
  // Retrying goes through doneEditing, the same path as the commit button. rebuildTopPanel sets
  // these fields again and leaves the action out while a save is running.
  saveFailedCard_ = new VaultFeedbackCard(
      {.message = texts.feedbackSaveFailed(), .actionLabel = texts.retry(), .onAction = [this] { doneEditing(); }},
      panel);
  saveFailedCard_->setObjectName(QStringLiteral("textEditorSaveFailed"));
  panelColumn->addWidget(saveFailedCard_);
  encodingNotice_ = new VaultFeedbackCard({.tone = VaultFeedbackTone::info}, panel);
  encodingNotice_->setObjectName(QStringLiteral("textEditorEncodingNotice"));
  panelColumn->addWidget(encodingNotice_);
  contentLabel_ = new QWidget(panel);
  contentLabel_->setObjectName(QStringLiteral("textEditorContentLabel"));
  auto* labelRow = new QHBoxLayout(contentLabel_);
  labelRow->setContentsMargins(4, 0, 0, 0);
  // The label is rich text for the sake of the red asterisk, so the translated words are escaped
  // first; a "<" or "&" in them would otherwise be read as markup. Filling both places in one arg
  // call also keeps a percent sign in the words from being taken for a placeholder.
  auto* label = new QLabel(
      QStringLiteral("%1<b style=\"color:%2\"> *</b>").arg(texts.secretContent().toHtmlEscaped(), P::danger().name()),
      contentLabel_);
  label->setTextFormat(Qt::RichText);
  labelRow->addWidget(label);
  auto* required = new QLabel(QStringLiteral("\u26A0 %1").arg(texts.requiredField()), contentLabel_);
  required->setObjectName(QStringLiteral("textEditorRequired"));
  required->setStyleSheet(QStringLiteral("color: %1;").arg(P::danger().name()));
  labelRow->addWidget(required);
  labelRow->addStretch(1);
  panelColumn->addWidget(contentLabel_);
  topPanel_->setWidget(panel);
}

// The document: loading, failed, the editor or the rendered preview.
QWidget* TextEditorScreen::buildDocumentStack() {
  const auto& texts = AppLocalizations::current();
  auto* stackHolder = new QWidget(body_);
  stackHolder->setObjectName(QStringLiteral("textEditorDocument"));
  documentView_ = stackHolder;
  // The first page added becomes the current one, so the loading view shows until rebuildBody
  // picks another. The pages stay in the stack for good and are switched by pointer, not by index.
  stack_ = new QStackedLayout(stackHolder);
  loadingView_ = new QWidget;
  {
    auto* centre = new QVBoxLayout(loadingView_);
    auto* spinner = new CircularSpinner(36, 4, loadingView_);
    spinner->setAccessibleName(texts.loading());
    centre->addStretch(1);
    centre->addWidget(spinner, 0, Qt::AlignCenter);
    auto* caption = new QLabel(texts.loading(), loadingView_);
    caption->setStyleSheet(QStringLiteral("color: %1;").arg(P::mist().name()));
    centre->addWidget(caption, 0, Qt::AlignCenter);
    centre->addStretch(1);
  }
  stack_->addWidget(loadingView_);
  failedView_ = new QWidget;
  {
    auto* centre = new QVBoxLayout(failedView_);
    centre->setContentsMargins(16, 16, 16, 16);
    auto* card = new VaultFeedbackCard(
        {.message = texts.feedbackLoadFailed(), .actionLabel = texts.retry(), .onAction = [this] { retryRead(); }},
        failedView_);
    card->setObjectName(QStringLiteral("textEditorLoadFailed"));
    card->setMaximumWidth(460);
    centre->addStretch(1);
    centre->addWidget(card, 0, Qt::AlignCenter);
    centre->addStretch(1);
  }
  stack_->addWidget(failedView_);
  editorFrame_ = new EditorFrame(editor_, [this] { return contentRequired_; });
  stack_->addWidget(editorFrame_);
  // An empty holder keeps a fixed place in the stack while the preview inside it is built and
  // thrown away by rebuildBody.
  previewHolder_ = new QWidget;
  auto* previewColumn = new QVBoxLayout(previewHolder_);
  previewColumn->setContentsMargins(0, 0, 0, 0);
  stack_->addWidget(previewHolder_);

  return stackHolder;
}

// Creates and connects the controls once, then records them in findParts_ so that arrangeFindBar
// can move them about. Since they are moved and not rebuilt, the typed query and replacement
// survive a change of width.
QWidget* TextEditorScreen::buildFindBar() {
  const auto& texts = AppLocalizations::current();
  auto* bar = new QWidget;
  bar->setObjectName(QStringLiteral("textEditorFindBar"));
  auto* column = new QVBoxLayout(bar);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);

  const QString fieldStyle =
      QStringLiteral("QLineEdit { background: %1; color: %2; border: none; border-radius: 10px; padding: 8px 10px; }");
  // Two buttons share one action: this one stands for the closed replacement row and the next for
  // the open one. rebuildTopPanel shows at most one of them, and neither outside editing.
  auto* toggle = iconButton(glyphs::chevronRight(), texts.replace(), QStringLiteral("findReplaceToggle"), bar);
  connect(toggle, &QAbstractButton::clicked, this, [this] { toggleReplacement(); });
  auto* toggleOpen = iconButton(glyphs::chevronDown(), texts.replace(), QStringLiteral("findReplaceToggleOpen"), bar);
  connect(toggleOpen, &QAbstractButton::clicked, this, [this] { toggleReplacement(); });
  findField_ = new QLineEdit(bar);
  findField_->setObjectName(QStringLiteral("findQuery"));
  findField_->setPlaceholderText(texts.search());
  findField_->setClearButtonEnabled(true);
  findField_->setFont(baseFont(14));
  findField_->setStyleSheet(fieldStyle.arg(P::slate2().name(), P::text().name()));
  {
    // Drawn at the screen's pixel ratio to stay sharp: at ratio 2 the image has 36 by 36 pixels,
    // yet the painter still works in 18 by 18 units. The painter is ended before the image goes
    // into the icon.
    QPixmap magnifier(QSize(18, 18) * devicePixelRatioF());
    magnifier.setDevicePixelRatio(devicePixelRatioF());
    magnifier.fill(Qt::transparent);
    QPainter painter(&magnifier);
    document_glyphs::search().paint(painter, QRectF(0, 0, 18, 18), P::mist());
    painter.end();
    findField_->addAction(QIcon(magnifier), QLineEdit::LeadingPosition);
  }
  // The filter is there for Shift+Enter. returnPressed carries no modifiers and would step
  // forward, so eventFilter has to take that key before the field sees it.
  findField_->installEventFilter(this);
  // textEdited reports the user's changes but not setText, so filling the field from code does not
  // start a search.
  connect(findField_, &QLineEdit::textEdited, this, [this](const QString& query) {
    if (!findInteractive()) return;
    findQuery_ = query;
    runFind();
  });
  // The test on findQuery_ stops a second search when the stored query is empty already, for
  // instance after the handler above has dealt with the last deleted character.
  connect(findField_, &QLineEdit::textChanged, this, [this](const QString& query) {
    // The clear button empties the field without an edit.
    if (query.isEmpty() && !findQuery_.isEmpty() && findInteractive()) {
      findQuery_.clear();
      runFind();
    }
  });
  connect(findField_, &QLineEdit::returnPressed, this, [this] { findNext(); });
  counter_ = new QLabel(bar);
  counter_->setObjectName(QStringLiteral("findCounter"));
  counter_->setFont(baseFont(12));
  counter_->setAccessibleDescription(texts.search());
  auto* prev = iconButton(document_glyphs::arrowUp(), texts.searchPreviousMatch(), QStringLiteral("findPrevious"), bar);
  connect(prev, &QAbstractButton::clicked, this, [this] { findPrev(); });
  auto* next = iconButton(document_glyphs::arrowDown(), texts.searchNextMatch(), QStringLiteral("findNext"), bar);
  connect(next, &QAbstractButton::clicked, this, [this] { findNext(); });
  auto* close = iconButton(glyphs::close(), QStringLiteral("Close"), QStringLiteral("findClose"), bar);
  close->setToolTip(QApplication::translate("QDialogButtonBox", "Close"));
  connect(close, &QAbstractButton::clicked, this, [this] { toggleFind(); });

  replaceRow_ = new QWidget(bar);
  replaceField_ = new QLineEdit(replaceRow_);
  replaceField_->setObjectName(QStringLiteral("findReplacement"));
  replaceField_->setPlaceholderText(texts.replace());
  replaceField_->setFont(baseFont(14));
  replaceField_->setStyleSheet(fieldStyle.arg(P::slate2().name(), P::text().name()));
  connect(replaceField_, &QLineEdit::returnPressed, this, [this] { replaceOne(); });
  auto* one = new FeedbackTextButton(texts.replace(), replaceRow_);
  one->setObjectName(QStringLiteral("findReplaceOne"));
  connect(one, &QAbstractButton::clicked, this, [this] { replaceOne(); });
  auto* all = new FeedbackTextButton(texts.replaceAll(), replaceRow_);
  all->setObjectName(QStringLiteral("findReplaceAll"));
  connect(all, &QAbstractButton::clicked, this, [this] { replaceAll(); });

  // The query line has no parent until column->addLayout takes it, while the grid installs itself
  // on replaceRow_. The arranged field is left unset, so the first arrangeFindBar call places
  // everything whichever form it is given.
  findParts_ = {.toggle = toggle,
                .toggleOpen = toggleOpen,
                .previous = prev,
                .next = next,
                .close = close,
                .replaceOne = one,
                .replaceAll = all,
                .queryLine = new QHBoxLayout,
                .matchLine = new QWidget(bar),
                .replaceLine = new QGridLayout(replaceRow_)};
  findParts_.matchLine->setObjectName(QStringLiteral("findMatchLine"));
  new QHBoxLayout(findParts_.matchLine);
  column->addLayout(findParts_.queryLine);
  column->addWidget(findParts_.matchLine);
  column->addWidget(replaceRow_);
  // Must follow the filling of findParts_ and the creation of both fields and the counter, all of
  // which it places. findBar_ is not assigned until this method returns, so the width cannot be
  // judged yet; rebuildTopPanel chooses the real form once the bar is open.
  arrangeFindBar(false);
  bar->installEventFilter(this);
  return bar;
}

// The second limit grows with the text scale and takes over above about 1.28. At scale 1.5 it is
// 540 pixels, so a bar 500 wide is compact although it passes 460. A missing bar counts as width
// 0, which is compact, and the scale is then not asked for.
bool TextEditorScreen::findBarCompact() const {
  const int width = findBar_ ? findBar_->width() : 0;
  return width < 460 || width < 360 * kitTextScale(findBar_);
}

// Does the placing only when the form differs from the recorded one, and otherwise just updates
// the match line's visibility. That makes it cheap to call from every rebuildTopPanel, and moving
// no widgets leaves the focus alone.
void TextEditorScreen::arrangeFindBar(bool compact) {
  FindBarParts& parts = findParts_;
  QHBoxLayout* query = parts.queryLine;
  auto* match = static_cast<QHBoxLayout*>(parts.matchLine->layout());
  QGridLayout* replace = parts.replaceLine;
  if (!parts.arranged || *parts.arranged != compact) {
    parts.arranged = compact;
    for (QLayout* line : {static_cast<QLayout*>(query), static_cast<QLayout*>(match), static_cast<QLayout*>(replace)})
      while (QLayoutItem* item = line->takeAt(0)) delete item;  // the widgets stay, only their places go
    query->setSpacing(4);
    query->addWidget(parts.toggle);
    query->addWidget(parts.toggleOpen);
    query->addWidget(findField_, 1);
    query->addSpacing(6);
    match->setContentsMargins(0, 0, 0, 0);
    match->setSpacing(4);
    replace->setContentsMargins(compact ? 0 : 48, 0, 0, 0);
    replace->setHorizontalSpacing(6);
    replace->setVerticalSpacing(6);
    // A grid keeps its column stretches after its items are taken out, so they are cleared before
    // the new form sets its own.
    for (int c = 0; c < 3; ++c) replace->setColumnStretch(c, 0);
    if (compact) {
      // The query line keeps the field and Close; the counter and the
      // arrows get a line of their own, the replacement buttons go under
      // the replacement field, at its end.
      query->addWidget(parts.close);
      // Undoes the fixed width of the wide form. setFixedWidth sets both the minimum and the
      // maximum, so both have to be released or the counter would stay 80 pixels wide in its own
      // line.
      counter_->setMinimumWidth(0);
      counter_->setMaximumWidth(QWIDGETSIZE_MAX);
      counter_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
      match->addWidget(counter_, 1);
      match->addWidget(parts.previous);
      match->addWidget(parts.next);
      // The field spans all three columns. Below it column 0 is left empty and takes the stretch,
      // which pushes the two buttons to the end of the line.
      replace->addWidget(replaceField_, 0, 0, 1, 3);
      replace->addWidget(parts.replaceOne, 1, 1);
      replace->addWidget(parts.replaceAll, 1, 2);
      replace->setColumnStretch(0, 1);
    } else {
      // A fixed width keeps the arrows from shifting under the pointer as the counter's text grows
      // or shrinks.
      counter_->setFixedWidth(80);
      counter_->setAlignment(Qt::AlignCenter);
      query->addWidget(counter_);
      query->addWidget(parts.previous);
      query->addWidget(parts.next);
      query->addWidget(parts.close);
      replace->addWidget(replaceField_, 0, 0);
      replace->addWidget(parts.replaceOne, 0, 1);
      replace->addWidget(parts.replaceAll, 0, 2);
      replace->setColumnStretch(0, 1);
    }
  }
  // Narrow, the counter and the arrows show only once there is a query.
  parts.matchLine->setVisible(compact && !findQuery_.isEmpty());
}

void TextEditorScreen::installPageKeys() {
  installDocumentZoomKeys(
      this, {.zoomIn = [this] { zoomBy(0.1); }, .zoomOut = [this] { zoomBy(-0.1); }, .reset = [this] { resetZoom(); }});
  // The shortcut context covers the screen and its children, so these keys work while the focus is
  // in the editor or the find fields but not from a widget elsewhere in the window.
  const auto bind = [this](QKeySequence keys, std::function<void()> action) {
    auto* shortcut = new QShortcut(keys, this);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, std::move(action));
  };
  bind(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F), [this] {
    if (editing_) openFind(true);
  });
  bind(QKeySequence(Qt::CTRL | Qt::Key_F), [this] { openFind(); });
  bind(QKeySequence(Qt::CTRL | Qt::Key_S), [this] { saveFromKeyboard(); });
  // Stepping is tied to the open find bar; with the bar closed the key is still taken but does
  // nothing.
  bind(QKeySequence(Qt::CTRL | Qt::Key_G), [this] {
    if (findOpen_) findNext();
  });
  bind(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_G), [this] {
    if (findOpen_) findPrev();
  });
}

// One filter serves the find field, the native window, the find bar, the viewport of the
// formatting keys and the editor's viewport, told apart by the watched object and event type.
// Returning true consumes the event; whatever falls through goes to the base class.
bool TextEditorScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == findField_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Enter on the number pad arrives with the keypad modifier set. Without masking it,
    // Shift+Enter from there would fail the exact comparison with Shift below. While an input
    // method is composing, the key is left to it.
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && mods == Qt::ShiftModifier &&
        findInteractive() && !vaultInputIsComposing()) {
      findPrev();
      return true;
    }
  }
  if (watched == touchWindow_.data() && (event->type() == QEvent::TouchBegin || event->type() == QEvent::TouchUpdate ||
                                         event->type() == QEvent::TouchEnd || event->type() == QEvent::TouchCancel)) {
    onTouch(*static_cast<QTouchEvent*>(event));
    return false;  // watched, never taken
  }
  // rebuildTopPanel records the new form through arrangeFindBar, so the next resize compares equal
  // and this does not repeat. Resizes that stay on one side of the limit cost only the comparison.
  if (watched == findBar_ && event->type() == QEvent::Resize && findOpen_ && findParts_.arranged != findBarCompact()) {
    rebuildTopPanel();  // across 460 pixels the controls change places
  }
  // The ancestor test also rejects a watched object that is no widget, since the cast then gives
  // null. That is what makes the static cast below valid.
  if (event->type() == QEvent::Wheel && accessory_ && accessory_->isAncestorOf(qobject_cast<QWidget*>(watched))) {
    // A plain wheel turn scrolls the formatting keys sideways.
    auto* wheel = static_cast<QWheelEvent*>(event);
    // The filter sits on the viewport, whose parent is the scroll area itself. A turn with a
    // sideways part is left to the area's own handling.
    auto* area = qobject_cast<QAbstractScrollArea*>(static_cast<QWidget*>(watched)->parentWidget());
    if (area && wheel->angleDelta().x() == 0 && editingReady() && acceptsInput()) {
      QScrollBar* bar = area->horizontalScrollBar();
      // One usual wheel notch reports 120, so it moves the keys 60 pixels. Turning the wheel up
      // gives a positive value and moves back towards the first key.
      bar->setValue(bar->value() - wheel->angleDelta().y() / 2);
      return true;
    }
  }
  if (event->type() == QEvent::NativeGesture && watched == editor_->viewport()) {
    // A trackpad pinch scales the text against the scale it started at.
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    if (!acceptsInput()) return false;
    // Like fingers on the screen, a pinch begun before the guard last
    // checked the item is forgotten rather than applied.
    if (gesture->gestureType() == Qt::BeginNativeGesture) {
      pinchStartScale_ = scale_;
      pinchTotal_ = 0;
      trackpadPinchGeneration_ = access_->generation();
    } else if (gesture->gestureType() == Qt::EndNativeGesture) {
      trackpadPinchGeneration_.reset();
    } else if (gesture->gestureType() == Qt::ZoomNativeGesture) {
      // An unset generation equals no number, so this also drops zoom steps that come without a
      // begin, or after an earlier step was refused. They are consumed, so nothing else acts on
      // the rest of that pinch.
      if (trackpadPinchGeneration_ != access_->generation()) {
        trackpadPinchGeneration_.reset();
        return true;
      }
      // The gesture reports increments, so they are summed and applied to the starting scale. From
      // 1.2, steps of 0.1 and 0.15 give 1.2 times 1.25, which is 1.5; multiplying the current
      // scale at each step would compound them.
      pinchTotal_ += gesture->value();
      setScale(pinchStartScale_ * (1.0 + pinchTotal_));
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Touches are watched on the native window, which can be null before the widget has one and can
// change when the screen moves to another window. Call this again whenever that may have happened;
// if nothing changed it returns at once. The filter is taken off the old window so its touches no
// longer arrive here.
void TextEditorScreen::watchTouches() {
  QWindow* now = window()->windowHandle();
  if (now == touchWindow_) return;
  if (touchWindow_) touchWindow_->removeEventFilter(this);
  touchWindow_ = now;
  if (now) now->installEventFilter(this);
}

// Feeds pinch_ with finger positions in the document view's coordinates, keyed by touch id. Each
// press and move carries the access generation, so a pinch can be tied to the check under which it
// began.
void TextEditorScreen::onTouch(const QTouchEvent& event) {
  if (event.type() == QEvent::TouchCancel) {
    pinch_.cancel();
    return;
  }
  for (const QEventPoint& point : event.points()) {
    const QPointF at = documentView_->mapFromGlobal(point.globalPosition());
    switch (point.state()) {
      case QEventPoint::State::Pressed:
        // Only fingers that land on the document, while it is shown.
        if (!loading_ && !loadFailed_ && documentView_->isVisible() && documentView_->rect().contains(at.toPoint()) &&
            acceptsInput())
          pinch_.down(point.id(), at, access_->generation(), scale_);
        break;
      // Moves are not tested against the document's rectangle, so a pinch that began on it may run
      // past its edge. A scale is set only when pinch_ returns one.
      case QEventPoint::State::Updated:
        if (!acceptsInput()) break;
        if (const std::optional<double> scale = pinch_.move(point.id(), at, access_->generation())) setScale(*scale);
        break;
      // Releases are passed on even when input is not accepted; otherwise a lifted finger would
      // still count as down in the next pinch.
      case QEventPoint::State::Released:
        pinch_.end(point.id());
        break;
      default:
        break;
    }
  }
}

void TextEditorScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The app bar's width budget and the top panel's height follow the page.
  rebuildBar();
  rebuildTopPanel();
}

// ---- Rebuilding -------------------------------------------------------------------------------------

void TextEditorScreen::rebuild() {
  rebuildBar();
  rebuildTopPanel();
  rebuildBody();
  rebuildAccessory();
}

// Throws the action buttons away and makes new ones, also on every resize, so no pointer to one of
// them may be kept across a call. The shown count tallies the icons placed before the commit
// button, for its width budget.
void TextEditorScreen::rebuildBar() {
  if (!actions_) return;
  const auto& texts = AppLocalizations::current();
  if (back_) back_->setEnabled(!saving_);
  QLayout* row = actions_->layout();
  clearLayout(row);
  const bool ready = !loading_ && !loadFailed_;
  const bool previewable = ready && !editing_ && (document_->isMarkdown() || document_->isCsv() || document_->isHtml());
  const int width = this->width();
  int shown = 0;
  if (hasContent_) {
    auto* share = iconButton(glyphs::share(), texts.share(), QStringLiteral("textEditorShare"), actions_);
    share->setEnabled(ready && !saving_);
    connect(share, &QAbstractButton::clicked, this, [this] { shareDocument(); });
    row->addWidget(share);
    ++shown;
  }
  const bool hasText = !text().isEmpty();
  // The menu must have something besides the text size to offer. An empty plain document on a page
  // 380 wide therefore gets the text size button itself, not a menu with one entry.
  const bool compact = width < 400 && (hasText || previewable);
  if (compact && ready) {
    // Narrow: search, the preview switch and the text size sit in a menu.
    auto* more = iconButton(document_glyphs::moreDots(), QApplication::translate("QShortcut", "Menu"),
                            QStringLiteral("textEditorMenu"), actions_);
    // preview_ is read when the menu opens, not when the button is made, so the entry names the
    // view that the tap will switch to.
    connect(more, &QAbstractButton::clicked, this, [this, more, hasText, previewable] {
      const auto& texts = AppLocalizations::current();
      std::vector<VaultSheetAction> entries;
      if (hasText)
        entries.push_back(
            {.icon = document_glyphs::search(), .label = texts.search(), .onTap = [this] { openFind(); }});
      if (previewable)
        entries.push_back({.icon = preview_ ? document_glyphs::code() : glyphs::eye(),
                           .label = preview_ ? texts.viewSource() : texts.preview(),
                           .onTap = [this] { togglePreview(); }});
      entries.push_back(
          {.icon = document_glyphs::textSize(), .label = texts.textZoom(), .onTap = [this] { showZoomSheet(); }});
      (void)showFrostedMenuFor(more, entries);
    });
    row->addWidget(more);
    ++shown;
  }
  if (!compact && ready && hasText) {
    auto* search = iconButton(document_glyphs::search(), texts.search(), QStringLiteral("textEditorSearch"), actions_);
    connect(search, &QAbstractButton::clicked, this, [this] { openFind(); });
    row->addWidget(search);
    ++shown;
  }
  if (ready && !compact) {
    auto* size =
        iconButton(document_glyphs::textSize(), texts.textZoom(), QStringLiteral("textEditorTextSize"), actions_);
    connect(size, &QAbstractButton::clicked, this, [this] { showZoomSheet(); });
    row->addWidget(size);
    ++shown;
  }
  if (editing_) {
    // What remains after 220 for the rest of the bar and 44 for each icon, held between 44 and
    // 128. Width 390 with two icons gives 82; width 500 with three gives 148, cut to 128; width
    // 300 with two gives -8, raised to 44.
    const int maxWidth = std::clamp(width - 220 - 44 * shown, 44, 128);
    auto* commit = new EditorCommitButton(texts.done(), saving_, width < 400, maxWidth, actions_);
    if (ready) connect(commit, &QAbstractButton::clicked, this, [this] { doneEditing(); });
    commit->setEnabled(ready && !saving_);
    row->addWidget(commit);
  } else if (ready) {
    if (previewable && !compact) {
      const bool on = preview_;
      auto* toggle = iconButton(on ? document_glyphs::code() : glyphs::eye(), on ? texts.viewSource() : texts.preview(),
                                QStringLiteral("textEditorPreviewToggle"), actions_);
      connect(toggle, &QAbstractButton::clicked, this, [this] { togglePreview(); });
      row->addWidget(toggle);
    }
    // A document with a locked encoding gets no edit button. The way into editing is then the
    // notice in the top panel, which calls editDespiteEncoding.
    if (!document_->encodingLocked()) {
      auto* edit = iconButton(glyphs::edit(), texts.edit(), QStringLiteral("textEditorEdit"), actions_);
      connect(edit, &QAbstractButton::clicked, this, [this] { beginEdit(); });
      row->addWidget(edit);
    }
  }
}

// Looked up afresh because rebuildBar replaces the button. clearLayout unparents the old one at
// once, so a search among direct children cannot return a button that is waiting to be destroyed.
// The result is null when the bar holds no such button.
QWidget* TextEditorScreen::commitButton() const {
  return actions_ ? actions_->findChild<QWidget*>(QStringLiteral("editorCommit"), Qt::FindDirectChildrenOnly) : nullptr;
}

// Sets the visibility and state of each piece first and measures last, because the panel's height
// depends on what is visible. It must run after a change to the find, save, encoding or content
// state, to the scale, or to the page's size.
void TextEditorScreen::rebuildTopPanel() {
  if (!topPanel_) return;
  const bool newDocument = document_->itemId().isEmpty() && editing_;
  findBar_->setVisible(findOpen_);
  saveFailedCard_->setVisible(saveFailed_);
  // During a save the card gets no action, so a retry cannot start a second save on top of the
  // first.
  static_cast<VaultFeedbackCard*>(saveFailedCard_)
      ->setFields({.message = AppLocalizations::current().feedbackSaveFailed(),
                   .actionLabel = AppLocalizations::current().retry(),
                   .onAction = saving_ ? std::function<void()>() : [this] { doneEditing(); }});
  // A document that is not well-formed text stays read-only until the
  // notice's action: UTF-8 without a byte order mark, else its own encoding.
  const bool locked = document_->encodingLocked() && !loading_ && !loadFailed_;
  encodingNotice_->setVisible(locked);
  if (locked) {
    const auto& texts = AppLocalizations::current();
    const bool plain = document_->lines().encoding().length == 0;
    static_cast<VaultFeedbackCard*>(encodingNotice_)
        ->setFields({.message = plain ? texts.textNotUtf8Notice() : texts.textMalformedNotice(),
                     .actionLabel = plain ? texts.editAsUtf8() : texts.editAnyway(),
                     .onAction = [this] { editDespiteEncoding(); },
                     .tone = VaultFeedbackTone::info});
  }
  contentLabel_->setVisible(newDocument);
  if (QWidget* required = contentLabel_->findChild<QWidget*>(QStringLiteral("textEditorRequired")))
    required->setVisible(contentRequired_);
  const bool shown = findOpen_ || saveFailed_ || newDocument || locked;
  topPanel_->setVisible(shown);
  if (findOpen_) {
    arrangeFindBar(findBarCompact());
    const bool replacing = replacementShown();
    replaceRow_->setVisible(replacing);
    if (QWidget* toggle = findBar_->findChild<QWidget*>(QStringLiteral("findReplaceToggle")))
      toggle->setVisible(editing_ && !replacing);
    if (QWidget* toggle = findBar_->findChild<QWidget*>(QStringLiteral("findReplaceToggleOpen")))
      toggle->setVisible(editing_ && replacing);
    const bool any = !matches_.empty();
    // Found by name at any depth, since arrangeFindBar moves the arrows between the bar and the
    // match line. Stepping needs a match; replacing also needs that no save is running.
    for (const char* name : {"findPrevious", "findNext"})
      if (QWidget* w = findBar_->findChild<QWidget*>(QLatin1String(name))) w->setEnabled(any);
    for (const char* name : {"findReplaceOne", "findReplaceAll"})
      if (QWidget* w = findBar_->findChild<QWidget*>(QLatin1String(name))) w->setEnabled(any && !saving_);
    counter_->setText(counterText());
  }
  // The document keeps the smaller of one line plus 48 and half the height.
  const int height = body_->height() > 0 ? body_->height() : 600;
  // At scale 1 a line comes to 68, so in a body 600 high the panel may take up to 532. At scale 3
  // it comes to 108, but in a body 200 high half the height is less, so the document keeps 100.
  // The 600 above stands in until the body has a height.
  const int line = static_cast<int>(14 * scale_ * 1.45 + 48);
  const int keep = std::min(line, height / 2);
  // As tall as its content, up to what the document leaves; it scrolls beyond.
  QWidget* content = topPanel_->widget();
  // Showing and hiding the pieces only marks the layout as outdated. Activating it makes the size
  // hint count what is visible now; without it the panel could get the height of its previous
  // contents.
  content->layout()->activate();
  const int want = content->sizeHint().height();
  topPanel_->setFixedHeight(std::max(0, std::min(want, height - keep)));
}

void TextEditorScreen::rebuildBody() {
  if (!stack_) return;
  editor_->setReadOnly(!editing_);
  // Must come after setReadOnly, which resets these flags itself. The keyboard flag lets a reader
  // select text with the keys although the document cannot be changed.
  editor_->setTextInteractionFlags(editing_ ? Qt::TextEditorInteraction
                                            : Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  const bool wantPreview = preview_ && !editing_ && !loading_ && !loadFailed_ &&
                           (document_->isMarkdown() || document_->isCsv() || document_->isHtml());
  // Leaving the preview discards the view, so the next one is built from the text as it is then.
  // As long as a preview stays wanted the same view is reused and keeps the text it was given.
  if (previewView_ && (!wantPreview)) {
    previewView_->hide();
    previewView_->deleteLater();
    previewView_ = nullptr;
  }
  if (loading_) {
    stack_->setCurrentWidget(loadingView_);
  } else if (loadFailed_) {
    stack_->setCurrentWidget(failedView_);
  } else if (wantPreview) {
    if (!previewView_) previewView_ = buildPreview();
    // If no preview could be built the editor shows instead, read-only. preview_ stays set, so the
    // next rebuild tries again.
    stack_->setCurrentWidget(previewView_ ? previewHolder_ : editorFrame_);
  } else {
    stack_->setCurrentWidget(editorFrame_);
  }
}

// The order of the tests is the order of preference: an HTML document gets the web reader where
// web rendering is allowed and one is supplied, and otherwise falls back to the plain HTML view.
// Returns null when the matching builder is absent or gives nothing. The arguments carry the text
// as it is now, and a callback through which the view can ask whether input is accepted.
QWidget* TextEditorScreen::buildPreview() {
  const DocumentPreviews& previews = options_.previews;
  const DocumentPreviewArgs args{vault_, options_.name, text(), [this] { return acceptsInput(); }};
  QWidget* view = nullptr;
  if (document_->isCsv() && previews.csv)
    view = previews.csv(args);
  else if (document_->isHtml() && webRenderingAllowed(this) && previews.webReader)
    view = previews.webReader(args);
  else if (document_->isHtml() && previews.html)
    view = previews.html(args);
  else if (document_->isMarkdown() && previews.markdown)
    view = previews.markdown(args);
  if (!view) return nullptr;
  view->setParent(previewHolder_);
  previewHolder_->layout()->addWidget(view);
  if (auto* area = qobject_cast<QAbstractScrollArea*>(view))
    new DocumentNavigation(area, {.enabled = [this] { return acceptsInput(); }});
  QFont font = view->font();
  // The same sum stands in applyScale and must stay equal, or a preview would change size on its
  // first zoom. Scale 1.5 gives 21 pixels; the floor of 6 keeps the size readable and above zero.
  font.setPixelSize(std::max(6, static_cast<int>(14 * scale_)));
  view->setFont(font);
  return view;
}

// Pushes scale_ into the editor and into a preview if there is one, changing the preview's font in
// place so it need not be rebuilt. The palette is set again along with the font.
void TextEditorScreen::applyScale() {
  QFont font = monoFont(14 * scale_);
  // A long text is laid out without shaping where its script needs none
  // (Latin, digits, punctuation: one glyph a character in a monospace font
  // anyway), which halves the time its long lines take to lay out; scripts
  // that need shaping are still shaped.
  if (plainLayout_) font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::PreferNoShaping));
  editor_->setFont(font);
  QPalette palette = editor_->palette();
  palette.setColor(QPalette::Base, P::slate());
  palette.setColor(QPalette::Text, P::text());
  editor_->setPalette(palette);
  if (previewView_) {
    QFont font = previewView_->font();
    font.setPixelSize(std::max(6, static_cast<int>(14 * scale_)));
    previewView_->setFont(font);
  }
}

// Builds the whole bar anew, which also puts the keys back at their first position. Outside
// editing it stops after emptying and hiding the row.
void TextEditorScreen::rebuildAccessory() {
  if (!accessory_) return;
  QLayout* row = accessory_->layout();
  clearLayout(row);
  const bool shown = editing_ && !loading_ && !loadFailed_;
  accessory_->setVisible(shown);
  if (!shown) return;
  const auto& texts = AppLocalizations::current();
  accessory_->setFixedHeight(44);
  accessory_->setAutoFillBackground(true);
  row->setContentsMargins(4, 0, 4, 0);
  static_cast<QHBoxLayout*>(row)->setSpacing(0);

  auto* undo = iconButton(document_glyphs::undo(), texts.undo(), QStringLiteral("formatUndo"), accessory_);
  // The editor signals undo availability only when it changes, so a new button has to read the
  // current state once. With the button as receiver the connection ends when a rebuild destroys
  // it. Redo works the same way.
  undo->setEnabled(editor_->document()->isUndoAvailable());
  connect(editor_, &QPlainTextEdit::undoAvailable, undo, &QWidget::setEnabled);
  connect(undo, &QAbstractButton::clicked, this, [this] { stepHistory(false); });
  row->addWidget(undo);
  auto* redo = iconButton(document_glyphs::redo(), texts.redo(), QStringLiteral("formatRedo"), accessory_);
  redo->setEnabled(editor_->document()->isRedoAvailable());
  connect(editor_, &QPlainTextEdit::redoAvailable, redo, &QWidget::setEnabled);
  connect(redo, &QAbstractButton::clicked, this, [this] { stepHistory(true); });
  row->addWidget(redo);
  if (formatKind(options_.name)) {
    auto* format =
        iconButton(document_glyphs::dataObject(), texts.format(), QStringLiteral("formatPretty"), accessory_);
    connect(format, &QAbstractButton::clicked, this, [this] { formatDocument(); });
    row->addWidget(format);
  }
  row->addWidget(separator(accessory_));

  auto* scroll = new QScrollArea(accessory_);
  scroll->setObjectName(QStringLiteral("formatKeys"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  auto* keys = new QWidget;
  auto* keyRow = new QHBoxLayout(keys);
  keyRow->setContentsMargins(0, 0, 0, 0);
  keyRow->setSpacing(0);
  // The helper captures the row by reference and is used only while this method runs. The actions
  // outlive it, which is why those below capture their strings by value.
  const auto key = [&](const QString& label, const QString& tip, std::function<void()> action) {
    auto* button = new FeedbackTextButton(label, keys);
    button->setLabelFont(monoFont(16));
    button->setTextColor(P::text());
    button->setPadding(QMargins(6, 0, 6, 0));
    button->setMinimumTapSize(QSize(44, 44));
    button->setRadius(12);
    button->setAccessibleName(tip.isEmpty() ? label : tip);
    if (!tip.isEmpty()) button->setToolTip(tip);
    // Without this a tap would take the focus from the editor, and typing could not go straight on
    // after using a key.
    button->setFocusPolicy(Qt::NoFocus);
    connect(button, &QAbstractButton::clicked, this, std::move(action));
    keyRow->addWidget(button);
  };
  if (document_->isMarkdown()) {
    key(QStringLiteral("B"), texts.markdownBold(),
        [this] { wrapSelectionWith(QStringLiteral("**"), QStringLiteral("**")); });
    key(QStringLiteral("I"), texts.markdownItalic(),
        [this] { wrapSelectionWith(QStringLiteral("*"), QStringLiteral("*")); });
    key(QStringLiteral("H1"), texts.markdownHeading(), [this] { prefixLines(QStringLiteral("# ")); });
    key(QStringLiteral("\u2022"), texts.markdownBullets(), [this] { prefixLines(QStringLiteral("- ")); });
    key(QStringLiteral("\u201C"), texts.markdownQuote(), [this] { prefixLines(QStringLiteral("> ")); });
    key(QStringLiteral("`"), texts.markdownCode(),
        [this] { wrapSelectionWith(QStringLiteral("`"), QStringLiteral("`")); });
    key(QStringLiteral("[]()"), texts.markdownLink(),
        [this] { wrapSelectionWith(QStringLiteral("["), QStringLiteral("](url)")); });
    keyRow->addWidget(separator(keys));
  }
  // Inserts two spaces, not a tab character.
  key(QStringLiteral("Tab"), QString(), [this] { insertText(QStringLiteral("  ")); });
  // The order of the characters is the order of the keys, so those wanted first stand at the
  // front: markup files begin with angle brackets, slash and equals sign. Adding a character adds
  // a key.
  static const QString general = QStringLiteral("#*->`[](){}\"'|~=:/\\_<");
  static const QString markup = QStringLiteral("<>/=\"&;#*-`[](){}'|~:\\_");
  const QString& symbols = document_->isMarkup() ? markup : general;
  for (const QChar symbol : symbols) {
    const QString s(symbol);
    // Opening brackets and quotes get a closing partner and go through wrapSelectionWith: "(" is
    // passed with ")", and a quote with itself. The rest, including closing brackets, the backtick
    // and "<", are inserted alone.
    QString close;
    if (symbol == u'(') close = QStringLiteral(")");
    if (symbol == u'[') close = QStringLiteral("]");
    if (symbol == u'{') close = QStringLiteral("}");
    if (symbol == u'"' || symbol == u'\'') close = s;
    if (close.isEmpty())
      key(s, QString(), [this, s] { insertText(s); });
    else
      key(s, QString(), [this, s, close] { wrapSelectionWith(s, close); });
  }
  keyRow->addStretch(1);
  scroll->setWidget(keys);
  // A plain wheel turn scrolls the keys sideways.
  scroll->viewport()->installEventFilter(this);
  row->addWidget(scroll);
  static_cast<QHBoxLayout*>(row)->setStretchFactor(scroll, 1);
}

}  // namespace orlimar

namespace orlimar {

engine::Future<void> TextEditorScreen::showZoomSheet() { return engine::toFuture(runZoomSheet()); }

// Shows the text size sheet and finishes when it closes. The screen may be destroyed during the
// wait, so the handlers reach it through a QPointer, and the guard is tested before a member is
// touched afterwards. zoomSheetOpen_ makes a second call return while the first sheet is up.
QCoro::Task<> TextEditorScreen::runZoomSheet() {
  if (loading_ || loadFailed_ || zoomSheetOpen_ || !acceptsInput()) co_return;
  const engine::Guard guard(this);
  zoomSheetOpen_ = true;
  const QPointer<TextEditorScreen> self(this);
  // Both are shared because the builder and the button handlers hold copies that must see later
  // changes: closed turns true when the sheet ends, and route is filled by onRoute and read at the
  // moment of the click.
  auto closed = std::make_shared<bool>(false);
  auto route = std::make_shared<QPointer<engine::Route>>();
  SourceDialogBuilder build = [self, closed, route](const OwnsSource& owns) -> QWidget* {
    const auto& texts = AppLocalizations::current();
    // Asked anew at each change, not once at opening: the sheet can still be on screen after the
    // app has gone to the background or the source no longer matches. self comes first, so the
    // later tests do not reach through a null pointer.
    const auto mayAct = [self, closed, owns] {
      return self && !*closed && appIsForeground() && owns() && self->sourceCurrent();
    };
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("textZoomSheet"));
    card->setMinimumWidth(320);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(20, 12, 12, 16);
    auto* head = new QHBoxLayout;
    auto* title = new QLabel(texts.textZoom(), card);
    title->setFont(baseFont(17, 600));
    title->setAccessibleName(texts.textZoom());
    head->addWidget(title, 1);
    auto* close = iconButton(glyphs::close(), QApplication::translate("QDialogButtonBox", "Close"),
                             QStringLiteral("text-zoom-close"), card);
    // The flag is set before the route is removed, so a slider change arriving while the sheet
    // goes away no longer alters the scale. The route and its navigator are tested because either
    // may be gone by then.
    QObject::connect(close, &QAbstractButton::clicked, card, [closed, route] {
      *closed = true;
      if (*route && (*route)->navigator()) (*route)->navigator()->removeRoute(*route);
    });
    head->addWidget(close);
    column->addLayout(head);
    auto* sliderRow = new QHBoxLayout;
    auto* small = new QLabel(QStringLiteral("A"), card);
    small->setFont(baseFont(12, 600));
    sliderRow->addWidget(small);
    auto* slider = new QSlider(Qt::Horizontal, card);
    slider->setObjectName(QStringLiteral("textZoomSlider"));
    // The slider counts whole percent, so 125 stands for a scale of 1.25. The value is set before
    // valueChanged is connected, so opening the sheet changes nothing.
    slider->setRange(60, 300);
    slider->setValue(static_cast<int>(std::lround(self->scale_ * 100)));
    sliderRow->addWidget(slider, 1);
    auto* large = new QLabel(QStringLiteral("A"), card);
    large->setFont(baseFont(20, 600));
    sliderRow->addWidget(large);
    column->addLayout(sliderRow);
    auto* footer = new QHBoxLayout;
    auto* percent = new QLabel(card);
    percent->setObjectName(QStringLiteral("textZoomPercent"));
    footer->addWidget(percent, 1);
    auto* reset = new FeedbackTextButton(texts.reset(), card);
    reset->setObjectName(QStringLiteral("textZoomReset"));
    footer->addWidget(reset);
    column->addLayout(footer);
    // Shows the scale the screen really has, which need not be what the slider asked for. Rounding
    // matters here: 1.15 times 100 comes out just below 115 in floating point, and cutting it off
    // would show 114.
    const auto refresh = [self, percent, reset, slider] {
      if (!self) return;
      const int value = static_cast<int>(std::lround(self->scale_ * 100));
      percent->setText(QStringLiteral("%1%").arg(value));
      slider->setAccessibleDescription(percent->text());
      // Compared with a small tolerance, as a scale reached by repeated steps of 0.1 may miss 1 by
      // a rounding error and would leave the button enabled for nothing.
      reset->setEnabled(std::abs(self->scale_ - 1.0) >= 0.000001);
      if (slider->value() != value) {
        // With signals on, moving the slider would call setScale again with the rounded value: a
        // scale of 1.234 would become 1.23 merely by being displayed.
        const QSignalBlocker block(slider);
        slider->setValue(value);
      }
    };
    refresh();
    QObject::connect(slider, &QSlider::valueChanged, card, [self, mayAct, refresh](int value) {
      // mayAct has to be tested first because it establishes that self is not null before access_
      // is reached through it.
      if (!mayAct() || !self->access_->isAllowed()) return;
      self->setScale(value / 100.0);
      refresh();
    });
    QObject::connect(reset, &QAbstractButton::clicked, card, [self, mayAct, refresh] {
      if (!mayAct() || !self->access_->isAllowed()) return;
      self->setScale(1.0);
      refresh();
    });
    return card;
  };
  // Both ways out mark the sheet closed and clear zoomSheetOpen_; if a failure left it set, the
  // sheet could not be opened again. closed belongs to the shared state and can be written even
  // when the screen is gone, the member only while the guard holds.
  try {
    SourceDialogOptions options;
    options.fromBottom = true;
    options.onRoute = [route](engine::Route* r) { *route = r; };
    co_await showVaultSourceDialog(this, std::move(build), std::move(options));
  } catch (...) {
    *closed = true;
    if (guard) zoomSheetOpen_ = false;
    throw;
  }
  *closed = true;
  if (guard) zoomSheetOpen_ = false;
}

}  // namespace orlimar
