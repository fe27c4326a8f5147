#pragma once

// The icons of the library's app bars that the kit's set lacks. Each is drawn
// on a 24-unit square scaled to the rectangle it is painted in.

#include "shell/kit/kit_glyphs.h"

namespace orlimar::galleryGlyphs {

VaultGlyph search();             // a magnifier
VaultGlyph more();               // three dots in a row
VaultGlyph calendar();           // a calendar page: the timeline
VaultGlyph gridView();           // four squares in a 2 × 2 grid
VaultGlyph listView();           // three bulleted lines
VaultGlyph checkSquare();        // a check mark in a rounded square
VaultGlyph checkSquareFilled();  // a filled rounded square with the check cut out
VaultGlyph emptySquare();        // a rounded square
VaultGlyph stopCircle();         // a filled square in a circle
VaultGlyph pauseCircle();        // two bars in a circle
VaultGlyph cloudCheck();         // a cloud holding a check mark
VaultGlyph filter();             // a funnel
VaultGlyph checkCircle();        // a check mark in a circle
VaultGlyph clipboard();          // a board with a clip

}  // namespace orlimar::galleryGlyphs
