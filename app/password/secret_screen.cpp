#include "password/secret_screen.h"

#include "engine/async/spawn.h"
#include "engine/platform/url_opener.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "l10n/app_localizations.h"
#include "password/password_generator_dialog.h"
#include "password/password_glyphs.h"
#include "password/smart_login_dialog.h"
#include "password/secret_form.h"
#include "security/app_lifecycle.h"
#include "security/content_guard.h"
#include "security/hidden_items.h"
#include "security/lease.h"
#include "settings/settings.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/document_scaffold.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/frame/desktop_exit.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/vault_errors.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace orlimar {

namespace {

// Fills the dialogs left empty with the real ones.
void fillRealDialogs(SecretScreenDialogs& dialogs) {
  if (!dialogs.showGenerator)
    dialogs.showGenerator = [](QWidget* context, std::shared_ptr<SourceAccess> access) {
      return showPasswordGenerator(context, access);
    };
  if (!dialogs.showSmartLogin)
    dialogs.showSmartLogin = [](QWidget* context, std::shared_ptr<SourceAccess> access,
                                std::function<bool()> ownsSource) {
      return showSmartLoginDialog(context, std::move(access), std::move(ownsSource));
    };
  if (!dialogs.openUrl)
    dialogs.openUrl = [](const QUrl& url) {
      try {
        engine::UrlOpener::open(url);
        return engine::makeReadyFuture(true);
      } catch (const engine::UrlOpenError&) {
        return engine::makeReadyFuture(false);
      }
    };
}

}  // namespace

void installSecretScreenOpener() {
  galleryCommandHooks().openSecret = [](QWidget* context, std::shared_ptr<AppVault> vault,
                                        const VaultItem& item) -> engine::Future<void> {
    auto* navigator = engine::Navigator::of(context, true);
    if (!navigator) return engine::makeReadyFuture();
    auto* page = new SecretScreen(std::move(vault), {.id = item.id, .name = item.name});
    auto route = hiddenRoute(context, page);
    return navigator->push(std::move(route)).then(nullptr, [](const engine::Future<engine::RouteResult>&) {});
  };
}

std::vector<SecretFieldRow> cardSchemaRows() {
  const auto& texts = AppLocalizations::current();
  const auto row = [](QString label, bool secret) {
    SecretFieldRow r;
    r.label = std::move(label);
    r.secret = secret;
    return r;
  };
  return {row(texts.cardNumber(), true), row(texts.cardHolder(), false), row(texts.cardExpiry(), false),
          row(QStringLiteral("CVV"), true), row(QStringLiteral("PIN"), true)};
}

// ---- Editor pieces ------------------------------------------------------------------------------

// Saves unsaved edits silently when the application is paused or hidden.
struct SecretScreen::BackgroundSave {
  std::function<bool()> isDirty;
  std::function<bool()> canSave;
  std::function<void()> save;
  bool pending = false;
  bool disposed = false;

  void lifecycle(AppLifecycleState state) {
    if (disposed || (state != AppLifecycleState::paused && state != AppLifecycleState::hidden)) return;
    pending = true;
    drain();
  }
  void drain() {
    if (disposed || !pending) return;
    if (!isDirty()) {
      pending = false;
      return;
    }
    if (!canSave()) return;
    pending = false;
    save();
  }
  void finished(bool ok) {
    if (!ok) pending = false;
    drain();
  }
  void dispose() {
    disposed = true;
    pending = false;
  }
};

namespace {

// The Done or Save button of the app bar: its label, or a check mark when
// compact or when the label does not fit; a progress ring while busy.
class CommitButton : public QAbstractButton {
 public:
  CommitButton(const QString& label, bool busy, bool compact, int maxWidth, QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("secretCommit"));
    setText(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    font_ = baseFont(15, 600);
    const QFontMetrics metrics(font_);
    icon_ = compact || metrics.horizontalAdvance(label) + 20 > maxWidth || metrics.height() > 44;
    const int width = icon_ ? 44 : std::clamp(metrics.horizontalAdvance(label) + 20, 44, maxWidth);
    setFixedSize(width, 44);
    setToolTip(busy ? AppLocalizations::current().feedbackSaving() : label);
    setEnabled(!busy);
    if (busy) {
      auto* spinner = new CircularSpinner(18, 2, this);
      spinner->setAccessibleName(AppLocalizations::current().feedbackSaving());
      spinner->move((width - 18) / 2, 13);
    }
    busy_ = busy;
  }

  bool showsIcon() const { return icon_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (busy_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (icon_) {
      glyphs::check().paint(p, QRectF((width() - 22) / 2.0, 11, 22, 22), P::brass());
      return;
    }
    p.setFont(font_);
    p.setPen(P::brass());
    const QString shown = QFontMetrics(font_).elidedText(text(), Qt::ElideRight, width() - 20);
    p.drawText(rect().adjusted(10, 0, -10, 0), Qt::AlignCenter, shown);
  }

 private:
  QFont font_;
  bool icon_ = false;
  bool busy_ = false;
};

// The glyph of the app bar's title.
class GlyphView : public QWidget {
 public:
  explicit GlyphView(QWidget* parent) : QWidget(parent) { setFixedSize(22, 22); }
  void setGlyph(VaultGlyph glyph) {
    glyph_ = std::move(glyph);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    glyph_.paint(p, QRectF(rect()), P::brass());
  }

 private:
  VaultGlyph glyph_;
};

QString kindName(const QString& kind) {
  const auto& texts = AppLocalizations::current();
  if (kind == QLatin1String("note")) return texts.kindNote();
  if (kind == QLatin1String("card")) return texts.kindCard();
  return texts.kindLogin();
}

}  // namespace

// ---- Construction -------------------------------------------------------------------------------

SecretScreen::SecretScreen(std::shared_ptr<AppVault> vault, SecretScreenOptions options, QWidget* parent)
    : QWidget(parent), vault_(std::move(vault)), options_(std::move(options)) {
  fillRealDialogs(options_.dialogs);
  setObjectName(QStringLiteral("secretScreen"));
  id_ = options_.id;
  title_ = secretTitleOf(options_.name);
  *titleText_ = title_;
  editing_ = options_.editOnOpen && id_.isEmpty();
  startEditPending_ = options_.editOnOpen && !id_.isEmpty();

  lease_ = new SensitiveLease(vault_, {}, this);
  connect(lease_, &SensitiveLease::changed, this, [this] {
    ++leaseGeneration_;
    if (!lease_->valid()) mask();
  });
  access_ = new VaultContentAccess(this);

  backgroundSave_ = std::make_unique<BackgroundSave>(BackgroundSave{
      .isDirty = [this] { return !id_.isEmpty() && editing_ && isDirty(); },
      .canSave = [this] { return !loading_ && !loadFailed_ && !saving_; },
      .save = [this] { save(true); },
  });
  exitParticipant_ = DesktopExitParticipant::create({
      .isDirty = [this] { return !loading_ && !loadFailed_ && editing_ && isDirty(); },
      .isNew = [this] { return id_.isEmpty(); },
      .saveSilently = [this] { return save(true); },
      .snapshot = [this] { return std::any(std::pair<QString, SecretData>(*titleText_, currentData())); },
      .matches =
          [this](const std::any& snapshot) {
            const auto* held = std::any_cast<std::pair<QString, SecretData>>(&snapshot);
            return held && held->first == *titleText_ && matchesData(held->second);
          },
  });
  exitParticipant_->registerParticipant();
  lifecycleSub_ = AppLifecycle::instance().state().listen([this](const std::optional<AppLifecycleState>& state) {
    if (state) lifecycleChanged(*state);
  });

  // The page: app bar, then the body (spinner, failure card or form).
  page_ = new QWidget;
  bar_ = new QWidget;
  bar_->setObjectName(QStringLiteral("secretBar"));
  auto* barRow = new QHBoxLayout(bar_);
  barRow->setContentsMargins(4, 4, 8, 4);
  barRow->setSpacing(6);
  if (auto* back = vaultRouteDismissButton(this, [this] { onBack(); })) {
    back->setObjectName(QStringLiteral("secretBack"));
    barRow->addWidget(back);
    back_ = back;
  } else {
    barRow->addSpacing(12);
  }
  auto* icon = new GlyphView(bar_);
  barIcon_ = icon;
  barRow->addWidget(icon);
  barTitle_ = new QLabel(bar_);
  barTitle_->setObjectName(QStringLiteral("secretBarTitle"));
  barTitle_->setFont(baseFont(17, 600));
  barRow->addWidget(barTitle_, 1);
  barAction_ = new QWidget(bar_);
  auto* actionRow = new QHBoxLayout(barAction_);
  actionRow->setContentsMargins(0, 0, 0, 0);
  barRow->addWidget(barAction_);

  body_ = new QWidget;
  auto* bodyColumn = new QVBoxLayout(body_);
  bodyColumn->setContentsMargins(0, 0, 0, 0);
  bodyColumn->setSpacing(0);
  scroll_ = new QScrollArea(body_);
  scroll_->setObjectName(QStringLiteral("secretScroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  bodyColumn->addWidget(scroll_, 1);

  auto* scaffold = vaultDocumentScaffold(bar_, body_, [this] { onBack(); });
  auto* pageColumn = new QVBoxLayout(page_);
  pageColumn->setContentsMargins(0, 0, 0, 0);
  pageColumn->addWidget(scaffold);
  // The page's own keyboard focus sits in the body's escape scope, so that
  // Escape reaches the scope when no field has the focus (after a save, when
  // the page opens or shows again).
  if (auto* scope = qobject_cast<VaultEscapeScope*>(body_->parentWidget())) {
    scope->setFocusPolicy(Qt::ClickFocus);
    setFocusProxy(scope);
  }

  guard_ = new VaultContentGuard(
      vault_, [page = page_] { return page; },
      {.itemId = id_,
       .access = access_,
       .keepMounted = true,
       .managesFocus = true,
       .onVisible = [this](const QString&) { restoreKeyboardFocus(); }},
      this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(guard_);
  setFocusPolicy(Qt::StrongFocus);

  auto* saveKey = new QShortcut(QKeySequence::Save, this);
  saveKey->setContext(Qt::WidgetWithChildrenShortcut);
  connect(saveKey, &QShortcut::activated, this, [this] {
    if (!editing_ || loading_ || loadFailed_ || saving_) return;
    if (id_.isEmpty() || isDirty()) save();
  });

  // Saving rebuilds the form and disables it, and Qt hands the focus of a
  // field that goes to the next widget of the window, the sidebar: while a
  // save runs, the screen keeps the focus itself.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget* from, QWidget* to) {
    if (!saving_ || !from || (from != this && !isAncestorOf(from))) return;
    if (to && (to == this || isAncestorOf(to) || to->window() != window())) return;
    QTimer::singleShot(0, this, [this] {
      QWidget* now = QApplication::focusWidget();
      if (sourceCurrent() && (!now || (now != this && !isAncestorOf(now) && now->window() == window())))
        setFocus(Qt::OtherFocusReason);
    });
  });

  rebuild();
}

SecretScreen::~SecretScreen() {
  // The focus moves while the widgets below go, after this screen's members.
  disconnect(qApp, &QApplication::focusChanged, this, nullptr);
  lifecycleSub_.cancel();
  backgroundSave_->dispose();
  exitParticipant_->dispose();
  revealTimer_.cancel();
  lease_->dispose();
}

bool SecretScreen::event(QEvent* event) {
  if (event->type() == QEvent::Show && !loadStarted_) {
    loadStarted_ = true;
    readSettings();
    try {
      connect(&SettingsScope::of(this), &SettingsController::changed, this, [this] { readSettings(); });
    } catch (const std::logic_error&) {}
    engine::spawn(this, load(), QStringLiteral("password.load"));
    if (auto* route = engine::Route::of(this)) {
      const QPointer<SecretScreen> self(this);
      route->addPopGuard(
          [self]() {
            if (!self) return engine::makeReadyFuture(true);
            if (!self->saving_ && (!self->editing_ || !self->isDirty())) return engine::makeReadyFuture(true);
            self->onBack();
            return engine::makeReadyFuture(false);
          },
          this);
    }
    QTimer::singleShot(0, this, [this] {
      if (sourceCurrent() && !isAncestorOf(QApplication::focusWidget())) setFocus(Qt::OtherFocusReason);
    });
  }
  return QWidget::event(event);
}

void SecretScreen::readSettings() {
  int verification = 120;
  int reveal = 30;
  try {
    const SettingsController& settings = SettingsScope::of(this);
    verification = settings.passwordVerificationSeconds();
    reveal = settings.passwordRevealSeconds();
  } catch (const std::logic_error&) {}
  if (verification > 0) lease_->setDuration(std::chrono::seconds(verification));
  if (reveal != revealSeconds_) {
    revealSeconds_ = reveal;
    lease_->revoke();
  }
}

// ---- Currency -------------------------------------------------------------------------------------

bool SecretScreen::sourceCurrent() const { return vaultSourceIsCurrent(this); }

bool SecretScreen::canActOnSecret() const {
  return sourceCurrent() && access_->isAllowed() && appIsForeground() && !loading_ && !loadFailed_ && !saving_;
}

bool SecretScreen::mayReveal() const { return id_.isEmpty() || (lease_->valid() && revealed_); }

// ---- Loading --------------------------------------------------------------------------------------

QCoro::Task<> SecretScreen::load() {
  const engine::Guard guard(this);
  loading_ = true;
  loadFailed_ = false;
  loadDamaged_ = false;
  rebuild();
  try {
    SecretData data;
    if (options_.draft) {
      data = *options_.draft;
    } else {
      const QByteArray bytes = co_await vault_->readImage(id_);
      if (!guard) co_return;
      const std::optional<SecretData> decoded = decodeSecretBytes(bytes);
      if (!decoded) throw std::runtime_error("the entry is not well-formed UTF-8");
      data = *decoded;
    }
    applyRecord(data);
  } catch (...) {
    if (!guard) co_return;
    loading_ = false;
    loadFailed_ = true;
    loadDamaged_ = isVaultDamage(std::current_exception());
    rebuild();
    co_return;
  }
  if (kind_ == QLatin1String("login") && creds_.empty()) creds_.push_back(std::make_shared<SecretCredFields>());
  if (kind_ == QLatin1String("card")) completeCardSchema();
  baseline_ = currentData();
  loading_ = false;
  formDirty_ = isDirty();
  rebuild();
  if (options_.editOnOpen && !id_.isEmpty()) {
    QTimer::singleShot(0, this, [this] { startRequestedEdit(); });
  } else if (id_.isEmpty() && editing_) {
    QTimer::singleShot(0, this, [this] {
      if (sourceCurrent() && editing_) focusEmptyField(titleText_);
    });
  }
}

void SecretScreen::applyRecord(const SecretData& data) {
  kind_ = normalisedSecretKind(data.kind);
  *urlText_ = data.url;
  *noteText_ = data.note;
  favorite_ = data.favorite;
  tags_ = data.tags;
  creds_.clear();
  for (const SecretAccount& account : data.accounts) {
    auto cred = std::make_shared<SecretCredFields>();
    *cred->username = account.username;
    *cred->password = account.secret;
    *cred->note = account.note;
    *cred->totp = account.totp;
    creds_.push_back(cred);
  }
  fields_.clear();
  for (const SecretField& field : data.fields) {
    auto row = std::make_shared<SecretFieldRow>();
    row->label = field.label;
    row->secret = field.secret;
    *row->value = field.value;
    fields_.push_back(row);
  }
}

void SecretScreen::completeCardSchema() {
  const size_t count = fields_.size();
  if (count >= 3) return;
  std::vector<SecretFieldRow> schema = cardSchemaRows();
  const size_t end = count == 0 ? schema.size() : 3;
  for (size_t i = count; i < end; ++i) fields_.push_back(std::make_shared<SecretFieldRow>(schema[i]));
}

void SecretScreen::retryLoad() {
  if (!loadFailed_ || loading_ || !sourceCurrent() || !access_->isAllowed() || !appIsForeground()) return;
  engine::spawn(this, load(), QStringLiteral("password.load"));
}

// ---- The record and the dirty state ------------------------------------------------------------

SecretData SecretScreen::currentData() const {
  SecretData data;
  for (const auto& cred : creds_) data.accounts.push_back(cred->data());
  data.favorite = favorite_;
  for (const auto& row : fields_) data.fields.push_back(row->data());
  data.kind = kind_;
  data.note = *noteText_;
  data.tags = tags_;
  data.url = urlText_->trimmed();
  return data;
}

bool SecretScreen::matchesData(const std::optional<SecretData>& data) const { return data && *data == currentData(); }

bool SecretScreen::isDirty() const {
  if (titleText_->trimmed() != title_) return true;
  return !matchesData(baseline_);
}

void SecretScreen::setFormDirty(bool dirty) {
  formDirty_ = dirty;
  if (!dirty && !id_.isEmpty() && saveFailed_) {
    saveFailed_ = false;
    refreshChrome();
  }
}

void SecretScreen::edited(const SecretText& text, bool isRequired) {
  const bool dirty = isDirty();
  SecretFieldView* view = fieldView(text);
  const bool errorNow = showMissing_ && isRequired && text->trimmed().isEmpty();
  const bool errorChanged = view && view->errorLabel()->isVisible() != errorNow;
  if (auto refresher = strengthRefreshers_.value(text.get())) refresher();
  if (dirty == formDirty_ && !errorChanged) return;
  setFormDirty(dirty);
  if (view) view->refreshError();
  refreshChrome();
}

// ---- Authorisation and masking ----------------------------------------------------------------

engine::Future<bool> SecretScreen::authorize() { return engine::toFuture(runAuthorize()); }

QCoro::Task<bool> SecretScreen::runAuthorize() {
  if (!canActOnSecret()) co_return false;
  const engine::Guard guard(this);
  const std::shared_ptr<HiddenMenuAccess> token = HiddenMenuAccess::capture(this);
  const QString id = id_;
  const quint64 generation = access_->generation();
  const bool existing = !id_.isEmpty();
  bool ok = true;
  try {
    if (existing) ok = co_await lease_->authorize(this);
  } catch (...) {
    token->dispose();
    throw;
  }
  const bool allowed = token->allowed();
  token->dispose();
  if (!guard || !ok) co_return false;
  if (!canActOnSecret() || !allowed || id_ != id || access_->generation() != generation) co_return false;
  if (existing) {
    revealed_ = true;
    revealTimer_ = engine::Clock::instance().singleShot(std::chrono::seconds(revealSeconds_), [this] { mask(); });
    rebuild();
  }
  co_return true;
}

void SecretScreen::mask() {
  revealTimer_.cancel();
  ++revealRevision_;
  revealed_ = false;
  for (const auto& cred : creds_) cred->revealed = false;
  for (const auto& row : fields_) row->revealed = false;
  rebuild();
}

// ---- Edit mode ----------------------------------------------------------------------------------

void SecretScreen::beginEdit() { engine::spawn(this, runBeginEdit(), QStringLiteral("password.edit")); }

QCoro::Task<> SecretScreen::runBeginEdit() {
  if (!canActOnSecret() || editing_) co_return;
  const engine::Guard guard(this);
  startEditPending_ = false;
  const bool ok = co_await authorize();
  if (!guard || !ok || !canActOnSecret() || editing_) co_return;
  formDirty_ = isDirty();
  editing_ = true;
  openFailed_ = false;
  rebuild();
  if (scroll_->verticalScrollBar()->value() == 0) {
    if (SecretFieldView* title = fieldView(titleText_)) title->focusEditor();
  }
}

void SecretScreen::startRequestedEdit() {
  if (startEditPending_ && canActOnSecret() && !editing_) beginEdit();
}

// The guard shows the entry again after checking it.
void SecretScreen::restoreKeyboardFocus() {
  startRequestedEdit();
  if (sourceCurrent() && !hasFocus() && !isAncestorOf(QApplication::focusWidget())) setFocus(Qt::OtherFocusReason);
}

void SecretScreen::lifecycleChanged(AppLifecycleState state) {
  backgroundSave_->lifecycle(state);
  if (state == AppLifecycleState::resumed) startRequestedEdit();
}

// ---- Required fields and focus ----------------------------------------------------------------

std::optional<SecretText> SecretScreen::firstMissingField() const {
  const auto empty = [](const SecretText& text) { return text->trimmed().isEmpty(); };
  if (empty(titleText_)) return titleText_;
  if (kind_ == QLatin1String("note") && empty(noteText_)) return noteText_;
  if (kind_ == QLatin1String("login")) {
    for (const auto& cred : creds_) {
      if (empty(cred->username)) return cred->username;
      if (empty(cred->password)) return cred->password;
    }
  }
  if (kind_ == QLatin1String("card")) {
    for (size_t i = 0; i < std::min<size_t>(3, fields_.size()); ++i)
      if (empty(fields_[i]->value)) return fields_[i]->value;
  }
  return std::nullopt;
}

void SecretScreen::focusEmptyField(const SecretText& text) {
  const QPointer<SecretScreen> self(this);
  const quint64 generation = access_->generation();
  const QPointer<QWidget> before = QApplication::focusWidget();
  QTimer::singleShot(0, this, [self, text, generation, before] {
    if (!self || !self->canActOnSecret() || !self->editing_ || self->access_->generation() != generation) return;
    if (!text->trimmed().isEmpty()) return;
    SecretFieldView* view = self->fieldView(text);
    if (!view) return;
    QWidget* now = QApplication::focusWidget();
    if (now && now != before.data() && now != self.data() && now != self->focusProxy() && now != view->editor()) return;
    view->focusEditor();
    self->scroll_->ensureWidgetVisible(view->editor(), 0, self->scroll_->viewport()->height() * 35 / 100);
  });
}

// ---- Saving -----------------------------------------------------------------------------------------

engine::Future<bool> SecretScreen::save(bool silent) {
  if (!editing_ || (!silent && !canActOnSecret()) || loading_ || loadFailed_ || saving_)
    return engine::makeReadyFuture(false);
  auto future = engine::toFuture(runSave(silent));
  exitParticipant_->track(future);
  return future;
}

QCoro::Task<bool> SecretScreen::runSave(bool silent) {
  const engine::Guard guard(this);
  const auto& texts = AppLocalizations::current();
  saving_ = true;
  saveFailed_ = false;
  rebuild();
  const QString title = titleText_->trimmed();
  const bool created = id_.isEmpty();
  const bool contentChanged = created || !matchesData(baseline_);
  const bool titleChanged = !created && title != title_;
  if (!silent && (contentChanged || titleChanged)) {
    if (const std::optional<SecretText> missing = firstMissingField()) {
      showMissing_ = true;
      saving_ = false;
      backgroundSave_->finished(false);
      rebuild();
      focusEmptyField(*missing);
      co_return false;
    }
  }
  try {
    bool told = false;
    if (contentChanged) {
      const SecretData record = currentData();
      if (created) {
        if (!options_.onCreate) throw std::logic_error("a new entry needs a create operation");
        auto creating = options_.onCreate(title, record);
        const QString newId = co_await creating;
        if (!guard) co_return true;
        id_ = newId;
      } else {
        auto writing = vault_->replaceBytes(id_, encodeSecretData(record));
        const QString newId = co_await writing;
        if (!guard) co_return true;
        id_ = newId;
      }
      guard_->reconfigure(vault_, {.itemId = id_,
                                   .access = access_,
                                   .keepMounted = true,
                                   .managesFocus = true,
                                   .onVisible = [this](const QString&) { restoreKeyboardFocus(); }});
      baseline_ = record;
      if (created) title_ = title;
      if (options_.onChanged) options_.onChanged();
      told = true;
    }
    lease_->revoke();
    if (titleChanged) {
      auto renaming = vault_->rename(id_, title + QString::fromUtf16(kSecretSuffix));
      co_await renaming;
      if (!guard) co_return true;
      title_ = title;
      if (options_.onChanged && !told) options_.onChanged();
    }
    if (!guard) co_return true;
    showMissing_ = false;
    formDirty_ = isDirty();
    if (!silent && !formDirty_) {
      editing_ = false;
      for (const auto& cred : creds_) cred->revealed = false;
    }
    if (!silent && (contentChanged || titleChanged) && !formDirty_ && sourceCurrent())
      showVaultSnack(this, texts.saved(), {.tone = VaultFeedbackTone::success});
    saving_ = false;
    rebuild();
    backgroundSave_->drain();
    co_return true;
  } catch (...) {
    if (!guard) co_return false;
    formDirty_ = isDirty();
    saveFailed_ = created ? true : formDirty_;
    saving_ = false;
    rebuild();
    backgroundSave_->finished(false);
    co_return false;
  }
}

// ---- Leaving --------------------------------------------------------------------------------------

void SecretScreen::onBack() { engine::spawn(this, runBack(), QStringLiteral("password.back")); }

QCoro::Task<> SecretScreen::runBack() {
  if (!sourceCurrent() || saving_ || confirmingExit_) co_return;
  const engine::Guard guard(this);
  if (editing_ && isDirty()) {
    const auto& texts = AppLocalizations::current();
    confirmingExit_ = true;
    VaultConfirmOptions confirm;
    confirm.cancelLabel = texts.keepEditing();
    confirm.danger = true;
    confirm.followsSource = true;
    auto asking = showVaultConfirm(this, texts.discard(), glyphs::warning(), texts.discardChangesMsg(),
                                   texts.discardChangesTitle(), confirm);
    std::optional<bool> answer;
    try {
      answer = co_await asking;
    } catch (...) {}  // no answer keeps the changes
    if (!guard) co_return;
    confirmingExit_ = false;
    if (!answer.value_or(false)) co_return;
  }
  finishRoute();
}

void SecretScreen::finishRoute() {
  engine::Route* route = engine::Route::of(this);
  if (!route || !route->isActive() || route->isFirst()) return;
  engine::Navigator* navigator = route->navigator();
  if (!navigator) return;
  if (route->isCurrent())
    navigator->pop();
  else
    navigator->removeRoute(route);
}

// ---- Building ---------------------------------------------------------------------------------------

void SecretScreen::rebuild() {
  rebuildBar();
  refreshChrome();
  if (!loading_ && !loadFailed_) {
    strengthRefreshers_.clear();
    rebuildForm();
  }
}

void SecretScreen::rebuildBar() {
  const auto& texts = AppLocalizations::current();
  barTitle_->setText(title_.isEmpty() ? kindName(kind_) : title_);
  if (back_) back_->setEnabled(!saving_);
  static_cast<GlyphView*>(barIcon_)->setGlyph(kind_ == QLatin1String("note")   ? glyphs::document()
                                              : kind_ == QLatin1String("card") ? password_glyphs::card()
                                                                               : glyphs::lockOutline());
  QLayout* row = barAction_->layout();
  while (QLayoutItem* item = row->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
  if (loading_ || loadFailed_) return;
  if (editing_) {
    const bool clean = !id_.isEmpty() && !isDirty();
    const int width = this->width();
    const bool back = engine::Route::of(this) && engine::Route::of(this)->hasActiveRouteBelow();
    const int maxWidth = std::clamp(width - (back ? 56 : 0) - 120 - 28 - 32 - 12, 44, 128);
    auto* commit = new CommitButton(clean ? texts.done() : texts.save(), saving_, width < 400, maxWidth, barAction_);
    connect(commit, &QAbstractButton::clicked, this, [this] { save(); });
    row->addWidget(commit);
  } else {
    auto* edit = new FeedbackIconButton(glyphs::edit(), 22, barAction_);
    edit->setObjectName(QStringLiteral("secretEdit"));
    edit->setToolTip(saving_ ? texts.feedbackSaving() : texts.edit());
    edit->setAccessibleName(edit->toolTip());
    edit->setIconColor(P::text());
    edit->setEnabled(!saving_);
    connect(edit, &QAbstractButton::clicked, this, [this] { beginEdit(); });
    row->addWidget(edit);
  }
}

QWidget* SecretScreen::commitButton() const {
  return barAction_->findChild<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly);
}

void SecretScreen::refreshChrome() {
  const auto& texts = AppLocalizations::current();
  // The commit label follows the dirty state without rebuilding the form.
  if (editing_ && !loading_ && !loadFailed_) {
    if (auto* commit = dynamic_cast<CommitButton*>(commitButton())) {
      const QString label = !id_.isEmpty() && !isDirty() ? texts.done() : texts.save();
      if (commit->text() != label) rebuildBar();
    }
  }
  auto* column = static_cast<QVBoxLayout*>(body_->layout());
  for (const char* name : {"secretLoading", "secretLoadFailed", "secretSaveFailed"}) {
    if (QWidget* old = body_->findChild<QWidget*>(QLatin1String(name), Qt::FindDirectChildrenOnly)) {
      old->hide();
      old->deleteLater();
      old->setObjectName(QString());
    }
  }
  scroll_->setVisible(!loading_ && !loadFailed_);
  if (loading_) {
    auto* holder = new QWidget(body_);
    holder->setObjectName(QStringLiteral("secretLoading"));
    auto* centre = new QVBoxLayout(holder);
    auto* spinner = new CircularSpinner(36, 4, holder);
    spinner->setAccessibleName(texts.loading());
    centre->addStretch(1);
    centre->addWidget(spinner, 0, Qt::AlignCenter);
    centre->addStretch(1);
    column->insertWidget(0, holder, 1);
  } else if (loadFailed_) {
    auto* holder = new QWidget(body_);
    holder->setObjectName(QStringLiteral("secretLoadFailed"));
    auto* centre = new QVBoxLayout(holder);
    centre->setContentsMargins(16, 16, 16, 16);
    auto* card =
        new VaultFeedbackCard({.message = loadDamaged_ ? texts.itemDamagedInVault() : texts.feedbackLoadFailed(),
                               .actionLabel = texts.retry(),
                               .onAction = [this] { retryLoad(); }},
                              holder);
    card->setMaximumWidth(460);
    centre->addStretch(1);
    centre->addWidget(card, 0, Qt::AlignCenter);
    centre->addStretch(1);
    column->insertWidget(0, holder, 1);
  } else if (saveFailed_) {
    auto* area = new QScrollArea(body_);
    area->setObjectName(QStringLiteral("secretSaveFailed"));
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    auto* card =
        new VaultFeedbackCard({.message = texts.feedbackSaveFailed(), .actionLabel = texts.retry(), .onAction = [this] {
                                 if (saveFailed_) save();
                               }});
    card->setMaximumWidth(720);
    area->setWidget(card);
    area->setMaximumHeight(std::max(80, body_->height() / 2));
    area->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    column->insertWidget(0, area);
  }
}

}  // namespace orlimar
