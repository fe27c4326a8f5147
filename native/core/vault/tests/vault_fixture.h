// Shared helpers of the vault tests: a scratch folder holding one vault and
// per-device state folders, with the fast test KDF tier.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/crypto.h"
#include "vault/vault.h"

namespace nla::test {

// Gives a test a scratch directory of its own and the means to open, inspect and damage a vault
// inside it. The fixture makes the directory, create() and unlock() both go through Vault::open
// with paths below it, and the destructor removes it. The free functions work on plain files and
// know nothing of the vault format, so a test can alter a stored file behind the vault's back and
// then see what the next open or read does.
inline constexpr std::uint32_t kTestTier = 0;
inline constexpr std::string_view kPassword = "correct horse";

inline std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Deterministic pseudo-random bytes.
inline std::vector<std::uint8_t> patternBytes(std::size_t n, std::uint32_t seed = 1) {
  // The same seed gives the same bytes, and a shorter result is a prefix of a longer one. The
  // added 1 matters for seed 0: these shifts and xors would turn a zero state into zeros for good.
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

inline std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Flips one bit of the byte at `offset` (counted from the end when negative).
inline void flipByte(const std::string& path, long offset) {
  auto bytes = readFile(path);
  // ASSERT returns from this helper only, so the calling test records the failure and runs on.
  ASSERT_FALSE(bytes.empty()) << path;
  // In a file of 1000 bytes, offset -100 gives index 900. A negative offset larger than the file
  // wraps to a huge index, which at() turns into an exception.
  const std::size_t at =
      offset < 0 ? bytes.size() - static_cast<std::size_t>(-offset) : static_cast<std::size_t>(offset);
  bytes.at(at) ^= 0x10;
  writeFile(path, bytes);
}

// Names in a folder, sorted.
inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> namesEnding(const std::string& dir, std::string_view ending) {
  std::vector<std::string> out;
  for (auto& n : namesIn(dir))
    if (n.ends_with(ending)) out.push_back(n);
  return out;
}

class VaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nla::testing::allowTestKdfTier(true); }

  VaultTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nla-vault-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so it needs a writable string, and it creates
    // the directory too.
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
  }
  ~VaultTest() override {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(root_, ec);
  }

  std::string vaultDir() const { return root_ + "/vault"; }
  std::string path(const std::string& rel) const { return vaultDir() + "/" + rel; }
  // The state folder of device n (made on first use).
  std::string stateDir(int n = 1) const {
    const std::string dir = root_ + "/state" + std::to_string(n);
    std::filesystem::create_directories(dir);
    return dir;
  }

  std::unique_ptr<Vault> create(std::string_view password = kPassword, std::uint64_t device = 1) {
    // The device number also picks the state folder, so device 2 works with root_/state2 while
    // sharing the same vault folder.
    return Vault::open(vaultDir(), password, device, stateDir(static_cast<int>(device)), kTestTier);
  }
  std::unique_ptr<Vault> unlock(std::string_view password = kPassword, std::uint64_t device = 1) {
    return Vault::open(vaultDir(), password, device, stateDir(static_cast<int>(device)), std::nullopt);
  }

  static std::string importText(Vault& v, std::string_view name, std::string_view text, std::string_view parent = "") {
    return v.importBytes(parent, name, bytesOf(text), 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 6);
  }
  static std::string readText(Vault& v, std::string_view id) {
    const auto bytes = v.readImage(id);
    return {bytes.begin(), bytes.end()};
  }
  static std::optional<VaultItem> find(Vault& v, const std::string& id) {
    // The span covers just the caller's one string. An id the vault does not return gives an empty
    // result, which becomes nullopt.
    auto items = v.getMany(std::span(&id, 1));
    if (items.empty()) return std::nullopt;
    return items.front();
  }

  std::string root_;
};

}  // namespace nla::test
