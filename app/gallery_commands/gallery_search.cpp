#include "gallery_commands/gallery_search.h"

#include "gallery_commands/gallery_commands.h"

namespace orlimar {

GallerySearch::GallerySearch(GalleryCommands& commands) : commands_(commands) {}

GallerySearch::~GallerySearch() = default;

void GallerySearch::enterSearch() {}

void GallerySearch::exitSearch() {}

void GallerySearch::onSearchChanged(const QString& text) { (void)text; }

void GallerySearch::clearSearchInput() {}

void GallerySearch::resetForHiddenVisibility() {}

void GallerySearch::focusSearchField() {}

}  // namespace orlimar
