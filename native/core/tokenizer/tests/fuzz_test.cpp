#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tokenizer/fuzz_entry.h"

namespace nla::tokenizer {
namespace {

void run(const std::string& s) { fuzzTokenizerDescription(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// The seed and a few thousand small edits of it, in JSON's own alphabet.
void runMutations(const std::string& seed) {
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

// The fuzzer's seed corpus and edits of each seed go through the parser and
// the encoder: no crash, and the only failures are the tokenizer's own.
TEST(TokenizerFuzz, DescriptionSurvivesGarbage) {
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(NLA_TOKENIZER_FUZZ_CORPUS)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    runMutations(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    ++seeds;
  }
  EXPECT_GE(seeds, 1u);
}

}  // namespace
}  // namespace nla::tokenizer
