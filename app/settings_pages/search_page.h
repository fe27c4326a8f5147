#pragma once

// The "Visual search" page: visual search and its text search on and off,
// and the two minimum scores that results must reach. The models, the index
// and their statuses belong to visual search, which the page's switches call.
// UI thread only.

#include "settings_pages/settings_screen.h"

#include <QWidget>

#include <functional>

namespace orlimar {

// Turn visual search or its text search on or off from a row (they ask,
// show their progress and report failures themselves): the ones a widget
// above the page provides (engine::Scope), as the tests do, else visual
// search's own for the session's vault.
struct VisualSearchToggles {
  std::function<void(QWidget* row, bool on)> toggleVisualSearch;
  std::function<void(QWidget* row, bool on)> toggleTextSearch;
};

QWidget* makeSearchSettingsPage(const SettingsPageContext& context);

}  // namespace orlimar
