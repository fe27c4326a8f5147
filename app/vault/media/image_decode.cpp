#include "vault/media/image_decode.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>

#include <libheif/heif.h>

#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <emmintrin.h>

#include <jpeglib.h>
// (after jpeglib.h, which it needs)
#include <jerror.h>

#include "vault/media/derivative_policy.h"
#include "vault/media/exif_reader.h"
#include "vault/media/media_pool.h"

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

// ---- The step from libjpeg's scale to the derivative size, row by row

// Area averaging along one axis from `from` samples down to `to` (to <=
// from): output i is the mean of the source samples its span of from/to
// samples covers, each weighted by the part of it covered (the smooth scale
// Qt does when reducing). The weights of an output sum to exactly
// 1 << bits. They go in pairs, as the SSE2 multiply-add takes them, the same
// number for every output: the weights past a span's last sample are 0.
struct AxisWeights {
  std::vector<int> first, last;  // output i's first and last source sample
  int pairsPerOutput = 1;
  std::vector<quint32> pairs;  // output i's from i * pairsPerOutput; two weights each, the first in the low half

  int weight(int output, int k) const {
    return int(pairs[size_t(output) * size_t(pairsPerOutput) + size_t(k / 2)] >> (k % 2 * 16) & 0xFFFF);
  }
};

AxisWeights axisWeights(int from, int to, int bits) {
  AxisWeights a;
  a.first.resize(size_t(to));
  a.last.resize(size_t(to));
  // In units of 1/to of a source sample output i's span is
  // [i * from, (i + 1) * from).
  for (int i = 0; i < to; ++i) {
    a.first[size_t(i)] = int(qint64(i) * from / to);
    a.last[size_t(i)] = int((qint64(i + 1) * from - 1) / to);
    a.pairsPerOutput = std::max(a.pairsPerOutput, (a.last[size_t(i)] - a.first[size_t(i)] + 2) / 2);
  }
  a.pairs.assign(size_t(to) * size_t(a.pairsPerOutput), 0);
  for (int i = 0; i < to; ++i) {
    const qint64 start = qint64(i) * from;
    quint32* pairs = a.pairs.data() + size_t(i) * size_t(a.pairsPerOutput);
    int previous = 0;
    for (int j = a.first[size_t(i)]; j <= a.last[size_t(i)]; ++j) {
      // The part of the span covered up to the end of sample j, rounded down,
      // so that the weights telescope to exactly 1 << bits.
      const qint64 covered = std::min<qint64>(qint64(j + 1) * to, start + from) - start;
      const int cumulative = int((covered << bits) / from);
      const int k = j - a.first[size_t(i)];
      pairs[k / 2] |= quint32(cumulative - previous) << (k % 2 * 16);
      previous = cumulative;
    }
  }
  return a;
}

// Takes rows of 4-byte pixels (BGRX or RGBX alike: every channel is treated
// the same) as libjpeg writes them at its scale, brings them to the target
// size by area averaging, and writes them turned upright from their EXIF
// orientation into the output image. Only the few source rows an output row
// is made of are kept, so no image at libjpeg's scale is ever made. The
// fourth byte comes out as 0xFF.
class UprightReducer {
 public:
  // from: libjpeg's output size; to: the target size in stored orientation
  // (each side at most from's); bits, bytesPerLine: the output image, to
  // turned upright, 4 bytes a pixel.
  UprightReducer(QSize from, QSize to, int orientation, uchar* bits, qsizetype bytesPerLine)
      : rows_(axisWeights(from.height(), to.height(), kRowWeightBits)),
        columns_(axisWeights(from.width(), to.width(), kColumnWeightBits)),
        rowBytes_((from.width() * 4 + 15) & ~15),
        ring_(2 * rows_.pairsPerOutput),
        rings_(size_t(rowBytes_) * size_t(ring_)),
        // An output's pairs past its span may reach that many pixels past the last.
        middle_(size_t(rowBytes_) + size_t(columns_.pairsPerOutput) * 8),
        sources_(size_t(ring_)),
        weights_(size_t(ring_)) {
    // Where stored pixel (0, 0) lands upright, and the steps to (0, y + 1)
    // and to (x + 1, y), for each orientation as QImage's mirrored and
    // rotated give them: a stored row runs along an upright row (1 to 4) or
    // down an upright column (5 to 8).
    const int w = to.width(), h = to.height();
    int x0 = 0, y0 = 0, rowX = 0, rowY = 1, pixelX = 1, pixelY = 0;
    switch (orientation) {
      case 2:
        x0 = w - 1, pixelX = -1;
        break;
      case 3:
        x0 = w - 1, y0 = h - 1, rowY = -1, pixelX = -1;
        break;
      case 4:
        y0 = h - 1, rowY = -1;
        break;
      case 5:
        rowX = 1, rowY = 0, pixelX = 0, pixelY = 1;
        break;
      case 6:
        x0 = h - 1, rowX = -1, rowY = 0, pixelX = 0, pixelY = 1;
        break;
      case 7:
        x0 = h - 1, y0 = w - 1, rowX = -1, rowY = 0, pixelX = 0, pixelY = -1;
        break;
      case 8:
        y0 = w - 1, rowX = 1, rowY = 0, pixelX = 0, pixelY = -1;
        break;
      default:
        break;
    }
    const qsizetype line = bytesPerLine;
    origin_ = bits + y0 * line + x0 * 4;
    rowStep_ = rowY * line + rowX * 4;
    pixelStep_ = pixelY * line + pixelX * 4;
  }

  // Where source row `row` is to be written (rows come in order).
  uchar* row(int row) { return rings_.data() + size_t(row % ring_) * size_t(rowBytes_); }

  // The next output row to make (rows in stored orientation), and the
  // first and last source rows output row `row` is made of.
  int next() const { return next_; }
  int firstSource(int row) const { return rows_.first[size_t(row)]; }
  int lastSource(int row) const { return rows_.last[size_t(row)]; }
  // Output rows before `row` are made elsewhere: the next source row
  // written is at or before its first one.
  void startAt(int row) { next_ = row; }

  // Source row `row` has been written: the output row it completes, if any,
  // is made.
  void written(int row) {
    if (next_ < int(rows_.last.size()) && row == rows_.last[size_t(next_)]) {
      down(next_);
      switch (columns_.pairsPerOutput) {
        case 1:
          across<1>(next_);
          break;
        case 2:
          across<2>(next_);
          break;
        default:
          across<0>(next_);
          break;
      }
      ++next_;
    }
  }

 private:
  // The source rows of output row outRow into middle_, 16 bits a sample
  // with 7 of them below the point: each 8-bit sample shifted up by 8 times
  // its 15-bit weight, the high half of the product.
  void down(int outRow) {
    const int first = rows_.first[size_t(outRow)], count = rows_.last[size_t(outRow)] - first + 1;
    for (int k = 0; k < count; ++k) {
      sources_[size_t(k)] = row(first + k);
      weights_[size_t(k)].v = _mm_set1_epi16(short(rows_.weight(outRow, k)));
    }
    switch (count) {
      case 1:
        return addRows<1>(count);
      case 2:
        return addRows<2>(count);
      case 3:
        return addRows<3>(count);
      default:
        return addRows<0>(count);
    }
  }

  // down()'s sum of the count rows in sources_; kCount is count (0: any),
  // the rows and weights then in registers.
  template<int kCount>
  void addRows(int count) {
    const int n = kCount ? kCount : count;
    const uchar* fixedSources[kCount ? kCount : 1];
    Lanes fixedWeights[kCount ? kCount : 1];
    if constexpr (kCount > 0)
      for (int k = 0; k < kCount; ++k) fixedSources[k] = sources_[size_t(k)], fixedWeights[k] = weights_[size_t(k)];
    const uchar* const* sources = kCount ? fixedSources : sources_.data();
    const Lanes* weights = kCount ? fixedWeights : weights_.data();
    const __m128i zero = _mm_setzero_si128();
    qint16* out = middle_.data();
    for (int c = 0; c < rowBytes_; c += 16) {
      __m128i lo = zero, hi = zero;
      for (int k = 0; k < n; ++k) {
        const __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sources[k] + c));
        lo = _mm_add_epi16(lo, _mm_mulhi_epu16(_mm_unpacklo_epi8(zero, samples), weights[k].v));
        hi = _mm_add_epi16(hi, _mm_mulhi_epu16(_mm_unpackhi_epi8(zero, samples), weights[k].v));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c + 8), hi);
    }
  }

  // middle_ across its columns to output row outRow, each pixel to its
  // upright place; kPairs is columns_.pairsPerOutput (0: any).
  template<int kPairs>
  void across(int outRow) {
    const int pairsPer = kPairs ? kPairs : columns_.pairsPerOutput;
    const int width = int(columns_.first.size());
    const int* first = columns_.first.data();
    const quint32* pairs = columns_.pairs.data();
    const qint16* middle = middle_.data();
    const qsizetype step = pixelStep_;
    uchar* dst = origin_ + outRow * rowStep_;
    constexpr int kShift = kColumnWeightBits + kRowWeightBits - 8;
    const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi32(1 << (kShift - 1));
    // Two output pixels at a time, packed together, then one if left.
    const auto sumOf = [&](int x) {
      const qint16* src = middle + size_t(first[x]) * 4;
      const quint32* weights = pairs + size_t(x) * size_t(pairsPer);
      __m128i sum = half;
      for (int k = 0; k < pairsPer; ++k) {
        const __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * k));  // 2 pixels
        const __m128i paired = _mm_unpacklo_epi16(two, _mm_unpackhi_epi64(two, two));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(paired, _mm_set1_epi32(int(weights[k]))));
      }
      return _mm_srai_epi32(sum, kShift);
    };
    const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
    int x = 0;
    for (; x + 1 < width; x += 2, dst += 2 * step) {
      const __m128i both = _mm_or_si128(_mm_packus_epi16(_mm_packs_epi32(sumOf(x), sumOf(x + 1)), zero), opaque);
      const quint32 a = quint32(_mm_cvtsi128_si32(both)), b = quint32(_mm_cvtsi128_si32(_mm_srli_si128(both, 4)));
      std::memcpy(dst, &a, 4);
      std::memcpy(dst + step, &b, 4);
    }
    if (x < width) {
      const quint32 a =
          quint32(_mm_cvtsi128_si32(_mm_or_si128(_mm_packus_epi16(_mm_packs_epi32(sumOf(x), zero), zero), opaque)));
      std::memcpy(dst, &a, 4);
    }
  }

  // Rows weigh in 1/32768ths (an unsigned 16-bit multiply), columns in
  // 1/16384ths (a signed one, two at a time).
  static constexpr int kRowWeightBits = 15, kColumnWeightBits = 14;

  AxisWeights rows_, columns_;
  int rowBytes_;
  int ring_;  // source rows kept: the most an output row is made of, rounded up to even
  std::vector<uchar> rings_;
  std::vector<qint16> middle_;
  struct Lanes {
    __m128i v;
  };
  std::vector<const uchar*> sources_;  // down()'s rows and their weights
  std::vector<Lanes> weights_;
  uchar* origin_ = nullptr;
  qsizetype rowStep_ = 0, pixelStep_ = 0;
  int next_ = 0;  // the next output row to make
};

// A JPEG's rows decoded in bands side by side (DecodeThreads::pool): the
// caller decodes the first band, and each other band is decoded by whoever
// claims it first, a pool thread or the caller once it comes to it. A band
// decoded apart passes over the rows before it (the entropy decoding alone,
// about a third of decoding them) before it makes its own; the caller goes
// on from where it is. Shared by the caller and the pool's tasks: a task
// that runs after the decode ended finds its band claimed and does nothing.
struct JpegBands {
  QByteArray bytes;
  int scaleNum = 8;
  J_COLOR_SPACE space = JCS_EXT_BGRX;
  QSize scaled;  // libjpeg's output size
  QSize target;  // in stored orientation
  int orientation = 1;
  bool reduce = false;  // through an UprightReducer, else straight into the image
  uchar* bits = nullptr;
  qsizetype bytesPerLine = 0;
  std::vector<int> edges;  // band i is the target rows [edges[i], edges[i + 1])

  std::mutex mutex;
  std::condition_variable idle;
  std::vector<bool> claimed;
  int running = 0;   // bands being decoded by pool threads
  QByteArray error;  // the first failed band's message

  // True for the one caller that gets the band; helper counts it as running.
  bool claim(size_t band, bool helper) {
    const std::lock_guard lock(mutex);
    if (claimed[band]) return false;
    claimed[band] = true;
    if (helper) ++running;
    return true;
  }
  // Claims every band left and waits for those being decoded; the first
  // failure's message, empty when none failed.
  QByteArray finish() {
    std::unique_lock lock(mutex);
    std::fill(claimed.begin(), claimed.end(), true);
    idle.wait(lock, [this] { return running == 0; });
    return error;
  }
};

// Everything that outlives a jump out of libjpeg.
struct JpegDecode {
  JpegDecode() {
    info.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = jpegFailed;
    errors.mgr.emit_message = jpegMessage;
    jpeg_create_decompress(&info);
  }
  ~JpegDecode() { jpeg_destroy_decompress(&info); }
  JpegDecode(const JpegDecode&) = delete;
  JpegDecode& operator=(const JpegDecode&) = delete;

  jpeg_decompress_struct info{};
  JpegErrors errors;
  int maxSide = 0;
  int orientation = 1;
  DecodeColour colour = DecodeColour::device;
  DecodeLayout layout = DecodeLayout::derivative;
  DecodeThreads threads = DecodeThreads::one;
  QImage image;                           // upright, at the derivative size
  QByteArray* into = nullptr;             // where an image in the derivative layout keeps its pixels, when given
  std::optional<UprightReducer> reducer;  // from libjpeg's scale to that size, unless it is that size
  std::shared_ptr<JpegBands> bands;       // when decoded in bands
  QByteArray icc;
  bool otherColourModel = false;  // CMYK and the like: left to Qt
  qint64 storedWidth = 0;
  qint64 storedHeight = 0;
};

// The scale M/8 that gives the smallest output still at least target on
// both sides, M one of 1, 2, 4 and 8: libjpeg-turbo has SIMD code for those
// scales' inverse DCTs and plain C for the others, which makes 3/8 slower
// than 4/8 and 6/8 than 8/8, the larger picture and its reduction included.
int jpegScaleNum(qint64 width, qint64 height, QSize target) {
  for (int m = 1; m < 8; m *= 2)
    if ((width * m + 7) / 8 >= target.width() && (height * m + 7) / 8 >= target.height()) return m;
  return 8;
}

// Decoding in bands pays from this many stored pixels on (below it the
// start of each band's decoder weighs as much as what it saves), for at
// most this many bands (more gain little: each passes over more rows).
constexpr qint64 kBandMinPixels = 4'000'000;
constexpr int kMaxBands = 3;
constexpr int kMinBandRows = 64;

// The band edges for `rows` target rows in `bands` bands, each band about
// 0.7 of the one before it, so that each, the rows passed over included,
// takes about as long.
std::vector<int> bandEdges(int rows, int bands) {
  std::vector<double> weights;
  double total = 0, weight = 1;
  for (int i = 0; i < bands; ++i, weight *= 0.7) {
    weights.push_back(weight);
    total += weight;
  }
  std::vector<int> edges{0};
  double sum = 0;
  for (int i = 0; i + 1 < bands; ++i) {
    sum += weights[size_t(i)];
    edges.push_back(int(rows * sum / total + 0.5));
  }
  edges.push_back(rows);
  return edges;
}

// Target rows [begin, end) (stored orientation) decoded with a started
// decompressor: straight into the image, or through the reducer. Rows the
// decompressor has not reached yet and that the band does not take are
// passed over; a band that follows the one just made goes on from it.
// Fails through libjpeg's error exit.
void decodeRows(jpeg_decompress_struct* info, UprightReducer* reducer, uchar* bits, qsizetype bytesPerLine, int begin,
                int end) {
  const int at = int(info->output_scanline);
  const int first = reducer ? reducer->firstSource(begin) : begin;
  const int last = reducer ? reducer->lastSource(end - 1) : end - 1;
  if (!reducer || reducer->next() != begin) {
    // Rows passed over are never decoded: the band's first row is ahead.
    if (at > first) ERREXIT(info, JERR_NOTIMPL);
    if (reducer) reducer->startAt(begin);
    if (at < first && int(jpeg_skip_scanlines(info, JDIMENSION(first - at))) != first - at) ERREXIT(info, JERR_NOTIMPL);
  }
  while (int(info->output_scanline) <= last) {
    const int y = int(info->output_scanline);
    JSAMPROW row = reducer ? reducer->row(y) : bits + qsizetype(y) * bytesPerLine;
    jpeg_read_scanlines(info, &row, 1);
    if (reducer) reducer->written(y);
  }
  // The reducer only reduces, and it must make every row of the band: a
  // row it left out would show memory that was never written.
  if (reducer && reducer->next() != end) ERREXIT(info, JERR_NOTIMPL);
}

// One band on a decompressor of its own. False after a libjpeg error.
bool runJpegBand(JpegDecode& d, const JpegBands& b, size_t band) {
  jpeg_decompress_struct* info = &d.info;
  if (setjmp(d.errors.jump)) return false;
  jpeg_mem_src(info, reinterpret_cast<const unsigned char*>(b.bytes.constData()),
               static_cast<unsigned long>(b.bytes.size()));
  jpeg_read_header(info, TRUE);
  info->scale_num = unsigned(b.scaleNum);
  info->scale_denom = 8;
  info->out_color_space = b.space;
  jpeg_start_decompress(info);
  if (int(info->output_width) != b.scaled.width() || int(info->output_height) != b.scaled.height())
    ERREXIT(info, JERR_NOTIMPL);
  UprightReducer* reducer =
      b.reduce ? &d.reducer.emplace(b.scaled, b.target, b.orientation, b.bits, b.bytesPerLine) : nullptr;
  decodeRows(info, reducer, b.bits, b.bytesPerLine, b.edges[band], b.edges[band + 1]);
  jpeg_abort_decompress(info);
  return true;
}

// A pool thread's part: the band, unless it was claimed already.
void decodeBandApart(const std::shared_ptr<JpegBands>& bands, size_t band) {
  if (!bands->claim(band, true)) return;
  auto d = std::make_unique<JpegDecode>();
  const bool ok = runJpegBand(*d, *bands, band);
  const std::lock_guard lock(bands->mutex);
  if (!ok && bands->error.isEmpty()) bands->error = QByteArray(d->errors.message);
  --bands->running;
  bands->idle.notify_all();
}

// Sets up the bands of d's image (decompression started) and offers each
// but the first to the media pool; none when the image is not worth it.
void offerBands(JpegDecode& d, const QByteArray& bytes, QSize scaled, QSize target, bool reduce) {
  const jpeg_decompress_struct& info = d.info;
  const int bands = std::min(kMaxBands, mediaPool().maxThreadCount());
  if (d.threads != DecodeThreads::pool || bands < 2 || d.storedWidth * d.storedHeight < kBandMinPixels ||
      info.progressive_mode || info.arith_code || target.height() < bands * kMinBandRows)
    return;
  auto b = std::make_shared<JpegBands>();
  b->bytes = bytes;
  b->scaleNum = int(info.scale_num);
  b->space = info.out_color_space;
  b->scaled = scaled;
  b->target = target;
  b->orientation = d.orientation;
  b->reduce = reduce;
  b->bits = d.image.bits();
  b->bytesPerLine = d.image.bytesPerLine();
  b->edges = bandEdges(target.height(), bands);
  b->claimed.assign(size_t(bands), false);
  b->claimed[0] = true;
  d.bands = b;
  for (size_t band = 1; band < size_t(bands); ++band) mediaPool().start([b, band] { decodeBandApart(b, band); });
}

// Waits for the bands decoded apart; false when one failed (its message
// then in d.errors.message).
bool finishBands(JpegDecode& d) {
  const QByteArray error = d.bands->finish();
  if (error.isEmpty()) return true;
  qstrncpy(d.errors.message, error.constData(), sizeof d.errors.message);
  return false;
}

// False after a libjpeg error (the message is in errors.message).
bool runJpeg(JpegDecode& d, const QByteArray& bytes) {
  jpeg_decompress_struct* info = &d.info;
  if (setjmp(d.errors.jump)) {
    // No band may still be writing into the image when it goes.
    if (d.bands) d.bands->finish();
    return false;
  }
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
  // The derivative size is that of the stored image's own dimensions, as
  // every other decoder gives it: libjpeg's rounded scale would put it a
  // pixel off. The reduction to it runs in stored orientation.
  const bool sideways = d.orientation >= 5;
  const QSize upright = derivativeSize(int(sideways ? d.storedHeight : d.storedWidth),
                                       int(sideways ? d.storedWidth : d.storedHeight), d.maxSide);
  const QSize target = sideways ? upright.transposed() : upright;
  info->scale_num = unsigned(jpegScaleNum(d.storedWidth, d.storedHeight, target));
  info->scale_denom = 8;
  // Format_RGB32's byte order on little-endian machines, what a colour
  // conversion takes; for a derivative without one RGBA with an opaque
  // alpha, its own premultiplied form and the layout asked for.
  const bool rgba = d.layout == DecodeLayout::derivative && (d.icc.isEmpty() || d.colour == DecodeColour::keepProfile);
  info->out_color_space = rgba ? JCS_EXT_RGBX : JCS_EXT_BGRX;
  jpeg_start_decompress(info);
  if (rgba && d.into) {
    // Straight into the caller's bytes, which the image then shares.
    const qsizetype length = qsizetype(upright.width()) * upright.height() * 4;
    try {
      *d.into = QByteArray(length, Qt::Uninitialized);
    } catch (const std::bad_alloc&) {
      ERREXIT(info, JERR_OUT_OF_MEMORY);
    }
    d.image = QImage(reinterpret_cast<uchar*>(d.into->data()), upright.width(), upright.height(),
                     qsizetype(upright.width()) * 4, QImage::Format_RGBA8888_Premultiplied);
  } else {
    d.image = QImage(upright, rgba ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_RGB32);
  }
  if (d.image.isNull()) ERREXIT(info, JERR_OUT_OF_MEMORY);
  const QSize scaled(int(info->output_width), int(info->output_height));
  const bool reduce = scaled != target || d.orientation != 1;
  if (reduce && (scaled.width() < target.width() || scaled.height() < target.height())) ERREXIT(info, JERR_NOTIMPL);
  uchar* const bits = d.image.bits();
  const qsizetype bytesPerLine = d.image.bytesPerLine();
  UprightReducer* const reducer =
      reduce ? &d.reducer.emplace(scaled, target, d.orientation, bits, bytesPerLine) : nullptr;
  offerBands(d, bytes, scaled, target, reduce);
  if (!d.bands) {
    decodeRows(info, reducer, bits, bytesPerLine, 0, target.height());
    jpeg_finish_decompress(info);
    return true;
  }
  for (size_t band = 0; band + 1 < d.bands->edges.size(); ++band)
    if (band == 0 || d.bands->claim(band, false))
      decodeRows(info, reducer, bits, bytesPerLine, d.bands->edges[band], d.bands->edges[band + 1]);
  if (!finishBands(d)) return false;
  // The rows the other bands made were passed over here, not read.
  jpeg_abort_decompress(info);
  return true;
}

// False after a libjpeg error.
bool readJpegHeader(JpegDecode& d, const QByteArray& bytes) {
  if (setjmp(d.errors.jump)) return false;
  jpeg_mem_src(&d.info, reinterpret_cast<const unsigned char*>(bytes.constData()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d.info, TRUE);
  d.storedWidth = d.info.image_width;
  d.storedHeight = d.info.image_height;
  return true;
}

// The EXIF orientation, 1 (as stored) without a valid one.
int exifOrientation(const QByteArray& bytes) {
  const std::optional<int> o = exifInt(exifTag(readPhotoExif(bytes), "Image Orientation"));
  return o && *o >= 1 && *o <= 8 ? *o : 1;
}

bool looksLikeJpeg(const QByteArray& bytes) {
  return bytes.size() > 3 && uchar(bytes[0]) == 0xFF && uchar(bytes[1]) == 0xD8 && uchar(bytes[2]) == 0xFF;
}

// None for JPEGs in a colour model libjpeg does not turn into RGB here.
std::optional<DecodeOutcome> decodeJpeg(const QByteArray& bytes, int maxSide, DecodeColour colour, DecodeLayout layout,
                                        DecodeThreads threads, QByteArray* into) {
  auto d = std::make_unique<JpegDecode>();
  d->into = into;
  d->maxSide = maxSide;
  d->colour = colour;
  d->layout = layout;
  d->threads = threads;
  d->orientation = exifOrientation(bytes);
  if (!runJpeg(*d, bytes)) return failed(DecodeFailure::undecodable, QString::fromUtf8(d->errors.message));
  if (exceedsPixelLimit(d->storedWidth, d->storedHeight)) return tooLarge(d->storedWidth, d->storedHeight);
  if (d->otherColourModel) return std::nullopt;
  QColorSpace space;
  std::optional<QByteArray> icc;
  if (!d->icc.isEmpty()) {
    space = QColorSpace::fromIccProfile(d->icc);
    icc = std::move(d->icc);
  }
  return finish(std::move(d->image), space, std::move(icc), maxSide, colour, layout);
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

DecodeThreads derivativeDecodeThreads(int maxSide) {
  return maxSide > kThumbMaxSide ? DecodeThreads::pool : DecodeThreads::one;
}

DecodeOutcome decodeDerivativePixels(const QByteArray& bytes, int maxSide, DecodeColour colour, bool withHeif,
                                     DecodeLayout layout, DecodeThreads threads, QByteArray* rgbaInto) {
  if (bytes.isEmpty()) return failed(DecodeFailure::undecodable, QStringLiteral("no bytes"));
  if (looksLikeHeif(bytes))
    return withHeif ? decodeWithHeif(bytes, maxSide, colour, layout)
                    : failed(DecodeFailure::undecodable, QStringLiteral("HEIF is not read here"));
  if (looksLikeJpeg(bytes))
    if (std::optional<DecodeOutcome> decoded = decodeJpeg(bytes, maxSide, colour, layout, threads, rgbaInto))
      return std::move(*decoded);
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
  if (looksLikeJpeg(bytes)) {
    // libjpeg reads the header it decodes from, without Qt's look for a plug-in.
    auto d = std::make_unique<JpegDecode>();
    if (readJpegHeader(*d, bytes) && d->storedWidth > 0 && d->storedHeight > 0) {
      const QSize size(int(d->storedWidth), int(d->storedHeight));
      return exifOrientation(bytes) >= 5 ? size.transposed() : size;
    }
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
