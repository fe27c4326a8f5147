#include "gallery_commands/gallery_photo_search.h"

#include "gallery_commands/gallery_commands.h"

namespace orlimar {

GalleryPhotoSearch::GalleryPhotoSearch(GalleryCommands& commands) : commands_(commands) {}

GalleryPhotoSearch::~GalleryPhotoSearch() = default;

void GalleryPhotoSearch::searchByText(const QString& text, std::optional<std::chrono::milliseconds> delay) {
  (void)text;
  (void)delay;
}

void GalleryPhotoSearch::forgetVisualHiddenIds() {}

bool GalleryPhotoSearch::searchBusy() const { return false; }

QString GalleryPhotoSearch::runningContentQueryText() const { return {}; }

bool GalleryPhotoSearch::hasObjectQuery() const { return false; }

bool GalleryPhotoSearch::automaticTextSearchReady() const { return false; }

void GalleryPhotoSearch::rerunObjectOnly() {}

}  // namespace orlimar
