// Little-endian integer reads and writes for the vault's on-disk headers.
#pragma once

#include <cstdint>

namespace nla {

// Shifts put the lowest byte first whatever the host's byte order, and p needs no alignment:
// 0x01020304 is stored as 04 03 02 01.
inline void putLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void putLe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t getLe32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  // Starts at the highest byte, so p[0] ends up lowest.
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
inline std::uint64_t getLe64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace nla
