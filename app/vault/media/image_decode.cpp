#include "vault/media/image_decode.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>

#include <libheif/heif.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <mutex>

#include <jpeglib.h>
// (after jpeglib.h, which it needs)
#include <jerror.h>

#include "vault/media/derivative_policy.h"
#include "vault/media/exif_reader.h"

namespace orlimar {

namespace {

// Qt's own guard against huge allocations, in MiB: a little above what the
// pixel limit allows at 4 bytes a pixel.
constexpr int kAllocationLimitMb = int(kMaxSourcePixels * 4 / (1024 * 1024)) + 1;

DecodeOutcome failed(DecodeFailure failure, QString reason) {
  DecodeOutcome out;
  out.failure = failure;
  out.reason = std::move(reason);
  return out;
}

DecodeOutcome tooLarge(qint64 width, qint64 height) {
  return failed(DecodeFailure::tooLarge,
                QStringLiteral("image of %1 x %2 pixels is larger than the decoder allows").arg(width).arg(height));
}

bool exceedsPixelLimit(qint64 width, qint64 height) { return width * height > kMaxSourcePixels; }

// Scales the oriented image to its derivative size, applies the colour
// handling and hands it over in the one output format.
DecodeOutcome finish(QImage image, const QColorSpace& space, std::optional<QByteArray> icc, int maxSide,
                     DecodeColour colour, DecodeLayout layout) {
  if (image.isNull()) return failed(DecodeFailure::undecodable, QStringLiteral("no pixels"));
  const QSize target = derivativeSize(image.width(), image.height(), maxSide);
  if (image.size() != target) {
    if (image.format() != QImage::Format_ARGB32_Premultiplied && image.format() != QImage::Format_RGB32)
      image =
          image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  DecodedPixels pixels;
  if (colour == DecodeColour::keepProfile) {
    if (icc && !icc->isEmpty()) pixels.icc = std::move(icc);
  } else if (space.isValid() && space != QColorSpace(QColorSpace::SRgb)) {
    if (image.format() != QImage::Format_ARGB32_Premultiplied && image.format() != QImage::Format_RGB32)
      image =
          image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    image.setColorSpace(space);
    image.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
  }
  if (layout == DecodeLayout::display)
    pixels.image =
        image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
  else
    pixels.image = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  if (pixels.image.isNull()) return failed(DecodeFailure::undecodable, QStringLiteral("out of memory"));
  DecodeOutcome out;
  out.pixels = std::move(pixels);
  return out;
}

DecodeOutcome decodeWithQt(const QByteArray& bytes, int maxSide, DecodeColour colour, DecodeLayout layout) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  reader.setAllocationLimit(kAllocationLimitMb);
  if (!reader.canRead()) return failed(DecodeFailure::undecodable, QStringLiteral("unknown image format"));
  const QSize stored = reader.size();
  if (stored.isValid()) {
    if (exceedsPixelLimit(stored.width(), stored.height())) return tooLarge(stored.width(), stored.height());
    // Handlers that can scale while decoding (JPEG by DCT scaling) never
    // build the full-size image. The size is in stored orientation, as is
    // the scaled size the reader asks for.
    if (reader.supportsOption(QImageIOHandler::ScaledSize))
      reader.setScaledSize(derivativeSize(stored.width(), stored.height(), maxSide));
  }
  QImage image = reader.read();
  if (image.isNull()) return failed(DecodeFailure::undecodable, reader.errorString());
  const QColorSpace space = image.colorSpace();
  std::optional<QByteArray> icc;
  if (space.isValid()) {
    QByteArray profile = space.iccProfile();
    if (!profile.isEmpty()) icc = std::move(profile);
  }
  return finish(std::move(image), space, std::move(icc), maxSide, colour, layout);
}

// ---- JPEG through libjpeg, scaled while decoding

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpegFailed(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  errors->mgr.format_message(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings about damaged data, a file that ends early among them, are passed
// over as other readers do: what was decoded shows, the rest is grey, and a
// photo cut short on its card still shows what it holds.
void jpegMessage(j_common_ptr, int) {}

// Everything that outlives a jump out of libjpeg.
struct JpegDecode {
  jpeg_decompress_struct info{};
  JpegErrors errors;
  int maxSide = 0;
  int orientation = 1;
  QImage image;  // Format_RGB32, stored orientation, at libjpeg's scale
  QByteArray icc;
  bool otherColourModel = false;  // CMYK and the like: left to Qt
  qint64 storedWidth = 0;
  qint64 storedHeight = 0;
};

// The scale M/8 (M = 1..8) that gives the smallest output still at least
// target on both sides.
int jpegScaleNum(qint64 width, qint64 height, QSize target) {
  for (int m = 1; m < 8; ++m)
    if ((width * m + 7) / 8 >= target.width() && (height * m + 7) / 8 >= target.height()) return m;
  return 8;
}

// False after a libjpeg error (the message is in errors.message).
bool runJpeg(JpegDecode& d, const QByteArray& bytes) {
  jpeg_decompress_struct* info = &d.info;
  if (setjmp(d.errors.jump)) return false;
  jpeg_mem_src(info, reinterpret_cast<const unsigned char*>(bytes.constData()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(info, JPEG_APP0 + 2, 0xFFFF);  // the ICC profile
  jpeg_read_header(info, TRUE);
  d.storedWidth = info->image_width;
  d.storedHeight = info->image_height;
  if (exceedsPixelLimit(d.storedWidth, d.storedHeight)) return true;
  if (info->jpeg_color_space != JCS_YCbCr && info->jpeg_color_space != JCS_GRAYSCALE &&
      info->jpeg_color_space != JCS_RGB) {
    d.otherColourModel = true;
    return true;
  }
  JOCTET* profile = nullptr;
  unsigned int profileLength = 0;
  if (jpeg_read_icc_profile(info, &profile, &profileLength) && profile) {
    d.icc = QByteArray(reinterpret_cast<const char*>(profile), qsizetype(profileLength));
    std::free(profile);
  }
  const bool sideways = d.orientation >= 5;
  const QSize oriented = derivativeSize(int(sideways ? d.storedHeight : d.storedWidth),
                                        int(sideways ? d.storedWidth : d.storedHeight), d.maxSide);
  const QSize target = sideways ? oriented.transposed() : oriented;
  info->scale_num = unsigned(jpegScaleNum(d.storedWidth, d.storedHeight, target));
  info->scale_denom = 8;
  info->out_color_space = JCS_EXT_BGRX;  // QImage::Format_RGB32's byte order on little-endian machines
  jpeg_start_decompress(info);
  d.image = QImage(int(info->output_width), int(info->output_height), QImage::Format_RGB32);
  if (d.image.isNull()) ERREXIT(info, JERR_OUT_OF_MEMORY);
  while (info->output_scanline < info->output_height) {
    JSAMPROW row = d.image.scanLine(int(info->output_scanline));
    jpeg_read_scanlines(info, &row, 1);
  }
  jpeg_finish_decompress(info);
  return true;
}

// The image turned upright from its EXIF orientation (2 to 8).
QImage oriented(const QImage& image, int orientation) {
  switch (orientation) {
    case 2:
      return image.mirrored(true, false);
    case 3:
      return image.mirrored(true, true);
    case 4:
      return image.mirrored(false, true);
    case 5:
      return image.mirrored(false, true).transformed(QTransform().rotate(90));
    case 6:
      return image.transformed(QTransform().rotate(90));
    case 7:
      return image.mirrored(true, false).transformed(QTransform().rotate(90));
    case 8:
      return image.transformed(QTransform().rotate(270));
    default:
      return image;
  }
}

bool looksLikeJpeg(const QByteArray& bytes) {
  return bytes.size() > 3 && uchar(bytes[0]) == 0xFF && uchar(bytes[1]) == 0xD8 && uchar(bytes[2]) == 0xFF;
}

// None for JPEGs in a colour model libjpeg does not turn into RGB here.
std::optional<DecodeOutcome> decodeJpeg(const QByteArray& bytes, int maxSide, DecodeColour colour,
                                        DecodeLayout layout) {
  auto d = std::make_unique<JpegDecode>();
  d->maxSide = maxSide;
  if (const std::optional<int> o = exifInt(exifTag(readPhotoExif(bytes), "Image Orientation")); o && *o >= 1 && *o <= 8)
    d->orientation = *o;
  d->info.err = jpeg_std_error(&d->errors.mgr);
  d->errors.mgr.error_exit = jpegFailed;
  d->errors.mgr.emit_message = jpegMessage;
  jpeg_create_decompress(&d->info);
  const bool ran = runJpeg(*d, bytes);
  jpeg_destroy_decompress(&d->info);
  if (!ran) return failed(DecodeFailure::undecodable, QString::fromUtf8(d->errors.message));
  if (exceedsPixelLimit(d->storedWidth, d->storedHeight)) return tooLarge(d->storedWidth, d->storedHeight);
  if (d->otherColourModel) return std::nullopt;
  // The good-quality step from libjpeg's scale down to the derivative size,
  // still in stored orientation (cheaper before turning). The size is that
  // of the stored image's own dimensions, as every other decoder gives it:
  // libjpeg's rounded scale would put it a pixel off.
  const bool sideways = d->orientation >= 5;
  const QSize upright = derivativeSize(int(sideways ? d->storedHeight : d->storedWidth),
                                       int(sideways ? d->storedWidth : d->storedHeight), maxSide);
  const QSize target = sideways ? upright.transposed() : upright;
  QImage image = d->image.size() == target ? std::move(d->image)
                                           : d->image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  d->image = QImage();
  image = oriented(image, d->orientation);
  QColorSpace space;
  std::optional<QByteArray> icc;
  if (!d->icc.isEmpty()) {
    space = QColorSpace::fromIccProfile(d->icc);
    icc = std::move(d->icc);
  }
  return finish(std::move(image), space, std::move(icc), maxSide, colour, layout);
}

void ensureHeifInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

struct HeifContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct HeifImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct HeifOptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
using HeifContext = std::unique_ptr<heif_context, HeifContextFree>;
using HeifHandle = std::unique_ptr<heif_image_handle, HeifHandleFree>;

// The primary image's handle, or the error text.
HeifHandle openHeif(const QByteArray& bytes, HeifContext& context, QString& error) {
  ensureHeifInitialised();
  context.reset(heif_context_alloc());
  if (!context) {
    error = QStringLiteral("out of memory");
    return {};
  }
  heif_error err =
      heif_context_read_from_memory_without_copy(context.get(), bytes.constData(), size_t(bytes.size()), nullptr);
  if (err.code != heif_error_Ok) {
    error = QString::fromUtf8(err.message);
    return {};
  }
  heif_image_handle* raw = nullptr;
  err = heif_context_get_primary_image_handle(context.get(), &raw);
  if (err.code != heif_error_Ok || !raw) {
    error = QString::fromUtf8(err.message);
    return {};
  }
  return HeifHandle(raw);
}

// The colour space of the primary image: its ICC profile, or a Display P3
// colour description; none otherwise (sRGB).
void heifColour(const heif_image_handle* handle, QColorSpace& space, std::optional<QByteArray>& icc) {
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
  if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
    QByteArray raw(qsizetype(heif_image_handle_get_raw_color_profile_size(handle)), Qt::Uninitialized);
    if (!raw.isEmpty() && heif_image_handle_get_raw_color_profile(handle, raw.data()).code == heif_error_Ok) {
      space = QColorSpace::fromIccProfile(raw);
      icc = std::move(raw);
    }
    return;
  }
  if (type == heif_color_profile_type_nclx) {
    heif_color_profile_nclx* nclx = nullptr;
    if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code != heif_error_Ok || !nclx) return;
    if (nclx->color_primaries == heif_color_primaries_SMPTE_EG_432_1) {
      space = QColorSpace(QColorSpace::DisplayP3);
      icc = space.iccProfile();
    }
    heif_nclx_color_profile_free(nclx);
  }
}

DecodeOutcome decodeWithHeif(const QByteArray& bytes, int maxSide, DecodeColour colour, DecodeLayout layout) {
  HeifContext context;
  QString error;
  HeifHandle handle = openHeif(bytes, context, error);
  if (!handle) return failed(DecodeFailure::undecodable, error);
  const int width = heif_image_handle_get_width(handle.get());
  const int height = heif_image_handle_get_height(handle.get());
  if (width <= 0 || height <= 0) return failed(DecodeFailure::undecodable, QStringLiteral("image has no size"));
  if (exceedsPixelLimit(width, height)) return tooLarge(width, height);

  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  const bool premultiplied = alpha && heif_image_handle_is_premultiplied_alpha(handle.get()) != 0;
  std::unique_ptr<heif_decoding_options, HeifOptionsFree> options(heif_decoding_options_alloc());
  if (!options) return failed(DecodeFailure::undecodable, QStringLiteral("out of memory"));
  options->ignore_transformations = 0;  // rotation, mirroring and crop are applied
  options->convert_hdr_to_8bit = 1;
  heif_image* rawImage = nullptr;
  const heif_error err =
      heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
  std::unique_ptr<heif_image, HeifImageFree> decoded(rawImage);
  if (err.code != heif_error_Ok || !decoded) return failed(DecodeFailure::undecodable, QString::fromUtf8(err.message));

  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
  const int w = heif_image_get_width(decoded.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(decoded.get(), heif_channel_interleaved);
  if (!plane || w <= 0 || h <= 0) return failed(DecodeFailure::undecodable, QStringLiteral("no pixels"));
  const QImage::Format format = !alpha          ? QImage::Format_RGB888
                                : premultiplied ? QImage::Format_RGBA8888_Premultiplied
                                                : QImage::Format_RGBA8888;
  // A copy in Qt's fast format; the decoder's buffer is released below.
  QImage image = QImage(plane, w, h, stride, format)
                     .convertToFormat(alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
  decoded.reset();

  QColorSpace space;
  std::optional<QByteArray> icc;
  heifColour(handle.get(), space, icc);
  return finish(std::move(image), space, std::move(icc), maxSide, colour, layout);
}

}  // namespace

bool looksLikeHeif(const QByteArray& bytes) {
  if (bytes.size() < 12) return false;
  return heif_check_filetype(reinterpret_cast<const uint8_t*>(bytes.constData()),
                             int(std::min<qsizetype>(bytes.size(), 64))) == heif_filetype_yes_supported;
}

DecodeOutcome decodeDerivativePixels(const QByteArray& bytes, int maxSide, DecodeColour colour, bool withHeif,
                                     DecodeLayout layout) {
  if (bytes.isEmpty()) return failed(DecodeFailure::undecodable, QStringLiteral("no bytes"));
  if (looksLikeHeif(bytes))
    return withHeif ? decodeWithHeif(bytes, maxSide, colour, layout)
                    : failed(DecodeFailure::undecodable, QStringLiteral("HEIF is not read here"));
  if (looksLikeJpeg(bytes))
    if (std::optional<DecodeOutcome> decoded = decodeJpeg(bytes, maxSide, colour, layout)) return std::move(*decoded);
  return decodeWithQt(bytes, maxSide, colour, layout);
}

std::optional<QSize> readEncodedImageSize(const QByteArray& bytes) {
  if (bytes.isEmpty()) return std::nullopt;
  if (looksLikeHeif(bytes)) {
    HeifContext context;
    QString error;
    HeifHandle handle = openHeif(bytes, context, error);
    if (!handle) return std::nullopt;
    const QSize size(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()));
    return size.isValid() && !size.isEmpty() ? std::optional<QSize>(size) : std::nullopt;
  }
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  if (!reader.canRead()) return std::nullopt;
  QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return std::nullopt;
  if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
  return size;
}

}  // namespace orlimar
