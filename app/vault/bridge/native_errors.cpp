/*
 * Fills the standard base of each exception with a what() text, converted from QString to UTF-8,
 * so that handlers catching only std::exception still get a readable message. Classes with an
 * accessor also keep the QString they were given.
 */
#include "vault/bridge/native_errors.h"

namespace orlimar {

NativeCallException::NativeCallException(const QString& message)
    : std::runtime_error(message.toStdString()), message_(message) {}

// With the text "x", what() reads "native panic: x" while text() returns plain "x".
NativePanicError::NativePanicError(const QString& text)
    : std::runtime_error(("native panic: " + text).toStdString()), text_(text) {}

NativeHandleDisposedException::NativeHandleDisposedException(const QString& handleClass)
    : std::logic_error(("use of a disposed " + handleClass + " handle").toStdString()), handleClass_(handleClass) {}

NativeStateError::NativeStateError(const QString& message) : std::logic_error(message.toStdString()) {}

NativeLoadError::NativeLoadError(const QString& message) : std::runtime_error(message.toStdString()) {}

NativeRangeError::NativeRangeError(const QString& message) : std::range_error(message.toStdString()) {}

NativeFormatError::NativeFormatError(const QString& message) : std::runtime_error(message.toStdString()) {}

NativeProtocolError::NativeProtocolError(const QString& message) : std::runtime_error(message.toStdString()) {}

}  // namespace orlimar
