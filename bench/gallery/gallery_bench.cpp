// The Photos section of the real application in a real window (its own
// Xvfb display with a window manager), on a vault of 100,000 items (nine in
// ten photos with a stored thumbnail), in a 1280 × 820 window at the grid
// size a fresh install starts with:
//   first screen — from Enter on the unlock screen's password to the first
//                  frame presented whose grid drew every visible cell with
//                  its thumbnail (no placeholder), paired with the password
//                  KDF alone measured right after the run;
//   scrolling    — one screen per frame over the newest screens, after a
//                  pass that loaded their thumbnails: the time from each
//                  scroll step to the end of the frame that presented it;
//   zoom         — the frames presented during the zoom animation (one
//                  grid size out and back, several times): the time each
//                  took, and the interval between them.
// A frame is one update of the top-level window (the paint of every widget
// in it and the flush of its backing store to the display), timed around
// the delivery of that update; only frames in which the grid painted count.
// The grid reports what its paints drew (GalleryGridView::takePaintTally).
//
// The vault is built once by nla_vault_bench (NLA_BENCH_LARGE with
// NLA_BENCH_THUMBS=1) and kept in /dev/shm/orlimar-gallery-bench. Each run is
// a fresh process with its own settings folders.
//
//   build/bin/gallery_bench [runs]        (default 3)
// With GALLERY_BENCH_DEBUG set, the runs' standard error comes through, with
// what each scroll frame that still showed placeholders was waiting for.

#include "../support/app_run.h"
#include "../support/bench_support.h"
#include "../support/paired.h"

#include "engine/async/frame_scheduler.h"
#include "engine/channels/binary_messenger.h"
#include "gallery/gallery_screen.h"
#include "gallery/gallery_zoom.h"
#include "main/app_main.h"
#include "window/main_host_window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QPointer>
#include <QTest>
#include <QThread>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace orlimar;

namespace {

constexpr char kPassword[] = "benchmark password";  // the password nla_vault_bench gives its vault
constexpr int kScreens = 16;  // screens scrolled from the newest end (their thumbnails fit the image cache)
constexpr int kZooms = 3;     // zooms out and back

// The application object times every update of a top-level window.
class FrameTimedApplication final : public QApplication {
 public:
  using QApplication::QApplication;

  // Called after each top-level update with its start and end in ms.
  std::function<void(double, double)> onFrame;

  double now() const { return double(clock_.nsecsElapsed()) / 1e6; }

  bool notify(QObject* receiver, QEvent* event) override {
    if (event->type() != QEvent::UpdateRequest || inFrame_ || !topLevel(receiver))
      return QApplication::notify(receiver, event);
    inFrame_ = true;
    const double start = now();
    const bool handled = QApplication::notify(receiver, event);
    inFrame_ = false;
    if (onFrame) onFrame(start, now());
    return handled;
  }

 private:
  static bool topLevel(QObject* object) {
    if (auto* widget = qobject_cast<QWidget*>(object)) return widget->isWindow();
    if (auto* window = qobject_cast<QWindow*>(object)) return !window->parent();
    return false;
  }

  QElapsedTimer clock_ = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  bool inFrame_ = false;
};

struct Frame {
  double start = 0, end = 0;
  bool whole = false;     // the grid painted every visible cell
  bool complete = false;  // … with every thumbnail
};

// The visible Photos level, once the vault shell shows it.
GalleryScreen* shownPhotos(QWidget& window) {
  for (GalleryScreen* level : window.findChildren<GalleryScreen*>())
    if (level->isVisible() && level->pagedTimeline() && level->grid() && level->grid()->isVisible()) return level;
  return nullptr;
}

// The grid's paints of a frame covered its viewport, or drew every visible
// cell (an overlay such as the scrubber may keep a strip of it out).
bool paintWhole(GalleryScreen& level, const GalleryGridView::PaintTally& tally) {
  if (tally.area.contains(level.grid()->viewport()->rect())) return true;
  const auto range = level.grid()->visibleRange();
  return range && tally.cells >= range->second - range->first + 1;
}

// … and every cell showed its item and, for a photo with a stored
// thumbnail, that thumbnail.
bool paintComplete(GalleryScreen& level, const GalleryGridView::PaintTally& tally) {
  if (!paintWhole(level, tally)) return false;
  PagedCatalogQuery* query = level.pagedTimeline();
  for (qint64 index : tally.placeholders) {
    const auto item = query ? query->peek(index) : std::nullopt;
    if (!item || item->name.endsWith(QLatin1String(".jpg"))) return false;  // the vault's photos have thumbnails
  }
  return true;
}

std::vector<double> durations(const std::vector<Frame>& frames) {
  std::vector<double> out;
  for (const Frame& f : frames) out.push_back(f.end - f.start);
  return out;
}

// One measured run in a window on $DISPLAY; prints one line of figures.
int runOnce() {
  int argc = 1;
  char name[] = "gallery_bench";
  char* argv[] = {name, nullptr};
  FrameTimedApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orlimar"));
  QApplication::setOrganizationName(QStringLiteral("Orlimar"));

  MainHostWindow window(engine::BinaryMessenger::platform(), [](QWidget* root) { appMain(root); });
  engine::FrameScheduler::instance().watch(&window);
  window.resize(1280, 820);
  window.show();

  QPointer<GalleryScreen> level;
  std::vector<Frame>* sink = nullptr;  // where grid frames go
  GalleryGridView::PaintTally last;    // of the latest grid frame
  app.onFrame = [&](double start, double end) {
    if (!level) level = shownPhotos(window);
    if (!level) return;
    GalleryGridView::PaintTally tally = level->grid()->takePaintTally();
    if (tally.paints == 0) return;
    if (sink)
      sink->push_back(
          {start, end, paintWhole(*level, tally), level->state().initialJumpDone && paintComplete(*level, tally)});
    last = std::move(tally);
  };

  QLineEdit* field = nullptr;
  if (!bench::waitFor(
          [&] {
            field = window.findChild<QLineEdit*>(QStringLiteral("unlockPassword"));
            return field && field->isVisible() && field->isEnabled();
          },
          60000)) {
    std::fprintf(stderr, "the unlock screen did not come up\n");
    return 1;
  }
  field->setFocus();
  field->setText(QString::fromLatin1(kPassword));

  // Enter → the first complete frame.
  std::vector<Frame> frames;
  sink = &frames;
  const double enter = app.now();
  QTest::keyClick(field, Qt::Key_Return);
  const auto firstComplete = [&] {
    return std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.complete; });
  };
  if (!bench::waitFor([&] { return firstComplete() != frames.end(); }, 180000)) {
    std::fprintf(stderr, "no complete first screen (%zu grid frames)\n", frames.size());
    return 1;
  }
  const double firstScreen = firstComplete()->end - enter;
  const std::size_t framesBefore = std::size_t(firstComplete() - frames.begin());

  GalleryGridView* grid = level->grid();
  QScrollBar* bar = grid->verticalScrollBar();
  const int top = bar->maximum();  // the newest end
  const int step = grid->viewport()->height();
  const auto settle = [&](int ms) { bench::waitFor([] { return false; }, ms); };
  // One scroll step: the first frame whose grid painted every visible cell
  // (none after 2 s), timed from the step.
  const auto scrollTo = [&](int value) -> std::optional<Frame> {
    frames.clear();
    const double start = app.now();
    bar->setValue(std::max(0, value));
    const auto whole = [&] {
      return std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.whole; });
    };
    if (!bench::waitFor([&] { return whole() != frames.end(); }, 2000)) return std::nullopt;
    Frame f = *whole();
    if (qEnvironmentVariableIsSet("GALLERY_BENCH_DEBUG"))
      std::fprintf(stderr, "step: %.2f ms to the frame, %.2f ms in it, %zu frames\n", f.start - start, f.end - f.start,
                   frames.size());
    f.start = start;
    return f;
  };

  // The pass that loads the thumbnails of the screens: each waits for its
  // complete frame.
  settle(1000);
  int warmed = 0;
  for (int s = 0; s < kScreens; ++s) {
    frames.clear();
    bar->setValue(std::max(0, top - s * step));
    warmed += bench::waitFor(
        [&] { return std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.complete; }); }, 5000);
  }
  bar->setValue(top);
  settle(1500);
  // The measured pass: a screen per frame, newest to older.
  std::vector<double> scroll;
  int scrollPlaceholders = 0;
  for (int s = 1; s < kScreens; ++s) {
    const auto f = scrollTo(top - s * step);
    if (!f) {
      const auto range = grid->visibleRange();
      const auto& t = last;
      std::fprintf(stderr,
                   "scroll step %d presented no frame (%zu grid frames; last painted %d cells in %dx%d+%d+%d; %lld "
                   "visible; viewport %dx%d, bar %d of %d)\n",
                   s, frames.size(), t.cells, t.area.width(), t.area.height(), t.area.x(), t.area.y(),
                   range ? range->second - range->first + 1 : -1LL, grid->viewport()->width(),
                   grid->viewport()->height(), bar->value(), bar->maximum());
      return 1;
    }
    scroll.push_back(f->end - f->start);
    if (!f->complete) ++scrollPlaceholders;
    if (!f->complete && qEnvironmentVariableIsSet("GALLERY_BENCH_DEBUG")) {
      int blank = 0, bytes = 0, none = 0;
      for (qint64 index : last.placeholders) {
        const auto item = level->pagedTimeline()->peek(index);
        if (!item)
          ++blank;
        else if (level->thumbs().cachedThumb(item->id))
          ++bytes;
        else
          ++none;
      }
      std::fprintf(stderr, "step %d: %d cells, %d not loaded, %d with cached bytes, %d without bytes\n", s, last.cells,
                   blank, bytes, none);
    }
  }
  bar->setValue(top);
  settle(1500);

  // The zoom animation: one size out and back, around the centre.
  GalleryZoom& zoom = level->zoom();
  const int size = grid->gridLevel();
  std::vector<double> zoomWork, zoomGaps;
  std::size_t zoomFrames = 0;
  for (int z = 0; z < kZooms * 2; ++z) {
    frames.clear();
    zoom.zoomBy(z % 2 == 0 ? -1 : 1);
    bench::waitFor([&] { return !zoom.animating(); }, 5000);
    const std::vector<Frame> animated = frames;
    for (std::size_t i = 0; i < animated.size(); ++i) {
      zoomWork.push_back(animated[i].end - animated[i].start);
      if (i > 0) zoomGaps.push_back(animated[i].start - animated[i - 1].start);
    }
    zoomFrames += animated.size();
    bench::waitFor([&] { return !zoom.inGridPinch() && !zoom.commitPending(); }, 5000);
    settle(600);
  }
  if (grid->gridLevel() != size || zoomWork.empty()) {
    std::fprintf(stderr, "the zoom did not run\n");
    return 1;
  }

  std::printf("%.1f %zu %d %.2f %.2f %.2f %zu %d %.2f %.2f %.2f %.2f %zu %.0f %d\n", firstScreen, framesBefore,
              GalleryGridGeometry::columnsForLevel(size), bench::percentile(scroll, 0.5),
              bench::percentile(scroll, 0.95), bench::percentile(scroll, 1), scroll.size(), scrollPlaceholders,
              bench::percentile(zoomWork, 0.5), bench::percentile(zoomWork, 0.95), bench::percentile(zoomWork, 1),
              bench::percentile(zoomGaps, 0.95), zoomFrames, bench::residentMiB(), warmed);
  return 0;
}

// A display of our own: Xvfb on the first free number it finds, with
// openbox when it is installed. Ends both when destroyed.
class OwnDisplay {
 public:
  bool start() {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) return false;
    int pipe[2];
    if (::pipe(pipe) != 0) return false;
    server_.setProgram(xvfb);
    server_.setArguments({QStringLiteral("-displayfd"), QString::number(pipe[1]), QStringLiteral("-screen"),
                          QStringLiteral("0"), QStringLiteral("1440x900x24"), QStringLiteral("-nolisten"),
                          QStringLiteral("tcp")});
    server_.setStandardOutputFile(QProcess::nullDevice());
    server_.setStandardErrorFile(QProcess::nullDevice());
    server_.start();
    ::close(pipe[1]);
    char buf[16] = {};
    const ssize_t n = server_.waitForStarted() ? ::read(pipe[0], buf, sizeof buf - 1) : -1;
    ::close(pipe[0]);
    if (n <= 0) return false;
    display_ = QStringLiteral(":") + QString::fromLatin1(buf).trimmed();
    if (const QString wm = QStandardPaths::findExecutable(QStringLiteral("openbox")); !wm.isEmpty()) {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("DISPLAY"), display_);
      manager_.setProcessEnvironment(env);
      manager_.setStandardOutputFile(QProcess::nullDevice());
      manager_.setStandardErrorFile(QProcess::nullDevice());
      manager_.start(wm, {});
      manager_.waitForStarted();
      QThread::msleep(500);
    }
    return true;
  }
  QString name() const { return display_; }
  ~OwnDisplay() {
    for (QProcess* p : {&manager_, &server_}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->terminate();
      if (!p->waitForFinished(3000)) p->kill();
      p->waitForFinished(3000);
    }
  }

 private:
  QProcess server_, manager_;
  QString display_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--once") return runOnce();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  QCoreApplication core(argc, argv);
  const QString binDir = QCoreApplication::applicationDirPath();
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
  OwnDisplay display;
  if (!display.start()) {
    std::fprintf(stderr, "could not start Xvfb (apt-get install xvfb)\n");
    return 1;
  }

  bench::Pairs first;
  std::vector<double> scroll95, zoom95;
  for (int i = 0; i < runs; ++i) {
    QTemporaryDir home;
    QProcess child;
    QProcessEnvironment env = bench::freshAppEnvironment(home.path(), vault);
    env.insert(QStringLiteral("DISPLAY"), display.name());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    child.setProcessEnvironment(env);
    if (qEnvironmentVariableIsSet("GALLERY_BENCH_DEBUG")) child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--once")});
    if (!child.waitForFinished(600000) || child.exitCode() != 0) {
      std::fprintf(stderr, "run %d failed: %s\n", i + 1, child.readAllStandardError().right(2000).constData());
      return 1;
    }
    double f = 0, s50 = 0, s95 = 0, smax = 0, z50 = 0, z95 = 0, zmax = 0, gap95 = 0, rss = 0;
    std::size_t before = 0, scrollFrames = 0, zoomFrames = 0;
    int columns = 0, placeholders = 0, warmed = 0;
    if (std::sscanf(child.readAllStandardOutput().constData(),
                    "%lf %zu %d %lf %lf %lf %zu %d %lf %lf %lf %lf %zu %lf %d", &f, &before, &columns, &s50, &s95,
                    &smax, &scrollFrames, &placeholders, &z50, &z95, &zmax, &gap95, &zoomFrames, &rss, &warmed) != 15)
      return 1;
    const double kdf = bench::kdfMs(kPassword);
    if (kdf < 0) return 1;
    first.ours.push_back({f / 1000, 0});
    first.reference.push_back({kdf / 1000, 0});
    scroll95.push_back(s95 / 1000);
    zoom95.push_back(z95 / 1000);
    std::printf(
        "run %d (%d columns): first complete screen %.0f ms after Enter (%zu grid frames before it), KDF alone %.0f "
        "ms; scroll (%d of %d screens completed while loading) %zu frames p50 %.2f p95 %.2f max %.2f ms, %d with "
        "placeholders; zoom %zu frames p50 %.2f p95 %.2f "
        "max %.2f ms, interval p95 %.2f ms; resident %.0f MiB\n",
        i + 1, columns, f, before, kdf, warmed, kScreens, scrollFrames, s50, s95, smax, placeholders, zoomFrames, z50,
        z95, zmax, gap95, rss);
    std::fflush(stdout);
  }
  bench::printMarginResult("gallery: Enter to first complete screen (100,000 items, real window) vs KDF", first, 0.4);
  bench::printAbsoluteResult("gallery: scroll a screen per frame, thumbnails cached, p95 frame", scroll95, 16.7);
  bench::printAbsoluteResult("gallery: zoom animation, p95 frame", zoom95, 16.7);
  return 0;
}
