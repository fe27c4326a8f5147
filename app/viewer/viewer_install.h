#pragma once

namespace orlimar {

// Installs the full-screen viewer as the library's opener
// (galleryCommandHooks().openMediaViewer) and the preview of its item menus
// (itemMenuPreview). Call once at start-up.
void installMediaViewer();

}  // namespace orlimar
