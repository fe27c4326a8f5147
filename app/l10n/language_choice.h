#pragma once

#include <QString>
#include <QStringList>

class QLocale;

namespace orlimar::l10n {

// The canonical language code of a locale name such as "de-CH", "zh_Hant_TW"
// or "iw": lower case, deprecated codes replaced by their successors ("iw" →
// "he", "in" → "id", "mo" → "ro"); empty when the name holds no language.
QString canonicalLanguageCode(const QString& localeName);

// The same for a QLocale; empty for the C locale.
QString canonicalLanguageCode(const QLocale& locale);

// The language of the interface: `requested` (the `locale` setting) when it is
// exactly one of the catalogue's languages; otherwise the first of the
// system's preferred languages, in their order, whose canonical language code
// is one of them, whatever its region or script; otherwise the first of the
// catalogue's languages, German.
QString resolveLanguage(const QString& requested, const QStringList& preferredLanguages);

}  // namespace orlimar::l10n
