/*
 * Runs the UTF-8 decoder over a table of byte sequences in hex, both well-formed and malformed,
 * and compares each answer with the expected text or refusal.
 */
#include "engine/platform/text_codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace orlimar::engine {
namespace {

TEST(TextCodecTest, DecodesOnlyWellFormedUtf8) {
  struct Case {
    const char* what;
    QByteArray hex;
    // Nothing means the bytes must be refused, which is different from the empty text expected for
    // empty input.
    std::optional<QString> text;
  };
  // In "61e282" a valid "a" comes before two bytes of a three-byte sequence: the whole input is
  // refused, not just its tail.
  const std::vector<Case> cases = {
      {"empty", "", QString()},
      {"ascii with a zero byte", "610062", QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b")},
      {"two bytes", "c3a9", QStringLiteral("\u00e9")},
      {"four bytes", "f09f9880", QString::fromUcs4(U"\U0001F600")},
      {"the last code point", "f48fbfbf", QString::fromUcs4(U"\U0010FFFF")},
      {"a leading byte order mark is dropped", "efbbbf6869", QStringLiteral("hi")},
      {"overlong two bytes", "c080", std::nullopt},
      {"overlong three bytes", "e08080", std::nullopt},
      {"a surrogate", "eda080", std::nullopt},
      {"past U+10FFFF", "f4908080", std::nullopt},
      {"a cut sequence", "61e282", std::nullopt},
      {"a stray continuation byte", "80", std::nullopt},
      {"a lead byte without its continuation", "c328", std::nullopt},
      {"never a lead byte", "ff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodeUtf8(QByteArray::fromHex(c.hex)), c.text);
  }
}

}  // namespace
}  // namespace orlimar::engine
