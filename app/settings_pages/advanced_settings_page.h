#pragma once

// The Advanced settings page (rebuilding thumbnails and previews, rebuilding
// the visual search index, checking the library's integrity, exporting the
// diagnostics log) and the tip reset row of the Display page. UI thread only.

#include <QWidget>

#include <functional>

#include "settings_pages/settings_screen.h"

namespace orlimar {

QWidget* makeAdvancedSettingsPage(const SettingsPageContext& context);

// The row that makes the one-time operation tips appear again, with an
// inline error card and "Try again" when the reset was not confirmed.
QWidget* makeResetHintsTile(const SettingsPageContext& context);

}  // namespace orlimar
