#pragma once

// The order the grid and list of a level show: the choice of a field from
// the menus and its label. The comparison itself is sortedItems
// (gallery_filters.h); the choice is saved through the settings controller
// by GalleryScreen::chooseSort.

#include "settings/settings_values.h"

#include <QString>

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

}  // namespace orlimar
