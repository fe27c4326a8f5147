/*
 * Walks the marker segments of a JPEG from its first two bytes, skipping each by its stated
 * length, until a frame header gives size, precision and components. Every read is bounds-checked
 * first, so cut-off input yields nothing.
 */
#include "pdf/jpeg_info.h"

namespace nla::pdf {

std::optional<JpegInfo> readJpegInfo(std::span<const std::uint8_t> b) noexcept {
  if (b.size() < 4 || b[0] != 0xff || b[1] != 0xd8) return std::nullopt;
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xff) return std::nullopt;
    while (at < b.size() && b[at] == 0xff) ++at;  // fill bytes
    if (at >= b.size()) return std::nullopt;
    const std::uint8_t marker = b[at++];
    if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length
    if (marker == 0xd9 || marker == 0xda) return std::nullopt;                             // image data before a frame
    if (at + 2 > b.size()) return std::nullopt;
    // Big-endian, and counting its own two bytes: hence the minimum of 2.
    const std::size_t length = (std::size_t{b[at]} << 8) | b[at + 1];
    if (length < 2 || at + length > b.size()) return std::nullopt;
    // C4, C8 and CC lie in the range but start no frame.
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      // Length 2, precision 1, height 2, width 2, components 1: eight bytes, the last at offset 7.
      if (length < 8) return std::nullopt;
      JpegInfo info;
      info.frameMarker = marker;
      info.precision = b[at + 2];
      info.height = (std::uint32_t{b[at + 3]} << 8) | b[at + 4];
      info.width = (std::uint32_t{b[at + 5]} << 8) | b[at + 6];
      info.components = b[at + 7];
      return info;
    }
    at += length;
  }
  return std::nullopt;
}

}  // namespace nla::pdf
