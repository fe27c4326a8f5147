/*
 * Connects the gallery commands to the shell: the relock hook clears the pinyin cache, and the
 * factory builds a command layer for a given level.
 */
#include "gallery_commands/gallery_commands_install.h"

#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/pinyin_index.h"
#include "shell/feedback/shell_hooks.h"

namespace orlimar {

void installGalleryCommands() {
  shellHooks().relock.clearPinyinCache = [] { clearPinyinCache(); };
  setGalleryCommandFactory([](GalleryScreen& level) { return std::make_unique<GalleryCommands>(level); });
}

}  // namespace orlimar
