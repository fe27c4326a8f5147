// Resident memory of the library and the full-screen viewer on a library of
// camera-like 12-megapixel photos (4032 × 3024 JPEG with real detail:
// ImageMagick plasma with noise, each a shifted copy of one of a few bases,
// tagged with a camera's EXIF by exiftool; about 3 MB each, with the stored
// thumbnail and preview an import makes). Each run is a fresh process that
// shows the Photos section in a 1920 × 1080 window until its first screen of
// thumbnails is decoded, opens the viewer on the first photo as a click does,
// pages with the Right key through every photo (each until its original is
// drawn), and goes back to the grid:
//   before — resident size with the grid shown, before the viewer opens;
//   peak   — the highest resident size from then to the end of the run;
//   after  — resident size with the grid shown again.
// Figures (RESULT lines of bench/support/paired.h, min/median/max of the
// runs' ratios):
//   after over before                           target ratio <= 1.5;
//   peak − before over the caches' budgets + 150 MiB   target ratio <= 1.
// The budgets are those the viewer and the library hold while it is open: the
// engine's image cache as the viewer raises it, the viewer's display sources,
// film thumbnails and the originals of its keep window (five of the largest
// photo), and the library's hi-res bytes the viewer hands back.
//
//   build/bin/viewer_memory_bench [runs=3] [photo folder]
// Without a folder it makes VIEWER_MEMORY_BENCH_PHOTOS photos (default 200)
// in a temporary folder; with one it takes every JPEG under it. With
// VIEWER_MEMORY_BENCH_VAULT naming a folder the vault is made there once and
// kept for later runs. With VIEWER_MEMORY_BENCH_TRACE set each run prints its caches and the
// allocator's figures at every step to standard error.

#include "../support/bench_support.h"
#include "../support/paired.h"
#include "engine/platform/memory_pressure.h"
#include "engine/ui/image_cache.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "gallery/gallery_grid.h"
#include "gallery/gallery_screen.h"
#include "gallery/gallery_thumbs.h"
#include "gallery_commands/gallery_commands_install.h"
#include "l10n/locale_scope.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "settings/key_value_store.h"
#include "settings/settings.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/derivative_image.h"
#include "vault/media/derivative_policy.h"
#include "vault/paged_catalog.h"
#include "vault/testkit/vault_test_support.h"
#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_film_strip.h"
#include "viewer/viewer_install.h"
#include "viewer/viewer_items.h"
#include "viewer/viewer_pages.h"
#include "viewer/viewer_sources.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

using namespace orlimar;
using orlimar::testing::await;

namespace {

constexpr char kPassword[] = "pw";
constexpr double kMiB = 1024.0 * 1024.0;

using bench::residentMiB;
using bench::runTool;
using bench::waitFor;

// Runs every command, three at a time; false when one fails.
bool runAll(const std::vector<QStringList>& commands) {
  std::vector<std::unique_ptr<QProcess>> running;
  bool ok = true;
  auto reap = [&](std::size_t keep) {
    while (running.size() > keep) {
      QProcess& p = *running.front();
      ok = p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 && ok;
      running.erase(running.begin());
    }
  };
  for (const QStringList& command : commands) {
    reap(2);
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->setStandardOutputFile(QProcess::nullDevice());
    p->start(command.front(), command.mid(1));
    running.push_back(std::move(p));
  }
  reap(0);
  return ok;
}

// Camera-like 12 MP JPEGs in dir: a few plasma bases with noise, each photo a
// shifted copy of one of them, tagged with its own camera, date and place.
QStringList makePhotos(const QString& dir, int count) {
  constexpr int kBases = 6;
  std::vector<QStringList> commands;
  for (int k = 0; k < kBases; ++k)
    commands.push_back({"convert", "-seed", QString::number(17 + k), "-size", "1008x756", "plasma:fractal", "-resize",
                        "4032x3024!", "-attenuate", "0.45", "+noise", "Gaussian", "-quality", "88",
                        dir + QStringLiteral("/base%1.jpg").arg(k)});
  if (!runAll(commands)) return {};
  commands.clear();
  QStringList files;
  for (int i = 0; i < count; ++i) {
    files << dir + QStringLiteral("/IMG_%1.JPG").arg(i + 1, 4, 10, QChar('0'));
    commands.push_back({"convert", dir + QStringLiteral("/base%1.jpg").arg(i % kBases), "-roll",
                        QStringLiteral("+%1+%2").arg(97 * i % 4032).arg(61 * i % 3024), "-quality", "88",
                        files.back()});
  }
  if (!runAll(commands)) return {};
  // One exiftool for every file: its arguments file runs one command per photo.
  QFile args(dir + QStringLiteral("/exif.args"));
  if (!args.open(QIODevice::WriteOnly)) return {};
  const QStringList cities{"Paris 48.8566 2.3522", "Tokyo 35.6762 139.6503", "Munich 48.1351 11.5820"};
  for (int i = 0; i < count; ++i) {
    const QStringList c = cities[i % cities.size()].split(' ');
    const QStringList lines{"-q",
                            "-overwrite_original",
                            "-Make=Acme",
                            "-Model=Acme X100",
                            "-LensModel=Acme 24mm f/1.8",
                            "-FNumber=1.8",
                            "-ISO=200",
                            "-ExposureTime=1/120",
                            QStringLiteral("-DateTimeOriginal=%1:%2:%3 10:15:30")
                                .arg(2015 + i % 11)
                                .arg(1 + i % 12, 2, 10, QChar('0'))
                                .arg(1 + i * 7 % 28, 2, 10, QChar('0')),
                            "-GPSLatitude=" + c[1],
                            "-GPSLatitudeRef=N",
                            "-GPSLongitude=" + c[2],
                            "-GPSLongitudeRef=E",
                            "-OwnerName=Jane Q Private",
                            QStringLiteral("-SerialNumber=SN-%1").arg(i),
                            "-XMP:City=" + c[0],
                            "-IPTC:City=" + c[0],
                            "-Comment=ORLIMAR-SAMPLE",
                            files[i],
                            "-execute"};
    args.write((lines.join('\n') + '\n').toUtf8());
  }
  args.close();
  if (!runTool("exiftool", {"-@", args.fileName()})) return {};
  return files;
}

QStringList photosIn(const QString& dir) {
  QStringList files;
  QDirIterator it(dir, {"*.jpg", "*.JPG", "*.jpeg", "*.JPEG"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString f = it.next();
    if (!QFileInfo(f).fileName().startsWith(QLatin1String("base"))) files << f;
  }
  files.sort();
  return files;
}

// Imports the photos with the thumbnail and preview an import stores.
bool makeVault(const QStringList& files, const QString& vaultDir, const QString& stateDir) {
  orlimar::testing::bringUpNativeLibrary();
  auto vault = await(AppVault::open(vaultDir, QString::fromLatin1(kPassword), 7, stateDir, 1u));
  for (int i = 0; i < files.size(); ++i) {
    QFile f(files[i]);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray bytes = f.readAll();
    const QString id = await(vault->importBytes(
        QString(), QFileInfo(files[i]).fileName(), bytes, uint64_t(1'600'000'000'000LL - qint64(i) * 60'000),
        std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
    const auto thumb = await(makeWebpDerivative(bytes, kThumbMaxSide, kThumbQuality));
    const auto preview = await(makeWebpDerivative(bytes, kPreviewMaxSide, kPreviewQuality, true));
    if (!thumb || !preview) return false;
    await(vault->setThumbnail(id, *thumb));
    await(vault->setPreview(id, *preview));
  }
  await(vault->close());
  vault->dispose();
  return true;
}

void settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Every visible cell of the grid shows its decoded thumbnail.
bool gridComplete(GalleryScreen& level) {
  GalleryGridView* grid = level.grid();
  PagedCatalogQuery* query = level.pagedTimeline();
  if (!query || level.currentBody() != grid || !level.state().initialJumpDone) return false;
  const auto range = grid->visibleRange();
  if (!range) return false;
  const int bucket = GalleryThumbnails::thumbBucketFor(grid->geometry().edge, level.devicePixelRatio());
  for (qint64 index = range->first; index <= range->second; ++index) {
    const auto item = query->peek(index);
    if (!item || !level.thumbs().decodedThumb(item->id, bucket)) return false;
  }
  return true;
}

void trace(const char* step, GalleryScreen& level, MediaViewerScreen* viewer) {
  if (!qEnvironmentVariableIsSet("VIEWER_MEMORY_BENCH_TRACE")) return;
  const struct mallinfo2 m = mallinfo2();
  const engine::ImageCache& cache = engine::ImageCache::instance();
  std::fprintf(
      stderr,
      "%-14s rss %6.0f MiB | image cache %4.0f of %3.0f MiB %4d entries | library hi-res %3.0f MiB | malloc heap %5.0f "
      "in use %5.0f free %5.0f mmap %5.0f MiB",
      step, residentMiB(), double(cache.bytes()) / kMiB, double(cache.maxBytes()) / kMiB, cache.count(),
      double(level.thumbs().hiResBytesTotal()) / kMiB, double(m.arena) / kMiB, double(m.uordblks) / kMiB,
      double(m.fordblks) / kMiB, double(m.hblkhd) / kMiB);
  if (viewer)
    std::fprintf(stderr, " | viewer originals %d displays %.0f MiB film %.0f MiB",
                 int(viewer->sources().heldOriginals().size()), double(viewer->sources().displayBytes()) / kMiB,
                 double(viewer->filmCache().byteTotal()) / kMiB);
  std::fprintf(stderr, "\n");
}

// One run in this process: prints "MEMORY <before> <peak> <after>" in MiB.
int measure(const QString& vaultDir, const QString& stateDir) {
  LocaleScope locale(QStringList{QStringLiteral("en")});
  orlimar::testing::bringUpNativeLibrary();
  auto vault = await(AppVault::open(vaultDir, QString::fromLatin1(kPassword), 7, stateDir, std::nullopt));
  appVault() = vault;
  appUnlocked().setValue(true);
  installGalleryCommands();
  installMediaViewer();
  // The allocator as the application's start-up sets it; no pressure watch,
  // so that the machine's other load cannot drop the caches midway.
  engine::mapLargeAllocations();
  engine::setReduceMotion(true);

  SettingsController settings(std::make_shared<orlimar::testing::MemoryPreferences>());
  QWidget window;
  SettingsScope::provide(&window, &settings);
  window.resize(1920, 1080);
  auto* nav = new engine::Navigator(&window);
  nav->resize(window.size());
  window.show();
  auto* level = new GalleryScreen(vault, GalleryMode::media);
  nav->push(engine::fadeThrough(level));
  nav->finishAnimations();
  if (!waitFor([&] { return gridComplete(*level); }, 120000)) {
    std::fprintf(stderr, "the grid did not show its thumbnails\n");
    return 1;
  }
  settle(1500);
  trace("grid", *level, nullptr);
  const double before = residentMiB();
  double peak = before;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] { peak = std::max(peak, residentMiB()); });
  sampler.start(20);

  const auto first = level->pagedTimeline()->peek(0);
  if (!first || !level->commands()) return 1;
  level->commands()->activateItem(*first);
  MediaViewerScreen* screen = nullptr;
  if (!waitFor(
          [&] {
            screen = nav->currentRoute() ? nav->currentRoute()->page()->findChild<MediaViewerScreen*>() : nullptr;
            return screen != nullptr;
          },
          20000)) {
    std::fprintf(stderr, "the viewer did not open\n");
    return 1;
  }
  nav->finishAnimations();
  const qint64 count = screen->items().count();
  const auto sharp = [&](qint64 index) {
    const auto item = screen->items().itemAt(index);
    auto* page = item ? qobject_cast<ViewerImagePage*>(screen->pageFor(item->id)) : nullptr;
    screen->window()->repaint();
    return screen->index() == index && page && page->shownLayer() == 3;
  };
  int late = 0;
  if (!waitFor([&] { return sharp(0); }, 20000)) ++late;
  trace("opened", *level, screen);
  for (qint64 i = 0; i + 1 < count; ++i) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    QCoreApplication::sendEvent(screen, &press);
    if (!waitFor([&] { return sharp(i + 1); }, 20000)) ++late;
    peak = std::max(peak, residentMiB());
    if ((i + 1) % 50 == 0) trace(qPrintable(QStringLiteral("page %1").arg(i + 1)), *level, screen);
  }
  trace("last page", *level, screen);
  screen->closeViewer();
  nav->finishAnimations();
  if (!waitFor([&] { return nav->currentRoute() && nav->currentRoute()->page() == level; }, 20000)) {
    std::fprintf(stderr, "the viewer did not close\n");
    return 1;
  }
  settle(500);
  if (!waitFor([&] { return gridComplete(*level); }, 60000)) std::fprintf(stderr, "the grid did not come back whole\n");
  settle(1500);
  sampler.stop();
  peak = std::max(peak, residentMiB());
  trace("grid again", *level, nullptr);
  const double after = residentMiB();
  if (late) std::fprintf(stderr, "%d pages without their original in 20 s\n", late);
  std::printf("MEMORY %.1f %.1f %.1f %lld\n", before, peak, after, static_cast<long long>(count));
  SettingsScope::provide(&window, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 4 && QByteArray(argv[1]) == "--run")
    return measure(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));

  const int runs = bench::roundsFrom(argc, argv, "VIEWER_MEMORY_BENCH_ROUNDS", 3);
  QTemporaryDir temp;
  QStringList files;
  if (argc > 2) {
    files = photosIn(QString::fromLocal8Bit(argv[2]));
  } else {
    const int wanted = qEnvironmentVariableIntValue("VIEWER_MEMORY_BENCH_PHOTOS");
    const int count = std::max(2, wanted > 0 ? wanted : 200);
    std::fprintf(stderr, "making %d camera-like photos of 12 MP in %s…\n", count, qPrintable(temp.path()));
    files = makePhotos(temp.path(), count);
  }
  if (files.size() < 2) {
    std::fprintf(stderr, "viewer_memory_bench: need at least two JPEG photos\n");
    return 1;
  }
  qint64 largest = 0, total = 0;
  for (const QString& f : files) {
    largest = std::max(largest, QFileInfo(f).size());
    total += QFileInfo(f).size();
  }
  // VIEWER_MEMORY_BENCH_VAULT keeps the vault there for the next runs of the bench.
  const QString kept = qEnvironmentVariable("VIEWER_MEMORY_BENCH_VAULT");
  const QString root = kept.isEmpty() ? temp.path() : kept;
  const QString vaultDir = root + QStringLiteral("/vault");
  const QString stateDir = root + QStringLiteral("/state");
  const bool made = !kept.isEmpty() && QFileInfo::exists(root + QStringLiteral("/imported"));
  QDir().mkpath(stateDir);
  if (!made) std::fprintf(stderr, "importing %lld photos…\n", static_cast<long long>(files.size()));
  if (!made && makeVault(files, vaultDir, stateDir)) {
    QFile mark(root + QStringLiteral("/imported"));
    (void)mark.open(QIODevice::WriteOnly);
  } else if (!made) {
    std::fprintf(stderr, "viewer_memory_bench: the import failed\n");
    return 1;
  }
  const double budget = double(MediaViewerScreen::kImageCacheFloor + ViewerSources::kMaxDisplayBytes +
                               ViewerFilmCache::kMaxBytes + 5 * largest + GalleryThumbnails::kHiResByteBudget) /
                        kMiB;
  const double peakLimit = budget + 150;
  std::printf(
      "viewer_memory_bench: %lld photos, %.2f MB on average, window 1920 x 1080, %d runs; caches' budgets "
      "%.0f MiB, peak limit before + %.0f MiB\n",
      static_cast<long long>(files.size()), double(total) / files.size() / 1e6, runs, budget, peakLimit);

  std::vector<double> befores, peaks, afters, afterRatios, peakRatios;
  for (int run = 0; run < runs; ++run) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--run"), vaultDir, stateDir});
    if (!child.waitForFinished(-1) || child.exitCode() != 0) {
      std::fprintf(stderr, "viewer_memory_bench: run %d failed\n", run + 1);
      return 1;
    }
    double before = 0, peak = 0, after = 0;
    long long pages = 0;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n'))
      if (line.startsWith("MEMORY "))
        std::sscanf(line.constData(), "MEMORY %lf %lf %lf %lld", &before, &peak, &after, &pages);
    if (before <= 0) {
      std::fprintf(stderr, "viewer_memory_bench: run %d printed no figures\n", run + 1);
      return 1;
    }
    std::printf(
        "run %d: %lld pages; resident with the grid %.0f MiB, peak %.0f MiB (+%.0f), back at the grid %.0f MiB "
        "(%.2fx)\n",
        run + 1, pages, before, peak, peak - before, after, after / before);
    befores.push_back(before);
    peaks.push_back(peak);
    afters.push_back(after);
    afterRatios.push_back(after / before);
    peakRatios.push_back((peak - before) / peakLimit);
  }
  const auto mib = [](const std::vector<double>& v) {
    const bench::Spread s = bench::spread(v);
    return bench::format("%.0f", s.min) + "/" + bench::format("%.0f", s.median) + "/" + bench::format("%.0f", s.max) +
           " MiB";
  };
  std::vector<double> growth;
  for (std::size_t i = 0; i < peaks.size(); ++i) growth.push_back(peaks[i] - befores[i]);
  bench::printResult("viewer memory, resident back at the grid vs with the grid before (min/median/max)", mib(afters),
                     mib(befores), afterRatios, 1.5);
  bench::printResult("viewer memory, peak growth over the grid vs caches' budgets + 150 MiB (min/median/max)",
                     mib(growth), bench::format("%.0f MiB", peakLimit), peakRatios, 1.0);
  return 0;
}
