// Hostile files against the window: a heartbeat on the UI thread (a 2 ms
// timer) is sampled while the real screens work on a generated set of
// hostile files (app/viewer/testkit/hostile_files.h: videos with absurd
// sample tables and broken Matroska sizes, truncated and huge HEIC, image
// bombs, EXIF and ICC floods, giant PNG text chunks, CSV and text bombs)
// and the looping PDF and the PDF with a slow third page of the documents'
// testkit. Each run is a fresh process on a fresh vault with a 1366 × 768
// window:
//   import — the library level's import of every file, then the thumbnails
//            and previews it queues, until they are all done;
//   grid   — the Photos section shown until its tiles settle;
//   viewer — the viewer opened on the first photo as a click does, then the
//            Right key through every item, each page until it shows its
//            picture, plays, or shows its failure (at most 30 s a page).
// The longest gap between heartbeats is the longest stall of the window;
// the RESULT lines (bench/support/paired.h) give min/median/max over the
// runs against 100 ms. Also printed: the items that never reached a shown
// state, and the growth of the resident size (limit 1 GiB).
//
//   build/bin/hostile_bench [runs=3]
// With HOSTILE_BENCH_STACKS set, a stall over 50 ms prints the UI thread's
// stack to standard error (addresses resolve with addr2line -f -C -e).

#include "../support/bench_support.h"
#include "../support/paired.h"
#include "documents/testkit/documents_test_support.h"
#include "viewer/testkit/hostile_files.h"
#include "viewer/testkit/hostile_screens.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace orlimar;

namespace {

// ---- the heartbeat

std::atomic<qint64> lastBeat{0};
std::atomic<bool> watching{false};
pthread_t uiThread;

qint64 nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void dumpStack(int) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  const char line[] = "---- the UI thread, stalled:\n";
  (void)::write(STDERR_FILENO, line, sizeof line - 1);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// Prints the UI thread's stack once a stall passes 50 ms, once a stall.
void watchStalls() {
  qint64 reported = 0;
  while (watching) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const qint64 beat = lastBeat;
    if (beat && beat != reported && nowNs() - beat > 50'000'000) {
      reported = beat;
      pthread_kill(uiThread, SIGUSR2);
    }
  }
}

class Heartbeat {
 public:
  Heartbeat() {
    timer_.setInterval(2);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { beat(); });
  }
  void start() {
    longest_ = 0;
    last_ = nowNs();
    lastBeat = last_;
    timer_.start();
  }
  // The longest gap since start, in milliseconds.
  double stop() {
    beat();
    timer_.stop();
    lastBeat = 0;
    return double(longest_) / 1e6;
  }

 private:
  void beat() {
    const qint64 now = nowNs();
    if (lastBeat && now - last_ > 50'000'000 && qEnvironmentVariableIsSet("HOSTILE_BENCH_STACKS"))
      std::fprintf(stderr, "---- a stall of %.1f ms ends\n", double(now - last_) / 1e6);
    longest_ = std::max(longest_, now - last_);
    last_ = now;
    lastBeat = now;
  }
  QTimer timer_;
  qint64 last_ = 0;
  qint64 longest_ = 0;
};

// One run in this process: prints "GAPS <import> <grid> <viewer> <unshown> <growth>".
int measure(const QString& filesDir) {
  QStringList files;
  for (const QFileInfo& info : QDir(filesDir).entryInfoList(QDir::Files, QDir::Name)) files << info.absoluteFilePath();
  Heartbeat heart;
  double gaps[3] = {0, 0, 0};
  int step = -1;
  const orlimar::testing::HostileOutcome out = orlimar::testing::runScreensOnFiles(files, [&](const char*) {
    if (step >= 0) gaps[step] = heart.stop();
    if (++step < 3) heart.start();
  });
  std::fprintf(stderr, "  imported %d of %d (%d media); %s\n", out.imported, int(files.size()), out.importedMedia,
               qPrintable(out.pages.join(QStringLiteral(", "))));
  std::printf("GAPS %.1f %.1f %.1f %d %.0f\n", gaps[0], gaps[1], gaps[2], out.unshown, out.residentGrowthMiB);
  std::fflush(stdout);
  ::_exit(0);  // the players and the pool may still be winding down
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  uiThread = pthread_self();
  if (argc == 3 && QByteArray(argv[1]) == "--run") {
    std::thread watcher;
    if (qEnvironmentVariableIsSet("HOSTILE_BENCH_STACKS")) {
      void* warm[1];
      ::backtrace(warm, 1);  // loads the unwinder before any signal
      ::signal(SIGUSR2, dumpStack);
      watching = true;
      watcher = std::thread(watchStalls);
      watcher.detach();
    }
    return measure(QString::fromLocal8Bit(argv[2]));
  }
  const int runs = bench::roundsFrom(argc, argv, "HOSTILE_BENCH_ROUNDS", 3);
  QTemporaryDir temp;
  std::fprintf(stderr, "making the hostile files in %s…\n", qPrintable(temp.path()));
  const QStringList made = orlimar::testing::makeHostileFiles(temp.path());
  if (made.isEmpty()) {
    std::fprintf(stderr, "hostile_bench: the files could not be made\n");
    return 1;
  }
  const auto put = [&](const QString& name, const QByteArray& bytes) {
    QFile f(QDir(temp.path()).filePath(name));
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
  };
  put(QStringLiteral("loop.pdf"), orlimar::testing::loopingPdf());
  put(QStringLiteral("slow.pdf"), orlimar::testing::pdfWithASlowThirdPage());
  QDir(temp.path()).rmdir(QStringLiteral(".work"));
  QDir(temp.filePath(QStringLiteral(".work"))).removeRecursively();
  std::printf("hostile_bench: %lld hostile files, %d runs, %d processors\n", static_cast<long long>(made.size() + 2),
              runs, QThread::idealThreadCount());
  std::vector<double> imports, grids, viewers;
  int unshown = 0;
  double growth = 0;
  for (int run = 0; run < runs; ++run) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--run"), temp.path()});
    if (!child.waitForFinished(-1) || child.exitCode() != 0) {
      std::fprintf(stderr, "hostile_bench: run %d failed\n", run + 1);
      return 1;
    }
    double a = -1, b = -1, c = -1, g = 0;
    int u = 0;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n'))
      if (line.startsWith("GAPS ")) std::sscanf(line.constData(), "GAPS %lf %lf %lf %d %lf", &a, &b, &c, &u, &g);
    if (a < 0) {
      std::fprintf(stderr, "hostile_bench: run %d printed no figures\n", run + 1);
      return 1;
    }
    std::printf(
        "run %d: longest stall import %.1f ms, grid %.1f ms, viewer %.1f ms; %d items shown nothing; "
        "resident growth %.0f MiB\n",
        run + 1, a, b, c, u, g);
    imports.push_back(a / 1000);
    grids.push_back(b / 1000);
    viewers.push_back(c / 1000);
    unshown += u;
    growth = std::max(growth, g);
  }
  bench::printAbsoluteResult("hostile files: longest UI stall, import and its thumbnails", imports, 100);
  bench::printAbsoluteResult("hostile files: longest UI stall, the Photos grid", grids, 100);
  bench::printAbsoluteResult("hostile files: longest UI stall, the viewer paging through", viewers, 100);
  std::printf(
      "hostile files: %d pages without a shown state or a message; largest resident growth %.0f MiB (limit 1024)\n",
      unshown, growth);
  return unshown == 0 && growth <= 1024 ? 0 : 1;
}
