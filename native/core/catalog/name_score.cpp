// Fuzzy name scores shared by the catalog's name search and the App.
#include "catalog/name_score.h"

#include <algorithm>
#include <cstdint>

namespace nla::namescore {
namespace {

// Describes one run of code points: each step-th value from first to last maps by adding delta,
// and the values between are left alone. The lookup needs the table sorted by first, with no
// overlaps, because it tests a single run per code point.
struct LowerRun {
  char32_t first;
  char32_t last;
  // Signed, since some lower-case forms lie below their capitals: 0x0178 with -121 gives 0x00FF.
  int32_t delta;
  int32_t step;
};

// clang-format off
constexpr LowerRun kLowerRuns[] = {
// Generated from the Unicode 14.0.0 simple lower-case mapping: {first, last, delta, step}.
    {0x0041, 0x005A, 32, 1},
    {0x00C0, 0x00D6, 32, 1},
    {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2},
    {0x0130, 0x0130, -199, 1},
    {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2},
    {0x014A, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2},
    {0x0181, 0x0181, 210, 1},
    {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1},
    {0x0187, 0x0187, 1, 1},
    {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 79, 1},
    {0x018F, 0x018F, 202, 1},
    {0x0190, 0x0190, 203, 1},
    {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1},
    {0x0196, 0x0196, 211, 1},
    {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 211, 1},
    {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1},
    {0x01A0, 0x01A4, 1, 2},
    {0x01A6, 0x01A6, 218, 1},
    {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1},
    {0x01AF, 0x01AF, 1, 1},
    {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2},
    {0x01B7, 0x01B7, 219, 1},
    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 2, 1},
    {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1},
    {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2},
    {0x01DE, 0x01EE, 1, 2},
    {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2},
    {0x01F6, 0x01F6, -97, 1},
    {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2},
    {0x0220, 0x0220, -130, 1},
    {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1},
    {0x023B, 0x023B, 1, 1},
    {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1},
    {0x0241, 0x0241, 1, 1},
    {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1},
    {0x0245, 0x0245, 71, 1},
    {0x0246, 0x024E, 1, 2},
    {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1},
    {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1},
    {0x0388, 0x038A, 37, 1},
    {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1},
    {0x0391, 0x03A1, 32, 1},
    {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1},
    {0x03D8, 0x03EE, 1, 2},
    {0x03F4, 0x03F4, -60, 1},
    {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, -7, 1},
    {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, -130, 1},
    {0x0400, 0x040F, 80, 1},
    {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2},
    {0x048A, 0x04BE, 1, 2},
    {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2},
    {0x04D0, 0x052E, 1, 2},
    {0x0531, 0x0556, 48, 1},
    {0x10A0, 0x10C5, 7264, 1},
    {0x10C7, 0x10C7, 7264, 1},
    {0x10CD, 0x10CD, 7264, 1},
    {0x13A0, 0x13EF, 38864, 1},
    {0x13F0, 0x13F5, 8, 1},
    {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1},
    {0x1E00, 0x1E94, 1, 2},
    {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2},
    {0x1F08, 0x1F0F, -8, 1},
    {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1},
    {0x1F38, 0x1F3F, -8, 1},
    {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2},
    {0x1F68, 0x1F6F, -8, 1},
    {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1},
    {0x1FA8, 0x1FAF, -8, 1},
    {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1},
    {0x1FBC, 0x1FBC, -9, 1},
    {0x1FC8, 0x1FCB, -86, 1},
    {0x1FCC, 0x1FCC, -9, 1},
    {0x1FD8, 0x1FD9, -8, 1},
    {0x1FDA, 0x1FDB, -100, 1},
    {0x1FE8, 0x1FE9, -8, 1},
    {0x1FEA, 0x1FEB, -112, 1},
    {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1},
    {0x1FFA, 0x1FFB, -126, 1},
    {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1},
    {0x212A, 0x212A, -8383, 1},
    {0x212B, 0x212B, -8262, 1},
    {0x2132, 0x2132, 28, 1},
    {0x2160, 0x216F, 16, 1},
    {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 26, 1},
    {0x2C00, 0x2C2F, 48, 1},
    {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1},
    {0x2C63, 0x2C63, -3814, 1},
    {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2},
    {0x2C6D, 0x2C6D, -10780, 1},
    {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1},
    {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, -10815, 1},
    {0x2C80, 0x2CE2, 1, 2},
    {0x2CEB, 0x2CED, 1, 2},
    {0x2CF2, 0x2CF2, 1, 1},
    {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2},
    {0xA722, 0xA72E, 1, 2},
    {0xA732, 0xA76E, 1, 2},
    {0xA779, 0xA77B, 1, 2},
    {0xA77D, 0xA77D, -35332, 1},
    {0xA77E, 0xA786, 1, 2},
    {0xA78B, 0xA78B, 1, 1},
    {0xA78D, 0xA78D, -42280, 1},
    {0xA790, 0xA792, 1, 2},
    {0xA796, 0xA7A8, 1, 2},
    {0xA7AA, 0xA7AA, -42308, 1},
    {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1},
    {0xA7AD, 0xA7AD, -42305, 1},
    {0xA7AE, 0xA7AE, -42308, 1},
    {0xA7B0, 0xA7B0, -42258, 1},
    {0xA7B1, 0xA7B1, -42282, 1},
    {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7B3, 0xA7B3, 928, 1},
    {0xA7B4, 0xA7C2, 1, 2},
    {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1},
    {0xA7C6, 0xA7C6, -35384, 1},
    {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 1, 2},
    {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 32, 1},
    {0x10400, 0x10427, 40, 1},
    {0x104B0, 0x104D3, 40, 1},
    {0x10570, 0x1057A, 39, 1},
    {0x1057C, 0x1058A, 39, 1},
    {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1},
    {0x10C80, 0x10CB2, 64, 1},
    {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1},
    {0x1E900, 0x1E921, 34, 1},
};
// clang-format on

char32_t lowerCodePoint(char32_t c) {
  // ASCII is answered without touching the table.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const auto* end = std::end(kLowerRuns);
  // Finds the first run that starts after c, so the run just before it is the only one that can
  // hold c.
  const auto* it =
      std::upper_bound(std::begin(kLowerRuns), end, c, [](char32_t v, const LowerRun& r) { return v < r.first; });
  // Guards the decrement below, which must not step in front of the array.
  if (it == std::begin(kLowerRuns)) return c;
  --it;
  // Rejects values in the gap behind a run and those between its steps. For 0x0101 the run is
  // {0x0100, 0x012E, 1, 2}; the offset 1 is not a multiple of 2, so the already lower-case letter
  // comes back unchanged.
  if (c > it->last || (c - it->first) % static_cast<char32_t>(it->step) != 0) return c;
  return static_cast<char32_t>(static_cast<int64_t>(c) + it->delta);
}

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// White space as a regular expression's \s matches it.
bool isSpace(char16_t u) {
  // Every value here fits one code unit, so the query can be split unit by unit without decoding
  // surrogate pairs.
  switch (u) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return u >= 0x2000 && u <= 0x200A;
  }
}

// Only raises the score of a match that follows one of these; it doesn't split queries. "a-b"
// stays a single token and must match with its hyphen.
bool isSeparator(char16_t u) { return u == u' ' || u == u'_' || u == u'-' || u == u'.' || u == u'/'; }

// Gaps of the left-most subsequence match of token in name; nullopt when none.
std::optional<int> subseqGaps(std::u16string_view name, std::u16string_view token) {
  // pos is where the next search starts and previous is the last matched index. Each unit takes
  // its earliest possible place, which need not give the fewest gaps: "abc" in "axabxc" matches at
  // 0, 3 and 5 for 2 gaps, though starting at 2 would give 1.
  size_t pos = 0;
  size_t previous = 0;
  int gaps = 0;
  for (size_t k = 0; k < token.size(); ++k) {
    const size_t match = name.find(token[k], pos);
    if (match == std::u16string_view::npos) return std::nullopt;
    // Counts breaks, not skipped units, so a jump over ten units costs the same as a jump over
    // one. Units before the first match cost nothing.
    if (k > 0 && match != previous + 1) ++gaps;
    previous = match;
    pos = match + 1;
  }
  return gaps;
}

// Tries the strongest kind of match first. Only the first occurrence is looked at, so "ab" in "xab
// ab" scores 100 even though the second one follows a space.
std::optional<int> tokenScore(std::u16string_view name, std::u16string_view token) {
  const size_t i = name.find(token);
  if (i == 0) return 140;
  // Index 0 has already returned, so i - 1 is in range.
  if (i != std::u16string_view::npos) return isSeparator(name[i - 1]) ? 120 : 100;
  const auto gaps = subseqGaps(name, token);
  if (!gaps) return std::nullopt;
  // A gapless match would have been found as a substring above, so gaps is at least 1 and the
  // result lies between 8 and 29, below any substring score. From 22 gaps on, the floor of 8
  // applies.
  return std::max(8, 30 - *gaps);
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // One unit per byte is enough: no sequence yields more units than it has bytes, and a four-byte
  // one yields two.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    char32_t cp = 0;
    size_t len = 0;
    // Smallest value that needs this sequence length; anything lower is an overlong form, such as
    // C0 80 for zero.
    char32_t min = 0;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      len = 2;
      min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      len = 3;
      min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      len = 4;
      min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Must be settled before the loop, which reads continuation bytes only while ok holds and so
    // never runs past the end of a truncated sequence.
    bool ok = i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Also refuses encoded surrogates and values above U+10FFFF. Only the lead byte is consumed,
    // so decoding resumes at the very next byte: E2 41 becomes U+FFFD followed by "A".
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Splits the remaining 20 bits into two halves of ten: U+1F600 leaves 0xF600, giving D83D
      // and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::u16string toLower(std::u16string_view text) {
  std::u16string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const char16_t u = out[i];
    if (u < 0x80) {
      if (u >= 'A' && u <= 'Z') out[i] = u + 32;
    } else if (isHighSurrogate(u) && i + 1 < out.size() && isLowSurrogate(out[i + 1])) {
      // Joins the pair before the lookup, since the table is keyed by whole code points: D801 DC00
      // is U+10400, which lowers to U+10428 and is written back as D801 DC28.
      const char32_t cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(out[i + 1]) - 0xDC00);
      const char32_t lower = lowerCodePoint(cp);
      // Written back only if the result still needs two units, which keeps the length fixed.
      if (lower >= 0x10000) {
        out[i] = static_cast<char16_t>(0xD800 + ((lower - 0x10000) >> 10));
        out[i + 1] = static_cast<char16_t>(0xDC00 + ((lower - 0x10000) & 0x3FF));
      }
      // Skips the low half, which has just been handled.
      ++i;
    } else {
      // Unpaired surrogates also come here; no run covers them, so they stay as they are.
      const char32_t lower = lowerCodePoint(u);
      if (lower < 0x10000 && !(lower >= 0xD800 && lower <= 0xDFFF)) out[i] = static_cast<char16_t>(lower);
    }
  }
  return out;
}

// Kana and Hangul syllables lie outside this range too, so a query made only of those stays
// eligible for pinyin.
bool hasCjk(std::u16string_view text) {
  // Surrogates lie above U+9FFF, so supplementary code points never count.
  return std::any_of(text.begin(), text.end(), [](char16_t u) { return u >= 0x3400 && u <= 0x9FFF; });
}

// The tokens own their text, so the query's buffer need only live until the constructor returns.
FuzzyQuery::FuzzyQuery(std::u16string_view query) {
  const std::u16string lowered = toLower(query);
  std::u16string current;
  for (const char16_t u : lowered) {
    if (isSpace(u)) {
      // Keeps empty tokens out, as with leading or repeated spaces. An empty token would be found
      // at index 0 of any name and add 140.
      if (!current.empty()) tokens_.push_back(std::move(current));
      // A moved-from string has unspecified content, so it's cleared before the next token is
      // built.
      current.clear();
    } else {
      current.push_back(u);
    }
  }
  // The last token has no white space after it to trigger the push in the loop.
  if (!current.empty()) tokens_.push_back(std::move(current));
  pinyinEligible_ = !hasCjk(query);
}

std::optional<int> FuzzyQuery::directScore(std::u16string_view name) const {
  // Settled here to spare the lower-cased copy.
  if (tokens_.empty()) return 0;
  return directScoreLowered(toLower(name));
}

std::optional<int> FuzzyQuery::directScoreLowered(std::u16string_view name) const {
  // Without this, an empty query would score long names below zero through the length deduction.
  if (tokens_.empty()) return 0;
  int total = 0;
  for (const auto& token : tokens_) {
    const auto s = tokenScore(name, token);
    // One failing token rejects the whole name, whatever the others scored.
    if (!s) return std::nullopt;
    total += *s;
  }
  // Integer division: names of up to 39 units lose nothing. Two tokens scoring 140 and 120 on a
  // 45-unit name give 259.
  return total - static_cast<int>(name.size() / 40);
}

// Returns the better of the two keys after a fixed deduction per key, 60 for full and 40 for
// initials, taken once however many tokens there are. Results can be negative, for instance 29 -
// 60 = -31, so callers must test for nullopt rather than for the sign.
std::optional<int> FuzzyQuery::pinyinScore(std::u16string_view fullKey, std::u16string_view initialsKey) const {
  if (!pinyinEligible_) return std::nullopt;
  std::optional<int> f;
  // The check matters for a query without tokens, which scores 0 even on an empty key; an absent
  // key must not count as a match.
  if (!fullKey.empty()) {
    if (const auto s = directScore(fullKey)) f = *s - 60;
  }
  if (initialsKey.empty()) return f;
  const auto s = directScore(initialsKey);
  if (!s) return f;
  // A full-key score of 140 becomes 80 and beats initials at 100 - 40 = 60, but loses to initials
  // at 140 - 40 = 100.
  if (f && *f >= *s - 40) return f;
  return *s - 40;
}

}  // namespace nla::namescore
