#pragma once

// Photo search by text and by object, on the visual search service.

#include "engine/async/future.h"
#include <QString>
#include <chrono>
#include <optional>

namespace orlimar {

class GalleryCommands;

class GalleryPhotoSearch {
 public:
  explicit GalleryPhotoSearch(GalleryCommands& commands);
  ~GalleryPhotoSearch();
  GalleryPhotoSearch(const GalleryPhotoSearch&) = delete;
  GalleryPhotoSearch& operator=(const GalleryPhotoSearch&) = delete;

  // A given delay (also zero) marks an automatic start.
  void searchByText(const QString& text, std::optional<std::chrono::milliseconds> delay = std::nullopt);
  // Forgets the hidden media ids cached for visual search.
  void forgetVisualHiddenIds();
  // What the search input asks of photo search (stubs until it lands).
  // A photo content query of the current photo-search generation is in flight.
  bool searchBusy() const;
  // The text of that running content query.
  QString runningContentQueryText() const;
  // An object query (its chip) is active.
  bool hasObjectQuery() const;
  // The automatic photo text search may follow a name search.
  bool automaticTextSearchReady() const;
  // Runs the object query again without text.
  void rerunObjectOnly();

 private:
  GalleryCommands& commands_;
};

}  // namespace orlimar
