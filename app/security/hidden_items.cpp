/*
 * Decides which vault items count as hidden and controls who may see them. A session turns a
 * granted lease into a visibility and hands out access tests bound to a generation number, so a
 * test taken before access ended stays false even after a new grant. Scopes carry these tests down
 * the widget tree, where page guards, export checks and menu tokens pick them up. The session's
 * changed signal makes bound hosts publish a fresh scope and makes guards and tokens test again.
 * Work that waits, such as a prompt or a vault read, checks access once more afterwards.
 */
#include "security/hidden_items.h"

#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "engine/async/frame_scheduler.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "engine/ui/scope.h"
#include "l10n/app_localizations.h"
#include "security/lease.h"
#include "security/lock_covers.h"
#include "settings/settings.h"
#include "shell/dialogs/dialogs.h"
#include "shell/kit/theme.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/feedback/shell_hooks.h"
#include "vault/bridge/native_handles.h"

namespace orlimar {

// ---- Items ---------------------------------------------------------------------------------------

bool itemIsHidden(const VaultItem& item) {
  // An explicit flag wins over the name: ".notes" with hidden set to false is visible, and only an
  // item with no flag is judged by its leading dot.
  if (item.hidden) return *item.hidden;
  return item.name.startsWith(QLatin1Char('.'));
}

bool hiddenItemMatchesVisibility(const VaultItem& item, HiddenVisibility visibility) {
  switch (visibility) {
    case HiddenVisibility::include:
      return true;
    case HiddenVisibility::only:
      return itemIsHidden(item);
    case HiddenVisibility::exclude:
      // Leaves the switch for the strictest answer below, which would also serve a value outside
      // the enumeration.
      break;
  }
  return !itemIsHidden(item);
}

// ---- Session -------------------------------------------------------------------------------------

HiddenViewSession::HiddenViewSession(std::shared_ptr<AppVault> vault, QObject* parent)
    : QObject(parent),
      vault_(vault),
      vaultId_(vault.get()),
      lease_(new SensitiveLease(vault, {.revokeOnContentChange = false}, this)) {
  connect(lease_, &SensitiveLease::changed, this, &HiddenViewSession::leaseChanged);
}

HiddenViewSession::~HiddenViewSession() { dispose(); }

// The lease is asked each time, so access stops with its validity even if the changed signal has
// not been handled yet.
bool HiddenViewSession::allowed() const {
  return !disposed_ && visibility_ != HiddenVisibility::exclude && lease_->valid();
}

std::uint8_t HiddenViewSession::queryMode() const { return allowed() ? hiddenModeOf(visibility_) : 0; }

// Returns a test that can outlive the session: it holds the session weakly and shares the counter.
// Captured at generation 4, it fails for good once hiding raises the counter to 5, even if viewing
// is granted again. Switching between include and only leaves the counter alone, so the test
// survives that.
std::function<bool()> HiddenViewSession::captureAccess() const {
  return [self = QPointer<const HiddenViewSession>(this), generation = *accessGen_, accessGen = accessGen_] {
    return self && *accessGen == generation && self->allowed();
  };
}

engine::Future<bool> HiddenViewSession::request(QWidget* context, HiddenVisibility visibility) {
  if (disposed_) return engine::makeReadyFuture(false);
  return engine::toFuture(runRequest(QPointer<QWidget>(context), visibility));
}

QCoro::Task<bool> HiddenViewSession::runRequest(QPointer<QWidget> context, HiddenVisibility visibility) {
  // Numbers this request so that a later one, or a lost lease, can overtake it while it waits for
  // the prompt.
  const quint64 g = ++requestGen_;
  if (visibility == HiddenVisibility::exclude) {
    // The counter moves before changed() goes out, so listeners that run their old access tests in
    // response already get a refusal. Setting visibility_ before the revoke likewise keeps
    // leaseChanged() from announcing the same change a second time.
    ++*accessGen_;
    visibility_ = HiddenVisibility::exclude;
    // A valid lease stays, so that hidden items can come back without a new
    // prompt while it lasts; one that is not valid (perhaps still being
    // authorised) is ended.
    if (!lease_->valid()) lease_->revoke();
    emit changed();
    co_return true;
  }

  // The session can be destroyed while the prompt is open, so this weak pointer has to be tested
  // before any member is used again.
  const QPointer<HiddenViewSession> self(this);
  if (!lease_->valid()) {
    const bool granted = co_await lease_->authorize(context.data());
    if (!self || !granted) co_return false;
  }
  // A grant alone is not enough after the wait. If request 3 was at the prompt when an exclude
  // request made the counter 4, request 3 ends here and does not bring hidden items back.
  if (disposed_ || requestGen_ != g || !lease_->valid()) co_return false;
  visibility_ = visibility;
  emit changed();
  co_return true;
}

// Only the loss of the lease matters here; a fresh grant is applied by runRequest(). Raising both
// counters drops a request still waiting and voids the tests handed out so far. The signal is sent
// only if something was visible.
void HiddenViewSession::leaseChanged() {
  if (disposed_ || lease_->valid()) return;
  ++requestGen_;
  ++*accessGen_;
  if (visibility_ != HiddenVisibility::exclude) {
    visibility_ = HiddenVisibility::exclude;
    emit changed();
  }
}

// Binding null detaches the controller and leaves the lease with its last duration. A new
// controller's value is applied at once, without waiting for its next change.
void HiddenViewSession::bindSettings(SettingsController* controller) {
  if (disposed_ || controller == settings_) return;
  disconnect(settingsConnection_);
  settings_ = controller;
  if (controller)
    settingsConnection_ = connect(controller, &SettingsController::changed, this, &HiddenViewSession::settingsChanged);
  settingsChanged();
}

void HiddenViewSession::settingsChanged() {
  if (disposed_ || !settings_) return;
  const int seconds = settings_->passwordVerificationSeconds();
  // The controller only ever holds one of its choices; anything else keeps
  // the current duration.
  if (seconds > 0) lease_->setDuration(std::chrono::seconds(seconds));
}

// Can be called repeatedly, and the destructor calls it too. The flag is set first so that nested
// calls return early, and the lease is disconnected before it is disposed so that leaseChanged()
// does not run. No changed signal is sent: visibility_ keeps its value, and allowed() and the
// captured tests refuse from here on.
void HiddenViewSession::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++requestGen_;
  ++*accessGen_;
  disconnect(settingsConnection_);
  settings_ = nullptr;
  disconnect(lease_, nullptr, this, nullptr);
  lease_->dispose();
}

// ---- Scope ---------------------------------------------------------------------------------------

HiddenScope::HiddenScope(HiddenViewSession* session, bool active, std::function<bool()> canAccess)
    : session_(session), active_(active), canAccess_(std::move(canAccess)) {}

bool HiddenScope::canAccess() const {
  // A scope built without a test refuses access.
  if (!canAccess_) return false;
  try {
    return canAccess_();
  } catch (...) {
    // A check that fails grants nothing.
    return false;
  }
}

namespace {

// Keeps the scope a host provides alive for as long as the host shows it.
class HiddenScopeHolder final : public QObject {
 public:
  // Being a child of the host, the holder is deleted with it and releases its share of the scope
  // then.
  explicit HiddenScopeHolder(QWidget* host) : QObject(host) { setObjectName(QStringLiteral("hiddenScopeHolder")); }
  std::shared_ptr<HiddenScope> scope;

  // Reuses the holder among the host's direct children, so providing a scope again replaces the
  // previous one.
  static HiddenScopeHolder* of(QWidget* host) {
    for (QObject* child : host->children()) {
      if (auto* holder = dynamic_cast<HiddenScopeHolder*>(child)) return holder;
    }
    return new HiddenScopeHolder(host);
  }
};

}  // namespace

// Returns a shared owner, so the caller can keep using this scope after the host has published
// another. A null widget, or no such scope around it, gives null.
std::shared_ptr<HiddenScope> HiddenScope::of(const QWidget* widget) {
  if (!widget) return nullptr;
  auto* scope = dynamic_cast<HiddenScope*>(engine::Scope<HiddenAccessScope>::of(widget));
  return scope ? scope->shared_from_this() : nullptr;
}

// The new pointer is published before the holder lets go of the old scope; the other way round,
// the host would for a moment offer a scope that may already be destroyed.
void HiddenScope::provide(QWidget* host, std::shared_ptr<HiddenScope> scope) {
  HiddenScopeHolder* holder = HiddenScopeHolder::of(host);
  engine::Scope<HiddenAccessScope>::provide(host, scope.get());
  holder->scope = std::move(scope);
}

namespace {

// Takes a snapshot: active does not follow the session later, which is why bindHiddenScope()
// builds a new scope on each change.
std::shared_ptr<HiddenScope> scopeOfSession(HiddenViewSession* session) {
  const bool active = !session->isDisposed() && session->visibility() != HiddenVisibility::exclude;
  return std::make_shared<HiddenScope>(session, active, session->captureAccess());
}

}  // namespace

void bindHiddenScope(QWidget* host, HiddenViewSession* session) {
  HiddenScope::provide(host, scopeOfSession(session));
  // With the host as context, the connection ends when either the host or the session is
  // destroyed.
  QObject::connect(session, &HiddenViewSession::changed, host,
                   [host, session] { HiddenScope::provide(host, scopeOfSession(session)); });
}

// ---- Covers --------------------------------------------------------------------------------------

namespace {

constexpr const char* kCoverProperty = "orlimar.hiddenCover";

// The page of a hidden route: the page under a copy of the opener's scope,
// replaced for good by the cover once the opener's access ends.
class HiddenPageGuard final : public QWidget {
 public:
  HiddenPageGuard(const std::shared_ptr<HiddenScope>& opener, QWidget* page)
      : canAccess_([opener] { return opener->canAccess(); }) {
    setObjectName(QStringLiteral("hiddenPageGuard"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    page_ = page;
    layout->addWidget(page);
    setFocusProxy(page);
    // The page gets the opener's own test and not a fresh one from the session. Once that test has
    // failed, neither the guard nor anything inside the page regains access through a later grant.
    HiddenScope::provide(this, std::make_shared<HiddenScope>(opener->session(), true, opener->accessTest()));
    if (HiddenViewSession* session = opener->session())
      connect(session, &HiddenViewSession::changed, this, [this] { refresh(); });
    // Access may have ended since the opener's scope was captured, in which case the page is
    // covered straight away.
    refresh();
  }

  void refresh() {
    // The change is one way: after the first refusal later signals do nothing, so the cover stays
    // even if viewing is allowed again.
    if (covered_ || canAccess_()) return;
    covered_ = true;
    setFocusProxy(nullptr);
    if (page_) {
      page_->hide();
      // Hiding takes effect at once, while deletion waits for the event loop, because the page's
      // own code may be on the call stack.
      page_->deleteLater();
    }
    QWidget* cover = makeHiddenCover(this);
    layout()->addWidget(cover);
    cover->show();
  }

 private:
  std::function<bool()> canAccess_;
  QPointer<QWidget> page_;
  bool covered_ = false;
};

}  // namespace

QWidget* makeHiddenCover(QWidget* parent) {
  auto* cover = new PrivacyCover(nullptr, parent);
  cover->setProperty(kCoverProperty, true);
  return cover;
}

// An unset property reads as false, so ordinary widgets and null are both answered with false.
bool isHiddenCover(const QWidget* widget) { return widget && widget->property(kCoverProperty).toBool(); }

// Outside an active hidden scope the page comes back unchanged. Otherwise the result is a guard
// that has taken the page into its layout, so callers must use the returned widget and not the
// page they passed.
QWidget* protectHiddenPage(QWidget* context, QWidget* page) {
  const std::shared_ptr<HiddenScope> scope = HiddenScope::of(context);
  if (!scope || !scope->active()) return page;
  return new HiddenPageGuard(scope, page);
}

std::unique_ptr<engine::Route> hiddenRoute(QWidget* context, QWidget* page, bool edgeOnly) {
  return engine::fadeThrough(protectHiddenPage(context, page), edgeOnly);
}

// ---- Exports -------------------------------------------------------------------------------------

std::function<bool()> hiddenExportGuard(QWidget* context) {
  // Whether hidden items are involved is settled now, not when the guard runs. An export begun in
  // ordinary viewing stays allowed while its context exists; one begun in hidden viewing also
  // needs that scope's access to hold each time. A destroyed context refuses both.
  const std::shared_ptr<HiddenScope> scope = HiddenScope::of(context);
  const bool active = scope && scope->active();
  return [ctx = QPointer<QWidget>(context), scope, active] {
    if (!ctx) return false;
    if (!active) return true;
    return scope->canAccess();
  };
}

namespace {

QCoro::Task<bool> runConfirmHiddenExport(QPointer<QWidget> context, std::function<void(engine::Route*)> onRoute) {
  const std::shared_ptr<HiddenScope> scope = HiddenScope::of(context);
  if (!scope || !scope->active()) co_return true;
  // With access already gone there is no point in asking.
  if (!scope->canAccess()) co_return false;
  const AppLocalizations& t = AppLocalizations::current();
  VaultConfirmOptions options;
  options.cancelLabel = t.cancel();
  options.followsSource = true;
  options.onRoute = std::move(onRoute);
  const std::optional<bool> answer = co_await showVaultConfirm(context, t.sensitiveContinue(), glyphs::lockOutline(),
                                                               t.hiddenShareWarning(), t.hiddenItems(), options);
  // A dialog closed without an answer gives an empty optional, which counts as a refusal just like
  // false.
  if (!context || answer != std::optional<bool>(true)) co_return false;
  // The lease can run out while the question is open, so a yes counts only if access still holds.
  co_return scope->canAccess();
}

}  // namespace

engine::Future<bool> confirmHiddenExport(QWidget* context, std::function<void(engine::Route*)> onRoute) {
  return engine::toFuture(runConfirmHiddenExport(QPointer<QWidget>(context), std::move(onRoute)));
}

// ---- Menu access ---------------------------------------------------------------------------------

HiddenMenuAccess::HiddenMenuAccess(QWidget* context, std::shared_ptr<HiddenScope> scope)
    : context_(context), scope_(std::move(scope)) {
  // Fixed at capture: a menu opened in ordinary viewing never lapses because of the session, and
  // so does not listen to it.
  active_ = scope_ && scope_->active();
  if (active_) {
    if (HiddenViewSession* session = scope_->session())
      sessionConnection_ = connect(session, &HiddenViewSession::changed, this, &HiddenMenuAccess::sessionChanged);
  }
}

HiddenMenuAccess::~HiddenMenuAccess() { disconnect(sessionConnection_); }

std::shared_ptr<HiddenMenuAccess> HiddenMenuAccess::capture(QWidget* context) {
  return std::shared_ptr<HiddenMenuAccess>(new HiddenMenuAccess(context, HiddenScope::of(context)));
}

// More than a query: the first refusal sets lapsed_, so a menu that has lost access stays lapsed
// even if the session is granted again. It sends no signal; sessionChanged() does that.
bool HiddenMenuAccess::canDisplay() {
  if (finished_ || lapsed_ || !context_) return false;
  if (!active_) return true;
  if (scope_ && scope_->canAccess()) return true;
  lapsed_ = true;
  return false;
}

// Stricter than canDisplay(): after dispose() a menu still held by a boundary may stay on screen,
// but its actions are refused.
bool HiddenMenuAccess::allowed() { return !disposed_ && canDisplay(); }

void HiddenMenuAccess::sessionChanged() {
  if (finished_ || canDisplay()) return;
  lapsed_ = true;
  // lapsed_ cannot serve as this mark, because an earlier canDisplay() may have set it before
  // anyone was told.
  if (lapseNotified_) return;
  lapseNotified_ = true;
  emit lapsedChanged();
}

// Counts a holder, and each success must be matched by one detach(). A false result means the
// token is finished and was not counted.
bool HiddenMenuAccess::attach() {
  if (finished_) return false;
  ++holders_;
  return true;
}

void HiddenMenuAccess::detach() {
  holders_ = std::max(0, holders_ - 1);
  finishDisposal();
}

void HiddenMenuAccess::dispose() {
  disposed_ = true;
  finishDisposal();
}

// The token ends only when it is disposed and no holder is left, in whichever order that happens.
// With two holders at dispose(), the first detach() leaves 1 and the second reaches 0 and finishes
// it.
void HiddenMenuAccess::finishDisposal() {
  if (!disposed_ || finished_ || holders_ > 0) return;
  finished_ = true;
  disconnect(sessionConnection_);
}

HiddenMenuBoundary::HiddenMenuBoundary(std::shared_ptr<HiddenMenuAccess> token, QWidget* child,
                                       std::function<void()> onLapse, QWidget* parent)
    : QWidget(parent), child_(child), onLapse_(std::move(onLapse)) {
  setObjectName(QStringLiteral("hiddenMenuBoundary"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (child) {
    layout->addWidget(child);
    setFocusProxy(child);
  }
  // Comes last because it runs refresh(), which shows or hides the child.
  setToken(std::move(token));
}

HiddenMenuBoundary::~HiddenMenuBoundary() {
  disconnect(tokenConnection_);
  // Detaches only if attach() succeeded, or the count would drop for a holder that was never
  // added.
  if (attached_ && token_) token_->detach();
}

void HiddenMenuBoundary::setToken(std::shared_ptr<HiddenMenuAccess> token) {
  // The second condition lets null through when the token is already null, so a boundary
  // constructed without a token still reaches refresh() and hides its child.
  if (token == token_ && token_) return;
  disconnect(tokenConnection_);
  if (attached_ && token_) token_->detach();
  token_ = std::move(token);
  attached_ = token_ && token_->attach();
  // A new token may lapse in its turn, so closing has to be possible again.
  closing_ = false;
  if (attached_)
    tokenConnection_ = connect(token_.get(), &HiddenMenuAccess::lapsedChanged, this, &HiddenMenuBoundary::refresh);
  refresh();
}

bool HiddenMenuBoundary::isShowingChild() const { return child_ && !child_->isHidden(); }

void HiddenMenuBoundary::refresh() {
  if (!attached_) {
    // A token that was finished before it was held shows nothing and closes nothing.
    if (child_) child_->hide();
    return;
  }
  if (token_->canDisplay()) {
    if (child_) child_->show();
    return;
  }
  // The content disappears at once; only the closing of the menu waits for the frame.
  if (child_) child_->hide();
  close();
}

// closing_ keeps repeated refreshes from queuing more than one callback. Boundary and route are
// held weakly, since either may be gone by the time the callback runs. An onLapse_ handler takes
// the place of removing the route.
void HiddenMenuBoundary::close() {
  if (closing_) return;
  closing_ = true;
  const QPointer<engine::Route> route = engine::Route::of(this);
  engine::FrameScheduler::instance().addPostFrameCallback(
      [self = QPointer<HiddenMenuBoundary>(this), route, token = token_] {
        if (self && self->token_ == token && self->onLapse_) {
          self->onLapse_();
          return;
        }
        if (route && route->isActive()) {
          if (engine::Navigator* navigator = route->navigator()) navigator->removeRoute(route);
        }
      });
  // Asks for a frame so that the callback does not have to wait for some unrelated repaint.
  engine::FrameScheduler::instance().requestFrame();
}

void installHiddenSourceAccess() {
  shellHooks().sourceAccessCapture = [](QWidget* context) -> std::shared_ptr<SourceAccess> {
    return HiddenMenuAccess::capture(context);
  };
}

// ---- Reading items -------------------------------------------------------------------------------

namespace {

// The arguments are taken by value because the coroutine goes on after its caller has returned;
// the vault in particular must stay alive across the read.
QCoro::Task<std::vector<VaultItem>> runReadVisibleItems(std::shared_ptr<AppVault> vault,
                                                        QPointer<HiddenViewSession> session, std::vector<QString> ids) {
  // A session of another vault counts as no session, so its grant does not reveal hidden items
  // here.
  const bool ownSession = session && !session->isDisposed() && session->vaultIdentity() == vault.get();
  const std::uint8_t mode = ownSession ? session->queryMode() : 0;
  // Captured before the read, so that hiding and showing again while the vault works still voids
  // it.
  const std::function<bool()> access = ownSession ? session->captureAccess() : std::function<bool()>();
  std::vector<VaultItem> items = co_await vault->getManyVisible(ids, mode);
  // Hidden items reach the caller only while access held throughout.
  if (mode == 0 || !access || !access()) std::erase_if(items, [](const VaultItem& item) { return itemIsHidden(item); });
  co_return items;
}

}  // namespace

engine::Future<std::vector<VaultItem>> readVisibleItems(const std::shared_ptr<AppVault>& vault,
                                                        HiddenViewSession* session, std::vector<QString> ids) {
  // Without a vault the answer is an empty list, not a failed future.
  if (!vault) return engine::makeReadyFuture(std::vector<VaultItem>{});
  return engine::toFuture(runReadVisibleItems(vault, QPointer<HiddenViewSession>(session), std::move(ids)));
}

}  // namespace orlimar
