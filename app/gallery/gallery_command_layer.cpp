/*
 * Holds the one process-wide factory from which library levels get their command layer; it is
 * empty until set.
 */
#include "gallery/gallery_command_layer.h"

namespace orlimar {

namespace {
GalleryCommandFactory& factorySlot() {
  static GalleryCommandFactory factory;
  return factory;
}
}  // namespace

void setGalleryCommandFactory(GalleryCommandFactory factory) { factorySlot() = std::move(factory); }

const GalleryCommandFactory& galleryCommandFactory() { return factorySlot(); }

}  // namespace orlimar
