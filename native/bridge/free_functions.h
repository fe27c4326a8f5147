// The functions that need no open vault: process set-up, WebP encoding of
// thumbnails and previews, the content hash of a plain file, the KDF tier
// recommendation and the vault layout's folder names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "nla_bridge_gen.h"

namespace nla::bridge {

// Fills the slots of the functions below.
void installFreeFunctions(Handlers& handlers);

void initApp();

inline constexpr float kDefaultWebpQuality = 80.0f;
// rgba: width·height straight RGBA pixels, rows top-down. icc, when present
// and not empty, is embedded as the ICCP chunk.
std::vector<uint8_t> encodeThumbWebp(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
                                     std::optional<float> quality, const std::optional<std::vector<uint8_t>>& icc);

// SHA-256 of a regular file's bytes as 64 lower-case hex digits; the same
// form as the catalog's content hashes.
std::string hashPlainFile(const std::string& path);

// Times Argon2id on this machine and picks the costliest tier (kdf_tiers.h)
// expected to take at most targetMs (default 500), never below the default
// tier. samples holds the measured milliseconds.
KdfRecommendation kdfRecommend(std::optional<double> targetMs);

std::tuple<std::string, std::string, std::string> vaultLayoutDirs();

}  // namespace nla::bridge
