#pragma once

// Decoding encoded image bytes straight to derivative size. Synchronous and
// thread-safe: callers run it on the media pool. libjpeg reads JPEGs
// (YCbCr, grey or RGB) scaled by its DCT scaling (1/8, 1/4, 1/2 or 1) to
// the smallest size at or above the target, which area averaging then
// brings to it row by row as they are decoded, each written turned upright
// from its EXIF orientation (a JPEG that ends before its image does shows
// what it holds, the rest grey). Qt's image plug-ins read the
// other JPEGs, PNG, WebP, GIF, BMP and TIFF (EXIF orientation applied);
// libheif reads HEIC/HEIF/AVIF (its rotation, mirroring and crop applied).
// Sources above kMaxSourcePixels are refused from their header, before any
// pixel memory is taken.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>

namespace orlimar {

enum class DecodeFailure {
  undecodable,  // not an image, damaged, or a format nobody here reads
  tooLarge,     // more pixels than kMaxSourcePixels
};

// What the decoded pixels are in.
enum class DecodeColour {
  // Converted to sRGB when the source carries a profile Qt can convert; the
  // result carries no profile.
  device,
  // Left in the source's colour space; the result carries the source's ICC
  // profile (none for an unmanaged source).
  keepProfile,
};

// How the decoded pixels are laid out in memory.
enum class DecodeLayout {
  // Format_RGBA8888_Premultiplied: what the derivative encoders take.
  derivative,
  // Format_RGB32 for an opaque image, else Format_ARGB32_Premultiplied: what
  // QPainter draws without converting every pixel at every paint (drawing
  // RGBA8888 pixels scaled costs several times as much).
  display,
};

// How many threads a decode may take.
enum class DecodeThreads {
  one,  // the calling thread's
  // A large baseline JPEG is decoded in bands of rows side by side on the
  // media pool, each band's decoder passing over the rows before it; a band
  // no pool thread has taken when the caller comes to it is decoded on the
  // calling thread, so a busy pool costs no more than one thread does. For
  // the one large picture a person is waiting for, and for previews, made
  // one at a time.
  pool,
};

// The threads a derivative decode at maxSide takes: the pool for a preview;
// one for a thumbnail, whose JPEG is read at a quarter or an eighth of its
// size, where passing over the rows before a band costs most of what
// decoding them does (twice the processor time of one thread for a tenth
// less wall time on camera photos).
DecodeThreads derivativeDecodeThreads(int maxSide);

struct DecodedPixels {
  QImage image;                   // laid out as asked (DecodeLayout), oriented, longest side <= maxSide
  std::optional<QByteArray> icc;  // the profile the pixels are in (DecodeColour::keepProfile only)
};

struct DecodeOutcome {
  std::optional<DecodedPixels> pixels;
  DecodeFailure failure = DecodeFailure::undecodable;  // meaningful without pixels
  QString reason;                                      // for logs; never image content
};

// The first frame of the image, scaled to derivativeSize of its oriented
// size. withHeif false reads only what Qt's plug-ins read. With rgbaInto, a
// JPEG decoded straight to the derivative layout is decoded into those
// bytes (width × 4 a row), which the image then shares: the caller keeps
// them while it keeps the image, and takes them without a copy when the
// image's bits are theirs.
DecodeOutcome decodeDerivativePixels(const QByteArray& bytes, int maxSide, DecodeColour colour, bool withHeif,
                                     DecodeLayout layout = DecodeLayout::derivative,
                                     DecodeThreads threads = DecodeThreads::one, QByteArray* rgbaInto = nullptr);

// True when the bytes look like a HEIF container libheif can read.
bool looksLikeHeif(const QByteArray& bytes);

// Width and height as displayed (orientation applied), read from the header
// only; none when the bytes are not a readable image.
std::optional<QSize> readEncodedImageSize(const QByteArray& bytes);

}  // namespace orlimar
