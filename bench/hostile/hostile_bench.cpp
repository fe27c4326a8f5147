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
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands_install.h"
#include "import/import_driver.h"
#include "l10n/locale_scope.h"
#include "session/session.h"
#include "settings/key_value_store.h"
#include "settings/settings.h"
#include "vault/bridge/native_handles.h"
#include "vault/paged_catalog.h"
#include "vault/testkit/vault_test_support.h"
#include "viewer/media_viewer_screen.h"
#include "viewer/testkit/hostile_files.h"
#include "viewer/viewer_install.h"
#include "viewer/viewer_items.h"
#include "viewer/viewer_pages.h"
#include "viewer/viewer_player.h"
#include "viewer/viewer_video_page.h"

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
using orlimar::testing::await;

namespace {

constexpr char kPassword[] = "pw";

// ---- the heartbeat

std::atomic<qint64> lastBeat{0};
std::atomic<bool> watching{false};
pthread_t uiThread;

qint64 nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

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

bool waitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

void settle(int ms) { waitFor([] { return false; }, ms); }

// ---- one run

// The page of index shows its picture or plays, or shows its failure.
bool pageShown(MediaViewerScreen& screen, qint64 index, QString* what) {
  const auto item = screen.items().itemAt(index);
  if (!item || screen.index() != index) return false;
  ViewerPage* page = screen.pageFor(item->id);
  if (auto* image = qobject_cast<ViewerImagePage*>(page)) {
    if (image->originalFailed()) *what = QStringLiteral("failure card");
    else if (image->shownLayer() == 3) *what = QStringLiteral("picture");
    return image->originalFailed() || image->shownLayer() == 3;
  }
  if (auto* video = qobject_cast<ViewerVideoPage*>(page)) {
    if (video->hasError()) *what = QStringLiteral("failure card");
    else if (video->player() && video->player()->hasFrame()) *what = QStringLiteral("playing");
    return !what->isEmpty();
  }
  return false;
}

int measure(const QString& filesDir) {
  LocaleScope locale(QStringList{QStringLiteral("en")});
  QTemporaryDir root;
  orlimar::testing::bringUpNativeLibrary();
  QDir().mkpath(root.filePath(QStringLiteral("state")));
  auto vault = await(AppVault::open(root.filePath(QStringLiteral("vault")), QString::fromLatin1(kPassword), 7,
                                    root.filePath(QStringLiteral("state")), 1u));
  appVault() = vault;
  appUnlocked().setValue(true);
  installGalleryCommands();
  installMediaViewer();
  loadMediaPlayerLibrary();
  engine::setReduceMotion(true);
  QStringList files;
  for (const QFileInfo& info : QDir(filesDir).entryInfoList(QDir::Files, QDir::Name)) files << info.absoluteFilePath();

  SettingsController settings(std::make_shared<orlimar::testing::MemoryPreferences>());
  QWidget window;
  SettingsScope::provide(&window, &settings);
  window.resize(1366, 768);
  auto* nav = new engine::Navigator(&window);
  nav->resize(window.size());
  window.show();
  auto* level = new GalleryScreen(vault, GalleryMode::media);
  nav->push(engine::fadeThrough(level));
  nav->finishAnimations();
  waitFor([&] { return !level->state().loading; }, 30000);
  const double before = bench::residentMiB();
  double peak = before;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] { peak = std::max(peak, bench::residentMiB()); });
  sampler.start(20);

  Heartbeat heart;
  heart.start();
  ImportRequest request;
  request.paths = files;
  request.policyOverride = ImportPolicy{};
  const auto importing = importIntoLevel(level->model(), request);
  if (!waitFor([&] { return importing.isFinished(); }, 600000)) return 1;
  const ImportSummary summary = importing.result();
  waitFor([&] { return !level->derivatives().derivativeRun().isValid() ||
                       level->derivatives().derivativeRun().isFinished(); }, 600000);
  const double importGap = heart.stop();

  heart.start();
  settle(3000);
  const double gridGap = heart.stop();

  heart.start();
  int unshown = 0;
  QStringList states;
  const auto first = level->pagedTimeline() ? level->pagedTimeline()->peek(0) : std::nullopt;
  MediaViewerScreen* screen = nullptr;
  if (first && level->commands()) {
    level->commands()->activateItem(*first);
    waitFor([&] {
      screen = nav->currentRoute() ? nav->currentRoute()->page()->findChild<MediaViewerScreen*>() : nullptr;
      return screen != nullptr;
    }, 20000);
  }
  if (screen) {
    nav->finishAnimations();
    const qint64 count = screen->items().count();
    for (qint64 i = 0; i < count; ++i) {
      if (i > 0) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
        QCoreApplication::sendEvent(screen, &press);
      }
      QString what;
      const bool shown = waitFor([&] { return pageShown(*screen, i, &what); }, 30000);
      const auto item = screen->items().itemAt(i);
      states << QStringLiteral("%1: %2").arg(item ? item->name : QStringLiteral("?"), shown ? what : QStringLiteral("NOTHING"));
      if (!shown) ++unshown;
    }
    screen->closeViewer();
    nav->finishAnimations();
    settle(500);
  } else {
    ++unshown;
    states << QStringLiteral("the viewer did not open");
  }
  const double viewerGap = heart.stop();
  peak = std::max(peak, bench::residentMiB());
  std::fprintf(stderr, "  imported %d of %d (%d media); %s\n", summary.imported, int(files.size()), summary.importedMedia,
               qPrintable(states.join(QStringLiteral(", "))));
  std::printf("GAPS %.1f %.1f %.1f %d %.0f\n", importGap, gridGap, viewerGap, unshown, peak - before);
  std::fflush(stdout);
  SettingsScope::provide(&window, nullptr);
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
  std::printf("hostile_bench: %lld hostile files, %d runs, %d processors\n", static_cast<long long>(made.size() + 2), runs,
              QThread::idealThreadCount());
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
    std::printf("run %d: longest stall import %.1f ms, grid %.1f ms, viewer %.1f ms; %d items shown nothing; "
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
  std::printf("hostile files: %d pages without a shown state or a message; largest resident growth %.0f MiB (limit 1024)\n",
              unshown, growth);
  return unshown == 0 && growth <= 1024 ? 0 : 1;
}
