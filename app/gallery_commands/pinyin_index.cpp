#include "gallery_commands/pinyin_index.h"

#include "gallery_commands/fuzzy_query.h"

#include <QHash>
#include <QStringList>

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <utility>

namespace orlimar {
namespace {

// Common words whose reading differs from the usual readings of their
// characters (ICU reads 银行 as "yin xing"): simplified word, its syllables.
constexpr std::pair<const char16_t*, const char*> kWordReadings[] = {
    {u"银行", "yin hang"},    {u"行业", "hang ye"},  {u"行长", "hang zhang"}, {u"长城", "chang cheng"},
    {u"长江", "chang jiang"}, {u"长期", "chang qi"}, {u"长度", "chang du"},   {u"长沙", "chang sha"},
    {u"长春", "chang chun"},  {u"长安", "chang an"}, {u"很长", "hen chang"},  {u"音乐", "yin yue"},
    {u"乐队", "yue dui"},     {u"乐器", "yue qi"},   {u"重庆", "chong qing"}, {u"重新", "chong xin"},
    {u"重复", "chong fu"},    {u"厦门", "xia men"},  {u"首都", "shou du"},    {u"成都", "cheng du"},
    {u"都市", "du shi"},      {u"了解", "liao jie"}, {u"便宜", "pian yi"},    {u"会计", "kuai ji"},
    {u"地方", "di fang"},     {u"地图", "di tu"},    {u"地址", "di zhi"},     {u"地球", "di qiu"},
    {u"睡觉", "shui jiao"},   {u"觉得", "jue de"},   {u"朝阳", "chao yang"},  {u"银行卡", "yin hang ka"},
};

struct WordTable {
  QHash<QString, QStringList> readings;
  qsizetype longest = 0;
  WordTable() {
    for (const auto& [word, syllables] : kWordReadings) {
      const QString key = QString::fromUtf16(word);
      readings.insert(key, QString::fromLatin1(syllables).split(QLatin1Char(' ')));
      longest = std::max(longest, key.size());
    }
  }
};

const WordTable& wordTable() {
  static const WordTable table;
  return table;
}

icu::Transliterator* makeTransliterator(const char* id) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Transliterator* t = icu::Transliterator::createInstance(id, UTRANS_FORWARD, status);
  if (U_FAILURE(status)) {
    delete t;
    return nullptr;
  }
  return t;
}

// ICU builds these once (the Han table takes a while); UI thread only.
struct Converters {
  std::unique_ptr<icu::Transliterator> simplify{makeTransliterator("Hant-Hans")};
  std::unique_ptr<icu::Transliterator> reading{makeTransliterator("Han-Latin; Latin-ASCII; Lower")};
};

Converters& converters() {
  static Converters c;
  return c;
}

icu::UnicodeString toIcu(const QString& text) {
  return icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
}

QString fromIcu(const icu::UnicodeString& text) {
  return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

struct Keys {
  QString full;
  QString initials;
};

struct Caches {
  QHash<QString, Keys> names;
  QHash<char32_t, QString> syllables;
};

Caches& caches() {
  static Caches c;
  return c;
}

// The reading of one Chinese character: a lower-case ASCII syllable, or ""
// when ICU has none.
QString syllableOf(char32_t c) {
  auto& cache = caches().syllables;
  if (const auto it = cache.constFind(c); it != cache.cend()) return *it;
  QString syllable;
  if (icu::Transliterator* t = converters().reading.get()) {
    icu::UnicodeString text;
    text.append(UChar32(c));
    t->transliterate(text);
    syllable = fromIcu(text).trimmed();
    for (const QChar ch : std::as_const(syllable))
      if (ch.unicode() < u'a' || ch.unicode() > u'z') {
        syllable.clear();
        break;
      }
  }
  cache.insert(c, syllable);
  return syllable;
}

Keys computeKeys(const QString& name) {
  if (!hasCjk(name)) return {};
  QString text = name;
  if (icu::Transliterator* t = converters().simplify.get()) {
    icu::UnicodeString s = toIcu(name);
    t->transliterate(s);
    text = fromIcu(s);
  }
  const WordTable& words = wordTable();
  Keys keys;
  const auto addSyllable = [&keys](const QString& syllable) {
    keys.full += syllable;
    keys.initials += syllable.front();
  };
  qsizetype i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (qsizetype len = std::min(words.longest, text.size() - i); len >= 2 && !matched; --len) {
      const auto it = words.readings.constFind(text.mid(i, len));
      if (it == words.readings.cend()) continue;
      for (const QString& syllable : *it) addSyllable(syllable);
      i += len;
      matched = true;
    }
    if (matched) continue;
    const char32_t c = text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()
                           ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1))
                           : text.at(i).unicode();
    const qsizetype width = c > 0xFFFF ? 2 : 1;
    const QString syllable = u_hasBinaryProperty(UChar32(c), UCHAR_IDEOGRAPHIC) ? syllableOf(c) : QString();
    if (!syllable.isEmpty()) {
      addSyllable(syllable);
    } else {
      keys.full += text.mid(i, width);
      keys.initials += text.mid(i, width);
    }
    i += width;
  }
  keys.full = keys.full.toLower();
  keys.initials = keys.initials.toLower();
  return keys;
}

const Keys& keysOf(const QString& text) {
  auto& names = caches().names;
  auto it = names.find(text);
  if (it == names.end()) it = names.insert(text, computeKeys(text));
  return *it;
}

}  // namespace

QString pinyinFullOf(const QString& text) { return keysOf(text).full; }

QString pinyinInitialsOf(const QString& text) { return keysOf(text).initials; }

void clearPinyinCache() {
  caches().names.clear();
  caches().syllables.clear();
}

}  // namespace orlimar
