// Indexing throughput of visual search with the tiny test model. Every photo
// is a distinct 3000 × 2000 JPEG (a gradient with the photo's number drawn on
// it); each is decoded at 224 × 224, converted to model input and embedded
// through the worker, one after another as the indexer does.
#include "vsearch/embed_worker.h"
#include "vsearch/embedder.h"
#include "vsearch/image_decoder.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace orlimar;

namespace {

// Keeps this thread's events running until the future finishes, so work that completes through the
// event loop can still arrive. There is no timeout: a future that never finishes keeps the loop
// going.
template<typename T>
T wait(const engine::Future<T>& f) {
  while (!f.isFinished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  return f.result();
}

// Both hues depend on `n`: photo 0 runs from hue 0 to 120, photo 10 from 10 to 310 (1030 % 360).
// The hue pair repeats after 360 photos, and the drawn number keeps later ones distinct.
QByteArray photo(int n) {
  QImage image(3000, 2000, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient g(0, 0, 3000, 2000);
  g.setColorAt(0, QColor::fromHsv((n * 37) % 360, 200, 230));
  g.setColorAt(1, QColor::fromHsv((n * 91 + 120) % 360, 160, 60));
  p.fillRect(image.rect(), g);
  p.setFont(QFont(QStringLiteral("DejaVu Sans"), 300));
  p.drawText(image.rect(), Qt::AlignCenter, QString::number(n));
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(85);
  writer.write(image);
  return bytes;
}

// Takes its own copy to sort, and needs at least one sample. With an even count the median is the
// upper middle value: index 500 of 1000.
void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-14s min %7.3f ms  median %7.3f ms  max %7.3f ms\n", name, ms.front(), ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Text that is not a number parses as 0 and is raised to 1, so `report` has a sample to read.
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;

  QTemporaryDir dir;
  QProcess python;
  python.start(QStringLiteral(VSEARCH_PYTHON), {QStringLiteral(VSEARCH_MODEL_SCRIPT), dir.path()});
  python.waitForFinished(120000);
  QFile modelFile(dir.path() + QStringLiteral("/vision.onnx"));
  // Opening the file also catches a script that exits with 0 but leaves no model in the folder.
  if (python.exitCode() != 0 || !modelFile.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot write the tiny model (python3-onnx)\n");
    return 1;
  }
  auto worker = wait(EmbedWorker::spawn(modelFile.readAll()));

  std::printf("writing %d photos...\n", count);
  std::vector<QByteArray> photos;
  // All photos are encoded and held in memory before the total timer starts, which keeps their
  // creation out of the throughput.
  for (int i = 0; i < count; ++i) photos.push_back(photo(i));

  std::vector<double> decode, prepare, infer;
  QElapsedTimer total, step;
  total.start();
  for (const QByteArray& bytes : photos) {
    step.start();
    // The target ignores the source size, so the 3:2 photo is asked for as a square.
    auto decoder = encodedImageCodec(bytes, [](int, int) { return TargetSize{kEmbedImageSize, kEmbedImageSize}; });
    const QImage frame = decoder.getNextFrame().image;
    decode.push_back(step.nsecsElapsed() / 1e6);

    step.start();
    const QImage rgba = frame.convertToFormat(QImage::Format_RGBA8888);
    QByteArray raw(kEmbedImageSize * kEmbedImageSize * 4, Qt::Uninitialized);
    // Copying row by row drops any padding between image rows and fills the whole uninitialised
    // buffer. The frame must be at least `kEmbedImageSize` on both sides.
    for (int y = 0; y < kEmbedImageSize; ++y)
      std::memcpy(raw.data() + y * kEmbedImageSize * 4, rgba.constScanLine(y), kEmbedImageSize * 4);
    auto pixels = rgbaToChw(raw, kEmbedImageSize, {127.5, 127.5, 127.5}, {127.5, 127.5, 127.5});
    prepare.push_back(step.nsecsElapsed() / 1e6);

    step.start();
    // Waiting here keeps one photo in flight, so the figure includes the round trip to the worker.
    wait(worker->embedPixels(std::move(pixels)));
    infer.push_back(step.nsecsElapsed() / 1e6);
  }
  const double seconds = total.nsecsElapsed() / 1e9;
  std::printf("%d photos in %.2f s: %.1f photos/s\n", count, seconds, count / seconds);
  report("decode", decode);
  report("preprocess", prepare);
  report("inference", infer);
  worker->dispose();
  return 0;
}
