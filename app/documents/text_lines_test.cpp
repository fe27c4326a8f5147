// The editor's text and the way back to bytes: unchanged lines keep their
// exact bytes (line endings, U+2028, malformed UTF-8), edited ones are UTF-8
// with the document's usual line ending.
#include <gtest/gtest.h>

#include "documents/text_lines.h"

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

}  // namespace
}  // namespace orlimar
