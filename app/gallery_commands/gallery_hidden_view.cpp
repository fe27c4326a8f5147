/*
 * Switches a gallery level between excluding, including and showing only hidden items, and keeps
 * the bar above the content in step. A switch asked for by the user goes through the hidden view
 * session first and is applied once granted, while a change in the session itself arrives by
 * signal and is applied directly. Both ways end in runApply, which either leaves a hidden folder
 * tree or resets the level's data and reloads it. state().hiddenVisibility records what the level
 * has applied, and following_ lets a request wait for an application that the signal has already
 * begun.
 */
#include "gallery_commands/gallery_hidden_view.h"

#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_item_menu.h"
#include "gallery_commands/gallery_rename.h"
#include "gallery_commands/gallery_search.h"
#include "gallery_commands/gallery_selection_control.h"
#include "security/hidden_bar.h"

#include <QBoxLayout>

#include <algorithm>

namespace orlimar {

GalleryHiddenView::GalleryHiddenView(GalleryCommands& commands) : commands_(commands) {
  showBar();
  // The session is found once the level's creator has placed it.
  GalleryScreen& level = commands.level();
  // The queued call has the level as its context, so Qt drops it if the level is destroyed first.
  // The view is reached through the level again when the call runs, so no pointer to this object
  // has to survive the wait.
  QMetaObject::invokeMethod(
      &level,
      [self = QPointer<GalleryScreen>(&level)] {
        GalleryCommands* layer = self && !self->isDisposed() ? GalleryCommands::of(*self) : nullptr;
        if (!layer) return;
        GalleryHiddenView& view = layer->hiddenView();
        const std::shared_ptr<HiddenScope> scope = HiddenScope::of(self);
        HiddenViewSession* session = scope ? scope->session() : nullptr;
        if (!session) return;
        // The level as context ends the connection when the level is destroyed; the stored handle
        // lets the destructor end it earlier.
        view.sessionConnection_ = QObject::connect(session, &HiddenViewSession::changed, self.data(), [self] {
          GalleryCommands* commands = self && !self->isDisposed() ? GalleryCommands::of(*self) : nullptr;
          if (commands) commands->hiddenView().followShell();
        });
      },
      Qt::QueuedConnection);
}

// If no session was found the handle is still a default one, and disconnecting it has no effect.
GalleryHiddenView::~GalleryHiddenView() { QObject::disconnect(sessionConnection_); }

void GalleryHiddenView::followShell() {
  GalleryScreen& level = commands_.level();
  if (level.isDisposed()) return;
  if (const engine::Route* route = engine::Route::of(&level); route && !route->isCurrent()) return;
  const HiddenVisibility shell = shellVisibility();
  // Equal values normally mean there is nothing to do. The exception is exclude inside a hidden
  // tree: the stored value may already match, but the level itself must still be left, which
  // runApply does by popping.
  if (shell == level.state().hiddenVisibility && !(shell == HiddenVisibility::exclude && level.insideHiddenTree()))
    return;
  // The future is kept as well as spawned, because a pending runSet may have to wait for this same
  // application.
  following_ = applyHiddenVisibility(shell);
  engine::spawn(
      &level, [](engine::Future<void> applied) -> QCoro::Task<> { co_await applied; }(following_),
      QStringLiteral("gallery.followHiddenVisibility"));
}

HiddenVisibility GalleryHiddenView::shellVisibility() const {
  const std::shared_ptr<HiddenScope> scope = HiddenScope::of(&commands_.level());
  HiddenViewSession* session = scope ? scope->session() : nullptr;
  return session && !session->isDisposed() ? session->visibility() : HiddenVisibility::exclude;
}

engine::Future<bool> GalleryHiddenView::requestHiddenVisibility(HiddenVisibility visibility) {
  const std::shared_ptr<HiddenScope> scope = HiddenScope::of(&commands_.level());
  HiddenViewSession* session = scope ? scope->session() : nullptr;
  // Without a usable session nobody can grant hidden viewing, so include and only are refused
  // while exclude succeeds.
  if (!session || session->isDisposed()) return engine::makeReadyFuture(visibility == HiddenVisibility::exclude);
  return session->request(&commands_.level(), visibility);
}

// Reads the visibility from the level's state, so callers must store the new value there first.
// The bar is created the first time it is needed and afterwards only updated and shown or hidden.
void GalleryHiddenView::showBar() {
  GalleryScreen& level = commands_.level();
  const HiddenVisibility visibility = level.state().hiddenVisibility;
  if (!bar_) {
    if (visibility == HiddenVisibility::exclude) return;
    // Above the body area, below the title and path bars.
    auto* layout = qobject_cast<QBoxLayout*>(level.layout());
    // The bar takes the index of the body's container and pushes that container down by one.
    // Without a box layout or a current body the index is -1, no bar is made, and a later call
    // tries again.
    QWidget* content = level.currentBody() ? level.currentBody()->parentWidget() : nullptr;
    const int at = layout && content ? layout->indexOf(content) : -1;
    if (at < 0) return;
    const QPointer<GalleryScreen> self(&level);
    bar_ = new HiddenVisibilityBar(
        visibility,
        [self] {
          GalleryCommands* commands = self && !self->isDisposed() ? GalleryCommands::of(*self) : nullptr;
          if (!commands) return;
          engine::spawn(
              self.data(),
              [](engine::Future<void> set) -> QCoro::Task<> {
                co_await set;
              }(commands->hiddenView().setHiddenVisibility(HiddenVisibility::exclude)),
              QStringLiteral("gallery.endHiddenViewing"));
        },
        &level);
    layout->insertWidget(at, bar_);
  }
  bar_->setVisibility(visibility);
  bar_->setVisible(visibility != HiddenVisibility::exclude);
}

engine::Future<void> GalleryHiddenView::setHiddenVisibility(HiddenVisibility visibility) {
  return engine::toFuture(runSet(visibility));
}

// An exception from the request is reported and counts as a refusal, since granted stays false;
// the level then keeps its present visibility.
QCoro::Task<> GalleryHiddenView::runSet(HiddenVisibility visibility) {
  GalleryScreen& level = commands_.level();
  if (level.isDisposed() || visibility == level.state().hiddenVisibility) co_return;
  const QPointer<GalleryScreen> self(&level);
  bool granted = false;
  try {
    const auto request = requestHiddenVisibility(visibility);
    granted = co_await request;
  } catch (...) {
    engine::reportFailure(QStringLiteral("gallery.hiddenVisibility"), std::current_exception());
  }
  if (!self || self->isDisposed() || !granted) co_return;
  // Granting can make the session emit its change before the request resumes here, and followShell
  // has then applied the value already. Applying it a second time is skipped.
  if (visibility == self->state().hiddenVisibility) {
    // The level followed the session's change already: complete once it is applied.
    const engine::Future<void> following = following_;
    if (following.isValid() && !following.isFinished()) co_await following;
    co_return;
  }
  const auto applied = applyHiddenVisibility(visibility);
  co_await applied;
}

engine::Future<void> GalleryHiddenView::applyHiddenVisibility(HiddenVisibility visibility) {
  return engine::toFuture(runApply(visibility));
}

// Takes one of two ways. Excluding inside a hidden tree only pops routes and leaves this level's
// state alone; otherwise the level stays, drops what belongs to the old visibility and reloads.
QCoro::Task<> GalleryHiddenView::runApply(HiddenVisibility visibility) {
  GalleryScreen& level = commands_.level();
  if (level.isDisposed()) co_return;
  GalleryScreenState& state = level.state();
  if (visibility != state.hiddenVisibility) commands_.itemMenu().dismissMenu();

  if (visibility == HiddenVisibility::exclude && level.insideHiddenTree()) {
    // Out of the hidden tree: the level that comes to the top applies the visibility itself.
    // Only the level on top pops (once: its route is leaving afterwards).
    if (const engine::Route* route = engine::Route::of(&level); route && !route->isCurrent()) co_return;
    const auto& path = level.folderPath();
    const auto hidden = std::find_if(path.begin(), path.end(),
                                     [](const GalleryFolderEntry& f) { return f.name.startsWith(QLatin1Char('.')); });
    // Index of the outermost folder with a dot name. For the path A, .b, C it is 1, so 3 - 1 = 2
    // routes are popped and the level of A, which lists .b, comes to the top. Without a dot name
    // it is -1 and the count is 4, so canPop() ends the loop.
    const qsizetype first = hidden == path.end() ? -1 : qsizetype(hidden - path.begin());
    engine::Navigator* navigator = engine::Navigator::of(&level);
    for (qsizetype popped = 0; navigator && popped < qsizetype(path.size()) - first; ++popped) {
      if (!navigator->canPop()) break;
      navigator->pop();
    }
    co_return;
  }
  if (visibility == state.hiddenVisibility) co_return;

  const QPointer<GalleryScreen> self(&level);
  state.exclusionSource.reset();
  state.exclusionResult.reset();
  state.exclusionIds.clear();
  // The old query is taken out of the state now but closed only after the level has switched, so a
  // slow close does not hold up the visible change.
  std::shared_ptr<PagedCatalogQuery> oldQuery = std::move(state.pagedQuery);
  state.pagedQuery.reset();
  // Tokens taken from loadGen before this point no longer match, which also invalidates the tests
  // made by captureSelectionMenuSource.
  state.loadGen.next();
  commands_.search().resetForHiddenVisibility();

  state.hiddenVisibility = visibility;
  commands_.selection().bumpClickSerial();
  commands_.rename().clearRenameFailure();
  commands_.rename().cancelRename();
  // Narrows the present list at once, so that items the new visibility rules out are not shown
  // while the reload runs. Items that it newly admits come with the refresh. A new vector is built
  // because the shared one is const.
  if (state.items) {
    std::vector<VaultItem> kept;
    for (const VaultItem& item : *state.items)
      if (hiddenItemMatchesVisibility(item, visibility)) kept.push_back(item);
    state.items = std::make_shared<const std::vector<VaultItem>>(std::move(kept));
  }
  state.initialJumpDone = false;
  commands_.selection().exitSelectInline();
  showBar();
  level.rebuild();

  if (oldQuery) {
    try {
      const auto closed = oldQuery->close();
      co_await closed;
    } catch (...) {
      // A failed close is reported and does not prevent the reload below.
      engine::reportFailure(QStringLiteral("gallery.closeTimeline"), std::current_exception());
    }
  }
  if (!self || self->isDisposed()) co_return;
  const auto silent = self->refresh(true);
  co_await silent;
}

}  // namespace orlimar
