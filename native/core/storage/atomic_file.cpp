/*
 * Writes files so that a final name appears only once its content is complete and flushed, and
 * reads them back with checks on what was opened. New content goes to a temporary in the same
 * folder, is flushed, renamed to its final name, and the folder is flushed last; a crash at any
 * point leaves at most a stray temporary, which the cleanup function can remove later by age.
 * Single commits, batch commits and replacements share these steps and differ in grouping and in
 * whether an existing name may be replaced. Failures are thrown, mostly as IoError with the
 * system's error code.
 */
#include "storage/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>
#include <utility>

#include "storage/crypto.h"
#include "storage/errors.h"
#include "storage/large_buffer.h"

namespace nla {
namespace {

#ifdef NLA_TEST_SEAMS
std::atomic<void (*)(testing::WriteStep)> gStepHook{nullptr};
#endif

void step([[maybe_unused]] testing::WriteStep s) {
#ifdef NLA_TEST_SEAMS
  if (auto hook = gStepHook.load(std::memory_order_acquire)) hook(s);
#endif
}

// The default argument is evaluated at each call, so fail() must directly follow the failed system
// call, before anything else can change errno.
[[noreturn]] void fail(std::string_view action, int code = errno) { throw IoError(action, code); }

void requirePlainName(std::string_view name) {
  if (!isPlainName(name)) throw InvalidArgumentError("invalid file name");
}

// The random part keeps writers of the same name apart. The result has its own length check: a
// 255-byte name passes isPlainName, but the dot alone makes it 256.
std::string tempNameFor(std::string_view name) {
  std::uint8_t random[4];
  randomBytes(random);
  std::string temp(name);
  temp += '.';
  temp += toHex(random);
  temp += kTempSuffix;
  if (temp.size() > 255) throw IoError("cannot create file", ENAMETOOLONG);
  return temp;
}

// write() may take fewer bytes than asked: if it takes 4 of 10, the loop goes on with the other 6.
// A call interrupted by a signal is repeated.
void writeAll(int fd, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write file");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Like writeAll, but at an explicit offset and without moving the descriptor's file position, so
// it does not disturb sequential writes.
void pwriteAll(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::pwrite(fd, p, left, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write file");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

void fsyncFile(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    fail("cannot flush file to disk");
  }
}

// O_EXCL makes a clash with an existing name an error instead of opening that file, and mode 0600
// keeps the content to the owner.
UniqueFd createTemp(int dirFd, const std::string& tempName) {
  const int fd = ::openat(dirFd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create file");
  return UniqueFd(fd);
}

// Flushes a temporary's bytes to the disk (the first step of publishing it).
void syncTemp(int fd) {
  step(testing::WriteStep::TempWritten);
  fsyncFile(fd);
  step(testing::WriteStep::TempSynced);
}

// Moves a synced temporary to its final name (without replacing unless asked);
// the caller then fsyncs the folder. Removes the temporary on failure.
void renameTemp(int dirFd, UniqueFd& fd, const std::string& tempName, const std::string& name, bool replace) {
  try {
    fd.reset();
    if (replace) {
      if (::renameat(dirFd, tempName.c_str(), dirFd, name.c_str()) != 0) fail("cannot rename file");
    } else if (::renameat2(dirFd, tempName.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) != 0) {
      const int e = errno;
      // A taken name gives EEXIST, which fails here. Only codes that can mean the flag is not
      // supported go on to the fallbacks; e keeps the code for both uses.
      if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) fail("cannot rename file", e);
      // The filesystem cannot rename without replacing: a hard link fails on an
      // existing name just the same.
      if (::linkat(dirFd, tempName.c_str(), dirFd, name.c_str(), 0) == 0) {
        ::unlinkat(dirFd, tempName.c_str(), 0);
      } else {
        // EEXIST from the link is not in this list either, so an existing file ends the attempt.
        const int le = errno;
        if (le != EPERM && le != EOPNOTSUPP && le != ENOSYS) fail("cannot rename file", le);
        // Neither is supported (some FUSE filesystems): check, then rename. Our
        // names are unique per writer, so only a foreign file could race here.
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) fail("cannot rename file", EEXIST);
        if (::renameat(dirFd, tempName.c_str(), dirFd, name.c_str()) != 0) fail("cannot rename file");
      }
    }
  } catch (...) {
    // The error code is already inside the exception, so the clean-up calls may change errno.
    fd.reset();
    ::unlinkat(dirFd, tempName.c_str(), 0);
    throw;
  }
  step(testing::WriteStep::Renamed);
}

void syncFolder(int dirFd) {
  fsyncDir(dirFd);
  step(testing::WriteStep::DirSynced);
}

// Moves a synced temporary to its final name (without replacing unless asked)
// and makes the rename durable. Removes the temporary on failure.
void publishTemp(int dirFd, UniqueFd& fd, const std::string& tempName, const std::string& name, bool replace) {
  try {
    syncTemp(fd.get());
  } catch (...) {
    fd.reset();
    ::unlinkat(dirFd, tempName.c_str(), 0);
    throw;
  }
  // The rename must follow the flush, or a crash could leave the final name on incomplete data.
  // From here renameTemp does its own clean-up. If the folder flush then throws, the file already
  // has its final name, but the rename is not known to be durable.
  renameTemp(dirFd, fd, tempName, name, replace);
  syncFolder(dirFd);
}

// O_NOFOLLOW concerns the last path component only. Folders opened by path may be links; those
// opened by name inside another folder may not.
UniqueFd openDirImpl(int atFd, const char* path, bool followLinks = false) {
  const int fd = ::openat(atFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) fail("cannot open folder");
  return UniqueFd(fd);
}

}  // namespace

// ---- folders -------------------------------------------------------------------------

UniqueFd openDir(const std::string& path) {
  if (path.empty()) throw InvalidArgumentError("empty folder path");
  return openDirImpl(AT_FDCWD, path.c_str(), true);
}

UniqueFd openOrCreateDir(const std::string& path, mode_t mode) {
  if (path.empty()) throw InvalidArgumentError("empty folder path");
  // An existing entry is accepted whatever it is; O_DIRECTORY in the open below then rejects
  // anything but a folder.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail("cannot create folder");
  return openDirImpl(AT_FDCWD, path.c_str(), true);
}

UniqueFd openDirAt(int dirFd, std::string_view name) {
  requirePlainName(name);
  return openDirImpl(dirFd, std::string(name).c_str());
}

UniqueFd openOrCreateDirAt(int dirFd, std::string_view name, mode_t mode) {
  requirePlainName(name);
  const std::string n(name);
  if (::mkdirat(dirFd, n.c_str(), mode) == 0) {
    // Makes the new entry in the parent durable; a folder that already existed needs no flush
    // here.
    fsyncDir(dirFd);
  } else if (errno != EEXIST) {
    fail("cannot create folder");
  }
  return openDirImpl(dirFd, n.c_str());
}

void fsyncDir(int dirFd) {
  while (::fsync(dirFd) != 0) {
    if (errno == EINTR) continue;
    // Some filesystems cannot sync a folder; their renames are as durable as they get.
    if (errno == EINVAL || errno == EROFS || errno == EOPNOTSUPP) return;
    fail("cannot flush folder to disk");
  }
}

// Accepts one path component only, so a name cannot lead out of its folder. The zero byte is
// refused because c_str() users would see the name cut short there.
bool isPlainName(std::string_view name) noexcept {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}

// ---- WriteOnceFile ---------------------------------------------------------------------

WriteOnceFile::WriteOnceFile(int dirFd, std::string name) : dirFd_(dirFd), name_(std::move(name)) {
  requirePlainName(name_);
  // Fail before any work when the name is already taken.
  if (entryExists(dirFd_, name_)) throw IoError("cannot create file", EEXIST);
  // The name can still be taken between the check above and commit(), where the rename without
  // replacement decides. dirFd is used again then, so the caller must keep it open.
  tempName_ = tempNameFor(name_);
  fd_ = createTemp(dirFd_, tempName_);
}

// Marking the source as done keeps its destructor from removing a temporary that now belongs to
// the new object.
WriteOnceFile::WriteOnceFile(WriteOnceFile&& other) noexcept
    : dirFd_(other.dirFd_),
      name_(std::move(other.name_)),
      tempName_(std::move(other.tempName_)),
      fd_(std::move(other.fd_)),
      size_(other.size_),
      done_(std::exchange(other.done_, true)) {}

WriteOnceFile::~WriteOnceFile() { abort(); }

void WriteOnceFile::write(std::span<const std::uint8_t> bytes) {
  if (done_) throw Error("write to a finished file");
  writeAll(fd_.get(), bytes);
  size_ += bytes.size();
}

// Leaves size_ as it is, since that counts the bytes passed to write().
void WriteOnceFile::writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (done_) throw Error("write to a finished file");
  pwriteAll(fd_.get(), bytes, offset);
}

void WriteOnceFile::startWriteback(std::uint64_t from, std::uint64_t end) noexcept {
  if (done_ || end <= from) return;
  // Only a head start for commit()'s fsync, which still reports every error.
  ::sync_file_range(fd_.get(), static_cast<off_t>(from), static_cast<off_t>(end - from), SYNC_FILE_RANGE_WRITE);
}

// Flushes what was written so far without publishing it; the file stays open for more.
void WriteOnceFile::syncData() {
  if (done_) throw Error("flush of a finished file");
  while (::fdatasync(fd_.get()) != 0) {
    if (errno == EINTR) continue;
    fail("cannot flush file to disk");
  }
}

// The reported file size does not grow, so reserving too much leaves no zeros at the end. A
// failure is ignored, as later writes can allocate space themselves.
void WriteOnceFile::reserve(std::uint64_t bytes) noexcept {
  if (done_ || bytes == 0) return;
  ::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
}

// One attempt only: after an exception the object counts as finished and the temporary is gone or
// already renamed.
void WriteOnceFile::commit() {
  if (done_) throw Error("commit of a finished file");
  done_ = true;  // publishTemp removes the temporary itself on failure
  publishTemp(dirFd_, fd_, tempName_, name_, false);
}

// Works in three phases: flush all data, rename all files, flush the folders. A failed flush
// aborts every file before any name appears. A failed rename aborts the files after it, while
// those already renamed keep their final names.
void WriteOnceFile::commitAll(std::span<WriteOnceFile* const> files) {
  for (WriteOnceFile* f : files)
    if (f->done_) throw Error("commit of a finished file");
  // Each flush waits for its file's data and a journal commit; issued at once,
  // they share the journal commits and the disk's cache flushes.
  constexpr std::size_t kFlushThreads = 8;
  // One slot per file, so the threads can store failures without a lock.
  std::vector<std::exception_ptr> failures(files.size());
  // Splits the files by stride: with 20 files and 8 threads, the share starting at 3 covers files
  // 3, 11 and 19. The calling thread takes share 0.
  const auto flushFrom = [&](std::size_t first, std::size_t stride) {
    for (std::size_t i = first; i < files.size(); i += stride) {
      try {
        syncTemp(files[i]->fd_.get());
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  const std::size_t threads = std::min(files.size(), kFlushThreads);
  {
    // Leaving this block joins the threads, so failures is complete before it is read.
    std::vector<std::jthread> flushers;
    for (std::size_t t = 1; t < threads; ++t) flushers.emplace_back(flushFrom, t, threads);
    if (threads > 0) flushFrom(0, threads);
  }
  // When several flushes failed, the first in file order is the one reported.
  for (const std::exception_ptr& failure : failures) {
    if (!failure) continue;
    for (WriteOnceFile* f : files) f->abort();
    std::rethrow_exception(failure);
  }
  // Every file's data is on the disk: now the names, then each folder once.
  std::vector<int> folders;
  for (std::size_t i = 0; i < files.size(); ++i) {
    WriteOnceFile& f = *files[i];
    f.done_ = true;  // renameTemp removes the temporary itself on failure
    try {
      renameTemp(f.dirFd_, f.fd_, f.tempName_, f.name_, false);
    } catch (...) {
      for (std::size_t j = i + 1; j < files.size(); ++j) files[j]->abort();
      throw;
    }
    // Files that share a folder descriptor cost one folder flush between them.
    if (std::find(folders.begin(), folders.end(), f.dirFd_) == folders.end()) folders.push_back(f.dirFd_);
  }
  for (const int folder : folders) syncFolder(folder);
}

// Does nothing once the file is finished, so the destructor can call it after a commit too.
void WriteOnceFile::abort() noexcept {
  if (done_) return;
  done_ = true;
  fd_.reset();
  ::unlinkat(dirFd_, tempName_.c_str(), 0);
}

void writeOnce(int dirFd, std::string_view name, std::span<const std::uint8_t> bytes) {
  WriteOnceFile file(dirFd, std::string(name));
  file.write(bytes);
  file.commit();
}

// The writer must not commit or abort the file, because the commit below would then throw. If the
// writer throws, the destructor removes the temporary.
void writeOnce(int dirFd, std::string_view name, const std::function<void(WriteOnceFile&)>& writer) {
  WriteOnceFile file(dirFd, std::string(name));
  writer(file);
  file.commit();
}

// Someone opening the name sees either the old content or the new, never a mix. WriteOnceFile does
// not fit here because it refuses an existing name.
void replaceAtomic(int dirFd, std::string_view name, std::span<const std::uint8_t> bytes) {
  requirePlainName(name);
  const std::string finalName(name);
  const std::string tempName = tempNameFor(finalName);
  UniqueFd fd = createTemp(dirFd, tempName);
  try {
    writeAll(fd.get(), bytes);
  } catch (...) {
    fd.reset();
    ::unlinkat(dirFd, tempName.c_str(), 0);
    throw;
  }
  publishTemp(dirFd, fd, tempName, finalName, true);
}

std::size_t removeStaleTemporaries(int dirFd, std::chrono::seconds olderThan, std::size_t* left) {
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0, seen = 0;
  forEachEntry(dirFd, [&](std::string_view n) {
    if (n.size() <= kTempSuffix.size() || !n.ends_with(kTempSuffix)) return;
    // Counted before the checks, so left includes temporaries that are too young, not regular
    // files or could not be removed: 5 seen and 3 removed leave 2.
    ++seen;
    struct stat st;
    if (::fstatat(dirFd, n.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A young temporary may belong to a writer still at work. One with a time in the future has a
    // negative age and is kept for any positive limit.
    if (now - modified < olderThan) return;
    if (::unlinkat(dirFd, n.data(), 0) == 0) ++removed;
  });
  if (left) *left = seen - removed;
  return removed;
}

// ---- reading ------------------------------------------------------------------------------------

std::optional<UniqueFd> openReadNoFollow(int dirFd, std::string_view name) {
  requirePlainName(name);
  // O_NONBLOCK: a FIFO planted under the name must not hang the reader.
  const int fd = ::openat(dirFd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot open file");
  }
  // Takes ownership before the checks, so the exceptions below close the descriptor.
  UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) fail("cannot read file");
  // Checks the opened file and not its name, so a swap of the name in between cannot change the
  // answer.
  if (!S_ISREG(st.st_mode)) throw IoError("cannot open file", EINVAL);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return owned;
}

std::uint64_t fileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) fail("cannot read file");
  if (!S_ISREG(st.st_mode)) throw IoError("cannot read file", EINVAL);
  return static_cast<std::uint64_t>(st.st_size);
}

// Fills out completely or throws. If 100 bytes are wanted and 60 are left in the file, the second
// read returns 0 and ends in EIO.
void preadExact(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::uint8_t* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::pread(fd, p, left, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read file");
    }
    if (n == 0) throw IoError("cannot read file", EIO);
    p += n;
    left -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

// A missing file gives nullopt, while one above maxBytes throws before the buffer is allocated. If
// the file shrinks after its size was taken, preadExact throws.
std::optional<std::vector<std::uint8_t>> readSmallFile(int dirFd, std::string_view name, std::size_t maxBytes) {
  auto fd = openReadNoFollow(dirFd, name);
  if (!fd) return std::nullopt;
  const std::uint64_t size = fileSize(fd->get());
  if (size > maxBytes) throw IoError("cannot read file", EFBIG);
  std::vector<std::uint8_t> bytes = makeLargeByteBuffer(static_cast<std::size_t>(size));
  preadExact(fd->get(), bytes, 0);
  return bytes;
}

// Links are not followed, so a link with no target still counts as an entry.
bool entryExists(int dirFd, std::string_view name) {
  requirePlainName(name);
  struct stat st;
  if (::fstatat(dirFd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  fail("cannot inspect file");
}

bool dirHasEntries(int dirFd) {
  bool any = false;
  forEachEntry(dirFd, [&](std::string_view) {
    any = true;
    return false;
  });
  return any;
}

// False means that there was nothing to remove. The folder is not flushed here, so a caller that
// needs the removal to survive a crash must call fsyncDir.
bool removeFile(int dirFd, std::string_view name) {
  requirePlainName(name);
  if (::unlinkat(dirFd, std::string(name).c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  fail("cannot remove file");
}

#ifdef NLA_TEST_SEAMS
namespace testing {
// The release store pairs with the acquire load in step(), so a hook sees what was set up before
// it was installed; null turns it off.
void setWriteStepHook(void (*hook)(WriteStep step)) { gStepHook.store(hook, std::memory_order_release); }
}  // namespace testing
#endif

}  // namespace nla
