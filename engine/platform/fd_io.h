#pragma once

#include <QByteArray>

namespace orlimar::engine {

// Writes all of `data` to `fd`, retrying short writes and EINTR. False with
// errno set on failure.
bool writeAll(int fd, const QByteArray& data);

}  // namespace orlimar::engine
