#pragma once

// Hooks the map and places into the rooms below: the gallery's place list, the capture-location
// card of the security settings, the viewer's place picker and map card, the library's map button,
// and the relock step that forgets the map cards' pictures and place names.

namespace orlimar {

void installMapAndPlaces();

}  // namespace orlimar
