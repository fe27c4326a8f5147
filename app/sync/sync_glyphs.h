#pragma once

// Icons of the sync screens that the kit's set does not have, drawn in its
// style (rounded lines on a 24-unit grid).

#include "shell/kit/kit_glyphs.h"

namespace orlimar::syncGlyphs {

VaultGlyph wifi();      // three arcs over a dot: the network setting
VaultGlyph antenna();   // a mast sending waves: the metered-network question
VaultGlyph syncing();   // two arrows circling each other
VaultGlyph upload();    // an arrow up
VaultGlyph download();  // an arrow down

}  // namespace orlimar::syncGlyphs
