#pragma once

namespace orlimar {

// Installs cut, copy and paste, moves with their undo history, paste from the system clipboard,
// and dragging and dropping on every library level into the gallery's command hooks. Called
// once at start-up.
void installItemMoves();

}  // namespace orlimar
