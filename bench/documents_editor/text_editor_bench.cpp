// The text editor on a 10 MB document of a real vault: from creating the
// page until its first paint with the text shown (reading and decrypting the
// item, splitting it into lines, filling the editor and painting the first
// screen). A fresh page per run; figures are min / median / max.
//
//   QT_QPA_PLATFORM=offscreen build/bin/text_editor_bench [runs]   (default 7)

#include "documents/text_editor_screen.h"
#include "security/app_lifecycle.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "vault/testkit/vault_test_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPlainTextEdit>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace orlimar;
using orlimar::testing::await;

namespace {

// Counts the paints of the editor's viewport.
class PaintProbe : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// About 10 MB of log-like lines with mixed endings.
QByteArray document() {
  QByteArray out;
  out.reserve(10 * 1024 * 1024 + 200);
  for (int i = 0; out.size() < 10 * 1024 * 1024; ++i) {
    out += "2024-05-06 07:08:09 INFO request ";
    out += QByteArray::number(i);
    out += " served in 12 ms for \"/api/items\" with status 200";
    out += (i % 7 == 0) ? "\r\n" : "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  orlimar::testing::RealVault real;
  appVault() = real.vault;
  appUnlocked().setValue(true);
  AppLifecycle::instance().report(AppLifecycleState::resumed);
  const QByteArray bytes = document();
  const QString id =
      await(real.vault->importBytes(QString(), QStringLiteral("big.log"), bytes, 0, INT_MIN, INT_MIN, 6));

  std::vector<double> times;
  std::vector<double> complete;
  for (int run = 0; run < runs; ++run) {
    QElapsedTimer timer;
    timer.start();
    auto page = std::make_unique<TextEditorScreen>(real.vault, TextEditorOptions{.id = id, .name = "big.log"});
    PaintProbe probe;
    page->editor()->viewport()->installEventFilter(&probe);
    page->resize(1280, 800);
    page->show();
    while (page->isLoading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const int before = probe.paints;
    while (probe.paints == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    times.push_back(double(timer.nsecsElapsed()) / 1e6);
    while (page->isFilling()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    complete.push_back(double(timer.nsecsElapsed()) / 1e6);
    page.reset();
    QCoreApplication::processEvents();
  }
  std::sort(times.begin(), times.end());
  std::printf("text editor, %.1f MB document to its first painted screen (%d runs)\n", bytes.size() / 1048576.0, runs);
  std::printf("  open+paint   %8.2f / %8.2f / %8.2f ms (min / median / max)\n", times.front(), times[times.size() / 2],
              times.back());
  std::sort(complete.begin(), complete.end());
  std::printf("  whole text   %8.2f / %8.2f / %8.2f ms (editable from then on)\n", complete.front(),
              complete[complete.size() / 2], complete.back());
  appVault().reset();
  return 0;
}
