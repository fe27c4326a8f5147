#pragma once

// Test helpers of documents: PDFs written by Qt's PDF writer, an unlocked
// session for programs that run outside a test (benchmarks, demos), and the
// checks of hostile files: the window answers while they are worked on, and
// the memory they took.

#include "security/testkit/hidden_test_support.h"
#include "support/wait_until.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QList>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QStringList>

#include <functional>
#include <memory>

namespace orlimar::testing {

// A PDF of A4 pages, one per title, each title near the top of its page and
// followed by fillerLines lines of text.
inline QByteArray writeTestPdf(const QStringList& titles, QPageLayout::Orientation orientation = QPageLayout::Portrait,
                               int fillerLines = 0) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QPdfWriter writer(&buffer);
  writer.setPageSize(QPageSize(QPageSize::A4));
  writer.setPageOrientation(orientation);
  writer.setResolution(72);
  QPainter painter(&writer);
  for (qsizetype i = 0; i < titles.size(); ++i) {
    if (i > 0) writer.newPage();
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 24));
    painter.drawText(QPointF(60, 80), titles[i]);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 11));
    for (int line = 0; line < fillerLines; ++line)
      painter.drawText(QPointF(60, 130 + line * 14), QStringLiteral("Line %1 of a quiet report.").arg(line + 1));
  }
  painter.end();
  return bytes;
}

// A PDF written by hand from its objects, numbered from 1 in order; object 1
// is the catalogue. For shapes no PDF writer makes.
inline QByteArray pdfFromObjects(const QList<QByteArray>& objects) {
  QByteArray pdf = "%PDF-1.4\n";
  QList<qsizetype> offsets;
  for (qsizetype i = 0; i < objects.size(); ++i) {
    offsets.append(pdf.size());
    pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const qsizetype xref = pdf.size();
  pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (qsizetype offset : offsets) pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
  pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         QByteArray::number(xref) + "\n%%EOF\n";
  return pdf;
}

// A PDF whose page tree lists itself as its own kids, twice: the PDF library
// walks it for ever.
inline QByteArray loopingPdf() {
  return pdfFromObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [2 0 R 2 0 R] /Count 2 >>"});
}

// A red PNG of size as a "data:" address, as Markdown embeds pictures.
inline QString pngDataAddress(QSize size = {4, 3}) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

// A PDF of three pages: two plain ones, and a third of eight pictures of
// 60000 × 60000 grey pixels each, held in a few kilobytes (run lengths,
// deflated). The PDF library takes many seconds over the third page; the
// first two draw at once.
inline QByteArray pdfWithASlowThirdPage() {
  const auto stream = [](const QByteArray& data, const QByteArray& dictionary = {}) {
    return "<< /Length " + QByteArray::number(data.size()) + " " + dictionary + " >>\nstream\n" + data + "\nendstream";
  };
  constexpr int kSide = 60000;
  constexpr int kPictures = 8;
  // A run of 128 zero bytes is two bytes in run-length form; qCompress puts
  // a length of four bytes before the zlib stream.
  const QByteArray runs = QByteArray("\x81\x00", 2).repeated(qsizetype(kSide) * kSide / 128);
  const QByteArray deflated = qCompress(runs, 9).mid(4);
  const QByteArray plain = stream("0 0 1 rg 20 20 100 100 re f");
  QByteArray names;
  QByteArray draw;
  for (int i = 0; i < kPictures; ++i) {
    names += "/I" + QByteArray::number(i) + " " + QByteArray::number(8 + i) + " 0 R ";
    draw += "q 200 0 0 200 0 0 cm /I" + QByteArray::number(i) + " Do Q ";
  }
  QList<QByteArray> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 6 0 R >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 6 0 R >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 7 0 R /Resources << /XObject << " + names +
          ">> >> >>",
      plain,
      stream(draw)};
  for (int i = 0; i < kPictures; ++i)
    objects.append(stream(deflated, "/Type /XObject /Subtype /Image /Width " + QByteArray::number(kSide) + " /Height " +
                                        QByteArray::number(kSide) +
                                        " /ColorSpace /DeviceGray /BitsPerComponent 8"
                                        " /Filter [/FlateDecode /RunLengthDecode]"));
  return pdfFromObjects(objects);
}

// Posts an event to the UI thread, starts the work and waits until done()
// holds; answers whether the event was handled while done() did not hold
// yet, that is, whether the window answered while the work went on. (The
// event is queued before anything the work queues, so work done on the UI
// thread within start() answers false, whatever the machine's speed.)
inline bool uiAnsweredBefore(const std::function<void()>& start, const std::function<bool()>& done) {
  bool handled = false;
  bool before = false;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [&] {
        handled = true;
        before = !done();
      },
      Qt::QueuedConnection);
  start();
  testsupport::waitUntil([&] { return handled && done(); });
  return handled && before;
}

// What the work from its making on added at most to what this process
// holds in memory: its peak resident size over the size it had at the
// start, in bytes. (Under the address sanitizer the process holds a good
// deal before any test runs; that is not the work's.)
class MemoryPeak {
 public:
  MemoryPeak() {
    // Writing 5 starts the peak afresh from what is resident now.
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly)) refs.write("5");
    start_ = status("VmRSS:");
  }
  qint64 taken() const { return status("VmHWM:") - start_; }

 private:
  static qint64 status(const char* field) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
      if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
  }
  qint64 start_ = 0;
};

// The most a hostile file may cost in memory: what the work adds to this
// process (MemoryPeak), and all that the PDF reader's child holds, the
// address sanitizer's own share included (some 600 MB at start).
inline constexpr qint64 kHostileFileMemoryBound = qint64(1) << 30;

// The unlocked, resumed session of vault that the readers' access checks need.
class UnlockedSession : public HiddenSessionTest {
 public:
  explicit UnlockedSession(std::shared_ptr<AppVault> vault) {
    SetUp();
    startSession(std::move(vault));
  }
  ~UnlockedSession() override { TearDown(); }
  void TestBody() override {}
};

}  // namespace orlimar::testing
