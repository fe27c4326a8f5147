/*
 * Shows one password entry as a page: an app bar above a spinner, a failure card or the form,
 * drawn from the state of a SecretModel that calls back through SecretModelView. Loading waits
 * until the page is first shown, because settings and route are found through its parents. Secrets
 * of an existing entry show while the lease is valid and the model is revealed; authorize()
 * obtains both, and losing either hides them. Steps that wait for the user check afterwards that
 * the page still exists and may still act on the same entry.
 */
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
  // A dialog the caller supplied is left alone, so a page can run with replacements for some of
  // the three.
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
      // Opening reports failure by throwing; it becomes a ready false here, so the caller deals
      // with one kind of answer.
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
    // Without a navigator there is nowhere to show the page, so the command ends at once and no
    // page is created.
    if (!navigator) return engine::makeReadyFuture();
    auto* page = new SecretScreen(std::move(vault), {.id = item.id, .name = item.name});
    auto route = hiddenRoute(context, page);
    // The route's result is not used; the callback turns the future into one that carries no
    // value.
    return navigator->push(std::move(route)).then(nullptr, [](const engine::Future<engine::RouteResult>&) {});
  };
}

namespace {

// The Done or Save button of the app bar: its label, or a check mark when
// compact or when the label does not fit; a progress ring while busy.
class CommitButton : public QAbstractButton {
 public:
  // Fixes label, size and busy state for the button's whole life. A change of any of them needs a
  // new button, which rebuildBar() makes.
  CommitButton(const QString& label, bool busy, bool compact, int maxWidth, QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("secretCommit"));
    setText(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    font_ = baseFont(15, 600);
    const QFontMetrics metrics(font_);
    // With maxWidth 128, a label 90 wide needs 110 and is written out; one 120 wide needs 140 and
    // becomes the check mark. A font taller than the button does the same.
    icon_ = compact || metrics.horizontalAdvance(label) + 20 > maxWidth || metrics.height() > 44;
    // std::clamp needs its lower bound not above the upper one, so maxWidth must be at least 44;
    // rebuildBar() keeps to that.
    const int width = icon_ ? 44 : std::clamp(metrics.horizontalAdvance(label) + 20, 44, maxWidth);
    setFixedSize(width, 44);
    setToolTip(busy ? AppLocalizations::current().feedbackSaving() : label);
    // Disabled while a save runs, so a second click cannot ask for another.
    setEnabled(!busy);
    if (busy) {
      auto* spinner = new CircularSpinner(18, 2, this);
      spinner->setAccessibleName(AppLocalizations::current().feedbackSaving());
      // 13 is (44 - 18) / 2, which centres the ring vertically in the button.
      spinner->move((width - 18) / 2, 13);
    }
    busy_ = busy;
  }

  bool showsIcon() const { return icon_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The ring is a child widget and paints itself; a label under it would show through.
    if (busy_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (icon_) {
      glyphs::check().paint(p, QRectF((width() - 22) / 2.0, 11, 22, 22), P::brass());
      return;
    }
    p.setFont(font_);
    p.setPen(P::brass());
    // Leaves out the 10 on both sides that the text rectangle below leaves out as well.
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
  // Runs before anything can open a dialog, so the rest of the page may call all three without
  // checking them.
  fillRealDialogs(options_.dialogs);
  setObjectName(QStringLiteral("secretScreen"));
  // The model keeps a reference to this screen as its view, so it must not outlive it. The options
  // are copied rather than moved, since secretLoaded() still reads editOnOpen.
  model_ = std::make_unique<SecretModel>(vault_,
                                         SecretModelOptions{.id = options_.id,
                                                            .title = secretTitleOf(options_.name),
                                                            .editOnOpen = options_.editOnOpen,
                                                            .onCreate = options_.onCreate,
                                                            .onChanged = options_.onChanged,
                                                            .draft = options_.draft},
                                         static_cast<SecretModelView&>(*this));

  lease_ = new SensitiveLease(vault_, {}, this);
  connect(lease_, &SensitiveLease::changed, this, [this] {
    ++leaseGeneration_;
    // A lease that has run out or was revoked hides the secrets at once, even if the reveal period
    // still has time left.
    if (!lease_->valid()) mask();
  });
  access_ = new VaultContentAccess(this);
  // The callback uses the model through this, so the destructor cancels the subscription before it
  // destroys the model.
  lifecycleSub_ = AppLifecycle::instance().state().listen([this](const std::optional<AppLifecycleState>& state) {
    if (state) lifecycleChanged(*state);
  });

  // Comes before the guard, whose builder hands out the page made here, and before rebuild(),
  // which fills its bar and body.
  buildPage();
  guard_ = new VaultContentGuard(
      vault_, [page = page_] { return page; },
      {.itemId = model_->itemId(),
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
  // The shortcut works while the focus is on this screen or inside it, so it does not take the key
  // from another page of the window.
  saveKey->setContext(Qt::WidgetWithChildrenShortcut);
  connect(saveKey, &QShortcut::activated, this, [this] {
    if (!model_->isEditing() || !model_->settled()) return;
    // A new entry is saved even when untouched, so that its empty required fields are reported. A
    // clean existing entry is left in edit mode, unlike with the Done button, which calls save()
    // in any case.
    if (model_->isNew() || isDirty()) save();
  });
  keepFocusWhileSaving();
  rebuild();
}

// The page: app bar, then the body (spinner, failure card or form).
void SecretScreen::buildPage() {
  // Page, bar and body are made without a parent and get one as they are placed in the layouts and
  // the scaffold.
  page_ = new QWidget;
  bar_ = new QWidget;
  bar_->setObjectName(QStringLiteral("secretBar"));
  auto* barRow = new QHBoxLayout(bar_);
  barRow->setContentsMargins(4, 4, 8, 4);
  barRow->setSpacing(6);
  // No button comes back where the route needs none. back_ then stays null, which rebuildBar()
  // allows for, and a gap takes the button's place.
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
  // A lasting holder for the edit or commit button, so rebuildBar() can exchange the button
  // without touching the rest of the bar.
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
  // The form's scroll area keeps the last place in the column; refreshChrome() inserts its status
  // widgets above it at index 0.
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
    // From here on setFocus() on the screen lands on the scope, which is why focusEmptyField()
    // also accepts focusProxy() as the screen's own focus.
    setFocusProxy(scope);
  }
}

// Saving rebuilds the form and disables it, and Qt hands the focus of a
// field that goes to the next widget of the window, the sidebar: while a
// save runs, the screen keeps the focus itself.
void SecretScreen::keepFocusWhileSaving() {
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget* from, QWidget* to) {
    // Acts only when the focus leaves the screen or something inside it during a save; focus
    // moving elsewhere in the window is none of its business.
    if (!model_->isSaving() || !from || (from != this && !isAncestorOf(from))) return;
    // Focus that stays in the page, or goes to another window such as a dialog, is left where it
    // is.
    if (to && (to == this || isAncestorOf(to) || to->window() != window())) return;
    // Qt is still in the middle of the focus change here, so the correction waits for the event
    // loop and looks again at where the focus ended up.
    QTimer::singleShot(0, this, [this] {
      QWidget* now = QApplication::focusWidget();
      if (sourceCurrent() && (!now || (now != this && !isAncestorOf(now) && now->window() == window())))
        setFocus(Qt::OtherFocusReason);
    });
  });
}

SecretScreen::~SecretScreen() {
  // The focus moves while the widgets below go, after this screen's members.
  disconnect(qApp, &QApplication::focusChanged, this, nullptr);
  // Cancelled before the model goes, because the lifecycle callback uses it.
  lifecycleSub_.cancel();
  model_.reset();
  lease_->dispose();
}

bool SecretScreen::event(QEvent* event) {
  // Show events come again whenever the page returns to view; loadStarted_ lets the first one
  // through alone.
  if (event->type() == QEvent::Show && !loadStarted_) startShowing();
  return QWidget::event(event);
}

// Shown for the first time: the settings, the load and the guard of the route.
void SecretScreen::startShowing() {
  loadStarted_ = true;
  readSettings();
  // The scope lookup throws std::logic_error where no settings scope surrounds the page; the page
  // then works with the defaults of readSettings().
  try {
    connect(&SettingsScope::of(this), &SettingsController::changed, this, [this] { readSettings(); });
  } catch (const std::logic_error&) {}
  model_->load();
  if (auto* route = engine::Route::of(this)) {
    // The route may ask the guard after the screen is gone; the null pointer then lets the pop go
    // ahead.
    const QPointer<SecretScreen> self(this);
    route->addPopGuard(
        [self]() {
          if (!self) return engine::makeReadyFuture(true);
          // With no save running and nothing unsaved the route may go at once. Otherwise the pop
          // is refused and onBack() takes over: it asks about unsaved changes and closes the route
          // itself, or does nothing during a save.
          if (!self->model_->isSaving() && (!self->model_->isEditing() || !self->isDirty()))
            return engine::makeReadyFuture(true);
          self->onBack();
          return engine::makeReadyFuture(false);
        },
        this);
  }
  // Waits until showing is finished, and takes the focus only if nothing inside the page has it by
  // then.
  QTimer::singleShot(0, this, [this] {
    if (sourceCurrent() && !isAncestorOf(QApplication::focusWidget())) setFocus(Qt::OtherFocusReason);
  });
}

// Called on the first show and on every settings change. The two starting values apply when there
// is no settings scope.
void SecretScreen::readSettings() {
  int verification = 120;
  int reveal = 30;
  try {
    const SettingsController& settings = SettingsScope::of(this);
    verification = settings.passwordVerificationSeconds();
    reveal = settings.passwordRevealSeconds();
  } catch (const std::logic_error&) {}
  // Zero or less is not passed on, so the lease keeps the duration it has.
  if (verification > 0) lease_->setDuration(std::chrono::seconds(verification));
  // A new period, say 60 instead of 30, does not stretch a reveal that is already running: the
  // lease is revoked and the next proof starts the new period.
  if (reveal != revealSeconds_) {
    revealSeconds_ = reveal;
    lease_->revoke();
  }
}

// ---- Currency -------------------------------------------------------------------------------------

bool SecretScreen::sourceCurrent() const { return vaultSourceIsCurrent(this); }

bool SecretScreen::secretMayAct() const { return sourceCurrent() && access_->isAllowed() && appIsForeground(); }

// Adds the model's side to secretMayAct(): loaded, not failed and not saving. Use this before
// touching the entry and the other where a failed load must still allow a retry.
bool SecretScreen::canActOnSecret() const { return secretMayAct() && model_->settled(); }

// Two clocks apply to an existing entry. With a lease of 120 s and a reveal of 30 s, the secrets
// are hidden after 40 s although the lease may still be valid.
bool SecretScreen::mayReveal() const { return model_->isNew() || (lease_->valid() && model_->isRevealed()); }

// ---- Loading --------------------------------------------------------------------------------------

void SecretScreen::secretLoaded() {
  // The page opens for reading first. Editing an existing entry needs proof, which is asked for
  // once this callback has returned.
  if (options_.editOnOpen && !model_->isNew()) {
    QTimer::singleShot(0, this, [this] { startRequestedEdit(); });
  } else if (model_->isNew() && model_->isEditing()) {
    // Edit mode is checked again when the call runs; focusEmptyField() itself leaves a title that
    // already has text alone.
    QTimer::singleShot(0, this, [this] {
      if (sourceCurrent() && model_->isEditing()) focusEmptyField(model_->titleText());
    });
  }
}

void SecretScreen::retryLoad() {
  // A second click on Retry while the load runs changes nothing.
  if (!model_->loadFailed() || model_->isLoading() || !secretMayAct()) return;
  model_->load();
}

// ---- The dirty state ----------------------------------------------------------------------------------

void SecretScreen::edited(const SecretText& text, bool isRequired) {
  // Called for each change of a field, so it does as little as it can: it leaves early unless the
  // dirty state or this field's error has changed.
  const bool dirty = isDirty();
  // Null when the text has no widget in the form at the moment.
  SecretFieldView* view = fieldView(text);
  const bool errorNow = model_->showMissing() && isRequired && text->trimmed().isEmpty();
  const bool errorChanged = view && view->errorLabel()->isVisible() != errorNow;
  // Before the early return, because the strength of a password can change with each key while the
  // dirty state stays the same.
  if (auto refresher = strengthRefreshers_.value(text.get())) refresher();
  if (dirty == model_->formDirty() && !errorChanged) return;
  // The model comes first: it may forget a failed save here, and refreshChrome() then takes the
  // failure card away.
  model_->setFormDirty(dirty);
  if (view) view->refreshError();
  refreshChrome();
}

// ---- Authorisation and masking ----------------------------------------------------------------

engine::Future<bool> SecretScreen::authorize() { return engine::toFuture(runAuthorize()); }

// Asks for proof of an existing entry, then starts the reveal period; a new entry needs no proof.
// Answers true only if the entry, the access and the page are as they were when the question was
// put.
QCoro::Task<bool> SecretScreen::runAuthorize() {
  if (!canActOnSecret()) co_return false;
  const engine::Guard guard(this);
  const std::shared_ptr<HiddenMenuAccess> token = HiddenMenuAccess::capture(this);
  // Id and access generation are noted before the wait, so that an answer cannot open an entry
  // that changed meanwhile, for instance one that got a new id from a background save.
  const QString id = model_->itemId();
  const quint64 generation = access_->generation();
  const bool existing = !model_->isNew();
  bool ok = true;
  try {
    if (existing) ok = co_await lease_->authorize(this);
  } catch (...) {
    // The token is given back on the failure path too, before the exception goes on to the caller.
    token->dispose();
    throw;
  }
  // Read before dispose(), as the answer is needed after the token has been given back.
  const bool allowed = token->allowed();
  token->dispose();
  // The guard is tested first: if the screen was destroyed during the wait, none of its members
  // may be touched.
  if (!guard || !ok) co_return false;
  if (!canActOnSecret() || !allowed || model_->itemId() != id || access_->generation() != generation) co_return false;
  if (existing) model_->reveal(std::chrono::seconds(revealSeconds_));
  co_return true;
}

void SecretScreen::mask() { model_->mask(); }

// ---- Edit mode ----------------------------------------------------------------------------------

void SecretScreen::beginEdit() { engine::spawn(this, runBeginEdit(), QStringLiteral("password.edit")); }

// Gets the user's proof, then switches the model to edit mode. The conditions are checked before
// and after the wait, since a save may have started or edit mode begun in between.
QCoro::Task<> SecretScreen::runBeginEdit() {
  if (!canActOnSecret() || model_->isEditing()) co_return;
  const engine::Guard guard(this);
  // Dropped before asking, so that returning to the page or the application does not put the
  // question a second time, and a refusal is not followed by another prompt.
  model_->dropEditRequest();
  const bool ok = co_await authorize();
  if (!guard || !ok || !canActOnSecret() || model_->isEditing()) co_return;
  openFailed_ = false;
  model_->startEditing();
  // Only when the form is scrolled to the top; further down, focusing the title would pull the
  // view away from what the user was reading.
  if (scroll_->verticalScrollBar()->value() == 0) {
    if (SecretFieldView* title = fieldView(model_->titleText())) title->focusEditor();
  }
}

void SecretScreen::startRequestedEdit() {
  // Tried after the load, when the guard shows the page again and when the application resumes.
  // The request stays pending until one of these finds the page ready.
  if (model_->editRequested() && canActOnSecret() && !model_->isEditing()) beginEdit();
}

// The guard shows the entry again after checking it.
void SecretScreen::restoreKeyboardFocus() {
  startRequestedEdit();
  if (sourceCurrent() && !hasFocus() && !isAncestorOf(QApplication::focusWidget())) setFocus(Qt::OtherFocusReason);
}

void SecretScreen::lifecycleChanged(AppLifecycleState state) {
  model_->lifecycleChanged(state);
  // A request that came up while the application was in the background could not be served then,
  // so it is tried again here.
  if (state == AppLifecycleState::resumed) startRequestedEdit();
}

// ---- Required fields and focus ----------------------------------------------------------------

void SecretScreen::focusEmptyField(const SecretText& text) {
  // Puts the cursor into a required field that is empty and scrolls to it. This happens one turn
  // of the event loop later, when a rebuilt form has its widgets, and is given up if the user has
  // moved on by then.
  const QPointer<SecretScreen> self(this);
  const quint64 generation = access_->generation();
  const QPointer<QWidget> before = QApplication::focusWidget();
  QTimer::singleShot(0, this, [self, text, generation, before] {
    if (!self || !self->canActOnSecret() || !self->model_->isEditing() || self->access_->generation() != generation)
      return;
    // The user may have typed something in the meantime.
    if (!text->trimmed().isEmpty()) return;
    SecretFieldView* view = self->fieldView(text);
    if (!view) return;
    QWidget* now = QApplication::focusWidget();
    // Focus that went to some other widget since the call is the user's choice and is kept. The
    // earlier widget, the screen, its proxy and the field itself do not count as such.
    if (now && now != before.data() && now != self.data() && now != self->focusProxy() && now != view->editor()) return;
    view->focusEditor();
    // Keeps 35% of the visible height clear around the field: 210 in a viewport 600 high.
    self->scroll_->ensureWidgetVisible(view->editor(), 0, self->scroll_->viewport()->height() * 35 / 100);
  });
}

// ---- Saving -----------------------------------------------------------------------------------------

void SecretScreen::secretStored(const QString& id) {
  // A write gives the item a new id, so the guard has to be pointed at it; otherwise it would go
  // on checking the old one. Access and focus handling stay as the constructor set them.
  guard_->reconfigure(
      vault_,
      {.itemId = id, .access = access_, .keepMounted = true, .managesFocus = true, .onVisible = [this](const QString&) {
         restoreKeyboardFocus();
       }});
}

// Revoking makes the next look at a secret ask for proof again, and the lease's change masks what
// is still shown.
void SecretScreen::secretWritten() { lease_->revoke(); }

void SecretScreen::secretSaved() {
  if (sourceCurrent()) showVaultSnack(this, AppLocalizations::current().saved(), {.tone = VaultFeedbackTone::success});
}

// ---- Leaving --------------------------------------------------------------------------------------

void SecretScreen::onBack() { engine::spawn(this, runBack(), QStringLiteral("password.back")); }

QCoro::Task<> SecretScreen::runBack() {
  // confirmingExit_ keeps a second Back, by button, Escape or route, from opening another question
  // over the first.
  if (!sourceCurrent() || model_->isSaving() || confirmingExit_) co_return;
  const engine::Guard guard(this);
  if (model_->isEditing() && isDirty()) {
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
    // Comes before the flag is reset, which is a member of a screen that may be gone.
    if (!guard) co_return;
    confirmingExit_ = false;
    // Just a clear yes discards the changes; closing the question or a failure of it leaves the
    // page as it was.
    if (!answer.value_or(false)) co_return;
  }
  finishRoute();
}

void SecretScreen::finishRoute() {
  engine::Route* route = engine::Route::of(this);
  // The first route has nothing below it to return to, so it is never closed from here.
  if (!route || !route->isActive() || route->isFirst()) return;
  engine::Navigator* navigator = route->navigator();
  if (!navigator) return;
  // With another route on top, a pop would close that one; this route is then taken out from
  // underneath.
  if (route->isCurrent())
    navigator->pop();
  else
    navigator->removeRoute(route);
}

// ---- Building ---------------------------------------------------------------------------------------

void SecretScreen::rebuild() {
  // The bar comes first, because refreshChrome() compares the label of the button made here.
  rebuildBar();
  refreshChrome();
  if (!model_->isLoading() && !model_->loadFailed()) {
    // The refreshers are kept by text object, and the texts outlive the form. Clearing them keeps
    // edited() from calling one that was made for the previous form.
    strengthRefreshers_.clear();
    rebuildForm();
  }
}

void SecretScreen::rebuildBar() {
  const auto& texts = AppLocalizations::current();
  // Shows the stored title and not the one being typed, so the bar changes after a save and not
  // with each key.
  barTitle_->setText(model_->storedTitle().isEmpty() ? kindName(model_->kind()) : model_->storedTitle());
  if (back_) back_->setEnabled(!model_->isSaving());
  // The cast relies on buildPage(), which puts a GlyphView into barIcon_.
  static_cast<GlyphView*>(barIcon_)->setGlyph(model_->kind() == QLatin1String("note")   ? glyphs::document()
                                              : model_->kind() == QLatin1String("card") ? password_glyphs::card()
                                                                                        : glyphs::lockOutline());
  QLayout* row = barAction_->layout();
  // takeAt() hands over the layout item but not its widget, so the two are disposed of separately.
  while (QLayoutItem* item = row->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      // Deletion is deferred, since this can run inside the button's own click. Taking the parent
      // away at once keeps commitButton() from finding the old button.
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
  if (model_->isLoading() || model_->loadFailed()) return;
  if (model_->isEditing()) {
    // A new entry is never called clean, so its button says Save from the start; an existing one
    // says Done until something differs.
    const bool clean = !model_->itemId().isEmpty() && !isDirty();
    const int width = this->width();
    const bool back = engine::Route::of(this) && engine::Route::of(this)->hasActiveRouteBelow();
    // With a back button 248 is taken off: a width of 300 leaves 52, 280 leaves 32 and is raised
    // to 44, 400 leaves 152 and is cut to 128.
    const int maxWidth = std::clamp(width - (back ? 56 : 0) - 120 - 28 - 32 - 12, 44, 128);
    auto* commit =
        new CommitButton(clean ? texts.done() : texts.save(), model_->isSaving(), width < 400, maxWidth, barAction_);
    connect(commit, &QAbstractButton::clicked, this, [this] { save(); });
    row->addWidget(commit);
  } else {
    auto* edit = new FeedbackIconButton(glyphs::edit(), 22, barAction_);
    edit->setObjectName(QStringLiteral("secretEdit"));
    edit->setToolTip(model_->isSaving() ? texts.feedbackSaving() : texts.edit());
    edit->setAccessibleName(edit->toolTip());
    edit->setIconColor(P::text());
    edit->setEnabled(!model_->isSaving());
    connect(edit, &QAbstractButton::clicked, this, [this] { beginEdit(); });
    row->addWidget(edit);
  }
}

QWidget* SecretScreen::commitButton() const {
  // Finds the edit button as well as the commit button, and nothing while loading or after a
  // failed load; callers check what they got.
  return barAction_->findChild<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly);
}

// Brings the commit label and the loading, load-failure or save-failure widget up to date without
// touching the form, so the cursor and the text being typed are not disturbed.
void SecretScreen::refreshChrome() {
  const auto& texts = AppLocalizations::current();
  // The commit label follows the dirty state without rebuilding the form.
  if (model_->isEditing() && !model_->isLoading() && !model_->loadFailed()) {
    // The cast gives null for the edit button, which has no label to follow.
    if (auto* commit = dynamic_cast<CommitButton*>(commitButton())) {
      const QString label = !model_->itemId().isEmpty() && !isDirty() ? texts.done() : texts.save();
      // The button's size depends on its label, so it is replaced instead of renamed. Equal labels
      // leave it alone, and with it the focus it may have.
      if (commit->text() != label) rebuildBar();
    }
  }
  auto* column = static_cast<QVBoxLayout*>(body_->layout());
  for (const char* name : {"secretLoading", "secretLoadFailed", "secretSaveFailed"}) {
    if (QWidget* old = body_->findChild<QWidget*>(QLatin1String(name), Qt::FindDirectChildrenOnly)) {
      old->hide();
      old->deleteLater();
      // The old widget lives on until the event loop deletes it; without its name a further call
      // cannot find it in place of the new one.
      old->setObjectName(QString());
    }
  }
  // After a failed save the form stays visible under the card, so the user's changes can still be
  // seen and edited.
  scroll_->setVisible(!model_->isLoading() && !model_->loadFailed());
  // At most one of the three widgets is shown. Loading is tested first, so a retry puts the
  // spinner in place of the failure card.
  if (model_->isLoading()) {
    auto* holder = new QWidget(body_);
    holder->setObjectName(QStringLiteral("secretLoading"));
    auto* centre = new QVBoxLayout(holder);
    auto* spinner = new CircularSpinner(36, 4, holder);
    spinner->setAccessibleName(texts.loading());
    centre->addStretch(1);
    centre->addWidget(spinner, 0, Qt::AlignCenter);
    centre->addStretch(1);
    // With the form hidden, the stretch of 1 gives the holder the full height, which centres the
    // spinner.
    column->insertWidget(0, holder, 1);
  } else if (model_->loadFailed()) {
    auto* holder = new QWidget(body_);
    holder->setObjectName(QStringLiteral("secretLoadFailed"));
    auto* centre = new QVBoxLayout(holder);
    centre->setContentsMargins(16, 16, 16, 16);
    auto* card = new VaultFeedbackCard(
        {.message = model_->loadDamaged() ? texts.itemDamagedInVault() : texts.feedbackLoadFailed(),
         .actionLabel = texts.retry(),
         .onAction = [this] { retryLoad(); }},
        holder);
    card->setMaximumWidth(460);
    centre->addStretch(1);
    centre->addWidget(card, 0, Qt::AlignCenter);
    centre->addStretch(1);
    column->insertWidget(0, holder, 1);
  } else if (model_->saveFailed()) {
    // The card has a scroll area of its own, so a long message in a low window can be scrolled and
    // does not push the form away.
    auto* area = new QScrollArea(body_);
    area->setObjectName(QStringLiteral("secretSaveFailed"));
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    auto* card =
        new VaultFeedbackCard({.message = texts.feedbackSaveFailed(), .actionLabel = texts.retry(), .onAction = [this] {
                                 // The click may come after the failure has been cleared, for
                                 // example when the user has put the old text back; there is then
                                 // nothing to retry.
                                 if (model_->saveFailed()) save();
                               }});
    card->setMaximumWidth(720);
    area->setWidget(card);
    // At most half the body: 300 of 600. A body 120 high would give 60, so the floor of 80
    // applies.
    area->setMaximumHeight(std::max(80, body_->height() / 2));
    area->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    // Inserted without stretch, so the remaining height goes to the form below.
    column->insertWidget(0, area);
  }
}

}  // namespace orlimar
