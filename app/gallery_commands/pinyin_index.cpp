/*
 * Turns names that contain CJK characters into two search keys, the full reading and the initials,
 * and caches them per name. A name is first simplified character by character, then read from left
 * to right: a word from the table wins, then ICU's reading of the single character, then the
 * character as it stands. Readings and simplified forms of single characters are cached as well,
 * so later names reuse the ICU work. The word table and the converters are built on first use and
 * stay, while the caches can be emptied.
 */
#include "gallery_commands/pinyin_index.h"

#include "gallery_commands/fuzzy_query.h"

#include <QHash>
#include <QStringList>

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <vector>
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

// The word table by first character, longest words first.
struct WordTable {
  struct Word {
    QString text;
    QStringList syllables;
  };
  QHash<QChar, std::vector<Word>> byFirst;
  WordTable() {
    for (const auto& [word, syllables] : kWordReadings) {
      const QString text = QString::fromUtf16(word);
      byFirst[text.front()].push_back({text, QString::fromLatin1(syllables).split(QLatin1Char(' '))});
    }
    // The look-up takes the first word that fits, so this order decides: 银行卡 has to stand before
    // 银行, or the longer entry could never match.
    for (auto& words : byFirst)
      std::sort(words.begin(), words.end(), [](const Word& a, const Word& b) { return a.text.size() > b.text.size(); });
  }
  // The longest word at the start of text, or none.
  const Word* at(QStringView text) const {
    // Reads the first character, so text must not be empty; computeKeys asks only while its index
    // is inside the text.
    const auto it = byFirst.constFind(text.front());
    if (it == byFirst.cend()) return nullptr;
    for (const Word& word : *it)
      if (text.startsWith(word.text)) return &word;
    return nullptr;
  }
};

const WordTable& wordTable() {
  static const WordTable table;
  return table;
}

// Gives null when ICU cannot build the converter. Both users test for that and then leave
// characters unsimplified or without a reading.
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

// QChar and ICU's UTF-16 unit have the same size, so the buffer can be reinterpreted; QString
// copies it, and the result may outlive text.
QString fromIcu(const icu::UnicodeString& text) {
  return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

struct Caches {
  QHash<QString, PinyinKeys> names;
  QHash<char32_t, QString> syllables;
  QHash<char32_t, QString> simplified;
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
    // An answer with anything but a to z, such as a character ICU left unconverted or a space
    // between two parts, counts as no reading. The empty result is cached too, so ICU is not asked
    // again.
    for (const QChar ch : std::as_const(syllable))
      if (ch.unicode() < u'a' || ch.unicode() > u'z') {
        syllable.clear();
        break;
      }
  }
  cache.insert(c, syllable);
  return syllable;
}

// The simplified form of one Chinese character (itself when it has none).
QString simplifiedOf(char32_t c) {
  auto& cache = caches().simplified;
  if (const auto it = cache.constFind(c); it != cache.cend()) return *it;
  icu::UnicodeString text;
  text.append(UChar32(c));
  if (icu::Transliterator* t = converters().simplify.get()) t->transliterate(text);
  return *cache.insert(c, fromIcu(text));
}

// A surrogate pair gives one code point above 0xFFFF, for which callers step two units. A lone
// surrogate comes back as its own value and takes one unit, so the loops still advance.
char32_t codePointAt(const QString& text, qsizetype i) {
  return text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()
             ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1))
             : text.at(i).unicode();
}

bool isHan(char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_IDEOGRAPHIC); }

// Simplifying comes first because the table holds simplified words: IMG長城 becomes IMG长城, the table
// gives "chang cheng", and the keys end as imgchangcheng and imgcc.
PinyinKeys computeKeys(const QString& name) {
  if (!hasCjk(name)) return {};
  // Traditional characters become simplified ones, character by character.
  QString text;
  text.reserve(name.size());
  for (qsizetype i = 0; i < name.size();) {
    const char32_t c = codePointAt(name, i);
    const qsizetype width = c > 0xFFFF ? 2 : 1;
    if (isHan(c))
      text += simplifiedOf(c);
    else
      text += QStringView(name).mid(i, width);
    i += width;
  }
  const WordTable& words = wordTable();
  PinyinKeys keys;
  // Takes the first letter, so a syllable must not be empty; the table has no empty ones and the
  // ICU path checks before calling.
  const auto addSyllable = [&keys](const QString& syllable) {
    keys.full += syllable;
    keys.initials += syllable.front();
  };
  qsizetype i = 0;
  while (i < text.size()) {
    if (const WordTable::Word* word = words.at(QStringView(text).mid(i))) {
      for (const QString& syllable : word->syllables) addSyllable(syllable);
      i += word->text.size();
      continue;
    }
    const char32_t c = codePointAt(text, i);
    const qsizetype width = c > 0xFFFF ? 2 : 1;
    const QString syllable = isHan(c) ? syllableOf(c) : QString();
    if (!syllable.isEmpty()) {
      addSyllable(syllable);
    } else {
      // A character without a reading goes whole into both keys, so the initials still carry
      // digits, Latin letters and punctuation.
      keys.full += text.mid(i, width);
      keys.initials += text.mid(i, width);
    }
    i += width;
  }
  // The syllables are lower-case already; this folds the characters kept from the name, such as
  // the extension in 长城.JPG.
  keys.full = keys.full.toLower();
  keys.initials = keys.initials.toLower();
  return keys;
}

// The reference points into the hash and holds only until the next insert or clear, so the public
// functions copy from it at once.
const PinyinKeys& keysOf(const QString& text) {
  auto& names = caches().names;
  auto it = names.find(text);
  if (it == names.end()) it = names.insert(text, computeKeys(text));
  return *it;
}

}  // namespace

PinyinKeys pinyinKeysOf(const QString& text) { return keysOf(text); }

void preparePinyin() {
  (void)wordTable();
  (void)converters();
}

QString pinyinFullOf(const QString& text) { return keysOf(text).full; }

QString pinyinInitialsOf(const QString& text) { return keysOf(text).initials; }

void clearPinyinCache() {
  caches().names.clear();
  caches().syllables.clear();
  caches().simplified.clear();
}

}  // namespace orlimar
