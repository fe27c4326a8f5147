// Failure types of the native core's storage layer. Every message is safe to
// show and to log: it never holds a password, a recovery code, a key, file
// content or a folder path (only vault-relative labels such as "vault.pvlt").
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace nla {

// Base of every failure the core reports; what() is the text the App receives.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A system call failed. The message is "<action>: <strerror>"; ENOSPC adds
// "(disk is full)". errorCode() is the errno value (EEXIST when a write-once
// name is taken).
class IoError : public Error {
 public:
  IoError(std::string_view action, int errorCode);
  int errorCode() const noexcept { return code_; }

 private:
  int code_;
};

// A vault file is not present locally (absent, an ".icloud"-style placeholder,
// or a length that shows a sync tool is still writing it). The message is
// "cloud file is not downloaded: <label>".
class NotLocalError : public Error {
 public:
  explicit NotLocalError(std::string_view label);
};

// A file exists but fails to parse or to authenticate.
class DamagedError : public Error {
 public:
  explicit DamagedError(const std::string& message) : Error(message) {}
};

// A password or recovery code does not open the vault ("wrong password",
// "wrong recovery code").
class WrongSecretError : public Error {
 public:
  explicit WrongSecretError(const std::string& message) : Error(message) {}
};

// A caller-supplied value is malformed (bad recovery code form, bad id, ...).
class InvalidArgumentError : public Error {
 public:
  explicit InvalidArgumentError(const std::string& message) : Error(message) {}
};

}  // namespace nla
