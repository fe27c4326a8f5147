#pragma once

// The few line icons of the photo optimisation pages beyond the shared set.

#include "shell/kit/kit_glyphs.h"

namespace orlimar::optimization_glyphs {

VaultGlyph archive();      // a box with a lid and a handle slot: kept originals
VaultGlyph shieldAlert();  // a shield with an exclamation mark: a refused check

}  // namespace orlimar::optimization_glyphs
