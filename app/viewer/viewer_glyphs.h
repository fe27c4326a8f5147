#pragma once

// The viewer's own line icons, drawn like the kit's (24-unit grid, rounded
// 1.8-unit strokes) in whatever colour the caller gives.

#include "shell/kit/kit_glyphs.h"

namespace orlimar::viewerGlyphs {

VaultGlyph ellipsis();        // three dots in a row
VaultGlyph slideshowPlay();   // a play triangle in a rounded rectangle
VaultGlyph slideshowPause();  // two bars in a rounded rectangle
VaultGlyph compress();        // a page with a downward arrow
VaultGlyph live();            // concentric rings around a dot (a motion photo)
VaultGlyph chevronLeft();
VaultGlyph chevronRight();

}  // namespace orlimar::viewerGlyphs
