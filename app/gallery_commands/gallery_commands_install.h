#pragma once

namespace orlimar {

// Registers what the gallery commands keep per session with the relock
// (the pinyin caches of name search). Called once at start-up.
void installGalleryCommands();

}  // namespace orlimar
