// The text editor on long documents of a real vault (10 MB of log lines,
// one line of 10 MB, 4 MB of minified JSON): from creating the page until
// its first paint with the text shown (reading and decrypting the item,
// splitting it into lines, filling the editor and painting the first
// screen), and until the whole text is in and editable. Beside it, Qt's own
// QPlainTextEdit::setPlainText of the same text up to its first paint, the
// reference. A fresh page per run; figures are min / median / max.
//
// Then typing in the line of 10 MB, in edit mode: a keystroke in its
// middle, a selection move (Shift+Right) and an undo, each from the key
// until the editor has painted again, against an absolute 100 ms.
//
//   QT_QPA_PLATFORM=offscreen build/bin/text_editor_bench [runs] [typing]   (default 7; "typing": only typing)

#include "documents/text_editor_screen.h"
#include "security/app_lifecycle.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "vault/testkit/vault_test_support.h"
#include "../support/paired.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// One line of about 10 MB.
QByteArray singleLine() {
  QByteArray out;
  out.reserve(10 * 1024 * 1024 + 100);
  for (int i = 0; out.size() < 10 * 1024 * 1024; ++i) out += "word" + QByteArray::number(i) + ' ';
  return out;
}

// About 4 MB of JSON on one line, as minifiers write it.
QByteArray minifiedJson() {
  QByteArray out = "[";
  for (int i = 0; out.size() < 4 * 1024 * 1024; ++i)
    out += "{\"id\":" + QByteArray::number(i) + ",\"name\":\"item " + QByteArray::number(i) +
           "\",\"tags\":[\"a\",\"b\"],\"ok\":true},";
  out += "{}]";
  return out;
}

void printSpread(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-14s %9.2f / %9.2f / %9.2f ms\n", what, v.front(), v[v.size() / 2], v.back());
}

void waitForPaint(QWidget* viewport, PaintProbe& probe) {
  const int before = probe.paints;
  viewport->update();
  while (probe.paints == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

// Sends a key to the editor and waits until it has painted again: the echo.
double echoMs(QWidget* editor, PaintProbe& probe, int key, const QString& text,
              Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QElapsedTimer timer;
  timer.start();
  const int before = probe.paints;
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QCoreApplication::sendEvent(editor, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QCoreApplication::sendEvent(editor, &release);
  while (probe.paints == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  return double(timer.nsecsElapsed()) / 1e6;
}

// Typing, moving the selection and undoing in the middle of a line of 10 MB.
void typingInALongLine(orlimar::testing::RealVault& real, const QByteArray& line, int runs) {
  const QString id =
      await(real.vault->importBytes(QString(), QStringLiteral("typing.txt"), line, 0, INT_MIN, INT_MIN, 6));
  auto page = std::make_unique<TextEditorScreen>(real.vault, TextEditorOptions{.id = id, .name = "typing.txt"});
  PaintProbe probe;
  page->editor()->viewport()->installEventFilter(&probe);
  page->resize(1280, 800);
  page->show();
  while (page->isLoading() || page->isFilling() || !page->acceptsInput())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  page->beginEdit();
  const QString original = page->text();
  const qsizetype middle = original.size() / 2;
  page->setSelection({middle, middle});
  page->editor()->ensureCursorVisible();
  page->editor()->setFocus();
  waitForPaint(page->editor()->viewport(), probe);
  QWidget* editor = page->editor();
  std::vector<double> keystroke, move, undo;
  for (int run = 0; run < runs; ++run) {
    keystroke.push_back(echoMs(editor, probe, Qt::Key_X, QStringLiteral("x")));
    move.push_back(echoMs(editor, probe, Qt::Key_Right, QString(), Qt::ShiftModifier));
    undo.push_back(echoMs(editor, probe, Qt::Key_Z, QString(), Qt::ControlModifier));
    page->setSelection({middle, middle});
  }
  std::printf("text editor, typing in one line of %.1f MB (%d runs)%s\n", line.size() / 1048576.0, runs,
              page->text() == original ? "" : ", TEXT DIFFERS AFTER UNDO");
  printSpread("keystroke", keystroke);
  printSpread("selection", move);
  printSpread("undo", undo);
  const auto seconds = [](std::vector<double> ms) {
    for (double& v : ms) v /= 1000;
    return ms;
  };
  bench::printAbsoluteResult("text editor: one line of 10 MB, keystroke echo", seconds(keystroke), 100);
  bench::printAbsoluteResult("text editor: one line of 10 MB, selection move echo", seconds(move), 100);
  bench::printAbsoluteResult("text editor: one line of 10 MB, undo echo", seconds(undo), 100);
  page.reset();
  QCoreApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  orlimar::testing::RealVault real;
  appVault() = real.vault;
  appUnlocked().setValue(true);
  AppLifecycle::instance().report(AppLifecycleState::resumed);
  struct Document {
    const char* title;
    const char* name;
    QByteArray bytes;
    double limitMs;  // whole text in and editable; 0: no target
  };
  const Document documents[] = {
      {"log lines", "big.log", document(), 0},
      {"one long line", "line.txt", singleLine(), 2000},
      {"minified JSON", "min.json", minifiedJson(), 1000},
  };
  const bool typingOnly = argc > 2 && std::strcmp(argv[2], "typing") == 0;
  for (const Document& d : documents) {
    if (typingOnly) break;
    const QString id =
        await(real.vault->importBytes(QString(), QString::fromLatin1(d.name), d.bytes, 0, INT_MIN, INT_MIN, 6));
    std::vector<double> times;
    std::vector<double> complete;
    std::vector<double> reference;
    for (int run = 0; run < runs; ++run) {
      QElapsedTimer timer;
      timer.start();
      auto page = std::make_unique<TextEditorScreen>(real.vault,
                                                     TextEditorOptions{.id = id, .name = QString::fromLatin1(d.name)});
      PaintProbe probe;
      page->editor()->viewport()->installEventFilter(&probe);
      page->resize(1280, 800);
      page->show();
      while (page->isLoading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
      waitForPaint(page->editor()->viewport(), probe);
      times.push_back(double(timer.nsecsElapsed()) / 1e6);
      while (page->isFilling()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
      complete.push_back(double(timer.nsecsElapsed()) / 1e6);
      page.reset();
      QCoreApplication::processEvents();

      const QString text = QString::fromUtf8(d.bytes);
      QPlainTextEdit plain;
      PaintProbe plainProbe;
      plain.viewport()->installEventFilter(&plainProbe);
      plain.resize(1280, 800);
      plain.show();
      QCoreApplication::processEvents();
      timer.restart();
      plain.setPlainText(text);
      waitForPaint(plain.viewport(), plainProbe);
      reference.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::printf("text editor, %s, %.1f MB (%d runs)\n", d.title, d.bytes.size() / 1048576.0, runs);
    printSpread("open+paint", times);
    printSpread("whole text", complete);
    printSpread("setPlainText", reference);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < complete.size() && i < reference.size(); ++i)
      ratios.push_back(complete[i] / reference[i]);
    const bench::Spread whole = bench::spread(complete);
    bench::printResult(
        std::string("text editor: ") + d.title + ", whole text in and editable vs QPlainTextEdit::setPlainText",
        bench::format("%.0f ms", whole.median), bench::format("%.0f ms", bench::spread(reference).median), ratios, 0);
    if (d.limitMs > 0) {
      std::vector<double> seconds;
      for (double ms : complete) seconds.push_back(ms / 1000);
      bench::printAbsoluteResult(std::string("text editor: ") + d.title + ", whole text in and editable", seconds,
                                 d.limitMs);
    }
  }
  typingInALongLine(real, singleLine(), runs);
  appVault().reset();
  return 0;
}
