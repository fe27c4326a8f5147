#pragma once

// The full menu of one item (the menu button of a list row): the item's preview, its quick
// actions and its commands in the middle of the window over a dimmed, blurred backdrop. With
// the item part of a selection of two or more the selection's commands open as an action sheet
// instead. At most one such menu is open per level; a newer one replaces it, Escape, a tap
// beside it, a lapse of hidden-item access and the level's dismissMenu close it.
//
//   co_await showItemMenu(commands, item);
//
// UI thread only.

#include "engine/async/future.h"
#include "shell/feedback/item_context_menu.h"
#include "vault/paged_catalog.h"

#include <functional>

namespace orlimar {

class GalleryCommands;

// The commands the one-item menu offers for item (absent members are not offered).
ItemMenuCommands itemOverlayCommands(GalleryCommands& commands, const VaultItem& item);

// The menu entry point: completes once the menu is shown (or refused).
engine::Future<void> showItemMenu(GalleryCommands& commands, const VaultItem& item);

// The level's open one-item menu, if any.
QWidget* openItemOverlay(const GalleryCommands& commands);
// Closes it (the level's dismissMenu).
void closeItemOverlay(const GalleryCommands& commands);

}  // namespace orlimar
