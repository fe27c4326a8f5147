#include "vsearch/image_decoder.h"

#include <QBuffer>
#include <QImageReader>

namespace orlimar {

EncodedImageDecoder::EncodedImageDecoder(EncodedImageDecoder&&) noexcept = default;
EncodedImageDecoder& EncodedImageDecoder::operator=(EncodedImageDecoder&&) noexcept = default;
EncodedImageDecoder::~EncodedImageDecoder() { dispose(); }

void EncodedImageDecoder::dispose() {
  if (disposed_) return;
  disposed_ = true;
  reader_.reset();
  buffer_.reset();
}

DecodedFrame EncodedImageDecoder::getNextFrame() {
  if (disposed_ || !reader_) throw EncodedImageError("image decoder disposed");
  QImage image = reader_->read();
  if (image.isNull()) throw EncodedImageError("image cannot be decoded: " + reader_->errorString().toStdString());
  return {std::move(image), reader_->nextImageDelay()};
}

EncodedImageDecoder encodedImageCodec(const QByteArray& bytes, const std::function<TargetSize(int, int)>& targetSize) {
  EncodedImageDecoder decoder;
  decoder.buffer_ = std::make_unique<QBuffer>();
  decoder.buffer_->setData(bytes);
  decoder.buffer_->open(QIODevice::ReadOnly);
  decoder.reader_ = std::make_unique<QImageReader>(decoder.buffer_.get());
  // Pixels as stored: the model sees what the encoder wrote, not a rotated copy.
  decoder.reader_->setAutoTransform(false);
  const QSize size = decoder.reader_->size();
  if (!decoder.reader_->canRead() || !size.isValid() || size.isEmpty())
    throw EncodedImageError("image header cannot be read");
  decoder.width_ = size.width();
  decoder.height_ = size.height();
  if (targetSize) {
    const TargetSize target = targetSize(size.width(), size.height());
    const QSize scaled(target.width.value_or(size.width()), target.height.value_or(size.height()));
    if (scaled != size) decoder.reader_->setScaledSize(scaled);
  }
  return decoder;
}

QImage decodeImageBytes(const QByteArray& bytes) { return encodedImageCodec(bytes).getNextFrame().image; }

}  // namespace orlimar
