#pragma once

// Failures a channel call can end with on the caller's side.

#include "engine/channels/value.h"

#include <QString>

#include <stdexcept>

namespace orlimar::engine {

// Base of every channel failure; channel() names the channel.
class ChannelException : public std::runtime_error {
 public:
  ChannelException(QString channel, const QString& what)
      : std::runtime_error(what.toStdString()), channel_(std::move(channel)) {}
  const QString& channel() const noexcept { return channel_; }

 private:
  QString channel_;
};

// The other side answered with an error reply.
class PlatformException : public ChannelException {
 public:
  PlatformException(QString channel, QString code, QString message, Value details = {});
  // For handlers: throw PlatformException(code, message, details) to answer
  // an error reply (the channel name is filled in on the caller's side).
  PlatformException(QString code, QString message, Value details = {})
      : PlatformException(QString(), std::move(code), std::move(message), std::move(details)) {}

  const QString& code() const noexcept { return code_; }
  const QString& message() const noexcept { return message_; }
  const Value& details() const noexcept { return details_; }

 private:
  QString code_;
  QString message_;
  Value details_;
};

// The handler exists but answered "not implemented" for this method.
// Handlers throw it (NotImplementedException()) to answer so.
class NotImplementedException : public ChannelException {
 public:
  NotImplementedException() : NotImplementedException(QString(), QString()) {}
  NotImplementedException(QString channel, const QString& method);
  const QString& method() const noexcept { return method_; }

 private:
  QString method_;
};

// Nobody registered a handler for the channel on the other side.
class MissingHandlerException : public ChannelException {
 public:
  explicit MissingHandlerException(QString channel);
};

}  // namespace orlimar::engine
