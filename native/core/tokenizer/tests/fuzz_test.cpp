#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tokenizer/fuzz_entry.h"

namespace nla::tokenizer {
namespace {

const char kSeed[] = R"({"version":"1.0","truncation":{"direction":"Right","max_length":8},
"padding":{"strategy":{"Fixed":8},"direction":"Right","pad_id":0},
"added_tokens":[{"id":0,"content":"<pad>","special":true},{"id":2,"content":"<bos>","lstrip":true,"rstrip":true}],
"normalizer":{"type":"Sequence","normalizers":[{"type":"NFKC"},{"type":"Lowercase"},
  {"type":"Replace","pattern":{"String":" "},"content":"\u2581"}]},
"pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"String":"-"},"behavior":"Isolated"},
  {"type":"Digits","individual_digits":true},{"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first"}]},
"post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<bos>","type_id":0}},
  {"Sequence":{"id":"A","type_id":0}}],"special_tokens":{"<bos>":{"id":"<bos>","ids":[2],"tokens":["<bos>"]}}},
"model":{"type":"BPE","unk_token":"<unk>","fuse_unk":true,"byte_fallback":true,
  "vocab":{"<pad>":0,"<unk>":1,"<bos>":2,"a":3,"b":4,"ab":5,"\u2581":6,"\u2581ab":7,"<0xF0>":8,"<0x9F>":9},
  "merges":["a b",["\u2581","ab"]]}})";

// Mutations of a valid description go through the parser and the encoder:
// no crash, and the only failures are the tokenizer's own.
TEST(TokenizerFuzz, DescriptionSurvivesGarbage) {
  const std::string seed = kSeed;
  const auto run = [](const std::string& s) {
    fuzzTokenizerDescription(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  run(seed);
  std::mt19937 rng(77);
  const std::string alphabet = "{}[]\":,0123456789-ab \\u2581<>";
  for (int i = 0; i < 3000; ++i) {
    std::string b = seed;
    for (int k = 0, m = 1 + static_cast<int>(rng() % 3); k < m; ++k) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0:
          b[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          b.erase(at, 1 + rng() % 8);
          break;
        default:
          b.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
      if (b.empty()) b = "{";
    }
    run(b);
  }
}

}  // namespace
}  // namespace nla::tokenizer
