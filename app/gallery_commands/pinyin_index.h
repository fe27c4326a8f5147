#pragma once

// Pinyin keys of names, cached per name until the session ends.
//
//   pinyinFullOf(u"银行卡.jpg")      → "yinhangka.jpg"
//   pinyinInitialsOf(u"银行卡.jpg")  → "yhk.jpg"
//
// Traditional characters are read as their simplified forms; common words
// whose reading differs from their characters' usual ones are read from our
// own word table first (longest word wins), every other Chinese character
// by ICU's Han-Latin reading. Syllables are written lower-case, without tone
// marks or separators; every other character is kept. A text without a CJK
// code point has empty keys. UI thread only.

#include <QString>

namespace orlimar {

QString pinyinFullOf(const QString& text);
QString pinyinInitialsOf(const QString& text);

// Both keys with one look-up of the cache.
struct PinyinKeys {
  QString full;
  QString initials;
};
PinyinKeys pinyinKeysOf(const QString& text);
// Builds the converters behind the keys (ICU's tables take a few hundred
// milliseconds) so that the first name read does not wait for them. Safe
// from any thread, any number of times; the keys themselves stay UI thread
// only.
void preparePinyin();
// Forgets every cached key (the relock calls it).
void clearPinyinCache();

}  // namespace orlimar
