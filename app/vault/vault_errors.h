#pragma once

#include <QString>

#include <exception>
#include <stdexcept>
#include <string_view>

namespace orlimar {

// A vault-access step found the state it works on gone or changed (the
// storage folder is unavailable, a query changed under a read, the device
// identifier could not be stored). The text is for logs, not for users.
class VaultStateError : public std::runtime_error {
 public:
  explicit VaultStateError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// True when the error is the native core's report that a vault file is there
// but fails its check: the vault's own copy of the item is damaged, so no
// retry, download or connection can help.
inline bool isVaultDamage(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    const std::string_view text = failure.what();
    return text.starts_with("file is damaged") || text == "file content is shorter than recorded";
  } catch (...) {}  // not an error of the core
  return false;
}

}  // namespace orlimar
