#include "engine/platform/fd_io.h"

#include <cerrno>
#include <unistd.h>

#include <utility>

namespace orlimar::engine {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) noexcept {
  close();
  fd_ = fd;
}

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
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace orlimar::engine
