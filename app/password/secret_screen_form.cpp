/*
 * Builds the scrolling form of a secret's screen and carries out its reveal and copy requests.
 * rebuildForm makes a whole new form from the model, so a change goes into the model first and is
 * then shown by a rebuild. views_ ties a text object to the view showing it, which is how focus
 * and cursor reach the new widgets. Reveal and copy run as spawned coroutines that check access,
 * wait for authorisation where needed and check again, because the screen, item or lease may
 * change during the wait.
 */
#include "password/secret_screen.h"

#include "engine/async/spawn.h"
#include "l10n/app_localizations.h"
#include "password/secret_form.h"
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

// The key is the address of the text object, not its content, so two fields that are both empty
// stay apart. Registering the same object again after a rebuild makes lookups answer with the new
// view.
void SecretScreen::registerView(const SecretText& text, SecretFieldView* view) { views_.insert(text.get(), view); }

SecretFieldView* SecretScreen::fieldView(const SecretText& text) const { return views_.value(text.get()).data(); }

QWidget* SecretScreen::buildTitleField() {
  auto* view = new SecretFieldView(this, model_->titleText(), AppLocalizations::current().secretTitle(), false,
                                   {.fieldKey = QStringLiteral("secretTitleField"), .isRequired = true});
  registerView(model_->titleText(), view);
  return view;
}

QWidget* SecretScreen::buildNoteField() {
  const auto& texts = AppLocalizations::current();
  const bool note = model_->kind() == QLatin1String("note");
  // Outside editing a blank note gives null, which add in rebuildForm skips. The kind "note" keeps
  // the field even when blank.
  if (!model_->isEditing() && !note && model_->noteText()->trimmed().isEmpty()) return nullptr;
  auto* view = new SecretFieldView(
      this, model_->noteText(), note ? texts.secretContent() : texts.secretEntryNote(), false,
      {.fieldKey = QStringLiteral("secretNoteField"), .isRequired = note, .maxLines = note ? 14 : 4});
  registerView(model_->noteText(), view);
  return view;
}

QWidget* SecretScreen::buildFieldCard() {
  QVBoxLayout* column = nullptr;
  QWidget* card = secretCardFrame(nullptr, &column);
  card->setObjectName(QStringLiteral("secretFieldCard"));
  int shown = 0;
  for (int i = 0; i < static_cast<int>(model_->customFields().size()); ++i) {
    const auto row = model_->customFields()[static_cast<size_t>(i)];
    // The index still counts skipped rows: with row 0 blank, the first view shown is
    // secretCustomField_1, so a row has the same key in reading and editing.
    if (!model_->isEditing() && row->value->trimmed().isEmpty()) continue;
    SecretFieldOptions options{.fieldKey = QStringLiteral("secretCustomField_%1").arg(i),
                               .isRequired = i < 3,
                               .obscure = row->secret && !row->revealed};
    // The lambda holds its own copy of row, as the loop variable is gone when it runs. The flag is
    // true when the value is to be shown: revealed becomes true and the next rebuild works out
    // obscure as false.
    if (row->secret) options.onRevealChanged = [row](bool concealed) { row->revealed = concealed; };
    auto* view = new SecretFieldView(this, row->value, row->label, row->secret, std::move(options), card);
    registerView(row->value, view);
    column->addWidget(view);
    ++shown;
  }
  // The frame was made without a parent that would delete it, so it is deleted here.
  if (shown == 0) {
    delete card;
    return nullptr;
  }
  return card;
}

void SecretScreen::rebuildForm() {
  // Keep the focused field and its cursor across the rebuild.
  QPointer<QWidget> focused = QApplication::focusWidget();
  // Remembers the text's address rather than the view, which is about to be replaced. It is only
  // compared below, never read through.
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
  if (model_->isEditing()) add(buildTitleField());
  if (model_->kind() == QLatin1String("login")) {
    if (model_->isEditing()) add(buildSmartRecognizeButton());
    add(buildUrlField());
    for (int i = 0; i < static_cast<int>(model_->credentials().size()); ++i) add(buildCredCard(i));
    if (model_->isEditing()) add(buildAddAccountButton());
  }
  if (model_->kind() == QLatin1String("card")) add(buildFieldCard());
  add(buildNoteField());
  column->addStretch(1);
  form->setMaximumWidth(720);

  auto* holder = new QWidget;
  auto* centre = new QHBoxLayout(holder);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addStretch(1);
  // The factor of 1000 against 1 gives the form nearly all the width until its 720 cap; the rest
  // is shared by the two side stretches. In a holder 1000 wide that leaves about 140 on each side.
  centre->addWidget(form, 1000, Qt::AlignTop);
  centre->addStretch(1);
  if (focusInForm) setFocus(Qt::OtherFocusReason);
  // Deletion is deferred because a rebuild can start from a button inside the old form, whose
  // handler must return before the button is destroyed.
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
        // The position must lie inside the text, so a remembered 40 in a text now 25 characters
        // long becomes 25.
        c.setPosition(std::min(cursor, static_cast<int>(area->toPlainText().size())));
        area->setTextCursor(c);
      }
    }
  }
}

// ---- Reading, revealing and copying -----------------------------------------------------------------

bool SecretScreen::canReadSecretField(const SecretText& text) const {
  // Tested before and after the waits, so a switch to editing, or a model that no longer owns this
  // text object, stops a reveal or copy already under way.
  return canActOnSecret() && !model_->isEditing() && model_->ownsText(text);
}

void SecretScreen::setFieldRevealed(const SecretText& text, bool concealed, std::function<void(bool)> onRevealChanged) {
  engine::spawn(this, runSetFieldRevealed(text, concealed, std::move(onRevealChanged)),
                QStringLiteral("password.reveal"));
}

// The text and callback are taken by value so that the coroutine frame owns them; references could
// dangle once the caller has returned.
QCoro::Task<> SecretScreen::runSetFieldRevealed(SecretText text, bool concealed,
                                                std::function<void(bool)> onRevealChanged) {
  if (!canReadSecretField(text)) co_return;
  const engine::Guard guard(this);
  const std::shared_ptr<HiddenMenuAccess> token = HiddenMenuAccess::capture(this);
  const QString id = model_->itemId();
  try {
    // A true flag asks for the value to be shown, and only that needs authorisation; hiding goes
    // straight to the callback.
    if (concealed) {
      const bool ok = co_await authorize();
      if (!guard || !ok) {
        token->dispose();
        co_return;
      }
    }
    // The guard is tested first because the other tests use the screen itself. The id test keeps
    // an authorisation given for one item from revealing a value after another item was opened.
    if (guard && canReadSecretField(text) && token->allowed() && model_->itemId() == id) {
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
  // A code request is tied to the reveal it was made under: asked for at revision 5, it is dropped
  // once the model is at 6.
  if (codeRevealRevision && (!mayReveal() || model_->revealRevision() != *codeRevealRevision)) co_return;
  const engine::Guard guard(this);
  const auto& texts = AppLocalizations::current();
  // Each co_return below disposes the token first, and a new one must do the same.
  const std::shared_ptr<HiddenMenuAccess> token = HiddenMenuAccess::capture(this);
  const QString id = model_->itemId();
  const quint64 accessGeneration = access_->generation();
  quint64 leaseGeneration = leaseGeneration_;
  // Used before copying, by the clipboard helper and before a message is shown. leaseGeneration is
  // held by reference to follow the update after authorisation, so this lambda must not outlive
  // the coroutine frame.
  const auto current = [this, guard, text, secret, codeRevealRevision, token, id, accessGeneration, &leaseGeneration] {
    if (!guard || !canReadSecretField(text)) return false;
    if (codeRevealRevision && (!mayReveal() || model_->revealRevision() != *codeRevealRevision)) return false;
    if (!token->allowed() || model_->itemId() != id || access_->generation() != accessGeneration) return false;
    if (secret && (leaseGeneration_ != leaseGeneration || (!model_->itemId().isEmpty() && !lease_->valid())))
      return false;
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
    // If the generation went from 3 to 4 during authorisation, 4 is now the expected one and a
    // later 5 makes current() false. Without this line such a copy would be refused.
    leaseGeneration = leaseGeneration_;
  }
  try {
    if (current() && !text->isEmpty()) {
      // Every value that leaves the vault, secret or not (user name, notes,
      // web address), is marked for clipboard managers to skip and cleared
      // again after a while.
      const bool code = codeRevealRevision.has_value();
      // The value is read when the helper asks for it, so a code is worked out then and not when
      // the button was pressed.
      const std::function<std::optional<QString>()> read = [text, code]() -> std::optional<QString> {
        if (code) return totpCode(*text);
        return *text;
      };
      const std::function<bool()> stillCurrent = current;
      engine::Future<bool> copying = SensitiveClipboard::copyCurrent(read, stillCurrent);
      const bool copied = co_await copying;
      // A false result ends without a message; only an exception leads to the failure message.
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
