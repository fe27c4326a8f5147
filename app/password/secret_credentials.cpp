/*
 * Scores passwords and draws their strength, builds the account cards and web address field of the
 * secret page, and runs its three waiting actions: opening the address, recognising a pasted login
 * and generating a password. Widgets are built from the model and a few busy flags, so an action
 * sets its flag, calls rebuild, waits, then clears the flag and rebuilds again. An action takes
 * its access token and the item id before waiting, because the screen, the item or the edit mode
 * can change meanwhile. Dialog answers reach the draft only through applyConfirmedLoginDraft,
 * which tests all of this again just before the change.
 */
#include "password/secret_credentials.h"

#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "l10n/app_localizations.h"
#include "password/password_glyphs.h"
#include "password/password_strength.h"
#include "password/secret_form.h"
#include "password/secret_screen.h"
#include "password/totp_tile.h"
#include "security/app_lifecycle.h"
#include "security/content_guard.h"
#include "security/hidden_items.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace orlimar {

// ---- Strength -----------------------------------------------------------------------------------

PasswordStrength passwordStrengthOf(const QString& password, const QSet<QString>& reusedFingerprints) {
  // Length and entropy both count: a password of 7 characters is weak however many bits it has,
  // and one of 8 or more needs 50 bits to be fair and 70 to be strong.
  const double bits = passwordEntropyBits(password);
  PasswordStrength strength;
  if (password.size() < 8 || bits < 50)
    strength.level = PasswordStrengthLevel::weak;
  else if (bits >= 70)
    strength.level = PasswordStrengthLevel::strong;
  else
    strength.level = PasswordStrengthLevel::fair;
  // The bar is full at 80 bits, not at the strong threshold: 60 bits fill 0.75 of it, 70 bits
  // 0.875, and anything above 80 is held at 1.
  strength.fill = std::clamp(bits / 80.0, 0.0, 1.0);
  // The fingerprint is computed only when there is a set to compare with; with an empty set no
  // password counts as reused.
  strength.reused = !reusedFingerprints.isEmpty() && reusedFingerprints.contains(passwordFingerprint(password));
  return strength;
}

// While editing, the indicator shows for any non-empty password. In view mode it appears only as a
// warning: a fair or strong password that is not reused shows nothing, a strong but reused one
// does.
bool passwordStrengthShown(const QString& password, const PasswordStrength& strength, bool editing) {
  if (password.isEmpty()) return false;
  return editing || strength.level == PasswordStrengthLevel::weak || strength.reused;
}

PasswordStrengthIndicator::PasswordStrengthIndicator(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("passwordStrength"));
  setMinimumHeight(26);
}

// The widget paints its own text, which a screen reader cannot see, so the same words are set as
// the accessible name each time the strength changes.
void PasswordStrengthIndicator::setStrength(const PasswordStrength& strength) {
  strength_ = strength;
  setAccessibleName(labelText());
  update();
}

// Gives the whole text as one string for accessibility. paintEvent picks the level text by itself,
// since it draws the reuse part separately with an icon and in red; a change of wording has to be
// made in both places.
QString PasswordStrengthIndicator::labelText() const {
  const auto& texts = AppLocalizations::current();
  QString label = strength_.level == PasswordStrengthLevel::weak     ? texts.weakPassword()
                  : strength_.level == PasswordStrengthLevel::strong ? texts.strengthStrong()
                                                                     : texts.strengthFair();
  if (strength_.reused) label += QStringLiteral(" · ") + texts.reusedPassword();
  return label;
}

void PasswordStrengthIndicator::paintEvent(QPaintEvent*) {
  const auto& texts = AppLocalizations::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor red = P::danger();
  const QColor colour = strength_.level == PasswordStrengthLevel::weak     ? red
                        : strength_.level == PasswordStrengthLevel::strong ? QColor(0x2E, 0xA0, 0x43)
                                                                           : P::brass();
  const QRectF track(0, 2, width(), 5);
  p.setPen(Qt::NoPen);
  p.setBrush(P::brightness() == Brightness::dark ? QColor(0x3A, 0x3F, 0x4A) : QColor(0xE0, 0xE0, 0xE0));
  p.drawRoundedRect(track, 2.5, 2.5);
  if (strength_.fill > 0) {
    p.setBrush(colour);
    // The coloured bar lies over the grey track and shares its left edge: a fill of 0.75 in a
    // widget 200 wide gives a bar of 150.
    p.drawRoundedRect(QRectF(0, 2, width() * strength_.fill, 5), 2.5, 2.5);
  }
  const QString label = strength_.level == PasswordStrengthLevel::weak     ? texts.weakPassword()
                        : strength_.level == PasswordStrengthLevel::strong ? texts.strengthStrong()
                                                                           : texts.strengthFair();
  QFont font = baseFont(11.5, 600);
  p.setFont(font);
  p.setPen(colour);
  const QFontMetricsF metrics(font);
  // drawText takes the baseline, not the top edge, so the font's ascent is added to put the top of
  // the text row at y 12, below the bar.
  const double baseline = 12 + metrics.ascent();
  p.drawText(QPointF(0, baseline), label);
  if (strength_.reused) {
    double x = metrics.horizontalAdvance(label) + 10;
    glyphs::warning().paint(p, QRectF(x, 12, 14, 14), red);
    // 14 for the icon and 4 for the gap. With a label 40 wide the icon starts at 50 and the reuse
    // text at 68.
    x += 18;
    p.setPen(red);
    p.drawText(QPointF(x, baseline), texts.reusedPassword());
  }
}

namespace {

// An outlined button with an icon, or a plain text button with one.
QPushButton* outlinedButton(const VaultGlyph& glyph, const QString& label, const QString& name, bool outlined = true) {
  auto* button = new QPushButton(label);
  button->setObjectName(name);
  QPixmap pixmap(40, 40);
  pixmap.fill(Qt::transparent);
  {
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    glyph.paint(p, QRectF(0, 0, 40, 40), P::brass());
  }
  // The ratio is set after painting, so the glyph is drawn over the full 40 by 40 pixels and the
  // icon then counts as 20 by 20 logical units, sharp on dense displays. Set earlier, it would
  // scale the painter and the glyph would overflow the pixmap.
  pixmap.setDevicePixelRatio(2);
  button->setIcon(QIcon(pixmap));
  button->setCursor(Qt::PointingHandCursor);
  button->setMinimumHeight(40);
  button->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; border: 1px solid %2; border-radius: 20px;"
                     " padding: 6px 16px; background: transparent; }"
                     "QPushButton:disabled { color: %3; border-color: %3; }")
          .arg(P::brass().name(), outlined ? P::line().name() : QStringLiteral("transparent"), P::steel().name()));
  return button;
}

}  // namespace

// ---- Login draft ---------------------------------------------------------------------------------

bool SecretScreen::loginDraftCurrent() const { return sourceCurrent() && model_->loginDraftEditable(); }

// The three tests build on each other: current means the right source and an editable draft, ready
// adds that access is allowed, and canEditLoginDraft adds that the app is in the foreground.
// Direct user actions need the last one; applyConfirmedLoginDraft starts from the first and waits
// for access itself.
bool SecretScreen::loginDraftReady() const { return loginDraftCurrent() && access_->isAllowed(); }

bool SecretScreen::canEditLoginDraft() const { return loginDraftReady() && appIsForeground(); }

// Applies an answer the user has already confirmed in a dialog, waiting for access if it is not
// allowed at the moment. The change is dropped without notice when the screen is gone, the draft
// is no longer current, the token has lapsed, another item is shown or the target no longer
// belongs to the draft. Arguments are taken by value because they must outlive the caller's
// statement across the wait.
QCoro::Task<> SecretScreen::applyConfirmedLoginDraft(std::shared_ptr<SourceAccess> token, QString id,
                                                     std::function<void()> change, std::function<bool()> ownsTarget) {
  const engine::Guard guard(this);
  while (true) {
    // The guard comes first, since the other tests read members of a screen that may have been
    // destroyed during the wait.
    if (!guard || !loginDraftCurrent() || !token->allowed()) co_return;
    if (model_->itemId() != id || (ownsTarget && !ownsTarget())) co_return;
    if (access_->isAllowed()) {
      model_->changeLoginDraft(change);
      co_return;
    }
    // Being allowed here does not lead straight to the change: the loop runs all tests again,
    // because the item, the draft or the access itself may have changed during the wait. Between
    // the last test and the change nothing suspends.
    const bool allowed = co_await access_->waitUntilAllowed();
    if (!allowed) co_return;
  }
}

// ---- Accounts -------------------------------------------------------------------------------------

void SecretScreen::addCredential() {
  if (!canEditLoginDraft()) return;
  const std::shared_ptr<SecretCredFields> cred = model_->addCredential();
  // The new account starts with the cursor in its user name, so typing can begin at once.
  focusEmptyField(cred->username);
}

void SecretScreen::removeCredential(const std::shared_ptr<SecretCredFields>& cred) {
  if (!canEditLoginDraft()) return;
  model_->removeCredential(cred);
}

// Builds the card of one account for the present mode; it does not follow later mode changes by
// itself. The handlers capture the shared account or its texts rather than the index, so they
// still mean the same account after others are removed.
QWidget* SecretScreen::buildCredCard(int index) {
  const auto& texts = AppLocalizations::current();
  const auto cred = model_->credentials()[static_cast<size_t>(index)];
  QVBoxLayout* column = nullptr;
  QWidget* card = secretCardFrame(nullptr, &column);
  card->setObjectName(QStringLiteral("secretAccountCard_%1").arg(index));

  // A single account in view mode needs no number, so it gets only a small gap. Numbers count from
  // one: index 0 is captioned as account 1.
  if (model_->credentials().size() >= 2 || model_->isEditing()) {
    auto* header = new QHBoxLayout;
    auto* caption = new QLabel(texts.accountN(index + 1), card);
    caption->setObjectName(QStringLiteral("accountHeader"));
    caption->setFont(baseFont(12, 600));
    QPalette palette = caption->palette();
    palette.setColor(QPalette::WindowText, P::mist());
    caption->setPalette(palette);
    header->addWidget(caption, 1);
    // Removal is offered only from two accounts on, so the card of a sole account gives no way to
    // delete it.
    if (model_->isEditing() && model_->credentials().size() >= 2) {
      auto* remove = new FeedbackIconButton(glyphs::trash(), 20, card);
      remove->setObjectName(QStringLiteral("removeAccount"));
      remove->setToolTip(texts.delete_());
      remove->setAccessibleName(texts.delete_());
      remove->setIconColor(P::danger());
      remove->setEnabled(!model_->isSaving());
      connect(remove, &QAbstractButton::clicked, this, [this, cred] { removeCredential(cred); });
      header->addWidget(remove);
    }
    column->addLayout(header);
  } else {
    column->addSpacing(4);
  }

  auto* username =
      new SecretFieldView(this, cred->username, texts.secretUsername(), false,
                          {.fieldKey = QStringLiteral("secretUsernameField_%1").arg(index), .isRequired = true}, card);
  registerView(cred->username, username);
  column->addWidget(username);

  auto* password = new SecretFieldView(this, cred->password, texts.secretValue(), true,
                                       {.fieldKey = QStringLiteral("secretPasswordField_%1").arg(index),
                                        .isRequired = true,
                                        .obscure = !cred->revealed,
                                        .onGenerate = [this, target = cred->password] { generateInto(target); },
                                        .onRevealChanged = [cred](bool concealed) { cred->revealed = concealed; }},
                                       card);
  registerView(cred->password, password);
  column->addWidget(password);

  auto* indicator = new PasswordStrengthIndicator(card);
  // Captures the text itself, not its present value, so each call scores what the field holds at
  // that time. The indicator is held as a plain pointer, so the stored entry must not be called
  // once this card is destroyed.
  const auto refreshIndicator = [this, indicator, text = cred->password] {
    const PasswordStrength strength = passwordStrengthOf(*text, options_.reusedFingerprints);
    indicator->setStrength(strength);
    indicator->setVisible(passwordStrengthShown(*text, strength, model_->isEditing()));
  };
  // The first call sets the state for the card as built; the stored copy, found by the address of
  // the password text, serves later changes of that text.
  refreshIndicator();
  strengthRefreshers_.insert(cred->password.get(), refreshIndicator);
  column->addWidget(indicator);

  // Editing shows the key itself, even when empty, so that one can be entered. View mode shows
  // what the key yields, and nothing at all when the text is empty or only spaces.
  if (model_->isEditing()) {
    auto* totp = new SecretFieldView(this, cred->totp, texts.totpSecret(), true,
                                     {.fieldKey = QStringLiteral("secretTotpField_%1").arg(index)}, card);
    registerView(cred->totp, totp);
    column->addWidget(totp);
  } else if (!cred->totp->trimmed().isEmpty()) {
    addOneTimeCode(column, card, cred);
  }

  if (model_->isEditing() || !cred->note->trimmed().isEmpty()) {
    auto* note =
        new SecretFieldView(this, cred->note, texts.secretNote(), false,
                            {.fieldKey = QStringLiteral("secretAccountNoteField_%1").arg(index), .maxLines = 2}, card);
    registerView(cred->note, note);
    column->addWidget(note);
  }
  return card;
}

// The one-time code of an account in view mode: its tile while secrets may
// show, else the button that unlocks it, or a note that the key gives none.
void SecretScreen::addOneTimeCode(QVBoxLayout* column, QWidget* card, const std::shared_ptr<SecretCredFields>& cred) {
  const auto& texts = AppLocalizations::current();
  const std::optional<TotpKey> key = TotpKey::tryParse(*cred->totp);
  // Locked wins over unreadable: while secrets may not show, the unlock button appears even if the
  // key does not parse, and the note about an unavailable code comes only after unlocking.
  if (mayReveal() && key) {
    // The revision is read when the tile is built and handed to copy with the text, so a copy
    // request carries the revealed state its tile belongs to, not the one at the time of the
    // click.
    const int revision = model_->revealRevision();
    auto* tile = new TotpTile(
        *key, [this, text = cred->totp, revision] { copy(text, true, revision); }, card);
    column->addWidget(tile);
  } else if (!mayReveal()) {
    auto* unlock = outlinedButton(glyphs::lockOutline(), texts.totpCode(), QStringLiteral("totpLocked"), false);
    connect(unlock, &QAbstractButton::clicked, this, [this] { authorize(); });
    column->addWidget(unlock, 0, Qt::AlignLeft);
  } else {
    auto* unavailable = new QLabel(texts.totpUnavailable(), card);
    unavailable->setObjectName(QStringLiteral("totpUnavailable"));
    unavailable->setWordWrap(true);
    QPalette palette = unavailable->palette();
    palette.setColor(QPalette::WindowText, P::mist());
    unavailable->setPalette(palette);
    column->addWidget(unavailable);
  }
}

QWidget* SecretScreen::buildAddAccountButton() {
  auto* button = outlinedButton(glyphs::add(), AppLocalizations::current().addAccount(), QStringLiteral("addAccount"));
  button->setEnabled(!model_->isSaving());
  connect(button, &QPushButton::clicked, this, [this] { addCredential(); });
  return button;
}

QWidget* SecretScreen::buildSmartRecognizeButton() {
  auto* button = outlinedButton(password_glyphs::sparkles(), AppLocalizations::current().smartRecognize(),
                                QStringLiteral("smartRecognize"));
  button->setEnabled(!recognizing_);
  connect(button, &QPushButton::clicked, this, [this] { recognizePastedLogin(); });
  // The stretch after the button keeps it at its natural width on the left instead of filling the
  // row.
  auto* holder = new QWidget;
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(button);
  row->addStretch(1);
  return holder;
}

// ---- Web address --------------------------------------------------------------------------------

QWidget* SecretScreen::buildUrlField() {
  const auto& texts = AppLocalizations::current();
  // Returns null in view mode when there is no address, so the caller must test the result before
  // adding it to a layout.
  if (!model_->isEditing() && model_->urlText()->trimmed().isEmpty()) return nullptr;
  auto* holder = new QWidget;
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  auto* view = new SecretFieldView(
      this, model_->urlText(), texts.secretUrl(), false,
      {.fieldKey = QStringLiteral("secretUrlField"), .url = true, .onOpen = [this] { openUrl(); }, .opening = opening_},
      holder);
  registerView(model_->urlText(), view);
  column->addWidget(view);
  if (openFailed_) {
    auto* card = new VaultFeedbackCard(
        {.message = texts.openFailed(), .actionLabel = texts.retry(), .onAction = [this] { openUrl(); }}, holder);
    card->setObjectName(QStringLiteral("openFailedCard"));
    column->addWidget(card);
  }
  return holder;
}

void SecretScreen::openUrl() { engine::spawn(this, runOpenUrl(), QStringLiteral("password.openUrl")); }

QCoro::Task<> SecretScreen::runOpenUrl() {
  // The busy flag stops a second click or retry from starting another attempt while one is still
  // running.
  if (opening_ || !canReadSecretField(model_->urlText()) || model_->urlText()->trimmed().isEmpty()) co_return;
  const engine::Guard guard(this);
  const std::shared_ptr<HiddenMenuAccess> token = HiddenMenuAccess::capture(this);
  const QString id = model_->itemId();
  QString tried = model_->urlText()->trimmed();
  QString address = tried;
  if (!address.contains(QLatin1String("://"))) address.prepend(QLatin1String("https://"));
  opening_ = true;
  openFailed_ = false;
  rebuild();
  bool opened = false;
  // Strict mode makes a malformed address invalid, where the default mode would try to correct it
  // and might open something other than what was typed.
  const QUrl url(address, QUrl::StrictMode);
  // Entries open only web pages; anything else counts as not opened.
  const QString scheme = url.scheme().toLower();
  if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty()) {
    try {
      auto future = options_.dialogs.openUrl(url);
      opened =
          co_await engine::withTimeout(future, std::chrono::duration_cast<std::chrono::milliseconds>(kOpenTimeout));
    } catch (...) {
      // An exception is treated like a refused open, so the code below still clears the busy flag
      // and disposes the token.
      opened = false;
    }
  }
  if (guard) {
    opening_ = false;
    // The failure card is shown only if it still concerns what is on screen: same item, view mode,
    // access still valid and the address unchanged. If the address was edited during the attempt,
    // the old failure says nothing about the new text and is dropped.
    if (!opened && token->allowed() && model_->itemId() == id && !model_->isEditing())
      openFailed_ = model_->urlText()->trimmed() == tried;
    else
      openFailed_ = false;
    rebuild();
  }
  token->dispose();
}

// ---- Smart recognise and generate ---------------------------------------------------------------

void SecretScreen::recognizePastedLogin() { engine::spawn(this, runRecognize(), QStringLiteral("password.recognize")); }

QCoro::Task<> SecretScreen::runRecognize() {
  if (!canEditLoginDraft() || recognizing_) co_return;
  const engine::Guard guard(this);
  const std::shared_ptr<HiddenMenuAccess> token = HiddenMenuAccess::capture(this);
  const QString id = model_->itemId();
  recognizing_ = true;
  // The rebuild after setting the flag is what disables the recognise button, which reads the flag
  // only when it is built.
  rebuild();
  try {
    // The dialog may call the test after the screen is destroyed; the weak pointer then turns the
    // answer into false instead of reaching a dead object.
    const QPointer<SecretScreen> self(this);
    // The dialog covers the page, so the page's own source test does not hold
    // while it is open; the kit checks the route and the access.
    auto future =
        options_.dialogs.showSmartLogin(this, token, [self] { return self && self->model_->loginDraftEditable(); });
    const std::optional<SmartLogin> answer = co_await future;
    if (guard && answer) {
      const SmartLogin login = *answer;
      // The model is captured as a plain pointer. This holds because applyConfirmedLoginDraft
      // checks that the screen exists before it runs the change.
      auto change = [model = model_.get(), login] { model->fillFromLogin(login); };
      const std::function<bool()> anyTarget;  // the draft is not tied to a target
      co_await applyConfirmedLoginDraft(token, id, std::move(change), anyTarget);
    }
  } catch (...) {
    // The same cleanup as on the normal path, done before the exception goes on; without it the
    // recognise button would stay disabled.
    token->dispose();
    if (guard) {
      recognizing_ = false;
      rebuild();
    }
    throw;
  }
  // Disposed outside the guard test, since the token must be released even when the screen has
  // gone.
  token->dispose();
  if (guard) {
    recognizing_ = false;
    rebuild();
  }
}

void SecretScreen::generateInto(const SecretText& password) {
  engine::spawn(this, runGenerate(password), QStringLiteral("password.generate"));
}

// The target is taken by value: generateInto receives a reference, which could dangle once the
// coroutine is suspended, while the copy keeps the text alive until the end.
QCoro::Task<> SecretScreen::runGenerate(SecretText target) {
  // Ownership is tested here and again through owns after the dialog. If the account is removed
  // while the generator is open, the chosen password is dropped rather than written to a text the
  // draft no longer uses.
  if (!canEditLoginDraft() || generating_ || !model_->ownsPassword(target)) co_return;
  const engine::Guard guard(this);
  const std::shared_ptr<HiddenMenuAccess> token = HiddenMenuAccess::capture(this);
  const QString id = model_->itemId();
  generating_ = true;
  rebuild();
  try {
    auto future = options_.dialogs.showGenerator(this, token);
    const std::optional<QString> chosen = co_await future;
    // No answer means the dialog was left without a choice; an empty one is ignored as well, so
    // the existing password is not wiped.
    if (guard && chosen && !chosen->isEmpty()) {
      const QString value = *chosen;
      // Writes through the shared text, so the account of the draft sees the new value without
      // being looked up again.
      auto change = [target, value] { *target = value; };
      auto owns = [this, target] { return model_->ownsPassword(target); };
      co_await applyConfirmedLoginDraft(token, id, std::move(change), std::move(owns));
    }
  } catch (...) {
    token->dispose();
    if (guard) {
      generating_ = false;
      rebuild();
    }
    throw;
  }
  token->dispose();
  if (guard) {
    generating_ = false;
    rebuild();
  }
}

}  // namespace orlimar
