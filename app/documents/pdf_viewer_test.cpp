// The PDF reader and the document thumbnails on a real vault, with PDFs
// written by Qt's PDF writer.

#include "documents/document_thumbnails.h"
#include "documents/pdf_links.h"
#include "documents/pdf_pages_view.h"
#include "documents/pdf_viewer_screen.h"
#include "documents/pdf_worker.h"
#include "documents/preview_text.h"
#include "documents/testkit/documents_test_support.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/navigator.h"
#include "engine/ui/scope.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"
#include "security/testkit/hidden_test_support.h"
#include "shell/dialogs/async_controls.h"
#include "shell/feedback/action_feedback.h"
#include "l10n/app_localizations.h"
#include "vault/media/derivative_image.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDesktopServices>
#include <QPainter>
#include <QPageSize>
#include <QPdfDocument>
#include <QPdfSearchModel>
#include <QPdfWriter>
#include <QScrollBar>
#include <QTest>
#include <QTextBrowser>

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

// Two pages; on the first, three links near its top, left to right and one
// below the other: to page 2, to a web address, and a script. Written by hand,
// as the PDF writer writes no links.
QByteArray writeLinkedPdf() {
  const QList<QByteArray> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Annots [5 0 R 6 0 R 7 0 R] >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>",
      "<< /Type /Annot /Subtype /Link /Rect [50 770 150 800] /Border [0 0 0] /Dest [4 0 R /XYZ 0 842 0] >>",
      "<< /Type /Annot /Subtype /Link /Rect [200 730 300 760] /Border [0 0 0] "
      "/A << /S /URI /URI (https://example.test/pdf) >> >>",
      "<< /Type /Annot /Subtype /Link /Rect [350 690 450 720] /Border [0 0 0] "
      "/A << /S /URI /URI (javascript:alert\(1\)) >> >>",
  };
  return testing::pdfFromObjects(objects);
}

// Takes the addresses the desktop would open: a text browser's source slot
// stands in for the desktop and keeps the last one.
class UrlCatcher {
 public:
  UrlCatcher() {
    for (const char* scheme : {"http", "https", "mailto", "javascript"})
      QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &sink_, "setSource");
  }
  ~UrlCatcher() {
    for (const char* scheme : {"http", "https", "mailto", "javascript"})
      QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
  }
  QUrl last() const { return sink_.source(); }

 private:
  QTextBrowser sink_;
};

class PdfViewerTest : public testing::HiddenSessionTest {
 protected:
  void SetUp() override {
    HiddenSessionTest::SetUp();
    startSession(real.vault);
  }

  QString store(const QString& name, const QByteArray& bytes) {
    return await(real.vault->importBytes(QString(), name, bytes, 0, INT_MIN, INT_MIN, 6));
  }

  // compression: what the screen is served, from before its document loads.
  std::unique_ptr<PdfViewerScreen> open(const QString& id, PdfCompression* compression = nullptr) {
    auto screen = std::make_unique<PdfViewerScreen>(real.vault, id, QStringLiteral("doc.pdf"));
    engine::Scope<PdfCompression>::provide(screen.get(), compression);
    screen->resize(700, 500);
    screen->show();
    EXPECT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    // The content guard's verdict may come after the document; bytes that
    // are no document show the error card instead.
    const QWidget* error = screen->findChild<QWidget*>(QStringLiteral("pdfError"));
    EXPECT_TRUE(waitUntil(
        [&] { return (screen->documentReady() && screen->acceptsInput()) || (error && error->isVisible()); }));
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

  // The reader holds the document it was given, and its child draws the
  // page gone to.
  ASSERT_TRUE(screen->bytes());
  QByteArray bytes = *screen->bytes();
  QBuffer held(&bytes);
  held.open(QIODevice::ReadOnly);
  QPdfDocument document;
  document.load(&held);
  QPdfSearchModel search;
  search.setDocument(&document);
  search.setSearchString(QStringLiteral("three"));
  ASSERT_TRUE(waitUntil([&] { return search.rowCount({}) > 0; }));
  EXPECT_EQ(search.resultAtIndex(0).page(), 2);
  screen->goToPage(3);
  EXPECT_TRUE(waitUntil([&] { return screen->view()->pageDrawn(2); }));
}

TEST(PdfLinks, ReadsTargetsAndAreasFromBytes) {
  PdfLinks links(writeLinkedPdf());
  const std::vector<PdfLink>& first = links.onPage(0);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].page, 1);
  EXPECT_NEAR(first[0].area.left(), 50.0 / 595, 1e-3);
  EXPECT_NEAR(first[0].area.top(), 42.0 / 842, 1e-3);  // measured from the top of the page
  EXPECT_NEAR(first[0].area.bottom(), 72.0 / 842, 1e-3);
  EXPECT_EQ(first[1].page, -1);
  EXPECT_EQ(first[1].address, QStringLiteral("https://example.test/pdf"));
  EXPECT_EQ(first[2].address, QStringLiteral("javascript:alert(1)"));
  EXPECT_TRUE(links.onPage(1).empty());
  EXPECT_TRUE(links.onPage(7).empty());
  EXPECT_TRUE(PdfLinks(QByteArray("%PDF-1.4 not really")).onPage(0).empty());
}

TEST_F(PdfViewerTest, LinksGoToTheirPageOrOpenWebAddressesAfterConfirmation) {
  UrlCatcher desktop;
  QWidget window;
  window.resize(800, 600);
  auto* overlay = new engine::Overlay(&window);
  overlay->setGeometry(window.rect());
  auto* nav = new engine::Navigator;
  overlay->setContent(nav);
  auto* screen = new PdfViewerScreen(real.vault, store(QStringLiteral("links.pdf"), writeLinkedPdf()),
                                     QStringLiteral("links.pdf"));
  nav->push(engine::fadeThrough(screen));
  window.show();
  nav->finishAnimations();
  ASSERT_TRUE(waitUntil([&] { return screen->documentReady() && screen->linksRead(); }));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  engine::Route* home = nav->currentRoute();
  QWidget* viewport = screen->view()->viewport();

  // Find each link on screen; their order shows the page is not upside down.
  auto find = [&](auto wanted) -> QPoint {
    for (int y = 0; y < viewport->height(); y += 3)
      for (int x = 0; x < viewport->width(); x += 3)
        if (const PdfLink* link = screen->linkAt(QPoint(x, y)); link && wanted(*link)) return QPoint(x + 4, y + 4);
    return QPoint(-1, -1);
  };
  const QPoint internal = find([](const PdfLink& l) { return l.page == 1; });
  const QPoint web = find([](const PdfLink& l) { return l.address.startsWith(QLatin1String("https")); });
  const QPoint script = find([](const PdfLink& l) { return l.address.startsWith(QLatin1String("javascript")); });
  ASSERT_GE(internal.y(), 0);
  ASSERT_GE(web.y(), 0);
  ASSERT_GE(script.y(), 0);
  EXPECT_LT(internal.y(), web.y());
  EXPECT_LT(web.y(), script.y());
  EXPECT_LT(internal.x(), web.x());

  // A hand over a link only. On a loaded machine a move can be dropped while
  // the window settles, so the pointer moves until the cursor answers.
  const auto hand = [&](QPoint at) {
    return waitUntil(
        [&] {
          QTest::mouseMove(viewport, at);
          return viewport->cursor().shape() == Qt::PointingHandCursor;
        },
        5s);
  };
  const auto noHand = [&](QPoint at) {
    return waitUntil(
        [&] {
          QTest::mouseMove(viewport, at);
          return viewport->cursor().shape() != Qt::PointingHandCursor;
        },
        5s);
  };
  EXPECT_TRUE(hand(internal));
  EXPECT_TRUE(noHand(QPoint(internal.x(), script.y() + 80)));

  QTest::mouseClick(viewport, Qt::LeftButton, {}, internal);
  EXPECT_EQ(screen->currentPage(), 2);
  screen->goToPage(1);

  // A script link is refused without a question.
  QTest::mouseClick(viewport, Qt::LeftButton, {}, script);
  nav->finishAnimations();
  ASSERT_TRUE(waitUntil([&] { return !screen->linkBusy(); }));
  testsupport::drainEvents();
  EXPECT_EQ(nav->currentRoute(), home);
  EXPECT_FALSE(screen->linkBusy());

  // A web address opens only once confirmed.
  auto ask = [&] {
    QTest::mouseClick(viewport, Qt::LeftButton, {}, web);
    nav->finishAnimations();
    return waitUntil([&] { return nav->currentRoute() != home; });
  };
  auto answer = [&](const char* button) {
    auto* b = nav->currentRoute()->page()->findChild<QWidget*>(QString::fromLatin1(button));
    ASSERT_TRUE(b);
    QTest::mouseClick(b, Qt::LeftButton);
    nav->finishAnimations();
    EXPECT_TRUE(waitUntil([&] { return nav->currentRoute() == home && !screen->linkBusy(); }));
  };
  ASSERT_TRUE(ask());
  answer("VaultDialogCancel");
  EXPECT_TRUE(desktop.last().isEmpty());
  ASSERT_TRUE(ask());
  answer("VaultDialogConfirm");
  EXPECT_EQ(desktop.last(), QUrl(QStringLiteral("https://example.test/pdf")));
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

// A PDF whose encrypted file had one byte changed says it is damaged in the
// vault, not that loading might work on another try.
TEST_F(PdfViewerTest, ADamagedVaultCopySaysSo) {
  const QStringList before = testing::vaultObjectFiles(real.vaultDir);
  const QString id = store(QStringLiteral("doc.pdf"), writePdf({"Page one", "Page two"}));
  ASSERT_TRUE(testing::damageNewObject(real.vaultDir, before));

  auto screen = open(id);
  EXPECT_TRUE(screen->hasFailed());
  auto* card = screen->findChild<VaultFeedbackCard*>(QStringLiteral("pdfError"));
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->isVisible());
  EXPECT_EQ(card->fields().message, AppLocalizations::current().itemDamagedInVault());
}

TEST_F(PdfViewerTest, CompressionIsOfferedOnlyWhenInstalledAndGetsTheShownBytesAndName) {
  const QString id = store(QStringLiteral("doc.pdf"), writePdf({"Page one"}));
  {
    auto screen = open(id);
    EXPECT_FALSE(screen->findChild<QWidget*>(QStringLiteral("pdfCompress"))->isVisible());
  }
  std::optional<QByteArray> handed;
  QString name;
  std::function<bool()> still;
  PdfCompression compression{.compress = [&](QWidget*, QByteArray bytes, QString n, std::function<bool()> current) {
    handed = std::move(bytes);
    name = std::move(n);
    still = std::move(current);
    return engine::makeReadyFuture();
  }};
  auto screen = open(id, &compression);
  auto* button = screen->findChild<VaultAsyncIconButton*>(QStringLiteral("pdfCompress"));
  ASSERT_TRUE(button);
  EXPECT_TRUE(button->isVisible());
  button->iconButton()->click();
  ASSERT_TRUE(waitUntil([&] { return handed.has_value(); }));
  EXPECT_EQ(*handed, *screen->bytes());
  EXPECT_EQ(name, QStringLiteral("doc.pdf"));
  EXPECT_TRUE(still());
  screen.reset();
  EXPECT_FALSE(still());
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
  ASSERT_TRUE(waitUntil([&] { return queue.idle(); }));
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
  const std::optional<QByteArray> pdf = await(renderPdfThumb(
      QString(), [bytes = writePdf({"A"}, QPageLayout::Landscape)] { return engine::makeReadyFuture(bytes); },
      [] { return true; }));
  ASSERT_TRUE(pdf);
  EXPECT_EQ(encodedImageSize(*pdf), QSize(256, 181));
}

TEST(DocumentThumbnails, FirstPageIsDrawnInAChildThatIsEndedWhenItLoops) {
  const engine::ScopedOverride limit(pdfWorkerTimeLimit(), 4s);
  struct Case {
    const char* name;
    QByteArray pdf;
    PdfPageAnswer::Outcome outcome;
    int pageCount;
  };
  const Case cases[] = {
      {"two pages", writePdf({"A", "B"}), PdfPageAnswer::Outcome::drawn, 2},
      {"no PDF", QByteArray("garbage"), PdfPageAnswer::Outcome::unreadable, 0},
      {"empty", QByteArray(), PdfPageAnswer::Outcome::unreadable, 0},
      {"looping page tree", testing::loopingPdf(), PdfPageAnswer::Outcome::timedOut, 0},
  };
  for (const Case& c : cases) {
    // Only the looping file is meant to run out of time: the others get the
    // product's own limit, so that a busy machine starting the child slowly
    // does not turn them into time-outs.
    const bool loops = c.outcome == PdfPageAnswer::Outcome::timedOut;
    auto answer = drawFirstPdfPageApart(c.pdf, 64, loops ? pdfWorkerTimeLimit() : 20s);
    // The window keeps answering while the child works.
    bool answeredMeanwhile = false;
    QTimer::singleShot(0, [&] { answeredMeanwhile = !answer.isFinished(); });
    const PdfPageAnswer result = await(answer);
    EXPECT_TRUE(answeredMeanwhile) << c.name;
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(result.pageCount, c.pageCount) << c.name;
    if (c.outcome == PdfPageAnswer::Outcome::drawn) {
      EXPECT_EQ(result.page.size(), QSize(64, 91)) << c.name;
      EXPECT_EQ(result.page, drawFirstPdfPage(c.pdf, 64).convertToFormat(QImage::Format_ARGB32)) << c.name;
    }
  }
}

TEST(DocumentThumbnails, APdfThatRanOutOfTimeIsMarkedAndNotDrawnAgain) {
  const engine::ScopedOverride limit(pdfWorkerTimeLimit(), 4s);
  auto marks = std::make_shared<testing::MemoryPreferences>();
  const engine::ScopedOverride hangMarks(pdfHangMarks(), marks);
  int loads = 0;
  const auto load = [&loads] {
    ++loads;
    return engine::makeReadyFuture(testing::loopingPdf());
  };
  const auto yes = [] { return true; };
  EXPECT_FALSE(await(renderPdfThumb(QStringLiteral("loop"), load, yes)).has_value());
  EXPECT_TRUE(pdfRenderHung(QStringLiteral("loop")));
  EXPECT_FALSE(pdfRenderHung(QStringLiteral("other")));
  EXPECT_FALSE(await(renderPdfThumb(QStringLiteral("loop"), load, yes)).has_value());
  EXPECT_EQ(loads, 1);  // the marked item was not even read again
}

TEST_F(PdfViewerTest, ALoopingPdfShowsTheFailureCardAndTheWindowLivesOn) {
  const engine::ScopedOverride limit(pdfWorkerTimeLimit(), 4s);
  auto marks = std::make_shared<testing::MemoryPreferences>();
  const engine::ScopedOverride hangMarks(pdfHangMarks(), marks);
  const QString id = store(QStringLiteral("loop.pdf"), testing::loopingPdf());
  auto screen = open(id);
  const QWidget* error = screen->findChild<QWidget*>(QStringLiteral("pdfError"));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->isVisible());
  EXPECT_FALSE(screen->documentReady());
  EXPECT_TRUE(pdfRenderHung(id));
}

// A file whose first pages draw at once but whose third keeps the PDF
// library busy far past the time limit: the reader shows the first page,
// and when the third is gone to, its child is ended at its time, the failure
// card shows and the window answers all the while; no process holds more
// than the bound.
TEST_F(PdfViewerTest, APageThatRunsPastItsTimeShowsTheFailureCardAndTheWindowLivesOn) {
  // One limit serves the open and every page: long enough for the child to
  // open the file on a busy machine, short against the slow page.
  const engine::ScopedOverride limit(pdfWorkerTimeLimit(), 8s);
  auto marks = std::make_shared<testing::MemoryPreferences>();
  const engine::ScopedOverride hangMarks(pdfHangMarks(), marks);
  const QString id = store(QStringLiteral("slow.pdf"), testing::pdfWithASlowThirdPage());
  const testing::MemoryPeak memory;
  auto screen = open(id);
  ASSERT_TRUE(screen->documentReady());
  EXPECT_EQ(screen->pageCount(), 3);
  ASSERT_TRUE(waitUntil([&] { return screen->view()->pageDrawn(0); }));

  const QWidget* error = screen->findChild<QWidget*>(QStringLiteral("pdfError"));
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->isVisible());
  EXPECT_TRUE(testing::uiAnsweredBefore([&] { screen->goToPage(3); }, [&] { return error->isVisible(); }));
  EXPECT_TRUE(error->isVisible());
  EXPECT_FALSE(screen->documentReady());
  EXPECT_TRUE(pdfRenderHung(id));
  // Share stays offered for the bytes it could not show.
  EXPECT_FALSE(screen->findChild<QWidget*>(QStringLiteral("pdfShare"))->isHidden());
  EXPECT_LT(memory.taken(), testing::kHostileFileMemoryBound);
  const auto* child = screen->findChild<PdfDocumentApart*>();
  ASSERT_TRUE(child);
  EXPECT_GT(child->childPeakMemory(), 0);
  EXPECT_LT(child->childPeakMemory(), testing::kHostileFileMemoryBound);
}

}  // namespace
}  // namespace orlimar
