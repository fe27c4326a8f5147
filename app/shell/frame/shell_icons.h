#pragma once

// The line icons of the application frame, drawn as vector paths so they stay
// sharp at every size and take any colour.

#include <QColor>
#include <QRectF>

class QPainter;

namespace orlimar {

enum class ShellIcon {
  photos,        // a photo on a rectangle (sidebar)
  photoLibrary,  // stacked rounded photos (capsule)
  folder,
  padlock,
  key,
  gear,
  shieldLock,    // a shield holding a padlock (brand mark)
  warning,       // a triangle with an exclamation mark
  back,          // a chevron pointing left
};

// Draws icon centred in box (a square of its smaller side) in color.
void paintShellIcon(QPainter& painter, ShellIcon icon, const QRectF& box, const QColor& color);

}  // namespace orlimar
