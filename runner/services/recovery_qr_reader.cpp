/*
 * Turns a local file into the texts of its QR codes. readRecoveryQr checks the URL and size, looks
 * at the first bytes and hands the path to readPdf or readPicture. Both scale large input down
 * towards kRecoveryQrMaxSide and pass bitmaps to detectRecoveryQrCodes, which runs ZXing. Refused
 * input is thrown as RecoveryQrReadError, and no state is kept between calls.
 */
#include "services/recovery_qr_reader.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPdfDocument>

// Must precede the ZXing include: it makes Result::text() return a UTF-8 std::string, as
// fromStdString below expects.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

using Kind = RecoveryQrReadError::Kind;

QStringList readPdf(const QString& path) {
  QPdfDocument document;
  if (document.load(path) != QPdfDocument::Error::None) throw RecoveryQrReadError(Kind::unreadable);
  const int pages = document.pageCount();
  if (pages < 1 || pages > kRecoveryQrMaxPages) throw RecoveryQrReadError(Kind::unreadable);
  QStringList result;
  for (int page = 0; page < pages; ++page) {
    const QSizeF points = document.pagePointSize(page);
    if (!std::isfinite(points.width()) || !std::isfinite(points.height()) || points.width() <= 0 ||
        points.height() <= 0)
      throw RecoveryQrReadError(Kind::unreadable);
    const QSize size = recoveryQrPageBitmapSize(points);
    const QImage rendered = document.render(page, size);
    // A page that fails to render is skipped, so the other pages still count.
    if (!rendered.isNull()) {
      // Transparent parts of the page count as white paper.
      QImage bitmap(size, QImage::Format_RGB32);
      bitmap.fill(Qt::white);
      QPainter painter(&bitmap);
      painter.drawImage(QRect(QPoint(0, 0), size), rendered);
      painter.end();
      result += detectRecoveryQrCodes(bitmap);
    }
    if (result.size() >= kRecoveryQrMaxCodes) break;
  }
  // The loop checks the limit only after adding a whole page: 10 codes on each of two pages give
  // 20, cut here to 16. Repeated texts are kept.
  return result.mid(0, kRecoveryQrMaxCodes);
}

QStringList readPicture(const QString& path) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  const QSize declared = reader.size();
  // Scaling is requested before decoding, so a 4096 by 3072 picture arrives as 2048 by 1536.
  if (declared.isValid() && std::max(declared.width(), declared.height()) > kRecoveryQrMaxSide)
    reader.setScaledSize(declared.scaled(kRecoveryQrMaxSide, kRecoveryQrMaxSide, Qt::KeepAspectRatio));
  QImage image = reader.read();
  if (image.isNull()) throw RecoveryQrReadError(Kind::unreadable);
  // Covers formats that could not tell their size before decoding.
  if (std::max(image.width(), image.height()) > kRecoveryQrMaxSide)
    image = image.scaled(kRecoveryQrMaxSide, kRecoveryQrMaxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return detectRecoveryQrCodes(image);
}

}  // namespace

RecoveryQrReadError::RecoveryQrReadError(Kind kind)
    : std::runtime_error(kind == Kind::oversized ? "recovery QR file oversized" : "recovery QR file unreadable"),
      kind(kind) {}

QSize recoveryQrPageBitmapSize(const QSizeF& points) {
  // A page of 300 by 400 points hits the factor 3 and gives 900 by 1200; one of 512 by 1024 gets
  // factor 2 and gives 1024 by 2048. The size must be finite and positive, which readPdf checks
  // first.
  const double scale = std::min(3.0, kRecoveryQrMaxSide / std::max(points.width(), points.height()));
  return QSize(std::max(1, static_cast<int>(std::ceil(points.width() * scale))),
               std::max(1, static_cast<int>(std::ceil(points.height() * scale))));
}

QStringList detectRecoveryQrCodes(const QImage& image) {
  if (image.isNull()) return {};
  // Grey levels over white: transparent pixels read as paper.
  QImage flat(image.size(), QImage::Format_RGB32);
  flat.fill(Qt::white);
  {
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
  }
  const QImage grey = flat.convertToFormat(QImage::Format_Grayscale8);
  // The view only borrows the pixels, so grey must outlive ReadBarcodes. QImage pads rows to 4
  // bytes, hence the explicit stride: width 1001 takes 1004 bytes.
  const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                              static_cast<int>(grey.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setMaxNumberOfSymbols(kRecoveryQrMaxCodes);
  const ZXing::Results results = ZXing::ReadBarcodes(view, hints);
  QStringList texts;
  for (const ZXing::Result& result : results) {
    if (texts.size() >= kRecoveryQrMaxCodes) break;
    if (!result.isValid() || result.contentType() == ZXing::ContentType::Binary) continue;
    texts << QString::fromStdString(result.text());
  }
  return texts;
}

QStringList readRecoveryQr(const QUrl& url) {
  if (!url.isLocalFile()) throw RecoveryQrReadError(Kind::unreadable);
  const QString path = url.toLocalFile();
  const QFileInfo info(path);
  if (!info.exists() || !info.isFile()) throw RecoveryQrReadError(Kind::unreadable);
  const qint64 size = info.size();
  if (size < 1) throw RecoveryQrReadError(Kind::unreadable);
  if (size > kRecoveryQrMaxFileBytes) throw RecoveryQrReadError(Kind::oversized);

  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw RecoveryQrReadError(Kind::unreadable);
  // A file shorter than 5 bytes gives a shorter head, which cannot match and goes to readPicture.
  const QByteArray head = file.read(5);
  file.close();
  // The content decides, never the file name.
  if (head == "%PDF-") return readPdf(path);
  return readPicture(path);
}

}  // namespace orlimar
