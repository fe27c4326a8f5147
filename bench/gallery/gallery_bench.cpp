// The Photos section on a vault of 100,000 items (nine in ten photos with a
// stored thumbnail) at 33 columns, in a 1280 × 820 level:
//   first screen — from creating the level to a screen whose every visible
//                  cell shows its thumbnail (the newest end of the timeline);
//   frames       — the time of each frame while the timeline scrolls from the
//                  newest end to the oldest, one full screen per frame
//                  (p50, p95 and max);
//   memory       — resident memory once the whole timeline was scrolled.
// The vault is built once by nla_vault_bench (NLA_BENCH_LARGE with
// NLA_BENCH_THUMBS=1) and kept in /dev/shm/orlimar-gallery-bench. Each run is
// a fresh process; the figures are given as min / median / max over the runs.
//
//   build/bin/gallery_bench [runs]        (default 5)
// With GALLERY_BENCH_PHASES set, each run also prints when the query opened,
// the newest page arrived and every visible thumbnail's bytes were cached.

#include "engine/async/clock.h"
#include "gallery/gallery_screen.h"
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
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

using namespace orlimar;

namespace {

constexpr char kPassword[] = "benchmark password";  // the password nla_vault_bench gives its vault
constexpr std::chrono::minutes kPatience{3};

// Every visible cell of the newest screen shows its thumbnail.
bool screenComplete(GalleryScreen& level) {
  GalleryGridView* grid = level.grid();
  PagedCatalogQuery* query = level.pagedTimeline();
  if (!query || level.currentBody() != grid || !level.state().initialJumpDone) return false;
  if (grid->scrollOffset() < grid->maxScrollOffset()) return false;
  const auto range = grid->visibleRange();
  if (!range) return false;
  const int bucket = GalleryThumbnails::thumbBucketFor(grid->geometry().edge, level.devicePixelRatio());
  for (qint64 index = range->first; index <= range->second; ++index) {
    const auto item = query->peek(index);
    if (!item) return false;
    if (!item->name.endsWith(QLatin1String(".jpg"))) continue;  // no thumbnail to wait for
    if (!level.thumbs().decodedThumb(item->id, bucket)) return false;
  }
  return true;
}

int runOnce(const QString& vaultDir) {
  int argc = 1;
  char name[] = "gallery_bench";
  char* argv[] = {name, nullptr};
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

  QElapsedTimer clock;
  clock.start();
  auto* level = new GalleryScreen(vault, GalleryMode::media, HiddenVisibility::exclude, {}, false,
                                  engine::Clock::instance(), &host);
  level->resize(host.size());
  level->show();
  double tOpen = 0, tPage = 0, tBytes = 0;
  while (!screenComplete(*level)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    if (std::getenv("GALLERY_BENCH_PHASES")) {
      const double now = double(clock.nsecsElapsed()) / 1e6;
      PagedCatalogQuery* q = level->pagedTimeline();
      if (!tOpen && q && q->isOpen()) tOpen = now;
      if (!tPage && q && q->total() > 0 && q->peek(q->total() - 1)) tPage = now;
      if (tPage && !tBytes) {
        const auto range = level->grid()->visibleRange();
        bool all = level->state().initialJumpDone && range;
        for (qint64 i = range ? range->first : 0; all && i <= range->second; ++i) {
          const auto it = q->peek(i);
          if (!it) {
            all = false;
            break;
          }
          if (it->name.endsWith(QLatin1String(".jpg")) && !level->thumbs().cachedThumb(it->id)) all = false;
        }
        if (all) tBytes = now;
      }
    }
    if (clock.elapsed() > std::chrono::milliseconds(kPatience).count()) {
      std::fprintf(stderr, "the first screen did not complete\n");
      return 1;
    }
  }
  const double firstScreen = double(clock.nsecsElapsed()) / 1e6;
  if (std::getenv("GALLERY_BENCH_PHASES"))
    std::fprintf(stderr, "phases: open %.0f page %.0f bytes %.0f done %.0f\n", tOpen, tPage, tBytes, firstScreen);

  GalleryGridView* grid = level->grid();
  QScrollBar* bar = grid->verticalScrollBar();
  std::vector<double> frames;
  for (int offset = bar->maximum();; offset -= grid->viewport()->height()) {
    QElapsedTimer frame;
    frame.start();
    bar->setValue(std::max(0, offset));
    grid->viewport()->repaint();
    QCoreApplication::processEvents();
    frames.push_back(double(frame.nsecsElapsed()) / 1e6);
    if (offset <= 0) break;
  }
  // Let the reads the scroll started land before memory is taken.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

  std::printf("%.1f %.2f %.2f %.2f %.0f %zu\n", firstScreen, bench::percentile(frames, 0.5),
              bench::percentile(frames, 0.95), bench::percentile(frames, 1.0), bench::residentMiB(), frames.size());
  delete level;
  appVault() = nullptr;
  orlimar::testing::await(vault->close());
  return 0;
}

struct Spread {
  std::vector<double> values;
  QString text(int decimals) const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    return QStringLiteral("%1 / %2 / %3")
        .arg(v.front(), 0, 'f', decimals)
        .arg(v[v.size() / 2], 0, 'f', decimals)
        .arg(v.back(), 0, 'f', decimals);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--once") return runOnce(QString::fromLocal8Bit(argv[2]));
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const QString self = QString::fromLocal8Bit(argv[0]);
  const QString binDir = QFileInfo(self).absolutePath();
  const QString root = QStringLiteral("/dev/shm/orlimar-gallery-bench");
  const QString vault = root + QStringLiteral("/vault");
  if (!QFileInfo::exists(vault + QStringLiteral("/vault.pvlt"))) {
    std::printf("building a vault of 100,000 items with thumbnails in %s ...\n", qPrintable(root));
    std::fflush(stdout);
    if (!bench::buildBenchVault(binDir, root, {{QStringLiteral("NLA_BENCH_THUMBS"), QStringLiteral("1")}},
                                QStringLiteral("BM_OpenVault100k"))) {
      std::fprintf(stderr, "could not build the vault\n");
      return 1;
    }
  }

  Spread first, p50, p95, worst, rss;
  for (int i = 0; i < runs; ++i) {
    QTemporaryDir home;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
      env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.start(self, {QStringLiteral("--once"), vault});
    if (!child.waitForFinished(int(std::chrono::milliseconds(kPatience).count()) * 2) || child.exitCode() != 0) {
      std::fprintf(stderr, "run %d failed: %s\n", i + 1, child.readAllStandardError().constData());
      return 1;
    }
    double f = 0, a = 0, b = 0, c = 0, r = 0;
    std::size_t n = 0;
    if (std::sscanf(child.readAllStandardOutput().constData(), "%lf %lf %lf %lf %lf %zu", &f, &a, &b, &c, &r, &n) != 6)
      return 1;
    first.values.push_back(f);
    p50.values.push_back(a);
    p95.values.push_back(b);
    worst.values.push_back(c);
    rss.values.push_back(r);
    std::printf("run %d: first screen %.0f ms; frames p50 %.2f p95 %.2f max %.2f ms (%zu frames); resident %.0f MiB\n",
                i + 1, f, a, b, c, n, r);
    std::fflush(stdout);
  }
  std::printf(
      "min / median / max of %d runs:\n  first screen %s ms\n  frame p50 %s ms, p95 %s ms, max %s ms\n"
      "  resident after the whole timeline %s MiB\n",
      runs, qPrintable(first.text(0)), qPrintable(p50.text(2)), qPrintable(p95.text(2)), qPrintable(worst.text(2)),
      qPrintable(rss.text(0)));
  return 0;
}
