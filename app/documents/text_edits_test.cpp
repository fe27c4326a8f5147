// Find, replace and the formatting bar's edits on plain values, and the
// JSON and XML pretty-printers.
#include <gtest/gtest.h>

#include "documents/text_edits.h"
#include "support/qt_print.h"

namespace orlimar {
namespace {

// Ranges become plain pairs, which compare with == and which gtest can print, so a failed
// expectation shows the offsets. The order of the matches is kept and therefore tested too.
std::vector<std::pair<qsizetype, qsizetype>> pairs(const std::vector<TextRange>& ranges) {
  std::vector<std::pair<qsizetype, qsizetype>> out;
  for (const TextRange& r : ranges) out.emplace_back(r.start, r.end);
  return out;
}

TEST(FindMatches, QueriesAreLiteralAndIgnoreCase) {
  using P = std::vector<std::pair<qsizetype, qsizetype>>;
  struct Case {
    QString text;
    QString query;
    // Half-open [start, end) offsets: "a.b" at the start of a text is {0, 3}.
    P expected;
  };
  // The literals become QStrings from UTF-8, and offsets count UTF-16 units, not bytes: "Ärger"
  // ends at 5 although it takes six bytes.
  const Case cases[] = {
      {"a.b axb", "a.b", P{{0, 3}}},  // "." is not a wildcard
      {"(x) x", "(x)", P{{0, 3}}},    // groups are text
      {"ABC aBc abc", "abc", P{{0, 3}, {4, 7}, {8, 11}}},
      {"a+b a\\d 1+1", "a\\d", P{{4, 7}}},  // escapes are text
      {"[x] ^$ .*", ".*", P{{7, 9}}},
      {"aaaa", "aa", P{{0, 2}, {2, 4}}},             // matches never overlap
      {"Ärger ärger", "ÄRGER", P{{0, 5}, {6, 11}}},  // case folding beyond ASCII
      {"abc", "", P{}},
      {"abc", "d", P{}},
  };
  for (const Case& c : cases) EXPECT_EQ(pairs(findMatches(c.text, c.query)), c.expected) << c.query.toStdString();
}

TEST(FindMatches, CounterAndWalkStart) {
  // Index and count are the same here as on the next line, so the query alone decides between an
  // empty counter and "0".
  EXPECT_EQ(matchCounterText({}, -1, 0), QString());
  EXPECT_EQ(matchCounterText("q", -1, 0), QStringLiteral("0"));
  EXPECT_EQ(matchCounterText("q", 0, 5), QStringLiteral("1/5"));
  EXPECT_EQ(matchCounterText("q", 2, 7), QStringLiteral("3/7"));
  const std::vector<TextRange> matches{{0, 1}, {4, 5}, {9, 10}};
  EXPECT_EQ(firstMatchFrom(matches, 0), 0);
  EXPECT_EQ(firstMatchFrom(matches, 4), 1);
  // The second match covers offset 4 only, so a search from its end at 5 goes on to the match at
  // 9.
  EXPECT_EQ(firstMatchFrom(matches, 5), 2);
  // No wrapping round: past the last start the result is -1, and going back to the first match is
  // left to the caller.
  EXPECT_EQ(firstMatchFrom(matches, 10), -1);
}

TEST(ReplaceAll, ReplacesEveryMatchAndCarriesTheSelection) {
  struct Case {
    const char* name;
    QString text;
    QString query;
    QString replacement;
    TextSelection before;
    QString expectedText;
    TextSelection expected;
  };
  // For the selection {1, 4} over "ab ab" the matches are {0, 2} and {3, 5}. Offset 1 lies inside
  // the first and snaps to 0; offset 4 lies inside the second, whose replacement now covers 4 to
  // 7, and snaps to 7. In "aaa b" three matches of one character vanish before the caret, so 5
  // becomes 2.
  const Case cases[] = {
      {"caret before a match stays before", "cac", "a", "bb", {1, 1}, "cbbc", {1, 1}},
      {"caret after a match lands after", "cac", "a", "bb", {2, 2}, "cbbc", {3, 3}},
      {"caret inside a match lands after", "xabcx", "abc", "Z", {2, 2}, "xZx", {2, 2}},
      {"selection across two matches", "ab ab", "ab", "XYZ", {1, 4}, "XYZ XYZ", {0, 7}},
      {"backward selection keeps its direction", "ab ab", "ab", "XYZ", {4, 1}, "XYZ XYZ", {7, 0}},
      {"shorter replacement shifts later text", "aaa b", "a", "", {5, 5}, " b", {2, 2}},
      {"metacharacters replaced literally", "1+1=2, 1+1", "1+1", "$1", {0, 0}, "$1=2, $1", {0, 0}},
      {"invalid selection stays invalid", "a", "a", "b", {-1, -1}, "b", {-1, -1}},
  };
  for (const Case& c : cases) {
    // The matches and the selection before are offsets into the old text, the expected selection
    // into the new one.
    const TextEdit edit = replaceAllMatches(c.text, findMatches(c.text, c.query), c.replacement, c.before);
    EXPECT_EQ(edit.text, c.expectedText) << c.name;
    EXPECT_EQ(edit.selection, c.expected) << c.name;
  }
}

TEST(FormattingEdits, InsertWrapAndPrefix) {
  // Insert at a caret or over a selection; without a selection at the end.
  EXPECT_EQ(insertAtSelection("abcd", {2, 2}, "  ").text, QStringLiteral("ab  cd"));
  // The text becomes "a#d" and the caret stands behind the insert, at 1 + 1.
  EXPECT_EQ(insertAtSelection("abcd", {1, 3}, "#").selection, (TextSelection{2, 2}));
  EXPECT_EQ(insertAtSelection("ab", {-1, -1}, "~").text, QStringLiteral("ab~"));

  // A pair around a caret leaves the caret between; around a selection it
  // keeps the same text selected in the same direction.
  TextEdit w = wrapSelection("ab", {1, 1}, "(", ")");
  EXPECT_EQ(w.text, QStringLiteral("a()b"));
  EXPECT_EQ(w.selection, (TextSelection{2, 2}));
  w = wrapSelection("xaby", {3, 1}, "(", ")");
  EXPECT_EQ(w.text, QStringLiteral("x(ab)y"));
  // Both ends move by the length of the opening part only, so {3, 1} becomes {4, 2}.
  EXPECT_EQ(w.selection, (TextSelection{4, 2}));
  w = wrapSelection("go word", {3, 7}, "[", "](url)");
  EXPECT_EQ(w.text, QStringLiteral("go [word](url)"));
  // "word" stays selected; the longer closing part does not shift it.
  EXPECT_EQ(w.selection, (TextSelection{4, 8}));
  EXPECT_EQ(wrapSelection("", {0, 0}, "[", "](url)").selection, (TextSelection{1, 1}));

  struct Case {
    const char* name;
    TextSelection selection;
    QString expected;
    TextSelection after;
  };
  const QString lines = QStringLiteral("one\ntwo\nthree");
  // The lines start at 0, 4 and 8. Each end moves by two for every prefix put in at or before it:
  // with {1, 10} the start passes one prefix and becomes 3, the end passes three and becomes 16. A
  // selection ending at 8 has not entered "three", so that line gets no prefix and the end moves
  // by four, to 12.
  const Case cases[] = {
      {"caret prefixes its own line", {5, 5}, "one\n- two\nthree", {7, 7}},
      {"selection into the third line", {1, 10}, "- one\n- two\n- three", {3, 16}},
      {"selection ending at a line start", {0, 8}, "- one\n- two\nthree", {2, 12}},
      {"backward selection", {10, 1}, "- one\n- two\n- three", {16, 3}},
      {"no selection: the last line", {-1, -1}, "one\ntwo\n- three", {15, 15}},
  };
  for (const Case& c : cases) {
    const TextEdit edit = prefixSelectedLines(lines, c.selection, QStringLiteral("- "));
    EXPECT_EQ(edit.text, c.expected) << c.name;
    EXPECT_EQ(edit.selection, c.after) << c.name;
  }
  // Twice is twice: nothing toggles off.
  const TextEdit once = prefixSelectedLines("title", {2, 2}, "# ");
  EXPECT_EQ(prefixSelectedLines(once.text, once.selection, "# ").text, QStringLiteral("# # title"));
}

TEST(PrettyPrint, JsonKeepsKeyOrderAndNormalisesNumbers) {
  EXPECT_EQ(formatKind("a.JSON"), QStringLiteral("json"));
  EXPECT_EQ(formatKind("feed.xml"), QStringLiteral("xml"));
  EXPECT_EQ(formatKind("page.html"), std::nullopt);

  // A raw literal, so the backslashes reach the parser as JSON escapes. "z" stands before "a" to
  // show that keys are not sorted.
  const QString formatted = *formatJson(R"({"z":1,"a":[1.50,1e2,-0,true,null],"s":"q\"\u00e9\n/","e":{},"l":[]})");
  EXPECT_EQ(formatted, QStringLiteral("{\n"
                                      "  \"z\": 1,\n"
                                      "  \"a\": [\n"
                                      "    1.5,\n"
                                      "    100.0,\n"
                                      "    -0,\n"
                                      "    true,\n"
                                      "    null\n"
                                      "  ],\n"
                                      "  \"s\": \"q\\\"\u00e9\\n/\",\n"
                                      "  \"e\": {},\n"
                                      "  \"l\": []\n"
                                      "}"));
  // Formatting what is already formatted changes nothing.
  EXPECT_EQ(formatJson(formatted), formatted);
  // In order: an unclosed object, a missing colon, a trailing comma, a leading zero, text after
  // the value, an unescaped tab inside a string and an empty text.
  for (const char* bad : {"{", "{\"a\" 1}", "[1,]", "01", "{\"a\":1} x", "\"\t\"", ""})
    EXPECT_EQ(formatJson(QString::fromUtf8(bad)), std::nullopt) << bad;
}

TEST(PrettyPrint, XmlIndentsByTwoSpaces) {
  const std::optional<QString> xml = formatXml("<a><b x=\"1\">t</b><c/></a>");
  // Stops the test here when there is no result, since the next line dereferences it.
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml, QStringLiteral("<a>\n  <b x=\"1\">t</b>\n  <c/>\n</a>"));
  // The line breaks and indents added by the first pass must not pile up in a second one.
  EXPECT_EQ(formatXml(*xml), xml);
  EXPECT_EQ(formatXml("<a><b></a>"), std::nullopt);
  EXPECT_EQ(formatXml("just text"), std::nullopt);
}

}  // namespace
}  // namespace orlimar
