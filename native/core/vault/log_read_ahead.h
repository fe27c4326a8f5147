// The snapshots of a vault's log, read from disk while the password's key is
// being derived: reading them needs no key, only authenticating and
// decrypting them does, so the disk and the key derivation overlap. The
// merge at open takes the bytes from here instead of reading the files again.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nla {

class LogReadAhead {
 public:
  // At most this many bytes are read ahead (the largest snapshots first).
  static constexpr std::uint64_t kBudget = std::uint64_t{1} << 30;

  LogReadAhead() = default;
  // Starts reading the snapshots in <vault>/oplog, each on a thread of its
  // own. Nothing is read when the folder cannot be opened or listed.
  static LogReadAhead start(int vaultDirFd) noexcept;
  LogReadAhead(LogReadAhead&&) noexcept = default;
  LogReadAhead& operator=(LogReadAhead&& other) noexcept;
  // Stops the reading and waits for it.
  ~LogReadAhead();

  // The bytes of `name` as read ahead, when the file of that name in oplogFd
  // is still the one that was read (same inode, size, modification and
  // change time); nullopt otherwise, also when reading it ahead failed. Each
  // file is handed out once. Safe to call from several threads.
  std::optional<std::vector<std::uint8_t>> take(int oplogFd, const std::string& name);

 private:
  struct Read {
    std::vector<std::uint8_t> bytes;
    struct stat st {};
  };
  struct State {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::pair<std::string, std::future<std::optional<Read>>>> files;
  };
  void finish() noexcept;

  std::unique_ptr<State> state_;
};

}  // namespace nla
