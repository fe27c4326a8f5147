#pragma once

// The "Sharing" page: what Share does by default (a plain or a redacted
// copy) and which kinds of metadata a redacted copy loses. Both are read by
// the share command at the time of each share. UI thread only.

#include "settings_pages/settings_screen.h"

#include <QWidget>

namespace orlimar {

QWidget* makeShareSettingsPage(const SettingsPageContext& context);

}  // namespace orlimar
