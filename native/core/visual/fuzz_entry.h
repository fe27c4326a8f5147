// libFuzzer-style entry for the visual index's serialised form: any bytes,
// never a crash, returns 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nla::visual {

// Restores the bytes as an index, as they are and with their checksum made to
// match; whatever is accepted is searched and serialised again, which must
// give the same bytes.
int fuzzVisualIndexBytes(const std::uint8_t* data, std::size_t size);

}  // namespace nla::visual
