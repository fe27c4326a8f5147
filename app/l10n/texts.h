// The texts of the current language, as every screen reaches them.
#pragma once

#include "l10n/app_localizations.h"

namespace orlimar {

inline const AppLocalizations& texts() { return AppLocalizations::current(); }

}  // namespace orlimar
