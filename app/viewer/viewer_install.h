#pragma once

#include "engine/async/future.h"
#include "gallery_commands/gallery_commands_hooks.h"

class QWidget;

namespace orlimar {

// Pushes the full-screen viewer on the navigator of context; completes when
// its route is popped (at once without a navigator).
engine::Future<void> openMediaViewer(QWidget* context, MediaViewerRequest request);

// Installs the full-screen viewer as the library's opener
// (galleryCommandHooks().openMediaViewer) and the preview of its item menus
// (itemMenuPreview). Call once at start-up.
void installMediaViewer();

}  // namespace orlimar
