#pragma once

// Finds the QR codes in a file the user chose: a PDF (a saved or scanned
// recovery kit, at most three pages) or a picture. Answers the texts of the
// codes in the order found, at most 16; interpreting them is the
// application's business. Runs on a worker thread (no UI objects).
//
//   try { QStringList texts = readRecoveryQr(QUrl::fromLocalFile(path)); }
//   catch (const RecoveryQrReadError& e) { ... e.kind ... }

#include <QImage>
#include <QSize>
#include <QStringList>
#include <QUrl>

#include <stdexcept>

namespace orlimar {

class RecoveryQrReadError : public std::runtime_error {
 public:
  enum class Kind {
    unreadable,  // not a file the reader can use
    oversized,   // larger than kRecoveryQrMaxFileBytes
  };
  explicit RecoveryQrReadError(Kind kind);
  Kind kind;
};

inline constexpr qint64 kRecoveryQrMaxFileBytes = 12582912;
inline constexpr int kRecoveryQrMaxPages = 3;
inline constexpr int kRecoveryQrMaxCodes = 16;
inline constexpr int kRecoveryQrMaxSide = 2048;

// The texts of the QR codes in the file at url (a local file URL), at most
// 16, pages in order. A file without codes gives an empty list. Throws
// RecoveryQrReadError; failures of the file system calls pass on as such.
QStringList readRecoveryQr(const QUrl& url);

// The texts of the QR codes in one bitmap, at most 16; codes without a text
// (binary content) are skipped.
QStringList detectRecoveryQrCodes(const QImage& image);

// The bitmap size of a PDF page of the given size in points: scaled by
// min(3, 2048 / the longer side), rounded up, at least 1 pixel a side.
QSize recoveryQrPageBitmapSize(const QSizeF& points);

}  // namespace orlimar
