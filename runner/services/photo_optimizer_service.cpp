/*
 * Re-encodes one JPEG or HEIC photo with stronger compression and returns the result only when it
 * is clearly smaller, reads back with the same metadata and stays within a PSNR threshold of the
 * source; otherwise it returns a reason and no bytes. optimizePhoto checks the limits and picks
 * the format from the leading bytes, then optimizeJpeg or optimizeHeic refuses what it cannot
 * carry over, encodes, tests the size and compares its own output with the source. One quality
 * index, 0 to 2, selects the entry in each quality and threshold table. libjpeg errors leave by
 * longjmp, so buffers and codec state belong to structs created by the caller of the function that
 * calls setjmp. handlePhotoOptimizerCall checks the channel arguments and runs the work on a
 * one-thread pool.
 */
#include "services/photo_optimizer_service.h"

#include <QCryptographicHash>
#include <QImage>
#include <QThreadPool>

#include <QtEndian>

#include <jpeglib.h>
#include <libheif/heif.h>
// (after jpeglib.h, which it needs)
#include <jerror.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/async/run_on.h"
#include "engine/channels/channel_errors.h"
#include "vault/media/exif_reader.h"
#include "vault/media/jpeg_segments.h"

namespace orlimar {

namespace {

// Compression quality by quality index: detail-protected photos, then the rest.
constexpr std::array<int, 3> kProtectedQuality = {96, 93, 90};
constexpr std::array<int, 3> kPlainQuality = {90, 80, 65};
// Lowest accepted PSNR in dB by quality index, used for JPEG and HEIC alike and measured on linear
// light rather than on the stored sample values.
constexpr std::array<double, 3> kPsnrThreshold = {38.0, 35.0, 32.0};
constexpr qint64 kJpegPixelLimit = 50'000'000;
constexpr int kDetailThumbSide = 384;

// Marks of a gain map, in the primary image's segments or in a secondary
// image: ISO 21496-1 metadata, Adobe's and Apple's gain map namespaces.
const std::array<QByteArray, 3> kGainMapMarks = {
    QByteArrayLiteral("urn:iso:std:iso:ts:21496:-1"),
    QByteArrayLiteral("http://ns.adobe.com/hdr-gain-map/1.0/"),
    QByteArrayLiteral("http://ns.apple.com/HDRGainMap/1.0/"),
};

// A refusal carries only its reason. The empty bytes member is what handlePhotoOptimizerCall tests
// to tell a refusal from a result.
PhotoOptimizerOutcome optimizerReason(const char* text) { return {QString::fromLatin1(text), std::nullopt}; }

// ---- libjpeg plumbing. Every C++ object that a jump out of libjpeg must not
// skip lives in these structs, outside the frames that call setjmp.

struct OptimizerJpegErrors {
  // Must stay the first member: the callbacks receive info->err, a pointer to this field, and cast
  // it back to the whole struct.
  jpeg_error_mgr mgr{};
  // Set by the setjmp at the top of each function that drives libjpeg, and valid only while that
  // function is still running.
  std::jmp_buf jump{};
  bool warned = false;         // damaged or incomplete data
  void* failedSide = nullptr;  // client_data of the struct that failed
};

// Takes the place of libjpeg's default error_exit, which ends the process. It must not return; the
// jump makes setjmp yield 1, so the function that set it returns false.
void optimizerJpegFailed(j_common_ptr info) {
  auto* errors = reinterpret_cast<OptimizerJpegErrors*>(info->err);
  errors->failedSide = info->client_data;
  std::longjmp(errors->jump, 1);
}

// A warning means damaged or missing data: the photo is refused at once
// rather than decoded (and encoded) to its end with grey filling.
void optimizerJpegMessage(j_common_ptr info, int level) {
  // libjpeg passes -1 for a warning and 0 or more for trace messages, which are dropped here.
  if (level >= 0) return;
  reinterpret_cast<OptimizerJpegErrors*>(info->err)->warned = true;
  optimizerJpegFailed(info);
}

// The order matters: jpeg_std_error fills in the default handlers, so installing ours before it
// would lose them. Call this before jpeg_create_decompress, which can already report errors and
// keeps the err pointer it finds.
void useErrors(jpeg_error_mgr*& err, OptimizerJpegErrors& errors) {
  err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = optimizerJpegFailed;
  errors.mgr.emit_message = optimizerJpegMessage;
}

// A decompressor reading straight from the caller's bytes. jpeg_mem_src stores the pointer without
// copying, so the array must outlive this object. Copying is disabled because info.err points into
// the object itself.
struct JpegDecoder {
  jpeg_decompress_struct info{};
  OptimizerJpegErrors errors;
  // Output samples: the whole picture in decodeThumbInto, a single scanline in runComparison.
  std::vector<JSAMPLE> row;
  explicit JpegDecoder(const QByteArray& bytes) {
    useErrors(info.err, errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
  }
  ~JpegDecoder() { jpeg_destroy_decompress(&info); }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
};

struct JpegHeader {
  qint64 width = 0;
  qint64 height = 0;
  int components = 0;
  J_COLOR_SPACE space = JCS_UNKNOWN;
  std::array<int, 3> hSampling{};
  std::array<int, 3> vSampling{};
  QByteArray icc;
};

// Fills h from the markers without decoding pixels. After a false return h may be partly filled,
// so readHeader discards it.
bool readHeaderInto(JpegDecoder& d, JpegHeader& h) {
  if (setjmp(d.errors.jump)) return false;
  // ICC profiles travel in APP2 segments. They have to be requested before jpeg_read_header, or
  // jpeg_read_icc_profile finds nothing; 0xFFFF keeps each segment whole.
  jpeg_save_markers(&d.info, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&d.info, TRUE);
  h.width = d.info.image_width;
  h.height = d.info.image_height;
  h.components = d.info.num_components;
  h.space = d.info.jpeg_color_space;
  // The arrays hold three entries, while a JPEG may have four components.
  for (int i = 0; i < 3 && i < d.info.num_components; ++i) {
    h.hSampling[size_t(i)] = d.info.comp_info[i].h_samp_factor;
    h.vSampling[size_t(i)] = d.info.comp_info[i].v_samp_factor;
  }
  JOCTET* profile = nullptr;
  unsigned int length = 0;
  // The library allocates the profile with malloc and leaves freeing it to the caller. Without a
  // profile icc stays empty, so two photos that both lack one compare as equal.
  if (jpeg_read_icc_profile(&d.info, &profile, &length) && profile) {
    h.icc = QByteArray(reinterpret_cast<const char*>(profile), qsizetype(length));
    std::free(profile);
  }
  return true;
}

// Owns the decoder and header so that both lie outside the frame that calls setjmp and are
// destroyed normally after a jump.
std::optional<JpegHeader> readHeader(const QByteArray& bytes) {
  JpegDecoder d(bytes);
  JpegHeader h;
  if (!readHeaderInto(d, h)) return std::nullopt;
  return h;
}

// The sample precision of the first frame header; none when the markers
// before it do not read.
std::optional<int> framePrecision(const QByteArray& bytes) {
  const auto* b = reinterpret_cast<const uchar*>(bytes.constData());
  const qsizetype n = bytes.size();
  // Walks the marker segments by hand, because this is asked when libjpeg has already refused the
  // header.
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  qsizetype p = 2;
  for (int markers = 0; markers < kJpegMaxMarkers; ++markers) {
    if (p >= n || b[p] != 0xFF) return std::nullopt;
    while (p < n && b[p] == 0xFF) ++p;
    if (p + 3 >= n) return std::nullopt;
    const uchar code = b[p];
    // The big-endian length counts its own two bytes but not the marker. With the code at 3 and a
    // length of 16, the next marker is expected at 3 + 1 + 16 = 20.
    const qsizetype length = (qsizetype(b[p + 1]) << 8) | b[p + 2];
    // 0xC0 to 0xCF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // coding conditioning). The precision is the first byte after the length.
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) return int(b[p + 3]);
    // At the end of the image or the start of a scan no frame header has come before. A length
    // below 2 cannot even cover its own field.
    if (code == 0xD9 || code == 0xDA || length < 2) return std::nullopt;
    p += 1 + length;
  }
  return std::nullopt;
}

// A rendering of at most kDetailThumbSide a side, stored orientation, as
// 8-bit RGB; null when the photo does not decode.
bool decodeThumbInto(JpegDecoder& d, qint64 longest, int& width, int& height) {
  if (setjmp(d.errors.jump)) return false;
  jpeg_read_header(&d.info, TRUE);
  // Picks the smallest scale m/8 that keeps the longest side at kDetailThumbSide or more, so the
  // decoder does most of the shrinking. A side of 4000 gives 500 at 1/8; 2000 gives only 250 at
  // 1/8, so 2/8 is taken. A side of 300 never reaches 384 and stays at 8/8. The output can
  // therefore exceed 384, and needsDetailProtection scales it down the rest of the way.
  int scale = 8;
  for (int m = 1; m < 8; ++m) {
    if ((longest * m + 7) / 8 >= kDetailThumbSide) {
      scale = m;
      break;
    }
  }
  d.info.scale_num = unsigned(scale);
  d.info.scale_denom = 8;
  d.info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d.info);
  width = int(d.info.output_width);
  height = int(d.info.output_height);
  // Rows are packed without padding, which is the stride of width * 3 that needsDetailProtection
  // gives to QImage.
  d.row.resize(size_t(width) * size_t(height) * 3);
  while (d.info.output_scanline < d.info.output_height) {
    JSAMPROW row = d.row.data() + size_t(d.info.output_scanline) * size_t(width) * 3;
    jpeg_read_scanlines(&d.info, &row, 1);
  }
  jpeg_finish_decompress(&d.info);
  return true;
}

// True selects the gentler quality ladder: photos with enough flat areas and
// edges that blocking would show, and any photo whose rendering fails.
bool needsDetailProtection(const QByteArray& bytes, const JpegHeader& h) {
  JpegDecoder d(bytes);
  int width = 0;
  int height = 0;
  if (!decodeThumbInto(d, std::max(h.width, h.height), width, height)) return true;
  // This QImage only wraps d.row and does not own the pixels, so each branch below replaces it
  // with an image that has its own memory before the buffer is released.
  QImage image(d.row.data(), width, height, width * 3, QImage::Format_RGB888);
  if (std::max(width, height) > kDetailThumbSide)
    image = image.scaled(kDetailThumbSide, kDetailThumbSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  else
    image = image.copy();
  d.row = {};
  const int w = image.width();
  const int hgt = image.height();
  // Without a right and a lower neighbour there is nothing to measure. A null image from a failed
  // scaling has size 0 and also ends up here as protected.
  if (w < 2 || hgt < 2 || w > kDetailThumbSide || hgt > kDetailThumbSide) return true;
  qint64 flat = 0;
  qint64 edge = 0;
  for (int y = 0; y < hgt - 1; ++y) {
    const uchar* line = image.constScanLine(y);
    const uchar* below = image.constScanLine(y + 1);
    for (int x = 0; x < w - 1; ++x) {
      int diff = 0;
      for (int c = 0; c < 3; ++c) {
        const int here = line[x * 3 + c];
        // The largest step in any channel towards the right or the lower neighbour; this is why
        // both loops stop one short of the border.
        diff = std::max({diff, std::abs(here - line[(x + 1) * 3 + c]), std::abs(here - below[x * 3 + c])});
      }
      if (diff <= 6) ++flat;
      if (diff >= 36) ++edge;
    }
  }
  // Integer percentages of the compared pixels. A 384 x 288 thumbnail has n = 383 * 287 = 109921,
  // so protection needs at least 60457 flat pixels (55 %) and 2199 edge pixels (2 %).
  const qint64 n = qint64(w - 1) * (hgt - 1);
  if (flat * 100 < n * 55) return false;
  return edge * 100 >= n * 2;
}

// ---- re-encoding, scanline by scanline

struct Transcode {
  // Declared first because errors is bound to source.errors: decoder and encoder share one error
  // manager, and so one jump target.
  JpegDecoder source;
  jpeg_compress_struct out{};
  OptimizerJpegErrors& errors;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<std::vector<JSAMPLE>> planes;  // one band of each component
  // rows points at each line inside planes, and bands at the start of each rows entry, which is
  // the array shape the raw data calls take. Resizing planes or rows once these are set would
  // leave the pointers dangling.
  std::vector<std::vector<JSAMPROW>> rows;
  std::vector<JSAMPARRAY> bands;
  explicit Transcode(const QByteArray& bytes) : source(bytes), errors(source.errors) {
    out.err = &errors.mgr;
    jpeg_create_compress(&out);
    // Tags each side, so that optimizerJpegFailed records in failedSide whether the source or the
    // encoder gave up; optimizeJpeg turns that into different reasons.
    source.info.client_data = &source;
    out.client_data = &out;
    jpeg_mem_dest(&out, &buffer, &size);
  }
  ~Transcode() {
    jpeg_destroy_compress(&out);
    std::free(buffer);
  }
  Transcode(const Transcode&) = delete;
  Transcode& operator=(const Transcode&) = delete;
};

// The source's coefficients are decoded to its own colour model and chroma
// planes at their own resolution, and encoded again from those planes: no
// colour conversion, no chroma resampling, only new quantisation.
bool runTranscode(Transcode& t, const JpegHeader& h, int quality, bool progressive) {
  if (setjmp(t.errors.jump)) return false;
  jpeg_decompress_struct& in = t.source.info;
  jpeg_read_header(&in, TRUE);
  // Asking for the stored colour model switches off conversion, and raw_data_out skips upsampling.
  // Both must be set after the header is read and before decompression starts.
  in.out_color_space = h.space;
  in.raw_data_out = TRUE;
  jpeg_start_decompress(&in);
  jpeg_compress_struct& out = t.out;
  out.image_width = in.image_width;
  out.image_height = in.image_height;
  out.input_components = in.num_components;
  out.in_color_space = h.space;
  jpeg_set_defaults(&out);
  jpeg_set_colorspace(&out, h.space);
  // Has to follow jpeg_set_defaults and jpeg_set_colorspace, which assign sampling factors of
  // their own: a 4:4:4 source would otherwise be written with 2x2 luma factors and no longer match
  // the planes.
  for (int i = 0; i < in.num_components; ++i) {
    out.comp_info[i].h_samp_factor = in.comp_info[i].h_samp_factor;
    out.comp_info[i].v_samp_factor = in.comp_info[i].v_samp_factor;
  }
  out.raw_data_in = TRUE;
  jpeg_set_quality(&out, quality, TRUE);
  // Builds Huffman tables for this picture in an extra pass, which saves bytes without touching
  // the pixels.
  out.optimize_coding = TRUE;
  if (progressive) jpeg_simple_progression(&out);
  jpeg_start_compress(&out, TRUE);

  // One band of max_v_samp_factor * 8 image rows: v_samp_factor * 8 rows of
  // each plane.
  const int components = in.num_components;
  t.planes.assign(size_t(components), {});
  t.rows.assign(size_t(components), {});
  t.bands.assign(size_t(components), nullptr);
  for (int c = 0; c < components; ++c) {
    // libjpeg handles raw planes in whole blocks, so lines are padded to a multiple of 8. For a
    // 4:2:0 photo 1000 pixels wide, luma has 125 blocks (1000 samples) and chroma 63 (504
    // samples). The encoder's width_in_blocks is known only after jpeg_start_compress, hence the
    // allocation at this point.
    const size_t width = size_t(std::max(in.comp_info[c].width_in_blocks, out.comp_info[c].width_in_blocks)) * DCTSIZE;
    const size_t rows = size_t(in.comp_info[c].v_samp_factor) * DCTSIZE;
    t.planes[size_t(c)].assign(width * rows, 0);
    t.rows[size_t(c)].resize(rows);
    for (size_t r = 0; r < rows; ++r) t.rows[size_t(c)][r] = t.planes[size_t(c)].data() + r * width;
    t.bands[size_t(c)] = t.rows[size_t(c)].data();
  }
  const JDIMENSION band = JDIMENSION(in.max_v_samp_factor * DCTSIZE);
  // Each pass moves one full band even when the image ends inside it. At 4:2:0 a band is 16 rows,
  // so a height of 1000 takes 63 passes and output_scanline ends at 1008.
  while (in.output_scanline < in.output_height) {
    // A read of zero rows would not advance output_scanline and the loop would never end, so it is
    // raised as an error of the source.
    if (jpeg_read_raw_data(&in, t.bands.data(), band) == 0) ERREXIT(&in, JERR_BAD_STATE);
    jpeg_write_raw_data(&out, t.bands.data(), band);
  }
  jpeg_finish_compress(&out);
  // Finishing the source reads on to its end marker, so damage found after the last band still
  // jumps out and rejects an encoding that was already complete.
  jpeg_finish_decompress(&in);
  return true;
}

// ---- verification

struct Comparison {
  JpegDecoder a;
  JpegDecoder b;
  double sum = 0;
  // One error manager for both, so that one jump target serves both.
  Comparison(const QByteArray& x, const QByteArray& y) : a(x), b(y) { b.info.err = &a.errors.mgr; }
};

// Maps an 8-bit sRGB sample to linear light between 0 and 1, for example 10 to about 0.0030 (the
// straight part of the curve) and 128 to about 0.216. The table is built once, on first use.
const std::array<double, 256>& linearLight() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const double v = i / 255.0;
      t[size_t(i)] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return t;
  }();
  return table;
}

// PSNR from the sum of squared errors of the RGB samples, peak 1.0.
bool psnrPasses(double sum, qint64 pixels, double threshold) {
  const double mse = sum / (double(pixels) * 3.0);
  // Zero pixels make the division NaN or infinite, and that counts as a failure.
  if (!std::isfinite(mse)) return false;
  if (mse == 0) return true;
  return 10.0 * std::log10(1.0 / mse) >= threshold;
}

// Adds up the squared differences line by line, so only one scanline of each photo is in memory
// here. pixels is set only on success.
bool runComparison(Comparison& c, qint64& pixels) {
  if (setjmp(c.a.errors.jump)) return false;
  for (JpegDecoder* d : {&c.a, &c.b}) {
    jpeg_read_header(&d->info, TRUE);
    d->info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d->info);
    d->row.resize(size_t(d->info.output_width) * 3);
  }
  // Must come before the loop, which takes its line count and line width from the first photo
  // alone and would misread a second one of another size.
  if (c.a.info.output_width != c.b.info.output_width || c.a.info.output_height != c.b.info.output_height) return false;
  const auto& linear = linearLight();
  const size_t samples = size_t(c.a.info.output_width) * 3;
  JSAMPROW ra = c.a.row.data();
  JSAMPROW rb = c.b.row.data();
  while (c.a.info.output_scanline < c.a.info.output_height) {
    jpeg_read_scanlines(&c.a.info, &ra, 1);
    jpeg_read_scanlines(&c.b.info, &rb, 1);
    for (size_t i = 0; i < samples; ++i) {
      const double e = linear[ra[i]] - linear[rb[i]];
      c.sum += e * e;
    }
  }
  jpeg_finish_decompress(&c.a.info);
  jpeg_finish_decompress(&c.b.info);
  pixels = qint64(c.a.info.output_width) * qint64(c.a.info.output_height);
  return true;
}

// PSNR of the result against the source in linear light, with peak 1.0:
// identical pixels pass at any threshold.
bool psnrAtLeast(const QByteArray& source, const QByteArray& result, double threshold) {
  Comparison c(source, result);
  qint64 pixels = 0;
  if (!runComparison(c, pixels) || c.a.errors.warned || pixels <= 0) return false;
  return psnrPasses(c.sum, pixels, threshold);
}

// Searches the whole file rather than only the first image's segments, so marks inside a secondary
// image are found too.
bool hasGainMap(const QByteArray& bytes) {
  for (const QByteArray& mark : kGainMapMarks)
    if (bytes.contains(mark)) return true;
  return false;
}

// Runs from cheap checks to costly ones: header, segments, encoding, size, then the comparison of
// metadata and at last of pixels. Each failing step returns its own reason.
PhotoOptimizerOutcome optimizeJpeg(const QByteArray& bytes, int quality) {
  const std::optional<JpegHeader> header = readHeader(bytes);
  if (!header) {
    // The header may have been refused only for its sample depth. A 12-bit file then reports
    // pixelFormat, while damaged data reports unsupported.
    const std::optional<int> precision = framePrecision(bytes);
    return optimizerReason(precision && *precision != 8 ? "pixelFormat" : "unsupported");
  }
  const JpegHeader& h = *header;
  if (h.width < 1 || h.height < 1) return optimizerReason("limits");
  // Dividing avoids multiplying the two sides. With a height of 5000 the widest accepted photo is
  // 50,000,000 / 5000 = 10000 pixels.
  if (h.width > kJpegPixelLimit / h.height) return optimizerReason("limits");
  // (RGB-coded JPEGs are told apart only by markers the result cannot keep.)
  const bool threeChannels = h.components == 3 && h.space == JCS_YCbCr;
  if (!threeChannels && !(h.components == 1 && h.space == JCS_GRAYSCALE)) return optimizerReason("unsupported");
  // An HDR gain map cannot be carried over and checked here.
  if (hasGainMap(bytes)) return optimizerReason("unsupported");

  const std::optional<JpegSegments> segments = readJpegSegments(bytes);
  // A file that never reaches its end-of-image marker is incomplete rather
  // than carrying segments of an unknown kind.
  if (!segments && !readJpegPayloads(bytes, true)) return optimizerReason("unsupported");
  // The image must end exactly where the file does, so data appended after it refuses the photo.
  if (!segments || segments->end != bytes.size() ||
      !jpegSegmentsSupported(jpegSegmentPayloads(bytes, segments->records), false))
    return optimizerReason("unknownResources");

  const bool isProtected = needsDetailProtection(bytes, h);
  // At quality index 1, for example, a protected photo is encoded at 93 and any other at 80.
  const int jpegQuality = (isProtected ? kProtectedQuality : kPlainQuality)[size_t(quality)];
  QByteArray encoded;
  {
    Transcode t(bytes);
    // Only the strongest setting, index 2, writes a progressive file.
    const bool ran = runTranscode(t, h, jpegQuality, quality == 2);
    if (!ran || t.errors.warned) {
      // Damaged or cut-short source data, or the encoder gave up.
      return optimizerReason(ran || t.errors.failedSide == &t.source ? "unsupported" : "failed");
    }
    // Copied because t frees the encoder's buffer at the end of this block.
    encoded = QByteArray(reinterpret_cast<const char*>(t.buffer), qsizetype(t.size));
  }
  std::optional<QByteArray> rewritten = rewriteJpegSegments(bytes, encoded, segments->records, segments->end);
  if (!rewritten) return optimizerReason("unknownResources");
  const qsizetype s = bytes.size();
  // The saving must reach 5 %, or 4096 bytes for small files; the two rules meet at 81920 / 20 =
  // 4096. A source of 1,000,000 bytes accepts a result of at most 950,000, and one of 60,000 at
  // most 55,904.
  const qsizetype margin = s < 81920 ? 4096 : s / 20;
  if (rewritten->size() > s - margin) return optimizerReason("noSavings");

  // The result must read back as the same photo.
  const QByteArray& result = *rewritten;
  // Checked on the final bytes, after the segments were rewritten, and not on the encoder's
  // output.
  const std::optional<JpegHeader> back = readHeader(result);
  const std::optional<JpegSegments> backSegments = readJpegSegments(result);
  if (!back || !backSegments || backSegments->end != result.size()) return optimizerReason("failed");
  const std::optional<std::vector<JpegPayload>> sourcePayloads = readJpegPayloads(bytes, false);
  const std::optional<std::vector<JpegPayload>> resultPayloads = readJpegPayloads(result, false);
  if (!sourcePayloads || !resultPayloads ||
      comparableSegments(*sourcePayloads) != comparableSegments(*resultPayloads) || back->components != h.components)
    return optimizerReason("metadata");
  if (back->width != h.width || back->height != h.height || back->icc != h.icc) return optimizerReason("metadata");
  // Comes last because it decodes both photos in full.
  if (!psnrAtLeast(bytes, result, kPsnrThreshold[size_t(quality)])) return optimizerReason("quality");
  return {QStringLiteral("optimized"), std::move(rewritten)};
}

// ---- HEIC through libheif

constexpr std::array<int, 3> kHeicQuality = {90, 85, 75};
// Lower than the JPEG limit. heifPsnrAtLeast holds both pictures whole, which at this size is 48
// million bytes each.
constexpr qint64 kHeicPixelLimit = 16'000'000;

// Owns a libheif context. p is null when the allocation failed, which openHeif tests.
struct HeifContext {
  heif_context* p = heif_context_alloc();
  HeifContext() = default;
  ~HeifContext() { heif_context_free(p); }
  HeifContext(const HeifContext&) = delete;
  HeifContext& operator=(const HeifContext&) = delete;
};
// Owns an image handle that libheif stores through &p, so every early return in optimizeHeic
// releases it.
struct HeifHandle {
  heif_image_handle* p = nullptr;
  HeifHandle() = default;
  ~HeifHandle() {
    if (p) heif_image_handle_release(p);
  }
  HeifHandle(const HeifHandle&) = delete;
  HeifHandle& operator=(const HeifHandle&) = delete;
};
struct HeifImage {
  heif_image* p = nullptr;
  HeifImage() = default;
  ~HeifImage() {
    if (p) heif_image_release(p);
  }
  HeifImage(const HeifImage&) = delete;
  HeifImage& operator=(const HeifImage&) = delete;
};

// The primary image of a file with exactly one top-level image.
bool openHeif(const QByteArray& bytes, HeifContext& context, HeifHandle& primary) {
  if (!context.p) return false;
  // The context keeps reading from bytes, so the array must stay alive and unchanged for as long
  // as the context and its handles are used.
  if (heif_context_read_from_memory_without_copy(context.p, bytes.constData(), size_t(bytes.size()), nullptr).code !=
      heif_error_Ok)
    return false;
  // Further top-level images would be missing from the result, which is written with one image
  // only.
  if (heif_context_get_number_of_top_level_images(context.p) != 1) return false;
  return heif_context_get_primary_image_handle(context.p, &primary.p).code == heif_error_Ok;
}

struct HeifMetadata {
  QByteArray exif;              // the Exif item as stored: a 4-byte offset, then the TIFF data
  std::vector<QByteArray> xmp;  // XMP packets
  bool otherBlocks = false;     // anything else, which could not be carried over
};

// Sorts the blocks into those that can be written again and the rest. Setting otherBlocks makes
// optimizeHeic refuse the source, so nothing is dropped silently.
HeifMetadata heifMetadata(const heif_image_handle* handle) {
  HeifMetadata out;
  const int count = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
  if (count <= 0) return out;
  std::vector<heif_item_id> ids(static_cast<size_t>(count));
  heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), count);
  for (const heif_item_id id : ids) {
    QByteArray data(qsizetype(heif_image_handle_get_metadata_size(handle, id)), Qt::Uninitialized);
    // An unreadable block cannot be copied, so it counts as one that would be lost.
    if (heif_image_handle_get_metadata(handle, id, data.data()).code != heif_error_Ok) {
      out.otherBlocks = true;
      continue;
    }
    const QByteArray type = heif_image_handle_get_metadata_type(handle, id);
    const QByteArray content = heif_image_handle_get_metadata_content_type(handle, id);
    // Only one Exif block fits in exif; a second one fails the isEmpty test and sets otherBlocks.
    if (type == "Exif" && out.exif.isEmpty())
      out.exif = data;
    else if (type == "mime" && content == "application/rdf+xml")
      out.xmp.push_back(data);
    else
      out.otherBlocks = true;
  }
  return out;
}

// Returns an empty array both when there is no profile and when it cannot be read.
QByteArray heifIcc(const heif_image_handle* handle) {
  QByteArray icc(qsizetype(heif_image_handle_get_raw_color_profile_size(handle)), Qt::Uninitialized);
  if (icc.isEmpty() || heif_image_handle_get_raw_color_profile(handle, icc.data()).code != heif_error_Ok) return {};
  return icc;
}

// The TIFF data of an Exif item; empty when its offset does not fit.
QByteArray exifTiff(const QByteArray& item) {
  if (item.size() < 4) return {};
  // The offset counts from the end of its own four bytes. A value of 6, as when "Exif" and two
  // zeros come first, puts the TIFF data at position 10.
  const quint32 skip = qFromBigEndian<quint32>(item.constData());
  if (skip > quint32(item.size() - 4)) return {};
  return item.mid(4 + qsizetype(skip));
}

// Reads an unsigned value of n bytes at p of TIFF data in its byte order.
std::optional<quint32> tiffValue(const QByteArray& t, qsizetype p, int n, bool little) {
  // Comparing with size - n keeps the read inside the data without adding to p; if n exceeds the
  // size, the right side is negative and every p is refused.
  if (p < 0 || p > t.size() - n) return std::nullopt;
  quint32 v = 0;
  for (int i = 0; i < n; ++i) {
    // Takes the most significant byte first in either order. The little-endian bytes 69 87 are
    // read as 87, then 69, and give 0x8769.
    const quint32 byte = uchar(t[p + (little ? n - 1 - i : i)]);
    v = (v << 8) | byte;
  }
  return v;
}

// The entry of tag in the IFD at ifd: (type, count, value offset position).
std::optional<qsizetype> tiffEntry(const QByteArray& t, qsizetype ifd, quint16 tag, bool little) {
  const std::optional<quint32> count = tiffValue(t, ifd, 2, little);
  if (!count) return std::nullopt;
  for (quint32 i = 0; i < *count; ++i) {
    // A directory is a 2-byte count followed by 12-byte entries, so with ifd at 8 the second entry
    // lies at 8 + 2 + 12 = 22. A count that is too large ends the search at the first entry
    // outside the data.
    const qsizetype entry = ifd + 2 + qsizetype(i) * 12;
    const std::optional<quint32> found = tiffValue(t, entry, 2, little);
    if (!found) return std::nullopt;
    // The result is the start of the entry: its count is read at + 4 and its value or offset at +
    // 8.
    if (*found == tag) return entry;
  }
  return std::nullopt;
}

// Apple's maker note marks a Live Photo still with its tag 17 (the pairing
// identifier).
bool appleLivePhotoStill(const QByteArray& tiff) {
  // Follows the first directory to the Exif directory (0x8769) and on to the maker note (0x927C).
  // Data that breaks off or does not fit at any step means no Live Photo.
  if (tiff.size() < 8) return false;
  const bool little = tiff.startsWith("II");
  if (!little && !tiff.startsWith("MM")) return false;
  const std::optional<quint32> ifd0 = tiffValue(tiff, 4, 4, little);
  if (!ifd0) return false;
  const std::optional<qsizetype> exifPointer = tiffEntry(tiff, qsizetype(*ifd0), 0x8769, little);
  if (!exifPointer) return false;
  const std::optional<quint32> exifIfd = tiffValue(tiff, *exifPointer + 8, 4, little);
  if (!exifIfd) return false;
  const std::optional<qsizetype> noteEntry = tiffEntry(tiff, qsizetype(*exifIfd), 0x927C, little);
  if (!noteEntry) return false;
  const std::optional<quint32> length = tiffValue(tiff, *noteEntry + 4, 4, little);
  const std::optional<quint32> offset = tiffValue(tiff, *noteEntry + 8, 4, little);
  // The offset is checked first so that the unsigned subtraction cannot wrap. 16 bytes are the
  // least that hold the 14-byte head and a directory count.
  if (!length || !offset || *length < 16 || *offset > quint32(tiff.size()) || *length > quint32(tiff.size()) - *offset)
    return false;
  const QByteArray note = tiff.mid(qsizetype(*offset), qsizetype(*length));
  // "Apple iOS", a zero, a version, "MM", then the directory at 14.
  if (!note.startsWith(QByteArrayLiteral("Apple iOS\0")) || note.mid(12, 2) != "MM") return false;
  // The note has its own big-endian order, whatever the order of the TIFF data around it, and the
  // directory position counts from the start of the note.
  return tiffEntry(note, 14, 17, false).has_value();
}

std::optional<QByteArray> writeHeif(heif_context* context) {
  QByteArray out;
  // The callback is a plain C function pointer and cannot capture, so the output array travels
  // through userdata. Appending keeps the result right even if the data arrives in several calls.
  heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* userdata) {
                       static_cast<QByteArray*>(userdata)->append(static_cast<const char*>(data), qsizetype(size));
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                     }};
  if (heif_context_write(context, &writer, &out).code != heif_error_Ok) return std::nullopt;
  return out;
}

// 8-bit RGB of the primary image as shown (rotation, mirroring and crop applied).
std::optional<std::vector<uint8_t>> heifRgb(const heif_image_handle* handle, int& width, int& height) {
  HeifImage image;
  if (heif_decode_image(handle, &image.p, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code !=
      heif_error_Ok)
    return std::nullopt;
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image.p, heif_channel_interleaved, &stride);
  width = heif_image_get_width(image.p, heif_channel_interleaved);
  height = heif_image_get_height(image.p, heif_channel_interleaved);
  if (!plane || width <= 0 || height <= 0) return std::nullopt;
  // Drops the decoder's line padding: stride may exceed width * 3, so lines are copied one at a
  // time.
  std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
  for (int y = 0; y < height; ++y)
    std::copy_n(plane + size_t(y) * size_t(stride), size_t(width) * 3, rgb.data() + size_t(y) * size_t(width) * 3);
  return rgb;
}

// Both pictures are decoded as shown, so a result turned the wrong way fails on its swapped sides
// or on its pixels.
bool heifPsnrAtLeast(const heif_image_handle* source, const heif_image_handle* result, double threshold) {
  int sw = 0, sh = 0, rw = 0, rh = 0;
  const std::optional<std::vector<uint8_t>> a = heifRgb(source, sw, sh);
  if (!a) return false;
  const std::optional<std::vector<uint8_t>> b = heifRgb(result, rw, rh);
  if (!b || sw != rw || sh != rh) return false;
  const auto& linear = linearLight();
  double sum = 0;
  for (size_t i = 0; i < a->size(); ++i) {
    const double e = linear[(*a)[i]] - linear[(*b)[i]];
    sum += e * e;
  }
  return psnrPasses(sum, qint64(sw) * sh, threshold);
}

// Tests everything the container can tell (size, depth, metadata, auxiliary images) before any
// pixels are decoded. The HEIF structs release their objects on each early return.
PhotoOptimizerOutcome optimizeHeic(const QByteArray& bytes, int quality) {
  HeifContext context;
  HeifHandle source;
  if (!openHeif(bytes, context, source)) return optimizerReason("unsupported");
  const qint64 width = heif_image_handle_get_width(source.p);
  const qint64 height = heif_image_handle_get_height(source.p);
  if (width < 1 || height < 1) return optimizerReason("limits");
  if (width > kHeicPixelLimit / height) return optimizerReason("limits");
  // Both the new file and the comparison work with 8-bit colour without alpha, so deeper or
  // transparent sources are refused up front.
  if (heif_image_handle_get_luma_bits_per_pixel(source.p) != 8 || heif_image_handle_has_alpha_channel(source.p))
    return optimizerReason("pixelFormat");
  const HeifMetadata metadata = heifMetadata(source.p);
  const QByteArray tiff = exifTiff(metadata.exif);
  if (appleLivePhotoStill(tiff)) return optimizerReason("livePhoto");

  // Depth and mattes would be lost; so would a gain map or any other
  // auxiliary image, which this encoder does not carry over.
  if (heif_image_handle_has_depth_image(source.p)) return optimizerReason("portrait");
  const int auxCount = heif_image_handle_get_number_of_auxiliary_images(source.p, LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA);
  bool otherAux = false;
  if (auxCount > 0) {
    std::vector<heif_item_id> ids(static_cast<size_t>(auxCount));
    heif_image_handle_get_list_of_auxiliary_image_IDs(source.p, LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA, ids.data(),
                                                      auxCount);
    for (const heif_item_id id : ids) {
      HeifHandle aux;
      const char* type = nullptr;
      if (heif_image_handle_get_auxiliary_image_handle(source.p, id, &aux.p).code != heif_error_Ok ||
          heif_image_handle_get_auxiliary_type(aux.p, &type).code != heif_error_Ok || !type) {
        // Goes on instead of returning, because a later auxiliary image may still give the more
        // precise reason, portrait.
        otherAux = true;
        continue;
      }
      // Copied first, since the next call frees the string that type points to.
      const QByteArray name(type);
      heif_image_handle_free_auxiliary_types(aux.p, &type);
      if (name.contains("depth") || name.contains("disparity") || name.contains("matte"))
        return optimizerReason("portrait");
      otherAux = true;
    }
  }
  if (otherAux || metadata.otherBlocks) return optimizerReason("unsupported");
  // An Exif item whose offset does not fit could not be written again and would vanish from the
  // result.
  if (!metadata.exif.isEmpty() && tiff.isEmpty()) return optimizerReason("unsupported");

  // The stored pixels, encoded again with the source's rotation and
  // mirroring as told by its Exif orientation; the comparison below, made on
  // both as shown, refuses a file whose own transforms said otherwise.
  HeifImage pixels;
  heif_decoding_options* decoding = heif_decoding_options_alloc();
  // Without this the pixels would arrive already turned, and the orientation passed to the encoder
  // would turn them a second time.
  decoding->ignore_transformations = 1;
  const heif_error decoded =
      heif_decode_image(source.p, &pixels.p, heif_colorspace_undefined, heif_chroma_undefined, decoding);
  heif_decoding_options_free(decoding);
  if (decoded.code != heif_error_Ok) return optimizerReason("unsupported");
  const QByteArray icc = heifIcc(source.p);
  if (!icc.isEmpty()) heif_image_set_raw_color_profile(pixels.p, "prof", icc.constData(), size_t(icc.size()));
  heif_color_profile_nclx* nclx = nullptr;
  // The caller owns the nclx profile it is given, so it is freed once it has been set on the
  // pixels.
  if (heif_image_handle_get_nclx_color_profile(source.p, &nclx).code == heif_error_Ok && nclx) {
    heif_image_set_nclx_color_profile(pixels.p, nclx);
    heif_nclx_color_profile_free(nclx);
  }

  heif_encoder* encoder = nullptr;
  HeifContext output;
  if (heif_context_get_encoder_for_format(output.p, heif_compression_HEVC, &encoder).code != heif_error_Ok || !encoder)
    return optimizerReason("unsupported");
  heif_encoder_set_lossy_quality(encoder, kHeicQuality[size_t(quality)]);
  // x265's own default ("slow") takes many seconds for a phone's photo.
  heif_encoder_set_parameter_string(encoder, "preset", "medium");
  // Names the source's chroma format to the encoder, so that 4:4:4 and 4:2:2 photos are not
  // reduced to its default.
  const heif_chroma chroma = heif_image_get_chroma_format(pixels.p);
  if (chroma == heif_chroma_444) heif_encoder_set_parameter_string(encoder, "chroma", "444");
  if (chroma == heif_chroma_422) heif_encoder_set_parameter_string(encoder, "chroma", "422");
  heif_encoding_options* encoding = heif_encoding_options_alloc();
  encoding->save_alpha_channel = 0;
  // A missing orientation, or one outside 1 to 8, becomes normal. The cast relies on
  // heif_orientation using the same numbers as Exif.
  const std::optional<int> orientation = exifInt(exifTag(readPhotoExif(tiff), "Image Orientation"));
  encoding->image_orientation =
      orientation && *orientation >= 1 && *orientation <= 8 ? heif_orientation(*orientation) : heif_orientation_normal;
  HeifHandle encodedHandle;
  const heif_error encoded = heif_context_encode_image(output.p, pixels.p, encoder, encoding, &encodedHandle.p);
  // Options and encoder have no owning struct, so they are released before the error check and
  // thus on both paths.
  heif_encoding_options_free(encoding);
  heif_encoder_release(encoder);
  if (encoded.code != heif_error_Ok) return optimizerReason("failed");
  // Takes bare TIFF data, and libheif writes an offset field of its own. That is why the check
  // below compares exifTiff of both items and not the stored bytes.
  if (!tiff.isEmpty() &&
      heif_context_add_exif_metadata(output.p, encodedHandle.p, tiff.constData(), int(tiff.size())).code !=
          heif_error_Ok)
    return optimizerReason("failed");
  for (const QByteArray& packet : metadata.xmp) {
    if (heif_context_add_XMP_metadata(output.p, encodedHandle.p, packet.constData(), int(packet.size())).code !=
        heif_error_Ok)
      return optimizerReason("failed");
  }
  std::optional<QByteArray> result = writeHeif(output.p);
  if (!result) return optimizerReason("failed");
  const qsizetype s = bytes.size();
  // The same margin as for JPEG: 5 %, or 4096 bytes below 81920.
  const qsizetype margin = s < 81920 ? 4096 : s / 20;
  if (result->size() > s - margin) return optimizerReason("noSavings");

  // The result must read back as the same photo.
  HeifContext backContext;
  HeifHandle back;
  if (!openHeif(*result, backContext, back)) return optimizerReason("failed");
  const HeifMetadata backMetadata = heifMetadata(back.p);
  // Width and height are those of the picture as shown, so a lost quarter turn already shows up
  // here unless the photo is square.
  if (heif_image_handle_get_width(back.p) != width || heif_image_handle_get_height(back.p) != height ||
      heif_image_handle_get_luma_bits_per_pixel(back.p) != 8 || heif_image_handle_has_alpha_channel(back.p) ||
      exifTiff(backMetadata.exif) != tiff || backMetadata.xmp != metadata.xmp || heifIcc(back.p) != icc)
    return optimizerReason("metadata");
  if (!heifPsnrAtLeast(source.p, back.p, kPsnrThreshold[size_t(quality)])) return optimizerReason("quality");
  return {QStringLiteral("optimized"), std::move(result)};
}

QThreadPool& photoOptimizerQueue() {
  // One photo at a time, in arrival order.
  static QThreadPool* queue = [] {
    // Never deleted, so no destructor waits for a running photo when the process exits.
    auto* pool = new QThreadPool;
    pool->setMaxThreadCount(1);
    return pool;
  }();
  return *queue;
}

QString hexDigest(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

}  // namespace

// Entry point for both formats; it runs synchronously and reports each refusal through the reason.
PhotoOptimizerOutcome optimizePhoto(const QByteArray& bytes, std::int64_t quality, bool allowCameraExtras) {
  // Every carried segment is byte for byte the source's, so camera vendor
  // notes never differ and allowCameraExtras changes nothing here.
  (void)allowCameraExtras;
  // The index goes straight into the three-entry tables, so this check keeps every later access in
  // range.
  if (quality < 0 || quality > 2) return optimizerReason("limits");
  // Also guards the reads of the first three bytes below, which need a minimum size of at least
  // three.
  if (bytes.size() < kPhotoOptimizerMinBytes || bytes.size() > kPhotoOptimizerMaxBytes)
    return optimizerReason("limits");
  // char may be signed, in which case 0xFF would read as -1 and never match without the cast.
  const bool jpeg = uchar(bytes[0]) == 0xFF && uchar(bytes[1]) == 0xD8 && uchar(bytes[2]) == 0xFF;
  if (jpeg) return optimizeJpeg(bytes, int(quality));
  // Looks at no more than the first 64 bytes. Only the main brand heic is accepted; a supported
  // HEIF file with another main brand ends as unsupported.
  if (heif_check_filetype(reinterpret_cast<const uint8_t*>(bytes.constData()),
                          int(std::min<qsizetype>(bytes.size(), 64))) == heif_filetype_yes_supported &&
      heif_main_brand(reinterpret_cast<const uint8_t*>(bytes.constData()),
                      int(std::min<qsizetype>(bytes.size(), 64))) == heif_heic)
    return optimizeHeic(bytes, int(quality));
  return optimizerReason("unsupported");
}

// Answers "available" at once and queues "optimize". Unknown methods and arguments of the wrong
// shape throw NotImplementedException, whereas a photo that cannot be optimized is a normal reply
// with a reason.
QCoro::Task<engine::Value> handlePhotoOptimizerCall(engine::MethodCall call) {
  namespace key = photo_optimizer_channel::key;
  if (call.method == photo_optimizer_channel::method::available) co_return engine::Value(true);
  if (call.method != photo_optimizer_channel::method::optimize) throw engine::NotImplementedException();
  const engine::Value& args = call.arguments;
  if (!args.isMap()) throw engine::NotImplementedException();
  for (const auto& entry : args.toMap())
    if (!entry.first.isString()) throw engine::NotImplementedException();
  const engine::Value& bytes = args[key::bytes];
  const engine::Value& quality = args[key::quality];
  const engine::Value& extras = args[key::allowCameraExtras];
  if (!bytes.isBytes() || !quality.isInt() || !extras.isBool()) throw engine::NotImplementedException();

  const QByteArray source = bytes.toBytes();
  const std::int64_t index = quality.toInt();
  const bool allowExtras = extras.toBool();
  // Captures by value, because the work runs on the pool's thread and must not depend on this
  // coroutine's locals.
  const engine::Future<engine::Value> work = engine::runOn(photoOptimizerQueue(), [source, index, allowExtras] {
    PhotoOptimizerOutcome done = optimizePhoto(source, index, allowExtras);
    // A refusal holds only the reason; the bytes and the two SHA-256 hashes are present only on
    // success.
    if (!done.bytes) return engine::Value::map({{key::reason, done.reason}});
    return engine::Value::map({{key::reason, done.reason},
                               {key::bytes, *done.bytes},
                               {key::sourceHash, hexDigest(source)},
                               {key::resultHash, hexDigest(*done.bytes)}});
  });
  co_return co_await work;
}

}  // namespace orlimar
