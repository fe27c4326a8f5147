#pragma once

#include <QString>

#include <stdexcept>

namespace orlimar {

// A vault-access step found the state it works on gone or changed (the
// storage folder is unavailable, a query changed under a read, the device
// identifier could not be stored). The text is for logs, not for users.
class VaultStateError : public std::runtime_error {
 public:
  explicit VaultStateError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

}  // namespace orlimar
