// The full-screen viewer on a vault of camera-like 12-megapixel photos
// (4032 × 3024 JPEG with a camera's EXIF, GPS, XMP and IPTC, made as the
// sample kit makes them: ffmpeg test patterns tagged with exiftool) in a
// 1920 × 1080 window, each figure paired run by run with `djpeg` decoding the
// same file at the display scale (the smallest M/8 that covers the window's
// fit):
//   open, preview cached — from the opener's call until the first frame that
//                          shows the original decoded at screen size has
//                          been drawn whole, while the opener lends the
//                          photo's preview;
//   open, cold           — the same with nothing lent (thumbnail, original
//                          and decode all from the vault);
//   paging               — from a Right key press to the drawn frame that
//                          shows the next photo's original, after giving its
//                          neighbours time to decode; every step is a sample
//                          (a neighbour that was not ready in time is timed
//                          all the same, and counted).
// Prints the result lines of bench/support/paired.h.
//
//   build/bin/viewer_bench [pairs=5] [photo folder]
// (on the offscreen platform when there is no display)
// Without a folder it makes VIEWER_BENCH_PHOTOS photos (default 100) in a
// temporary folder; with one it takes every JPEG under it (e.g. a folder the
// sample kit made).

#include "../support/bench_support.h"
#include "../support/paired.h"
#include "viewer_photos.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "settings/key_value_store.h"
#include "settings/settings.h"
#include "vault/bridge/native_handles.h"
#include "vault/testkit/vault_test_support.h"
#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_install.h"
#include "viewer/viewer_pages.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace orlimar;
using orlimar::testing::await;

namespace {

using bench::djpegAtDisplayScale;
using bench::makePhotos;
using bench::Pairs;
using bench::photosIn;
using bench::Sample;
using bench::waitFor;

double msSince(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }

// Sees every event the application delivers, while installed on it.
struct EventWatch final : QObject {
  std::function<void(QEvent*)> onEvent;
  bool eventFilter(QObject*, QEvent* event) override {
    if (onEvent) onEvent(event);
    return false;
  }
};

QByteArray encode(const QImage& image, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", quality);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  // Without a display (a headless build machine) the window is an offscreen one.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = bench::roundsFrom(argc, argv, "VIEWER_BENCH_ROUNDS", 5);
  QTemporaryDir temp;
  QStringList files;
  if (argc > 2) {
    files = photosIn(QString::fromLocal8Bit(argv[2]));
  } else {
    const int count = std::max(2, qEnvironmentVariableIntValue("VIEWER_BENCH_PHOTOS") > 0
                                      ? qEnvironmentVariableIntValue("VIEWER_BENCH_PHOTOS")
                                      : 100);
    std::fprintf(stderr, "making %d camera-like photos of 12 MP in %s…\n", count, qPrintable(temp.path()));
    files = makePhotos(temp.path(), count);
  }
  if (files.size() < 2) {
    std::fprintf(stderr, "viewer_bench: need at least two JPEG photos\n");
    return 1;
  }
  orlimar::testing::RealVault real;
  qint64 totalBytes = 0;
  QByteArray preview0;
  QStringList names;
  for (int i = 0; i < files.size(); ++i) {
    QFile f(files[i]);
    if (!f.open(QIODevice::ReadOnly)) return 1;
    const QByteArray bytes = f.readAll();
    totalBytes += bytes.size();
    if (i == 0) {
      QImageReader reader(files[i]);
      reader.setAutoTransform(true);
      preview0 = encode(reader.read().scaledToWidth(2048, Qt::SmoothTransformation), 80);
    }
    // Sorted names keep the vault's order that of the files.
    names << QStringLiteral("%1 %2").arg(i, 4, 10, QChar('0')).arg(QFileInfo(files[i]).fileName());
    await(real.vault->importBytes(QString(), names.back(), bytes, uint64_t(1000 + i),
                                  std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
  }
  std::vector<VaultItem> items = await(real.vault->list(QString()));
  std::sort(items.begin(), items.end(), [](const VaultItem& a, const VaultItem& b) { return a.name < b.name; });
  std::printf("viewer_bench: %lld photos, %.2f MB on average, window 1920 x 1080, %d pairs\n",
              static_cast<long long>(files.size()), double(totalBytes) / files.size() / 1e6, runs);

  SettingsController settings(std::make_shared<orlimar::testing::MemoryPreferences>());
  QWidget window;
  SettingsScope::provide(&window, &settings);
  window.resize(1920, 1080);
  const QSize box = window.size();
  auto* nav = new engine::Navigator(&window);
  nav->resize(window.size());
  window.show();
  auto* base = new QWidget;
  nav->push(engine::fadeThrough(base));
  nav->finishAnimations();
  installMediaViewer();

  // Opening photo 0 through the opener's hook until its sharp frame.
  int noSharp = 0;
  const auto openOnce = [&](bool lendPreview) -> Sample {
    MediaViewerRequest request;
    request.vault = real.vault;
    request.items = items;
    request.startIndex = 0;
    if (lendPreview)
      request.reuse.bestDisplay = [&](const QString& id) -> std::optional<MediaDisplaySource> {
        if (id != items[0].id) return std::nullopt;
        return MediaDisplaySource{preview0, MediaSourceKind::preview, std::nullopt};
      };
    bool sharp = false;
    double frameMs = -1;
    // The clock stops when the event that drew the first sharp frame is
    // done: at the next event the application delivers that is not a paint
    // of that frame. Polling would add whatever else ran before it looked.
    EventWatch frameEnd;
    const double cpu = bench::processCpuSeconds();
    QElapsedTimer t;
    frameEnd.onEvent = [&](QEvent* event) {
      if (sharp && frameMs < 0 && event->type() != QEvent::Paint) frameMs = msSince(t);
    };
    qApp->installEventFilter(&frameEnd);
    t.start();
    auto closed = openMediaViewer(base, std::move(request));
    auto* screen = nav->currentRoute()->page()->findChild<MediaViewerScreen*>();
    QObject::connect(screen, &MediaViewerScreen::sharpFrameShown, screen, [&] { sharp = true; });
    if (!waitFor([&] { return frameMs >= 0; }, 20000)) {
      ++noSharp;
      auto* page = qobject_cast<ViewerImagePage*>(screen->pageFor(items[0].id));
      std::fprintf(stderr, "no sharp frame in 20 s (timed as 20 s): page %d layer %d failed %d\n", page != nullptr,
                   page ? page->shownLayer() : -1, page ? page->originalFailed() : -1);
    }
    qApp->removeEventFilter(&frameEnd);
    const Sample s{(frameMs >= 0 ? frameMs : msSince(t)) / 1000, bench::processCpuSeconds() - cpu};
    nav->pop();
    nav->finishAnimations();
    await(closed);
    QCoreApplication::processEvents();
    return s;
  };
  openOnce(true);  // warms the decoder plug-ins
  Pairs cached, cold;
  for (int run = 0; run < runs; ++run) {
    cached.ours.push_back(openOnce(true));
    cached.reference.push_back(djpegAtDisplayScale(files[0], box));
    cold.ours.push_back(openOnce(false));
    cold.reference.push_back(djpegAtDisplayScale(files[0], box));
  }
  // The first sharp frame against the decode limit.
  bench::printWallResult("viewer open 12 MP, preview lent vs djpeg at display scale", cached, 1.2);
  bench::printWallResult("viewer open 12 MP, cold vs djpeg at display scale", cold, 1.2);
  bench::printCpuResult("viewer open 12 MP CPU, cold vs djpeg at display scale", cold, 0);

  // Paging through every photo: before each step the neighbour gets up to
  // 20 s to decode (untimed, as a person looks at a photo); the step is timed
  // from the key press until a drawn frame shows the next photo's original,
  // whether or not the neighbour was ready. Each step is paired with djpeg of
  // the photo it pages to.
  engine::setReduceMotion(true);
  MediaViewerRequest request;
  request.vault = real.vault;
  request.items = items;
  auto closed = openMediaViewer(base, std::move(request));
  nav->finishAnimations();
  auto* screen = nav->currentRoute()->page()->findChild<MediaViewerScreen*>();
  qint64 sharpIndex = -1;
  QObject::connect(screen, &MediaViewerScreen::sharpFrameShown, screen, [&](qint64 index) { sharpIndex = index; });
  Pairs paging;
  int notReady = 0, late = 0, stuck = 0;
  for (int i = 0; i + 1 < int(items.size()); ++i) {
    auto* next = qobject_cast<ViewerImagePage*>(screen->pageFor(items[size_t(i + 1)].id));
    if (!next || !waitFor([&] { return next->shownLayer() == 3; }, 20000)) ++notReady;
    const double cpu = bench::processCpuSeconds();
    QElapsedTimer t;
    t.start();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    QCoreApplication::sendEvent(screen, &press);
    const bool shown = waitFor(
        [&] {
          screen->window()->repaint();
          auto* page = qobject_cast<ViewerImagePage*>(screen->pageFor(items[size_t(i + 1)].id));
          return screen->index() == i + 1 && (sharpIndex == i + 1 || (page && page->shownLayer() == 3));
        },
        20000);
    paging.ours.push_back({msSince(t) / 1000, bench::processCpuSeconds() - cpu});
    paging.reference.push_back(djpegAtDisplayScale(files[i + 1], box));
    if (!shown) ++late;
    if (screen->index() != i + 1) {
      ++stuck;
      std::fprintf(stderr, "paging stuck at %lld\n", static_cast<long long>(screen->index()));
    }
  }
  std::vector<double> pagingMs;
  for (const Sample& s : paging.ours) pagingMs.push_back(s.wall * 1000);
  std::printf(
      "paging: %zu steps, %d with the neighbour not decoded (or not yet made) before the key, %d without the original "
      "shown in "
      "20 s, %d stuck; p95 %.1f ms\n",
      paging.ours.size(), notReady, late, stuck, bench::percentile(pagingMs, 0.95));
  if (noSharp) std::printf("open: %d runs without a sharp frame in 20 s (timed as 20 s)\n", noSharp);
  bench::printWallResult("viewer paging to a decoded neighbour vs djpeg at display scale", paging, 0);
  const double p95 = bench::percentile(pagingMs, 0.95);
  std::printf("RESULT viewer paging, p95 of %zu steps | %.1f ms | - | - | <= 16.7 ms | %s\n", pagingMs.size(), p95,
              p95 <= 16.7 ? "yes" : "no");
  nav->pop();
  nav->finishAnimations();
  await(closed);
  SettingsScope::provide(&window, nullptr);
  return 0;
}
