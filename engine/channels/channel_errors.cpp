/*
 * Builds the what() texts of the channel exceptions; the separate parts stay readable through
 * their accessors.
 */
#include "engine/channels/channel_errors.h"

namespace orlimar::engine {

namespace {
// Code "denied", message "no" and channel "files" give "PlatformException(denied, no) on channel
// files". An exception thrown by a handler has no channel yet and gets no suffix.
QString platformText(const QString& channel, const QString& code, const QString& message) {
  QString text = QStringLiteral("PlatformException(%1, %2)").arg(code, message);
  if (!channel.isEmpty()) text += QStringLiteral(" on channel ") + channel;
  return text;
}
}  // namespace

// The base is initialized first, so platformText reads code and message before they are moved into
// the members.
PlatformException::PlatformException(QString channel, QString code, QString message, Value details)
    : ChannelException(channel, platformText(channel, code, message)),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

NotImplementedException::NotImplementedException(QString channel, const QString& method)
    : ChannelException(
          channel, channel.isEmpty()
                       ? QStringLiteral("method not implemented")
                       : QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channel)),
      method_(method) {}

MissingHandlerException::MissingHandlerException(QString channel)
    : ChannelException(channel, QStringLiteral("No handler registered for channel %1").arg(channel)) {}

}  // namespace orlimar::engine
