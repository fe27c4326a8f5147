#include "catalog/name_score.h"

#include <gtest/gtest.h>

namespace nla::namescore {
namespace {

std::u16string u(std::string_view s) { return utf8ToUtf16(s); }

struct DirectCase {
  const char* query;
  const char* name;
  std::optional<int> score;
};

TEST(NameScore, DirectScoreTable) {
  const std::vector<DirectCase> cases{
      {"re pa", "Report paper.pdf", 260},  // prefix + after a space
      {"Abc", "xABC", 100},                // inner occurrence
      {"Abc", "x_abc", 120},               // after "_"
      {"abc", "abc", 140},                 // prefix
      {"b", "a-b", 120},
      {"b", "a.b", 120},
      {"b", "a/b", 120},
      {"b", "a b", 120},
      {"ab", "xab_ab", 100},        // only the first occurrence counts
      {"ac", "abc", 29},            // subsequence, one gap
      {"ca", "abc", std::nullopt},  // not a subsequence
      {"ab", "xaxb", 29},
      {"abc", "a-b-c", 28},
      {"abcdefghijklmnopqrstuvwxyz", "a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6q7r8s9t0u1v2w3x4y5z", 8 - 1},  // floor 8, −51/40
      {"cat dog", "cat.jpg", std::nullopt},  // every token is required
      {"dog cat", "cat dog", 120 + 140},     // any order
      {"   ", "anything", 0},                // no tokens: everything matches
      {"ä", "ÄRGER", 140},                   // Unicode lower-casing
      {"σ", "ΣΟΦΙΑ", 140},
  };
  for (const auto& c : cases) {
    const FuzzyQuery q(std::string_view(c.query));
    EXPECT_EQ(q.directScore(u(c.name)), c.score) << c.query << " vs " << c.name;
  }
}

TEST(NameScore, LengthPenaltyCountsUtf16Units) {
  const FuzzyQuery q(std::string_view("a"));
  EXPECT_EQ(q.directScore(std::u16string(120, u'a')), 140 - 3);
  EXPECT_EQ(q.directScore(std::u16string(39, u'a')), 140);
  EXPECT_EQ(q.directScore(std::u16string(40, u'a')), 139);
  // An emoji takes two code units: 38 letters + 1 emoji = 40 units.
  EXPECT_EQ(q.directScore(u(std::string(38, 'a') + "\xF0\x9F\x98\x80")), 139);
}

TEST(NameScore, PinyinScoresThroughKeys) {
  const FuzzyQuery bj(std::string_view("bj"));
  EXPECT_EQ(bj.pinyinScore(u"beijing", u"bj"), 100);  // initials win: 140 - 40
  const FuzzyQuery full(std::string_view("beijing"));
  EXPECT_EQ(full.pinyinScore(u"beijing", u"bj"), 80);   // full key: 140 - 60
  EXPECT_EQ(full.pinyinScore(u"", u""), std::nullopt);  // a Latin name has no keys
  const FuzzyQuery zz(std::string_view("zz"));
  EXPECT_EQ(zz.pinyinScore(u"beijing", u"bj"), std::nullopt);
  // A query with a CJK character never uses pinyin.
  const FuzzyQuery cjk(std::string_view("北 bj"));
  EXPECT_FALSE(cjk.pinyinEligible());
  EXPECT_EQ(cjk.pinyinScore(u"beijing", u"bj"), std::nullopt);
}

TEST(NameScore, CjkRangeAndWhitespaceSplit) {
  EXPECT_TRUE(hasCjk(u"\u3400"));
  EXPECT_TRUE(hasCjk(u"ab\u9FFF"));
  EXPECT_FALSE(hasCjk(u"\u33FF\uA000"));
  EXPECT_FALSE(hasCjk(u(("\xF0\xA0\x80\x80"))));  // U+20000 is supplementary: never counts

  const FuzzyQuery q(u"  A\u3000b\tC\u00A0d  ");
  EXPECT_EQ(q.tokens(), (std::vector<std::u16string>{u"a", u"b", u"c", u"d"}));
}

TEST(NameScore, LowerCaseKeepsLength) {
  EXPECT_EQ(toLower(u"ÀÉÎÕÜ Ωμέγα ДОМ Ǆ İ"), u"àéîõü ωμέγα дом ǆ i");
  EXPECT_EQ(toLower(u(("\xF0\x90\x90\x80"))), u(("\xF0\x90\x90\xA8")));  // Deseret capital long I
  const std::u16string lone = u"\xD800x";
  EXPECT_EQ(toLower(lone), lone);  // lone surrogates pass through
}

TEST(NameScore, MalformedUtf8BecomesReplacement) {
  EXPECT_EQ(utf8ToUtf16("a\xFF"
                        "b"),
            u"a\uFFFDb");
  EXPECT_EQ(utf8ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD");
  EXPECT_EQ(utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
}

}  // namespace
}  // namespace nla::namescore
