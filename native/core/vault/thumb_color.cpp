/*
 * Averages the pixels of a WebP image into one 24-bit colour. The dimensions in the image header
 * are checked before the full decode, so an image that declares too many pixels is turned away
 * without a pixel buffer being allocated. The decoded buffer is summed per channel and freed
 * before the result is packed.
 */
#include "vault/thumb_color.h"

#include <webp/decode.h>

namespace nla {

namespace {
// Thumbnails are at most a few hundred pixels a side; refuse absurd sizes
// before allocating.
constexpr std::uint64_t kMaxPixels = 64ull << 20;
}  // namespace

std::optional<std::uint32_t> webpThumbnailColour(std::span<const std::uint8_t> webp) {
  int width = 0;
  int height = 0;
  if (webp.empty() || !WebPGetInfo(webp.data(), webp.size(), &width, &height)) return std::nullopt;
  if (width <= 0 || height <= 0 || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxPixels)
    return std::nullopt;
  std::uint8_t* rgb = WebPDecodeRGB(webp.data(), webp.size(), &width, &height);
  if (rgb == nullptr) return std::nullopt;
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  std::uint64_t sum[3] = {0, 0, 0};
  bool allBlack = true;
  for (std::uint64_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = rgb + i * 3;
    sum[0] += p[0];
    sum[1] += p[1];
    sum[2] += p[2];
    if (p[0] > 2 || p[1] > 2 || p[2] > 2) allBlack = false;
  }
  WebPFree(rgb);
  if (allBlack) return 0u;
  std::uint32_t colour = 0;
  for (int c = 0; c < 3; ++c) {
    // Adding half the divisor rounds to nearest: a sum of 5 over 2 pixels gives (5 + 1) / 2 = 3.
    const std::uint64_t avg = (sum[c] + pixels / 2) / pixels;
    colour = (colour << 8) | static_cast<std::uint32_t>(avg > 255 ? 255 : avg);
  }
  return colour == 0 ? 0x010101u : colour;
}

}  // namespace nla
