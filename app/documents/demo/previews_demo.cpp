// Pictures of the document previews and the PDF reader in light and dark, and
// in Japanese: the CSV table, the restricted HTML preview with its blocked
// boxes, Markdown with an embedded image, and a PDF of three pages. Saved as
// PNG files in the folder given as the first argument (default
// /tmp/documents_demo). Run with QT_QPA_PLATFORM=offscreen or under a display.

#include "documents/csv_preview.h"
#include "documents/html_preview.h"
#include "documents/markdown_preview.h"
#include "documents/pdf_pages_view.h"
#include "documents/pdf_viewer_screen.h"
#include "engine/async/frame_scheduler.h"
#include "l10n/locale_scope.h"
#include "documents/testkit/documents_test_support.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/testkit/vault_test_support.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFontDatabase>
#include <QPainter>
#include <QPageSize>
#include <QPdfWriter>
#include <QThread>

#include <climits>

#include "support/wait_until.h"

using namespace orlimar;

namespace {

// One round can post work that only the next one handles, such as a layout after a frame callback,
// so events and frames alternate ten times.
void pump() {
  for (int i = 0; i < 10; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    engine::FrameScheduler::instance().pumpFrame();
  }
}

// Draws a small picture and returns it as a data address, so the Markdown sample needs no file or
// network for it.
QString pngDataAddress() {
  QImage image(120, 60, QImage::Format_ARGB32);
  image.fill(QColor(0x3a, 0x7b, 0xd5));
  QPainter p(&image);
  p.setPen(Qt::white);
  p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("embedded"));
  // Painting has to end before the image is read for saving.
  p.end();
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

// Takes over the widget: it becomes a child of the local window and is deleted with it on return,
// so the caller must not use it afterwards. Any background work has to be finished before the
// call, since pump() waits for nothing.
void shoot(QWidget* widget, const QString& file, QSize size = {900, 560}) {
  QWidget window;
  window.resize(size);
  QPalette pal = window.palette();
  pal.setColor(QPalette::Window, P::ink());
  window.setPalette(pal);
  window.setAutoFillBackground(true);
  widget->setParent(&window);
  widget->setGeometry(window.rect());
  window.show();
  pump();
  window.grab().save(file);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // A missing folder gives an empty list, and the pictures then use the fonts of the system.
  const QDir fonts(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orlimar/fonts"));
  for (const QString& name : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files))
    QFontDatabase::addApplicationFont(fonts.filePath(name));
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/documents_demo");
  QDir().mkpath(out);
  // The vault and its session are declared ahead of every window, so they outlive the readers that
  // use them.
  orlimar::testing::RealVault real;
  orlimar::testing::UnlockedSession session(real.vault);
  // Imported once; each pass of the loop below opens the same item by this id.
  const QString pdfId = orlimar::testing::await(
      real.vault->importBytes(QString(), QStringLiteral("report.pdf"),
                              orlimar::testing::writeTestPdf({"Page 1", "Page 2", "Page 3"}, QPageLayout::Portrait, 40),
                              0, INT_MIN, INT_MIN, 6));

  // Covers the cases the table treats specially: a header field long enough to be shortened,
  // doubled quotes that stand for one, a row with a field missing, a line break inside quotes, and
  // Japanese text.
  const QString csv = QStringLiteral(
      "name,city,\"note about the person, their habits, their friends and the places they visited over the last few "
      "years, with the dates of every visit\"\nAnn,Lisbon,\"likes \"\"long\"\" walks, and tea\"\nBob,Kyoto\n"
      "Chen,São Paulo,\"two\nlines\"\n東京,大阪,日本語のメモ\n");
  // Mixes ordinary markup with a remote image, a video and a script, to show how the restricted
  // preview treats them.
  const QString html = QStringLiteral(
      "<h1>Trip notes</h1><p>Plain <b>bold</b> <code>code</code> and a <a href=\"https://example.org\">link</a>.</p>"
      "<img src=\"https://tracker.example/pixel.gif\" alt=\"Logo\"><video src=\"clip.mp4\"></video>"
      "<blockquote>Quoted words.</blockquote><table><tr><th>Day</th><th>Place</th></tr>"
      "<tr><td>1</td><td>Porto</td></tr></table><script>alert(1)</script>");
  // Puts an embedded image beside a remote one, so both outcomes appear in one picture.
  const QString markdown = QStringLiteral("# Notes\n\nSome *text* with `code`.\n\n![pic](") + pngDataAddress() +
                           QStringLiteral(")\n\n![remote](https://example.org/x.png)\n\n> a quote\n\n- one\n- two\n");

  // Uses the running locale scope if there is one. Otherwise it creates its own, which the pointer
  // keeps alive until the end of main().
  LocaleScope* locale = LocaleScope::instance();
  std::unique_ptr<LocaleScope> own;
  if (!locale) {
    own = std::make_unique<LocaleScope>(QStringList{QStringLiteral("en")});
    locale = own.get();
  }
  // Two languages in two brightnesses make four passes of four pictures each, sixteen files in
  // all, with names such as csv_en_light.png.
  for (const char* language : {"en", "ja"}) {
    locale->setRequestedLanguage(QString::fromLatin1(language));
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
      // The theme is set before the widgets are built, because they read its colours while they
      // set themselves up.
      applyTheme(buildTheme(brightness));
      const QString tag = QStringLiteral("%1_%2").arg(QString::fromLatin1(language),
                                                      brightness == Brightness::light ? "light" : "dark");
      auto* table = new CsvPreview;
      table->setText(csv);
      // Without this wait the picture could show the spinner instead of the table.
      testsupport::waitUntil([&] { return !table->isParsing(); });
      shoot(table, out + QStringLiteral("/csv_%1.png").arg(tag));
      auto* page = new HtmlPreview(html, [] { return true; });
      testsupport::waitUntil([&] { return !page->isBuilding(); });
      shoot(page, out + QStringLiteral("/html_%1.png").arg(tag));
      auto* md = new MarkdownPreview;
      md->setMarkdownText(markdown);
      testsupport::waitUntil([&] { return !md->isRendering(); });
      shoot(md, out + QStringLiteral("/markdown_%1.png").arg(tag));
      // The reader does not go through shoot(), because it has to be visible in its window while
      // the document loads and its pages are drawn.
      QWidget window;
      window.resize(1000, 700);
      auto* reader = new PdfViewerScreen(real.vault, pdfId, QStringLiteral("report.pdf"), &window);
      reader->setGeometry(window.rect());
      window.show();
      // The jump to a page comes only after the document is ready.
      testsupport::waitUntil([&] { return reader->documentReady(); }, std::chrono::seconds(20));
      reader->goToPage(2);
      testsupport::waitUntil([&] { return reader->view()->pageDrawn(1); }, std::chrono::seconds(20));
      pump();
      // Gives timers and background work some real time; the second pump() then handles what they
      // posted.
      QThread::msleep(300);
      pump();
      window.grab().save(out + QStringLiteral("/pdf_%1.png").arg(tag));
    }
  }
  return 0;
}
