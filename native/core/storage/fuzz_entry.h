// libFuzzer-style entry points for the parsers of untrusted vault files. Each
// takes any bytes, must never crash, and returns 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nla {

// vault.pvlt parsing and authentication with a fixed key.
int fuzzParseMetadata(const std::uint8_t* data, std::size_t size);
// PVF header parsing, and a full PVF read of the bytes as a file under a fixed key.
int fuzzParsePvf(const std::uint8_t* data, std::size_t size);
// Recovery code canonicalisation.
int fuzzRecoveryCode(const std::uint8_t* data, std::size_t size);

}  // namespace nla
