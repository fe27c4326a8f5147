/*
 * Builds tokenizer descriptions as JSON values, loads them through Tokenizer::fromJson and
 * compares encode's ids with lists worked out by hand, or expects TokenizerError. The tests start
 * from a new copy of bpeDescription, replace the fields they are about and load the result. The
 * expected ids are therefore tied to its vocabulary, merge order, special tokens and length
 * limits, and a change there shifts them in several tests at once.
 */
#include "tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nla::tokenizer {
namespace {

using Json = nlohmann::json;
using Ids = std::vector<std::int32_t>;

const std::string kSpace = "\xe2\x96\x81";  // the word-boundary mark

Tokenizer load(const Json& description) {
  // The bytes live in a local string that is gone on return, so the tokenizer must keep nothing
  // that points into them.
  const std::string text = description.dump();
  return Tokenizer::fromJson({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A small description in the shape of a SentencePiece-derived BPE file:
// spaces become the boundary mark, bytes fall back to <0xXX> tokens.
Json bpeDescription() {
  Json vocab = {{"<pad>", 0},
                {"<eos>", 1},
                {"<bos>", 2},
                {"<unk>", 3},
                {"<0xC3>", 4},
                {"<0xA9>", 5},
                {kSpace, 6},
                {"a", 7},
                {"b", 8},
                {"c", 9},
                {"ab", 10},
                {kSpace + "a", 11},
                {kSpace + "ab", 12},
                {"abc", 13},
                {kSpace + "abc", 14},
                {"<mask>", 15}};
  // The JSON library turns a braced list into an object when every element is a pair that starts
  // with a string, and into an array otherwise; Json::array marks lists that must be arrays
  // whatever they hold. Truncation and padding are both set to 8, so each encode gives exactly
  // eight ids.
  return {{"version", "1.0"},
          {"truncation", {{"direction", "Right"}, {"max_length", 8}, {"strategy", "LongestFirst"}, {"stride", 0}}},
          {"padding",
           {{"strategy", {{"Fixed", 8}}},
            {"direction", "Right"},
            {"pad_to_multiple_of", nullptr},
            {"pad_id", 0},
            {"pad_type_id", 0},
            {"pad_token", "<pad>"}}},
          {"added_tokens", Json::array({{{"id", 0},
                                         {"content", "<pad>"},
                                         {"single_word", false},
                                         {"lstrip", false},
                                         {"rstrip", false},
                                         {"normalized", false},
                                         {"special", true}},
                                        {{"id", 15},
                                         {"content", "<mask>"},
                                         {"single_word", false},
                                         {"lstrip", false},
                                         {"rstrip", false},
                                         {"normalized", false},
                                         {"special", true}}})},
          {"normalizer", {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", kSpace}}},
          {"pre_tokenizer", nullptr},
          {"post_processor",
           {{"type", "TemplateProcessing"},
            {"single", Json::array({{{"SpecialToken", {{"id", "<bos>"}, {"type_id", 0}}}},
                                    {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                    {{"SpecialToken", {{"id", "<eos>"}, {"type_id", 0}}}}})},
            {"pair", Json::array()},
            {"special_tokens",
             {{"<bos>", {{"id", "<bos>"}, {"ids", {2}}, {"tokens", {"<bos>"}}}},
              {"<eos>", {{"id", "<eos>"}, {"ids", {1}}, {"tokens", {"<eos>"}}}}}}}},
          {"decoder", nullptr},
          {"model",
           {{"type", "BPE"},
            {"dropout", nullptr},
            {"unk_token", "<unk>"},
            {"continuing_subword_prefix", nullptr},
            {"end_of_word_suffix", nullptr},
            {"fuse_unk", true},
            {"byte_fallback", true},
            {"ignore_merges", false},
            {"vocab", vocab},
            // Both spellings of a merge occur in such files.
            {"merges", Json::array({"a b", Json::array({kSpace, "ab"}), "ab c", Json::array({kSpace + "ab", "c"})})}}}};
}

TEST(Tokenizer, EncodesLikeTheDescriptionSays) {
  const Tokenizer t = load(bpeDescription());
  // Merges go by their rank in the list, not left to right. In " abc" a and b join first, then the
  // mark joins ab, so rank 2 (ab c) finds no separate ab left and rank 3 makes the whole word, id
  // 14. Seven ab words give seven ids; six fit between <bos> and <eos>, so the last is dropped.
  const struct {
    const char* text;
    Ids ids;
  } cases[] = {
      // "abc▁ab": both "a b" merge first (rank 0), then "▁ ab", then "ab c".
      {"abc ab", {2, 13, 12, 1, 0, 0, 0, 0}},
      {" abc", {2, 14, 1, 0, 0, 0, 0, 0}},
      {"", {2, 1, 0, 0, 0, 0, 0, 0}},
      // é is not in the vocabulary: its two bytes; unknown characters fuse into one <unk>.
      {"\xc3\xa9", {2, 4, 5, 1, 0, 0, 0, 0}},
      {"zz\xc3\xa9z", {2, 3, 4, 5, 3, 1, 0, 0}},
      // Added tokens are cut out of the raw text before anything else.
      {"ab<mask>c", {2, 10, 15, 9, 1, 0, 0, 0}},
      // Truncated to 8 including the two special tokens.
      {"ab ab ab ab ab ab ab", {2, 10, 12, 12, 12, 12, 12, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
}

TEST(Tokenizer, PaddingAndTruncationFollowTheFile) {
  Json d = bpeDescription();
  d["truncation"]["direction"] = "Left";
  // The new padding object leaves out pad_type_id and pad_token and must still load. In the first
  // case below six ids round up to 8, which puts two pads of id 3 in front.
  d["padding"] = {{"strategy", "BatchLongest"}, {"direction", "Left"}, {"pad_to_multiple_of", 4}, {"pad_id", 3}};
  Tokenizer t = load(d);
  // ab ▁ab ▁ c plus the two special tokens, padded on the left to a multiple of 4.
  EXPECT_EQ(t.encode("ab ab c"), (Ids{3, 3, 2, 10, 12, 6, 9, 1}));
  // Seven tokens, six fit: the first goes.
  EXPECT_EQ(t.encode("ab ab ab ab ab ab ab"), (Ids{2, 12, 12, 12, 12, 12, 12, 1}));

  // With null in all three places nothing is cut, filled or added: seven words give seven ids, and
  // empty text gives none.
  d["truncation"] = nullptr;
  d["padding"] = nullptr;
  d["post_processor"] = nullptr;
  t = load(d);
  EXPECT_EQ(t.encode("ab ab ab ab ab ab ab"), (Ids{10, 12, 12, 12, 12, 12, 12}));
  EXPECT_EQ(t.encode(""), Ids{});
  EXPECT_THROW(t.encode(std::string(Tokenizer::kMaxTextBytes + 1, 'a')), TokenizerError);
}

// Unicode normalisation, accents, case and the metaspace pre-tokeniser.
TEST(Tokenizer, NormalisesAndSplitsIntoWords) {
  Json d = bpeDescription();
  d["truncation"] = nullptr;
  d["padding"] = nullptr;
  d["post_processor"] = nullptr;
  // The order matters: NFD splits Á into A and a combining accent, and only then can StripAccents
  // remove the accent. Strip drops the trailing spaces, which would otherwise reach the
  // pre-tokenizer.
  d["normalizer"] = {{"type", "Sequence"},
                     {"normalizers", Json::array({{{"type", "NFD"}},
                                                  {{"type", "StripAccents"}},
                                                  {{"type", "Lowercase"}},
                                                  {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}})}};
  // The "always" scheme puts a mark before the first word as well, so text without a leading space
  // still gives "▁abc", id 14.
  d["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", kSpace}, {"prepend_scheme", "always"}, {"split", true}};
  const Tokenizer t = load(d);
  // "ÁBC ab " -> "abc ab" -> "▁abc", "▁ab"
  EXPECT_EQ(t.encode("A\xcc\x81"
                     "BC ab  "),
            (Ids{14, 12}));
  // The literal is split because b is a hex digit and would be read as part of the \x81 escape.
  EXPECT_EQ(t.encode("\xc3\x81"
                     "b"),
            (Ids{12}));  // precomposed Á decomposes too
}

// Each split behaviour on "a--b"; with ignore_merges every piece that is a
// whole vocabulary entry comes out as its id, so the ids show the pieces.
TEST(Tokenizer, SplitBehaviours) {
  Json d = bpeDescription();
  d["truncation"] = nullptr;
  d["padding"] = nullptr;
  d["post_processor"] = nullptr;
  d["normalizer"] = nullptr;
  d["model"]["ignore_merges"] = true;
  d["model"]["merges"] = Json::array();
  d["model"]["vocab"] = {{"<unk>", 0}, {"a", 1}, {"b", 2}, {"-", 3}, {"a-", 4}, {"-b", 5}, {"--", 6}};
  d["model"]["unk_token"] = "<unk>";
  d["added_tokens"] = Json::array();
  // The pattern "-" matches twice in "a--b". The pieces are a, b when Removed; a, -, -, b when
  // Isolated; a-, -, b for MergedWithPrevious; a, -, -b for MergedWithNext; and a, --, b for
  // Contiguous, which joins neighbouring matches.
  const struct {
    const char* behaviour;
    Ids ids;
  } cases[] = {
      {"Removed", {1, 2}},           {"Isolated", {1, 3, 3, 2}}, {"MergedWithPrevious", {4, 3, 2}},
      {"MergedWithNext", {1, 3, 5}}, {"Contiguous", {1, 6, 2}},
  };
  for (const auto& c : cases) {
    d["pre_tokenizer"] = {
        {"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", c.behaviour}, {"invert", false}};
    EXPECT_EQ(load(d).encode("a--b"), c.ids) << c.behaviour;
  }
}

TEST(Tokenizer, RefusesUnusableDescriptions) {
  const auto refused = [](const std::string& text) {
    EXPECT_THROW(Tokenizer::fromJson({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}), TokenizerError)
        << text.substr(0, 80);
  };
  refused("");
  refused("not json");
  refused("[1, 2]");
  // Balanced but 100000 deep: the parser must answer with TokenizerError instead of exhausting the
  // stack.
  refused(std::string(100000, '[') + std::string(100000, ']'));
  refused(R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}, "x": )" + std::string(200, '[') + "1" +
          std::string(200, ']') + "}");

  // Each edit goes into a new copy of the good description, so it is the only reason to refuse.
  // 1ll << 40 does not fit the 32-bit ids, z is not in the vocabulary, and "a b c" does not split
  // into two parts.
  const struct {
    const char* path;
    Json value;
  } edits[] = {
      {"/model/vocab/a", -1},
      {"/model/vocab/a", 1ll << 40},
      {"/model/vocab/a", "seven"},
      {"/model/type", "WordPiece"},
      {"/model/unk_token", "<missing>"},
      {"/model/merges", Json::array({"a z"})},
      {"/model/merges", Json::array({"a b c"})},
      {"/model/merges", Json::array({"c a"})},  // "ca" is not a token
      {"/normalizer", {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}}},
      {"/normalizer", {{"type", "Magic"}}},
      {"/pre_tokenizer", {{"type", "ByteLevel"}}},
      {"/post_processor/single/0/SpecialToken/id", "<nope>"},
      {"/padding/strategy", {{"Fixed", 1 << 20}}},
      {"/added_tokens/1/id", -5},
  };
  for (const auto& e : edits) {
    Json d = bpeDescription();
    d[Json::json_pointer(e.path)] = e.value;
    refused(d.dump());
  }
  Json nested = {{"type", "Lowercase"}};
  // Wraps one Lowercase in twenty Sequences. Both kinds are accepted in
  // NormalisesAndSplitsIntoWords, so the depth is what must be refused here.
  for (int i = 0; i < 20; ++i) nested = {{"type", "Sequence"}, {"normalizers", Json::array({nested})}};
  Json d = bpeDescription();
  d["normalizer"] = nested;
  refused(d.dump());
}

}  // namespace
}  // namespace nla::tokenizer
