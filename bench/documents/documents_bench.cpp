// Opening a PDF of 300 pages in the reader, from the vault item to its first
// page on screen:
//   ready      — the vault read, the document opened and laid out, the
//                reader ready for keys;
//   first page — ready plus the first page rendered at the view's size.
// Then hostile files, each opened or drawn while a 1 ms timer ticks on the UI
// thread: the longest gap between ticks is the longest stall of the window
// (a looping PDF's thumbnail, the PDF reader on the looping PDF and on one
// whose third page runs past the time limit, a CSV of a million columns, one
// of a 50 MB field and one of five million rows, a Markdown document of ten
// 5600 × 5600 pictures, an HTML document of 20 MB of nested tags and one of a
// table of 200,000 cells). Figures are min / median / max over the runs.
//
//   build/bin/documents_bench [runs]        (default 10)

#include "documents/csv_preview.h"
#include "documents/document_thumbnails.h"
#include "documents/html_preview.h"
#include "documents/markdown_preview.h"
#include "documents/pdf_pages_view.h"
#include "documents/pdf_viewer_screen.h"
#include "documents/pdf_worker.h"
#include "documents/testkit/documents_test_support.h"
#include "vault/bridge/native_handles.h"
#include "vault/testkit/vault_test_support.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QPainter>
#include <QPageSize>
#include <QPdfWriter>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/wait_until.h"
#include "../support/paired.h"

using namespace orlimar;
using orlimar::testing::await;

namespace {

struct Spread {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  void print(const char* what) const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    std::printf("  %-20s %8.2f / %8.2f / %8.2f ms\n", what, v.front(), v[v.size() / 2], v.back());
  }
  // The result line of a stall figure, against the 100 ms a window may stall.
  void result(const char* what) const {
    std::vector<double> seconds;
    for (double ms : values) seconds.push_back(ms / 1000);
    bench::printAbsoluteResult(std::string("documents: longest UI stall, ") + what, seconds, 100);
  }
};

// The longest gap between ticks of a 1 ms timer while work runs until done()
// holds, in milliseconds.
template<typename Done>
double longestStall(const std::function<void()>& start, Done done) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0;
  qint64 longest = 0;
  QTimer tick;
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    longest = std::max(longest, now - last);
    last = now;
  });
  tick.start();
  QTimer::singleShot(0, [&] {
    last = clock.nsecsElapsed();
    start();
  });
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  QCoreApplication::processEvents();
  longest = std::max(longest, clock.nsecsElapsed() - last);
  return double(longest) / 1e6;
}

// The longest stall from making a preview (its text given) until working()
// ends and the preview is then laid out and painted once.
double previewStall(const std::function<QWidget*()>& make, const std::function<bool(QWidget*)>& working) {
  std::unique_ptr<QWidget> preview;
  bool painted = false;
  return longestStall(
      [&] {
        preview.reset(make());
        preview->resize(1280, 800);
        preview->show();
      },
      [&] {
        if (preview && !working(preview.get()) && !painted) {
          painted = true;
          preview->repaint();
        }
        return painted;
      });
}

void hostileFiles(orlimar::testing::RealVault& real, int runs) {
  const QByteArray loop = orlimar::testing::loopingPdf();
  QString wide;
  for (int i = 0; i < 1'000'000; ++i) wide += QStringLiteral("x,");
  const QString deep = QStringLiteral("a,") + QString(50 * 1024 * 1024, QLatin1Char('y')) + QStringLiteral("\n");
  QString bomb;
  const QString picture = orlimar::testing::pngDataAddress({5600, 5600});
  for (int i = 0; i < 10; ++i) bomb += QStringLiteral("![p](") + picture + QStringLiteral(")\n\n");
  const QString tall = QStringLiteral("x\n").repeated(5'000'000);
  const QString nested = QStringLiteral("<div><b>").repeated(20 * 1024 * 1024 / 8) + QStringLiteral("deep");
  const QString cells =
      QStringLiteral("<table>") +
      (QStringLiteral("<tr>") + QStringLiteral("<td>c</td>").repeated(200) + QStringLiteral("</tr>")).repeated(1000) +
      QStringLiteral("</table>");
  const QString loopId =
      await(real.vault->importBytes(QString(), QStringLiteral("loop.pdf"), loop, 0, INT_MIN, INT_MIN, 6));
  const QString slowId = await(real.vault->importBytes(
      QString(), QStringLiteral("slow.pdf"), orlimar::testing::pdfWithASlowThirdPage(), 0, INT_MIN, INT_MIN, 6));
  std::printf("hostile files, longest stall of the UI thread (target <= 100 ms)\n");
  Spread thumb, reader, later, columns, field, rows, pictures, tags, table;
  for (int run = 0; run < runs; ++run) {
    std::optional<engine::Future<std::optional<QByteArray>>> render;
    thumb.add(longestStall(
        [&] {
          render = renderPdfThumb(
              QString(), [loop] { return engine::makeReadyFuture(loop); }, [] { return true; });
        },
        [&] { return render && render->isFinished(); }));
    std::unique_ptr<PdfViewerScreen> screen;
    reader.add(longestStall(
        [&] {
          screen = std::make_unique<PdfViewerScreen>(real.vault, loopId, QStringLiteral("loop.pdf"));
          screen->resize(1280, 800);
          screen->show();
        },
        [&] { return screen && !screen->isLoading(); }));
    screen.reset();
    // The third page is gone to once the first is on screen.
    screen = std::make_unique<PdfViewerScreen>(real.vault, slowId, QStringLiteral("slow.pdf"));
    screen->resize(1280, 800);
    screen->show();
    testsupport::waitUntil([&] { return screen->documentReady() && screen->view()->pageDrawn(0); });
    const QWidget* error = screen->findChild<QWidget*>(QStringLiteral("pdfError"));
    later.add(longestStall([&] { screen->goToPage(3); }, [&] { return error->isVisible(); }));
    screen.reset();
    for (auto [text, spread] : {std::pair<const QString*, Spread*>{&wide, &columns}, {&deep, &field}, {&tall, &rows}})
      spread->add(previewStall(
          [csvText = text] {
            auto* csv = new CsvPreview;
            csv->setText(*csvText);
            return csv;
          },
          [](QWidget* csv) { return static_cast<CsvPreview*>(csv)->isParsing(); }));
    pictures.add(previewStall(
        [&] {
          auto* md = new MarkdownPreview;
          md->setMarkdownText(bomb);
          return md;
        },
        [](QWidget* md) { return static_cast<MarkdownPreview*>(md)->isRendering(); }));
    for (auto [text, spread] : {std::pair<const QString*, Spread*>{&nested, &tags}, {&cells, &table}})
      spread->add(previewStall([html = text] { return new HtmlPreview(*html, nullptr); },
                               [](QWidget* html) { return static_cast<HtmlPreview*>(html)->isBuilding(); }));
  }
  thumb.print("looping PDF thumb");
  thumb.result("looping PDF thumb");
  reader.print("looping PDF reader");
  reader.result("looping PDF reader");
  later.print("PDF slow 3rd page");
  later.result("PDF slow 3rd page");
  columns.print("CSV 1M columns");
  columns.result("CSV 1M columns");
  field.print("CSV 50 MB field");
  field.result("CSV 50 MB field");
  rows.print("CSV 5M rows");
  rows.result("CSV 5M rows");
  pictures.print("Markdown 10 bombs");
  pictures.result("Markdown 10 bombs");
  tags.print("HTML 20 MB nesting");
  tags.result("HTML 20 MB nesting");
  table.print("HTML 200k cells");
  table.result("HTML 200k cells");
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  orlimar::testing::RealVault real;
  orlimar::testing::UnlockedSession session(real.vault);
  QStringList titles;
  for (int i = 0; i < 300; ++i) titles << QStringLiteral("Page %1").arg(i + 1);
  const QByteArray pdf = orlimar::testing::writeTestPdf(titles, QPageLayout::Portrait, 50);
  const QString id = await(real.vault->importBytes(QString(), QStringLiteral("long.pdf"), pdf, 0, INT_MIN, INT_MIN, 6));
  std::printf("PDF of 300 pages, %.1f MB\n", pdf.size() / 1e6);
  Spread ready, first;
  for (int run = 0; run < runs; ++run) {
    QElapsedTimer timer;
    timer.start();
    auto screen = std::make_unique<PdfViewerScreen>(real.vault, id, QStringLiteral("long.pdf"));
    screen->resize(1280, 800);
    screen->show();
    if (!testsupport::waitUntil([&] { return screen->documentReady(); }, std::chrono::seconds(30))) {
      std::fprintf(stderr, "the reader never got ready\n");
      return 1;
    }
    ready.add(double(timer.nsecsElapsed()) / 1e6);
    if (!testsupport::waitUntil([&] { return screen->view()->pageDrawn(0); }, std::chrono::seconds(30))) {
      std::fprintf(stderr, "the first page was never drawn\n");
      return 1;
    }
    first.add(double(timer.nsecsElapsed()) / 1e6);
  }
  ready.print("ready");
  first.print("first page");
  // The looping PDF is given a short limit so the runs stay short; the
  // stall does not depend on it.
  pdfWorkerTimeLimit() = std::chrono::seconds(3);
  pdfHangMarks() = std::make_shared<orlimar::testing::MemoryPreferences>();
  hostileFiles(real, std::max(1, runs / 3));
  return 0;
}
