/*
 * Checks entry names, builds file names, and shows two dialogs that ask for text: a general one,
 * and one for a new file with an extension picker. A request goes through showBoundInput, which
 * has the dialog built for the context's source and then hands it its route. Each dialog puts a
 * text field in a card, and the card rearranges its title, fields and buttons as the room around
 * it changes. Enter in the field and the confirm button lead to the same submit, which checks the
 * text and closes the route with it; the general dialog can save the text first. The closing rules
 * sit in a shared base, whose closed_ flag lets a dialog end just once.
 */
#include "shell/dialogs/input_dialogs.h"

#include "engine/async/frame_scheduler.h"
#include "engine/async/spawn.h"
#include "l10n/app_localizations.h"
#include "shell/dialogs/async_controls.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/kit/kit_paint.h"
#include "shell/feedback/reveal_feedback.h"
#include "shell/kit/theme.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoro/QCoroTask>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orlimar {

using engine::Navigator;
using engine::Route;
using engine::RouteResult;
using kitpaint::withOpacity;

// ---- Names ----------------------------------------------------------------------------------

EntryNameProblem entryNameProblem(const QString& name) {
  // The first problem found wins, so "a/.." reports the slash. An empty name gives none; callers
  // that refuse one test for it themselves.
  if (name.contains(QLatin1Char('/'))) return EntryNameProblem::slash;
  // NUL is itself a control character, so it has to be tested before the loop below to be told
  // apart from the others.
  if (name.contains(QChar(0))) return EntryNameProblem::nul;
  for (const QChar c : name)
    if (c.category() == QChar::Other_Control) return EntryNameProblem::control;
  // Dots are compared with and without surrounding blanks, so " .. " is refused just like "..".
  const QString trimmed = name.trimmed();
  if (name == QLatin1String(".") || name == QLatin1String("..") || trimmed == QLatin1String(".") ||
      trimmed == QLatin1String(".."))
    return EntryNameProblem::dots;
  // The limit counts UTF-8 bytes, not characters: 128 times "é" is 256 bytes and too long, while
  // 255 ASCII letters pass.
  if (name.toUtf8().size() > 255) return EntryNameProblem::tooLong;
  return EntryNameProblem::none;
}

// Turns the problem into text for the current language; nullopt means the name can be used. NUL
// and the other control characters share one message.
std::optional<QString> vaultEntryNameError(const QString& name) {
  const AppLocalizations& t = AppLocalizations::current();
  switch (entryNameProblem(name)) {
    case EntryNameProblem::none:
      return std::nullopt;
    case EntryNameProblem::slash:
      return t.nameInvalidSlash();
    case EntryNameProblem::nul:
    case EntryNameProblem::control:
      return t.nameInvalidControl();
    case EntryNameProblem::dots:
      return t.nameInvalidDots();
    case EntryNameProblem::tooLong:
      return t.nameTooLong();
  }
  // Reached just for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new problem lacks its message.
  return std::nullopt;
}

// Extensions are stored without the dot, which newFileName and the picker's labels add. The list
// is built on the first call and shared from then on.
const QStringList& newFileExtensions() {
  static const QStringList extensions = {
      QStringLiteral("md"),  QStringLiteral("txt"), QStringLiteral("html"), QStringLiteral("json"),
      QStringLiteral("csv"), QStringLiteral("log"), QStringLiteral("yaml"),
  };
  return extensions;
}

// With extension "md", "notes" and "notes." both give "notes.md", and "Notes.MD" comes back as
// typed because the suffix test ignores case.
QString newFileName(const QString& typedName, const QString& extension) {
  QString name = typedName.trimmed();
  const QString suffix = QLatin1Char('.') + extension;
  // A name that already carries the extension keeps it once.
  if (name.endsWith(suffix, Qt::CaseInsensitive)) return name;
  // "notes." takes the extension's dot instead of a second one.
  int end = static_cast<int>(name.size());
  while (end > 0 && name.at(end - 1) == QLatin1Char('.')) --end;
  // A name made of dots alone is left whole, since cutting it would leave nothing before the
  // suffix: "..." becomes "....md".
  if (end > 0) name.truncate(end);
  return name + suffix;
}

// Gives the part a rename is likely to replace, as a start and an exclusive end. "a.tar.gz" gives
// 0 to 5, which is "a.tar"; a folder's name is selected whole, dots included.
TextSelection renameSelection(const QString& name, bool isFolder) {
  const int length = static_cast<int>(name.size());
  if (isFolder) return {0, length};
  const int dot = static_cast<int>(name.lastIndexOf(QLatin1Char('.')));
  // Below 1 covers both no dot (-1) and a leading dot (0), so "README" and ".env" are selected
  // whole.
  return {0, dot < 1 ? length : dot};
}

namespace {

class ClearButton : public QAbstractButton {
 public:
  ClearButton(const VaultGlyph& icon, const std::optional<QColor>& color) : icon_(icon), color_(color) {
    setCursor(Qt::PointingHandCursor);
    // Tab focus without click focus leaves the caret in the text field when the button is clicked.
    setFocusPolicy(Qt::TabFocus);
    setToolTip(AppLocalizations::current().clear());
    setAccessibleName(AppLocalizations::current().clear());
    new VaultSingleActivation(this);
    themeSub_ = P::listen([this] { update(); });
  }
  QSize sizeHint() const override { return QSize(18, 18); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The glyph stays 18 by 18 in the middle when a layout makes the button larger than its size
    // hint.
    const QRectF r((width() - 18) / 2.0, (height() - 18) / 2.0, 18, 18);
    icon_.paint(p, r, color_.value_or(P::mist()));
    // Reached with Tab (it takes no click focus): the ring shows where the keyboard is.
    if (hasFocus()) kitpaint::paintFocusRing(p, QRectF(rect()), std::min(width(), height()) / 2.0);
  }

 private:
  VaultGlyph icon_;
  std::optional<QColor> color_;
  engine::Subscription themeSub_;
};

}  // namespace

// The button is returned without a parent, so the caller has to place it in a layout or own it. An
// empty onPressed is allowed and makes the click do nothing.
QAbstractButton* clearFieldButton(const VaultGlyph& icon, std::function<void()> onPressed,
                                  const std::optional<QColor>& color) {
  auto* button = new ClearButton(icon, color);
  button->setObjectName(QStringLiteral("VaultClearFieldButton"));
  QObject::connect(button, &QAbstractButton::clicked, button, [onPressed = std::move(onPressed)] {
    if (onPressed) onPressed();
  });
  return button;
}

// ---- VaultTextField -------------------------------------------------------------------------

namespace {

// Draws the fill and outline behind the label and the line edit. It reads focus and error while
// painting and keeps no copy, so a change shows after VaultTextField::refresh() calls update() on
// it.
class FieldBox : public QWidget {
 public:
  FieldBox(VaultTextField* field, QLineEdit* edit) : field_(field), edit_(edit) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool focused = edit_->hasFocus();
    const bool error = field_->error().has_value();
    QColor fill = P::slate2();
    if (!isEnabled()) fill = withOpacity(fill, 0.6);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 14, 14);
    if (focused) {
      p.setPen(QPen(error ? P::danger() : P::brass(), 1.5));
      p.setBrush(Qt::NoBrush);
      // The outline is inset by half its pen width so the stroke is not cut off at the widget's
      // edge, and the radius shrinks to match: pen 1.5, inset 0.75, radius 14 - 0.75 = 13.25.
      p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 13.25, 13.25);
    } else if (error) {
      p.setPen(QPen(P::danger(), 1));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 13.5, 13.5);
    }
  }
  // A press on the padding around the line edit still puts the caret in it, so the whole box acts
  // as the field.
  void mousePressEvent(QMouseEvent*) override { edit_->setFocus(Qt::MouseFocusReason); }

 private:
  VaultTextField* field_;
  QLineEdit* edit_;
};

}  // namespace

VaultTextField::VaultTextField(const QString& text, QWidget* parent) : QWidget(parent), edit_(new QLineEdit(text)) {
  setObjectName(QStringLiteral("VaultTextField"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(6);
  box_ = new FieldBox(this, edit_);
  auto* inner = new QVBoxLayout(box_);
  inner->setContentsMargins(12, 9, 12, 9);
  inner->setSpacing(2);
  label_ = new QLabel(box_);
  label_->setObjectName(QStringLiteral("VaultTextFieldLabel"));
  inner->addWidget(label_);
  edit_->setParent(box_);
  edit_->setFrame(false);
  edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
  // The filter is how the field learns of Enter and of focus changes, which go to the line edit
  // and not to this widget.
  edit_->installEventFilter(this);
  inner->addWidget(edit_);
  outer->addWidget(box_);
  below_ = new QLabel(this);
  below_->setObjectName(QStringLiteral("VaultTextFieldMessage"));
  below_->setWordWrap(true);
  // Plain text keeps a message that contains angle brackets from being read as rich text.
  below_->setTextFormat(Qt::PlainText);
  below_->setContentsMargins(12, 0, 12, 0);
  outer->addWidget(below_);
  setFocusProxy(edit_);
  // textEdited fires for the user's edits and not for setText(), so edited() does not report text
  // set by code.
  connect(edit_, &QLineEdit::textEdited, this, [this] { emit edited(); });
  themeSub_ = P::listen([this] { refresh(); });
  refresh();
}

void VaultTextField::setLabel(const std::optional<QString>& label) {
  labelText_ = label;
  refresh();
}

void VaultTextField::setHint(const std::optional<QString>& hint) {
  edit_->setPlaceholderText(hint.value_or(QString()));
}

void VaultTextField::setHelper(const std::optional<QString>& helper) {
  helper_ = helper;
  refresh();
}

void VaultTextField::setError(const std::optional<QString>& error) {
  error_ = error;
  refresh();
}

// Returns the line shown under the field, which is the error while there is one. isHidden() tests
// the field's own choice to hide the label, so the answer is right even before the window is
// shown.
QString VaultTextField::shownHelper() const { return below_->isHidden() ? QString() : below_->text(); }

// Derives the whole look from labelText_, helper_, error_, focus and the enabled state. Setters
// store their value and call this, so no caller has to care about the order in which they are set.
void VaultTextField::refresh() {
  const bool focused = edit_->hasFocus();
  label_->setFont(baseFont(12, 500));
  edit_->setFont(baseFont(16));
  label_->setVisible(labelText_.has_value());
  label_->setText(labelText_.value_or(QString()));
  QPalette lp = label_->palette();
  lp.setColor(QPalette::WindowText, error_ ? P::danger() : focused ? P::brass() : P::mist());
  label_->setPalette(lp);

  QPalette ep = edit_->palette();
  ep.setColor(QPalette::Base, Qt::transparent);
  ep.setColor(QPalette::Window, Qt::transparent);
  ep.setColor(QPalette::Text, isEnabled() ? P::text() : withOpacity(P::text(), 0.5));
  ep.setColor(QPalette::PlaceholderText, P::mist());
  ep.setColor(QPalette::Highlight, withOpacity(P::brass(), 0.35));
  ep.setColor(QPalette::HighlightedText, P::text());
  edit_->setPalette(ep);
  edit_->setStyleSheet(QStringLiteral("QLineEdit{background:transparent;border:none;padding:0;}"));

  // The error stands in for the helper; each is at most four lines.
  const std::optional<QString>& message = error_ ? error_ : helper_;
  // An empty message takes no space. An empty error still replaces the helper, so then nothing is
  // shown.
  below_->setVisible(message.has_value() && !message->isEmpty());
  below_->setText(message.value_or(QString()));
  below_->setFont(error_ ? baseFont(14, 600) : baseFont(12));
  QPalette bp = below_->palette();
  bp.setColor(QPalette::WindowText, error_ ? P::danger() : P::mist());
  below_->setPalette(bp);
  // Room for four lines plus 2 pixels: with a line spacing of 17.2 that is ceil(68.8) + 2 = 71. It
  // follows the font set above, as errors use a larger one.
  below_->setMaximumHeight(static_cast<int>(std::ceil(QFontMetricsF(below_->font()).lineSpacing() * 4)) + 2);
  box_->update();
}

bool VaultTextField::event(QEvent* event) {
  // Fonts are built again when the field is placed (the text scale may
  // have changed since it was made).
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::ParentChange || event->type() == QEvent::Show)
    refresh();
  return QWidget::event(event);
}

bool VaultTextField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_) {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      // Keypad Enter carries the keypad modifier, which is masked out so that it submits too.
      // Enter with Shift, Ctrl, Alt or Meta goes on to the line edit.
      if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
          (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // Once per press: a held Enter submits once.
        if (!key->isAutoRepeat()) emit submitted();
        // Repeats are consumed as well, so a held Enter does not reach the line edit or a handler
        // around the field.
        return true;
      }
    } else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
      // Qt has already moved the focus when these events arrive, so hasFocus() in refresh() gives
      // the new state for the label's colour and the box's outline.
      refresh();
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---- VaultInputCard ----------------------------------------------------------------------------

VaultInputCard::VaultInputCard(const VaultGlyph& icon, const QString& title, const QString& cancelLabel,
                               const QString& confirmLabel, QWidget* fieldArea, QWidget* parent)
    : QWidget(parent), cancelLabel_(cancelLabel), confirmLabel_(confirmLabel), fieldArea_(fieldArea) {
  setObjectName(QStringLiteral("VaultInputCard"));
  // Every part has a parent from the start: showing or hiding a part while
  // the form changes never makes a window of it.
  body_ = new QWidget(this);
  body_->setObjectName(QStringLiteral("VaultInputBody"));
  auto* bodyLayout = new QVBoxLayout(body_);
  bodyLayout->setContentsMargins(0, 0, 0, 0);
  bodyLayout->setSpacing(0);
  chip_ = new IconChip(icon, P::brass(), body_);
  title_ = new kitpaint::ThemedText(
      title, [] { return P::text(); },
      kitpaint::FontSpec{.family = kitpaint::FontSpec::Family::display, .px = 20, .weight = 700}, 0, Qt::AlignHCenter,
      body_);
  title_->setObjectName(QStringLiteral("VaultInputCardTitle"));
  fieldArea_->setParent(body_);
  actions_ = new VaultDialogActions(cancelLabel, confirmLabel, std::nullopt, body_);
  actions_->setObjectName(QStringLiteral("VaultInputActions"));
  footer_ = new QWidget(body_);
  footer_->hide();
  auto* footerLayout = new QVBoxLayout(footer_);
  footerLayout->setContentsMargins(0, 0, 0, 0);
  footerLayout->setSpacing(0);
  sideRow_ = new QWidget(body_);
  sideRow_->hide();
  auto* sideLayout = new QHBoxLayout(sideRow_);
  sideLayout->setContentsMargins(0, 0, 0, 0);
  sideLayout->setSpacing(16);

  VaultCardOptions options;
  options.maxWidth = 360;
  card_ = new VaultCard(body_, P::brass(), options);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(card_);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // Must come last: it places the parts made above into the body, footer and side layouts, which
  // are empty until then.
  decide();
}

void VaultInputCard::setCancelAction(std::function<void()> action) { actions_->setCancelAction(std::move(action)); }
void VaultInputCard::setSubmitAction(std::function<void()> action) { actions_->setConfirmAction(std::move(action)); }

// A longer label can change the height of the buttons and with it whether they fit in the footer,
// so the form is decided again.
void VaultInputCard::setConfirmLabel(const QString& label) {
  if (confirmLabel_ == label) return;
  confirmLabel_ = label;
  actions_->setLabels(cancelLabel_, confirmLabel_);
  decide();
}

void VaultInputCard::setBusyLabel(const std::optional<QString>& label) { actions_->setBusyLabel(label); }

void VaultInputCard::setHasMessage(bool hasMessage) {
  if (hasMessage_ == hasMessage) return;
  hasMessage_ = hasMessage;
  decide();
}

void VaultInputCard::setForceCompact(bool forceCompact) {
  forceCompact_ = forceCompact;
  decide();
}

// The comparison in decide() does not look at which accessory is set, so formKnown_ is cleared to
// force the parts to be placed again.
void VaultInputCard::setAccessory(QWidget* accessory) {
  accessory_ = accessory;
  if (accessory_) accessory_->setParent(body_);
  formKnown_ = false;
  decide();
}

// The callback runs on each decide() that is not nested in another, even if the form stays the
// same. It should not call this card's setters, since they would enter decide() again from inside
// it.
void VaultInputCard::setFieldAreaLayout(FieldAreaLayout layout) {
  fieldLayout_ = std::move(layout);
  formKnown_ = false;
  decide();
}

void VaultInputCard::setAvailableSize(const QSize& room) {
  if (room_ == room) return;
  room_ = room;
  card_->setAvailableSize(room);
  decide();
}

// Works out the form from its arguments alone and moves nothing. A room of 700 by 240 is compact,
// as 240 < 260; with an accessory and a content width of at least 600 the buttons go beside it. A
// room of 400 by 800 is roomy, with a maximum width of 360 and, without a message, a gap of 22.
VaultInputCard::Form VaultInputCard::formFor(const QSize& room, bool forceCompact, bool hasAccessory, bool hasMessage,
                                             const QString& cancelLabel, const QString& confirmLabel) {
  Form f;
  // Before a room is known its size is invalid and the height counts as unlimited, so the card
  // starts roomy unless compact is forced.
  const double h = room.isValid() ? room.height() : QWIDGETSIZE_MAX;
  f.compact = forceCompact || h < 260;
  const CardSpacing spacing = f.compact ? CardSpacing::compact() : CardSpacing::roomy();
  const double maxWidth = f.compact ? 920 : 360;
  const double buttonPadding = f.compact ? 10 : 14;
  const QSizeF constraints = room.isValid() ? QSizeF(room) : QSizeF(maxWidth + 56, h);
  f.contentWidth = vaultCardContentWidth(constraints, spacing, maxWidth);
  // The height is tested again, not f.compact, so forcing the compact form in a tall room does not
  // put the buttons at the side.
  f.sideBySide = hasAccessory && h < 260 && f.contentWidth >= 600;
  // The 48 must match the fixed measure decide() gives the buttons in the side-by-side form.
  const double actionHeight =
      f.sideBySide ? 48 : measureDialogActions(cancelLabel, confirmLabel, f.contentWidth, buttonPadding).height;
  f.actionGap = hasMessage ? (f.compact ? 8 : 14) : (f.compact ? 12 : 22);
  const double minimumBody = std::max(24.0, 1.5 * scaledFontSize(16));
  const double vertical =
      spacing.margin.top() + spacing.margin.bottom() + spacing.padding.top() + spacing.padding.bottom();
  // The buttons go to the footer when the height holds the margins, the padding, the gap, the
  // buttons and at least one and a half lines of body. Otherwise they follow the fields in the
  // body.
  f.pinned = !f.sideBySide && h >= vertical + 2 + actionHeight + f.actionGap + minimumBody;
  return f;
}

// Brings the widgets into the form for the current room, labels and message. Moving them can cause
// events that lead back here, and deciding_ turns such nested calls away.
void VaultInputCard::decide() {
  if (deciding_) return;
  const Form f = formFor(room_, forceCompact_, accessory_ != nullptr, hasMessage_, cancelLabel_, confirmLabel_);
  // contentWidth is left out on purpose: it matters to the field callback, which runs either way,
  // and not to where the parts sit. A resize within one form thus moves no widgets.
  const bool same = formKnown_ && f.compact == form_.compact && f.sideBySide == form_.sideBySide &&
                    f.pinned == form_.pinned && f.actionGap == form_.actionGap;
  form_ = f;
  if (fieldLayout_) fieldLayout_(room_, f.compact, f.contentWidth);
  if (same) return;
  deciding_ = true;
  formKnown_ = true;

  // Hiding a widget or giving it a new parent takes its focus away, so the focus is noted here and
  // given back at the end. Focus outside the card is left alone.
  QPointer<QWidget> focused = QApplication::focusWidget();
  const bool keepFocus = focused && isAncestorOf(focused);

  auto* bodyLayout = static_cast<QVBoxLayout*>(body_->layout());
  auto* footerLayout = static_cast<QVBoxLayout*>(footer_->layout());
  auto* sideLayout = static_cast<QHBoxLayout*>(sideRow_->layout());
  // Deleting a layout item does not delete its widget, so the parts survive and are added again
  // below; spacers are deleted for good.
  for (QLayout* layout :
       {static_cast<QLayout*>(bodyLayout), static_cast<QLayout*>(footerLayout), static_cast<QLayout*>(sideLayout)})
    while (QLayoutItem* item = layout->takeAt(0)) delete item;

  chip_->setVisible(!f.compact);
  title_->setVisible(!f.compact);
  if (!f.compact) {
    bodyLayout->addWidget(chip_, 0, Qt::AlignHCenter);
    bodyLayout->addSpacing(18);
    bodyLayout->addWidget(title_);
    bodyLayout->addSpacing(18);
  } else {
    chip_->setParent(body_);
    title_->setParent(body_);
    chip_->hide();
    title_->hide();
  }
  bodyLayout->addWidget(fieldArea_);
  if (accessory_ && !f.sideBySide) {
    bodyLayout->addSpacing(12);
    bodyLayout->addWidget(accessory_);
    accessory_->show();
  }
  actions_->setVerticalPadding(f.compact ? 10 : 14);
  actions_->setIconOnly(f.sideBySide);
  // In the side-by-side form the buttons are told their height, the same 48 that formFor()
  // counted; otherwise nullopt removes the fixed measure.
  actions_->setMeasure(f.sideBySide ? std::optional<DialogActionsMeasure>(DialogActionsMeasure{48, false})
                                    : std::nullopt);
  if (f.sideBySide) {
    if (accessory_) {
      sideLayout->addWidget(accessory_, 1);
      accessory_->show();
    } else {
      sideLayout->addStretch(1);
    }
    actions_->setFixedWidth(108);
    sideLayout->addWidget(actions_, 0, Qt::AlignBottom);
    bodyLayout->addSpacing(static_cast<int>(f.actionGap));
    bodyLayout->addWidget(sideRow_);
    sideRow_->show();
  } else {
    // Undoes the fixed width of 108 that an earlier side-by-side form may have left on the
    // buttons.
    actions_->setMinimumWidth(0);
    actions_->setMaximumWidth(QWIDGETSIZE_MAX);
    sideRow_->setParent(body_);
    sideRow_->hide();
    if (f.pinned) {
      footerLayout->addSpacing(static_cast<int>(f.actionGap));
      footerLayout->addWidget(actions_);
    } else {
      bodyLayout->addSpacing(static_cast<int>(f.actionGap));
      bodyLayout->addWidget(actions_);
    }
  }
  // Adding the buttons to a layout of another widget changes their parent, and Qt hides a widget
  // when that happens.
  actions_->show();
  card_->setCompact(f.compact);
  card_->setMaxWidth(f.compact ? 920 : 360);
  card_->setFooter(f.pinned ? footer_ : nullptr);
  if (keepFocus && focused) focused->setFocus(Qt::OtherFocusReason);
  updateGeometry();
  deciding_ = false;
}

bool VaultInputCard::event(QEvent* event) {
  // The card can be built before it has its place in a dialog, so the room is looked up again when
  // its parent changes or it is shown.
  if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) watchRoom();
  return QWidget::event(event);
}

// Moves the event filter from the old room to the new one and takes over the new size at once,
// without waiting for a resize. The same room returns early and keeps its filter.
void VaultInputCard::watchRoom() {
  QWidget* room = vaultCardRoom(this);
  if (room == watchedRoom_) return;
  if (watchedRoom_) watchedRoom_->removeEventFilter(this);
  watchedRoom_ = room;
  if (room) {
    room->installEventFilter(this);
    // A room that has not been laid out yet has an empty size; taken as real, its height would
    // switch the card to the compact form.
    if (!room->size().isEmpty()) setAvailableSize(room->size());
  }
}

bool VaultInputCard::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watchedRoom_ && event->type() == QEvent::Resize && !watchedRoom_->size().isEmpty())
    setAvailableSize(watchedRoom_->size());
  return QWidget::eventFilter(watched, event);
}

// ---- Source-bound input dialogs ------------------------------------------------------------------

namespace {

// The content of a source-bound input dialog, told its route once pushed.
class SourceInputContent : public QWidget {
 public:
  // Comes after the content is built, so until then a dialog has no route and must work without
  // one.
  virtual void attach(Route* route) = 0;
};

// Shows content made by build in a dialog bound to context's source (the
// frame's source-bound input), and tells the content its route.
engine::Future<std::optional<QString>> showBoundInput(QWidget* context,
                                                      std::function<SourceInputContent*(const OwnsSource&)> build,
                                                      std::shared_ptr<SourceAccess> access, RouteCallback onRoute) {
  // The builder and the attach callback are separate closures, so they share this pointer: the
  // first fills it, the second reads it. It is null before the build and after the content is
  // destroyed, and then only the caller's onRoute hears of the route.
  auto content = std::make_shared<QPointer<SourceInputContent>>();
  SourceDialogBuilder builder = [content, build = std::move(build)](const OwnsSource& ownsSource) -> QWidget* {
    SourceInputContent* made = build(ownsSource);
    *content = made;
    return made;
  };
  auto attach = [content, onRoute = std::move(onRoute)](Route* route) {
    if (*content) (*content)->attach(route);
    if (onRoute) onRoute(route);
  };
  return showSourceInput(context, std::move(builder), std::move(access), std::move(attach));
}

struct InputSpec {
  QString cancelLabel;
  QString confirmLabel;
  VaultGlyph icon;
  QString initialValue;
  QString title;
  VaultInputOptions options;
};

// The reveal of a field's error: a newly shown error scrolls the field into
// view (the options of the card's layout apply while the field has focus).
RevealOptions fieldReveal(const VaultTextField* field, const QSize& room) {
  // The error text serves as the identity, so a different error counts as a new one to reveal;
  // without an error it is empty.
  RevealOptions options;
  options.identity = field->error().value_or(QString());
  options.active = true;
  options.measureAgainstViewport = false;
  options.waitForKeyboard = false;
  options.policy = RevealAlignmentPolicy::explicitAlignment;
  if (field->edit()->hasFocus()) options.layoutConstraints = room;
  return options;
}

// Closing rules shared by both dialogs.
class InputDialogBase : public SourceInputContent {
 public:
  explicit InputDialogBase(OwnsSource ownsSource) : ownsSource_(std::move(ownsSource)) {}

 protected:
  // A dialog without a route counts as current, which lets the constructor's refresh() run before
  // attach().
  bool routeIsCurrent() const { return !route_ || route_->isCurrent(); }
  bool owns() const { return !ownsSource_ || ownsSource_(); }

  // Ends the dialog with text, or with nullopt for a cancel. An empty string is still a result and
  // differs from a cancel.
  void closeWith(const std::optional<QString>& text) {
    if (closed_ || saving_) return;
    if (route_ && !route_->isCurrent()) return;
    // Text may be returned just while the source is still owned; a cancel needs no ownership, so
    // the user can still leave.
    if (text && !owns()) return;
    // Set before the pop, so that a call coming back in while the route closes finds the dialog
    // already closed.
    closed_ = true;
    if (Navigator* nav = route_ ? route_->navigator() : nullptr) nav->pop(text ? RouteResult(*text) : RouteResult{});
  }

  // Takes the dialog away without a result, for a source that is no longer owned or a save that
  // gave no answer. Unlike closeWith(), it works while saving and when the route is not current.
  void remove() {
    if (closed_) return;
    closed_ = true;
    removeSourceDialog(route_.data());
  }

  OwnsSource ownsSource_;
  // Null before attach() and again once the route is destroyed, so uses of it test for null.
  QPointer<Route> route_;
  bool closed_ = false;
  bool saving_ = false;
};

// Asks for one text and can save it before closing. With persistence, submit sets saving_, and the
// answer leads to pending_ (saved, close after the next frame), failed_ (stay open and offer a
// retry) or removal. saving_ and pending_ both count as busy and block input and cancelling.
class InputDialog : public InputDialogBase {
 public:
  InputDialog(InputSpec spec, OwnsSource ownsSource) : InputDialogBase(std::move(ownsSource)), spec_(std::move(spec)) {
    setObjectName(QStringLiteral("VaultInputDialog"));
    const auto& o = spec_.options;
    field_ = new VaultTextField(spec_.initialValue);
    field_->edit()->setObjectName(QStringLiteral("VaultInputField"));
    field_->setHint(o.hint);
    field_->setHelper(o.helperText);
    card_ = new VaultInputCard(spec_.icon, spec_.title, spec_.cancelLabel, spec_.confirmLabel, field_);
    // The compact card hides its own title, so the title moves into the field's label there and
    // leaves it again in the roomy form.
    const QString title = spec_.title;
    VaultTextField* field = field_;
    card_->setFieldAreaLayout([field, title](const QSize&, bool compact, double) {
      field->setLabel(compact ? std::optional<QString>(title) : std::nullopt);
    });
    // The line edit is the escape controller, so a cancel key pressed while an input method
    // composes in it does not close the dialog. While busy the key is consumed without effect.
    scope_ = fillWithEscapeScope(
        this, card_,
        [this] {
          if (!busy()) closeWith(std::nullopt);
        },
        field_->edit(), true);

    std::optional<TextSelection> selection = o.initialSelection;
    // An explicit selection goes before selectStem. With neither, no selection is made here.
    if (!selection && o.selectStem) selection = renameSelection(spec_.initialValue);
    if (selection) {
      const int length = static_cast<int>(spec_.initialValue.size());
      // Both ends are clamped to the text: for "notes.md", 0 to 99 becomes 0 to 8. setSelection()
      // takes a start and a length, hence end - start below.
      const int start = std::clamp(selection->start, 0, length);
      const int end = std::clamp(selection->end, 0, length);
      field_->edit()->setSelection(start, end - start);
    }
    reveal_ = new VaultRevealFeedback(field_, fieldReveal(field_, QSize()));
    QObject::connect(field_, &VaultTextField::submitted, this, [this] { submit(); });
    // Typing clears an error or a failed save at once, which also brings back the normal confirm
    // label in place of the retry label.
    QObject::connect(field_, &VaultTextField::edited, this, [this] {
      if (error_ || failed_) {
        error_.reset();
        failed_ = false;
        refresh();
      }
    });
    markInitialFocus(field_->edit());
    refresh();
  }

  void attach(Route* route) override {
    route_ = route;
    const QPointer<InputDialog> self(this);
    // Refuses a guarded pop while a save runs or its result waits to be returned. The guard may
    // outlive the dialog; it then allows the pop.
    route->addPopGuard([self] { return engine::makeReadyFuture(!self || !self->busy()); }, this);
    // Refocusing and closing wait until the route is current, and this refresh() is what picks
    // them up again when that happens.
    QObject::connect(route, &Route::currentChanged, this, [this](bool) { refresh(); });
  }

 private:
  bool busy() const { return saving_ || pending_.has_value(); }

  void submit() { engine::spawn(this, submitTask(), QStringLiteral("input.submit")); }

  // Checks the text, then closes with it or saves it first. A rejected text leaves the dialog open
  // with the error shown and the focus back in the field.
  QCoro::Task<> submitTask() {
    // Stops a second submit while a save runs or its text waits to be returned, so one text is not
    // saved twice.
    if (closed_ || saving_ || pending_ || !routeIsCurrent() || !owns()) co_return;
    const auto& o = spec_.options;
    const QString text = field_->text();
    std::optional<QString> error;
    // Blanks alone count as empty here, but a text that passes is saved and returned untrimmed.
    // The validator runs after the entry name check and just on names that pass it.
    if (o.emptyError && text.trimmed().isEmpty()) {
      error = o.emptyError;
    } else {
      if (o.entryName) error = vaultEntryNameError(text);
      if (!error && o.validator) error = o.validator(text);
    }
    if (error) {
      error_ = error;
      refresh();
      field_->edit()->setFocus(Qt::OtherFocusReason);
      co_return;
    }
    if (!o.persistence) {
      closeWith(text);
      co_return;
    }
    // The dialog can be destroyed while the save is awaited, so the guard has to be tested before
    // a member is touched again.
    const engine::Guard guard(this);
    // Set before refresh(), which disables the field and empties the button actions, so the text
    // cannot change while it is being saved.
    saving_ = true;
    failed_ = false;
    refocusRequested_ = false;
    refresh();
    std::optional<bool> answer = false;
    // An exception from the save counts as false, an ordinary failure with a retry, and not as a
    // missing answer, which removes the dialog.
    try {
      engine::Future<std::optional<bool>> saved = o.persistence->save(text);
      answer = co_await saved;
    } catch (...) {
      answer = false;
    }
    if (!guard || closed_) co_return;
    // No answer, or a source lost during the save, ends the dialog without a result, even if the
    // save itself succeeded.
    if (!owns() || !answer) {
      saving_ = false;
      remove();
      co_return;
    }
    saving_ = false;
    if (!*answer) {
      failed_ = true;
      refocusRequested_ = true;
    } else {
      // Keeps the saved text for the callback in refresh(), which closes the dialog after the next
      // frame if the route is current.
      pending_ = text;
    }
    refresh();
  }

  // Brings the field, the card and the reveal in line with the state flags, then schedules the
  // refocus or close that is due. It can be called at any time, so code that changes a flag calls
  // it afterwards.
  void refresh() {
    const auto& o = spec_.options;
    const bool isBusy = busy();
    field_->setEnabled(!isBusy);
    // After a failed save the failure text is shown in place of a validation error.
    field_->setError(failed_ && o.persistence ? std::optional<QString>(o.persistence->failureText) : error_);
    if (reveal_) reveal_->update(fieldReveal(field_, size()));
    card_->setConfirmLabel(failed_ && o.persistence ? o.persistence->retryLabel : spec_.confirmLabel);
    // Empty actions while busy keep the buttons from cancelling or submitting, just as the pop
    // guard and the cancel key's test do on their ways.
    card_->setCancelAction(isBusy ? std::function<void()>() : [this] { closeWith(std::nullopt); });
    card_->setSubmitAction(isBusy ? std::function<void()>() : [this] { submit(); });
    card_->setBusyLabel(saving_ && o.persistence ? std::optional<QString>(o.persistence->savingLabel) : std::nullopt);
    card_->setHasMessage(failed_);
    updateGeometry();

    const QPointer<InputDialog> self(this);
    // The field was disabled during the save, so its focus is restored after the next frame, once
    // it is enabled again. The callback tests the state anew, since a retry or a close may have
    // come in between.
    if (refocusRequested_ && routeIsCurrent()) {
      refocusRequested_ = false;
      engine::FrameScheduler::instance().addPostFrameCallback([self] {
        if (!self || self->closed_ || !self->failed_ || self->saving_) return;
        if (self->routeIsCurrent() && self->owns()) {
          self->field_->edit()->setFocus(Qt::OtherFocusReason);
        } else {
          self->refocusRequested_ = true;  // a later refresh tries again
        }
      });
    }
    // closeScheduled_ keeps several refreshes within one frame from queuing several closes.
    if (pending_ && routeIsCurrent() && !closeScheduled_) {
      closeScheduled_ = true;
      engine::FrameScheduler::instance().addPostFrameCallback([self] {
        if (!self) return;
        self->closeScheduled_ = false;
        // If another route came on top meanwhile, nothing closes now; closeScheduled_ is already
        // cleared, so the refresh() on currentChanged can schedule the close again.
        if (self->closed_ || !self->routeIsCurrent()) return;
        // A copy, since closing can destroy the dialog and pending_ with it while closeWith()
        // still uses the text.
        const std::optional<QString> text = self->pending_;
        if (self->owns()) {
          self->closeWith(text);
        } else {
          self->remove();
        }
      });
    }
  }

  InputSpec spec_;
  VaultTextField* field_;
  VaultInputCard* card_;
  VaultEscapeScope* scope_;
  VaultRevealFeedback* reveal_ = nullptr;
  std::optional<QString> error_;
  std::optional<QString> pending_;
  bool failed_ = false;
  bool refocusRequested_ = false;
  bool closeScheduled_ = false;
};

// ---- The new-file dialog --------------------------------------------------------------------------

// The name field and the extension picker: side by side when the width
// leaves the name at least its minimum, else the picker under the name,
// aligned to the end.
class NewFileFields : public QWidget {
 public:
  NewFileFields(VaultTextField* name, QWidget* pickerBox) : name_(name), box_(pickerBox) {
    name_->setParent(this);
    box_->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }

  // A longer extension widens the picker without changing this widget's own size, so no resize
  // event would follow; the children are placed again here.
  void setExtension(const QString& extension) {
    extension_ = extension;
    updateGeometry();
    arrange(width(), true);
  }

  // If ".md" measures 24.3, the picker gets 25 + 64 = 89, cut to the width there is. The inner max
  // keeps the upper bound at 1 or more, as std::clamp needs bounds in order.
  int pickerWidth(const QString& extension, int available) const {
    const double measured = measureDialogText(QLatin1Char('.') + extension, baseFont(14)).width();
    return std::clamp(static_cast<int>(std::ceil(measured)) + 64, 1, std::max(1, available));
  }
  // Grows with the text scale: at a scaled size of 16 the 140 wins over 96, and at 30 it is 180.
  static int nameMinimum() { return static_cast<int>(std::max(140.0, 6 * scaledFontSize(16))); }
  // With a name minimum of 140 and a picker of 89, the row needs 140 + 89 + 10 = 239; at 238 the
  // picker goes below.
  bool isRow(int width) const { return width >= nameMinimum() + pickerWidth(extension_, width) + 10; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return arrange(width, false); }
  QSize sizeHint() const override { return QSize(312, arrange(312, false)); }

 protected:
  void resizeEvent(QResizeEvent*) override { arrange(width(), true); }

 private:
  // Measures and places with the same arithmetic, so the height reported to the layout matches
  // what is drawn. At width 312 with a picker of 89, the name gets 213 and the picker starts at
  // 223. At 200 the picker sits below at x = 111, and the height is the name's plus 10 plus the
  // box's.
  int arrange(int width, bool place) const {
    const int p = pickerWidth(extension_, width);
    const int boxHeight = std::max(56, box_->sizeHint().height());
    if (isRow(width)) {
      const int nameWidth = width - p - 10;
      // heightForWidth() is negative when a widget's height does not depend on its width; the size
      // hint is used then.
      const int nameHeight =
          name_->heightForWidth(nameWidth) >= 0 ? name_->heightForWidth(nameWidth) : name_->sizeHint().height();
      if (place) {
        name_->setGeometry(0, 0, nameWidth, nameHeight);
        box_->setGeometry(width - p, 0, p, boxHeight);
      }
      return std::max(nameHeight, boxHeight);
    }
    const int nameHeight =
        name_->heightForWidth(width) >= 0 ? name_->heightForWidth(width) : name_->sizeHint().height();
    if (place) {
      name_->setGeometry(0, 0, width, nameHeight);
      box_->setGeometry(width - p, nameHeight + 10, p, boxHeight);
    }
    return nameHeight + 10 + boxHeight;
  }

  VaultTextField* name_;
  QWidget* box_;
  // Has to match the first value of NewFileDialog::extension_, because setExtension() is not
  // called until the user picks another one.
  QString extension_ = QStringLiteral("md");
};

// The rounded box the extension picker sits in.
class PickerBox : public QWidget {
 public:
  explicit PickerBox(QWidget* picker) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 12, 0);
    layout->addWidget(picker);
    setMinimumHeight(56);
    themeSub_ = P::listen([this] { update(); });
  }
  QSize sizeHint() const override {
    return QSize(QWidget::sizeHint().width(), std::max(56, QWidget::sizeHint().height()));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(P::slate2());
    p.drawRoundedRect(QRectF(rect()), 14, 14);
  }

 private:
  engine::Subscription themeSub_;
};

struct NewFileSpec {
  QString cancelLabel;
  QString confirmLabel;
  QString emptyNameError;
  QString hint;
  QString title;
};

// Asks for a name and an extension and returns the complete file name. It saves nothing itself, so
// it has no busy state: its actions are set once, and attach() adds no pop guard.
class NewFileDialog : public InputDialogBase {
 public:
  NewFileDialog(NewFileSpec spec, OwnsSource ownsSource)
      : InputDialogBase(std::move(ownsSource)), spec_(std::move(spec)) {
    setObjectName(QStringLiteral("VaultNewFileDialog"));
    name_ = new VaultTextField();
    name_->edit()->setObjectName(QStringLiteral("VaultNewFileName"));
    name_->setHint(spec_.hint);
    std::vector<VaultPickerField<QString>::Item> items;
    for (const QString& ext : newFileExtensions()) items.emplace_back(ext, QLatin1Char('.') + ext);
    // The chosen extension is kept in three places: here for the result, in the picker for display
    // and in fields_ for the width. The callback uses picker_ and fields_, so it must not run
    // before the constructor has set both.
    picker_ = new VaultPickerField<QString>(extension_, std::move(items), [this](const QString& ext) {
      extension_ = ext;
      picker_->setValue(ext);
      fields_->setExtension(ext);
    });
    picker_->setObjectName(QStringLiteral("VaultNewFileExtension"));
    fields_ = new NewFileFields(name_, new PickerBox(picker_));
    card_ = new VaultInputCard(glyphs::document(), spec_.title, spec_.cancelLabel, spec_.confirmLabel, fields_);
    const QString title = spec_.title;
    VaultTextField* name = name_;
    card_->setFieldAreaLayout([name, title](const QSize&, bool compact, double) {
      name->setLabel(compact ? std::optional<QString>(title) : std::nullopt);
    });
    card_->setCancelAction([this] { closeWith(std::nullopt); });
    card_->setSubmitAction([this] { submit(); });
    fillWithEscapeScope(
        this, card_, [this] { closeWith(std::nullopt); }, name_->edit(), true);
    // Tab goes from the name to the extension.
    QWidget::setTabOrder(name_->edit(), picker_->button()->control());
    reveal_ = new VaultRevealFeedback(name_, fieldReveal(name_, QSize()));
    QObject::connect(name_, &VaultTextField::submitted, this, [this] { submit(); });
    QObject::connect(name_, &VaultTextField::edited, this, [this] {
      if (error_) {
        error_.reset();
        refresh();
      }
    });
    markInitialFocus(name_->edit());
    refresh();
  }

  void attach(Route* route) override { route_ = route; }
  QString extension() const { return extension_; }

 private:
  void submit() {
    if (closed_ || !routeIsCurrent() || !owns()) return;
    const QString name = name_->text().trimmed();
    std::optional<QString> error;
    // Tested before the extension is added, since an empty name would otherwise turn into ".md"
    // and pass.
    if (name.isEmpty()) {
      error = spec_.emptyNameError;
    } else if (name == QLatin1String(".") || name == QLatin1String("..")) {
      // The bare dots must be checked by themselves: with the extension, "." becomes "..md", which
      // the check would accept.
      error = vaultEntryNameError(name);
    } else {
      // The whole file name is checked, since the extension counts towards the length: 253 ASCII
      // letters plus ".md" are 256 bytes and too long.
      error = vaultEntryNameError(newFileName(name, extension_));
    }
    if (error) {
      error_ = error;
      refresh();
      name_->edit()->setFocus(Qt::OtherFocusReason);
      return;
    }
    closeWith(newFileName(name, extension_));
  }

  void refresh() {
    name_->setError(error_);
    if (reveal_) reveal_->update(fieldReveal(name_, size()));
    // The message under the field makes the card use a smaller gap above the buttons: 14 instead
    // of 22, or 8 instead of 12 when compact.
    card_->setHasMessage(error_.has_value());
    updateGeometry();
  }

  NewFileSpec spec_;
  QString extension_ = QStringLiteral("md");
  VaultTextField* name_;
  VaultPickerField<QString>* picker_;
  NewFileFields* fields_;
  VaultInputCard* card_;
  VaultRevealFeedback* reveal_ = nullptr;
  std::optional<QString> error_;
};

}  // namespace

engine::Future<std::optional<QString>> showVaultInput(QWidget* context, const QString& cancelLabel,
                                                      const QString& confirmLabel, const VaultGlyph& icon,
                                                      const QString& initialValue, const QString& title,
                                                      VaultInputOptions options) {
  // Both are copied out first, because options is moved into the spec below and must not be read
  // after that.
  std::shared_ptr<SourceAccess> access = options.access;
  RouteCallback onRoute = options.onRoute;
  // Shared so that the builder closure can be copied cheaply; the dialog takes its own copy of the
  // spec when it is built.
  auto spec =
      std::make_shared<InputSpec>(InputSpec{cancelLabel, confirmLabel, icon, initialValue, title, std::move(options)});
  return showBoundInput(
      context,
      [spec](const OwnsSource& ownsSource) -> SourceInputContent* { return new InputDialog(*spec, ownsSource); },
      std::move(access), std::move(onRoute));
}

// Closes with the trimmed name including its extension, such as "notes.md", or without a value
// when cancelled. Creating the file is left to the caller.
engine::Future<std::optional<QString>> showNewFileInput(QWidget* context, const QString& cancelLabel,
                                                        const QString& confirmLabel, const QString& emptyNameError,
                                                        const QString& hint, const QString& title) {
  const NewFileSpec spec{cancelLabel, confirmLabel, emptyNameError, hint, title};
  return showBoundInput(
      context,
      [spec](const OwnsSource& ownsSource) -> SourceInputContent* { return new NewFileDialog(spec, ownsSource); },
      nullptr, {});
}

}  // namespace orlimar
