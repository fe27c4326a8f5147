#pragma once

// The view modes of the library: each section remembers timeline, grid or
// list (SettingsController::viewMode). A level shows its section's mode,
// except that the timeline exists only at the root: a folder below it shows
// the timeline as a grid. GalleryScreen::setViewMode switches and keeps the
// user's place: a switch that keeps the kind of loading (folder listing or
// paged timeline) only puts the item that was at the centre of the view at
// the centre of the new one; a switch between them reloads the level.

#include "settings/settings_values.h"

#include <QString>

namespace orlimar {

class AppLocalizations;

// The mode a level shows: the stored one, with the timeline as a grid below the root.
ViewMode browseViewMode(ViewMode stored, bool subFolder);

// "Timeline", "Grid view" or "List view" (anything but the first two is the list).
QString viewModeName(const AppLocalizations& texts, ViewMode mode);

}  // namespace orlimar
