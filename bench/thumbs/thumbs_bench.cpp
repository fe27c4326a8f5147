// Thumbnail throughput: 12-megapixel JPEGs made into 512-pixel WebP
// thumbnails (quality 80) on all cores, the way the app makes them (the
// runner's thumbnail service over its channel, at most three decodes at
// once, black test, straightening, WebP encoding in the core),
// and vipsthumbnail on the same files at the same size in the same run.
//
//   thumbs_bench [count]     (default 40 files, made once in /tmp)

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/async/pooled_map.h"
#include "engine/channels/method_channel.h"
#include "services/thumb_bridge.h"
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"
#include "vault/media/derivative_image.h"
#include "vault/media/derivative_policy.h"
#include "vault/media/media_pool.h"
#include "vault/media/thumb_native.h"

using namespace orlimar;

namespace {

const QString kSourceDir = QStringLiteral("/tmp/orlimar_thumbs_bench/src");
const QString kOursDir = QStringLiteral("/tmp/orlimar_thumbs_bench/ours");
const QString kVipsDir = QStringLiteral("/tmp/orlimar_thumbs_bench/vips");
constexpr int kRounds = 3;

// A photo-like 4000 x 3000 picture: smooth gradients, shapes and some grain.
QImage photo(int seed) {
  QImage image(4000, 3000, QImage::Format_RGB32);
  uint32_t x = uint32_t(seed) * 2654435761u + 1;
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int i = 0; i < image.width(); ++i) {
      x = x * 1664525u + 1013904223u;
      const int grain = int(x >> 28) - 8;
      const int r = (i * 255 / 4000 + seed * 13) % 256;
      const int g = (y * 255 / 3000 + ((i / 250 + y / 250) % 2) * 60) % 256;
      const int b = ((i + y) * 255 / 7000 + seed * 29) % 256;
      line[i] = qRgb(std::clamp(r + grain, 0, 255), std::clamp(g + grain, 0, 255), std::clamp(b + grain, 0, 255));
    }
  }
  return image;
}

QStringList makeSources(int count) {
  QDir().mkpath(kSourceDir);
  QStringList files;
  for (int i = 0; i < count; ++i)
    files << QStringLiteral("%1/photo_%2.jpg").arg(kSourceDir).arg(i, 3, 10, QLatin1Char('0'));
  std::vector<std::thread> writers;
  const int threads = std::max(1, QThread::idealThreadCount());
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&, t] {
      for (int i = t; i < count; i += threads) {
        if (QFile::exists(files[i])) continue;
        QImageWriter writer(files[i], "jpeg");
        writer.setQuality(90);
        writer.write(photo(i));
      }
    });
  for (auto& w : writers) w.join();
  return files;
}

QCoro::Task<bool> thumbnailOne(QString path) {
  // (g++ 12: lambdas with captures stay out of co_await expressions.)
  const engine::Future<QByteArray> read = runOnMediaPool([path] {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  });
  const QByteArray bytes = co_await read;
  std::optional<ThumbPixels> pixels = co_await ThumbNative::fromBytes(bytes, kThumbMaxSide);
  if (!pixels || thumbRgbaLooksUniformBlack(pixels->rgba)) co_return false;
  const QByteArray webp = co_await encodeNativeDerivative(std::move(*pixels), kThumbQuality);
  QFile out(kOursDir + QLatin1Char('/') + QFileInfo(path).completeBaseName() + QStringLiteral(".webp"));
  co_return out.open(QIODevice::WriteOnly) && out.write(webp) == webp.size();
}

QCoro::Task<double> oursOnce(QStringList files) {
  QElapsedTimer timer;
  timer.start();
  const std::vector<QString> items(files.begin(), files.end());
  const auto one = [](const QString& path) { return thumbnailOne(path); };
  const engine::Future<std::vector<bool>> all = pooledMap(items, one, QThread::idealThreadCount());
  const std::vector<bool> done = co_await all;
  const double seconds = timer.nsecsElapsed() / 1e9;
  if (std::count(done.begin(), done.end(), true) != qsizetype(files.size()))
    std::fprintf(stderr, "ours: some failed\n");
  co_return files.size() / seconds;
}

// vipsthumbnail in `processes` processes, each with its share of the files.
double vipsOnce(const QStringList& files, int processes) {
  QElapsedTimer timer;
  timer.start();
  std::vector<std::unique_ptr<QProcess>> running;
  for (int p = 0; p < processes; ++p) {
    QStringList arguments{QStringLiteral("-s"), QStringLiteral("512"), QStringLiteral("-o"),
                          kVipsDir + QStringLiteral("/%s.webp[Q=80]")};
    for (int i = p; i < files.size(); i += processes) arguments << files[i];
    auto process = std::make_unique<QProcess>();
    process->start(QStringLiteral("vipsthumbnail"), arguments);
    running.push_back(std::move(process));
  }
  for (auto& process : running)
    if (!process->waitForFinished(600000) || process->exitCode() != 0)
      std::fprintf(stderr, "vipsthumbnail failed: %s\n", process->readAllStandardError().constData());
  return files.size() / (timer.nsecsElapsed() / 1e9);
}

QCoro::Task<> runBench(int count) {
  co_await NativeLib::instance().init();
  engine::MethodChannel thumbs(QStringLiteral("orlimar/thumb"), engine::BinaryMessenger::platform());
  thumbs.setMethodCallHandler(&ThumbBridge::handle);
  std::printf("making %d 12-megapixel JPEGs in %s ...\n", count, qPrintable(kSourceDir));
  std::fflush(stdout);
  const QStringList files = makeSources(count);
  QDir().mkpath(kOursDir);
  QDir().mkpath(kVipsDir);
  const int cores = QThread::idealThreadCount();
  const bool haveVips = !QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail")).isEmpty();

  double ours = 0, vipsOne = 0, vipsMany = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double rate = co_await oursOnce(files);
    ours = std::max(ours, rate);
    if (haveVips) {
      vipsOne = std::max(vipsOne, vipsOnce(files, 1));
      vipsMany = std::max(vipsMany, vipsOnce(files, cores));
    }
  }
  const QImage sample(kOursDir + QStringLiteral("/photo_000.webp"));
  std::printf("files: %d x 4000x3000 JPEG, thumbnails %dx%d WebP q80, %d cores, best of %d rounds\n", count,
              sample.width(), sample.height(), cores, kRounds);
  std::printf("ours:                          %7.1f thumbnails/s\n", ours);
  if (haveVips) {
    const double vips = std::max(vipsOne, vipsMany);
    std::printf("vipsthumbnail, 1 process:      %7.1f thumbnails/s\n", vipsOne);
    std::printf("vipsthumbnail, %2d processes:   %7.1f thumbnails/s\n", cores, vipsMany);
    std::printf("ours / best vipsthumbnail:     %7.2f  (target >= 0.70)\n", ours / vips);
  } else {
    std::printf("vipsthumbnail is not installed: no comparison\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  engine::Future<void> done = engine::toFuture(runBench(count));
  done.then(&app, [&](const engine::Future<void>& f) {
    try {
      f.result();
      app.exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "failed: %s\n", e.what());
      app.exit(1);
    }
  });
  return app.exec();
}
