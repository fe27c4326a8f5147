#pragma once

// The kit's desktop scrollbar: a slim rounded thumb in the secondary text
// colour on a transparent track, always visible while its view scrolls.

class QScrollBar;

namespace orlimar {

// Styles the scrollbar (and restyles it when the theme changes).
void applyKitScrollBarStyle(QScrollBar* bar);

// The room a kit scroll view keeps for its scrollbar on the desktop.
inline constexpr int kKitScrollbarGutter = 20;
inline constexpr int kKitScrollbarWidth = 8;

}  // namespace orlimar
