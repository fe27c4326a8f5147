/*
 * Keeps the one hook table, which installers and callers share by reference.
 */
#include "gallery_commands/gallery_commands_hooks.h"

namespace orlimar {

GalleryCommandHooks& galleryCommandHooks() {
  static GalleryCommandHooks hooks;
  return hooks;
}

}  // namespace orlimar
