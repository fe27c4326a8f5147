/*
 * Closes each owned descriptor once and walks a folder through a private stream. An empty UniqueFd
 * holds -1; listEntries uses one to guard the new descriptor until fdopendir has taken it over,
 * and from then on DirStream closes both.
 */
#include "storage/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "storage/errors.h"

namespace nla {

// ---- UniqueFd -------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and keep -1.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- folder listing -------------------------------------------------------------

namespace fs_detail {
namespace {

// Owns a directory stream (and the descriptor it was opened on).
class DirStream {
 public:
  explicit DirStream(DIR* dir) noexcept : dir_(dir) {}
  ~DirStream() { ::closedir(dir_); }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const noexcept { return dir_; }

 private:
  DIR* dir_;
};

}  // namespace

void listEntries(int dirFd, EntryVisitor visitor) {
  // Opening "." gives a separate read offset; a dup of dirFd would share its offset.
  UniqueFd fd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw IoError("cannot open folder", errno);
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) throw IoError("cannot list folder", errno);
  // Only after success: a failed fdopendir leaves the descriptor with fd, which closes it.
  fd.release();  // now owned by the stream
  DirStream stream(dir);
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!visitor.call(visitor.target, name)) break;
  }
}

}  // namespace fs_detail

}  // namespace nla
