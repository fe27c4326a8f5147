/*
 * Manages descriptor ownership and builds a file export on it: the bytes go to a sibling file,
 * which replaces the target only after every step has succeeded.
 */
#include "engine/platform/fd_io.h"

#include <QFile>
#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace orlimar::engine {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // release() empties other, so the descriptor never has two owners.
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) noexcept {
  close();
  fd_ = fd;
}

// release() stores -1 before ::close runs, so the destructor does not close the same number again,
// even after a failure.
int UniqueFd::close() noexcept { return fd_ >= 0 ? ::close(release()) : 0; }

bool writeAll(int fd, QByteArrayView data) {
  const char* p = data.constData();
  qsizetype left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write of 4 bytes out of 10, p stands at byte 4 and 6 are left.
    p += n;
    left -= n;
  }
  return true;
}

void writePrivateFile(const QString& path, QByteArrayView bytes) {
  const QByteArray target = QFile::encodeName(path);
  const QByteArray temp = target + ".part";
  UniqueFd fd(::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw std::runtime_error("cannot create the export file");
  // A leftover part file keeps its old mode through O_TRUNC.
  const bool written = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  // Close comes first so that it runs even when writing failed; rename is reached only if both
  // succeeded.
  if (fd.close() != 0 || !written || ::rename(temp.constData(), target.constData()) != 0) {
    ::unlink(temp.constData());
    throw std::runtime_error("cannot write the export file");
  }
}

}  // namespace orlimar::engine
