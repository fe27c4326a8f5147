#pragma once

// libFuzzer-style entry for the fragmented MP4 remuxer: any bytes, never a
// crash, only the remuxer's own failures; returns 0.

#include <cstddef>
#include <cstdint>

namespace orlimar::video {

int fuzzRemuxFragmented(const std::uint8_t* data, std::size_t size);

}  // namespace orlimar::video
