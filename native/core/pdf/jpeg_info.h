// The frame header of a JPEG stream: enough to tell what a PDF image object
// must say about it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace nla::pdf {

struct JpegInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  int precision = 0;
  std::uint8_t frameMarker = 0;  // 0xC0 baseline, 0xC1 extended, 0xC2 progressive, ...
};

// The first frame header of the bytes, or nothing when they do not start as a
// JPEG or end before one.
std::optional<JpegInfo> readJpegInfo(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace nla::pdf
