#pragma once

// Icons of the document screens that the kit's set does not have, drawn in
// its style (rounded lines on a 24-unit grid).

#include "shell/kit/kit_glyphs.h"

namespace orlimar::document_glyphs {

VaultGlyph search();      // magnifier
VaultGlyph undo();        // arrow turning back
VaultGlyph redo();        // arrow turning forward
VaultGlyph arrowUp();     // previous match
VaultGlyph arrowDown();   // next match
VaultGlyph textSize();    // a large and a small A
VaultGlyph code();        // angle brackets: the source view
VaultGlyph dataObject();  // curly braces: pretty-print
VaultGlyph moreDots();    // three dots in a row: more actions

}  // namespace orlimar::document_glyphs
