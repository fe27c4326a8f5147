// Opening a PDF of 300 pages in the reader, from the vault item to its first
// page on screen:
//   ready      — the vault read, the document opened and laid out, the
//                reader ready for keys;
//   first page — ready plus the first page rendered at the view's size.
// Figures are min / median / max over the runs.
//
//   build/bin/documents_bench [runs]        (default 10)

#include "documents/pdf_viewer_screen.h"
#include "documents/testkit/documents_test_support.h"
#include "vault/bridge/native_handles.h"
#include "vault/testkit/vault_test_support.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QPainter>
#include <QPageSize>
#include <QPdfDocument>
#include <QPdfView>
#include <QPdfWriter>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/wait_until.h"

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
};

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
    const QSize size = screen->view()->viewport()->size();
    const QImage page = screen->document()->render(0, size);
    if (page.isNull()) return 1;
    first.add(double(timer.nsecsElapsed()) / 1e6);
  }
  ready.print("ready");
  first.print("first page");
  return 0;
}
