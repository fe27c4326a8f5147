#pragma once

#include <QByteArrayView>

class QString;

namespace orlimar::engine {

// Owns a file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { close(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership and returns the descriptor.
  int release() noexcept;
  // Closes the held descriptor, if any, and holds fd instead.
  void reset(int fd = -1) noexcept;
  // Closes now and answers ::close's result (0 when nothing was held), for
  // callers that must see the failure: a failed close may lose written data.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying short writes and EINTR. False with
// errno set on failure.
bool writeAll(int fd, QByteArrayView data);

// Writes bytes to path readable and writable by the owner alone (mode 0600),
// through a sibling "<path>.part" that is synced and renamed into place, so an
// existing file is replaced whole or not at all. Every export to a file the
// user picks goes this way. Throws std::runtime_error on failure, leaving no
// partial file behind.
void writePrivateFile(const QString& path, QByteArrayView bytes);

}  // namespace orlimar::engine
