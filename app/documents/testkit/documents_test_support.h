#pragma once

// Test helpers of documents: PDFs written by Qt's PDF writer, and an
// unlocked session for programs that run outside a test (benchmarks, demos).

#include "security/testkit/hidden_test_support.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QStringList>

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
