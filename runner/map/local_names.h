#pragma once

// Place names in the application's languages, from Debian's geonames data:
// the city table built into libgeonames (id, English name, position) and its
// gettext catalogues, one a language, that map a city's id to its name there
// (/usr/share/locale/<lang>/LC_MESSAGES/geonames.mo).

#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace orlimar::map {

struct LocalNames {
  QString name;    // English
  double lat = 0;  // degrees
  double lon = 0;
  QStringList names;  // in the other languages, as the data has them
};

// A gettext catalogue's messages (original to translation). Untrusted bytes:
// every offset and length is checked; damage refuses the whole file.
std::optional<QHash<QString, QString>> readMessageCatalogue(QByteArrayView bytes);

// Every city of the geonames table that has a name in at least one of the
// application's languages other than English (German, Spanish, French,
// Japanese, Korean, Russian, Chinese). Empty when the data is missing.
std::vector<LocalNames> loadLocalNames();

// Latin letters for Han, Kana, Hangul and Cyrillic text (ICU), folded and
// without spaces, marks or punctuation: "北京" and "Пекин" become "beijing"
// and "pekin". Thread-safe.
QString latinKey(const QString& text);

}  // namespace orlimar::map
