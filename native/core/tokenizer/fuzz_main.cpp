// libFuzzer entry of the on-demand tokenizer fuzzer (see CMakeLists.txt).
#include <cstddef>
#include <cstdint>

#include "tokenizer/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nla::tokenizer::fuzzTokenizerDescription(data, size);
}
