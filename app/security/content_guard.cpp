/*
 * Keeps vault content behind a cover until a check has found that its item may be shown. Each
 * validate() starts a new generation: it withdraws the old permission, cancels presses, saves the
 * focus, covers the content if needed and spawns check(). The answer uncovers the content, offers
 * a retry or closes the page, and late callbacks compare their generation before they act.
 * VaultContentAccess passes the decision on to waiting code, while VaultSourceAccess is a separate
 * permission that a privacy lock ends for good.
 */
#include "security/content_guard.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

#include "engine/async/frame_scheduler.h"
#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "l10n/app_localizations.h"
#include "security/app_lifecycle.h"
#include "security/hidden_items.h"
#include "session/session_flags.h"
#include "security/vault_privacy_changes.h"
#include "shell/feedback/action_feedback.h"
#include "shell/dialogs/document_scaffold.h"
#include "shell/kit/theme.h"
#include "shell/feedback/vault_source.h"
#include "vault/bridge/native_handles.h"

namespace orlimar {

// ---- Access handle -------------------------------------------------------------------------------

VaultContentAccess::~VaultContentAccess() { finishPending(false); }

// A known decision, or a missing guard, answers at once. Otherwise all callers share one promise,
// which allow, deny, detach or the destructor settles.
engine::Future<bool> VaultContentAccess::waitUntilAllowed() {
  if (!guard_ || denied_) return engine::makeReadyFuture(false);
  if (allowed_) return engine::makeReadyFuture(true);
  if (!pending_) pending_ = engine::Promise<bool>();
  return pending_->future();
}

void VaultContentAccess::attach(VaultContentGuard* guard) {
  // Must be set before invalidate(), which ignores a guard that is not the attached one.
  guard_ = guard;
  invalidate(guard);
}

void VaultContentAccess::detach(VaultContentGuard* guard) {
  // A handle that has moved to another guard ignores the late detach of its former one, so the new
  // guard's state survives.
  if (guard_ != guard) return;
  finishPending(false);
  invalidate(guard);
  guard_ = nullptr;
}

void VaultContentAccess::allow(VaultContentGuard* guard) {
  if (guard_ != guard) return;
  allowed_ = true;
  finishPending(true);
}

void VaultContentAccess::deny(VaultContentGuard* guard) {
  if (guard_ != guard) return;
  allowed_ = false;
  // Stays set until the next invalidate(), so later callers get false at once instead of waiting.
  denied_ = true;
  finishPending(false);
}

// Leaves a pending promise open on purpose: code that waits through a second validation gets the
// answer of that one.
void VaultContentAccess::invalidate(VaultContentGuard* guard) {
  if (guard_ != guard) return;
  allowed_ = false;
  denied_ = false;
  ++generation_;
}

void VaultContentAccess::finishPending(bool value) {
  // The slot is emptied before the value is set, so a listener that runs at once and waits again
  // gets a new promise and not the settled one.
  if (auto pending = std::exchange(pending_, std::nullopt)) pending->setValue(value);
}

// ---- Guard ---------------------------------------------------------------------------------------

namespace {

// Qt sends a double-click event in place of the second press, so both must count as presses.
bool isPress(QEvent::Type type) { return type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick; }

// The opaque panel that replaces the cover when the check itself failed.
class RetryPanel final : public QWidget {
 public:
  RetryPanel(QWidget* context, std::function<void()> onRetry, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("vaultContentRetry"));
    // Promises Qt that paintEvent fills the whole rectangle; without the fill below, old pixels
    // could show through.
    setAttribute(Qt::WA_OpaquePaintEvent);
    const AppLocalizations& t = AppLocalizations::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 8, 16, 16);
    // The panel lies over the page, so it takes along a dismiss button of its own when the context
    // yields one.
    if (VaultRouteDismissButton* dismiss = vaultRouteDismissButton(context)) {
      dismiss->setParent(this);
      column->addWidget(dismiss, 0, Qt::AlignLeading | Qt::AlignTop);
    }
    column->addStretch(1);
    card_ = new VaultFeedbackCard({.message = t.feedbackAccessCheckFailed(),
                                   .actionLabel = t.retry(),
                                   .onAction = std::move(onRetry),
                                   .tone = VaultFeedbackTone::error},
                                  this);
    card_->setMaximumWidth(VaultContentGuard::kRetryCardMaxWidth);
    column->addWidget(card_, 0, Qt::AlignHCenter);
    column->addStretch(1);
  }

  VaultFeedbackCard* card() const { return card_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), P::ink());
  }

 private:
  VaultFeedbackCard* card_ = nullptr;
};

// The access handle is often a sibling of the guard, and siblings are deleted
// in the order they were made: the guard's slot forgets a handle gone first.
void forgetWhenDestroyed(VaultContentAccess* access, QObject* guard, VaultContentAccess*& slot) {
  if (!access) return;
  // `slot` refers to the guard's own member, which may hold another handle by the time this one
  // dies; the comparison keeps that newer one. With the guard as context object the connection
  // ends when the guard does.
  QObject::connect(access, &QObject::destroyed, guard, [&slot](QObject* gone) {
    if (slot == gone) slot = nullptr;
  });
}

}  // namespace

// Neither builds content nor starts a check; both wait for the first showEvent. The filter is
// installed on the application because the presses go to widgets inside the content, not to the
// guard.
VaultContentGuard::VaultContentGuard(std::shared_ptr<AppVault> vault, std::function<QWidget*()> content,
                                     VaultContentGuardOptions options, QWidget* parent)
    : QWidget(parent), vault_(std::move(vault)), build_(std::move(content)), options_(std::move(options)) {
  setObjectName(QStringLiteral("vaultContentGuard"));
  host_ = new QWidget(this);
  host_->setObjectName(QStringLiteral("vaultContentHost"));
  host_->setFocusPolicy(Qt::NoFocus);
  if (options_.access) options_.access->attach(this);
  forgetWhenDestroyed(options_.access, this, options_.access);
  lifecycleSub_ = AppLifecycle::instance().state().listen([this](const auto&) { lifecycleChanged(); });
  privacySub_ = VaultPrivacyChanges::revision().listen([this](const qint64&) {
    // The revision is shared by all vaults, so a change in another one is ignored, as is one that
    // comes before the first show.
    if (initialised_ && VaultPrivacyChanges::lastVaultIs(vault_.get())) validate();
  });
  qApp->installEventFilter(this);
}

VaultContentGuard::~VaultContentGuard() {
  // Comes first so that waiting code is answered with false and the handle no longer points at
  // this guard.
  if (options_.access) options_.access->detach(this);
  cancelPointers();
  ++generation_;
  privacySub_.cancel();
  lifecycleSub_.cancel();
  focused_ = nullptr;
  selection_.reset();
}

void VaultContentGuard::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Showing the guard again does not repeat the check; after this, validate() runs only on a
  // change or a retry.
  if (initialised_) return;
  initialised_ = true;
  validate();
}

// The comparisons need both the old and the new options, so they all come before the moves at the
// end.
void VaultContentGuard::reconfigure(std::shared_ptr<AppVault> vault, VaultContentGuardOptions options) {
  const bool sameVault = vault == vault_;
  const bool sameItem = options.itemId == options_.itemId;
  if (options.access != options_.access) {
    if (options_.access) options_.access->detach(this);
    if (options.access) options.access->attach(this);
    // Passes the member, not the argument: it receives the new handle in the assignment below,
    // while its address stays the same.
    forgetWhenDestroyed(options.access, this, options_.access);
  } else if (options.access && (!sameItem || !sameVault)) {
    // Same handle but another item or vault: detaching answers the waiters of the old item with
    // false, and attaching starts afresh.
    options.access->detach(this);
    options.access->attach(this);
  }
  // Builders are compared only by presence because std::function has no equality. A different
  // builder is stored but does not cause a new check by itself.
  const bool unchanged = sameVault && sameItem && options.hiddenMode == options_.hiddenMode &&
                         bool(options.detailsBuilder) == bool(options_.detailsBuilder) &&
                         options.access == options_.access && options.managesFocus == options_.managesFocus;
  vault_ = std::move(vault);
  options_ = std::move(options);
  if (initialised_ && !unchanged) validate();
}

// The order matters: permission is withdrawn before anything else changes, and the focus is saved
// before rebuild() can delete the focused editor.
void VaultContentGuard::validate() {
  if (options_.access) options_.access->invalidate(this);
  cancelPointers();
  captureFocus();
  const quint64 g = ++generation_;
  retry_ = false;
  checkedItem_.reset();

  const std::shared_ptr<HiddenScope> scope = HiddenScope::of(this);
  const bool granted = scope && scope->canAccess();
  // A details builder needs the fetched item, so it starts covered even when access is granted.
  // Without one, only an item id without hidden access is covered; an empty id shows the content
  // at once.
  covered_ = options_.detailsBuilder ? true : (!options_.itemId.isEmpty() && !granted);
  rebuild();

  if (covered_) {
    // Without hidden access the mode is 0, whatever the options ask for.
    engine::spawn(this, check(g, options_.itemId, granted ? options_.hiddenMode : std::uint8_t(0)),
                  QStringLiteral("contentGuard.check"));
    return;
  }
  if (options_.access) options_.access->allow(this);
  if (!options_.itemId.isEmpty()) notifyVisible(g, options_.itemId);
}

QCoro::Task<> VaultContentGuard::check(quint64 g, QString itemId, std::uint8_t mode) {
  const QPointer<VaultContentGuard> self(this);
  // Holds the vault for the whole wait, as reconfigure() may replace vault_ meanwhile.
  const std::shared_ptr<AppVault> vault = vault_;
  // Stays empty when the query failed, while an empty list means that the item is not visible. The
  // first leads to a retry, the second closes the page.
  std::optional<std::vector<VaultItem>> items;
  if (vault && !itemId.isEmpty()) {
    try {
      const std::vector<QString> ids(1, itemId);
      items = co_await vault->getManyVisible(ids, mode);
    } catch (...) {
      items.reset();
    }
  } else {
    items.emplace();  // nothing to ask about: nothing is visible
  }
  // Everything may have changed during the wait. `self` is tested first because the members may be
  // gone with the guard.
  if (!self || generation_ != g || options_.itemId != itemId) co_return;

  if (!items) {
    retry_ = true;
    rebuild();
    co_return;
  }
  const VaultItem* found = nullptr;
  for (const VaultItem& item : *items) {
    // Without hidden access a hidden item never counts as visible.
    if (item.id == itemId && (mode != 0 || !itemIsHidden(item))) {
      found = &item;
      break;
    }
  }
  if (found) {
    if (options_.detailsBuilder) {
      // Copied, since the list ends with this coroutine, and set before rebuild(), which hands it
      // to the details builder.
      checkedItem_ = *found;
      checkedMode_ = mode;
    }
    covered_ = false;
    rebuild();
    // Permission follows the rebuild, so waiting code continues when the content is already
    // uncovered.
    if (options_.access) options_.access->allow(this);
    notifyVisible(g, itemId);
    co_return;
  }

  // Gone from view: the page closes; the cover stays up until it has.
  if (options_.access) options_.access->deny(this);
  engine::Route* route = engine::Route::of(this);
  // The first route is never removed; there the cover simply stays up.
  if (route && route->isActive() && !route->isFirst()) {
    if (engine::Navigator* navigator = route->navigator()) navigator->removeRoute(route);
  }
}

void VaultContentGuard::rebuild() {
  // With keepMounted the view exists even under the cover, though a details builder still has to
  // wait for a checked item.
  const bool wantContent = !covered_ || options_.keepMounted;
  // Content from an earlier generation is thrown away unless it is to stay mounted; the test below
  // then finds the pointer null and builds anew.
  if (content_ && !options_.keepMounted && contentGeneration_ != generation_) delete content_.data();
  if (wantContent && !content_) {
    QWidget* view = nullptr;
    if (options_.detailsBuilder) {
      if (checkedItem_) view = options_.detailsBuilder(checkedMode_, *checkedItem_);
    } else if (build_) {
      view = build_();
    }
    if (view) {
      view->setParent(host_);
      content_ = view;
      contentGeneration_ = generation_;
    }
  } else if (!wantContent && content_) {
    delete content_.data();
  }
  // Mounted content is hidden as well as covered, so the keyboard cannot reach it either.
  if (content_) content_->setVisible(!covered_);

  const bool showCover = covered_ && !retry_;
  const bool showRetry = covered_ && retry_;
  if (showCover && !cover_) cover_ = makeHiddenCover(this);
  if (!showCover && cover_) delete cover_.data();
  // The panel's button is tied to one generation. If a retry fails again, say in generation 6
  // after 5, the old panel would ignore clicks and must be replaced.
  if (retryPanel_ && (!showRetry || retryPanel_->property("orlimar.generation").toULongLong() != generation_))
    delete retryPanel_.data();
  if (showRetry && !retryPanel_) {
    const quint64 g = generation_;
    retryPanel_ = new RetryPanel(
        this,
        [self = QPointer<VaultContentGuard>(this), g] {
          if (!self || !self->retry_ || self->generation_ != g || !vaultSourceIsCurrent(self)) return;
          self->validate();
        },
        this);
    retryPanel_->setProperty("orlimar.generation", QVariant::fromValue<qulonglong>(g));
  }
  place();
  // A child added to a parent that is already visible stays hidden until it is shown explicitly.
  if (cover_) cover_->show();
  if (retryPanel_) retryPanel_->show();
}

// Raising the cover and the panel after placing the host keeps them above the content, including a
// view that rebuild() has just added.
void VaultContentGuard::place() {
  host_->setGeometry(rect());
  if (content_) content_->setGeometry(host_->rect());
  if (cover_) {
    cover_->setGeometry(rect());
    cover_->raise();
  }
  if (retryPanel_) {
    retryPanel_->setGeometry(rect());
    retryPanel_->raise();
  }
}

void VaultContentGuard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void VaultContentGuard::notifyVisible(quint64 g, const QString& itemId) {
  if (!options_.onVisible && !options_.managesFocus) return;
  // Runs after the next frame, so the conditions are tested again: a new validation in between
  // makes this call void.
  engine::FrameScheduler::instance().addPostFrameCallback([self = QPointer<VaultContentGuard>(this), g, itemId] {
    if (!self || self->covered_ || self->generation_ != g || self->options_.itemId != itemId) return;
    const std::optional<AppLifecycleState> state = AppLifecycle::instance().state().value();
    if (self->options_.managesFocus && vaultSourceIsCurrent(self) && state && *state != AppLifecycleState::resumed) {
      // Focus is not moved while the application is in the background; lifecycleChanged() picks
      // the number up on resume.
      self->deferredVisible_ = g;  // runs on resume
      return;
    }
    self->restoreFocus();
    if (self->options_.onVisible) self->options_.onVisible(itemId);
  });
  engine::FrameScheduler::instance().requestFrame();
}

void VaultContentGuard::lifecycleChanged() {
  const std::optional<AppLifecycleState> state = AppLifecycle::instance().state().value();
  // An unknown state counts as not resumed and cancels the presses too.
  if (state != AppLifecycleState::resumed) {
    cancelPointers();
    return;
  }
  // Taken out of the slot, so one resume uses it once. A deferred 7 is dropped if a validation has
  // made the generation 8 meanwhile.
  const std::optional<quint64> deferred = std::exchange(deferredVisible_, std::nullopt);
  if (!deferred || *deferred != generation_ || covered_) return;
  restoreFocus();
  if (options_.onVisible) options_.onVisible(options_.itemId);
}

// ---- Focus ---------------------------------------------------------------------------------------

void VaultContentGuard::captureFocus() {
  deferredVisible_.reset();
  if (!focusKept()) {
    focused_ = nullptr;
    selection_.reset();
    return;
  }
  QWidget* focus = QApplication::focusWidget();
  // Focus outside the content keeps what was saved before. When a second validation comes while
  // the content is hidden, the editor saved by the first is still the one to restore.
  if (!focus || !host_->isAncestorOf(focus)) return;
  focused_ = focus;
  selection_.reset();
  if (auto* line = qobject_cast<QLineEdit*>(focus)) {
    // Without a selection both ends are the cursor position, which restoreFocus() recognises by
    // start == end.
    const int start = line->hasSelectedText() ? line->selectionStart() : line->cursorPosition();
    const int end = line->hasSelectedText() ? line->selectionEnd() : line->cursorPosition();
    selection_ = Selection{line, start, end, line->text()};
  } else if (auto* text = qobject_cast<QTextEdit*>(focus)) {
    const QTextCursor cursor = text->textCursor();
    // Anchor and position keep the direction: a selection dragged backwards from 9 to 4 is saved
    // as 9, 4.
    selection_ = Selection{text, cursor.anchor(), cursor.position(), text->toPlainText()};
  } else if (auto* plain = qobject_cast<QPlainTextEdit*>(focus)) {
    const QTextCursor cursor = plain->textCursor();
    selection_ = Selection{plain, cursor.anchor(), cursor.position(), plain->toPlainText()};
  }
}

void VaultContentGuard::restoreFocus() {
  // Both values are taken before any test, so a saved focus is used at most once, even if it turns
  // out to be unusable.
  const QPointer<QWidget> focus = std::exchange(focused_, nullptr);
  const std::optional<Selection> selection = std::exchange(selection_, std::nullopt);
  deferredVisible_.reset();
  if (!vaultSourceIsCurrent(this) || !focus || !focus->isEnabled() || focus->focusPolicy() == Qt::NoFocus ||
      !host_->isAncestorOf(focus))
    return;
  if (QApplication::focusWidget() != focus) focus->setFocus(Qt::OtherFocusReason);
  if (!selection || selection->editor != focus.data() || selection->start < 0 || selection->end < 0) return;
  if (auto* line = qobject_cast<QLineEdit*>(focus.data())) {
    // The offsets fit only the text they were saved with; after an edit the focus returns but the
    // cursor is left alone.
    if (line->text() != selection->text) return;
    // setSelection takes a length, so 3 to 8 becomes start 3 and length 5.
    if (selection->start == selection->end)
      line->setCursorPosition(selection->start);
    else
      line->setSelection(selection->start, selection->end - selection->start);
    return;
  }
  const auto restoreCursor = [&](auto* editor) {
    if (editor->toPlainText() != selection->text) return;
    QTextCursor cursor = editor->textCursor();
    if (cursor.anchor() == selection->start && cursor.position() == selection->end) return;
    // The first call moves anchor and position together, the second only the position. For 9, 4
    // this gives back the backward selection.
    cursor.setPosition(selection->start);
    cursor.setPosition(selection->end, QTextCursor::KeepAnchor);
    editor->setTextCursor(cursor);
  };
  if (auto* text = qobject_cast<QTextEdit*>(focus.data())) restoreCursor(text);
  if (auto* plain = qobject_cast<QPlainTextEdit*>(focus.data())) restoreCursor(plain);
}

// ---- Pointers ------------------------------------------------------------------------------------

bool VaultContentGuard::contentIsAncestorOf(const QObject* object) const {
  const auto* widget = qobject_cast<const QWidget*>(object);
  return widget && content_ && (widget == content_ || content_->isAncestorOf(widget));
}

void VaultContentGuard::cancelPointers() {
  // Presses are marked, not removed, so that eventFilter() still knows them and swallows their
  // remaining moves and the release.
  for (auto it = pressed_.begin(); it != pressed_.end(); ++it) it.value() = true;
  if (QWidget* grabber = QWidget::mouseGrabber(); grabber && contentIsAncestorOf(grabber)) grabber->releaseMouse();
}

// Returning true swallows the event. pressed_ maps each button held since a press on the content
// to whether that press was cancelled.
bool VaultContentGuard::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (!isPress(type) && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease) return false;
  const auto* mouse = static_cast<QMouseEvent*>(event);
  if (isPress(type)) {
    if (!contentIsAncestorOf(watched)) return false;
    // A press on covered content, or while the application is not in front,
    // is cancelled at once.
    if (covered_ || !appIsForeground()) return true;
    pressed_.insert(int(mouse->button()), false);
    return false;
  }
  if (type == QEvent::MouseMove) {
    if (!contentIsAncestorOf(watched)) return false;
    // One cancelled button is enough to stop moves over the content, even if another button is
    // still validly pressed.
    return std::any_of(pressed_.cbegin(), pressed_.cend(), [](bool cancelled) { return cancelled; });
  }
  // Release: the end of a tracked press; a cancelled press ends quietly.
  const int button = int(mouse->button());
  // The release is not tested for its target, because the pointer may have left the content; it is
  // matched by button, and untracked ones pass through.
  if (!pressed_.contains(button)) return false;
  const bool cancelled = pressed_.take(button);
  return cancelled;
}

// ---- Source access -------------------------------------------------------------------------------

VaultSourceAccess::VaultSourceAccess(QWidget* element, std::function<bool()> sourceTest, QObject* parent)
    : QObject(parent),
      element_(element),
      sourceTest_(std::move(sourceTest)),
      token_(HiddenMenuAccess::capture(element)) {
  connect(token_.get(), &HiddenMenuAccess::lapsedChanged, this, &VaultSourceAccess::changed);
  // An object made during a lock starts out locked, and as the flag is only ever set, an unlock
  // calls for a new object.
  locked_ = appPrivacyLocked().value();
  lockSub_ = appPrivacyLocked().listen([this](const bool& locked) {
    if (locked) locked_ = true;  // never clears again
    emit changed();
  });
}

VaultSourceAccess::~VaultSourceAccess() { dispose(); }

bool VaultSourceAccess::hasAccess() const {
  return !disposed_ && !locked_ && !token_->isDisposed() && token_->canDisplay();
}

// Adds the caller's own test to hasAccess(); without such a test, access alone is enough.
// isCurrent() then also asks about the element's source.
bool VaultSourceAccess::isAuthorized() const {
  if (!hasAccess()) return false;
  return !sourceTest_ || sourceTest_();
}

bool VaultSourceAccess::isCurrent() const { return isAuthorized() && vaultSourceIsCurrent(element_); }

VaultSourceAccess::View VaultSourceAccess::view() {
  // The two tests hold a QPointer, so a copy of the view that outlives this object answers false.
  const QPointer<VaultSourceAccess> self(this);
  return View{this, [self] { return self && self->isAuthorized(); }, [self] { return self && self->isCurrent(); }};
}

void VaultSourceAccess::dispose() {
  if (disposed_) return;
  // Set first, so anyone who asks during the clean-up is already refused. It also makes the
  // destructor's call harmless after an explicit one.
  disposed_ = true;
  lockSub_.cancel();
  token_->dispose();
}

}  // namespace orlimar
