#pragma once

// The check that work on a level's items may still go on: true while the vault session of the
// level is the one of when it was taken (no relock, no revoke-all), the application is not
// privacy-locked and, inside a hidden scope that shows hidden items, hidden access still
// holds. Clipboards, drags and paged selections take it when they start. UI thread only.

#include <functional>

namespace orlimar {

class GalleryScreen;

std::function<bool()> captureFileAccess(const GalleryScreen& level);

}  // namespace orlimar
