/*
 * Runs raw bytes through the tokenizer's parser and encoder, catching only TokenizerError, the
 * expected refusal, so that any other exception escapes to the caller.
 */
#include "tokenizer/fuzz_entry.h"

#include <span>
#include <string_view>

#include "tokenizer/tokenizer.h"

namespace nla::tokenizer {

int fuzzTokenizerDescription(const std::uint8_t* data, std::size_t size) {
  try {
    const Tokenizer t = Tokenizer::fromJson(std::span<const std::uint8_t>(data, size));
    for (const std::string_view text :
         {"", "a photo of a cat", "  Ünïcödé  \xe2\x96\x81 <bos> 123 ab-c", "\xf0\x9f\x90\x88"})
      t.encode(text);
  } catch (const TokenizerError&) {}
  return 0;
}

}  // namespace nla::tokenizer
