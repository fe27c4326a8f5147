// A 1080p video (H.264, 30 fps, made with ffmpeg) in a vault in a temporary
// folder, on the viewer's video page in a 1920 × 1080 window:
//   open to first frame — from the page becoming the settled one to the
//                         player's first drawn frame (local object check,
//                         play URL, player start-up, first decode and draw);
//   CPU while playing   — the process's CPU time over wall time while the
//                         page plays the clip, hardware decoding off (100 %
//                         is one core).
// Figures are min / median / max. The picture goes through the output this
// process has (the software one on the offscreen platform).
//
//   build/bin/viewer_video_bench [runs]        (default 5)

#include "../support/paired.h"
#include "settings/key_value_store.h"
#include "settings/settings.h"
#include "vault/testkit/vault_test_support.h"
#include "viewer/viewer_player.h"
#include "viewer/viewer_video_page.h"
#include "viewer/testkit/viewer_video_test_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

using namespace orlimar;
using orlimar::testing::await;

namespace {

struct Spread {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  void print(const char* what, const char* unit) const {
    const bench::Spread v = bench::spread(values);
    std::printf("  %-24s %8.1f / %8.1f / %8.1f %s   (%zu samples)\n", what, v.min, v.median, v.max, unit,
                values.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  loadMediaPlayerLibrary();

  QTemporaryDir dir;
  const QByteArray clip = orlimar::testing::makeClip(dir.path(), {QStringLiteral("libx264"), 1920, 1080, 6.0, 0, 30});
  if (clip.isEmpty()) {
    std::fprintf(stderr, "ffmpeg could not make the clip\n");
    return 1;
  }
  orlimar::testing::RealVault real;
  const QString id =
      await(real.vault->importBytes(QString(), QStringLiteral("clip.mp4"), clip, 1000,
                                    std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
  const VaultItem item = await(real.vault->list(QString())).front();

  SettingsController settings{std::make_shared<orlimar::testing::MemoryPreferences>()};
  QWidget host;
  SettingsScope::provide(&host, &settings);
  host.resize(1920, 1080);
  host.show();

  std::printf("viewer video bench: %d runs, 1920x1080 H.264 at 30 fps (%.1f MB), output %s\n", runs,
              double(clip.size()) / 1e6, MediaPlayer::output() == MediaPlayer::Output::OpenGl ? "OpenGL" : "software");
  Spread open;
  Spread cpu;
  for (int run = 0; run < runs; ++run) {
    ViewerVideoPageArgs args;
    args.vault = real.vault;
    args.item = item;
    auto* page = new ViewerVideoPage(args, &host);
    page->setGeometry(host.rect());
    page->show();
    QCoreApplication::processEvents();

    QElapsedTimer timer;
    timer.start();
    page->setCurrent(true);
    if (!testsupport::waitUntil([&] { return page->player() && page->player()->hasFrame(); },
                                std::chrono::seconds(20))) {
      std::fprintf(stderr, "no first frame\n");
      return 1;
    }
    open.add(double(timer.nsecsElapsed()) / 1e6);
    if (std::getenv("BENCH_VERBOSE")) std::printf("    run %d: %.1f ms\n", run, open.values.back());

    // Two seconds of playing, from half a second in.
    testsupport::waitUntil([] { return false; }, std::chrono::milliseconds(500));
    const double cpuStart = bench::processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    testsupport::waitUntil([] { return false; }, std::chrono::seconds(2));
    cpu.add(100.0 * (bench::processCpuSeconds() - cpuStart) / (double(wall.nsecsElapsed()) / 1e9));

    page->setCurrent(false);
    const engine::Future<void> gone = page->disposing();
    testsupport::waitUntil([&] { return gone.isFinished(); }, std::chrono::seconds(10));
    delete page;
  }
  open.print("open to first frame", "ms");
  cpu.print("CPU while playing", "%");
  SettingsScope::provide(&host, nullptr);
  return 0;
}
