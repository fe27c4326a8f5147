// The representative colour of a stored WebP thumbnail, shown in gallery tiles
// while their thumbnails load.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace nla {

// Low 24 bits RGB (0xRRGGBB) of the thumbnail's average colour. 0 only for a
// uniformly black thumbnail (every pixel's red, green and blue at most 2) so
// the gallery can rebuild it; a very dark one that averages to 0 gives
// 0x010101. std::nullopt when the bytes are not a decodable WebP image.
std::optional<std::uint32_t> webpThumbnailColour(std::span<const std::uint8_t> webp);

}  // namespace nla
