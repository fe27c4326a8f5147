/*
 * Turns bytes into text with a stateless decoder, so a sequence cut off at the end counts as an
 * error.
 */
#include "engine/platform/text_codec.h"

#include <QStringDecoder>

namespace orlimar::engine {

std::optional<QString> decodeUtf8(QByteArrayView bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

}  // namespace orlimar::engine
