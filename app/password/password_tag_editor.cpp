/*
 * Builds the dialog card that edits a list of tags, and the action menu of a password item. The
 * card keeps a working copy, tags_, beside initial_; add() and remove() change it and rebuild the
 * chips, and refresh() then sets the buttons. save() and cancel() end in finish(), which pops the
 * route with the new list or with none. mayAct() guards all four, so a finished or covered card no
 * longer reacts. Both show functions hand their outcome back as a future.
 */
#include "password/password_tag_editor.h"

#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "l10n/app_localizations.h"
#include "password/password_glyphs.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/feedback/action_sheet.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/kit/kit_paint.h"
#include "shell/kit/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace orlimar {
namespace {

constexpr int kChipGap = 6;
constexpr int kChipMaxWidth = 260;

// Lays its widgets out in rows, wrapping at the width, `gap` apart both ways.
class WrapLayout final : public QLayout {
 public:
  // The margins are set to zero because place() does not take them into account.
  WrapLayout(QWidget* parent, int gap) : QLayout(parent), gap_(gap) { setContentsMargins(0, 0, 0, 0); }
  // QLayout leaves its items to the subclass. takeAt(0) gives null once the list is empty, which
  // ends the loop; the widgets belong to their parent and are not deleted here.
  ~WrapLayout() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }
  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  // value() gives null for an index out of range, which is how QLayout callers find the end.
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
  }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  // A dry run of the pass that setGeometry() applies, so the height promised and the height used
  // agree.
  int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
  QSize sizeHint() const override { return minimumSize(); }
  // Only the largest single item counts, since the others can wrap below it. The height for a real
  // width comes from heightForWidth().
  QSize minimumSize() const override {
    QSize size;
    for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    return size;
  }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    place(rect, true);
  }

 private:
  // Returns the height used and moves the items only when apply is set. With width 100 and gap 6,
  // two items of 60 and 50 by 36 do not share a row: the second would start at 66 and end at 116,
  // so it goes to y 42 and the result is 78.
  int place(const QRect& rect, bool apply) const {
    int x = rect.x();
    int y = rect.y();
    int line = 0;
    for (QLayoutItem* item : items_) {
      // An item wider than the row is narrowed to it.
      const QSize hint = item->sizeHint().boundedTo(QSize(rect.width(), QWIDGETSIZE_MAX));
      // QRect::right() is one less than x plus width, hence the + 1. The first test keeps the
      // first item of a row from wrapping and leaving an empty row above it.
      if (x > rect.x() && x + hint.width() > rect.right() + 1) {
        x = rect.x();
        y += line + gap_;
        line = 0;
      }
      if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
      x += hint.width() + gap_;
      line = std::max(line, hint.height());
    }
    // The last row adds its height but no gap after it; with no items the result is 0.
    return y + line - rect.y();
  }

  QList<QLayoutItem*> items_;
  int gap_;
};

// The text of a chip: at most two lines, the second cut with an ellipsis.
class ChipText final : public QWidget {
 public:
  ChipText(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    setFont(baseFont(13, 500));
    setToolTip(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  // Measures with the same lines() that paints, so the height matches the rows drawn. An advance
  // of 100 asks for a width of 102, one of 400 for the limit of 260.
  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    const int width = std::min(metrics.horizontalAdvance(text_) + 2, kChipMaxWidth);
    return QSize(width, static_cast<int>(lines(width).size()) * metrics.lineSpacing());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(P::text());
    const QFontMetrics metrics(font());
    // drawText() takes the baseline, so the first row starts one ascent below the top.
    int y = metrics.ascent();
    for (const QString& line : lines(width())) {
      painter.drawText(0, y, line);
      y += metrics.lineSpacing();
    }
  }

 private:
  // Breaks the text with QTextLayout at the given width and returns at least one row and at most
  // two. Called for both measuring and painting, it must give the same rows for the same width.
  QStringList lines(int width) const {
    const QFontMetrics metrics(font());
    QTextLayout layout(text_, font());
    layout.beginLayout();
    QStringList out;
    for (int n = 0; n < 2; ++n) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      // If text remains after the second row, everything from that row's start is elided as one
      // piece; eliding just the part that fits would show no ellipsis.
      if (n == 1 && line.textStart() + line.textLength() < text_.size()) {
        out << metrics.elidedText(text_.mid(line.textStart()), Qt::ElideRight, width);
        break;
      }
      out << text_.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    // An empty text still gives one blank row, so the chip does not collapse.
    if (out.isEmpty()) out << QString();
    return out;
  }

  QString text_;
};

// One tag: its text and a close button that removes it (also Delete and
// Backspace while the button has focus).
class TagChip final : public QWidget {
 public:
  TagChip(const QString& tag, std::function<void()> remove, QWidget* parent)
      : QWidget(parent), remove_(std::move(remove)) {
    setObjectName(QStringLiteral("tagChip"));
    // SecretTagEditorCard::chip() finds a chip through this property.
    setProperty("tag", tag);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 4, 2, 4);
    row->setSpacing(2);
    row->addWidget(new ChipText(tag, this));
    close_ = new FeedbackIconButton(glyphs::close(), 14, this);
    close_->setFixedSize(28, 28);
    const QString tip = AppLocalizations::current().delete_() + QLatin1Char(' ') + tag;
    close_->setToolTip(tip);
    close_->setAccessibleName(tip);
    close_->setFocusPolicy(Qt::StrongFocus);
    close_->installEventFilter(this);
    // remove_ leads to rebuildChips(), which discards this very chip while its signal is still
    // being delivered; that works because the chip is deleted later and not at once.
    connect(close_, &QAbstractButton::clicked, this, [this] { remove_(); });
    row->addWidget(close_);
  }
  QAbstractButton* closeButton() const { return close_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(P::surfaceEdge(), 0.7));
    painter.setBrush(P::slate2());
    // Moved in by half a pixel so that the outline is not clipped at the widget's edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == close_ && event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
        remove_();
        // Consumed here, since the chip may already be detached from the card.
        return true;
      }
    }
    return QWidget::eventFilter(watched, event);
  }

 private:
  std::function<void()> remove_;
  FeedbackIconButton* close_;
};

}  // namespace

// initial_ copies the list that tags_ then moves from, so it has to be declared ahead of tags_:
// members are initialised in declaration order, not in the order written here.
SecretTagEditorCard::SecretTagEditorCard(QStringList tags, OwnsSource ownsSource, bool compact, QWidget* parent)
    : QWidget(parent), initial_(tags), tags_(std::move(tags)), ownsSource_(std::move(ownsSource)) {
  const auto& texts = AppLocalizations::current();
  setObjectName(QStringLiteral("secretTagEditor"));
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  auto* title = new QLabel(texts.editTags());
  title->setFont(baseFont(18, 600));
  title->setAccessibleName(texts.editTags());
  title->setAccessibleDescription(QStringLiteral("heading"));
  column->addWidget(title);

  chips_ = new QWidget;
  chips_->setObjectName(QStringLiteral("tagChips"));
  new WrapLayout(chips_, kChipGap);
  chipScroll_ = new QScrollArea;
  chipScroll_->setWidget(chips_);
  chipScroll_->setWidgetResizable(true);
  chipScroll_->setFrameShape(QFrame::NoFrame);
  chipScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  chipScrollMax_ = compact ? 96 : 180;
  chipScroll_->viewport()->setAutoFillBackground(false);
  // A new viewport width changes how the chips wrap; the filter sees the resize and fits the
  // height again.
  chipScroll_->viewport()->installEventFilter(this);
  chips_->setAutoFillBackground(false);
  column->addWidget(chipScroll_);

  auto* caption = new QLabel(texts.addTag());
  caption->setFont(baseFont(12.5, 500));
  QPalette captionPalette = caption->palette();
  captionPalette.setColor(QPalette::WindowText, P::mist());
  caption->setPalette(captionPalette);
  column->addWidget(caption);

  auto* fieldRow = new QHBoxLayout;
  fieldRow->setSpacing(6);
  auto* box = new VaultTextField;
  box->setHint(texts.addTag());
  field_ = box->edit();
  field_->setObjectName(QStringLiteral("tagDraft"));
  field_->setAccessibleName(texts.addTag());
  field_->installEventFilter(this);
  markInitialFocus(field_);
  fieldRow->addWidget(box, 1);
  auto* add = new FeedbackIconButton(glyphs::add(), 20);
  add->setObjectName(QStringLiteral("tagAdd"));
  add->setToolTip(texts.addTag());
  add->setAccessibleName(texts.addTag());
  add_ = add;
  fieldRow->addWidget(add_);
  column->addLayout(fieldRow);

  auto* save = new FeedbackTextButton(texts.save());
  save->setObjectName(QStringLiteral("tagSave"));
  save->setFillColor(P::brass());
  save->setTextColor(P::onFill(P::brass()));
  save_ = save;
  auto* cancel = new FeedbackTextButton(texts.cancel());
  cancel->setObjectName(QStringLiteral("tagCancel"));
  column->addWidget(vaultDialogButtonBar(save_, cancel));

  // The card filters these buttons as well as the field, so that Ctrl+Return reaches it before a
  // focused button does.
  for (QWidget* button : {add_, save_, static_cast<QAbstractButton*>(cancel)}) button->installEventFilter(this);
  connect(field_, &QLineEdit::textChanged, this, [this] { refresh(); });
  // this-> is needed here and below because the local variables add, save and cancel hide the
  // methods of the same name.
  connect(box, &VaultTextField::submitted, this, [this] { this->add(); });
  connect(add_, &QAbstractButton::clicked, this, [this] { this->add(); });
  connect(save_, &QAbstractButton::clicked, this, [this] { this->save(); });
  connect(cancel, &QAbstractButton::clicked, this, [this] { this->cancel(); });

  auto* card = vaultCard(P::brass(), content, compact);
  fillWithEscapeScope(
      this, card, [this] { this->cancel(); }, field_);
  // Comes last because it ends in refresh(), which reads field_, add_ and save_.
  rebuildChips();
}

// Searches direct children only; rebuildChips() takes the parent from discarded chips, so one
// awaiting deletion is not found. Null when no chip has the tag.
QWidget* SecretTagEditorCard::chip(const QString& tag) const {
  for (auto* chip : chips_->findChildren<TagChip*>(QString(), Qt::FindDirectChildrenOnly))
    if (chip->property("tag").toString() == tag) return chip;
  return nullptr;
}

bool SecretTagEditorCard::composing() const { return vaultInputIsComposing(field_); }

// The field's text as a tag that could be added: " work " gives "work", while blanks or a tag
// already in the list give nothing. The comparison heeds case, so "Work" is new beside "work".
std::optional<QString> SecretTagEditorCard::newDraft() const {
  const QString draft = field_->text().trimmed();
  if (draft.isEmpty() || tags_.contains(draft)) return std::nullopt;
  return draft;
}

bool SecretTagEditorCard::canAdd() const { return !composing() && newDraft().has_value(); }

// A new draft still in the field counts as a change. Order counts too: removing a from a, b and
// adding it again gives b, a, which differs from initial_.
bool SecretTagEditorCard::canSave() const { return !composing() && (newDraft() || tags_ != initial_); }

// Takes in a draft that was typed but not added, so saving does not lose it. tags_ itself stays as
// it is.
QStringList SecretTagEditorCard::saveValue() const {
  QStringList out = tags_;
  if (const auto draft = newDraft()) out << *draft;
  return out;
}

// Without an ownsSource_ or a route the matching test is passed over, so a card placed outside a
// dialog route can still act.
bool SecretTagEditorCard::mayAct() const {
  if (finished_ || (ownsSource_ && !ownsSource_())) return false;
  const engine::Route* route = engine::Route::of(this);
  return !route || route->isCurrent();
}

void SecretTagEditorCard::add() {
  if (!mayAct() || !canAdd()) return;
  // canAdd() has just shown that there is a draft. It is copied before clear() empties the field
  // it comes from.
  const QString draft = *newDraft();
  tags_ << draft;
  // Tells rebuildChips() which chip to scroll to.
  lastAdded_ = draft;
  field_->clear();
  field_->setFocus();
  rebuildChips();
}

// Usually called from the button of the chip that is about to go. Focus moves to the field before
// the rebuild, so it is not lost along with that button.
void SecretTagEditorCard::remove(const QString& tag) {
  if (!mayAct()) return;
  const qsizetype at = tags_.indexOf(tag);
  if (at < 0) return;
  tags_.removeAt(at);
  if (lastAdded_ == tag) lastAdded_.reset();
  field_->setFocus();
  rebuildChips();
}

void SecretTagEditorCard::save() {
  if (!mayAct() || !canSave()) return;
  finish(saveValue());
}

void SecretTagEditorCard::cancel() {
  if (!mayAct()) return;
  finish(std::nullopt);
}

// No result stands for cancel, while an empty list is a real result: all tags removed.
void SecretTagEditorCard::finish(std::optional<QStringList> result) {
  engine::Route* route = engine::Route::of(this);
  engine::Navigator* navigator = route ? route->navigator() : nullptr;
  // Set before the pop, so that whatever the pop triggers finds mayAct() false. Without a
  // navigator this is all that happens, and the card merely goes inert.
  finished_ = true;
  if (!navigator) return;
  navigator->pop(result ? engine::RouteResult(*result) : engine::RouteResult{});
}

// Replaces all chips with new ones from tags_, fits the scroll area and updates the buttons. Call
// it after each change of tags_, since the chips do not follow the list by themselves.
void SecretTagEditorCard::rebuildChips() {
  auto* layout = chips_->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // The call may come from inside this chip's own click or key handler, so deleting it
      // directly would destroy an object still in use. Hiding and detaching take it out of the
      // card at once; deleteLater() waits for the event loop.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
  QWidget* newest = nullptr;
  for (const QString& tag : std::as_const(tags_)) {
    // The callback holds its own copy of the tag, because remove() alters the list this reference
    // points into.
    auto* chip = new TagChip(
        tag, [this, tag] { remove(tag); }, chips_);
    layout->addWidget(chip);
    // The button now has two filters. Qt asks the one installed last first, so the card sees
    // Ctrl+Return before the chip sees Delete or Backspace.
    chip->closeButton()->installEventFilter(this);
    if (lastAdded_ == tag) newest = chip;
  }
  chipScroll_->setVisible(!tags_.isEmpty());
  fitChips();
  if (newest) {
    // Scrolling waits for the event loop, as the new chip has no final position yet. Another
    // rebuild may delete it before then, hence the QPointer.
    QPointer<QWidget> target(newest);
    QTimer::singleShot(0, this, [this, target] {
      if (target) chipScroll_->ensureWidgetVisible(target, 0, 0);
    });
  }
  refresh();
}

// The chips take the height they need, up to a limit beyond which they scroll.
void SecretTagEditorCard::fitChips() {
  const int width = chipScroll_->viewport()->width();
  // Before the first layout there is no width to wrap at; the viewport's resize event brings the
  // call back.
  if (width <= 0) return;
  // Three rows of chips 36 high need 3 * 36 + 2 * 6 = 120. The normal card shows them whole, while
  // the compact one stops at 96 and scrolls.
  const int needed = chips_->layout()->heightForWidth(width);
  chipScroll_->setFixedHeight(std::min(needed, chipScrollMax_));
}

// Runs after every change of text, tags or composition. The colours are set by hand from the
// enabled state, and the casts hold because the constructor made add_ and save_ as exactly these
// types.
void SecretTagEditorCard::refresh() {
  add_->setEnabled(canAdd());
  static_cast<FeedbackIconButton*>(add_)->setIconColor(add_->isEnabled() ? P::text()
                                                                         : kitpaint::withOpacity(P::text(), 0.38));
  save_->setEnabled(canSave());
  static_cast<FeedbackTextButton*>(save_)->setFillColor(save_->isEnabled() ? P::brass()
                                                                           : kitpaint::withOpacity(P::brass(), 0.38));
}

// Serves the scroll viewport, the draft field, the card's buttons and each chip's close button.
// The viewport is kept out of the key branch and used only for its resize.
bool SecretTagEditorCard::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && watched != chipScroll_->viewport()) {
    // Ctrl+Return saves from the field and from every button of the card
    // (which would otherwise take it as a press).
    auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (enter && (key->modifiers() & Qt::ControlModifier)) {
      if (!composing()) save();
      // Swallowed even while composing or when nothing can be saved; otherwise a focused button
      // would take the key as a press.
      return true;
    }
  }
  if (watched == chipScroll_->viewport() && event->type() == QEvent::Resize) {
    fitChips();
  } else if (watched == field_) {
    if (event->type() == QEvent::InputMethod) {
      // The composition flag is set before the field sees the event; the
      // buttons follow once it has.
      QTimer::singleShot(0, this, [this] { refresh(); });
    }
  } else if (event->type() == QEvent::FocusIn) {
    // A chip's close button that takes focus scrolls its chip into view.
    if (auto* widget = qobject_cast<QWidget*>(watched); widget && chips_->isAncestorOf(widget))
      chipScroll_->ensureWidgetVisible(widget->parentWidget(), 0, 0);
  }
  return QWidget::eventFilter(watched, event);
}

// A window 399 wide gets the compact card, one of 400 the normal one, as does a null context. The
// builder keeps copies of its arguments, so it does not depend on the caller's list.
engine::Future<std::optional<QStringList>> showSecretTagEditor(QWidget* context, const QStringList& tags) {
  const bool compact = context && context->window()->width() < 400;
  SourceDialogBuilder builder = [tags, compact](const OwnsSource& owns) -> QWidget* {
    return new SecretTagEditorCard(tags, owns, compact);
  };
  return showVaultSourceDialogFor<QStringList>(context, std::move(builder));
}

// Offers hiding for a visible item and unhiding for one hidden by its own mark. An item that is
// hidden without such a mark gets neither. Both entries report "hide", so the caller has to tell
// them apart by the state it passed in.
std::vector<VaultSheetAction> passwordItemActionEntries(bool ownHiddenMark, bool hidden,
                                                        const std::function<void(const QString&)>& choose) {
  const auto& texts = AppLocalizations::current();
  std::vector<VaultSheetAction> entries;
  entries.push_back({.icon = password_glyphs::tag(), .label = texts.editTags(), .onTap = [choose] { choose("tags"); }});
  if (!hidden)
    entries.push_back({.icon = glyphs::eyeOff(), .label = texts.hideItems(), .onTap = [choose] { choose("hide"); }});
  else if (ownHiddenMark)
    entries.push_back({.icon = glyphs::eye(), .label = texts.unhideItems(), .onTap = [choose] { choose("hide"); }});
  entries.push_back(VaultSheetAction::separator());
  entries.push_back(
      {.icon = glyphs::trash(), .label = texts.delete_(), .onTap = [choose] { choose("delete"); }, .danger = true});
  return entries;
}

// Picks the presentation: a position wins over an anchor, and with neither the actions appear as a
// sheet. The future gives "tags", "hide" or "delete", or nothing when no entry was tapped.
engine::Future<std::optional<QString>> showPasswordItemActions(QWidget* context, std::optional<QRect> anchor,
                                                               bool ownHiddenMark, bool hidden,
                                                               std::optional<QPoint> position, const QString& title) {
  // Shared by the tap callbacks, which write it, and the coroutine below, which reads it after the
  // menu has closed. Both outlive this function, so a local variable would not do.
  auto choice = std::make_shared<std::optional<QString>>();
  const auto entries = passwordItemActionEntries(ownHiddenMark, hidden, [choice](const QString& id) { *choice = id; });
  engine::Future<void> shown;
  if (position) {
    shown = showFrostedMenuAt(context, *position, entries, 200, title);
  } else if (!anchor) {
    shown = showVaultActionSheet(context, entries, {.title = title});
  } else {
    FrostedMenuOptions options;
    options.anchorRect = *anchor;
    options.title = title;
    shown = showFrostedMenu(context, entries, options);
  }
  // The lambda takes parameters instead of capturing: parameters are kept in the coroutine's
  // frame, whereas captures would vanish with the temporary lambda at the end of this statement,
  // before the coroutine resumes.
  return engine::toFuture([](engine::Future<void> shown,
                             std::shared_ptr<std::optional<QString>> choice) -> QCoro::Task<std::optional<QString>> {
    co_await shown;
    co_return *choice;
  }(shown, choice));
}

}  // namespace orlimar
