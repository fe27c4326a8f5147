// Fuzzy name scores, shared by the native catalog's name search and the App's
// own matching, so both rank on one scale. Self-contained: standard library
// only. Texts are UTF-16 code units (a QString's utf16() fits directly); all
// positions and lengths count code units.
//
// Scores of one token against a lower-cased name: 140 at the start, 120 right
// after a space, "_", "-", "." or "/", 100 elsewhere (first occurrence only),
// otherwise max(8, 30 - gaps) for a left-most subsequence, else no match. A
// name's score is the sum over all tokens minus (name length / 40); every
// token must match.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nla::namescore {

// Decodes UTF-8; malformed sequences become U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);

// Lower-cases code point by code point with the simple Unicode mapping (the
// length in code units never changes).
std::u16string toLower(std::u16string_view text);

// True at the first code point in U+3400..U+9FFF (supplementary code points never count).
bool hasCjk(std::u16string_view text);

class FuzzyQuery {
 public:
  // Lower-cases the query and splits it at runs of white space.
  explicit FuzzyQuery(std::u16string_view query);
  explicit FuzzyQuery(std::string_view utf8Query) : FuzzyQuery(std::u16string_view(utf8ToUtf16(utf8Query))) {}

  const std::vector<std::u16string>& tokens() const { return tokens_; }
  // True when the query holds no CJK code point (only then may pinyin match).
  bool pinyinEligible() const { return pinyinEligible_; }

  // Score of a name (lower-cased here); nullopt = no match. No tokens → 0.
  std::optional<int> directScore(std::u16string_view name) const;
  // As directScore for a name that is already lower-cased (saves the copy).
  std::optional<int> directScoreLowered(std::u16string_view loweredName) const;
  // Score of a CJK name through its full pinyin and initials keys; nullopt
  // when not pinyinEligible or neither key matches.
  std::optional<int> pinyinScore(std::u16string_view fullKey, std::u16string_view initialsKey) const;

 private:
  std::vector<std::u16string> tokens_;
  bool pinyinEligible_ = true;
};

}  // namespace nla::namescore
