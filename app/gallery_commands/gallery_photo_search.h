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

 private:
  GalleryCommands& commands_;
};

}  // namespace orlimar
