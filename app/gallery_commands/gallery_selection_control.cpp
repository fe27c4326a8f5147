#include "gallery_commands/gallery_selection_control.h"

#include "gallery_commands/gallery_commands.h"

namespace orlimar {

GallerySelectionControl::GallerySelectionControl(GalleryCommands& commands) : commands_(commands) {}

GallerySelectionControl::~GallerySelectionControl() = default;

void GallerySelectionControl::exitSelectInline() {}

void GallerySelectionControl::exitSelect() {}

engine::Future<void> GallerySelectionControl::selectAll() { return engine::makeReadyFuture(); }

void GallerySelectionControl::marqueeEnd(bool released) { (void)released; }

void GallerySelectionControl::clearMacClick() {}

}  // namespace orlimar
