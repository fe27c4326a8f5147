// Photo optimisation of 100 12-megapixel JPEGs with the portable optimiser
// (the worker's body, one photo after another, as the job queue runs them)
// against the yardstick `djpeg | cjpeg -quality Q`, one pipeline per photo,
// where Q is the lowest cjpeg quality whose output reaches at least the
// PSNR the optimiser's copies reach (median over the photos). The photos are
// made once by ffmpeg (a test pattern under per-frame noise) in the work
// folder and kept for later runs; making them is not timed.
//
//   build/bin/optimization_bench [--count N] [runs] [work folder]
//                                (default 100 photos, 3 runs, /tmp/orlimar-optimization-bench)
//
// Figures: the two sides paired run by run, with each pair's time ratio and
// the CPU of both (this process's threads; the pipelines' own rusage), as the
// result lines of bench/support/paired.h; total output size of both sides and
// their ratio; the PSNR both reach. --count N takes the first N photos (only
// as many are made when fewer are there).

#include "../support/paired.h"
#include "optimization/jpeg_optimization.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace orlimar;
using engine::Value;

namespace {

constexpr int kPhotos = 100;

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool makePhotos(const QString& folder, int count) {
  QDir().mkpath(folder);
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  p.start(QStringLiteral("ffmpeg"),
          {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=4000x3000:rate=25", "-vf",
           "noise=alls=12:allf=t+u,format=yuvj420p", "-frames:v", QString::number(count), "-qmin", "1", "-q:v", "1",
           folder + QStringLiteral("/photo%04d.jpg")});
  return p.waitForFinished(-1) && p.exitCode() == 0;
}

double psnrOf(const QByteArray& a, const QByteArray& b) {
  const auto ra = decodeJpegRgb(JpegLayout::read(a).imageStream());
  const auto rb = decodeJpegRgb(JpegLayout::read(b).imageStream());
  if (!ra || !rb || ra->samples.size() != rb->samples.size()) return 0;
  double sum = 0;
  for (size_t i = 0; i < ra->samples.size(); ++i) {
    const double d = double(ra->samples[i]) - double(rb->samples[i]);
    sum += d * d;
  }
  return 10 * std::log10(65025.0 / (sum / double(ra->samples.size())));
}

// djpeg | cjpeg -quality q on one file; the output bytes.
QByteArray yardstick(const QString& photo, int quality) {
  QProcess p;
  p.start(QStringLiteral("sh"),
          {"-c", QStringLiteral("djpeg -pnm \"$1\" | cjpeg -quality %1").arg(quality), "sh", photo});
  p.waitForFinished(-1);
  return p.readAllStandardOutput();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  int count = kPhotos;
  if (const qsizetype at = args.indexOf(QStringLiteral("--count")); at >= 0 && at + 1 < args.size()) {
    count = std::clamp(args[at + 1].toInt(), 1, kPhotos);
    args.remove(at, 2);
  }
  const int runs = args.size() > 0 ? std::max(1, args[0].toInt()) : 3;
  const QString work = args.size() > 1 ? args[1] : QStringLiteral("/tmp/orlimar-optimization-bench");
  const QString sources = work + QStringLiteral("/photos");

  QStringList photos;
  const auto list = [&] {
    photos.clear();
    for (const QString& name : QDir(sources).entryList({"*.jpg"}, QDir::Files, QDir::Name))
      photos << sources + u'/' + name;
  };
  list();
  if (photos.size() < count) {
    std::printf("making %d photos with ffmpeg…\n", count);
    std::fflush(stdout);
    if (!makePhotos(sources, count)) {
      std::fprintf(stderr, "ffmpeg could not make the photos\n");
      return 1;
    }
    list();
  }
  photos = photos.mid(0, count);

  // Our side, once untimed for the sizes and the PSNR to match.
  qint64 sourceBytes = 0;
  qint64 ourBytes = 0;
  int optimized = 0;
  std::vector<double> ourPsnr;
  for (const QString& photo : photos) {
    const QByteArray bytes = readFile(photo);
    sourceBytes += bytes.size();
    const Value reply = optimizeJpeg(Value::map({{"bytes", bytes}, {"quality", 1}, {"maxPixels", 12600000}}));
    if (reply["reason"].toString() != QLatin1String("optimized")) {
      std::printf("  %s: %s\n", qPrintable(photo), qPrintable(reply["reason"].toString()));
      ourBytes += bytes.size();
      continue;
    }
    ++optimized;
    ourBytes += reply["bytes"].toBytes().size();
    ourPsnr.push_back(psnrOf(bytes, reply["bytes"].toBytes()));
  }
  if (ourPsnr.empty()) {
    std::fprintf(stderr, "no photo was optimised\n");
    return 1;
  }
  std::sort(ourPsnr.begin(), ourPsnr.end());
  const double target = ourPsnr[ourPsnr.size() / 2];

  // The yardstick's quality: the lowest that reaches the target on the first photos.
  const QStringList sample = photos.mid(0, std::min<qsizetype>(5, photos.size()));
  int quality = 100;
  for (int q = 60; q <= 100; ++q) {
    std::vector<double> reached;
    for (const QString& photo : sample) reached.push_back(psnrOf(readFile(photo), yardstick(photo, q)));
    std::sort(reached.begin(), reached.end());
    if (reached[reached.size() / 2] >= target) {
      quality = q;
      break;
    }
  }
  qint64 theirBytes = 0;
  std::vector<double> theirPsnr;
  for (const QString& photo : photos) {
    const QByteArray out = yardstick(photo, quality);
    theirBytes += out.size();
    theirPsnr.push_back(psnrOf(readFile(photo), out));
  }
  std::sort(theirPsnr.begin(), theirPsnr.end());

  const bench::Pairs pairs = bench::paired(
      runs,
      [&] {
        std::vector<QByteArray> inputs;
        for (const QString& photo : photos) inputs.push_back(readFile(photo));
        return bench::timed([&] {
          for (const QByteArray& bytes : inputs)
            optimizeJpeg(Value::map({{"bytes", bytes}, {"quality", 1}, {"maxPixels", 12600000}}));
        });
      },
      [&] {
        bench::Sample all;
        QElapsedTimer timer;
        timer.start();
        const std::string script = "djpeg -pnm \"$1\" | cjpeg -quality " + std::to_string(quality);
        for (const QString& photo : photos) {
          const auto one = bench::runChild({"sh", "-c", script, "sh", photo.toStdString()});
          if (!one) {
            std::fprintf(stderr, "djpeg | cjpeg failed on %s\n", qPrintable(photo));
            std::exit(1);
          }
          all.cpu += one->cpu;
        }
        all.wall = double(timer.nsecsElapsed()) / 1e9;
        return all;
      });

  std::printf("photo optimisation, %lld photos of 4000x3000 (%.1f MB), balanced, %d runs\n", qlonglong(photos.size()),
              double(sourceBytes) / 1e6, runs);
  bench::printWallResult(
      "photo optimisation (decode, check, encode, verify) vs djpeg piped to cjpeg -quality " + std::to_string(quality),
      pairs, 1.3);
  bench::printCpuResult("photo optimisation CPU vs djpeg piped to cjpeg", pairs, 1.3);
  std::printf("  optimised %d of %lld; output %.1f MB vs %.1f MB (ratio %.3f); saved %.1f%% vs %.1f%%\n", optimized,
              qlonglong(photos.size()), double(ourBytes) / 1e6, double(theirBytes) / 1e6,
              double(ourBytes) / double(theirBytes), 100.0 * double(sourceBytes - ourBytes) / double(sourceBytes),
              100.0 * double(sourceBytes - theirBytes) / double(sourceBytes));
  std::printf("  PSNR median: optimiser %.2f dB, yardstick %.2f dB\n", target, theirPsnr[theirPsnr.size() / 2]);
  return 0;
}
