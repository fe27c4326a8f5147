// Crash-safe file creation inside a folder, and reads that never follow links.
//
// Every vault file except vault.pvlt(.bak) is written once: the bytes go to a
// temporary "<name>.<8 random hex>.pvtmp" created O_EXCL|O_NOFOLLOW with mode
// 0600, are fsync'ed, and the temporary is renamed to its final name without
// replacing anything (renameat2 RENAME_NOREPLACE, or link + unlink where the
// filesystem refuses renameat2); then the folder is fsync'ed. A crash at any
// point leaves either no file or the complete file under the final name, plus
// at most a temporary that removeStaleTemporaries() clears later.
//
// All names are single path components relative to an open folder; a name with
// "/" or "\0", "." or ".." is refused. Failures throw nla::IoError.
#pragma once

#include <chrono>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "storage/fs.h"

namespace nla {

// Ending of every temporary name (skipped by the App's usage scan and mirror).
inline constexpr std::string_view kTempSuffix = ".pvtmp";

// Opens an existing folder by path. The path comes from the user or the App, so
// links in it are followed; sub-folders opened with openDirAt never follow links.
UniqueFd openDir(const std::string& path);
// Opens the folder at path, creating it (mode) first when it is missing; parents must exist.
UniqueFd openOrCreateDir(const std::string& path, mode_t mode = 0700);
// Opens the sub-folder `name` of an open folder (not following a link).
UniqueFd openDirAt(int dirFd, std::string_view name);
// Opens the sub-folder `name`, creating it (mode) when missing; fsyncs dirFd after a creation.
UniqueFd openOrCreateDirAt(int dirFd, std::string_view name, mode_t mode = 0700);
// fsync of an open folder (makes renames and unlinks in it durable).
void fsyncDir(int dirFd);

// True when `name` is a valid single path component for the calls here.
bool isPlainName(std::string_view name) noexcept;

// A file being written once under its final name. The constructor creates the
// temporary; write() appends; commit() makes it durable and visible under the
// final name; destruction or abort() before commit() removes the temporary.
class WriteOnceFile {
 public:
  // Creates the temporary in dirFd (which must stay open until commit/abort).
  WriteOnceFile(int dirFd, std::string name);
  WriteOnceFile(WriteOnceFile&& other) noexcept;
  WriteOnceFile& operator=(WriteOnceFile&&) = delete;
  WriteOnceFile(const WriteOnceFile&) = delete;
  WriteOnceFile& operator=(const WriteOnceFile&) = delete;
  ~WriteOnceFile();

  // Appends bytes at the current end.
  void write(std::span<const std::uint8_t> bytes);
  // Overwrites bytes already written (or a gap left by seek) at `offset`;
  // past the end it leaves size() as it is (see grownTo). Several threads may
  // write disjoint ranges at once.
  void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Counts the bytes up to `end`, written with writeAt, as appended.
  void grownTo(std::uint64_t end) noexcept { size_ = std::max(size_, end); }
  // Starts writing bytes [from, end) to the disk without waiting for them,
  // so that commit()'s flush finds little left to do.
  void startWriteback(std::uint64_t from, std::uint64_t end) noexcept;
  // Flushes the bytes written so far to the disk (fdatasync) ahead of
  // commit(), which still flushes everything. Another thread may call it
  // while writes go on; the caller must hold on to a failure, which a later
  // flush of the same file need not report again.
  void syncData();
  // Allocates the disk space of the first `bytes` bytes ahead of the writes
  // (the size stays as it is); only a hint, ignored where unsupported.
  void reserve(std::uint64_t bytes) noexcept;
  // Bytes appended so far (the current end).
  std::uint64_t size() const noexcept { return size_; }
  // fsync, rename to the final name without replacing, fsync the folder.
  // Throws IoError(EEXIST) when the final name exists (the temporary is removed).
  void commit();
  // commit() of several files at once (in one folder or several): every
  // file's data is flushed first, the flushes issued together so that the
  // disk takes them as one, then each file is renamed and each folder
  // fsync'ed once. A failure removes the temporaries not renamed yet and
  // propagates; files already renamed stay under their final names.
  static void commitAll(std::span<WriteOnceFile* const> files);
  // Removes the temporary (no-op after commit or abort).
  void abort() noexcept;

  const std::string& name() const noexcept { return name_; }

 private:
  int dirFd_ = -1;
  std::string name_;
  std::string tempName_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  bool done_ = false;
};

// Writes `bytes` once under `name` in dirFd (see WriteOnceFile).
void writeOnce(int dirFd, std::string_view name, std::span<const std::uint8_t> bytes);
// Creates the file once under `name`, filled by `writer`; an exception from the
// writer removes the temporary and propagates.
void writeOnce(int dirFd, std::string_view name, const std::function<void(WriteOnceFile&)>& writer);

// Replaces (or creates) `name` with `bytes`: temporary + fsync + rename + folder
// fsync. Readers see the old or the new content, never a mix. Used only for the
// mutable metadata files and local state.
void replaceAtomic(int dirFd, std::string_view name, std::span<const std::uint8_t> bytes);

// Removes regular files ending ".pvtmp" in dirFd whose modification time is
// older than `olderThan`; links and folders are never followed or removed.
// Returns how many were removed; failures on single entries are skipped.
// `left`, when given, receives how many entries ending ".pvtmp" stay (too
// young, not regular files, or not removable).
std::size_t removeStaleTemporaries(int dirFd, std::chrono::seconds olderThan, std::size_t* left = nullptr);

// Opens `name` for reading with O_NOFOLLOW; std::nullopt when it does not exist.
std::optional<UniqueFd> openReadNoFollow(int dirFd, std::string_view name);
// Size in bytes of an open regular file (IoError when it is not a regular file).
std::uint64_t fileSize(int fd);
// Reads exactly out.size() bytes at `offset`; IoError(EIO) when the file is shorter.
void preadExact(int fd, std::span<std::uint8_t> out, std::uint64_t offset);
// Reads a whole small file; std::nullopt when absent; IoError(EFBIG) above maxBytes.
std::optional<std::vector<std::uint8_t>> readSmallFile(int dirFd, std::string_view name, std::size_t maxBytes);
// True when an entry `name` exists in dirFd (links are not followed).
bool entryExists(int dirFd, std::string_view name);
// True when the folder holds at least one entry besides "." and "..".
bool dirHasEntries(int dirFd);
// Removes `name` (not following links); false when it did not exist.
bool removeFile(int dirFd, std::string_view name);

namespace testing {
// Points of a write where a crash test may stop the process.
enum class WriteStep { TempWritten, TempSynced, Renamed, DirSynced };
#ifdef NLA_TEST_SEAMS
// Installs a hook called at each step of every commit/replace (nullptr removes it).
// For crash-injection tests only.
void setWriteStepHook(void (*hook)(WriteStep step));
#endif
}  // namespace testing

}  // namespace nla
