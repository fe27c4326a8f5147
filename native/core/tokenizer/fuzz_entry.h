// libFuzzer-style entry for the tokenizer description: any bytes, never a
// crash, returns 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nla::tokenizer {

// Parses the bytes as a description and, when accepted, tokenizes a few texts with it.
int fuzzTokenizerDescription(const std::uint8_t* data, std::size_t size);

}  // namespace nla::tokenizer
