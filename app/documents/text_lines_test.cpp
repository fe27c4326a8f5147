// The editor's text and the way back to bytes: unchanged lines keep their
// exact bytes (line endings, U+2028, malformed UTF-8), edited ones are UTF-8
// with the document's usual line ending.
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

// Random edits of random documents that mix "\r\n", "\n" and lone "\r":
// what is stored reads back as exactly the edited text, and storing that
// again changes no byte.
TEST(TextLines, RandomEditsOnMixedLineEndsReadBackAsTyped) {
  std::mt19937 random(20261218);
  const char* const pieces[] = {"a", "b", "\xC3\xA9", "\r", "\n", "\r\n", "\xE2\x80\xA9"};
  const auto below = [&random](qsizetype n) {
    return static_cast<qsizetype>(std::uniform_int_distribution<qsizetype>(0, n - 1)(random));
  };
  for (int round = 0; round < 20000; ++round) {
    QByteArray original;
    for (qsizetype k = below(12); k > 0; --k) original += pieces[below(std::size(pieces))];
    const TextLines lines = TextLines::fromBytes(original);
    QString text = lines.text();
    for (qsizetype edits = 1 + below(3); edits > 0; --edits) {
      const qsizetype at = below(text.size() + 1);
      switch (below(3)) {
        case 0: text.insert(at, QLatin1Char('\n')); break;
        case 1: text.insert(at, QLatin1Char('x')); break;
        default: text.remove(at, below(4)); break;
      }
    }
    const QByteArray stored = lines.encode(text);
    const TextLines reread = TextLines::fromBytes(stored);
    ASSERT_EQ(reread.text(), text) << "original " << original.toHex().toStdString() << " stored "
                                   << stored.toHex().toStdString();
    ASSERT_EQ(reread.encode(text), stored);
  }
}

}  // namespace
}  // namespace orlimar
