/*
 * Turns an errno value or a vault-relative label into the message of an exception, and keeps the
 * errno next to the text so that callers can branch on it.
 */
#include "storage/errors.h"

#include <cerrno>
#include <cstring>

namespace nla {
namespace {

std::string describe(std::string_view action, int code) {
  std::string text(action);
  text += ": ";
  char buffer[256];
  // GNU strerror_r returns the text (possibly not in buffer).
  const char* message = strerror_r(code, buffer, sizeof buffer);
  text += message ? message : "unknown error";
  // A used-up quota (EDQUOT) gets the same hint as a full disk.
  if (code == ENOSPC || code == EDQUOT) text += " (disk is full)";
  return text;
}

}  // namespace

IoError::IoError(std::string_view action, int errorCode) : Error(describe(action, errorCode)), code_(errorCode) {}

NotLocalError::NotLocalError(std::string_view label) : Error("cloud file is not downloaded: " + std::string(label)) {}

}  // namespace nla
