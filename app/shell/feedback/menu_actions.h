#pragma once

// The entries of every menu and action sheet, and what menus and sheets
// share: the grouping rule, the entries' keyboard shortcuts, the choice
// semantics and the source rules (a menu never acts for a view that has
// gone).
//
//   std::vector<VaultSheetAction> entries{
//       {.icon = glyphs::copy(), .label = texts.copy(), .shortcut = macCopyShortcut(), .onTap = [this] { copy(); }},
//       VaultSheetAction::separator(),
//       {.icon = glyphs::trash(), .label = texts.delete_(), .onTap = [this] { remove(); }, .danger = true},
//   };
//   showFrostedMenuFor(button, entries);      // or showVaultActionSheet(this, entries)

#include "engine/async/future.h"
#include "engine/ui/route.h"
#include "shell/kit/action_shortcut.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/feedback/vault_source.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QKeyEvent;

namespace orlimar {

// One entry of a menu or an action sheet. There is no disabled entry:
// callers leave out what is not available.
struct VaultSheetAction {
  VaultGlyph icon{};               // empty: the icon slot stays empty
  QString label{};                 // empty for a separator
  std::optional<bool> selected{};  // set for the entries of a one-of-many choice
  QString subtitle{};              // a second, smaller line
  std::optional<VaultActionShortcut> shortcut{};
  std::function<void()> onTap{};        // the primary action
  bool danger = false;                  // destructive: drawn in the danger tint
  std::function<void()> onSecondary{};  // secondary click or long press
  bool isSeparator = false;
  bool isHeader = false;

  static VaultSheetAction separator();
  static VaultSheetAction header(const QString& text);
  bool isSelectable() const { return !isSeparator && !isHeader; }
};

// Drops leading, trailing and repeated separators (a run keeps its last);
// everything else keeps its order.
std::vector<VaultSheetAction> normalizeActionGroups(const std::vector<VaultSheetAction>& entries);

// The entries' shortcuts in order, each running activate(index); a later
// entry with an equal activator replaces the earlier callback.
using ActionShortcutMap = std::vector<std::pair<SingleActivator, std::function<void()>>>;
ActionShortcutMap actionShortcuts(const std::vector<VaultSheetAction>& entries, std::function<void(int)> activate);
// Runs the first shortcut that accepts the key press (cancel keys never);
// answers whether one did.
bool handleActionShortcuts(const QKeyEvent& event, const ActionShortcutMap& shortcuts);
// Whether any shortcut of the map would take the key (for shortcut overrides).
bool matchesActionShortcut(const QKeyEvent& event, const ActionShortcutMap& shortcuts);

// The accessibility of an entry's row: a button, selected as the entry is.
void applyMenuChoiceSemantics(QWidget* row, const VaultSheetAction& entry);

// ---- Source rules ---------------------------------------------------------------------

// The view may open a menu: its section is current and its route, if any,
// is the current route of its navigator.
bool canShowActionMenu(const QWidget* context);
// True while access may display, the view's section is current and the
// route that enclosed the view at creation (if any) is still active.
std::function<bool()> actionMenuSourceGuard(QWidget* context, std::shared_ptr<SourceAccess> access);
// Binds a menu-like route to its source: it is removed when the source
// route ends, or after a frame at which isCurrent answers false.
void trackSourceRoute(engine::Route* source, engine::Route* route, std::function<bool()> isCurrent);

using RouteCallback = std::function<void(engine::Route*)>;
using MenuPresenter = std::function<engine::Future<void>(RouteCallback onRoute)>;
// Shows what presenter pushes under hidden-items access: nothing when the
// access may not display; the pushed route is tracked against the view's
// route; the access is disposed when the presenter's future completes (or
// when the presenter fails, whose failure is passed on).
engine::Future<void> withHiddenMenuAccess(QWidget* context, std::shared_ptr<SourceAccess> access,
                                          std::function<bool()> ownsSource, const MenuPresenter& presenter);

// Runs callback once after the next frame the window draws (asks for none):
// a view that opened a menu from a long press re-creates its gesture
// handling there.
void bumpGesturesAfterRouteMenu(std::function<void()> callback);

}  // namespace orlimar
