#pragma once

// The order the grid and list of a level show: the choice of a field from
// the menus and its label. The comparison itself is sortedItems
// (gallery_filters.h); the choice is saved through the settings controller
// by GalleryScreen::chooseSort.

#include "settings/settings_values.h"
#include "shell/feedback/menu_actions.h"

#include <QString>

#include <functional>
#include <vector>

namespace orlimar {

class AppLocalizations;

struct SortChoice {
  SortField field = SortField::time;
  bool ascending = true;
  bool operator==(const SortChoice&) const = default;
};

// Choosing the stored field toggles its direction; another field starts ascending.
SortChoice nextSortChoice(SortChoice stored, SortField chosen);

// The menu and list-header text of a field ("Name", "Size", "Type", "Date").
QString sortLabel(const AppLocalizations& texts, SortField field);

// An arrow up (ascending) or down: the direction of the stored order.
VaultGlyph sortDirectionGlyph(bool ascending);

// The menu entries that choose the order, in the order name, size, type,
// date: a one-of-many choice whose selected entry (the stored field) shows
// the direction as its arrow and subtitle; with categoryIcons the others
// show their field's icon. Choosing an entry calls choose with its field.
std::vector<VaultSheetAction> sortActions(const AppLocalizations& texts, SortChoice stored, bool categoryIcons,
                                          std::function<void(SortField)> choose);

}  // namespace orlimar
