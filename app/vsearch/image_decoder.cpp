/*
 * Decodes image bytes by one of two routes behind a single interface. Opening reads the size,
 * settles the target size and chooses the route: Qt's reader, which decodes frame by frame on
 * request, or a HEIF image decoded in full at once. A damaged picture may therefore fail at open
 * on the HEIF route, but at the first frame on the Qt route.
 */
#include "vsearch/image_decoder.h"

#include <QBuffer>
#include <QImageReader>

#include "vault/media/image_decode.h"

namespace orlimar {

// Defaulted here and not in the header, where QBuffer and QImageReader are incomplete and
// unique_ptr could not delete them.
EncodedImageDecoder::EncodedImageDecoder(EncodedImageDecoder&&) noexcept = default;
EncodedImageDecoder& EncodedImageDecoder::operator=(EncodedImageDecoder&&) noexcept = default;
EncodedImageDecoder::~EncodedImageDecoder() { dispose(); }

void EncodedImageDecoder::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // The reader goes first because it holds a plain pointer to the buffer.
  reader_.reset();
  buffer_.reset();
  heif_.reset();
}

// The Qt route moves on with each call and throws when no further frame can be read; the HEIF
// route returns the same picture each time, with delay 0.
DecodedFrame EncodedImageDecoder::getNextFrame() {
  if (disposed_) throw EncodedImageError("image decoder disposed");
  if (heif_) {
    QImage image =
        heif_->size() == target_ ? *heif_ : heif_->scaled(target_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return {std::move(image), 0};
  }
  QImage image = reader_->read();
  if (image.isNull()) throw EncodedImageError("image cannot be decoded: " + reader_->errorString().toStdString());
  return {std::move(image), reader_->nextImageDelay()};
}

EncodedImageDecoder encodedImageCodec(const QByteArray& bytes, const std::function<TargetSize(int, int)>& targetSize) {
  EncodedImageDecoder decoder;
  // On the heap, so the reader's pointer to it stays valid when the decoder is moved.
  decoder.buffer_ = std::make_unique<QBuffer>();
  decoder.buffer_->setData(bytes);
  decoder.buffer_->open(QIODevice::ReadOnly);
  decoder.reader_ = std::make_unique<QImageReader>(decoder.buffer_.get());
  // Pixels as stored: the model sees what the encoder wrote, not a rotated copy.
  decoder.reader_->setAutoTransform(false);
  QSize size = decoder.reader_->size();
  // True for anything Qt cannot open or size; bytes that then do not look like HEIF are rejected
  // below.
  const bool heif = !decoder.reader_->canRead() || !size.isValid() || size.isEmpty();
  if (heif) {
    // Qt reads no HEIF: the media decoder does (within its pixel limit), at the longer target side.
    const std::optional<QSize> heifSize = looksLikeHeif(bytes) ? readEncodedImageSize(bytes) : std::nullopt;
    if (!heifSize || heifSize->isEmpty()) throw EncodedImageError("image header cannot be read");
    decoder.reader_.reset();
    size = *heifSize;
  }
  decoder.width_ = size.width();
  decoder.height_ = size.height();
  decoder.target_ = size;
  if (targetSize) {
    const TargetSize target = targetSize(size.width(), size.height());
    // A side left out keeps its own length: width 224 alone turns 4000 × 3000 into 224 × 3000.
    decoder.target_ = QSize(target.width.value_or(size.width()), target.height.value_or(size.height()));
  }
  if (!heif) {
    // Has to be set before the first read to take effect.
    if (decoder.target_ != size) decoder.reader_->setScaledSize(decoder.target_);
    return decoder;
  }
  // The decoder takes a single side length, so the result can differ in shape from the target;
  // getNextFrame() stretches it to fit.
  DecodeOutcome outcome = decodeDerivativePixels(bytes, std::max(decoder.target_.width(), decoder.target_.height()),
                                                 DecodeColour::device, true);
  if (!outcome.pixels) throw EncodedImageError("image cannot be decoded: " + outcome.reason.toStdString());
  decoder.heif_ = outcome.pixels->image.convertToFormat(QImage::Format_RGBA8888);
  return decoder;
}

QImage decodeImageBytes(const QByteArray& bytes) { return encodedImageCodec(bytes).getNextFrame().image; }

}  // namespace orlimar
