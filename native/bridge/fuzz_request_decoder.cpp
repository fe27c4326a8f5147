// libFuzzer entry for the request decoder. Input: two bytes selecting the
// function (its id, little-endian; unknown ids pick a function by index),
// then the request bytes. Any input must end in a clean DecodeError or a
// complete decode; anything else is a finding.
#include <cstddef>
#include <cstdint>

#include "nla_bridge_gen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nla::bridge;
  if (size < 2) return 0;
  const int32_t id = data[0] | (data[1] << 8);
  const FunctionInfo* fn = findFunction(id);
  if (!fn) fn = &functionAt(static_cast<size_t>(id) % functionCount());
  WireReader reader(data + 2, size - 2);
  try {
    decodeRequestOnly(*fn, reader);
  } catch (const DecodeError&) {}
  return 0;
}
