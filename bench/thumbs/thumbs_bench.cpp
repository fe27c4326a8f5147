// Thumbnail throughput: 12-megapixel JPEGs in a vault made into 512-pixel
// WebP thumbnails (quality 80) and stored, the way an import makes them: the
// import's derivative scheduler (its chunks, parallel jobs and pauses) running
// the import's thumbnail jobs on the items (reading and decrypting each photo
// from the vault, the runner's thumbnail service over its channel, black
// test, straightening, WebP encoding and storing in the core). Paired run by
// run with vipsthumbnail reading the same files at the same size, in
// processes of its own (two fewer than the cores, so the figure is taken
// beside a program that still has room to work); prints the result lines of
// bench/support/paired.h. The photos are a sample kit's camera JPEGs (made by
// the sample-media tool, as a phone writes them) when a kit is named, else
// test pictures made once in /tmp.
//
//   thumbs_bench [pairs=3] [count=200] [kit folder] [vipsthumbnail processes]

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

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <cstdio>
#include <thread>
#include <vector>

#include "../support/bench_support.h"
#include "../support/paired.h"
#include "engine/async/pooled_map.h"
#include "engine/channels/method_channel.h"
#include "services/thumb_bridge.h"
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"
#include "vault/media/derivative_image.h"
#include "vault/media/derivative_jobs.h"
#include "vault/media/testkit/media_test_support.h"
#include "support/wait_until.h"
#include "vault/testkit/vault_test_support.h"
#include "vault/media/derivative_policy.h"
#include "vault/media/media_pool.h"
#include "vault/media/thumb_native.h"

using namespace orlimar;

namespace {

const QString kSourceDir = QStringLiteral("/tmp/orlimar_thumbs_bench/src");
const QString kVipsDir = QStringLiteral("/tmp/orlimar_thumbs_bench/vips");

// User plus system seconds of the children this process has waited for.
double childrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return bench::seconds(u.ru_utime) + bench::seconds(u.ru_stime);
}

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

// The first count of the kit's camera photos.
QStringList kitSources(const QString& kit, int count) {
  const QStringList out = bench::cameraPhotosIn(kit);
  if (out.size() < count)
    throw std::runtime_error("the kit holds fewer camera photos than asked for (sample-media OUT --photos N)");
  return out.mid(0, count);
}

// One run of the import's thumbnail jobs for every item through the
// derivative scheduler, until the scheduler has finished.
QCoro::Task<bench::Sample> oursOnce(DerivativeJobs* jobs, std::vector<QString> ids) {
  std::vector<DerivativeJobs::Job> run;
  for (const QString& id : ids) run.push_back([jobs, id] { return jobs->makeImageThumb(id); });
  const double cpu = bench::processCpuSeconds();
  QElapsedTimer timer;
  timer.start();
  const engine::Future<void> done = jobs->runThumbJobsBackground(std::move(run));
  co_await done;
  co_return bench::Sample{timer.nsecsElapsed() / 1e9, bench::processCpuSeconds() - cpu};
}

// vipsthumbnail in `processes` processes, each with its share of the files.
bench::Sample vipsOnce(const QStringList& files, int processes) {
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
  // The processes' CPU from their rusage, as QProcess has reaped them.
  return {timer.nsecsElapsed() / 1e9, 0};
}

QCoro::Task<> runBench(std::shared_ptr<AppVault> vault, int rounds, int count, QString kit, int processes) {
  engine::MethodChannel thumbs(QStringLiteral("orlimar/thumb"), engine::BinaryMessenger::platform());
  thumbs.setMethodCallHandler(&ThumbBridge::handle);
  QStringList files;
  if (kit.isEmpty()) {
    std::printf("making %d 12-megapixel JPEGs in %s ...\n", count, qPrintable(kSourceDir));
    std::fflush(stdout);
    files = makeSources(count);
  } else {
    files = kitSources(kit, count);
  }
  QDir().mkpath(kVipsDir);
  const int cores = QThread::idealThreadCount();
  if (QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail")).isEmpty())
    throw std::runtime_error("vipsthumbnail is not installed");

  // The photos go into the vault first, as an import stores them before it
  // schedules their thumbnails.
  std::vector<QString> items;
  qint64 total = 0;
  for (const QString& path : files) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read a source");
    const QByteArray bytes = file.readAll();
    const engine::Future<QString> imported =
        vault->importBytes(QString(), QFileInfo(path).fileName(), bytes, 1000, std::numeric_limits<int32_t>::min(),
                           std::numeric_limits<int32_t>::min(), 2);
    items.push_back(co_await imported);
    total += bytes.size();
  }
  orlimar::testing::StubGallery gallery(vault);
  DerivativeJobs jobs(gallery);

  bench::Pairs pairs;
  for (int round = 0; round < rounds; ++round) {
    const engine::Future<bench::Sample> run = engine::toFuture(oursOnce(&jobs, items));
    pairs.ours.push_back(co_await run);
    const double children = childrenCpuSeconds();
    bench::Sample vips = vipsOnce(files, processes);
    vips.cpu = childrenCpuSeconds() - children;
    pairs.reference.push_back(vips);
  }
  const std::optional<QByteArray> sample = co_await vault->readThumbnail(items.front());
  const QImage thumb = sample ? QImage::fromData(*sample) : QImage();
  const QByteArray load = bench::loadAverage().toUtf8();
  std::printf(
      "files: %d x 12 MP JPEG (%s, %.1f MB in all), thumbnails %dx%d WebP q80, %d cores, load %s, %d pairs; "
      "ours %.1f thumbnails/s, vipsthumbnail in %d processes %.1f thumbnails/s (medians)\n",
      count, kit.isEmpty() ? "test pictures" : "sample kit", double(total) / 1e6, thumb.width(), thumb.height(), cores,
      load.constData(), rounds, count / pairs.oursWall().median, processes, count / pairs.referenceWall().median);
  const bench::Spread ours = bench::spread([&] {
    std::vector<double> v;
    for (const bench::Sample& x : pairs.ours) v.push_back(x.wall);
    return v;
  }());
  std::printf("ours: %.2f / %.2f / %.2f s (min / median / max)\n", ours.min, ours.median, ours.max);
  // Throughput of at least 0.7 of vipsthumbnail's: the time at most 1 / 0.7 of its time.
  bench::printWallResult(
      "thumbnails 12 MP through the import scheduler vs vipsthumbnail in " + std::to_string(processes) + " processes",
      pairs, 1 / 0.7);
  bench::printCpuResult("thumbnails CPU vs vipsthumbnail", pairs, 0);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = bench::roundsFrom(argc, argv, "THUMBS_BENCH_ROUNDS", 3);
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const QString kit = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
  const int processes = argc > 4 ? std::max(1, std::atoi(argv[4])) : std::max(1, QThread::idealThreadCount() - 2);
  orlimar::testing::RealVault real;
  try {
    // A long wait: the pairs run for minutes on a busy machine.
    const engine::Future<void> done = engine::toFuture(runBench(real.vault, rounds, count, kit, processes));
    if (!testsupport::waitUntil([&] { return done.isFinished(); }, std::chrono::hours(2)))
      throw std::runtime_error("the benchmark did not finish");
    done.result();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
