// The failures of native calls as App sees them.
#pragma once

#include <QString>

#include <stdexcept>

namespace orlimar {

// Every error the native core reports arrives as this; message() is the
// native message (it never carries secrets).
class NativeCallException : public std::runtime_error {
 public:
  explicit NativeCallException(const QString& message);
  const QString& message() const noexcept { return message_; }

 private:
  QString message_;
};

// The native core broke one of its own invariants (reply action 3).
class NativePanicError : public std::runtime_error {
 public:
  explicit NativePanicError(const QString& text);
  const QString& text() const noexcept { return text_; }

 private:
  QString text_;
};

// A handle was used after dispose(); nothing was sent.
class NativeHandleDisposedException : public std::logic_error {
 public:
  explicit NativeHandleDisposedException(const QString& handleClass);
  const QString& handleClass() const noexcept { return handleClass_; }

 private:
  QString handleClass_;
};

// The bridge is in the wrong state: not initialised, initialised twice, or
// the library does not match App (content hash).
class NativeStateError : public std::logic_error {
 public:
  explicit NativeStateError(const QString& message);
};

// The library could not be loaded or lacks an export.
class NativeLoadError : public std::runtime_error {
 public:
  explicit NativeLoadError(const QString& message);
};

// A reply that does not follow the byte format: a count or enum index past
// its range, or malformed UTF-8.
class NativeRangeError : public std::range_error {
 public:
  explicit NativeRangeError(const QString& message);
};
class NativeFormatError : public std::runtime_error {
 public:
  explicit NativeFormatError(const QString& message);
};

// A reply action the call does not expect (unknown action byte, a stream
// close on a call port, an error without an error decoder).
class NativeProtocolError : public std::runtime_error {
 public:
  explicit NativeProtocolError(const QString& message);
};

}  // namespace orlimar
