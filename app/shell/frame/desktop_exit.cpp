/*
 * Decides whether the application may quit while editors hold unsaved work. Editors register as
 * participants in one process-wide list. A quit request goes to the current guard, whose prepare()
 * coroutine waits for running saves and saves existing items behind a progress dialog, then asks
 * about new items with a card, and finally checks that nothing changed since the question.
 * Requests made during a decision share its future. A Decision object, shared with the callbacks
 * and the saving coroutine, tells them when to stop. An agreed exit sets a flag before quitting,
 * so that windows can let themselves be closed.
 */
#include "shell/frame/desktop_exit.h"

#include "shell/dialogs/dialog_card.h"

#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "engine/channels/method_channel.h"
#include "shell/frame/host_window_channels.h"
#include "engine/ui/navigator.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "shell/feedback/app_busy.h"
#include "shell/frame/frame_widgets.h"
#include "shell/frame/root_view.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScopeGuard>
#include <QSessionManager>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

namespace orlimar {

using engine::Route;

namespace {

// ---- Participants ------------------------------------------------------------------------

std::vector<std::shared_ptr<DesktopExitParticipant>>& participantList() {
  static std::vector<std::shared_ptr<DesktopExitParticipant>> list;
  return list;
}

bool anyParticipant(bool (DesktopExitParticipant::*test)() const) {
  const auto list = participantList();
  return std::any_of(list.begin(), list.end(), [test](const auto& p) { return ((*p).*test)(); });
}

// ---- Window menu channel -------------------------------------------------------------------

engine::MethodChannel& windowMenuChannel() {
  // Never destroyed: calls may still be in flight when the application ends.
  static auto* channel = new engine::MethodChannel(window_menu_channel::name.toString());
  return *channel;
}

// Calls a window-menu method; a missing handler, an error and the time-out
// are all ignored.
void callWindowMenu(const QString& method, engine::Value argument = {}) {
  try {
    auto reply = engine::withTimeout(windowMenuChannel().invokeMethod(method, std::move(argument)),
                                     DesktopExitGuard::kChannelTimeout);
    reply.then(nullptr, [](const engine::Future<engine::Value>&) {});
  } catch (...) {
    // The menu items only mirror the exit state: a failed call leaves them as they were.
  }
}

// ---- Exit UI -----------------------------------------------------------------------------------

// The question: a card with the warning icon, the title, the message and
// Keep editing / Discard.
class DiscardCard final : public FrameCard {
 public:
  DiscardCard() : FrameCard(360) {
    setObjectName(QStringLiteral("discardChangesCard"));
    const AppLocalizations& texts = AppLocalizations::current();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 28, 24, 20);
    layout->setSpacing(0);

    auto* icon = new IconChip(this);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addSpacing(16);

    auto* title = new QLabel(texts.discardChangesTitle(), this);
    title->setFont(textStyle(TextRole::titleMedium).font);
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    layout->addWidget(title);
    layout->addSpacing(8);

    auto* message = new QLabel(texts.discardChangesMsg(), this);
    message->setFont(baseFont(14));
    message->setAlignment(Qt::AlignHCenter);
    message->setWordWrap(true);
    message->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(message);
    layout->addSpacing(24);

    // Side by side while both labels fit, else stacked (long translations).
    auto* actions = new VaultDialogActions(texts.keepEditing(), texts.discard(), QColor::fromRgba(0xFFCB3A3A), this);
    auto* keep = actions->cancelButton();
    keep->setObjectName(QStringLiteral("keepEditing"));
    actions->confirmButton()->setObjectName(QStringLiteral("discard"));
    actions->setCancelAction([this] { answer(false); });
    actions->setConfirmAction([this] { answer(true); });
    layout->addWidget(actions);
    // Focus given to the card lands on Keep editing, the choice that loses nothing.
    setFocusProxy(keep);
  }

 private:
  class IconChip final : public QWidget {
   public:
    explicit IconChip(QWidget* parent) : QWidget(parent) { setFixedSize(44, 44); }

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      const QColor tint = P::danger();
      QColor chip = tint;
      chip.setAlphaF(0.14);
      painter.setPen(Qt::NoPen);
      painter.setBrush(chip);
      painter.drawRoundedRect(QRectF(rect()), 14, 14);
      glyphs::warning().paint(painter, QRectF(rect()).adjusted(11, 11, -11, -11), tint);
    }
  };

  // Pops with the answer as the route's result. The isCurrent() test makes a click do nothing once
  // the route is no longer on top.
  void answer(bool discard) {
    Route* route = Route::of(this);
    if (route && route->isCurrent()) route->navigator()->pop(discard);
  }
};

// Asks whether to discard the changes of new editors: true for Discard,
// false for Keep editing, none when dismissed. Calls onRoute with the
// dialog's route once it is pushed.
engine::Future<std::optional<bool>> confirmDiscard(QWidget* context, std::function<void(Route*)> onRoute) {
  VaultDialogPresentation presentation;
  presentation.onRoute = std::move(onRoute);
  return engine::typedResult<bool>(presentVaultDialog(context, new DiscardCard, presentation));
}

// ---- Saving --------------------------------------------------------------------------------

using Current = std::function<bool()>;

// Waits for every save in flight; false when one fails or the decision ends.
QCoro::Task<bool> settle(Current current) {
  // Loops because another save may be tracked during the wait. With A and B in flight and C
  // started meanwhile, the first pass awaits A and B, and the second finds C.
  while (current()) {
    std::vector<engine::Future<bool>> pending;
    for (const auto& p : DesktopExitParticipant::participants()) {
      if (!p->pendingSave()) continue;
      // A save that has ended is only waiting for its record to be cleared
      // (a queued call): waiting on it again would spin without ever letting
      // that call run.
      const engine::Future<bool>& save = *p->pendingSave();
      if (!save.isFinished()) {
        pending.push_back(save);
      } else if (!save.result()) {
        co_return false;
      }
    }
    if (pending.empty()) co_return true;
    const auto all = engine::whenAll(std::move(pending));
    const std::vector<bool> results = co_await all;
    if (std::find(results.begin(), results.end(), false) != results.end()) co_return false;
  }
  co_return false;
}

// Saves every editor that can be saved without asking, one after another.
QCoro::Task<bool> saveAll(Current current) {
  // Comes before any new save: one already in flight may leave its editor clean, and a failed one
  // ends the run before anything else is written.
  if (!co_await settle(current)) co_return false;
  for (const auto& p : DesktopExitParticipant::participants()) {
    if (!current()) co_return false;
    // New items are left for the question in prepare(). Dirtiness is read at this editor's turn,
    // since earlier waits may have changed it.
    if (!p->isActive() || !p->isDirty() || p->isNew()) continue;
    bool saved = false;
    try {
      const auto save = p->saveSilently();
      saved = co_await save;
    } catch (...) {
      saved = false;
    }
    if (!saved) co_return false;
    if (!co_await settle(current) || !current()) co_return false;
    // Still dirty after a successful save means the content changed meanwhile. The run gives up
    // instead of saving again, so steady typing can't keep it going.
    if (p->isActive() && p->isDirty()) co_return false;
  }
  co_return current();
}

// Set once the guard has agreed: from then on every window may close.
bool& exitAgreed() {
  static bool agreed = false;
  return agreed;
}

// The guard built last is the current one; a destructor clears the entry just when it still names
// that guard.
DesktopExitGuard*& currentGuard() {
  static DesktopExitGuard* guard = nullptr;
  return guard;
}

}  // namespace

// ---- DesktopExitParticipant ------------------------------------------------------------------

std::shared_ptr<DesktopExitParticipant> DesktopExitParticipant::create(Editor editor) {
  return std::shared_ptr<DesktopExitParticipant>(new DesktopExitParticipant(std::move(editor)));
}

void DesktopExitParticipant::registerParticipant() {
  auto& list = participantList();
  auto self = shared_from_this();
  if (std::find(list.begin(), list.end(), self) == list.end()) list.push_back(std::move(self));
}

// Keeps just the newest save. If save 2 is tracked while save 1 runs, the end of save 1 finds a
// different future in pendingSave_ and leaves the record for save 2.
void DesktopExitParticipant::track(engine::Future<bool> save) {
  auto mapped = save.then(nullptr, [](const engine::Future<bool>& f) {
    try {
      return f.result();
    } catch (...) {
      // A save that failed counts as not saved.
      return false;
    }
  });
  pendingSave_ = mapped;
  std::weak_ptr<DesktopExitParticipant> weak = weak_from_this();
  mapped.then(nullptr, [weak, mapped] {
    auto self = weak.lock();
    if (!self) return;
    if (self->pendingSave_ && *self->pendingSave_ == mapped) self->pendingSave_.reset();
    // Completes a dispose() that came while the save was running; self keeps the object alive if
    // the list held the last other reference.
    self->leaveIfDone();
  });
}

void DesktopExitParticipant::dispose() {
  // Switched off first: isDirty() then returns false without calling into the closed editor, and
  // leaveIfDone() would return early while active_ is true.
  active_ = false;
  leaveIfDone();
}

void DesktopExitParticipant::leaveIfDone() {
  if (active_ || pendingSave_) return;
  // May drop the last reference to this object, so nothing that touches a member may follow.
  std::erase_if(participantList(), [this](const auto& p) { return p.get() == this; });
}

// Tests active_ before the callback, since the editor behind it may be gone after dispose(). A
// missing callback counts as clean.
bool DesktopExitParticipant::isDirty() const { return active_ && editor_.isDirty && editor_.isDirty(); }

// Doesn't look at active_, so callers test isDirty() first to avoid reaching a closed editor.
bool DesktopExitParticipant::isNew() const { return editor_.isNew && editor_.isNew(); }

bool DesktopExitParticipant::needsSaving() const { return pendingSave_.has_value() || (isDirty() && !isNew()); }

// Hands out a copy, so a coroutine can wait in the middle of a loop while editors come and go. The
// copy also keeps its participants alive.
std::vector<std::shared_ptr<DesktopExitParticipant>> DesktopExitParticipant::participants() {
  return participantList();
}

// ---- VaultProgressDialog ---------------------------------------------------------------------

VaultProgressDialog::VaultProgressDialog(const QString& message, std::optional<QString> cancelLabel,
                                         std::function<void()> onCancel, QWidget* parent)
    : QWidget(parent), message_(message), onCancel_(std::move(onCancel)) {
  setObjectName(QStringLiteral("vaultProgressDialog"));
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::StrongFocus);
  setFixedWidth(360);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new FrameCard(360, this);
  outer->addWidget(card);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(24, 28, 24, 20);
  layout->setSpacing(0);

  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  auto* spinner = new CircularSpinner(20, 2, card);
  spinner->setAccessibleName(message);
  row->addWidget(spinner, 0, Qt::AlignVCenter);
  auto* text = new QLabel(message, card);
  text->setObjectName(QStringLiteral("progressMessage"));
  text->setFont(baseFont(14, 500));
  text->setWordWrap(true);
  row->addWidget(text, 1);
  layout->addLayout(row);

  if (cancelLabel && onCancel_) {
    layout->addSpacing(16);
    auto* cancel = new FrameButton(*cancelLabel, FrameButton::Kind::ghost, card);
    cancel->setObjectName(QStringLiteral("progressCancel"));
    connect(cancel, &QAbstractButton::clicked, this, [this] {
      if (onCancel_) onCancel_();
    });
    layout->addWidget(cancel, 0, Qt::AlignRight);
  }
}

QSize VaultProgressDialog::sizeHint() const { return QSize(360, layout()->sizeHint().height()); }

void VaultProgressDialog::keyPressEvent(QKeyEvent* event) {
  // The cancel key is accepted even without a callback, so it doesn't travel on to a parent
  // widget. Auto-repeat is swallowed, so a held key calls onCancel_ once.
  if (engine::isCancelKey(*event)) {
    event->accept();
    if (!event->isAutoRepeat() && onCancel_) onCancel_();
    return;
  }
  QWidget::keyPressEvent(event);
}

// ---- DesktopExitGuard --------------------------------------------------------------------------

struct DesktopExitGuard::Decision {
  // Set when prepare() ends, by whatever way, so a saveAll() still running stops at its next
  // check.
  bool finished = false;
  bool cancelled = false;
  engine::Promise<bool> cancelSignal;

  // The flag goes up before the signal, so code woken by the signal already sees the decision as
  // cancelled. A second call returns early and doesn't signal again.
  void cancel() {
    if (cancelled) return;
    cancelled = true;
    cancelSignal.setValue(false);
  }
};

DesktopExitGuard::DesktopExitGuard(QWidget* child, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("desktopExitGuard"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (child) layout->addWidget(child);
  currentGuard() = this;

  auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  quit->setObjectName(QStringLiteral("quitShortcut"));
  quit->setContext(Qt::WindowShortcut);
  quit->setAutoRepeat(false);
  connect(quit, &QShortcut::activated, this, [] { requestApplicationExit(); });

  // The end of the desktop session: unsaved work holds it back and goes
  // through the same decision.
  if (qGuiApp) {
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, [](QSessionManager& manager) {
      // Both tests are needed: needsSaving() misses dirty new items, and isDirty() misses a clean
      // or closed editor whose save is still running. With neither, the session end goes ahead.
      if (!anyParticipant(&DesktopExitParticipant::needsSaving) && !anyParticipant(&DesktopExitParticipant::isDirty))
        return;
      // Holds the session end back at once, because the decision can come long after this handler
      // has returned. If the guard agrees later, the application quits by itself.
      manager.cancel();
      requestApplicationExit();
    });
  }

  sendMenuLabels();
  if (auto* scope = LocaleScope::instance()) connect(scope, &LocaleScope::changed, this, [this] { sendMenuLabels(); });
}

DesktopExitGuard::~DesktopExitGuard() {
  if (currentGuard() == this) currentGuard() = nullptr;
  // Wakes a prepare() that is waiting for the saving. Its QPointer to the guard may still be set
  // at this point, so the cancelled flag is what makes current() false.
  if (decision_) decision_->cancel();
  if (QPointer<Route> route = guardRoute_) {
    // Queued on the application, since this object won't exist when it runs. The lambda holds its
    // own QPointer, which turns null if the route dies earlier.
    QMetaObject::invokeMethod(
        qApp, [route] { removeSourceDialog(route); }, Qt::QueuedConnection);
  }
}

DesktopExitGuard* DesktopExitGuard::current() { return currentGuard(); }

void DesktopExitGuard::sendMenuLabels() {
  if (!LocaleScope::instance()) return;
  const AppLocalizations& texts = AppLocalizations::current();
  callWindowMenu(window_menu_channel::method::labels.toString(),
                 engine::Value::map({{window_menu_channel::key::file, texts.desktopFileMenu()},
                                     {window_menu_channel::key::close, texts.desktopCloseWindow()}}));
}

engine::Future<bool> DesktopExitGuard::requestExit() {
  // A finished decision can still sit in pending_ until the callback below has run; the test keeps
  // a new request from joining that old answer.
  if (pending_ && !pending_->isFinished()) return *pending_;
  auto decision = engine::toFuture(prepare());
  pending_ = decision;
  decision.then(this, [this, decision] {
    // By now a newer request may have replaced the record, which must then stay.
    if (pending_ && *pending_ == decision) pending_.reset();
  });
  return decision;
}

QCoro::Task<bool> DesktopExitGuard::prepare() {
  if (DesktopExitParticipant::participants().empty()) co_return true;
  // The guard and the navigator can both be destroyed during a co_await, so after a wait they are
  // tested through these pointers before use.
  const QPointer<DesktopExitGuard> self(this);
  const QPointer<engine::Navigator> navigator(appNavigator());
  // Without a navigator nobody can be asked, so the exit is refused.
  if (!navigator) co_return false;

  auto decision = std::make_shared<Decision>();
  decision_ = decision;
  const Current current = [self, navigator, decision] {
    return self && navigator && !decision->finished && !decision->cancelled;
  };
  // Runs on each way out, also when an exception leaves the coroutine. finished is set even if the
  // guard is gone, which ends a saveAll() that outlived its time-out.
  const auto finish = qScopeGuard([self, decision] {
    decision->finished = true;
    if (!self) return;
    if (self->guardRoute_) removeSourceDialog(self->guardRoute_);
    self->guardRoute_ = nullptr;
    if (self->decision_ == decision) self->decision_.reset();
  });

  if (anyParticipant(&DesktopExitParticipant::needsSaving) || anyParticipant(&DesktopExitParticipant::isDirty))
    callWindowMenu(window_menu_channel::method::show.toString());
  if (!current()) co_return false;

  const AppLocalizations& texts = AppLocalizations::current();
  if (anyParticipant(&DesktopExitParticipant::needsSaving)) {
    auto progress = std::make_shared<QPointer<Route>>();
    VaultDialogPresentation presentation;
    presentation.barrierDismissible = false;
    presentation.onRoute = [self, progress](Route* route) {
      *progress = route;
      // Only the guard closes it: pops are refused.
      route->addPopGuard([] { return engine::makeReadyFuture(false); });
      if (self) self->guardRoute_ = route;
    };
    auto* dialog = new VaultProgressDialog(texts.feedbackSaving(), texts.cancel(), [decision] { decision->cancel(); });
    (void)presentVaultDialog(navigator, dialog, presentation);
    // Puts the focus on the dialog so that its keyPressEvent() gets the cancel key.
    if (*progress) {
      dialog->setFocus();
    }

    // The saving against the cancel signal: the first answer counts.
    engine::Promise<bool> outcome;
    // The 15 seconds cover the whole run, not a single save: three saves of 6 seconds need 18 and
    // count as failed.
    const auto saving = engine::withTimeout(engine::toFuture(saveAll(current)),
                                            std::chrono::duration_cast<std::chrono::milliseconds>(kSaveTimeout));
    saving.then(nullptr, [outcome](const engine::Future<bool>& f) mutable {
      bool ok = false;
      try {
        ok = f.result();
      } catch (...) {
        // A save that failed counts as not saved.
      }
      outcome.setValue(ok);
    });
    // Cancel needn't wait for a slow save: this gives the outcome at once, while saveAll() stops
    // later at a current() check.
    decision->cancelSignal.future().then(nullptr, [outcome]() mutable { outcome.setValue(false); });
    bool saved = false;
    try {
      const auto answer = outcome.future();
      saved = co_await answer;
    } catch (...) {
      saved = false;
    }

    if (QPointer<Route> route = *progress) {
      // The future is fetched before the removal, so the wait doesn't depend on the route
      // afterwards. The progress dialog is thus gone before a snack or the question appears.
      const auto done = route->completed();
      removeSourceDialog(route);
      co_await done;
    }
    if (self && self->guardRoute_ == *progress) self->guardRoute_ = nullptr;
    // Tested before saved, so a cancel, which also yields false, ends without the failure snack.
    if (!current()) co_return false;
    if (!saved) {
      showNeutralSnack(navigator, texts.desktopExitSaveFailed());
      co_return false;
    }
  }

  if (!self || decision->cancelled) co_return false;
  // An edit or a save may have begun while the dialog closed. The exit is refused rather than
  // saving a second time.
  if (anyParticipant(&DesktopExitParticipant::needsSaving)) co_return false;

  // The new items that could not be saved: what the user agrees to discard.
  std::vector<std::pair<std::shared_ptr<DesktopExitParticipant>, DesktopExitParticipant::Snapshot>> snapshots;
  for (const auto& p : DesktopExitParticipant::participants()) {
    if (p->isDirty()) snapshots.emplace_back(p, p->snapshot());
  }
  // needsSaving() was false for all participants, so whatever is dirty here is new. If nothing is,
  // the exit goes ahead without a question.
  if (snapshots.empty()) co_return true;

  auto question = std::make_shared<QPointer<Route>>();
  const auto asked = confirmDiscard(navigator, [self, question](Route* route) {
    *question = route;
    if (self) self->guardRoute_ = route;
  });
  std::optional<bool> answer;
  try {
    answer = co_await asked;
  } catch (...) {
    // No answer counts as no: the exit does not go ahead.
    answer.reset();
  }
  if (QPointer<Route> route = *question) {
    const auto done = route->completed();
    co_await done;
  }
  if (self && self->guardRoute_ == *question) self->guardRoute_ = nullptr;
  // Comparing the optional with true treats a dismissed question like Keep editing.
  if (answer != true || !current()) co_return false;

  // The consent covers the content at the time of the question. A running save, a dirty existing
  // item, an editor without a snapshot or a changed text refuses the exit; an editor that has
  // become clean is passed over. Text that went from "draft" to "draft, edited" fails matches().
  for (const auto& p : DesktopExitParticipant::participants()) {
    if (p->pendingSave()) co_return false;
    if (!p->isDirty()) continue;
    if (!p->isNew()) co_return false;
    const auto it = std::find_if(snapshots.begin(), snapshots.end(), [&](const auto& s) { return s.first == p; });
    if (it == snapshots.end() || !p->matches(it->second)) co_return false;
  }
  co_return true;
}

engine::Future<bool> applicationMayExit() {
  if (DesktopExitGuard* guard = DesktopExitGuard::current()) return guard->requestExit();
  return engine::makeReadyFuture(true);
}

void requestApplicationExit() {
  applicationMayExit().then(nullptr, [](const engine::Future<bool>& decision) {
    bool exit = false;
    try {
      // A failed decision leaves exit at false: the error is reported and the application stays
      // open.
      exit = decision.result();
    } catch (...) {
      engine::reportFailure(QStringLiteral("exit decision"), std::current_exception());
    }
    if (!exit) return;
    // Set before quit(), which closes the windows: one that asks applicationExitAgreed() must
    // already get true.
    exitAgreed() = true;
    QCoreApplication::quit();
  });
}

bool applicationExitAgreed() { return exitAgreed(); }

}  // namespace orlimar
