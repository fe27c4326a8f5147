#include "gallery_commands/gallery_hidden_view.h"

#include "gallery_commands/gallery_commands.h"

namespace orlimar {

GalleryHiddenView::GalleryHiddenView(GalleryCommands& commands) : commands_(commands) {}

GalleryHiddenView::~GalleryHiddenView() = default;

engine::Future<void> GalleryHiddenView::setHiddenVisibility(HiddenVisibility visibility) {
  (void)visibility;
  return engine::makeReadyFuture();
}

engine::Future<void> GalleryHiddenView::applyHiddenVisibility(HiddenVisibility visibility) {
  (void)visibility;
  return engine::makeReadyFuture();
}

}  // namespace orlimar
