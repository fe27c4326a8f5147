/*
 * Feeds arbitrary bytes to the index parser and aborts when an accepted input does not serialise
 * back to itself. Only std::invalid_argument counts as a refusal; another exception would escape
 * to the caller.
 */
#include "visual/fuzz_entry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>

#include "visual/visual_index.h"

namespace nla::visual {

namespace {

void restore(std::span<const std::uint8_t> bytes) {
  try {
    const VisualIndex index = VisualIndex::fromBytes(bytes);
    const std::vector<float> query(index.dimensions(), 1.0f);
    index.search(query, 10, {}, std::nullopt);
    const std::vector<std::uint8_t> again = index.serialize();
    if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
  } catch (const std::invalid_argument&) {}
}

}  // namespace

int fuzzVisualIndexBytes(const std::uint8_t* data, std::size_t size) {
  restore({data, size});
  // Again with a checksum that matches, so the parser behind it is reached.
  if (size >= 4) {
    std::vector<std::uint8_t> fixed(data, data + size);
    // The checksum sits in the last four bytes and covers what precedes them, so four bytes of
    // input checksum an empty span.
    const std::uint32_t crc = serialisedChecksum({fixed.data(), size - 4});
    std::memcpy(fixed.data() + size - 4, &crc, 4);
    restore(fixed);
  }
  return 0;
}

}  // namespace nla::visual
