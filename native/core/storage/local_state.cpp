/*
 * Keeps three counters of one vault in a small checksummed file, and holds a file lock beside it
 * for as long as the object lives. Opening takes the lock before it reads the file, so no other
 * holder changes the counters in between. Later changes are made under the mutex and written out
 * as a whole before the call returns.
 */
#include "storage/local_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "storage/crypto.h"
#include "storage/errors.h"
#include "storage/le_bytes.h"

namespace nla {
namespace {

constexpr char kLockName[] = "lock";
constexpr char kStateName[] = "state";
// Eight marker bytes and three 64-bit counters: 8 + 3 * 8 = 32. The 16-byte checksum brings the
// file to 48.
constexpr std::size_t kStateBody = 32;
constexpr std::size_t kStateSize = kStateBody + 16;

}  // namespace

LocalState LocalState::open(const std::string& localStateDir, std::string_view vaultIdHex) {
  // The id becomes a folder name, so this also keeps slashes and dots out of the path.
  if (!isIdHex(vaultIdHex)) throw InvalidArgumentError("invalid vault id");
  LocalState state;
  UniqueFd root = openDir(localStateDir);
  state.dir_ = openOrCreateDirAt(root.get(), vaultIdHex, 0700);

  const int lockFd = ::openat(state.dir_.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) throw IoError("cannot open the vault lock", errno);
  state.lock_ = UniqueFd(lockFd);
  // flock belongs to the open file description, so a second open in this
  // process is refused just like one in another process.
  while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) throw Error("vault is open in another process");
    throw IoError("cannot lock the vault", errno);
  }

  removeStaleTemporaries(state.dir_.get(), std::chrono::minutes(10));
  const auto bytes = readSmallFile(state.dir_.get(), kStateName, 4096);
  if (bytes && bytes->size() == kStateSize && std::memcmp(bytes->data(), "PVLS\x01\0\0\0", 8) == 0) {
    std::array<std::uint8_t, 16> sum;
    blake2b(sum, std::span(*bytes).first(kStateBody));
    // A wrong size, marker or checksum leaves all three counters at 0 instead of failing the open.
    if (constantTimeEqual(sum, std::span(*bytes).subspan(kStateBody))) {
      state.sequence_ = getLe64(bytes->data() + 8);
      state.highestGeneration_ = getLe64(bytes->data() + 16);
      state.clock_ = getLe64(bytes->data() + 24);
    }
  }
  return state;
}

// A mutex cannot be moved, so the new object starts with its own. The source is read without
// locking: no other thread may be using it.
LocalState::LocalState(LocalState&& other) noexcept
    : dir_(std::move(other.dir_)),
      lock_(std::move(other.lock_)),
      sequence_(other.sequence_),
      highestGeneration_(other.highestGeneration_),
      clock_(other.clock_) {}

LocalState::~LocalState() = default;  // closing the lock descriptor releases the flock

// The caller holds mutex_.
void LocalState::persistLocked() {
  std::array<std::uint8_t, kStateSize> bytes{};
  std::memcpy(bytes.data(), "PVLS\x01\0\0\0", 8);
  putLe64(bytes.data() + 8, sequence_);
  putLe64(bytes.data() + 16, highestGeneration_);
  putLe64(bytes.data() + 24, clock_);
  blake2b(std::span(bytes).subspan(kStateBody), std::span(bytes).first(kStateBody));
  replaceAtomic(dir_.get(), kStateName, bytes);
}

std::uint64_t LocalState::reserveSequence() {
  std::lock_guard lock(mutex_);
  // A number is never handed out twice, even when persisting it fails.
  ++sequence_;
  // If this throws, the raised counter stays: after 5, a failed call uses up 6 and the next one
  // returns 7.
  persistLocked();
  return sequence_;
}

std::uint64_t LocalState::sequence() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

std::uint64_t LocalState::highestGeneration() const {
  std::lock_guard lock(mutex_);
  return highestGeneration_;
}

void LocalState::noteGeneration(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // An equal value returns too, which saves a write.
  if (generation <= highestGeneration_) return;
  highestGeneration_ = generation;
  persistLocked();
}

std::uint64_t LocalState::clock() const {
  std::lock_guard lock(mutex_);
  return clock_;
}

void LocalState::noteClock(std::uint64_t stamp) {
  std::lock_guard lock(mutex_);
  if (stamp <= clock_) return;
  clock_ = stamp;
  persistLocked();
}

}  // namespace nla
