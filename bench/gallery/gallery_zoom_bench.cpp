// Frame times of the zoom animation of the Photos section on the vault of
// 100,000 items that gallery_bench builds (in /dev/shm/orlimar-gallery-bench),
// in a 1280 × 820 level on the paged timeline:
//   33 → 15 columns — the 33-column grid magnified about the focal point;
//   15 → 33 columns — the 15-column grid shrunk (more than two screens of cells);
// each at several places of the timeline, with the thumbnails loading as
// they would. A frame is one turn of the event loop (the animation's tick
// and whatever else is due) plus the repaint of the grid. Figures: every
// frame's time (min / median / p95 / max) and the p95 of each animation.
//
//   build/bin/gallery_zoom_bench [places]        (default 6)

#include "engine/async/clock.h"
#include "gallery/gallery_screen.h"
#include "gallery/gallery_zoom.h"
#include "l10n/locale_scope.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "settings/settings.h"
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"
#include "vault/testkit/vault_test_support.h"

#include "../support/bench_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace orlimar;

namespace {

constexpr char kPassword[] = "benchmark password";

void pump(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Runs one zoom to `level` around the centre of the viewport and times its frames.
std::vector<double> animate(GalleryScreen& level, int to) {
  GalleryZoom& zoom = level.zoom();
  GalleryGridView* grid = level.grid();
  zoom.zoomBy(grid->gridLevel() - to);
  std::vector<double> frames;
  QElapsedTimer since;
  since.start();
  while (zoom.animating() && since.elapsed() < 5000) {
    QElapsedTimer frame;
    frame.start();
    QCoreApplication::processEvents();
    grid->viewport()->repaint();
    frames.push_back(double(frame.nsecsElapsed()) / 1e6);
    // The rest of the 16 ms frame.
    const qint64 spent = frame.elapsed();
    if (spent < 16) QThread::msleep(unsigned(16 - spent));
  }
  // The commit and the settling of the lead pad.
  QElapsedTimer rest;
  rest.start();
  while ((zoom.inGridPinch() || zoom.commitPending()) && rest.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  pump(600);
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  const int places = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
  const QString vaultDir = QStringLiteral("/dev/shm/orlimar-gallery-bench/vault");
  if (!QFileInfo::exists(vaultDir + QStringLiteral("/vault.pvlt"))) {
    std::fprintf(stderr, "no benchmark vault in %s: run gallery_bench once to build it\n", qPrintable(vaultDir));
    return 1;
  }
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("HOME", home.path().toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toLocal8Bit());

  QApplication app(argc, argv);
  LocaleScope locale(QStringList{QStringLiteral("en")});
  QTemporaryDir state;
  orlimar::testing::bringUpNativeLibrary();
  auto vault =
      orlimar::testing::await(AppVault::open(vaultDir, QString::fromLatin1(kPassword), 7, state.path(), std::nullopt));
  appVault() = vault;
  appUnlocked().setValue(true);

  auto settings = std::make_unique<SettingsController>(std::make_shared<orlimar::testing::MemoryPreferences>());
  orlimar::testing::await(settings->setGridLevel(4));
  QWidget host;
  host.resize(1280, 820);
  SettingsScope::provide(&host, settings.get());
  host.show();
  auto* level = new GalleryScreen(vault, GalleryMode::media, HiddenVisibility::exclude, {}, false,
                                  engine::Clock::instance(), &host);
  level->resize(host.size());
  level->show();
  QElapsedTimer opening;
  opening.start();
  while (!(level->pagedTimeline() && level->state().initialJumpDone && level->grid()->visibleRange())) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (opening.elapsed() > 180000) {
      std::fprintf(stderr, "the timeline did not open\n");
      return 1;
    }
  }
  pump(1500);

  GalleryGridView* grid = level->grid();
  QScrollBar* bar = grid->verticalScrollBar();
  std::vector<double> all;
  std::vector<double> in95, out95;
  for (int place = 0; place < places; ++place) {
    // From the newest end towards the oldest, at 33 columns.
    bar->setValue(int(double(bar->maximum()) * (1.0 - double(place) / double(places))));
    pump(800);
    const std::vector<double> in = animate(*level, 3);
    const std::vector<double> out = animate(*level, 4);
    if (in.empty() || out.empty() || grid->gridLevel() != 4) {
      std::fprintf(stderr, "the zoom did not run at place %d\n", place);
      return 1;
    }
    in95.push_back(bench::percentile(in, 0.95));
    out95.push_back(bench::percentile(out, 0.95));
    all.insert(all.end(), in.begin(), in.end());
    all.insert(all.end(), out.begin(), out.end());
    std::printf("place %d: 33→15 %zu frames p95 %.2f max %.2f ms; 15→33 %zu frames p95 %.2f max %.2f ms\n", place + 1,
                in.size(), bench::percentile(in, 0.95), bench::percentile(in, 1), out.size(),
                bench::percentile(out, 0.95), bench::percentile(out, 1));
    std::fflush(stdout);
  }
  const auto spread = [](const std::vector<double>& v) {
    return QStringLiteral("%1 / %2 / %3")
        .arg(bench::percentile(v, 0), 0, 'f', 2)
        .arg(bench::percentile(v, 0.5), 0, 'f', 2)
        .arg(bench::percentile(v, 1), 0, 'f', 2);
  };
  std::printf("zoom animation frames at 33 columns, %zu frames over %d places:\n", all.size(), places);
  std::printf("  every frame min / median / max %s ms, p95 %.2f ms (target under 16 ms)\n", qPrintable(spread(all)),
              bench::percentile(all, 0.95));
  std::printf("  p95 per animation, min / median / max: 33→15 %s ms; 15→33 %s ms\n", qPrintable(spread(in95)),
              qPrintable(spread(out95)));
  delete level;
  appVault() = nullptr;
  orlimar::testing::await(vault->close());
  return 0;
}
