/*
 * Builds a BPE tokenizer from a JSON description and turns text into token ids.
 * Tokenizer::fromJson bounds and parses the input, then fills an Impl with normaliser and
 * pre-tokeniser step trees, the BPE tables, added tokens, special ids, truncation and padding.
 * Tokenizer::encode cuts added tokens out of the raw text, sends the stretches between them
 * through Impl::encodePiece (normalise, pre-tokenise, Bpe::encodeWord), then truncates, adds the
 * special ids and pads, in that order. Unsupported step types are refused at parse time, and the
 * encoding code relies on checks made there, such as patterns being non-empty.
 */
#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>

#include "tokenizer/unicode.h"

namespace nla::tokenizer {

// The description's parts; named rather than anonymous because Impl holds them.
namespace detail {

using Json = nlohmann::json;

// Bounds on what a description may hold.
constexpr std::size_t kMaxJsonDepth = 64;
// Depth counts from 0 and only values above the limit are refused, so a step may sit inside at
// most eight nested sequences.
constexpr std::size_t kMaxStepDepth = 8;  // nested Sequence normalisers / pre-tokenisers / processors
constexpr std::size_t kMaxVocab = 4u << 20;
constexpr std::size_t kMaxMerges = 4u << 20;
constexpr std::size_t kMaxAddedTokens = 1u << 20;
constexpr std::size_t kMaxTokenBytes = 4096;
constexpr std::int64_t kMaxId = (1 << 24) - 1;
constexpr std::int64_t kMaxLength = 1 << 16;
constexpr std::size_t kMaxOutputIds = 1u << 16;

// Being noreturn, it lets callers dereference a pointer right after testing it, and lets functions
// such as parseBehavior end without a return value.
[[noreturn]] void refuse(const std::string& what) { throw TokenizerError("tokenizer description: " + what); }

// Rejects nesting deeper than kMaxJsonDepth before the parser sees it.
void checkNesting(std::span<const std::uint8_t> bytes) {
  // Counts open brackets outside strings; the 65th level is refused. This bounds the depth the
  // parser has to handle, and it leaves every other syntax error to the parser.
  std::size_t depth = 0;
  bool inString = false, escaped = false;
  for (const std::uint8_t b : bytes) {
    if (inString) {
      // An escaped character can't end the string, so the quote in \" is skipped and brackets
      // after it still count as string content.
      if (escaped)
        escaped = false;
      else if (b == '\\')
        escaped = true;
      else if (b == '"')
        inString = false;
    } else if (b == '"') {
      inString = true;
    } else if (b == '[' || b == '{') {
      // Brackets aren't matched by kind here; only the depth matters.
      if (++depth > kMaxJsonDepth) refuse("nested too deeply");
    } else if ((b == ']' || b == '}') && depth > 0) {
      // A stray closing bracket at depth 0 is ignored by the condition above, since decrementing
      // the unsigned counter would wrap it to a huge value.
      --depth;
    }
  }
}

// Gives null for a non-object, an absent key and a JSON null alike, so "truncation": null means
// the same as leaving it out. The result points into the document and lives only as long as it
// does.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The length limit is in bytes, not characters, and covers every string read through this helper,
// including type names and merge entries.
std::string text(const Json& j, const char* what) {
  if (!j.is_string()) refuse(std::string(what) + " is not a string");
  std::string s = j.get<std::string>();
  if (s.size() > kMaxTokenBytes) refuse(std::string(what) + " is too long");
  return s;
}

// Without a fallback the key is required; passing "" makes it optional. A value of the wrong type
// is refused even when a fallback exists.
std::string textMember(const Json& object, const char* key, const char* fallback = nullptr) {
  const Json* j = member(object, key);
  if (!j) {
    if (fallback) return fallback;
    refuse(std::string("missing ") + key);
  }
  return text(*j, key);
}

bool flag(const Json& object, const char* key, bool fallback) {
  const Json* j = member(object, key);
  if (!j) return fallback;
  if (!j->is_boolean()) refuse(std::string(key) + " is not a boolean");
  return j->get<bool>();
}

std::int64_t integer(const Json& j, std::int64_t max, const char* what) {
  if (!j.is_number_integer()) refuse(std::string(what) + " is not an integer");
  // An unsigned value above INT64_MAX would turn negative when cast. Clamping it first keeps it
  // large, so the range check below refuses it.
  const std::int64_t v = j.is_number_unsigned()
                             ? static_cast<std::int64_t>(std::min<std::uint64_t>(j.get<std::uint64_t>(), INT64_MAX))
                             : j.get<std::int64_t>();
  if (v < 0 || v > max) refuse(std::string(what) + " is out of range");
  return v;
}

// kMaxId is 16777215, so the narrowing cast loses nothing. Ids are never negative, which leaves -1
// free as the "no such token" marker in Bpe::byteIds.
std::int32_t tokenId(const Json& j) { return static_cast<std::int32_t>(integer(j, kMaxId, "token id")); }

std::string typeOf(const Json& step, const char* what) {
  const Json* type = member(step, "type");
  if (!type) refuse(std::string(what) + " without a type");
  return text(*type, "type");
}

// ---------------------------------------------------------------- normalisers

struct Normalizer {
  enum class Kind { sequence, replace, lowercase, form, prepend, strip, stripAccents } kind{};
  // Filled only for a sequence; the steps run in list order, each on the result of the one before.
  std::vector<Normalizer> steps;
  // A replace uses both strings; a prepend uses only the second.
  std::string from, to;
  NormalForm form{};
  bool left = false, right = false;
};

// The literal pattern of a Replace or Split step; regular expressions are not supported.
std::string literalPattern(const Json& step) {
  const Json* pattern = member(step, "pattern");
  if (!pattern || !pattern->is_object()) refuse("pattern missing");
  const Json* s = member(*pattern, "String");
  if (!s) refuse("only literal string patterns are supported");
  return text(*s, "pattern");
}

// Recurses once per nested sequence, and the depth check comes before anything else so that a
// hostile or broken nesting can't exhaust the stack.
Normalizer parseNormalizer(const Json& j, std::size_t depth) {
  if (depth > kMaxStepDepth) refuse("normalisers nested too deeply");
  const std::string type = typeOf(j, "normaliser");
  Normalizer n;
  if (type == "Sequence") {
    n.kind = Normalizer::Kind::sequence;
    const Json* list = member(j, "normalizers");
    if (!list || !list->is_array()) refuse("normaliser sequence without a list");
    for (const Json& step : *list) n.steps.push_back(parseNormalizer(step, depth + 1));
  } else if (type == "Replace") {
    n.kind = Normalizer::Kind::replace;
    n.from = literalPattern(j);
    n.to = textMember(j, "content");
    // replaceAll advances by the pattern's length, so an empty pattern would match at the same
    // place forever.
    if (n.from.empty()) refuse("empty replace pattern");
  } else if (type == "Lowercase") {
    n.kind = Normalizer::Kind::lowercase;
  } else if (type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD" || type == "Precompiled") {
    // The map carried by a Precompiled step is not read; that type falls through to the last
    // branch of the choice below.
    n.kind = Normalizer::Kind::form;
    // A precompiled SentencePiece map is, for the models in use, NFKC.
    n.form = type == "NFC"    ? NormalForm::nfc
             : type == "NFD"  ? NormalForm::nfd
             : type == "NFKD" ? NormalForm::nfkd
                              : NormalForm::nfkc;
  } else if (type == "Prepend") {
    n.kind = Normalizer::Kind::prepend;
    n.to = textMember(j, "prepend");
  } else if (type == "Strip") {
    n.kind = Normalizer::Kind::strip;
    n.left = flag(j, "strip_left", true);
    n.right = flag(j, "strip_right", true);
  } else if (type == "StripAccents") {
    n.kind = Normalizer::Kind::stripAccents;
  } else {
    refuse("unsupported normaliser " + type);
  }
  return n;
}

// Works left to right and never looks again at text it has inserted: replacing "a" by "aa" in
// "aba" gives "aabaa". The pattern must not be empty.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0;;) {
    const std::size_t hit = s.find(from, at);
    if (hit == std::string_view::npos) {
      out.append(s.substr(at));
      return out;
    }
    out.append(s.substr(at, hit - at)).append(to);
    at = hit + from.size();
  }
}

std::string stripWhitespace(std::string_view s, bool left, bool right) {
  std::size_t begin = 0, end = s.size();
  if (left) {
    // nextCodePoint moves the offset past a whole character, so begin always lands on a character
    // boundary: just after the last leading whitespace character.
    for (std::size_t at = 0; at < s.size() && isWhitespace(nextCodePoint(s, at));) begin = at;
  }
  if (right) {
    // Scans forward, noting the end of each non-whitespace character, since UTF-8 is awkward to
    // walk backwards. For " a b " begin is 1 and end becomes 4, giving "a b". Text that is all
    // whitespace leaves end at begin and yields an empty string.
    end = begin;
    for (std::size_t at = begin; at < s.size();)
      if (!isWhitespace(nextCodePoint(s, at))) end = at;
  }
  return std::string(s.substr(begin, end - begin));
}

void normalize(const Normalizer& n, std::string& s) {
  switch (n.kind) {
    case Normalizer::Kind::sequence:
      for (const Normalizer& step : n.steps) normalize(step, s);
      return;
    case Normalizer::Kind::replace:
      s = replaceAll(s, n.from, n.to);
      return;
    case Normalizer::Kind::lowercase:
      s = toLower(s);
      return;
    case Normalizer::Kind::form:
      s = normalizeForm(s, n.form);
      return;
    case Normalizer::Kind::prepend:
      // Empty text stays empty, so it doesn't turn into a word made of the prefix alone.
      if (!s.empty()) s.insert(0, n.to);
      return;
    case Normalizer::Kind::strip:
      s = stripWhitespace(s, n.left, n.right);
      return;
    case Normalizer::Kind::stripAccents:
      s = stripMarks(s);
      return;
  }
}

// ---------------------------------------------------------------- pre-tokenisers

enum class Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

// One node of the pre-tokeniser tree. Only the fields belonging to its kind are set by
// parsePreTokenizer; the rest keep their defaults and are not read.
struct PreTokenizer {
  enum class Kind { sequence, metaspace, split, whitespaceSplit, whitespace, bert, digits } kind{};
  std::vector<PreTokenizer> steps;
  std::string pattern;  // split: the delimiter; metaspace: the replacement
  Behavior behavior{};
  enum class Prepend { always, first, never } prepend = Prepend::always;
  bool splitPieces = true;  // metaspace
  bool individualDigits = false;
};

Behavior parseBehavior(const Json& j) {
  const std::string b = textMember(j, "behavior");
  if (b == "Removed") return Behavior::removed;
  if (b == "Isolated") return Behavior::isolated;
  if (b == "MergedWithPrevious") return Behavior::mergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::mergedWithNext;
  if (b == "Contiguous") return Behavior::contiguous;
  refuse("unsupported split behaviour " + b);
}

PreTokenizer parsePreTokenizer(const Json& j, std::size_t depth) {
  if (depth > kMaxStepDepth) refuse("pre-tokenisers nested too deeply");
  const std::string type = typeOf(j, "pre-tokeniser");
  PreTokenizer p;
  if (type == "Sequence") {
    p.kind = PreTokenizer::Kind::sequence;
    const Json* list = member(j, "pretokenizers");
    if (!list || !list->is_array()) refuse("pre-tokeniser sequence without a list");
    for (const Json& step : *list) p.steps.push_back(parsePreTokenizer(step, depth + 1));
  } else if (type == "Metaspace") {
    p.kind = PreTokenizer::Kind::metaspace;
    p.pattern = textMember(j, "replacement", "\xe2\x96\x81");
    // Decoding one code point must use up the whole string; any bytes left over mean the
    // replacement holds more than one character.
    std::size_t at = 0;
    nextCodePoint(p.pattern, at);
    if (p.pattern.empty() || at != p.pattern.size()) refuse("metaspace replacement must be one character");
    // prepend_scheme wins when present; add_prefix_space is consulted only without it and can
    // express just always or never.
    if (const Json* scheme = member(j, "prepend_scheme")) {
      const std::string s = text(*scheme, "prepend_scheme");
      if (s == "always")
        p.prepend = PreTokenizer::Prepend::always;
      else if (s == "first")
        p.prepend = PreTokenizer::Prepend::first;
      else if (s == "never")
        p.prepend = PreTokenizer::Prepend::never;
      else
        refuse("unsupported prepend scheme " + s);
    } else {
      p.prepend = flag(j, "add_prefix_space", true) ? PreTokenizer::Prepend::always : PreTokenizer::Prepend::never;
    }
    p.splitPieces = flag(j, "split", true);
  } else if (type == "Split") {
    p.kind = PreTokenizer::Kind::split;
    p.pattern = literalPattern(j);
    // literalSpans steps by the delimiter's length and would loop forever on an empty one.
    if (p.pattern.empty()) refuse("empty split pattern");
    p.behavior = parseBehavior(j);
    if (flag(j, "invert", false)) refuse("inverted split patterns are not supported");
  } else if (type == "WhitespaceSplit") {
    p.kind = PreTokenizer::Kind::whitespaceSplit;
  } else if (type == "Whitespace") {
    p.kind = PreTokenizer::Kind::whitespace;
  } else if (type == "BertPreTokenizer") {
    p.kind = PreTokenizer::Kind::bert;
  } else if (type == "Digits") {
    p.kind = PreTokenizer::Kind::digits;
    p.individualDigits = flag(j, "individual_digits", false);
  } else {
    refuse("unsupported pre-tokeniser " + type);
  }
  return p;
}

// Half-open byte range into the piece being split; match marks a delimiter.
struct Span {
  std::size_t begin, end;
  bool match;
};

// Applies a split behaviour to a piece cut into delimiter and other spans.
std::vector<std::string> splitBy(std::string_view s, const std::vector<Span>& spans, Behavior behavior) {
  std::vector<Span> out;
  switch (behavior) {
    case Behavior::removed:
      // Text on either side of a dropped delimiter stays in separate pieces.
      for (const Span& sp : spans)
        if (!sp.match) out.push_back(sp);
      break;
    case Behavior::isolated:
      out = spans;
      break;
    case Behavior::contiguous:
      // Only neighbouring delimiters are joined: "a--b" split on "-" gives "a", "--", "b".
      for (const Span& sp : spans) {
        if (!out.empty() && sp.match && out.back().match)
          out.back().end = sp.end;
        else
          out.push_back(sp);
      }
      break;
    case Behavior::mergedWithPrevious: {
      // A delimiter joins the text before it, but a second one in a row starts its own piece:
      // "a--b" split on "-" gives "a-", "-", "b". A delimiter at the very start has nothing to
      // join and stands alone.
      bool previousMatch = false;
      for (const Span& sp : spans) {
        if (sp.match && !previousMatch && !out.empty())
          out.back().end = sp.end;
        else
          out.push_back({sp.begin, sp.end, false});
        previousMatch = sp.match;
      }
      break;
    }
    case Behavior::mergedWithNext: {
      // The mirror image, walked from the end so that the span after a delimiter is already in
      // out: "a--b" gives "a", "-", "-b".
      bool nextMatch = false;
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->match && !nextMatch && !out.empty())
          out.back().begin = it->begin;
        else
          out.push_back({it->begin, it->end, false});
        nextMatch = it->match;
      }
      // The spans were collected last to first; the pieces must come out in text order.
      std::reverse(out.begin(), out.end());
      break;
    }
  }
  // Pieces are copied out as strings because the caller's buffer may be a temporary one.
  std::vector<std::string> pieces;
  for (const Span& sp : out)
    if (sp.end > sp.begin) pieces.emplace_back(s.substr(sp.begin, sp.end - sp.begin));
  return pieces;
}

// Covers the whole text with adjoining spans in order, which splitBy needs when it widens one span
// over the next. Matches don't overlap: "aaa" with delimiter "aa" gives a match at 0 to 2 and
// other text at 2 to 3. The delimiter must not be empty.
std::vector<Span> literalSpans(std::string_view s, std::string_view delimiter) {
  std::vector<Span> spans;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(delimiter, at)) != std::string_view::npos; at = hit + delimiter.size()) {
    if (hit > at) spans.push_back({at, hit, false});
    spans.push_back({hit, hit + delimiter.size(), true});
  }
  if (at < s.size()) spans.push_back({at, s.size(), false});
  return spans;
}

// Spans by a class of each code point: runs of the same class, where a class
// of -1 marks a delimiter run (removed) and `isolate` classes stand alone.
template<class Classify>
std::vector<std::string> splitByClass(std::string_view s, Classify classify) {
  std::vector<std::string> pieces;
  std::size_t runStart = 0;
  // -2 means no run is open. It equals no class the classifiers return, so the next character
  // always starts a run, and being negative it is never emitted.
  int runClass = -2;
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t from = at;
    const auto [cls, alone] = classify(nextCodePoint(s, at));
    // A change of class closes the open run before this character. A run of class -1 is dropped
    // because only classes from 0 up are emitted.
    if (cls != runClass || alone) {
      if (runClass >= 0 && from > runStart) pieces.emplace_back(s.substr(runStart, from - runStart));
      runStart = from;
      runClass = cls;
    }
    // A lone character becomes its own piece at once and the run is reset, so two in a row stay
    // apart even though their class is equal.
    if (alone) {
      pieces.emplace_back(s.substr(from, at - from));
      runStart = at;
      runClass = -2;
    }
  }
  if (runClass >= 0 && s.size() > runStart) pieces.emplace_back(s.substr(runStart));
  return pieces;
}

// Replaces the list of pieces with the result of splitting each one. In a sequence every step
// therefore works on the pieces left by the step before, so their order matters.
void preTokenize(const PreTokenizer& p, std::vector<std::string>& pieces, bool atStart) {
  if (p.kind == PreTokenizer::Kind::sequence) {
    for (const PreTokenizer& step : p.steps) preTokenize(step, pieces, atStart);
    return;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // This view stays valid because pieces is replaced only after the loop.
    std::string_view s = pieces[i];
    std::vector<std::string> parts;
    switch (p.kind) {
      case PreTokenizer::Kind::metaspace: {
        std::string r = replaceAll(s, " ", p.pattern);
        // The "first" scheme needs both conditions: the text must open the whole input, and the
        // piece must be the first one in it. Text after an added token gets no prefix.
        const bool prepend = p.prepend == PreTokenizer::Prepend::always ||
                             (p.prepend == PreTokenizer::Prepend::first && atStart && i == 0);
        // No second marker is added when the text already starts with one. With "_" as the
        // replacement, "a b" becomes "_a_b", and splitting then gives "_a" and "_b", each word
        // carrying its marker in front.
        if (prepend && !r.starts_with(p.pattern)) r.insert(0, p.pattern);
        if (p.splitPieces)
          parts = splitBy(r, literalSpans(r, p.pattern), Behavior::mergedWithNext);
        else
          parts.push_back(std::move(r));
        break;
      }
      case PreTokenizer::Kind::split:
        parts = splitBy(s, literalSpans(s, p.pattern), p.behavior);
        break;
      case PreTokenizer::Kind::whitespaceSplit:
        parts = splitByClass(s, [](char32_t c) { return std::pair{isWhitespace(c) ? -1 : 0, false}; });
        break;
      case PreTokenizer::Kind::whitespace:
        // Word characters and other visible characters get different classes, so a piece never
        // mixes the two.
        parts = splitByClass(s, [](char32_t c) {
          return std::pair{isWhitespace(c) ? -1 : isWordChar(c) ? 0 : 1, false};
        });
        break;
      case PreTokenizer::Kind::bert:
        // Punctuation shares class 0 with ordinary text but stands alone, so "a.b" gives "a", ".",
        // "b".
        parts = splitByClass(s, [](char32_t c) { return std::pair{isWhitespace(c) ? -1 : 0, isPunctuation(c)}; });
        break;
      case PreTokenizer::Kind::digits:
        // "ab12" gives "ab" and "12", or "ab", "1" and "2" with individual digits. Whitespace
        // isn't dropped here; it belongs to the non-digit runs.
        parts = splitByClass(s, [&](char32_t c) {
          const bool digit = isNumeric(c);
          return std::pair{digit ? 1 : 0, digit && p.individualDigits};
        });
        break;
      // Handled by the early return above; listed so that the switch names every kind.
      case PreTokenizer::Kind::sequence:
        break;
    }
    for (auto& part : parts) out.push_back(std::move(part));
  }
  pieces = std::move(out);
}

// ---------------------------------------------------------------- BPE

struct PairHash {
  std::size_t operator()(std::uint64_t v) const noexcept {
    // Multiplying by an odd constant modulo 2^64 maps different keys to different values, so this
    // step adds no collisions of its own.
    return std::hash<std::uint64_t>{}(v * 0x9e3779b97f4a7c15ull);
  }
};

// The rank is the entry's position in the merge list, lower ranks being applied first; the id is
// that of the joined token.
struct Merge {
  std::uint32_t rank;
  std::int32_t id;
};

struct Bpe {
  std::unordered_map<std::string, std::int32_t> vocab;
  std::unordered_map<std::uint64_t, Merge, PairHash> merges;
  // Empty when the model names no unknown token.
  std::optional<std::int32_t> unk;
  bool fuseUnk = false;
  bool byteFallback = false;
  bool ignoreMerges = false;
  std::string prefix, suffix;
  // Id of the vocabulary token for each byte value, or -1 where there is none.
  std::int32_t byteIds[256]{};
  bool hasAllBytes = false;

  // Left id in the high half, right id in the low half, so (1, 2) gives 0x0000000100000002 and
  // differs from (2, 1).
  static std::uint64_t key(std::int32_t a, std::int32_t b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
  }

  std::optional<std::int32_t> find(const std::string& token) const {
    const auto it = vocab.find(token);
    if (it == vocab.end()) return std::nullopt;
    return it->second;
  }

  // Splits the word into one symbol per character, then joins neighbouring pairs, lowest rank
  // first, until no listed pair is left, and appends the surviving ids to out.
  void encodeWord(std::string_view word, std::vector<std::int32_t>& out) const {
    if (ignoreMerges) {
      if (const auto id = find(std::string(word))) {
        out.push_back(*id);
        return;
      }
    }
    // A doubly linked list held in a vector: prev and next are indexes, with -1 for none. Merged
    // symbols are only marked dead, so indexes kept in the queue stay meaningful.
    struct Symbol {
      std::int32_t id;
      int prev, next;
      bool alive;
    };
    std::vector<Symbol> symbols;
    bool lastUnk = false;
    const auto push = [&](std::int32_t id, bool isUnk) {
      // With fusing on, a run of unknown characters yields a single unknown id. Nothing is stored
      // for the later ones, so the indexes stay contiguous.
      if (isUnk && fuseUnk && lastUnk) return;
      const int n = static_cast<int>(symbols.size());
      symbols.push_back({id, n - 1, n + 1, true});
      lastUnk = isUnk;
    };
    for (std::size_t at = 0; at < word.size();) {
      const std::size_t from = at;
      nextCodePoint(word, at);
      std::string piece(word.substr(from, at - from));
      // Vocabulary entries for characters inside a word carry the prefix, and the one for the last
      // character carries the suffix. A one-character word gets only the suffix.
      if (from > 0 && !prefix.empty()) piece.insert(0, prefix);
      if (at == word.size() && !suffix.empty()) piece += suffix;
      if (const auto id = find(piece)) {
        push(*id, false);
        continue;
      }
      if (byteFallback) {
        // Falls back only if every byte of the character has a token; otherwise the whole
        // character is treated as unknown rather than half encoded.
        bool all = true;
        for (std::size_t b = from; b < at; ++b) all = all && byteIds[static_cast<unsigned char>(word[b])] >= 0;
        if (all) {
          for (std::size_t b = from; b < at; ++b) push(byteIds[static_cast<unsigned char>(word[b])], false);
          continue;
        }
      }
      // Without an unknown token the character contributes no id.
      if (unk) push(*unk, true);
    }
    if (symbols.empty()) return;
    // push links each symbol to the one expected after it, which doesn't exist for the last.
    symbols.back().next = -1;

    struct Candidate {
      std::uint32_t rank;
      int pos;
      std::int32_t id;
      // With std::greater the queue pops the lowest rank first and, among equal ranks, the
      // leftmost position.
      bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    const auto consider = [&](int left) {
      const int right = symbols[left].next;
      if (right < 0) return;
      const auto it = merges.find(key(symbols[left].id, symbols[right].id));
      if (it != merges.end()) queue.push({it->second.rank, left, it->second.id});
    };
    for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i) consider(i);
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      Symbol& left = symbols[top.pos];
      // Entries are not removed from the queue when a merge outdates them, so each is checked on
      // the way out. For "aaa" with the merge a+a, positions 0 and 1 are queued; taking 0 kills
      // symbol 1, whose entry is skipped here, leaving "aa", "a".
      if (!left.alive || left.next < 0) continue;
      Symbol& right = symbols[left.next];
      const auto it = merges.find(key(left.id, right.id));
      // The left symbol may be alive but now have another id or neighbour; the entry counts only
      // if the current pair still merges into the same token.
      if (it == merges.end() || it->second.id != top.id) continue;
      // The left symbol takes over the joined token and keeps its index; the right one is
      // unlinked.
      left.id = top.id;
      right.alive = false;
      left.next = right.next;
      if (left.next >= 0) symbols[left.next].prev = top.pos;
      // Only the pairs on either side of the merged symbol have changed, so only they are looked
      // up again.
      if (left.prev >= 0) consider(left.prev);
      consider(top.pos);
    }
    for (const Symbol& s : symbols)
      if (s.alive) out.push_back(s.id);
  }
};

// A missing type is accepted as BPE. The vocabulary has to be loaded first, because the unknown
// token, the byte tokens and the merges are all looked up in it.
Bpe parseBpe(const Json& model) {
  if (const Json* type = member(model, "type"); type && text(*type, "model type") != "BPE")
    refuse("unsupported model " + type->get<std::string>());
  Bpe bpe;
  const Json* vocab = member(model, "vocab");
  if (!vocab || !vocab->is_object()) refuse("model without a vocabulary");
  if (vocab->size() > kMaxVocab) refuse("vocabulary too large");
  bpe.vocab.reserve(vocab->size());
  for (const auto& [token, id] : vocab->items()) {
    if (token.size() > kMaxTokenBytes) refuse("vocabulary token too long");
    bpe.vocab[token] = tokenId(id);
  }
  bpe.prefix = textMember(model, "continuing_subword_prefix", "");
  bpe.suffix = textMember(model, "end_of_word_suffix", "");
  bpe.fuseUnk = flag(model, "fuse_unk", false);
  bpe.byteFallback = flag(model, "byte_fallback", false);
  bpe.ignoreMerges = flag(model, "ignore_merges", false);
  if (const Json* unk = member(model, "unk_token")) {
    const std::string token = text(*unk, "unk_token");
    bpe.unk = bpe.find(token);
    if (!bpe.unk) refuse("unknown-token marker is not in the vocabulary");
  }
  for (int b = 0; b < 256; ++b) {
    char name[8];
    // The name takes six characters and a terminator, so it fits: byte 10 gives "<0x0A>".
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    bpe.byteIds[b] = bpe.find(name).value_or(-1);
  }

  const Json* merges = member(model, "merges");
  if (merges && !merges->is_array()) refuse("merges are not a list");
  if (merges && merges->size() > kMaxMerges) refuse("too many merges");
  if (merges) bpe.merges.reserve(merges->size());
  std::uint32_t rank = 0;
  // A model without merges is allowed; no symbols are then joined.
  for (const Json& m : merges ? *merges : Json::array()) {
    std::string a, b;
    if (m.is_string()) {
      const std::string s = text(m, "merge");
      const std::size_t space = s.find(' ');
      // The string form must hold exactly one space, or it would be unclear where the left token
      // ends. Tokens that contain spaces need the two-element array form.
      if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos) refuse("malformed merge");
      a = s.substr(0, space);
      b = s.substr(space + 1);
    } else if (m.is_array() && m.size() == 2) {
      a = text(m[0], "merge");
      b = text(m[1], "merge");
    } else {
      refuse("malformed merge");
    }
    const auto ia = bpe.find(a), ib = bpe.find(b);
    if (!ia || !ib) refuse("merge of a token outside the vocabulary");
    // The prefix belongs only to the start of a continuing piece, so it is cut from the right
    // side: with prefix "##", "un" and "##able" join to "unable". An empty prefix removes nothing.
    const std::string joined = a + (b.starts_with(bpe.prefix) ? b.substr(bpe.prefix.size()) : b);
    const auto id = bpe.find(joined);
    if (!id) refuse("merge result outside the vocabulary");
    // For a repeated pair the first entry wins and keeps its lower rank. The counter still
    // advances, so ranks always equal list positions.
    bpe.merges.try_emplace(Bpe::key(*ia, *ib), Merge{rank++, *id});
  }
  return bpe;
}

// ---------------------------------------------------------------- added tokens

struct AddedToken {
  std::string content;
  std::int32_t id;
  bool singleWord, lstrip, rstrip;
};

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and all count as word bytes, so the
// check needs no decoding.
bool isWordByte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------- the tokenizer

struct Tokenizer::Impl {
  std::optional<Normalizer> normalizer;
  std::optional<PreTokenizer> preTokenizer;
  Bpe bpe;
  // addedByFirst points into this vector, so it must not be changed or reordered once that index
  // is built.
  std::vector<AddedToken> added;
  // Added tokens by their first byte, longest first.
  std::vector<std::vector<const AddedToken*>> addedByFirst = std::vector<std::vector<const AddedToken*>>(256);
  std::vector<std::int32_t> before, after;  // special ids around the sequence
  std::optional<std::size_t> truncateTo;
  bool truncateLeft = false;
  // A minimum length: longer output is not cut to it.
  std::optional<std::size_t> padTo;  // fixed length
  // 0 turns rounding off.
  std::size_t padMultiple = 0;
  bool padLeft = false;
  std::int32_t padId = 0;
  bool padding = false;

  void parsePostProcessor(const Json& j, std::size_t depth);
  void encodePiece(std::string_view piece, bool atStart, std::vector<std::int32_t>& out) const;
};

// Reduces every supported post-processor to ids placed before and after the text. In a sequence,
// the processors append to the same two lists in order.
void Tokenizer::Impl::parsePostProcessor(const Json& j, std::size_t depth) {
  if (depth > kMaxStepDepth) refuse("post-processors nested too deeply");
  const std::string type = typeOf(j, "post-processor");
  if (type == "Sequence") {
    const Json* list = member(j, "processors");
    if (!list || !list->is_array()) refuse("post-processor sequence without a list");
    for (const Json& step : *list) parsePostProcessor(step, depth + 1);
  } else if (type == "ByteLevel") {
    // Adjusts offsets only.
  } else if (type == "TemplateProcessing") {
    const Json* single = member(j, "single");
    const Json* specials = member(j, "special_tokens");
    if (!single || !single->is_array()) refuse("template without a single-sequence form");
    bool seenSequence = false;
    for (const Json& item : *single) {
      // Ids met before the sequence item go to before, later ones to after: a template of [CLS],
      // A, [SEP] puts one id in each. Only the single-sequence form is read.
      if (const Json* seq = member(item, "Sequence")) {
        if (textMember(*seq, "id") != "A" || seenSequence) refuse("template sequence must be A, once");
        seenSequence = true;
      } else if (const Json* special = member(item, "SpecialToken")) {
        const std::string name = textMember(*special, "id");
        const Json* entry = specials ? member(*specials, name.c_str()) : nullptr;
        const Json* ids = entry ? member(*entry, "ids") : nullptr;
        if (!ids || !ids->is_array() || ids->size() > 64) refuse("template names an unknown special token");
        for (const Json& id : *ids) (seenSequence ? after : before).push_back(tokenId(id));
      } else {
        refuse("unsupported template item");
      }
    }
    if (!seenSequence) refuse("template without the sequence");
  } else if (type == "BertProcessing" || type == "RobertaProcessing") {
    const Json* cls = member(j, "cls");
    const Json* sep = member(j, "sep");
    if (!cls || !sep || !cls->is_array() || !sep->is_array() || cls->size() != 2 || sep->size() != 2)
      refuse("malformed special tokens of the post-processor");
    // Each entry is a pair of token text and id; only the id is used.
    before.push_back(tokenId((*cls)[1]));
    after.push_back(tokenId((*sep)[1]));
  } else {
    refuse("unsupported post-processor " + type);
  }
}

// Runs one stretch of text between added tokens through the model. Without a pre-tokeniser the
// whole stretch is a single word.
void Tokenizer::Impl::encodePiece(std::string_view piece, bool atStart, std::vector<std::int32_t>& out) const {
  std::string normalized(piece);
  if (normalizer) normalize(*normalizer, normalized);
  std::vector<std::string> words{std::move(normalized)};
  if (preTokenizer) preTokenize(*preTokenizer, words, atStart);
  for (const std::string& w : words)
    if (!w.empty()) bpe.encodeWord(w, out);
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, because destroying the owned Impl needs its full
// definition.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Tokenizer Tokenizer::fromJson(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxDescriptionBytes) refuse("too large");
  checkNesting(bytes);
  // With exceptions turned off, a syntax error gives a discarded value, which the next line turns
  // into a TokenizerError.
  const Json root = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) refuse("not a JSON object");

  auto impl = std::make_unique<Impl>();
  const Json* model = member(root, "model");
  if (!model) refuse("no model");
  impl->bpe = parseBpe(*model);
  if (const Json* n = member(root, "normalizer")) impl->normalizer = parseNormalizer(*n, 0);
  if (const Json* p = member(root, "pre_tokenizer")) impl->preTokenizer = parsePreTokenizer(*p, 0);
  if (const Json* p = member(root, "post_processor")) impl->parsePostProcessor(*p, 0);

  if (const Json* list = member(root, "added_tokens")) {
    if (!list->is_array() || list->size() > kMaxAddedTokens) refuse("malformed added tokens");
    for (const Json& t : *list) {
      // The id is 0 only until the checks below have read the real one.
      AddedToken a{textMember(t, "content"), 0, flag(t, "single_word", false), flag(t, "lstrip", false),
                   flag(t, "rstrip", false)};
      const Json* id = member(t, "id");
      if (!id) refuse("added token without an id");
      a.id = tokenId(*id);
      if (a.content.empty()) refuse("empty added token");
      impl->added.push_back(std::move(a));
    }
    // encode takes the first candidate that fits, so longer tokens must come first: "<s>x" has to
    // be tried before "<s>". Equal lengths keep the order of the description.
    std::stable_sort(impl->added.begin(), impl->added.end(),
                     [](const AddedToken& x, const AddedToken& y) { return x.content.size() > y.content.size(); });
    // Done after sorting, since sorting moves the elements and would leave the pointers on the
    // wrong tokens. The cast keeps bytes above 0x7F from becoming negative indexes.
    for (const AddedToken& a : impl->added) impl->addedByFirst[static_cast<unsigned char>(a.content[0])].push_back(&a);
  }

  if (const Json* t = member(root, "truncation")) {
    const Json* max = member(*t, "max_length");
    if (!max) refuse("truncation without a length");
    impl->truncateTo = static_cast<std::size_t>(integer(*max, kMaxLength, "max_length"));
    const std::string direction = textMember(*t, "direction", "Right");
    if (direction != "Right" && direction != "Left") refuse("unsupported truncation direction");
    impl->truncateLeft = direction == "Left";
  }
  if (const Json* p = member(root, "padding")) {
    impl->padding = true;
    const Json* strategy = member(*p, "strategy");
    // An object must be the Fixed strategy with a length. A missing strategy behaves like
    // BatchLongest, which for one text means its own length, so only the multiple below can add
    // padding.
    if (strategy && strategy->is_object()) {
      const Json* fixed = member(*strategy, "Fixed");
      if (!fixed) refuse("unsupported padding strategy");
      impl->padTo = static_cast<std::size_t>(integer(*fixed, kMaxLength, "padding length"));
    } else if (strategy && !(strategy->is_string() && strategy->get<std::string>() == "BatchLongest")) {
      refuse("unsupported padding strategy");
    }
    if (const Json* multiple = member(*p, "pad_to_multiple_of"))
      impl->padMultiple = static_cast<std::size_t>(integer(*multiple, kMaxLength, "pad_to_multiple_of"));
    const std::string direction = textMember(*p, "direction", "Right");
    if (direction != "Right" && direction != "Left") refuse("unsupported padding direction");
    impl->padLeft = direction == "Left";
    const Json* padId = member(*p, "pad_id");
    impl->padId = padId ? tokenId(*padId) : 0;
  }
  return Tokenizer(std::move(impl));
}

std::vector<std::int32_t> Tokenizer::encode(std::string_view input) const {
  // A moved-from tokenizer has no Impl and must not be used here.
  const Impl& t = *impl_;
  if (input.size() > kMaxTextBytes) throw TokenizerError("text too long to tokenize");
  std::vector<std::int32_t> ids;
  // Added tokens are cut out of the raw text first; the text between them
  // goes through normalisation, pre-tokenisation and the model.
  std::size_t pieceStart = 0;
  for (std::size_t at = 0; at < input.size();) {
    const AddedToken* hit = nullptr;
    for (const AddedToken* candidate : t.addedByFirst[static_cast<unsigned char>(input[at])]) {
      const AddedToken& a = *candidate;
      if (input.compare(at, a.content.size(), a.content) != 0) continue;
      // A single-word token is refused when it touches a word byte on either side, such as "ab"
      // inside "abc"; the loop then goes on to shorter candidates.
      if (a.singleWord) {
        const std::size_t end = at + a.content.size();
        if ((at > 0 && isWordByte(static_cast<unsigned char>(input[at - 1]))) ||
            (end < input.size() && isWordByte(static_cast<unsigned char>(input[end]))))
          continue;
      }
      hit = &a;
      break;
    }
    if (!hit) {
      ++at;
      continue;
    }
    std::size_t pieceEnd = at, next = at + hit->content.size();
    // Whitespace before the token is dropped from the pending piece, but never past that piece's
    // start.
    if (hit->lstrip)
      while (pieceEnd > pieceStart && std::isspace(static_cast<unsigned char>(input[pieceEnd - 1]))) --pieceEnd;
    if (hit->rstrip)
      while (next < input.size() && std::isspace(static_cast<unsigned char>(input[next]))) ++next;
    // atStart holds only for text at offset 0. In "<s>Hi" with "<s>" as an added token, "Hi"
    // starts at 3 and is not at the start.
    if (pieceEnd > pieceStart) t.encodePiece(input.substr(pieceStart, pieceEnd - pieceStart), pieceStart == 0, ids);
    ids.push_back(hit->id);
    // Resumes after the token and the whitespace it swallowed, so matches never overlap.
    pieceStart = at = next;
  }
  if (pieceStart < input.size()) t.encodePiece(input.substr(pieceStart), pieceStart == 0, ids);

  if (t.truncateTo) {
    const std::size_t specials = t.before.size() + t.after.size();
    // The limit counts the special ids too: a max_length of 8 with two specials leaves room for 6.
    // If the specials reach the limit alone, no text ids are kept.
    const std::size_t room = *t.truncateTo > specials ? *t.truncateTo - specials : 0;
    if (ids.size() > room) {
      if (t.truncateLeft)
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(room));
      else
        ids.resize(room);
    }
  }
  std::vector<std::int32_t> out;
  out.reserve(t.before.size() + ids.size() + t.after.size());
  out.insert(out.end(), t.before.begin(), t.before.end());
  out.insert(out.end(), ids.begin(), ids.end());
  out.insert(out.end(), t.after.begin(), t.after.end());

  if (t.padding) {
    std::size_t target = std::max(out.size(), t.padTo.value_or(0));
    // Rounds up to the next multiple: 10 ids with a multiple of 8 become 16.
    if (t.padMultiple > 0 && target % t.padMultiple != 0) target += t.padMultiple - target % t.padMultiple;
    // Checked before the padding is inserted, so an oversized target allocates nothing.
    if (target > kMaxOutputIds) throw TokenizerError("tokenized text too long");
    if (t.padLeft)
      out.insert(out.begin(), target - out.size(), t.padId);
    else
      out.resize(target, t.padId);
  }
  // Covers output that took no padding and so skipped the check above.
  if (out.size() > kMaxOutputIds) throw TokenizerError("tokenized text too long");
  return out;
}

}  // namespace nla::tokenizer
