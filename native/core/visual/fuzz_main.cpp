// libFuzzer entry of the on-demand visual index fuzzer (see CMakeLists.txt).
#include <cstddef>
#include <cstdint>

#include "visual/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nla::visual::fuzzVisualIndexBytes(data, size);
}
