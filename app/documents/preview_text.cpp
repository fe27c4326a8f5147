/*
 * Converts text between bytes and QString for UTF-8 and both byte orders of UTF-16 and UTF-32.
 * textEncodingOf reads the mark at the start, and decodeDocumentText uses it to cut the mark off
 * and choose a decoder. decodeText and encodeText work in a given encoding and treat a mark as
 * ordinary text. Malformed input never stops a conversion: it becomes U+FFFD, and decodeText can
 * also report it.
 */
#include "documents/preview_text.h"

namespace orlimar {

namespace {

bool bigEndian(TextEncoding encoding) { return encoding == TextEncoding::utf16be || encoding == TextEncoding::utf32be; }

// The code unit of `size` bytes at p.
char32_t unitAt(const unsigned char* p, int size, bool big) {
  // Puts the most significant byte on top whatever the order: D8 3D big-endian and 3D D8
  // little-endian both give 0xD83D.
  char32_t value = 0;
  for (int k = 0; k < size; ++k) value |= char32_t(p[big ? k : size - 1 - k]) << (8 * (size - 1 - k));
  return value;
}

// The reverse of unitAt: 0x20AC in two bytes is written as 20 AC big-endian and AC 20
// little-endian.
void appendUnit(QByteArray& out, char32_t value, int size, bool big) {
  for (int k = 0; k < size; ++k) {
    const int shift = big ? 8 * (size - 1 - k) : 8 * k;
    out.append(char((value >> shift) & 0xFF));
  }
}

// Above U+FFFF a code point takes two units: U+1F600 becomes D83D DE00. Callers exclude lone
// surrogates and values above 0x10FFFF first.
void appendCodePoint(QString& out, char32_t cp) {
  if (QChar::requiresSurrogates(cp)) {
    out.append(QChar(QChar::highSurrogate(cp)));
    out.append(QChar(QChar::lowSurrogate(cp)));
  } else {
    out.append(QChar(static_cast<char16_t>(cp)));
  }
}

// wellFormed is only ever cleared here, so the caller sets it to true beforehand.
QString decodeWide(QByteArrayView bytes, TextEncoding encoding, bool& wellFormed) {
  const int size = textCodeUnitSize(encoding);
  const bool big = bigEndian(encoding);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const qsizetype units = bytes.size() / size;
  QString out;
  // One more than the whole units, for the replacement character of a last unit cut short.
  out.reserve(units + 1);
  for (qsizetype i = 0; i < units; ++i) {
    const char32_t unit = unitAt(p + i * size, size, big);
    if (size == 4) {
      // In UTF-32 a surrogate value is an error even when a matching one follows, so pairs are not
      // joined here.
      if (unit > 0x10FFFF || (unit >= 0xD800 && unit <= 0xDFFF)) {
        out.append(QChar::ReplacementCharacter);
        wellFormed = false;
      } else {
        appendCodePoint(out, unit);
      }
      continue;
    }
    if (QChar::isHighSurrogate(unit) && i + 1 < units) {
      const char32_t next = unitAt(p + (i + 1) * size, size, big);
      if (QChar::isLowSurrogate(next)) {
        out.append(QChar(static_cast<char16_t>(unit)));
        out.append(QChar(static_cast<char16_t>(next)));
        ++i;
        continue;
      }
    }
    // Only the lone half is replaced and the next unit is read by itself: D83D 0041 gives U+FFFD
    // and then A.
    if (QChar::isSurrogate(unit)) {
      out.append(QChar::ReplacementCharacter);
      wellFormed = false;
    } else {
      out.append(QChar(static_cast<char16_t>(unit)));
    }
  }
  if (bytes.size() % size != 0) {
    // A last unit cut short.
    out.append(QChar::ReplacementCharacter);
    wellFormed = false;
  }
  return out;
}

}  // namespace

TextEncodingMark textEncodingOf(QByteArrayView bytes) {
  if (bytes.startsWith("\xEF\xBB\xBF")) return {TextEncoding::utf8, 3};
  // UTF-32 LE begins like UTF-16 LE: the longer mark first.
  if (bytes.startsWith(QByteArrayView("\xFF\xFE\0\0", 4))) return {TextEncoding::utf32le, 4};
  if (bytes.startsWith(QByteArrayView("\0\0\xFE\xFF", 4))) return {TextEncoding::utf32be, 4};
  if (bytes.startsWith("\xFF\xFE")) return {TextEncoding::utf16le, 2};
  if (bytes.startsWith("\xFE\xFF")) return {TextEncoding::utf16be, 2};
  return {};
}

int textCodeUnitSize(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::utf8:
      return 1;
    case TextEncoding::utf16le:
    case TextEncoding::utf16be:
      return 2;
    case TextEncoding::utf32le:
    case TextEncoding::utf32be:
      return 4;
  }
  return 1;
}

QString decodeText(QByteArrayView bytes, TextEncoding encoding, bool* wellFormed) {
  bool ok = true;
  QString out;
  if (encoding == TextEncoding::utf8) {
    // QString::fromUtf8 drops one U+FEFF at the start: here it is text.
    out = QString::fromUtf8(bytes);
    if (bytes.startsWith("\xEF\xBB\xBF")) out.prepend(QChar(0xFEFF));
    ok = bytes.isValidUtf8();
  } else {
    out = decodeWide(bytes, encoding, ok);
  }
  // The flag is never set to true, so one flag, true at the start, can collect the result of
  // several calls.
  if (wellFormed && !ok) *wellFormed = false;
  return out;
}

QByteArray encodeText(QStringView text, TextEncoding encoding) {
  if (encoding == TextEncoding::utf8) return text.toUtf8();
  const int size = textCodeUnitSize(encoding);
  const bool big = bigEndian(encoding);
  QByteArray out;
  // Enough for every text: a surrogate pair takes 4 bytes in both wide encodings, and a single
  // unit takes size bytes.
  out.reserve(text.size() * size);
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t unit = text[i].unicode();
    char32_t cp = unit;
    if (QChar::isHighSurrogate(unit) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
      cp = QChar::surrogateToUcs4(unit, text[i + 1].unicode());
      ++i;
    } else if (QChar::isSurrogate(unit)) {
      // A half without its partner has no valid encoding, so U+FFFD is written in its place.
      cp = QChar::ReplacementCharacter;
    }
    if (size == 4) {
      appendUnit(out, cp, 4, big);
    } else if (QChar::requiresSurrogates(cp)) {
      appendUnit(out, QChar::highSurrogate(cp), 2, big);
      appendUnit(out, QChar::lowSurrogate(cp), 2, big);
    } else {
      appendUnit(out, cp, 2, big);
    }
  }
  return out;
}

// Malformed parts show up only as U+FFFD in the result, as no flag is passed on to the caller.
QString decodeDocumentText(QByteArrayView bytes) {
  const TextEncodingMark mark = textEncodingOf(bytes);
  const QByteArrayView body = bytes.sliced(mark.length);
  return mark.encoding == TextEncoding::utf8 ? decodeUtf8Lossy(body) : decodeText(body, mark.encoding);
}

QString decodeUtf8Lossy(QByteArrayView bytes) {
  QString out;
  // Enough for every input, since no sequence gives more UTF-16 units than it has bytes.
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const qsizetype n = bytes.size();
  qsizetype i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.append(QChar(b));
      ++i;
      continue;
    }
    // The lead byte fixes the length and the range allowed for the second
    // byte; later bytes are plain continuation bytes.
    int need = 0;
    // The lead byte gives the top bits and each later byte adds six: E2 82 AC goes 0x2, 0x82,
    // 0x20AC.
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      // The narrowed ranges rule out overlong forms after E0 and F0, surrogates after ED and
      // values above U+10FFFF after F4.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and everything from F5 up can't begin a sequence, so each
      // gives its own U+FFFD.
      out.append(QChar::ReplacementCharacter);
      ++i;
      continue;
    }
    qsizetype j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n || p[j] < lo || p[j] > hi) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (p[j] & 0x3F);
      // The special range holds for the second byte only, so the full range is restored for the
      // rest.
      lo = 0x80;
      hi = 0xBF;
    }
    if (!ok) {
      // The bytes consumed so far form one malformed sequence; the byte that
      // broke it starts the next one.
      out.append(QChar::ReplacementCharacter);
      // j is at least i + 1, so the loop always moves on. For E2 82 41 it stops at 41, giving one
      // U+FFFD and then A.
      i = j;
      continue;
    }
    if (QChar::requiresSurrogates(cp)) {
      out.append(QChar(QChar::highSurrogate(cp)));
      out.append(QChar(QChar::lowSurrogate(cp)));
    } else {
      out.append(QChar(static_cast<char16_t>(cp)));
    }
    i = j;
  }
  return out;
}

}  // namespace orlimar
