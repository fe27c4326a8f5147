// Scrubbing the Photos timeline of 1,000,000 items (no thumbnails) in a
// 1280 × 820 level, at 5 columns (months) and at 33 columns (years).
// Each scrub step is what one drag update of the handle costs the UI thread:
// the fraction mapped to an item, its section label and row offset, the jump,
// and the paint of the rows that come into view, which asks the paged catalog
// for their pages. Waiting for the pages and the next frame is not counted:
// between steps the events are processed as a real drag would let them be.
// Steps sweep the track down and up in 400 steps of varying size; the figures
// are min / median / p95 / max of the step times.
//
// The vault is built by nla_vault_bench (NLA_BENCH_ITEMS=1111111, nine in ten
// photos; no thumbnails: about 5 GB of /dev/shm, a few minutes) in a
// temporary folder that goes at the end; GALLERY_SCRUB_VAULT names a folder
// that keeps it between runs instead (delete it when done).
//
//   build/bin/gallery_scrub_bench

#include "gallery/gallery_screen.h"
#include "gallery/gallery_scrubber.h"
#include "l10n/locale_scope.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "settings/settings.h"
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"
#include "vault/testkit/vault_test_support.h"

#include "../support/bench_support.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace orlimar;
using orlimar::testing::await;

namespace {

constexpr char kPassword[] = "benchmark password";  // the password nla_vault_bench gives its vault
constexpr qint64 kItems = 1'111'111;                // 1,000,000 photos and 111,111 documents

bool buildVault(const QString& binDir, const QString& root) {
  std::printf("building a vault of 1,000,000 photos in %s ...\n", qPrintable(root));
  std::fflush(stdout);
  return bench::buildBenchVault(
      binDir, root,
      {{QStringLiteral("NLA_BENCH_ITEMS"), QString::number(kItems)}, {QStringLiteral("NLA_BENCH_THUMBS"), QString()}},
      QStringLiteral("BM_UnlockMetadataTier1"));
}

// CPU time of the calling thread in ms: the step's own work, without the
// time other processes of a busy machine take from it.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Steps {
  std::vector<double> wall;  // the whole step
  std::vector<double> cpu;   // the same, in CPU time of the UI thread
  std::vector<double> jump;  // mapping, label and jump alone (wall)
  void add(const Steps& o) {
    wall.insert(wall.end(), o.wall.begin(), o.wall.end());
    cpu.insert(cpu.end(), o.cpu.begin(), o.cpu.end());
    jump.insert(jump.end(), o.jump.begin(), o.jump.end());
  }
};

// The step times of one sweep down and up the track.
Steps sweep(GalleryScreen& level) {
  GalleryScrubber& scrubber = *level.scrubber();
  Steps steps;
  // Step sizes vary from a fine drag to long throws across years.
  double fraction = 0;
  int direction = 1;
  for (int i = 0; i < 400; ++i) {
    const double stride = (i % 7 == 0 ? 0.09 : i % 3 == 0 ? 0.013 : 0.0021) * direction;
    fraction += stride;
    if (fraction > 1 || fraction < 0) {
      direction = -direction;
      fraction = std::clamp(fraction, 0.0, 1.0);
    }
    QElapsedTimer step;
    const double cpu = threadCpuMs();
    step.start();
    scrubber.jumpToFraction(fraction);
    steps.jump.push_back(double(step.nsecsElapsed()) / 1e6);
    level.grid()->viewport()->repaint();
    steps.wall.push_back(double(step.nsecsElapsed()) / 1e6);
    steps.cpu.push_back(threadCpuMs() - cpu);
    // What the frames between two drag updates let happen (pages landing).
    QCoreApplication::processEvents(QEventLoop::AllEvents, 4);
  }
  scrubber.endScrub();
  return steps;
}

// min / median / p95 / max, and how many steps took 8 ms or more.
QString spread(const std::vector<double>& v) {
  return QStringLiteral("%1 / %2 / %3 / %4, %5 at 8 ms or more")
      .arg(bench::percentile(v, 0), 0, 'f', 3)
      .arg(bench::percentile(v, 0.5), 0, 'f', 3)
      .arg(bench::percentile(v, 0.95), 0, 'f', 3)
      .arg(bench::percentile(v, 1), 0, 'f', 3)
      .arg(std::count_if(v.begin(), v.end(), [](double ms) { return ms >= 8; }));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString kept = qEnvironmentVariable("GALLERY_SCRUB_VAULT");
  QTemporaryDir scratch(
      QDir(QFileInfo::exists(QStringLiteral("/dev/shm")) ? QStringLiteral("/dev/shm") : QDir::tempPath())
          .filePath(QStringLiteral("orlimar-scrub-XXXXXX")));
  const QString root = kept.isEmpty() ? scratch.path() : kept;
  if (!QFileInfo::exists(root + QStringLiteral("/vault/vault.pvlt")) &&
      !buildVault(QFileInfo(QString::fromLocal8Bit(argv[0])).absolutePath(), root)) {
    std::fprintf(stderr, "could not build the vault in %s\n", qPrintable(root));
    return 1;
  }
  LocaleScope locale(QStringList{QStringLiteral("en")});
  QTemporaryDir state;
  if (!NativeLib::instance().isInitialized()) await(NativeLib::instance().init());
  QElapsedTimer opening;
  opening.start();
  auto vault = await(
      AppVault::open(root + QStringLiteral("/vault"), QString::fromLatin1(kPassword), 7, state.path(), std::nullopt));
  appVault() = vault;
  appUnlocked().setValue(true);

  auto settings = std::make_unique<SettingsController>(std::make_shared<orlimar::testing::MemoryPreferences>());
  QWidget host;
  host.resize(1280, 820);
  SettingsScope::provide(&host, settings.get());
  host.show();
  auto* level = new GalleryScreen(vault, GalleryMode::media, HiddenVisibility::exclude, {}, false,
                                  engine::Clock::instance(), &host);
  level->resize(host.size());
  level->show();
  while (!(level->usingPagedTimeline() && level->state().initialJumpDone && level->scrubber()->isShown()))
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  const qint64 total = level->catalogLength();
  std::printf("timeline of %lld items open after %.1f s\n", static_cast<long long>(total),
              double(opening.elapsed()) / 1000.0);

  for (const int gridLevel : {2, 4}) {
    await(settings->setGridLevel(gridLevel));
    level->rebuild();
    QCoreApplication::processEvents();
    const GalleryGridLayout& layout = level->grid()->layout();
    sweep(*level);  // warm-up: the first pages and the labels' formats
    Steps steps;
    for (int run = 0; run < 3; ++run) steps.add(sweep(*level));
    std::printf(
        "%d columns, %zu sections, %.0f px of content, %zu steps (min / median / p95 / max, ms):\n"
        "  scrub step %s\n  the same in UI-thread CPU time %s\n  of which mapping, label and jump %s\n",
        layout.columns(), layout.sections() ? layout.sections()->size() : 0, layout.contentHeight(), steps.wall.size(),
        qPrintable(spread(steps.wall)), qPrintable(spread(steps.cpu)), qPrintable(spread(steps.jump)));
    std::fflush(stdout);
  }
  delete level;
  appVault() = nullptr;
  await(vault->close());
  return 0;
}
