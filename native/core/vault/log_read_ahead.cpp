/*
 * Reads the log's snapshot files in the background and later hands their bytes over by name.
 * start() lists and orders the snapshots and launches the tasks; take() waits for one of them and
 * checks that the file on disk is unchanged. The futures and the stop flag live in a
 * heap-allocated State, which finish() releases only after waiting for the tasks still listed
 * there. A failed read ends in an empty result, not in an error.
 */
#include "vault/log_read_ahead.h"

#include <fcntl.h>

#include <algorithm>
#include <span>

#include "storage/atomic_file.h"
#include "storage/large_buffer.h"
#include "vault/oplog_file.h"
#include "vault/vault_files.h"

namespace nla {

namespace {

// Read in steps of this size, so that a refused password need not wait for
// the rest of a large file.
constexpr std::size_t kStep = std::size_t{16} << 20;

// Change time is compared as well because modification time can be set back by a program, while a
// write still moves the change time.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The second copy of a snapshot whose first copy is here too, at the same size.
bool isSecondCopy(const FolderEntry& e, const std::vector<FolderEntry>& snapshots) {
  const auto name = OplogName::parse(e.name);
  if (!name) return false;
  const std::string first = snapshotTwinCandidates(*name).first.toString();
  return std::any_of(snapshots.begin(), snapshots.end(),
                     [&](const FolderEntry& o) { return o.name == first && o.size == e.size; });
}

}  // namespace

LogReadAhead LogReadAhead::start(int vaultDirFd) noexcept {
  LogReadAhead out;
  try {
    // The tasks share ownership of the folder's descriptor, so it stays open for them after
    // start() has returned.
    auto oplog = std::make_shared<UniqueFd>(openDirAt(vaultDirFd, "oplog"));
    std::vector<FolderEntry> snapshots = listRegularFiles(oplog->get());
    std::erase_if(snapshots, [](const FolderEntry& e) {
      const auto name = OplogName::parse(e.name);
      return !name || name->kind != OplogFileKind::Snapshot || e.size > kOplogMaxFileSize;
    });
    // Names are fixed-width lower-case hex, so at equal size the lower sequence sorts first and a
    // first copy is planned before its second.
    std::sort(snapshots.begin(), snapshots.end(), [](const FolderEntry& a, const FolderEntry& b) {
      return snapshotTakenBefore(a.size, a.name, b.size, b.name);
    });
    out.state_ = std::make_unique<State>();
    State& state = *out.state_;
    std::uint64_t planned = 0;
    for (const FolderEntry& e : snapshots) {
      if (isSecondCopy(e, snapshots)) {
        // The merge only compares it with the first copy, piece by piece,
        // straight from the file: it is only brought into the page cache.
        auto warm = [oplog, name = e.name]() -> std::optional<Read> {
          try {
            if (auto fd = openReadNoFollow(oplog->get(), name)) ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_WILLNEED);
          } catch (...) {}  // read-ahead is a hint only
          return std::nullopt;
        };
        state.files.emplace_back(e.name, std::async(std::launch::async, std::move(warm)));
        continue;
      }
      // The loop ends at the first file that does not fit, even if smaller ones follow: after 600
      // MiB, a 500 MiB file would pass the 1 GiB budget. The largest file admitted above is 1 GiB,
      // so the first one fits.
      if (planned + e.size > kBudget) break;
      planned += e.size;
      // stop is captured by reference. That holds when the LogReadAhead is moved, because only the
      // pointer to State changes hands.
      auto read = [oplog, name = e.name, &stop = state.stop]() -> std::optional<Read> {
        try {
          auto fd = openReadNoFollow(oplog->get(), name);
          if (!fd) return std::nullopt;
          Read r;
          // The file's status is taken before its bytes, so a change made during the read also
          // shows up in take()'s comparison.
          if (::fstat(fd->get(), &r.st) != 0 || !S_ISREG(r.st.st_mode) ||
              static_cast<std::uint64_t>(r.st.st_size) > kOplogMaxFileSize)
            return std::nullopt;
          r.bytes = makeLargeByteBuffer(static_cast<std::size_t>(r.st.st_size));
          for (std::size_t at = 0; at < r.bytes.size(); at += kStep) {
            if (stop.load(std::memory_order_relaxed)) return std::nullopt;
            const std::size_t n = std::min(kStep, r.bytes.size() - at);
            preadExact(fd->get(), std::span(r.bytes).subspan(at, n), at);
          }
          return r;
        } catch (...) {
          return std::nullopt;  // the merge reads the file itself
        }
      };
      state.files.emplace_back(e.name, std::async(std::launch::async, std::move(read)));
    }
  } catch (...) {
    // Without the folder or its listing the merge reads everything itself.
  }
  return out;
}

LogReadAhead& LogReadAhead::operator=(LogReadAhead&& other) noexcept {
  if (this != &other) {
    // The tasks of the old state must end before it is replaced, since they refer to its stop
    // flag.
    finish();
    state_ = std::move(other.state_);
  }
  return *this;
}

LogReadAhead::~LogReadAhead() { finish(); }

void LogReadAhead::finish() noexcept {
  if (!state_) return;
  // Set before the waits, so a running read ends after its current step of at most 16 MiB instead
  // of at the end of the file.
  state_->stop = true;
  for (auto& [name, read] : state_->files) {
    if (read.valid()) read.wait();
  }
  state_.reset();
}

std::optional<std::vector<std::uint8_t>> LogReadAhead::take(int oplogFd, const std::string& name) {
  if (!state_) return std::nullopt;
  std::future<std::optional<Read>> pending;
  {
    std::lock_guard lock(state_->mu);
    const auto it = std::find_if(state_->files.begin(), state_->files.end(),
                                 [&](const auto& f) { return f.first == name && f.second.valid(); });
    if (it == state_->files.end()) return std::nullopt;
    // Moving the future out leaves an invalid one behind, which is how a second request for the
    // same name gets nullopt. The wait below happens outside the lock, so other threads can take
    // other files meanwhile. The object must outlive this call: finish() no longer sees the moved
    // future and would not wait for its task.
    pending = std::move(it->second);
  }
  std::optional<Read> read = pending.get();
  if (!read) return std::nullopt;
  struct stat now {};
  if (::fstatat(oplogFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(read->st, now)) return std::nullopt;
  return std::move(read->bytes);
}

}  // namespace nla
