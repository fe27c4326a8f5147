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

QString dotsFor(const QString& text) {
  return QString(std::clamp(static_cast<int>(text.size()), 8, 16), QChar(0x2022));
}

}  // namespace

SecretFieldLook secretFieldLook(bool secret, bool editing, bool mayReveal, bool obscure, int maxLines, bool url) {
  SecretFieldLook look;
  look.concealed = obscure || !mayReveal;
  look.locked = secret && editing && !mayReveal;
  look.dots = secret && (!mayReveal || (obscure && !editing));
  look.readOnly = !editing || look.locked;
  look.selectable = !secret || mayReveal;
  look.monospace = secret || url;
  look.lines = look.dots ? 1 : std::max(1, maxLines);
  look.growing = !look.dots && editing && !secret && maxLines >= 2;
  if (look.growing) look.lines = std::min(maxLines, 3);
  return look;
}

QString requiredLabelHtml(const QString& label) {
  const QColor red = P::brightness() == Brightness::dark ? QColor(0xFF, 0x8A, 0x80) : QColor(0xB7, 0x1C, 0x1C);
  return label.toHtmlEscaped() + QStringLiteral(" <b style=\"color:%1\">*</b>").arg(red.name());
}

// ---- The field ----------------------------------------------------------------------------------

SecretFieldView::SecretFieldView(SecretScreen* screen, SecretText text, QString label, bool secret,
                                 SecretFieldOptions options, QWidget* parent)
    : QWidget(parent),
      screen_(screen),
      text_(std::move(text)),
      label_(std::move(label)),
      secret_(secret),
      options_(std::move(options)) {
  const auto& texts = AppLocalizations::current();
  const bool editing = screen->isEditing();
  const bool mayReveal = screen->mayReveal();
  look_ = secretFieldLook(secret_, editing, mayReveal, options_.obscure, options_.maxLines, options_.url);
  builtRevision_ = screen->revealRevision();

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 4, 0, 4);
  column->setSpacing(3);
  auto* caption = new QLabel(this);
  caption->setObjectName(QStringLiteral("fieldLabel"));
  caption->setTextFormat(Qt::RichText);
  caption->setText(options_.isRequired && editing ? requiredLabelHtml(label_) : label_.toHtmlEscaped());
  caption->setFont(baseFont(12, 500));
  QPalette captionPalette = caption->palette();
  captionPalette.setColor(QPalette::WindowText, P::mist());
  caption->setPalette(captionPalette);
  column->addWidget(caption);

  auto* row = new QHBoxLayout;
  row->setSpacing(2);
  column->addLayout(row);

  const QFont font = look_.monospace ? monoFont(14) : baseFont(14);
  Qt::InputMethodHints hints = Qt::ImhNone;
  if (secret_) hints |= Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;
  if (options_.url) hints |= Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText;
  const bool link = options_.onOpen && !editing && !text_->isEmpty();

  if (look_.lines == 1) {
    auto* line = new QLineEdit(this);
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
    const auto fit = [area, maxLines = std::max(1, options_.maxLines), start = look_.lines] {
      const int lines = std::clamp(area->document()->blockCount(), start, maxLines);
      const int height = QFontMetrics(area->font()).lineSpacing() * lines + 16;
      area->setFixedHeight(height);
    };
    fit();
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

  if (editing) {
    if (look_.locked) {
      auto* lock = addButton(row, QStringLiteral("lock"), glyphs::lockOutline(), texts.revealValue(), P::mist());
      connect(lock, &QAbstractButton::clicked, this, [this] {
        const QPointer<SecretScreen> page = screen_;
        if (!page || !page->canActOnSecret() || !page->isEditing() || page->mayReveal()) return;
        if (page->revealRevision() != builtRevision_ || page->fieldView(text_) != this) return;
        focusEditor();
        page->authorize();
      });
    }
    if (options_.onGenerate) {
      auto* dice = addButton(row, QStringLiteral("generate"), diceGlyph(), texts.generatePassword(), P::brass());
      dice->setEnabled(!screen->isGenerating());
      connect(dice, &QAbstractButton::clicked, this, [this] {
        // The answer belongs to the page: the authorisation rebuilds the
        // form, so this field may be gone before it comes.
        const QPointer<SecretScreen> page = screen_;
        auto onGenerate = options_.onGenerate;
        if (!page) return;
        page->authorize().then(page, [page, onGenerate](const engine::Future<bool>& f) {
          if (page && !f.hasError() && f.result()) onGenerate();
        });
      });
    }
  } else if (!text_->isEmpty()) {
    if (secret_ && options_.onRevealChanged) {
      const bool concealed = look_.concealed;
      auto* toggle =
          addButton(row, QStringLiteral("reveal"), concealed ? glyphs::eye() : glyphs::eyeOff(),
                    concealed ? texts.revealValue() : texts.concealValue(), concealed ? P::mist() : P::brass());
      connect(toggle, &QAbstractButton::clicked, this, [this, concealed] {
        if (screen_) screen_->setFieldRevealed(text_, concealed, options_.onRevealChanged);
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
        spinner->move((open->sizeHint().width() - 16) / 2, (open->sizeHint().height() - 16) / 2);
      }
      connect(open, &QAbstractButton::clicked, this, [this] {
        if (options_.onOpen) options_.onOpen();
      });
    }
    auto* copyButton = addButton(row, QStringLiteral("copy"), glyphs::copy(),
                                 texts.copy() + QStringLiteral(" · ") + label_, P::mist());
    connect(copyButton, &QAbstractButton::clicked, this, [this] {
      if (screen_) screen_->copy(text_, secret_);
    });
  }

  error_ = new QLabel(texts.requiredField(), this);
  error_->setObjectName(QStringLiteral("fieldError"));
  error_->setFont(baseFont(12));
  QPalette errorPalette = error_->palette();
  errorPalette.setColor(QPalette::WindowText, P::danger());
  error_->setPalette(errorPalette);
  column->addWidget(error_);
  refreshError();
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
  return findChild<FeedbackIconButton*>(name, Qt::FindDirectChildrenOnly);
}

QString SecretFieldView::shownText() const {
  if (auto* line = qobject_cast<QLineEdit*>(editor_)) return line->text();
  if (auto* area = qobject_cast<QPlainTextEdit*>(editor_)) return area->toPlainText();
  return {};
}

void SecretFieldView::refreshError() {
  const bool show =
      screen_ && options_.isRequired && screen_->isEditing() && screen_->showMissing() && text_->trimmed().isEmpty();
  errorShown_ = show;
  error_->setVisible(show);
}

void SecretFieldView::focusEditor() { editor_->setFocus(Qt::OtherFocusReason); }

void SecretFieldView::textChanged(const QString& text) {
  *text_ = text;
  if (screen_) screen_->edited(text_, options_.isRequired);
}

bool SecretFieldView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == editor_ && event->type() == QEvent::MouseButtonRelease && screen_) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton) {
      if (look_.locked) {
        screen_->authorize();
      } else if (options_.onOpen && !screen_->isEditing() && !text_->isEmpty() && !options_.opening) {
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
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    p.fillPath(path, P::slate());
    p.setPen(QPen(P::surfaceEdge(), 1));
    p.drawPath(path);
  }

 private:
  QVBoxLayout* layout_;
};

}  // namespace

QWidget* secretCardFrame(QWidget* parent, QVBoxLayout** column) {
  auto* frame = new SecretCardFrame(parent);
  *column = frame->column();
  return frame;
}

void SecretScreen::registerView(const SecretText& text, SecretFieldView* view) { views_.insert(text.get(), view); }

SecretFieldView* SecretScreen::fieldView(const SecretText& text) const { return views_.value(text.get()).data(); }

QWidget* SecretScreen::buildTitleField() {
  auto* view = new SecretFieldView(this, titleText_, AppLocalizations::current().secretTitle(), false,
                                   {.fieldKey = QStringLiteral("secretTitleField"), .isRequired = true});
  registerView(titleText_, view);
  return view;
}

QWidget* SecretScreen::buildNoteField() {
  const auto& texts = AppLocalizations::current();
  const bool note = kind_ == QLatin1String("note");
  if (!editing_ && !note && noteText_->trimmed().isEmpty()) return nullptr;
  auto* view = new SecretFieldView(
      this, noteText_, note ? texts.secretContent() : texts.secretEntryNote(), false,
      {.fieldKey = QStringLiteral("secretNoteField"), .isRequired = note, .maxLines = note ? 14 : 4});
  registerView(noteText_, view);
  return view;
}

QWidget* SecretScreen::buildFieldCard() {
  QVBoxLayout* column = nullptr;
  QWidget* card = secretCardFrame(nullptr, &column);
  card->setObjectName(QStringLiteral("secretFieldCard"));
  int shown = 0;
  for (int i = 0; i < static_cast<int>(fields_.size()); ++i) {
    const auto row = fields_[static_cast<size_t>(i)];
    if (!editing_ && row->value->trimmed().isEmpty()) continue;
    SecretFieldOptions options{.fieldKey = QStringLiteral("secretCustomField_%1").arg(i),
                               .isRequired = i < 3,
                               .obscure = row->secret && !row->revealed};
    if (row->secret) options.onRevealChanged = [row](bool concealed) { row->revealed = concealed; };
    auto* view = new SecretFieldView(this, row->value, row->label, row->secret, std::move(options), card);
    registerView(row->value, view);
    column->addWidget(view);
    ++shown;
  }
  if (shown == 0) {
    delete card;
    return nullptr;
  }
  return card;
}

void SecretScreen::rebuildForm() {
  // Keep the focused field and its cursor across the rebuild.
  QPointer<QWidget> focused = QApplication::focusWidget();
  const QString* focusedText = nullptr;
  int cursor = -1;
  for (auto it = views_.cbegin(); it != views_.cend(); ++it) {
    if (it.value() && focused && it.value()->editor() == focused) {
      focusedText = it.key();
      if (auto* line = qobject_cast<QLineEdit*>(focused.data())) cursor = line->cursorPosition();
      if (auto* area = qobject_cast<QPlainTextEdit*>(focused.data())) cursor = area->textCursor().position();
    }
  }
  const int scrollValue = scroll_ ? scroll_->verticalScrollBar()->value() : 0;
  // The old form goes: the keyboard it holds (a field, or the reveal, lock,
  // copy or dice button the user pressed) stays on the page rather than
  // moving on to the next widget of the window; a field gets it back below.
  QWidget* oldForm = scroll_ ? scroll_->widget() : nullptr;
  const bool focusInForm = focused && oldForm && oldForm->isAncestorOf(focused);
  auto* form = new QWidget;
  form->setObjectName(QStringLiteral("secretForm"));
  auto* column = new QVBoxLayout(form);
  column->setContentsMargins(16, 12, 16, 24);
  column->setSpacing(10);
  const auto add = [column](QWidget* item) {
    if (item) column->addWidget(item);
  };
  if (editing_) add(buildTitleField());
  if (kind_ == QLatin1String("login")) {
    if (editing_) add(buildSmartRecognizeButton());
    add(buildUrlField());
    for (int i = 0; i < static_cast<int>(creds_.size()); ++i) add(buildCredCard(i));
    if (editing_) add(buildAddAccountButton());
  }
  if (kind_ == QLatin1String("card")) add(buildFieldCard());
  add(buildNoteField());
  column->addStretch(1);
  form->setMaximumWidth(720);

  auto* holder = new QWidget;
  auto* centre = new QHBoxLayout(holder);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addStretch(1);
  centre->addWidget(form, 1000, Qt::AlignTop);
  centre->addStretch(1);
  if (focusInForm) setFocus(Qt::OtherFocusReason);
  if (QWidget* old = scroll_->takeWidget()) old->deleteLater();
  scroll_->setWidget(holder);
  form_ = form;
  scroll_->verticalScrollBar()->setValue(scrollValue);

  if (focusedText) {
    for (auto it = views_.cbegin(); it != views_.cend(); ++it) {
      if (it.key() != focusedText || !it.value()) continue;
      QWidget* editor = it.value()->editor();
      editor->setFocus(Qt::OtherFocusReason);
      if (auto* line = qobject_cast<QLineEdit*>(editor); line && cursor >= 0) line->setCursorPosition(cursor);
      if (auto* area = qobject_cast<QPlainTextEdit*>(editor); area && cursor >= 0) {
        QTextCursor c = area->textCursor();
        c.setPosition(std::min(cursor, static_cast<int>(area->toPlainText().size())));
        area->setTextCursor(c);
      }
    }
  }
}

// ---- Reading, revealing and copying -----------------------------------------------------------------

bool SecretScreen::canReadSecretField(const SecretText& text) const {
  if (!canActOnSecret() || editing_) return false;
  if (text == urlText_ || text == noteText_) return true;
  for (const auto& cred : creds_)
    if (text == cred->username || text == cred->password || text == cred->note || text == cred->totp) return true;
  for (const auto& row : fields_)
    if (text == row->value) return true;
  return false;
}

void SecretScreen::setFieldRevealed(const SecretText& text, bool concealed, std::function<void(bool)> onRevealChanged) {
  engine::spawn(this, runSetFieldRevealed(text, concealed, std::move(onRevealChanged)),
                QStringLiteral("password.reveal"));
}

QCoro::Task<> SecretScreen::runSetFieldRevealed(SecretText text, bool concealed,
                                                std::function<void(bool)> onRevealChanged) {
  if (!canReadSecretField(text)) co_return;
  const engine::Guard guard(this);
  const std::shared_ptr<HiddenMenuAccess> token = HiddenMenuAccess::capture(this);
  const QString id = id_;
  try {
    if (concealed) {
      const bool ok = co_await authorize();
      if (!guard || !ok) {
        token->dispose();
        co_return;
      }
    }
    if (guard && canReadSecretField(text) && token->allowed() && id_ == id) {
      onRevealChanged(concealed);
      rebuild();
    }
  } catch (...) {
    token->dispose();
    throw;
  }
  token->dispose();
}

void SecretScreen::copy(const SecretText& text, bool secret, std::optional<int> codeRevealRevision) {
  engine::spawn(this, runCopy(text, secret, codeRevealRevision), QStringLiteral("password.copy"));
}

QCoro::Task<> SecretScreen::runCopy(SecretText text, bool secret, std::optional<int> codeRevealRevision) {
  if (!canReadSecretField(text)) co_return;
  if (codeRevealRevision && (!mayReveal() || revealRevision_ != *codeRevealRevision)) co_return;
  const engine::Guard guard(this);
  const auto& texts = AppLocalizations::current();
  const std::shared_ptr<HiddenMenuAccess> token = HiddenMenuAccess::capture(this);
  const QString id = id_;
  const quint64 accessGeneration = access_->generation();
  quint64 leaseGeneration = leaseGeneration_;
  const auto current = [this, guard, text, secret, codeRevealRevision, token, id, accessGeneration, &leaseGeneration] {
    if (!guard || !canReadSecretField(text)) return false;
    if (codeRevealRevision && (!mayReveal() || revealRevision_ != *codeRevealRevision)) return false;
    if (!token->allowed() || id_ != id || access_->generation() != accessGeneration) return false;
    if (secret && (leaseGeneration_ != leaseGeneration || (!id_.isEmpty() && !lease_->valid()))) return false;
    return true;
  };
  const auto fail = [this, &current, &texts] {
    if (current()) showVaultSnack(this, texts.feedbackCopyFailed(), {.tone = VaultFeedbackTone::error});
  };
  if (secret) {
    bool ok = false;
    try {
      ok = co_await authorize();
    } catch (...) {
      if (guard) fail();
      token->dispose();
      co_return;
    }
    if (!guard || !ok) {
      token->dispose();
      co_return;
    }
    leaseGeneration = leaseGeneration_;
  }
  try {
    if (current() && !text->isEmpty()) {
      // Every value that leaves the vault, secret or not (user name, notes,
      // web address), is marked for clipboard managers to skip and cleared
      // again after a while.
      const bool code = codeRevealRevision.has_value();
      const std::function<std::optional<QString>()> read = [text, code]() -> std::optional<QString> {
        if (code) return totpCode(*text);
        return *text;
      };
      const std::function<bool()> stillCurrent = current;
      engine::Future<bool> copying = SensitiveClipboard::copyCurrent(read, stillCurrent);
      const bool copied = co_await copying;
      if (!guard || !copied) {
        token->dispose();
        co_return;
      }
      if (guard && current()) showVaultSnack(this, texts.copied(), {.tone = VaultFeedbackTone::success});
    }
  } catch (...) {
    if (guard) fail();
  }
  token->dispose();
}

}  // namespace orlimar
