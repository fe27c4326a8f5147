#pragma once

// The "Visual search" page: visual search and its text search on and off,
// and the two minimum scores that results must reach. The models, the index
// and their statuses belong to visual search, which fills
// visualSearchSettingsPort(); until it does, the page shows visual search as
// unavailable: the status line describes it and the switches take no input.
// UI thread only.

#include "settings_pages/settings_screen.h"

#include <QWidget>

#include <functional>

namespace orlimar {

struct VisualSearchSettingsPort {
  // Turn visual search or its text search on or off from a row (they ask,
  // show their progress and report failures themselves).
  std::function<void(QWidget* row, bool on)> toggleVisualSearch;
  std::function<void(QWidget* row, bool on)> toggleTextSearch;
};
VisualSearchSettingsPort& visualSearchSettingsPort();

QWidget* makeSearchSettingsPage(const SettingsPageContext& context);

}  // namespace orlimar
