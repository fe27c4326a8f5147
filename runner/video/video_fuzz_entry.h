#pragma once

// libFuzzer-style entries for the parsers of untrusted movie bytes: any
// bytes, never a crash, only the parsers' own failures; return 0.

#include <cstddef>
#include <cstdint>

namespace orlimar::video {

// The fragmented MP4 remuxer.
int fuzzRemuxFragmented(const std::uint8_t* data, std::size_t size);
// A source movie's box structure, with its timed-metadata key identifiers.
int fuzzReadMovie(const std::uint8_t* data, std::size_t size);

}  // namespace orlimar::video
