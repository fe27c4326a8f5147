#pragma once

// The settings pages of this room, each made for the settings screen (see
// settings_screen.h): General (language, the time that sorts the library,
// photo locations), Playback (sound and slideshow), Display (theme, menus,
// accent, text size, coach hints) and Security (password, recovery code,
// biometrics, timings, privacy switches, vault rebuild).
//
// Each page is a settings scaffold over a grouped list; its rows show the
// adopted settings of the SettingsScope's controller and report failed
// writes as settings_feedback.h describes. UI thread only.

#include "settings_pages/settings_screen.h"

#include <QWidget>

#include <utility>
#include <vector>

namespace orlimar {

QWidget* makeGeneralSettingsPage(const SettingsPageContext& context);
QWidget* makePlaybackSettingsPage(const SettingsPageContext& context);
QWidget* makeDisplaySettingsPage(const SettingsPageContext& context);
QWidget* makeSecuritySettingsPage(const SettingsPageContext& context);

// The text sizes the display page offers, in order: 0.85 "Small", 1.0
// "Default", 1.15 "Large", 1.3 "Extra large".
std::vector<std::pair<double, QString>> fontSizeOptions();
// The offered text size nearest to scale (ties and a scale that is not a
// number keep the smaller one).
double nearestFontSize(double scale);
// "115%": the scale as a whole percentage, rounded half away from zero.
QString fontScalePercent(double scale);

}  // namespace orlimar
