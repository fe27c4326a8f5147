// The editor's text and the way back to bytes: unchanged lines keep their
// exact bytes (line endings, U+2028, malformed sequences), edited ones are
// in the document's encoding (UTF-8, or UTF-16 / UTF-32 after their byte
// order mark) with its usual line ending.
#include <gtest/gtest.h>

#include "documents/text_lines.h"

#include <iterator>
#include <random>

namespace orlimar {
namespace {

TEST(TextLines, UnchangedTextGivesBackTheSameBytes) {
  const QByteArray cases[] = {
      "",
      "one line",
      "a\r\nb\nc\rd\r\n",
      "\r\r\n\n\r",
      "x\xE2\x80\xA8y\r\nz",                  // U+2028 inside a line
      "p\xE2\x80\xA9q\n",                     // U+2029 breaks like a newline
      "bad \xC3 here\r\n\xFF\xFE\n\xE2\x82",  // malformed and truncated UTF-8
      "caf\xC3\xA9\n\xF0\x9F\x98\x80\r",
  };
  for (const QByteArray& bytes : cases) {
    const TextLines lines = TextLines::fromBytes(bytes);
    EXPECT_EQ(lines.encode(lines.text()), bytes) << bytes.toHex().toStdString();
  }
}

TEST(TextLines, EditorTextJoinsLinesWithNewlineAndReplacesMalformedBytes) {
  const TextLines lines = TextLines::fromBytes(
      "a\r\nb\rc\xE2\x80\xA8"
      "d\n\xC3(");
  EXPECT_EQ(lines.text(), QStringLiteral("a\nb\nc\u2028d\n\uFFFD("));
}

TEST(TextLines, EditsKeepTheBytesOfUntouchedLines) {
  struct Case {
    const char* name;
    QByteArray original;
    QString edited;
    QByteArray expected;
  };
  const Case cases[] = {
      {"middle line changed", "a\r\nb\nc\r\n", QStringLiteral("a\nB\nc\n"), "a\r\nB\r\nc\r\n"},
      {"line added at the end", "a\r\nb", QStringLiteral("a\nb\nc"), "a\r\nb\r\nc"},
      {"last line removed", "a\rb\rc", QStringLiteral("a\nb"), "a\rb"},
      {"malformed line kept", "\xFF\n\xC3\nx\n", QStringLiteral("\uFFFD\n\uFFFD\ny\n"), "\xFF\n\xC3\ny\n"},
      {"edited line is UTF-8", "\xFF", QStringLiteral("\u00e9"), "\xC3\xA9"},
      {"no terminator yet", "a", QStringLiteral("a\nb"), "a\nb"},
      {"tie prefers newline", "a\r\nb\nc", QStringLiteral("a\nb\nc\nd"), "a\r\nb\nc\nd"},
      {"emptied", "a\r\n", QString(), ""},
  };
  for (const Case& c : cases) {
    const TextLines lines = TextLines::fromBytes(c.original);
    EXPECT_EQ(lines.encode(c.edited), c.expected) << c.name;
  }
}

TEST(TextLines, ANewlineBesideALoneCarriageReturnStaysALineOfItsOwn) {
  struct Case {
    const char* name;
    QByteArray original;
    QString edited;
  };
  const Case cases[] = {
      {"typed after a lone CR line", "a\rb", QStringLiteral("a\n\nb")},
      {"kept empty line with LF after a kept lone CR", "a\rZ\n\nb", QStringLiteral("a\n\nb")},
      {"old last line gets the usual LF after a lone CR", "a\r\nb\nc\r", QStringLiteral("a\nb\nc\n\nd")},
  };
  for (const Case& c : cases) {
    const QByteArray stored = TextLines::fromBytes(c.original).encode(c.edited);
    EXPECT_EQ(TextLines::fromBytes(stored).text(), c.edited) << c.name << " " << stored.toHex().toStdString();
  }
}

bool hasLoneSurrogate(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
      ++i;
    else if (text[i].isSurrogate())
      return true;
  }
  return false;
}

// Random edits of random documents that mix "\r\n", "\n" and lone "\r",
// in every encoding: what is stored reads back as exactly the edited text,
// and storing that again changes no byte.
TEST(TextLines, RandomEditsOnMixedLineEndsReadBackAsTyped) {
  std::mt19937 random(20261218);
  const QString pieces[] = {QStringLiteral("a"),      QStringLiteral("b"),      QStringLiteral("\u00e9"),
                            QStringLiteral("\r"),     QStringLiteral("\n"),     QStringLiteral("\r\n"),
                            QStringLiteral("\u2029"), QStringLiteral("\u0a0d"), QString::fromUtf8("\xF0\x9F\x98\x80")};
  const TextEncoding encodings[] = {TextEncoding::utf8, TextEncoding::utf16le, TextEncoding::utf16be,
                                    TextEncoding::utf32le, TextEncoding::utf32be};
  const auto below = [&random](qsizetype n) {
    return static_cast<qsizetype>(std::uniform_int_distribution<qsizetype>(0, n - 1)(random));
  };
  for (int round = 0; round < 20000; ++round) {
    const TextEncoding encoding = encodings[round % std::size(encodings)];
    // UTF-8 goes without a byte order mark every other time.
    QByteArray original = round % 10 == 0 ? QByteArray() : encodeText(u"\uFEFF", encoding);
    for (qsizetype k = below(12); k > 0; --k) original += encodeText(pieces[below(std::size(pieces))], encoding);
    const TextLines lines = TextLines::fromBytes(original);
    QString text = lines.text();
    for (qsizetype edits = 1 + below(3); edits > 0; --edits) {
      const qsizetype at = below(text.size() + 1);
      switch (below(3)) {
        case 0:
          text.insert(at, QLatin1Char('\n'));
          break;
        case 1:
          text.insert(at, QLatin1Char('x'));
          break;
        default:
          text.remove(at, below(4));
          break;
      }
    }
    // The editor removes whole characters: no edit splits a surrogate pair.
    if (hasLoneSurrogate(text)) continue;
    const QByteArray stored = lines.encode(text);
    const TextLines reread = TextLines::fromBytes(stored);
    ASSERT_EQ(reread.text(), text) << "original " << original.toHex().toStdString() << " stored "
                                   << stored.toHex().toStdString();
    ASSERT_EQ(reread.encode(text), stored);
    ASSERT_EQ(reread.encoding(), lines.encoding());
  }
}

TEST(TextEncodings, TheByteOrderMarkNamesTheEncoding) {
  struct Case {
    const char* hex;
    TextEncodingMark mark;
  };
  const Case cases[] = {
      {"", {}},
      {"efbbbf", {TextEncoding::utf8, 3}},
      {"efbb61", {}},  // not a whole mark
      {"fffe", {TextEncoding::utf16le, 2}},
      {"feff0061", {TextEncoding::utf16be, 2}},
      {"fffe0000", {TextEncoding::utf32le, 4}},  // before UTF-16 LE, whose mark it starts with
      {"fffe6100", {TextEncoding::utf16le, 2}},
      {"0000feff", {TextEncoding::utf32be, 4}},
      {"0000fe", {}},
      {"61fffe", {}},  // only at the start
  };
  for (const Case& c : cases) EXPECT_EQ(textEncodingOf(QByteArray::fromHex(c.hex)), c.mark) << c.hex;
}

// Malformed code units read as U+FFFD and are reported; well-formed ones
// encode back to the same bytes.
TEST(TextEncodings, MalformedUnitsReadAsReplacementsAndAreReported) {
  struct Case {
    TextEncoding encoding;
    const char* hex;
    QString text;
    bool wellFormed;
  };
  const QString fffd(QChar::ReplacementCharacter);
  const Case cases[] = {
      {TextEncoding::utf16le, "61003dd800de", QString::fromUtf8("a\xF0\x9F\x98\x80"), true},  // a pair
      {TextEncoding::utf16be, "00e9feff", QStringLiteral("\u00e9\uFEFF"), true},              // U+FEFF inside is text
      {TextEncoding::utf16le, "3dd86100", fffd + QStringLiteral("a"), false},                 // high surrogate alone
      {TextEncoding::utf16le, "00de", fffd, false},                                           // low surrogate alone
      {TextEncoding::utf16le, "3dd8", fffd, false},                                           // cut pair
      {TextEncoding::utf16be, "006100", QStringLiteral("a") + fffd, false},                   // cut unit
      {TextEncoding::utf32le, "00f60100", QString::fromUtf8("\xF0\x9F\x98\x80"), true},
      {TextEncoding::utf32be, "0000d800", fffd, false},                          // a surrogate
      {TextEncoding::utf32be, "00110000", fffd, false},                          // past U+10FFFF
      {TextEncoding::utf32le, "6100000062", QStringLiteral("a") + fffd, false},  // cut unit
      {TextEncoding::utf8, "efbbbf61", QStringLiteral("\uFEFFa"), true},         // U+FEFF is text here too
      {TextEncoding::utf8, "c328", fffd + QStringLiteral("("), false},
      {TextEncoding::utf8, "eda080", fffd + fffd + fffd, false},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    const QByteArray bytes = QByteArray::fromHex(c.hex);
    bool wellFormed = true;
    EXPECT_EQ(decodeText(bytes, c.encoding, &wellFormed), c.text) << c.hex;
    EXPECT_EQ(wellFormed, c.wellFormed) << c.hex;
    if (c.wellFormed) EXPECT_EQ(encodeText(c.text, c.encoding), bytes) << c.hex;
  }
}

// Lines end at whole code units: in UTF-16 the character U+0A0D is the
// bytes 0D 0A, which are no line break there.
TEST(TextLines, WideTextsBreakOnlyAtWholeUnits) {
  struct Case {
    const char* name;
    QByteArray bytes;
    QString text;
  };
  const Case cases[] = {
      {"UTF-16 LE", QByteArray::fromHex("fffe 0d0a 0d000a00 6100 0d00 2920 6200"), QStringLiteral("\u0a0d\na\n\nb")},
      {"UTF-16 BE", QByteArray::fromHex("feff 0a0d 000a 2029 0061"), QStringLiteral("\u0a0d\n\na")},
      {"UTF-32 LE", QByteArray::fromHex("fffe0000 0d0a0000 0d000000 0a000000"), QStringLiteral("\u0a0d\n")},
      {"UTF-8 with a mark", QByteArray::fromHex("efbbbf 61 0d0a efbbbf 62"), QStringLiteral("a\n\uFEFFb")},
  };
  for (const Case& c : cases) {
    const TextLines lines = TextLines::fromBytes(c.bytes);
    EXPECT_EQ(lines.text(), c.text) << c.name;
    EXPECT_TRUE(lines.wellFormed()) << c.name;
    EXPECT_EQ(lines.encode(c.text), c.bytes) << c.name;
  }
  // New lines of a UTF-16 document end as its lines do, in UTF-16.
  const TextLines crlf = TextLines::fromBytes(QByteArray::fromHex("fffe 6100 0d000a00 6200"));
  EXPECT_EQ(crlf.encode(QStringLiteral("a\nb\nc")), QByteArray::fromHex("fffe 6100 0d000a00 6200 0d000a00 6300"));
  // Emptied, it keeps its mark.
  EXPECT_EQ(crlf.encode(QString()), QByteArray::fromHex("fffe"));
  EXPECT_FALSE(TextLines::fromBytes(QByteArray::fromHex("fffe 6100 62")).wellFormed());
  EXPECT_FALSE(TextLines::fromBytes("caf\xE9\n").wellFormed());
  EXPECT_TRUE(TextLines::fromBytes("caf\xC3\xA9\n").wellFormed());
}

}  // namespace
}  // namespace orlimar
