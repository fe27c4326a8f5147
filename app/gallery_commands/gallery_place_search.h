#pragma once

// Place search: place names in the query, answered from the offline place list, and the items
// taken or photographed there.

#include "engine/async/future.h"
#include <QString>

namespace orlimar {

class GalleryCommands;

class GalleryPlaceSearch {
 public:
  explicit GalleryPlaceSearch(GalleryCommands& commands);
  ~GalleryPlaceSearch();
  GalleryPlaceSearch(const GalleryPlaceSearch&) = delete;
  GalleryPlaceSearch& operator=(const GalleryPlaceSearch&) = delete;

  void scheduleGeoSearch(const QString& text);
  void cancelGeoSearch();
  void resetGeoState();
  void invalidateGeoCatalog();
  // A place chip is chosen (stub until place search lands).
  bool hasChosenPlace() const;

 private:
  GalleryCommands& commands_;
};

}  // namespace orlimar
