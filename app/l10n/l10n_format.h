#pragma once

#include <QString>

namespace orlimar::l10n {

// CLDR plural categories, as the catalogue's plural texts name them.
enum class PluralCategory { Zero, One, Two, Few, Many, Other };

// The form a count takes in the language `tag` ("de", "ru", …): exactly 1 is
// always One; every other count takes its category under the CLDR rules of
// the language. A text that lacks the chosen form falls back to Other.
PluralCategory pluralCategory(const QString& tag, qint64 count);

// The count in the short compact decimal form of the language (CLDR), for
// example 12600000 as "12.6M" in English or "1260万" in Japanese. It keeps at
// most three significant digits and rounds down, never up: the catalogue
// inserts such counts as limits ("up to 12.6M pixels"), and 12999999 shown as
// "13M" would overstate one.
QString compactNumber(const QString& tag, qint64 value);

}  // namespace orlimar::l10n
