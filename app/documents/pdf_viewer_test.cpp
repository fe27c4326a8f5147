// The PDF reader and the document thumbnails on a real vault, with PDFs
// written by Qt's PDF writer.

#include "documents/document_thumbnails.h"
#include "documents/pdf_viewer_screen.h"
#include "documents/preview_text.h"
#include "documents/testkit/documents_test_support.h"
#include "security/testkit/hidden_test_support.h"
#include "vault/media/derivative_image.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QPainter>
#include <QPageSize>
#include <QPdfDocument>
#include <QPdfSearchModel>
#include <QPdfView>
#include <QPdfWriter>
#include <QScrollBar>
#include <QTest>

#include <climits>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::RealVault;
using testsupport::waitUntil;

QByteArray writePdf(const QStringList& texts, QPageLayout::Orientation orientation = QPageLayout::Portrait) {
  return testing::writeTestPdf(texts, orientation);
}

class PdfViewerTest : public testing::HiddenSessionTest {
 protected:
  void SetUp() override {
    HiddenSessionTest::SetUp();
    startSession(real.vault);
  }

  QString store(const QString& name, const QByteArray& bytes) {
    return await(real.vault->importBytes(QString(), name, bytes, 0, INT_MIN, INT_MIN, 6));
  }

  std::unique_ptr<PdfViewerScreen> open(const QString& id) {
    auto screen = std::make_unique<PdfViewerScreen>(real.vault, id, QStringLiteral("doc.pdf"));
    screen->resize(700, 500);
    screen->show();
    EXPECT_TRUE(waitUntil([&] { return !screen->isLoading(); }, 20s));
    waitUntil([&] { return screen->documentReady(); }, 2s);
    return screen;
  }

  RealVault real;
};

TEST_F(PdfViewerTest, OpensPagesAndSearchesADocument) {
  const QString id = store(QStringLiteral("doc.pdf"), writePdf({"Page one", "Page two", "Page three"}));
  auto screen = open(id);
  ASSERT_TRUE(screen->documentReady());
  EXPECT_EQ(screen->pageCount(), 3);
  EXPECT_EQ(screen->currentPage(), 1);

  screen->goToPage(3);
  EXPECT_EQ(screen->currentPage(), 3);
  screen->advance(-1);
  EXPECT_EQ(screen->currentPage(), 2);
  // Space reads by screen: an A4 page is taller than the view, so it pans first.
  const int before = screen->view()->verticalScrollBar()->value();
  QTest::keyClick(screen->view(), Qt::Key_Space);
  EXPECT_GT(screen->view()->verticalScrollBar()->value(), before);
  EXPECT_EQ(screen->currentPage(), 2);
  // Shift+Space from the top of page 3 lands on the bottom of page 2.
  screen->goToPage(3);
  QTest::keyClick(screen->view(), Qt::Key_Space, Qt::ShiftModifier);
  EXPECT_EQ(screen->currentPage(), 2);

  screen->zoomStep(true);
  EXPECT_NEAR(screen->zoom(), 1.1, 1e-9);
  screen->zoomStep(false);
  screen->zoomStep(false);
  EXPECT_NEAR(screen->zoom(), 0.9, 1e-9);
  screen->zoomStep(true);
  screen->zoomStep(true);
  screen->zoomStep(true);
  EXPECT_NEAR(screen->zoom(), 1.25, 1e-9);
  screen->panBy(QPointF(-1000, 0));
  const int x = screen->view()->horizontalScrollBar()->value();
  QTest::keyClick(screen->view(), Qt::Key_Right, Qt::ShiftModifier);  // Shift with an arrow does not pan
  EXPECT_EQ(screen->view()->horizontalScrollBar()->value(), x);
  QTest::keyClick(screen->view(), Qt::Key_Right);
  EXPECT_EQ(screen->view()->horizontalScrollBar()->value(), x + 25);

  QPdfSearchModel search;
  search.setDocument(screen->document());
  search.setSearchString(QStringLiteral("three"));
  ASSERT_TRUE(waitUntil([&] { return search.rowCount({}) > 0; }, 10s));
  EXPECT_EQ(search.resultAtIndex(0).page(), 2);
}

TEST_F(PdfViewerTest, DamagedBytesShowTheErrorAndKeepSharing) {
  const QString id = store(QStringLiteral("bad.pdf"), QByteArray("%PDF-1.4 not really"));
  auto screen = open(id);
  EXPECT_FALSE(screen->documentReady());
  EXPECT_FALSE(screen->hasFailed());  // the read worked; the bytes stay for sharing
  ASSERT_TRUE(screen->bytes());
  auto* card = screen->findChild<QWidget*>(QStringLiteral("pdfError"));
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->isVisible());
  EXPECT_TRUE(screen->findChild<QWidget*>(QStringLiteral("pdfShare"))->isVisible());
}

TEST(DocumentThumbnails, TextIsDrawnOnPaper) {
  const QImage blank = drawTextThumb(QStringLiteral(" \n\t "));
  ASSERT_EQ(blank.size(), QSize(256, 256));
  EXPECT_EQ(blank.pixelColor(128, 5), QColor(0xE7, 0xE3, 0xD8));
  for (const QPoint p : {QPoint(20, 30), QPoint(128, 128), QPoint(250, 250)})
    EXPECT_EQ(blank.pixelColor(p), QColor(0xF6, 0xF4, 0xEE));

  // A long text fills 16 lines at most, and nothing is drawn below them.
  const QImage full = drawTextThumb(QString(5000, QLatin1Char('m')));
  auto inkRows = [](const QImage& image) {
    int last = -1;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y) != QColor(0xF6, 0xF4, 0xEE) && y > 10) last = y;
    return last;
  };
  const int last = inkRows(full);
  EXPECT_GT(last, 20 + 14 * 13.5);
  EXPECT_LT(last, 20 + 16 * 13.5 + 4);

  const QImage big = drawTextThumb(QString(), 1600);
  ASSERT_EQ(big.size(), QSize(1600, 1600));
  EXPECT_EQ(big.pixelColor(800, 61), QColor(0xE7, 0xE3, 0xD8));
  EXPECT_EQ(big.pixelColor(800, 64), QColor(0xF6, 0xF4, 0xEE));
}

TEST(DocumentThumbnails, PdfShowsTheTopOfItsFirstPage) {
  const auto yes = [] { return true; };
  EXPECT_EQ(drawPdfThumb(writePdf({"A"}), yes).size(), QSize(256, 256));
  EXPECT_EQ(drawPdfThumb(writePdf({"A"}, QPageLayout::Landscape), yes).size(), QSize(256, 181));
  EXPECT_EQ(drawPdfThumb(writePdf({"A"}), yes, 1600).size(), QSize(1600, 1600));
  EXPECT_TRUE(drawPdfThumb(QByteArray("garbage"), yes).isNull());
  EXPECT_TRUE(drawPdfThumb(writePdf({"A"}), [] { return false; }).isNull());
}

TEST(DocumentThumbnails, QueueRunsJobsInOrderPastFailures) {
  DocumentThumbnailQueue& queue = DocumentThumbnailQueue::shared();
  std::vector<int> order;
  std::vector<engine::Future<std::optional<QByteArray>>> results;
  for (int i = 0; i < 10; ++i) {
    results.push_back(queue.run(
        [i, &order]() -> engine::Future<std::optional<QByteArray>> {
          order.push_back(i);
          if (i == 2) throw std::runtime_error("render failed");
          engine::Promise<std::optional<QByteArray>> later;
          QTimer::singleShot(10 - i, [later]() mutable { later.setValue(QByteArray::number(0)); });
          return later.future();
        },
        i == 5 ? ThumbStillWanted([] { return false; }) : ThumbStillWanted()));
  }
  ASSERT_TRUE(waitUntil([&] { return queue.idle(); }, 10s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8, 9}));  // the unwanted fifth never ran
  EXPECT_THROW(await(results[2]), std::runtime_error);
  EXPECT_TRUE(await(results[3]).has_value());
  EXPECT_FALSE(await(results[5]).has_value());
}

TEST_F(PdfViewerTest, TextPreviewReadsTheStartOnly) {
  QByteArray text(4095, 'a');
  text += "\xE2\x82\xAC tail";  // the euro sign is cut at 4096 bytes
  const QString id = store(QStringLiteral("long.txt"), text);
  const QString preview = await(readTextPreview(real.vault, id));
  EXPECT_EQ(preview.size(), 4096);
  EXPECT_EQ(preview.back(), QChar(QChar::ReplacementCharacter));

  const std::optional<QByteArray> webp = await(renderTextThumb(preview));
  ASSERT_TRUE(webp);
  EXPECT_EQ(encodedImageSize(*webp), QSize(256, 256));
  const std::optional<QByteArray> pdf =
      await(renderPdfThumb([bytes = writePdf({"A"}, QPageLayout::Landscape)] { return engine::makeReadyFuture(bytes); },
                           [] { return true; }));
  ASSERT_TRUE(pdf);
  EXPECT_EQ(encodedImageSize(*pdf), QSize(256, 181));
}

}  // namespace
}  // namespace orlimar
