#pragma once

// libFuzzer-style entries for the readers of untrusted photo and movie
// bytes: any bytes, never a crash; return 0.

#include <cstddef>
#include <cstdint>

namespace orlimar {

// The EXIF and XMP readers and the photo origin over windows of the bytes.
int fuzzExifReader(const std::uint8_t* data, std::size_t size);
// The box walker: every box to a bounded depth, and the video origin.
int fuzzBoxWalker(const std::uint8_t* data, std::size_t size);

}  // namespace orlimar
