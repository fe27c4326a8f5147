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

// The instant `msSinceEpoch`, in the local time zone, written in the language
// `tag` by the date pattern the skeleton names ("y", "yMMMM", "yMMMMd", …):
// "yMMMM" gives "March 2024" in English and "2024年3月" in Japanese. Empty
// when the instant or the skeleton cannot be formatted.
QString dateBySkeleton(const QString& tag, const QString& skeleton, qint64 msSinceEpoch);

}  // namespace orlimar::l10n
