/*
 * Turns one JPEG into a smaller one, or into a reason for leaving it alone. optimizeJpeg checks
 * the limits, parses the stream, decodes its image without metadata and tries one or two
 * encodings; encodeCandidate joins the source's metadata to each new image and tests the result.
 * The libjpeg calls sit in small functions that set a jump target first, while their callers
 * create and destroy the codec structs and own the buffers. The decoded raster is shared by all
 * attempts for a photo and belongs to the worker thread.
 */
#include "optimization/jpeg_optimization.h"

#include "optimization/photo_optimization.h"
#include "optimization/photo_optimizer_channel.h"

#include <cstdio>
#include <csetjmp>
#include <cstdlib>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <algorithm>
#include <cmath>

namespace orlimar {
namespace {

// ---- libjpeg. A failure jumps back to the setjmp of the calling frame;
// everything with a destructor lives outside those frames.

struct CodecErrors {
  // Must stay the first member: codecFailed casts libjpeg's pointer to mgr back to the whole
  // struct to reach the jump buffer.
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
};

[[noreturn]] void codecFailed(j_common_ptr info) { std::longjmp(reinterpret_cast<CodecErrors*>(info->err)->jump, 1); }

// Warnings (damaged data, premature end) fail the whole decode rather than
// give a raster padded with grey.
void codecMessage(j_common_ptr info, int level) {
  // libjpeg gives warnings the level -1; trace messages have levels from 0 up and are ignored.
  if (level < 0) codecFailed(info);
}

// jpeg_std_error fills in the whole table, so the two handlers have to be replaced after it.
void useErrors(jpeg_error_mgr*& err, CodecErrors& errors) {
  err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = codecFailed;
  errors.mgr.emit_message = codecMessage;
}

// Starts decoding a three-component stream to RGB. Call inside the caller's
// setjmp (a failure jumps there).
bool startRgb(jpeg_decompress_struct& info, const QByteArray& stream) {
  // The memory source reads the stream in place, so the bytes must outlive the decoding.
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(stream.constData()),
               static_cast<unsigned long>(stream.size()));
  jpeg_read_header(&info, TRUE);
  if (info.num_components != 3) return false;
  // The output colour space takes effect only if it is set between reading the header and starting
  // to decompress.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  return info.output_components == 3;
}

bool decodeInto(jpeg_decompress_struct& info, CodecErrors& errors, const QByteArray& stream, JpegRaster& raster) {
  // A codec error in the calls below lands here a second time and returns false. The raster may
  // then be half filled, so callers must not use it.
  if (setjmp(errors.jump)) return false;
  if (!startRgb(info, stream)) return false;
  raster.width = int(info.output_width);
  raster.height = int(info.output_height);
  raster.channels = 3;
  const std::size_t stride = std::size_t(raster.width) * 3;
  raster.samples.resize(stride * std::size_t(raster.height));
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[8];
    const JDIMENSION first = info.output_scanline;
    const int count = int(std::min<JDIMENSION>(8, info.output_height - first));
    // The rows point straight into the raster, so nothing is copied. With 700 lines the final
    // request can ask for at most the 4 lines left after 87 bands of 8.
    for (int r = 0; r < count; ++r) rows[r] = raster.samples.data() + (std::size_t(first) + std::size_t(r)) * stride;
    jpeg_read_scanlines(&info, rows, JDIMENSION(count));
  }
  jpeg_finish_decompress(&info);
  return true;
}

// Decodes a candidate band by band and compares it with the source raster
// as it goes (the PSNR bound of jpegPixelsMatch), so that no second raster is
// kept and a failing candidate stops early.
bool compareInto(jpeg_decompress_struct& info, CodecErrors& errors, const QByteArray& stream, const JpegRaster& source,
                 double minimumPsnr, bool& matches) {
  // The return value tells whether decoding worked and the shapes agree; matches tells whether the
  // pixels are close enough. A candidate over the bound therefore returns true with matches false.
  if (setjmp(errors.jump)) return false;
  if (!startRgb(info, stream) || int(info.output_width) != source.width || int(info.output_height) != source.height ||
      source.channels != 3 || source.samples.size() != std::size_t(source.width) * std::size_t(source.height) * 3) {
    return false;
  }
  const std::size_t stride = std::size_t(source.width) * 3;
  // PSNR is 10 * log10(65025 / MSE), so a minimum PSNR becomes a largest sum of squared errors
  // over all samples. At 35 dB that is 65025 / 10^3.5, about 20.56 per sample; comparing sums
  // avoids a logarithm per band.
  const double limit = double(source.samples.size()) * 65025.0 / std::pow(10.0, minimumPsnr / 10.0);
  // The band buffer comes in through client_data because it belongs to candidateMatches: a vector
  // local to this frame would have its destructor skipped by a longjmp.
  std::vector<JSAMPLE>& band = *static_cast<std::vector<JSAMPLE>*>(info.client_data);
  band.resize(stride * 8);
  double sum = 0;
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[8];
    const JDIMENSION first = info.output_scanline;
    const int count = int(std::min<JDIMENSION>(8, info.output_height - first));
    for (int r = 0; r < count; ++r) rows[r] = band.data() + std::size_t(r) * stride;
    // libjpeg may return fewer lines than asked, so the comparison uses the count it reports.
    const JDIMENSION read = jpeg_read_scanlines(&info, rows, JDIMENSION(count));
    const std::uint8_t* expected = source.samples.data() + std::size_t(first) * stride;
    sum += double(jpegSquaredError(band.data(), expected, std::size_t(read) * stride));
    // The sum only grows, so once it passes the limit no later band can bring the candidate back.
    if (sum > limit) {
      matches = false;
      // Abort rather than finish, since jpeg_finish_decompress treats unread lines as an error.
      jpeg_abort_decompress(&info);
      return true;
    }
  }
  jpeg_finish_decompress(&info);
  matches = true;
  return true;
}

bool encodeInto(jpeg_compress_struct& info, CodecErrors& errors, const JpegRaster& raster, int quality,
                bool subsample420, unsigned char*& out, unsigned long& outSize) {
  if (setjmp(errors.jump)) return false;
  jpeg_mem_dest(&info, &out, &outSize);
  info.image_width = JDIMENSION(raster.width);
  info.image_height = JDIMENSION(raster.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space set above and overwrite quality, markers and
  // sampling, so those are set afterwards.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  // The source's own segments go in front of this image. A JFIF header here would be a second one,
  // and JpegLayout::read refuses an Adobe segment.
  info.write_JFIF_header = FALSE;
  info.write_Adobe_marker = FALSE;
  info.optimize_coding = TRUE;
  // Luma at 2x2 against chroma at 1x1 is 4:2:0; 1x1 for all three components is 4:4:4.
  const int factor = subsample420 ? 2 : 1;
  info.comp_info[0].h_samp_factor = factor;
  info.comp_info[0].v_samp_factor = factor;
  for (int c = 1; c < 3; ++c) {
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = std::size_t(raster.width) * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[8];
    const JDIMENSION first = info.next_scanline;
    const int count = int(std::min<JDIMENSION>(8, info.image_height - first));
    for (int r = 0; r < count; ++r) {
      // The libjpeg row type is not const, but the compressor only reads these rows.
      rows[r] = const_cast<JSAMPLE*>(raster.samples.data() + (std::size_t(first) + std::size_t(r)) * stride);
    }
    jpeg_write_scanlines(&info, rows, JDIMENSION(count));
  }
  jpeg_finish_compress(&info);
  return true;
}

// ---- The optimiser.

engine::Value reply(const char* reason) { return engine::Value::map({{photo_optimizer_channel::key::reason, reason}}); }

// Decodes a stream into raster, reusing its samples' storage; false for a
// stream decodeJpegRgb refuses.
bool decodeRgbInto(const QByteArray& stream, JpegRaster& raster) {
  jpeg_decompress_struct info{};
  CodecErrors errors;
  useErrors(info.err, errors);
  jpeg_create_decompress(&info);
  const bool ok = decodeInto(info, errors, stream, raster);
  // Runs after success and failure alike, because decodeInto catches the jump and returns
  // normally.
  jpeg_destroy_decompress(&info);
  return ok;
}

// The raster of a layout's image alone: no metadata reaches the decoder, so
// neither an orientation nor a colour profile is applied. The raster's
// storage (up to 38 MB) is kept by the worker thread for its next photo: a
// fresh one costs a page fault per 4 KiB and a clearing pass.
const JpegRaster* decodeRaster(const JpegLayout& layout) {
  // The returned pointer is valid only until the next decodeRaster call on the same thread, which
  // overwrites the samples.
  thread_local JpegRaster raster;
  if (!decodeRgbInto(layout.imageStream(), raster)) return nullptr;
  return &raster;
}

// Runs its tests from cheap to dear: size first, then metadata, and last the decoding against the
// source. The reason in the reply decides whether optimizeJpeg tries another encoding.
engine::Value encodeCandidate(const JpegLayout& source, const JpegRaster& raster, int quality, bool subsample420,
                              bool protect) {
  const int encoderQuality =
      protect ? kJpegProtectedEncoderQuality[size_t(quality)] : kJpegEncoderQuality[size_t(quality)];
  const std::optional<QByteArray> encoded = encodeJpegRgb(raster, encoderQuality, subsample420);
  if (!encoded) return reply("failed");
  // A JpegSkip thrown here is not caught locally; it reaches optimizeJpeg and its reason becomes
  // the reply.
  const JpegLayout fresh = JpegLayout::read(*encoded);

  // The final size is known before anything is joined: 2 bytes of start marker, the source's
  // metadata and the new image.
  const qsizetype size = 2 + source.metadataBytes() + fresh.imageBytes();
  if (!savesEnough(source.bytes.size(), size, kPhotoSavingsFloor)) return reply("noSavings");

  QByteArray candidate;
  candidate.reserve(size);
  candidate.append("\xFF\xD8", 2);
  for (const JpegRange& range : source.metadataSegments) {
    candidate.append(source.bytes.constData() + range.start, range.size());
  }
  for (const JpegRange& range : fresh.imageSegments)
    candidate.append(fresh.bytes.constData() + range.start, range.size());

  JpegLayout check;
  try {
    // Parses the joined bytes again, so that the check covers what will be stored rather than the
    // parts it was made from.
    check = JpegLayout::read(candidate);
  } catch (const JpegSkip&) {
    return reply("metadata");
  }
  if (check.width != source.width || check.height != source.height || check.metadata() != source.metadata()) {
    return reply("metadata");
  }
  // Compared with the decoded source, not with the encoder's output, so the bound covers the full
  // loss of this re-encoding.
  if (!candidateMatches(check.imageStream(), raster, kJpegMinimumPsnr[size_t(quality)])) return reply("quality");
  namespace key = photo_optimizer_channel::key;
  return engine::Value::map({{key::reason, "optimized"},
                             {key::bytes, candidate},
                             {key::sourceHash, photoDigest(source.bytes)},
                             {key::resultHash, photoDigest(candidate)}});
}

}  // namespace

bool candidateMatches(const QByteArray& stream, const JpegRaster& source, double minimumPsnr) {
  jpeg_decompress_struct info{};
  CodecErrors errors;
  std::vector<JSAMPLE> band;
  useErrors(info.err, errors);
  jpeg_create_decompress(&info);
  info.client_data = &band;
  bool matches = false;
  const bool ok = compareInto(info, errors, stream, source, minimumPsnr, matches);
  jpeg_destroy_decompress(&info);
  return ok && matches;
}

std::optional<JpegRaster> decodeJpegRgb(const QByteArray& stream) {
  JpegRaster raster;
  if (!decodeRgbInto(stream, raster)) return std::nullopt;
  return raster;
}

std::optional<QByteArray> encodeJpegRgb(const JpegRaster& raster, int quality, bool subsample420) {
  if (raster.channels != 3 || raster.width <= 0 || raster.height <= 0 ||
      raster.samples.size() != std::size_t(raster.width) * std::size_t(raster.height) * 3) {
    return std::nullopt;
  }
  jpeg_compress_struct info{};
  CodecErrors errors;
  useErrors(info.err, errors);
  jpeg_create_compress(&info);
  // A null buffer with size 0 makes jpeg_mem_dest allocate one itself with malloc, hence std::free
  // below.
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  const bool ok = encodeInto(info, errors, raster, quality, subsample420, out, outSize);
  jpeg_destroy_compress(&info);
  std::optional<QByteArray> result;
  // Copies the encoded bytes, so the result does not depend on the buffer freed on the next line.
  if (ok && out) result = QByteArray(reinterpret_cast<const char*>(out), qsizetype(outSize));
  std::free(out);
  return result;
}

engine::Value optimizeJpeg(const engine::Value& request) {
  namespace key = photo_optimizer_channel::key;
  // These conversions stand outside the try block on purpose of the contract: a wrong type throws
  // to the caller instead of becoming a "failed" reply.
  const QByteArray& bytes = request[key::bytes].toBytes();
  const std::int64_t quality = request[key::quality].toInt();
  // Besides refusing the request, the quality range keeps the index within the three-entry tables
  // used by encodeCandidate.
  if (quality < 0 || quality > 2 || bytes.size() < kPhotoMinBytes || bytes.size() > kPhotoMaxBytes)
    return reply("limits");
  try {
    const JpegLayout layout = JpegLayout::read(bytes);
    std::int64_t budget = kJpegDefaultPixelBudget;
    // Without an integer maxPixels the default of 4,000,000 stays. A given value is clamped, so
    // 20,000,000 becomes 12,600,000 and a negative one becomes 0, which refuses any image.
    if (const engine::Value* maxPixels = request.find(key::maxPixels); maxPixels && maxPixels->isInt()) {
      budget = std::clamp<std::int64_t>(maxPixels->toInt(), 0, kJpegMaxPixelBudget);
    }
    // Widened before multiplying, because two 16-bit sides can exceed an int: 65,535 x 65,535 is
    // over 4 billion.
    if (std::int64_t(layout.width) * layout.height > budget || layout.width > kJpegMaxSide ||
        layout.height > kJpegMaxSide) {
      return reply("limits");
    }
    const JpegRaster* raster = decodeRaster(layout);
    if (!raster || raster->width != layout.width || raster->height != layout.height) return reply("failed");
    const bool protect = jpegNeedsDetailProtection(*raster);
    std::vector<bool> candidates;
    // Subsampled chroma is tried only when the source already has it and the picture needs no
    // protection, so detail the source holds is not thrown away. Other sources get the single
    // 4:4:4 attempt.
    if (layout.standard420 && !protect) candidates.push_back(true);
    candidates.push_back(false);
    engine::Value last = reply("failed");
    for (bool subsample420 : candidates) {
      last = encodeCandidate(layout, *raster, int(quality), subsample420, protect);
      const QString& reason = last[key::reason].toString();
      // Only a lack of savings or quality can turn out differently with the other sampling;
      // success or another failure ends the search. If both attempts fall short, the reply carries
      // the second one's reason.
      if (reason != QLatin1String("noSavings") && reason != QLatin1String("quality")) return last;
    }
    return last;
  } catch (const JpegSkip& skip) {
    return engine::Value::map({{key::reason, skip.reason()}});
  } catch (const std::exception&) {
    return reply("failed");
  }
}

}  // namespace orlimar
