/*
 * Tidies menu entries, maps their keys to callbacks and ties an open menu to the view it came
 * from. withHiddenMenuAccess gives the presenter a callback that passes the pushed route to
 * trackSourceRoute; from there a test runs again after each drawn frame and removes the route once
 * it fails. The shared access is disposed on refusal, when the presenter throws, and when its
 * future completes.
 */
#include "shell/feedback/menu_actions.h"

#include "engine/ui/navigator.h"
#include "shell/feedback/feedback_support.h"

#include <QAccessible>
#include <QKeyEvent>

#include <algorithm>

namespace orlimar {

VaultSheetAction VaultSheetAction::separator() {
  VaultSheetAction entry;
  entry.icon = glyphs::minus();
  entry.onTap = [] {};
  entry.isSeparator = true;
  return entry;
}

VaultSheetAction VaultSheetAction::header(const QString& text) {
  VaultSheetAction entry;
  entry.label = text;
  entry.onTap = [] {};
  entry.isHeader = true;
  return entry;
}

std::vector<VaultSheetAction> normalizeActionGroups(const std::vector<VaultSheetAction>& entries) {
  std::vector<VaultSheetAction> out;
  out.reserve(entries.size());
  const VaultSheetAction* pending = nullptr;  // the last separator of the current run
  bool seenEntry = false;
  for (const VaultSheetAction& entry : entries) {
    if (entry.isSeparator) {
      pending = &entry;
      continue;
    }
    // A separator is written only once a real entry follows it, which drops leading and trailing
    // ones: [sep, A, sep1, sep2, B, sep] becomes [A, sep2, B].
    if (pending && seenEntry) out.push_back(*pending);
    pending = nullptr;
    out.push_back(entry);
    seenEntry = true;
  }
  return out;
}

ActionShortcutMap actionShortcuts(const std::vector<VaultSheetAction>& entries, std::function<void(int)> activate) {
  ActionShortcutMap map;
  for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
    const auto& shortcut = entries[static_cast<std::size_t>(i)].shortcut;
    if (!shortcut) continue;
    // The index counts separators and headers too, so activate must look it up in this same list,
    // not in a normalized copy.
    auto callback = [activate, i] { activate(i); };
    auto it = std::find_if(map.begin(), map.end(), [&](const auto& pair) { return pair.first == shortcut->activator; });
    // If entries 1 and 4 share an activator, one pair remains, in the place of entry 1, and it
    // runs activate(4).
    if (it != map.end())
      it->second = callback;  // the key keeps its first position
    else
      map.emplace_back(shortcut->activator, callback);
  }
  return map;
}

bool matchesActionShortcut(const QKeyEvent& event, const ActionShortcutMap& shortcuts) {
  // Unlike handleActionShortcuts, this does not test the event type, so a shortcut override can
  // match as well as a key press.
  if (engine::isCancelKey(event)) return false;
  for (const auto& [activator, callback] : shortcuts)
    if (activator.accepts(event)) return true;
  return false;
}

bool handleActionShortcuts(const QKeyEvent& event, const ActionShortcutMap& shortcuts) {
  if (event.type() != QEvent::KeyPress || engine::isCancelKey(event)) return false;
  for (const auto& [activator, callback] : shortcuts) {
    if (activator.accepts(event)) {
      callback();
      return true;
    }
  }
  return false;
}

void applyMenuChoiceSemantics(QWidget* row, const VaultSheetAction& entry) {
  row->setAccessibleName(entry.label);
  if (!entry.subtitle.isEmpty()) row->setAccessibleDescription(entry.subtitle);
  // Qt 6.4 widgets carry no "selected" state of their own: the row reports
  // it through the accessible interface it answers with (see the rows).
  row->setProperty("orlimar.selected", entry.selected ? QVariant(*entry.selected) : QVariant());
}

// ---- Source rules ---------------------------------------------------------------------------

bool canShowActionMenu(const QWidget* context) {
  if (!context || !VaultSectionScope::isCurrentOf(context)) return false;
  engine::Route* route = engine::Route::of(context);
  // A view outside every route is judged by its section alone.
  return !route || route->isCurrent();
}

std::function<bool()> actionMenuSourceGuard(QWidget* context, std::shared_ptr<SourceAccess> access) {
  // Captured once, here, so each later call of the guard compares against the state at its
  // creation.
  const VaultSourceToken token = VaultSourceToken::capture(context, std::move(access));
  return [token] {
    const auto& access = token.access();
    if (!access || access->isDisposed() || !access->allowed()) return false;
    return token.isCurrent();
  };
}

namespace {

// Re-arms itself after each frame until the route is gone, is inactive or fails the test. The weak
// pointer allows the route to be destroyed between two frames.
void checkAfterFrame(QPointer<engine::Route> route, std::function<bool()> isCurrent) {
  afterNextFrameQuietly([route, isCurrent] {
    if (!route || !route->isActive()) return;
    bool current = false;
    try {
      current = isCurrent();
    } catch (...) {
      current = false;  // a failing test counts as no longer current
    }
    if (!current) {
      removeSourceDialog(route.data());
      return;
    }
    checkAfterFrame(route, isCurrent);
  });
}

}  // namespace

void trackSourceRoute(engine::Route* source, engine::Route* route, std::function<bool()> isCurrent) {
  if (!route) return;
  // The source route's end closes the surface; the currency test is checked
  // after every frame the window draws (without asking for frames).
  trackSourceDialog(source, route);
  // With an empty isCurrent, only the end of the source route closes the surface.
  if (isCurrent && route->isActive()) checkAfterFrame(QPointer<engine::Route>(route), std::move(isCurrent));
}

engine::Future<void> withHiddenMenuAccess(QWidget* context, std::shared_ptr<SourceAccess> access,
                                          std::function<bool()> ownsSource, const MenuPresenter& presenter) {
  if (!access || access->isDisposed() || !access->allowed()) {
    if (access) access->dispose();
    return engine::makeReadyFuture();
  }
  QPointer<engine::Route> source(engine::Route::of(context));
  engine::Future<void> shown;
  try {
    shown =
        presenter([source, ownsSource](engine::Route* route) { trackSourceRoute(source.data(), route, ownsSource); });
  } catch (...) {
    // The presenter threw before there was a future, so the continuation below would never get to
    // dispose the access.
    access->dispose();
    throw;
  }
  return shown.then(nullptr, [access](const engine::Future<void>& done) {
    // Disposed before result() is read: result() throws on failure and would skip anything after
    // it.
    access->dispose();
    done.result();  // passes a failure on
  });
}

void bumpGesturesAfterRouteMenu(std::function<void()> callback) { afterNextFrameQuietly(std::move(callback)); }

}  // namespace orlimar
