#pragma once

// Opens encoded image bytes for decoding, optionally scaled while decoding: every format Qt's
// image plug-ins read, and HEIC/HEIF/AVIF through the media decoder.
//
//   auto decoder = encodedImageCodec(bytes, [](int w, int h) { return TargetSize{224, 224}; });
//   QImage first = decoder.getNextFrame().image;

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QBuffer;
class QImageReader;

namespace orlimar {

// The bytes are no image we can read.
class EncodedImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TargetSize {
  std::optional<int> width;   // none: the image's own width
  std::optional<int> height;  // none: the image's own height
};

struct DecodedFrame {
  QImage image;
  int durationMs = 0;
};

class EncodedImageDecoder {
 public:
  EncodedImageDecoder(EncodedImageDecoder&&) noexcept;
  EncodedImageDecoder& operator=(EncodedImageDecoder&&) noexcept;
  ~EncodedImageDecoder();

  int width() const { return width_; }
  int height() const { return height_; }
  // The next frame at the target size; throws EncodedImageError when it cannot be decoded.
  DecodedFrame getNextFrame();
  // Releases the reader and the bytes, once.
  void dispose();

 private:
  friend EncodedImageDecoder encodedImageCodec(const QByteArray&, const std::function<TargetSize(int, int)>&);
  EncodedImageDecoder() = default;
  std::unique_ptr<QBuffer> buffer_;
  std::unique_ptr<QImageReader> reader_;
  std::optional<QImage> heif_;  // a HEIF image, decoded whole at open
  QSize target_;                // the size frames are given at
  int width_ = 0;
  int height_ = 0;
  bool disposed_ = false;
};

// Reads the header of bytes and prepares decoding at targetSize(width, height) when given (both
// sides given: exactly that size, aspect ratio not kept). Throws EncodedImageError.
EncodedImageDecoder encodedImageCodec(const QByteArray& bytes,
                                      const std::function<TargetSize(int, int)>& targetSize = {});

// The first frame of bytes at its own size (EncodedImageError when there is none).
QImage decodeImageBytes(const QByteArray& bytes);

}  // namespace orlimar
