// The viewer's decode of a camera JPEG at display size: decodeViewerImage
// (size read, header, libjpeg's DCT-scaled decode, the step to the fit,
// orientation, colour and layout) fitting each photo into a 1920 × 1080
// window, paired run by run with `djpeg -scale M/8 -outfile /dev/null` of the
// same file at the smallest M/8 that covers that fit. The bytes are in
// memory; djpeg reads its file from the page cache. CPU is that of every
// thread of this process and of djpeg; it is reported without a target: the
// viewer decodes a large photo in bands on several threads, each band's
// decoder passing over the rows before it, which spends some CPU for a
// shorter wait. One line per photo, then the result
// lines of bench/support/paired.h over every pair of every photo.
//
//   build/bin/viewer_decode_bench [pairs=7] [photo folder]
// It makes VIEWER_DECODE_BENCH_PHOTOS camera-like 12 MP photos (default 6,
// one per test pattern, the first and the sixth turned by their EXIF
// orientation) and adds every JPEG under the folder when one is given (e.g.
// a folder the sample kit made).

#include "../support/paired.h"
#include "viewer/viewer_pages.h"
#include "viewer_photos.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

using namespace orlimar;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = bench::roundsFrom(argc, argv, "VIEWER_DECODE_BENCH_ROUNDS", 7);
  const int count = qEnvironmentVariableIsSet("VIEWER_DECODE_BENCH_PHOTOS")
                        ? qEnvironmentVariableIntValue("VIEWER_DECODE_BENCH_PHOTOS")
                        : 6;
  QTemporaryDir temp;
  QStringList files;
  if (count > 0) {
    std::fprintf(stderr, "making %d camera-like photos of 12 MP in %s…\n", count, qPrintable(temp.path()));
    files = bench::makePhotos(temp.path(), count);
    if (files.isEmpty()) {
      std::fprintf(stderr, "viewer_decode_bench: could not make the photos (ffmpeg, exiftool)\n");
      return 1;
    }
  }
  const qsizetype made = files.size();
  if (argc > 2) files += bench::photosIn(QString::fromLocal8Bit(argv[2]));
  if (files.isEmpty()) {
    std::fprintf(stderr, "viewer_decode_bench: no JPEG photos\n");
    return 1;
  }
  const QSize box(1920, 1080);
  std::printf("viewer_decode_bench: %lld photos into %d x %d, %d pairs each\n", static_cast<long long>(files.size()),
              box.width(), box.height(), rounds);

  bench::Pairs all;
  for (qsizetype i = 0; i < files.size(); ++i) {
    const QString& file = files[i];
    const QFileInfo info(file);
    const QString name = (i < made ? QStringLiteral("made") : info.dir().dirName()) + '/' + info.fileName();
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return 1;
    const QByteArray bytes = f.readAll();
    const QImage first = decodeViewerImage(bytes, box);  // also warms the plug-ins and the allocator
    const bench::Pairs pairs = bench::paired(
        rounds,
        [&] {
          return bench::timed([&] {
            if (decodeViewerImage(bytes, box).isNull()) std::exit(1);
          });
        },
        [&] { return bench::djpegAtDisplayScale(file, box); });
    const bench::Spread r = bench::spread(pairs.ratios());
    std::printf("  %-26s %4d x %-4d  ours %6.2f ms %5.1f cpu-ms  djpeg %6.2f ms %5.1f cpu-ms  ratio %.2f/%.2f/%.2f\n",
                qPrintable(name), first.width(), first.height(), pairs.oursWall().median * 1000,
                pairs.oursCpu().median * 1000, pairs.referenceWall().median * 1000, pairs.referenceCpu().median * 1000,
                r.min, r.median, r.max);
    all.ours.insert(all.ours.end(), pairs.ours.begin(), pairs.ours.end());
    all.reference.insert(all.reference.end(), pairs.reference.begin(), pairs.reference.end());
  }
  bench::printWallResult("viewer decode at display size vs djpeg -scale M/8", all, 1.0);
  bench::printCpuResult("viewer decode at display size CPU vs djpeg -scale M/8", all, 0);
  return 0;
}
