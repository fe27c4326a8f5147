/*
 * Builds one row of the entry form, with caption, editor, trailing buttons and error line, and the
 * framed card that rows sit in. The constructor asks the host for the page state once and derives
 * the look from it; a change of mode or reveal therefore needs a new view, while refreshError()
 * can run again on the same one. Editor and page share the text through one handle: a keystroke is
 * written there first and then reported to the host. After construction the handlers reach the
 * host through host(), which gives nullptr once the context object is gone.
 */
#include "password/secret_form.h"

#include "engine/async/spawn.h"
#include "l10n/app_localizations.h"
#include "password/totp.h"
#include "security/content_guard.h"
#include "security/hidden_items.h"
#include "security/lease.h"
#include "security/sensitive_clipboard.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>

#include <algorithm>

namespace orlimar {

namespace {

// A die showing five, for "Generate password".
VaultGlyph diceGlyph() {
  // Everything scales with the shorter side and is centred, so a rectangle that is not square
  // still gets a square die. At 20 pixels the box is 16 wide and each pip has a radius of 1.6.
  static const VaultGlyph glyph([](QPainter& p, const QRectF& r, const QColor& color) {
    const double s = std::min(r.width(), r.height());
    const QRectF box(r.center().x() - s * 0.4, r.center().y() - s * 0.4, s * 0.8, s * 0.8);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, s * 0.08));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box, s * 0.14, s * 0.14);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const double d = s * 0.08;
    for (const auto& [fx, fy] : {std::pair{0.28, 0.28}, {0.72, 0.28}, {0.5, 0.5}, {0.28, 0.72}, {0.72, 0.72}})
      p.drawEllipse(QPointF(box.left() + box.width() * fx, box.top() + box.height() * fy), d, d);
    p.restore();
  });
  return glyph;
}

// The count follows the text only between 8 and 16: a text of 3 characters, or an empty one, gives
// 8 dots and one of 40 gives 16.
QString dotsFor(const QString& text) {
  return QString(std::clamp(static_cast<int>(text.size()), 8, 16), QChar(0x2022));
}

}  // namespace

// Pure function of the page state, so the flags can be worked out without a widget. A secret in
// edit mode that may not be revealed comes out locked, dotted, read-only and one line high; once
// it may be revealed, the same field is editable and in clear.
SecretFieldLook secretFieldLook(bool secret, bool editing, bool mayReveal, bool obscure, int maxLines, bool url) {
  SecretFieldLook look;
  look.concealed = obscure || !mayReveal;
  look.locked = secret && editing && !mayReveal;
  // In edit mode the row's own toggle does not bring dots, since the user has to see what is
  // typed. Dots also imply readOnly: they need either view mode or a locked field, and
  // buildEditor() relies on that.
  look.dots = secret && (!mayReveal || (obscure && !editing));
  look.readOnly = !editing || look.locked;
  look.selectable = !secret || mayReveal;
  look.monospace = secret || url;
  look.lines = look.dots ? 1 : std::max(1, maxLines);
  // With maxLines 6 an editable plain field starts at 3 lines and may grow to 6; with maxLines 2
  // it starts at 2 and stays there.
  look.growing = !look.dots && editing && !secret && maxLines >= 2;
  if (look.growing) look.lines = std::min(maxLines, 3);
  return look;
}

// The label is escaped because the result is rendered as rich text; a label such as "A<B" would
// otherwise be read as markup. The red is picked for the theme in force at the time of the call.
QString requiredLabelHtml(const QString& label) {
  const QColor red = P::brightness() == Brightness::dark ? QColor(0xFF, 0x8A, 0x80) : QColor(0xB7, 0x1C, 0x1C);
  return label.toHtmlEscaped() + QStringLiteral(" <b style=\"color:%1\">*</b>").arg(red.name());
}

// ---- The field ----------------------------------------------------------------------------------

SecretFieldView::SecretFieldView(SecretFieldHost* host, SecretText text, QString label, bool secret,
                                 SecretFieldOptions options, QWidget* parent)
    : QWidget(parent),
      host_(host),
      alive_(host->fieldContext()),
      text_(std::move(text)),
      label_(std::move(label)),
      secret_(secret),
      options_(std::move(options)) {
  const auto& texts = AppLocalizations::current();
  const bool editing = host->isEditing();
  look_ = secretFieldLook(secret_, editing, host->mayReveal(), options_.obscure, options_.maxLines, options_.url);
  // Kept so that the lock button can tell later whether the secrets were hidden again since this
  // view was built.
  builtRevision_ = host->revealRevision();

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 4, 0, 4);
  column->setSpacing(3);
  auto* caption = new QLabel(this);
  caption->setObjectName(QStringLiteral("fieldLabel"));
  caption->setTextFormat(Qt::RichText);
  // The caption is set to rich text above, so the plain label has to be escaped as well as the
  // required one.
  caption->setText(options_.isRequired && editing ? requiredLabelHtml(label_) : label_.toHtmlEscaped());
  caption->setFont(baseFont(12, 500));
  QPalette captionPalette = caption->palette();
  captionPalette.setColor(QPalette::WindowText, P::mist());
  caption->setPalette(captionPalette);
  column->addWidget(caption);

  auto* row = new QHBoxLayout;
  row->setSpacing(2);
  column->addLayout(row);
  buildEditor(row, editing);
  // An empty field in view mode gets no buttons, as there is nothing to reveal, open or copy.
  if (editing)
    addEditButtons(row);
  else if (!text_->isEmpty())
    addViewButtons(row);

  error_ = new QLabel(texts.requiredField(), this);
  error_->setObjectName(QStringLiteral("fieldError"));
  error_->setFont(baseFont(12));
  QPalette errorPalette = error_->palette();
  errorPalette.setColor(QPalette::WindowText, P::danger());
  error_->setPalette(errorPalette);
  column->addWidget(error_);
  refreshError();
}

// The line or text editor, masked or in clear as the look says.
void SecretFieldView::buildEditor(QHBoxLayout* row, bool editing) {
  const QFont font = look_.monospace ? monoFont(14) : baseFont(14);
  Qt::InputMethodHints hints = Qt::ImhNone;
  if (secret_) hints |= Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;
  if (options_.url) hints |= Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText;
  const bool link = options_.onOpen && !editing && !text_->isEmpty();

  if (look_.lines == 1) {
    auto* line = new QLineEdit(this);
    // The dots replace the text inside the widget, so the real secret is not in the editor while
    // masked. They cannot flow back into text_, because a dotted field is read-only and gets no
    // textEdited connection.
    line->setText(look_.dots ? dotsFor(*text_) : *text_);
    line->setReadOnly(look_.readOnly);
    line->setFont(font);
    line->setInputMethodHints(hints);
    if (!look_.selectable || look_.dots) line->setContextMenuPolicy(Qt::NoContextMenu);
    if (link) {
      QFont linkFont = font;
      linkFont.setUnderline(true);
      line->setFont(linkFont);
      QPalette palette = line->palette();
      palette.setColor(QPalette::Text, P::brass());
      line->setPalette(palette);
      line->setCursor(Qt::PointingHandCursor);
    }
    // Setting the text leaves the cursor at the end; moving it back makes a long value show its
    // beginning.
    line->setCursorPosition(0);
    if (!look_.readOnly)
      connect(line, &QLineEdit::textEdited, this, [this](const QString& value) { textChanged(value); });
    editor_ = line;
  } else {
    auto* area = new QPlainTextEdit(this);
    area->setPlainText(*text_);
    area->setReadOnly(look_.readOnly);
    area->setFont(font);
    area->setInputMethodHints(hints);
    area->setTabChangesFocus(true);
    area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The height follows the number of paragraphs, not of wrapped lines. Starting at 3 with a
    // maximum of 6, one paragraph gives 3 lines, five give 5 and nine give 6. The start never
    // exceeds the maximum, which std::clamp requires.
    const auto fit = [area, maxLines = std::max(1, options_.maxLines), start = look_.lines] {
      const int lines = std::clamp(area->document()->blockCount(), start, maxLines);
      const int height = QFontMetrics(area->font()).lineSpacing() * lines + 16;
      area->setFixedHeight(height);
    };
    fit();
    // Connected after the first setPlainText(), so filling the editor is not taken for an edit.
    // This signal also fires for changes made by code, hence the comparison with the stored text
    // before anything is reported.
    connect(area, &QPlainTextEdit::textChanged, this, [this, area, fit] {
      fit();
      if (!area->isReadOnly() && area->toPlainText() != *text_) textChanged(area->toPlainText());
    });
    editor_ = area;
  }
  editor_->setObjectName(options_.fieldKey);
  editor_->setAccessibleName(label_);
  editor_->installEventFilter(this);
  row->addWidget(editor_, 1);
}

// Edit mode: the lock of a secret not yet shown and the generator's dice.
void SecretFieldView::addEditButtons(QHBoxLayout* row) {
  const auto& texts = AppLocalizations::current();
  if (look_.locked) {
    auto* lock = addButton(row, QStringLiteral("lock"), glyphs::lockOutline(), texts.revealValue(), P::mist());
    connect(lock, &QAbstractButton::clicked, this, [this] {
      SecretFieldHost* page = host();
      if (!page || !page->canActOnSecret() || !page->isEditing() || page->mayReveal()) return;
      // A click on a view from before the last hiding, or on one the page has since replaced for
      // this text, must not start an authorisation.
      if (page->revealRevision() != builtRevision_ || page->fieldView(text_) != this) return;
      focusEditor();
      page->authorize();
    });
  }
  if (options_.onGenerate) {
    auto* dice = addButton(row, QStringLiteral("generate"), diceGlyph(), texts.generatePassword(), P::brass());
    dice->setEnabled(!host_->isGenerating());
    connect(dice, &QAbstractButton::clicked, this, [this] {
      // The answer belongs to the page: the authorisation rebuilds the
      // form, so this field may be gone before it comes.
      SecretFieldHost* page = host();
      if (!page) return;
      // The context pointer and the callback are copied into the continuation, which therefore
      // does not touch this view. A refusal or an error leaves the password as it was.
      const QPointer<QObject> alive = alive_;
      auto onGenerate = options_.onGenerate;
      page->authorize().then(alive, [alive, onGenerate](const engine::Future<bool>& f) {
        if (alive && !f.hasError() && f.result()) onGenerate();
      });
    });
  }
}

// View mode: show or hide, open the web address, copy.
void SecretFieldView::addViewButtons(QHBoxLayout* row) {
  const auto& texts = AppLocalizations::current();
  if (secret_ && options_.onRevealChanged) {
    // The state is captured when the button is built, so its icon, its tooltip and the value
    // passed on a click agree; true means the text was concealed at that time.
    const bool concealed = look_.concealed;
    auto* toggle =
        addButton(row, QStringLiteral("reveal"), concealed ? glyphs::eye() : glyphs::eyeOff(),
                  concealed ? texts.revealValue() : texts.concealValue(), concealed ? P::mist() : P::brass());
    connect(toggle, &QAbstractButton::clicked, this, [this, concealed] {
      if (SecretFieldHost* page = host()) page->setFieldRevealed(text_, concealed, options_.onRevealChanged);
    });
  }
  if (options_.onOpen) {
    auto* open = addButton(row, QStringLiteral("open"), glyphs::share(),
                           options_.opening ? texts.feedbackWorking() : texts.openInBrowser(), P::mist());
    open->setEnabled(!options_.opening);
    if (options_.opening) {
      // A small spinner in place of the icon while the browser is asked.
      open->setIconColor(Qt::transparent);
      auto* spinner = new CircularSpinner(16, 2, open);
      spinner->setAccessibleName(texts.feedbackWorking());
      // The button has not been laid out yet, so the spinner is centred by the size hint: a hint
      // of 36 puts it at offset 10.
      spinner->move((open->sizeHint().width() - 16) / 2, (open->sizeHint().height() - 16) / 2);
    }
    connect(open, &QAbstractButton::clicked, this, [this] {
      if (options_.onOpen) options_.onOpen();
    });
  }
  auto* copyButton =
      addButton(row, QStringLiteral("copy"), glyphs::copy(), texts.copy() + QStringLiteral(" · ") + label_, P::mist());
  connect(copyButton, &QAbstractButton::clicked, this, [this] {
    // Passes the text handle rather than what the editor shows, so copying works on a masked
    // secret without revealing it.
    if (SecretFieldHost* page = host()) page->copy(text_, secret_);
  });
}

FeedbackIconButton* SecretFieldView::addButton(QHBoxLayout* row, const QString& name, const VaultGlyph& glyph,
                                               const QString& tooltip, const QColor& color) {
  auto* button = new FeedbackIconButton(glyph, 20, this);
  button->setObjectName(name);
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
  button->setIconColor(color);
  row->addWidget(button);
  return button;
}

FeedbackIconButton* SecretFieldView::button(const QString& name) const {
  // Gives nullptr when the current mode or options did not create that button.
  return findChild<FeedbackIconButton*>(name, Qt::FindDirectChildrenOnly);
}

// Returns the dots, not the secret, while the field is masked.
QString SecretFieldView::shownText() const {
  if (auto* line = qobject_cast<QLineEdit*>(editor_)) return line->text();
  if (auto* area = qobject_cast<QPlainTextEdit*>(editor_)) return area->toPlainText();
  return {};
}

// Text of nothing but spaces counts as missing. If the host is gone the error is hidden.
void SecretFieldView::refreshError() {
  SecretFieldHost* page = host();
  const bool show =
      page && options_.isRequired && page->isEditing() && page->showMissing() && text_->trimmed().isEmpty();
  errorShown_ = show;
  error_->setVisible(show);
}

void SecretFieldView::focusEditor() { editor_->setFocus(Qt::OtherFocusReason); }

// The shared text is updated before the host is told, so whatever it computes from the text in
// edited() already includes this change.
void SecretFieldView::textChanged(const QString& text) {
  *text_ = text;
  if (SecretFieldHost* page = host()) page->edited(text_, options_.isRequired);
}

// A left click on a locked editor asks for authorisation and still passes on to the editor. A
// click that opens the address is consumed, and is ignored as an opener while an earlier one is
// still running.
bool SecretFieldView::eventFilter(QObject* watched, QEvent* event) {
  SecretFieldHost* page = host();
  if (watched == editor_ && event->type() == QEvent::MouseButtonRelease && page) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton) {
      if (look_.locked) {
        page->authorize();
      } else if (options_.onOpen && !page->isEditing() && !text_->isEmpty() && !options_.opening) {
        options_.onOpen();
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---- The form -----------------------------------------------------------------------------------

namespace {

// A framed card around a column of form rows.
class SecretCardFrame : public QWidget {
 public:
  explicit SecretCardFrame(QWidget* parent = nullptr) : QWidget(parent) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(14, 8, 14, 10);
    layout_->setSpacing(2);
  }
  QVBoxLayout* column() const { return layout_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset centres the 1-pixel outline on the edge pixels: a width of 100 runs
    // from 0.5 to 99.5. Without it half of the line would fall outside the widget.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    p.fillPath(path, P::slate());
    p.setPen(QPen(P::surfaceEdge(), 1));
    p.drawPath(path);
  }

 private:
  QVBoxLayout* layout_;
};

}  // namespace

// The column belongs to the frame and goes with it. The column argument is written without a
// check, so it must not be null.
QWidget* secretCardFrame(QWidget* parent, QVBoxLayout** column) {
  auto* frame = new SecretCardFrame(parent);
  *column = frame->column();
  return frame;
}

}  // namespace orlimar
