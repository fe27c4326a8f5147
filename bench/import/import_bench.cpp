// Import of camera photos into a new vault, end to end: the library level's
// import (origin parsing, de-duplication, encryption in batches of 20) and
// then the thumbnails and browsing previews it queues, with the runner's
// thumbnail service on its channel as the program has it, until every
// thumbnail and then every preview is stored, followed by sync. The
// yardstick: eight concurrent `age` processes encrypting the same files to
// one recipient, followed by sync. The photos are the 12-megapixel JPEGs of
// a sample kit (made by the sample-media tool: camera-like, about 3.5 MB
// each as a phone writes them), taken in the order of their paths; without
// a kit, ffmpeg makes test-pattern photos once in the work folder.
//
//   build/bin/import_bench [--counts 10,100,1000] [--kit DIR] [--stages] [--scroll] [runs] [work folder]
//                                    (3 runs, /tmp/orlimar-import-bench)
//
// For each count, each run pairs the two (age + sync, then the import end to
// end), and the result lines of bench/support/paired.h give each pair's
// ratio (import end to end ÷ age + sync) and the CPU of both: every thread of
// this process, and the age processes' own rusage. Beside them: the time
// from the start of the import until the last item is written, until every
// thumbnail is stored and until every preview is stored (min / median /
// max). --stages adds, per run, where the thumbnail and preview jobs spent
// their time. --scroll scrolls the grid by a screen every frame (16 ms)
// while the import and its derivatives run, and times each frame from when
// it was due to the end of its paint (p50 / p95 / max over the run): the UI
// thread waiting on a derivative shows there.

#include "../support/bench_support.h"
#include "../support/paired.h"
#include "engine/async/frame_scheduler.h"
#include "gallery/gallery_grid.h"
#include "gallery/gallery_screen.h"
#include "import/import_driver.h"
#include "engine/channels/method_channel.h"
#include "services/thumb_bridge.h"
#include "vault/media/thumb_channel.h"
#include "session/session.h"
#include "vault/media/derivative_times.h"
#include "vault/bridge/native_handles.h"
#include "vault/testkit/vault_test_support.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QScrollBar>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace orlimar;
using orlimar::testing::await;

namespace {

constexpr int kPhotos = 1000;

bool run(const QString& program, const QStringList& args, QString* out = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(program, args);
  if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return false;
  if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
  return true;
}

QStringList photosIn(const QString& folder) {
  QStringList out;
  for (const QFileInfo& info : QDir(folder).entryInfoList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name))
    out.append(info.absoluteFilePath());
  return out;
}

// 4000 × 3000 frames of a test pattern under per-frame noise, so that no two
// files are alike and none compresses to nothing.
bool makePhotos(const QString& folder, int count) {
  QDir(folder).removeRecursively();
  QDir().mkpath(folder);
  std::printf("making %d photos in %s (once)…\n", count, qPrintable(folder));
  std::fflush(stdout);
  return run(QStringLiteral("ffmpeg"),
             {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=4000x3000:rate=25", "-vf",
              "noise=alls=25:allf=t+u", "-frames:v", QString::number(count), "-q:v", "3",
              folder + QStringLiteral("/photo%04d.jpg")});
}

double seconds(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e9; }

// Wall time per stage, summed over the jobs (thumbnail jobs run two at a
// time, so their sums can exceed the time they took together).
void printStages() {
  const DerivativeTimes times = derivativeTimes();
  static const char* const kinds[] = {"thumbnails", "previews"};
  static const char* const stages[] = {"read + decrypt", "decode + scale", "straighten + encode", "write", "pauses"};
  for (int k = 0; k < kDerivativeKinds; ++k) {
    double total = 0;
    std::printf("    %s:", kinds[k]);
    for (int s = 0; s < kDerivativeStages; ++s) {
      const double sum = double(times.nanoseconds[size_t(k)][size_t(s)]) / 1e9;
      const auto n = times.count[size_t(k)][size_t(s)];
      total += sum;
      std::printf("  %s %.1f s (%lld, %.1f ms each)", stages[s], sum, static_cast<long long>(n),
                  n ? sum * 1e3 / double(n) : 0.0);
    }
    std::printf("  | sum %.1f s\n", total);
  }
}

// One turn of the event loop. It sleeps until something happens, as the
// application's own loop does, so the waiting does not take a processor
// from the work it measures; a heartbeat at about the frame rate keeps the
// frames coming.
void pump() {
  static QTimer* const heartbeat = [] {
    auto* timer = new QTimer(qApp);
    timer->start(8);
    return timer;
  }();
  (void)heartbeat;
  engine::FrameScheduler::instance().pumpFrame();
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Scrolls the grid by a screen every frame, up and down between its ends,
// each step painted at once, and keeps each frame's time: from when it was
// due (a frame after the one before) to the end of its paint.
class ScrollProbe {
 public:
  explicit ScrollProbe(GalleryGridView* grid) : grid_(grid) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kFrameMs);
    QObject::connect(&timer_, &QTimer::timeout, [this] { step(); });
  }
  void start() {
    frames_.clear();
    clock_.start();
    due_ = 0;
    timer_.start();
  }
  std::vector<double> stop() {
    timer_.stop();
    return std::move(frames_);
  }

 private:
  static constexpr int kFrameMs = 16;
  void step() {
    const double start = double(clock_.nsecsElapsed()) / 1e6;
    QScrollBar* bar = grid_->verticalScrollBar();
    const int page = std::max(1, grid_->viewport()->height());
    int next = bar->value() + direction_ * page;
    if (next > bar->maximum() || next < bar->minimum()) {
      direction_ = -direction_;
      next = std::clamp(bar->value() + direction_ * page, bar->minimum(), bar->maximum());
    }
    bar->setValue(next);
    grid_->viewport()->repaint();
    const double end = double(clock_.nsecsElapsed()) / 1e6;
    if (due_ > 0) frames_.push_back(end - std::min(start, due_));
    due_ = start + kFrameMs;
  }

  GalleryGridView* grid_;
  QTimer timer_;
  QElapsedTimer clock_;
  double due_ = 0;
  int direction_ = 1;
  std::vector<double> frames_;
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::vector<int> counts;
  bool stages = false;
  bool scroll = false;
  QString kit;
  QStringList positional;
  for (int i = 1; i < argc; ++i) {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    if (arg == u"--stages")
      stages = true;
    else if (arg == u"--scroll")
      scroll = true;
    else if ((arg == u"--count" || arg == u"--counts") && i + 1 < argc)
      for (const QString& n : QString::fromLocal8Bit(argv[++i]).split(u',', Qt::SkipEmptyParts))
        counts.push_back(std::clamp(n.toInt(), 1, kPhotos));
    else if (arg == u"--kit" && i + 1 < argc)
      kit = QString::fromLocal8Bit(argv[++i]);
    else
      positional.append(arg);
  }
  if (counts.empty()) counts = {10, 100, kPhotos};
  const int runs = !positional.isEmpty() ? std::max(1, positional.at(0).toInt()) : 3;
  const QString work = positional.size() > 1 ? positional.at(1) : QStringLiteral("/tmp/orlimar-import-bench");
  const int most = *std::max_element(counts.begin(), counts.end());
  QStringList all;
  if (!kit.isEmpty()) {
    all = bench::cameraPhotosIn(kit);
    if (all.size() < most) {
      std::fprintf(stderr, "the kit %s holds %d camera photos, %d wanted (sample-media OUT --photos %d)\n",
                   qPrintable(kit), int(all.size()), most, most);
      return 1;
    }
  } else {
    const QString sources = work + QStringLiteral("/src");
    all = photosIn(sources);
    if (all.size() < most) {
      if (!makePhotos(sources, most)) {
        std::fprintf(stderr, "ffmpeg could not make the photos\n");
        return 1;
      }
      all = photosIn(sources);
    }
  }
  QDir().mkpath(work);

  // age's recipient.
  const QString key = work + QStringLiteral("/age-key.txt");
  QFile::remove(key);
  if (!run(QStringLiteral("age-keygen"), {"-o", key})) {
    std::fprintf(stderr, "age-keygen failed\n");
    return 1;
  }
  QString recipient;
  run(QStringLiteral("age-keygen"), {"-y", key}, &recipient);
  recipient = recipient.trimmed();

  orlimar::testing::bringUpNativeLibrary();
  // The runner's thumbnail service, registered as the program registers it.
  engine::MethodChannel thumbService(thumb_channel::name.toString(), engine::BinaryMessenger::platform());
  thumbService.setMethodCallHandler(&ThumbBridge::handle);

  for (const int count : counts) {
    const QStringList photos = all.mid(0, count);
    // The yardstick encrypts the same files, from a folder of links to them.
    const QString yardstick = work + QStringLiteral("/src-links-%1").arg(count);
    QDir(yardstick).removeRecursively();
    QDir().mkpath(yardstick);
    for (int i = 0; i < photos.size(); ++i)
      QFile::link(photos[i], yardstick + QStringLiteral("/photo%1.jpg").arg(i, 4, 10, QLatin1Char('0')));
    qint64 bytes = 0;
    for (const QString& p : photos) bytes += QFileInfo(p).size();
    std::printf("import of %d camera JPEGs (%.1f MB in all, %s), %d runs, %d processors, load %s:\n",
                int(photos.size()), double(bytes) / 1e6, kit.isEmpty() ? "test patterns" : "sample kit", runs,
                QThread::idealThreadCount(), qPrintable(bench::loadAverage()));
    bench::Pairs pairs;
    std::vector<double> written, thumbnailsStored, previewsStored, scrollFrames;
    for (int r = 0; r < runs; ++r) {
      // ---- age × 8, then sync
      const QString encrypted = work + QStringLiteral("/age-out");
      QDir(encrypted).removeRecursively();
      QDir().mkpath(encrypted);
      run(QStringLiteral("sync"), {});
      const std::string script = "cd \"$1\" && ls | xargs -P 8 -I{} age -r \"$2\" -o \"$3/{}.age\" {} && sync";
      const auto age = bench::runChild(
          {"bash", "-c", script, "age", yardstick.toStdString(), recipient.toStdString(), encrypted.toStdString()});
      if (!age) {
        std::fprintf(stderr, "age failed\n");
        return 1;
      }
      pairs.reference.push_back(*age);
      QDir(encrypted).removeRecursively();

      // ---- the import through a library level, then its thumbnails and previews, then sync
      const QString root = work + QStringLiteral("/vault-run");
      QDir(root).removeRecursively();
      QDir().mkpath(root + QStringLiteral("/state"));
      auto vault = await(AppVault::open(root + QStringLiteral("/vault"), QStringLiteral("benchmark"), 7,
                                        root + QStringLiteral("/state"), 1u));
      appVault() = vault;
      run(QStringLiteral("sync"), {});
      auto* level = new GalleryScreen(vault, GalleryMode::files);
      level->resize(1000, 800);
      level->show();
      while (level->state().loading) pump();

      std::optional<ScrollProbe> scroller;
      if (scroll) scroller.emplace(level->grid());
      resetDerivativeTimes();
      if (scroller) scroller->start();
      const double cpu = bench::processCpuSeconds();
      QElapsedTimer t;
      t.start();
      std::optional<double> thumbsAt;
      // Thumbnails are stored as their jobs end; every preview job starts after every thumbnail job.
      const auto noteThumbnails = [&] {
        if (thumbsAt) return;
        const DerivativeTimes times = derivativeTimes();
        const auto& thumb = times.count[size_t(DerivativeKind::thumbnail)];
        const auto& preview = times.count[size_t(DerivativeKind::preview)];
        const bool previewsBegun = std::any_of(preview.begin(), preview.end(), [](int64_t n) { return n > 0; });
        if (thumb[size_t(DerivativeStage::write)] >= count || previewsBegun) thumbsAt = seconds(t);
      };
      ImportRequest request;
      request.paths = photos;
      request.policyOverride = ImportPolicy{};
      const auto importing = importIntoLevel(level->model(), request);
      while (!importing.isFinished()) {
        pump();
        noteThumbnails();
      }
      const ImportSummary summary = importing.result();
      written.push_back(seconds(t));
      if (summary.imported != count) {
        std::fprintf(stderr, "imported %d of %d\n", summary.imported, count);
        return 1;
      }
      // Previews run after every thumbnail, in import order: the last one ends the work.
      const QString last = summary.newIds.last();
      for (;;) {
        const auto preview = vault->readPreview(last);
        while (!preview.isFinished()) {
          pump();
          noteThumbnails();
        }
        if (preview.result()) break;
        for (int i = 0; i < 5; ++i) {
          pump();
          noteThumbnails();
        }
      }
      previewsStored.push_back(seconds(t));
      if (scroller) {
        const std::vector<double> frames = scroller->stop();
        scrollFrames.insert(scrollFrames.end(), frames.begin(), frames.end());
        std::printf("  run %d: scroll frames during the run p50 %.2f, p95 %.2f, max %.2f ms (%zu frames)\n", r + 1,
                    bench::percentile(frames, 0.5), bench::percentile(frames, 0.95), bench::percentile(frames, 1),
                    frames.size());
      }
      noteThumbnails();
      thumbnailsStored.push_back(thumbsAt.value_or(seconds(t)));
      run(QStringLiteral("sync"), {});
      pairs.ours.push_back({seconds(t), bench::processCpuSeconds() - cpu});
      const auto thumbs = vault->readThumbnails(std::vector<QString>(summary.newIds.cbegin(), summary.newIds.cend()));
      while (!thumbs.isFinished()) pump();
      const auto made =
          std::count_if(thumbs.result().begin(), thumbs.result().end(), [](const auto& t) { return bool(t); });
      std::printf(
          "  run %d: age + sync %.2f s; import written %.2f s, every thumbnail stored %.2f s, every preview stored "
          "%.2f s, end to end with sync %.2f s (%lld thumbnails)\n",
          r + 1, pairs.reference.back().wall, written.back(), thumbnailsStored.back(), previewsStored.back(),
          pairs.ours.back().wall, static_cast<long long>(made));
      if (stages) printStages();
      std::fflush(stdout);

      level->dispose();
      delete level;
      appVault() = nullptr;
      await(vault->close());
      vault->dispose();
      vault.reset();
      QDir(root).removeRecursively();
    }
    QDir(yardstick).removeRecursively();
    const auto print = [](const char* what, const std::vector<double>& values) {
      const bench::Spread w = bench::spread(values);
      std::printf("%s: %.2f / %.2f / %.2f s (min / median / max)\n", what, w.min, w.median, w.max);
    };
    std::printf("%d photos, from the start of the import (load after: %s):\n", count, qPrintable(bench::loadAverage()));
    print("  until the last item is written", written);
    print("  until every thumbnail is stored", thumbnailsStored);
    print("  until every preview is stored", previewsStored);
    const std::string n = std::to_string(count);
    if (!scrollFrames.empty()) {
      std::printf("  scroll frames during the runs: p50 %.2f, p95 %.2f, max %.2f ms (%zu frames)\n",
                  bench::percentile(scrollFrames, 0.5), bench::percentile(scrollFrames, 0.95),
                  bench::percentile(scrollFrames, 1), scrollFrames.size());
      std::printf("RESULT import %s photos, grid scroll frame p95 during the run | %.2f ms | - | - | <= 16.7 ms | %s\n",
                  n.c_str(), bench::percentile(scrollFrames, 0.95),
                  bench::percentile(scrollFrames, 0.95) <= 16.7 ? "yes" : "no");
    }
    bench::printWallResult("import " + n + " photos end to end + sync vs 8 x age + sync", pairs, 0);
    bench::printCpuResult("import " + n + " photos CPU vs 8 x age", pairs, 0);
    if (count == kPhotos) {
      // Every preview of 1,000 photos stored within two minutes of the start of the import.
      std::vector<double> previewSeconds = previewsStored;
      bench::printAbsoluteResult("import 1000 photos until every preview is stored", previewSeconds, 120'000);
      bench::printAbsoluteResult("import 1000 photos until every thumbnail is stored", thumbnailsStored, 0);
    }
  }
  return 0;
}
