#pragma once

// Helpers of the media tests: fixture images made at run time, a pump that
// waits for pool work (moving a fake clock along), and the native library.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QColorSpace>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <libheif/heif.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "engine/testkit/fake_clock.h"
#include "engine/testkit/testing.h"
#include "engine/async/future.h"
#include "support/wait_until.h"
#include "vault/bridge/native_lib.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "vault/media/derivative_jobs.h"
#include "vault/media/media_pool.h"
#include "vault/media/thumb_channel.h"
#include "vault/media/thumb_native.h"

namespace orlimar::testing {

// Processes events until the future is finished (at most timeoutMs of real
// time, for pool and native work), moving the fake clock 5 ms a round.
template<class T>
decltype(auto) settle(const engine::Future<T>& future, engine::FakeClock* clock = nullptr, int timeoutMs = 60000) {
  const auto moveClock = [clock] {
    if (clock) clock->advance(std::chrono::milliseconds(5));
  };
  if (!testsupport::waitUntil([&] { return future.isFinished(); }, std::chrono::milliseconds(timeoutMs), moveClock))
    throw std::runtime_error("the future did not finish");
  return future.result();
}

inline void ensureNativeLib() {
  if (!NativeLib::instance().isInitialized()) settle(NativeLib::instance().init());
}

// App's tests run without the runner: this serves its thumbnail channel from
// the platform end for the rest of the test program, decoding in process
// with the decoder the runner's service uses (without its checks and pacing).
inline void serveThumbsInProcess() {
  static auto* channel = [] {
    auto* c = new engine::MethodChannel(thumb_channel::name.toString(), engine::BinaryMessenger::platform());
    c->setMethodCallHandler([](engine::MethodCall call) -> QCoro::Task<engine::Value> {
      if (call.method != thumb_channel::method::fromBytes) throw engine::NotImplementedException();
      const QByteArray bytes = call.arguments[thumb_channel::key::bytes].toBytes();
      const int maxPixel = int(call.arguments[thumb_channel::key::maxPixel].toInt());
      const bool wideGamut = call.arguments[thumb_channel::key::wideGamut].toBool();
      const auto decoded = runOnMediaPool([=] { return decodeThumbPixels(bytes, maxPixel, wideGamut); });
      const std::optional<ThumbPixels> pixels = co_await decoded;
      co_return thumb_channel::reply(pixels);
    });
    return c;
  }();
  (void)channel;
}

// Pixels that vary everywhere (so encoders cannot squeeze them much) around
// a base colour.
inline QImage noisyImage(int width, int height, QColor base, int spread = 24, uint32_t seed = 7) {
  QImage image(width, height, QImage::Format_RGB32);
  uint32_t x = seed;
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int i = 0; i < width; ++i) {
      x = x * 1664525u + 1013904223u;
      const int d = int((x >> 24) % uint32_t(2 * spread + 1)) - spread;
      line[i] = qRgb(std::clamp(base.red() + d, 0, 255), std::clamp(base.green() + d, 0, 255),
                     std::clamp(base.blue() + d, 0, 255));
    }
  }
  return image;
}

inline QByteArray encode(const QImage& image, const char* format, int quality = 90) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  writer.setQuality(quality);
  EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
  return out;
}

// The JPEG with an EXIF block that gives its orientation (1 to 8).
inline QByteArray withExifOrientation(const QByteArray& jpeg, int orientation) {
  static const char exif[] = {'\xFF', '\xE1', 0,   34,                           // APP1, length
                              'E',    'x',    'i', 'f', 0, 0,                    // EXIF header
                              'M',    'M',    0,   42,  0, 0, 0, 8,              // big-endian TIFF, IFD at 8
                              0,      1,                                         // one entry
                              1,      0x12,   0,   3,   0, 0, 0, 1, 0, 0, 0, 0,  // orientation, SHORT, 1 value
                              0,      0,      0,   0};                           // no next IFD
  QByteArray block(exif, sizeof exif);
  block[29] = char(orientation);
  return jpeg.left(2) + block + jpeg.mid(2);
}

// The JPEG with its frame header claiming width × height.
inline QByteArray withJpegDimensions(QByteArray jpeg, int width, int height) {
  for (qsizetype i = 2; i + 9 < jpeg.size(); ++i) {
    if (uchar(jpeg[i]) == 0xFF && (uchar(jpeg[i + 1]) == 0xC0 || uchar(jpeg[i + 1]) == 0xC2)) {
      jpeg[i + 5] = char(height >> 8);
      jpeg[i + 6] = char(height & 0xFF);
      jpeg[i + 7] = char(width >> 8);
      jpeg[i + 8] = char(width & 0xFF);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

inline bool heicEncoderAvailable() { return heif_have_encoder_for_format(heif_compression_HEVC) != 0; }

// A HEIC of a flat colour with an ICC profile (none: no profile).
inline QByteArray makeHeic(int width, int height, QColor colour, const std::optional<QByteArray>& icc) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  heif_encoder_set_lossy_quality(encoder, 95);
  heif_image* image = nullptr;
  heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      plane[y * stride + x * 3] = uint8_t(colour.red());
      plane[y * stride + x * 3 + 1] = uint8_t(colour.green());
      plane[y * stride + x * 3 + 2] = uint8_t(colour.blue());
    }
  if (icc) heif_image_set_raw_color_profile(image, "prof", icc->constData(), size_t(icc->size()));
  heif_context_encode_image(context, image, encoder, nullptr, nullptr);
  QByteArray out;
  heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* userdata) {
                       static_cast<QByteArray*>(userdata)->append(static_cast<const char*>(data), qsizetype(size));
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                     }};
  heif_context_write(context, &writer, &out);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  return out;
}

inline QImage decodeBytes(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  return reader.read();
}

// The colour of a straight or premultiplied RGBA buffer's pixel.
inline QColor rgbaPixel(const QByteArray& rgba, int width, int x, int y) {
  const auto* p = reinterpret_cast<const uchar*>(rgba.constData()) + (qsizetype(y) * width + x) * 4;
  return QColor(p[0], p[1], p[2], p[3]);
}

inline bool near(QColor a, QColor b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Runs the ffmpeg command-line tool with arguments and answers the file it
// wrote as name in dir (empty, with a test failure, when it failed).
inline QByteArray runFfmpeg(const QTemporaryDir& dir, const QString& name, const QStringList& arguments) {
  const QString out = dir.filePath(name);
  QProcess process;
  process.start(QStringLiteral("ffmpeg"), QStringList{"-v", "error", "-y"} + arguments + QStringList{out});
  if (!process.waitForFinished(60000) || process.exitCode() != 0) {
    ADD_FAILURE() << "ffmpeg failed: " << process.readAllStandardError().toStdString();
    return {};
  }
  QFile file(out);
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

// A gallery that only notes what it is told.
class StubGallery : public DerivativeHost {
 public:
  explicit StubGallery(std::shared_ptr<AppVault> vault) : vault_(std::move(vault)) {}
  bool isMounted() const override { return true; }
  std::shared_ptr<AppVault> vault() const override { return vault_; }
  uint64_t importGeneration() const override { return 0; }
  void invalidateThumb(const QString&) override {}
  void storeThumbBytes(const QString& id, const QByteArray&, bool video) override { videoFlags[id] = video; }
  void dropDisplayBytes(const QString&) override {}
  void rebuild() override {}
  void refreshSilently() override {}
  void setVideoDurationMs(const QString& id, qint64 ms) override { durations[id] = ms; }
  bool visualIndexingWanted() const override { return false; }
  void indexNewQuietly(const std::shared_ptr<AppVault>&) override {}
  std::map<QString, bool> videoFlags;
  std::map<QString, qint64> durations;

 private:
  std::shared_ptr<AppVault> vault_;
};

}  // namespace orlimar::testing
