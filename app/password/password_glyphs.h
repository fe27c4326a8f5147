#pragma once

// Line icons of the password screens that the kit's set lacks, drawn on the
// kit's 24-unit grid with round caps.

#include "shell/kit/kit_glyphs.h"

namespace orlimar::password_glyphs {

VaultGlyph tag();   // a price tag
VaultGlyph card();  // a payment card
VaultGlyph more();  // three dots in a row
VaultGlyph star(bool filled);
VaultGlyph filter();         // a funnel
VaultGlyph downloadTray();   // an arrow down into a tray
VaultGlyph warningFilled();  // a filled warning triangle, its mark cut out
VaultGlyph sparkles();       // three four-pointed stars of different sizes

}  // namespace orlimar::password_glyphs
