// Shared helpers of the storage tests: a scratch folder and small file utilities.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "storage/atomic_file.h"

namespace nla::test {

// A fresh folder below TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nla-storage-XXXXXX").string();
    // mkdtemp replaces the six X's in the string itself, so pattern must be writable; a test
    // without its folder cannot go on, hence the abort.
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
    fd_ = openDir(path_);
  }
  ~TempDir() {
    // Closes the folder's descriptor before deleting the tree; the error_code overload keeps a
    // failed removal from throwing out of the destructor.
    fd_.reset();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  UniqueFd fd_;
};

inline std::vector<std::uint8_t> readBytes(const std::string& path) {
  // A file that cannot be opened gives an empty vector, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool exists(const std::string& path) {
  struct stat st;
  // lstat looks at a link itself, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Names in a folder, sorted.
inline std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline bool anyTemporary(const std::string& dir) {
  for (const auto& n : listNames(dir))
    if (n.ends_with(".pvtmp")) return true;
  return false;
}

// Deterministic pseudo-random bytes.
inline std::vector<std::uint8_t> patternBytes(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> out(n);
  // The same n and seed give the same bytes, so tests can call this again instead of keeping a
  // copy. The xorshift steps map zero to zero for ever; the + 1 starts seed 0 at 1 instead.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace nla::test
