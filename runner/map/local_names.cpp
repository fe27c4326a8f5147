// GLib's headers first, with Qt's "signals" keyword out of the way.
#pragma push_macro("signals")
#undef signals
#include <geonames.h>
#pragma pop_macro("signals")

#include "map/local_names.h"

#include <QFile>
#include <QtEndian>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace orlimar::map {

namespace {

// The catalogues' folder names for the application's languages.
constexpr const char* kLanguages[] = {"de", "es", "fr", "ja", "ko", "ru", "zh_CN", "zh_TW"};

}  // namespace

// Reads the binary gettext layout: a header with the message count and the offsets of two tables,
// whose entry i describes original i and translation i. A file in either byte order is accepted.
std::optional<QHash<QString, QString>> readMessageCatalogue(QByteArrayView bytes) {
  const auto size = quint64(bytes.size());
  if (size < 20) return std::nullopt;
  quint32 magic;
  std::memcpy(&magic, bytes.data(), 4);
  bool little;
  if (qFromLittleEndian(magic) == 0x950412deu)
    little = true;
  else if (qFromBigEndian(magic) == 0x950412deu)
    little = false;
  else
    return std::nullopt;
  // Reads one 32-bit number in the file's byte order. The position is 64 bits wide, so adding to a
  // 32-bit offset from the file cannot wrap round and pass the bounds check. memcpy is used
  // because the position need not be aligned.
  const auto word = [&](quint64 at) -> std::optional<quint32> {
    if (at + 4 > size) return std::nullopt;
    quint32 v;
    std::memcpy(&v, bytes.data() + at, 4);
    return little ? qFromLittleEndian(v) : qFromBigEndian(v);
  };
  const auto count = word(8), originals = word(12), translations = word(16);
  if (!count || !originals || !translations) return std::nullopt;
  // Each entry has a length and an offset in both tables.
  if (quint64(*originals) + quint64(*count) * 8 > size || quint64(*translations) + quint64(*count) * 8 > size)
    return std::nullopt;
  // An entry is 8 bytes, length then offset. With the originals table at 28, entry 2 has its
  // length at 44 and its offset at 48. The text is cut by that length, not by a terminating zero.
  const auto text = [&](quint64 entry) -> std::optional<QString> {
    const auto length = word(entry), offset = word(entry + 4);
    if (!length || !offset || quint64(*offset) + *length > size) return std::nullopt;
    return QString::fromUtf8(bytes.data() + *offset, qsizetype(*length));
  };
  QHash<QString, QString> messages;
  // The table check above limits the count to an eighth of the file size, so a damaged count
  // cannot ask for a huge reservation.
  messages.reserve(qsizetype(*count));
  for (quint64 i = 0; i < *count; ++i) {
    const auto original = text(*originals + i * 8);
    const auto translation = text(*translations + i * 8);
    if (!original || !translation) return std::nullopt;
    // The entry with an empty original is gettext's own header, not a message. Untranslated
    // entries are dropped too, so a hit in the hash is never an empty name.
    if (!original->isEmpty() && !translation->isEmpty()) messages.insert(*original, *translation);
  }
  return messages;
}

std::vector<LocalNames> loadLocalNames() {
  std::vector<QHash<QString, QString>> catalogues;
  for (const char* language : kLanguages) {
    QFile file(QStringLiteral("/usr/share/locale/%1/LC_MESSAGES/geonames.mo").arg(QLatin1String(language)));
    // A language whose catalogue is missing or damaged is left out, and the others still count.
    if (!file.open(QIODevice::ReadOnly)) continue;
    if (auto read = readMessageCatalogue(file.readAll())) catalogues.push_back(std::move(*read));
  }
  std::vector<LocalNames> out;
  if (catalogues.empty()) return out;
  const gint count = geonames_get_n_cities();
  for (gint i = 0; i < count; ++i) {
    GeonamesCity* city = geonames_get_city(i);
    if (!city) continue;
    // Frees the city on each way out of this pass, including the continues below.
    const std::unique_ptr<GeonamesCity, void (*)(GeonamesCity*)> owned(city, geonames_city_free);
    // The city's first field is its geonames id, the catalogues' key.
    if (!g_variant_is_of_type(city, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(city) < 1) continue;
    // This returns a new reference, to be released below. The id is copied into a QString first,
    // because the string belongs to the variant.
    GVariant* idValue = g_variant_get_child_value(city, 0);
    const QString id = g_variant_is_of_type(idValue, G_VARIANT_TYPE_STRING)
                           ? QString::fromUtf8(g_variant_get_string(idValue, nullptr))
                           : QString();
    g_variant_unref(idValue);
    if (id.isEmpty()) continue;
    LocalNames entry;
    for (const auto& catalogue : catalogues) {
      const auto hit = catalogue.constFind(id);
      // Names follow the order of kLanguages. A name that several languages share, as zh_CN and
      // zh_TW may, is kept once.
      if (hit != catalogue.constEnd() && !entry.names.contains(*hit)) entry.names.push_back(*hit);
    }
    if (entry.names.isEmpty()) continue;
    entry.name = QString::fromUtf8(geonames_city_get_name(city));
    entry.lat = geonames_city_get_latitude(city);
    entry.lon = geonames_city_get_longitude(city);
    out.push_back(std::move(entry));
  }
  return out;
}

QString latinKey(const QString& text) {
  // One transliterator serves all callers, and the lock covers both its creation and its use.
  // tried records the first attempt, so a failed creation is not repeated on each call.
  static std::mutex lock;
  static std::unique_ptr<icu::Transliterator> toLatin;
  static bool tried = false;
  // Latin text needs no transliteration: folding strips its accents.
  bool latinOnly = true;
  for (const QChar c : text) latinOnly = latinOnly && (c.unicode() < 0x0250 || !c.isLetter());
  // Letters and digits, folded, without their accents.
  const auto compact = [](const QString& latin) {
    // Decomposition splits "ã" into "a" and a combining mark, and the filter then drops marks and
    // spaces: "São Paulo" becomes "saopaulo".
    QString key;
    key.reserve(latin.size());
    for (const QChar c : latin.normalized(QString::NormalizationForm_KD).toCaseFolded())
      if (c.isLetterOrNumber()) key.append(c);
    return key;
  };
  if (latinOnly) return compact(text);
  icu::UnicodeString unicode(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
  {
    const std::lock_guard<std::mutex> hold(lock);
    if (!tried) {
      tried = true;
      UErrorCode status = U_ZERO_ERROR;
      toLatin.reset(icu::Transliterator::createInstance(
          "Han-Latin; Katakana-Latin; Hiragana-Latin; Hangul-Latin; Cyrillic-Latin; Latin-ASCII; Lower", UTRANS_FORWARD,
          status));
      if (U_FAILURE(status)) toLatin.reset();
    }
    // Works in place on the copy made above. Without a transliterator the text stays in its own
    // script and is still folded, so "北京" gives the key "北京".
    if (toLatin) toLatin->transliterate(unicode);
  }
  return compact(QString::fromUtf16(reinterpret_cast<const char16_t*>(unicode.getBuffer()), unicode.length()));
}

}  // namespace orlimar::map
