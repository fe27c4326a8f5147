#pragma once

// Glyphs of the dialog kit that the shared set (kit_glyphs.h) lacks: line
// icons on a 24-unit grid, drawn in whatever colour the caller paints them.
//
//   kitglyphs::document().paint(painter, QRectF(12, 12, 22, 22), P::brass());

#include "shell/kit/kit_glyphs.h"

namespace orlimar::kitglyphs {

VaultGlyph add();          // a plus
VaultGlyph arrowBack();    // an arrow to the left
VaultGlyph chevronDown();  // a downward chevron
VaultGlyph document();     // a page with a folded corner and lines of text
VaultGlyph lock();         // a padlock
VaultGlyph warning();      // an exclamation mark in a triangle

}  // namespace orlimar::kitglyphs
