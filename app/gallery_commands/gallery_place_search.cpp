#include "gallery_commands/gallery_place_search.h"

#include "gallery_commands/gallery_commands.h"

namespace orlimar {

GalleryPlaceSearch::GalleryPlaceSearch(GalleryCommands& commands) : commands_(commands) {}

GalleryPlaceSearch::~GalleryPlaceSearch() = default;

void GalleryPlaceSearch::scheduleGeoSearch(const QString& text) { (void)text; }

void GalleryPlaceSearch::cancelGeoSearch() {}

void GalleryPlaceSearch::resetGeoState() {}

void GalleryPlaceSearch::invalidateGeoCatalog() {}

bool GalleryPlaceSearch::hasChosenPlace() const { return false; }

}  // namespace orlimar
