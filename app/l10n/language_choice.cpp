/*
 * Reduces locale names to bare language codes and picks the interface language from them.
 * resolveLanguage compares the request as it stands, but passes each system preference through
 * canonicalLanguageCode first.
 */
#include "l10n/language_choice.h"

#include "l10n/app_localizations.h"

#include <QLocale>
#include <QRegularExpression>

#include <unicode/locid.h>

namespace orlimar::l10n {

QString canonicalLanguageCode(const QString& localeName) {
  QString name = localeName.trimmed();
  // Locale names of the system may carry an encoding or modifier
  // ("de_DE.UTF-8", "sr_RS@latin"); BCP 47 tags use hyphens.
  const qsizetype cut = name.indexOf(QRegularExpression(QStringLiteral("[.@]")));
  // Everything after the first of the two characters goes: "ca_ES.UTF-8@valencia" becomes "ca_ES",
  // which yields "ca".
  if (cut >= 0) name.truncate(cut);
  name.replace(u'-', u'_');
  if (name.isEmpty()) return {};
  const icu::Locale locale = icu::Locale::createCanonical(name.toLatin1().constData());
  if (locale.isBogus()) return {};
  return QString::fromLatin1(locale.getLanguage()).toLower();
}

QString canonicalLanguageCode(const QLocale& locale) {
  if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) return {};
  return canonicalLanguageCode(QLocale::languageToCode(locale.language()));
}

QString resolveLanguage(const QString& requested, const QStringList& preferredLanguages) {
  const QStringList& supported = AppLocalizations::supportedLanguages();
  if (supported.contains(requested)) return requested;
  for (const QString& preferred : preferredLanguages) {
    const QString code = canonicalLanguageCode(preferred);
    // A preference without a usable language gives an empty code, which matches no catalogue
    // language, so the search moves on to the next one.
    if (supported.contains(code)) return code;
  }
  // Needs a non-empty list of supported languages.
  return supported.first();
}

}  // namespace orlimar::l10n
