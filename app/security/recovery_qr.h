#pragma once

// Recovery codes and the recovery QR payload that carries one inside a QR
// symbol: the canonical form and validity of a code, the payload writer and
// readers, the short kit identifier printed beside a code, the ink colour of
// the symbol and the small on-screen preview.
//
//   RecoveryQr qr = RecoveryQr::fromCode(code);   // throws RecoveryQrException
//   QByteArray m = qr.modules();                  // qr.size() * qr.size(), 1 = dark
//   QString back = RecoveryQr::decode(qr.payload); // "ABCD-EFGH-…"
//
// The readers never change their input and keep no state between calls.

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <exception>

#include "engine/async/subscription.h"

namespace orlimar {

// Why a code or a payload was refused.
enum class RecoveryQrIssue {
  // Not a well-formed payload of a known version, a code that is not 32
  // base32 characters, a checksum that does not match, a text longer than
  // 256 characters, or a code too long for version 10.
  invalid,
  // The text does not start with the payload prefix (a QR code of something else).
  unrelated,
  // The prefix matches but the format version is not one this build reads.
  newerVersion,
  // Several different valid codes were found among the candidates.
  multiple,
};

// "invalid", "unrelated", "newerVersion" or "multiple".
QString recoveryQrIssueName(RecoveryQrIssue issue);

class RecoveryQrException : public std::exception {
 public:
  explicit RecoveryQrException(RecoveryQrIssue issue);

  RecoveryQrIssue issue;

  // "Recovery QR " followed by the issue's name.
  QString text() const;
  const char* what() const noexcept override;

 private:
  QByteArray what_;
};

// The description of one QR symbol: QR Code model 2, error correction level
// H, one alphanumeric segment. The module matrix is computed from it.
struct RecoveryQrSymbol {
  int version = 0;   // 1 … 10
  char level = 'H';  // always H
  QString segment;   // the alphanumeric segment's text
};

class RecoveryQr {
 public:
  // The payload that was encoded (60 characters for a code).
  QString payload;
  RecoveryQrSymbol symbol;

  // Builds the payload and its QR symbol from a code in any accepted form
  // (dashes, white space and lower case are accepted). Throws invalid when
  // the code is not 32 base32 characters or does not fit version 10.
  static RecoveryQr fromCode(const QString& code);
  // The code of one payload as eight groups of four joined by "-". Throws
  // unrelated, newerVersion or invalid.
  static QString decode(const QString& text);
  // The one code among the first 16 decoded QR texts of a document. Throws
  // multiple when they hold different codes, else the last failure that was
  // not unrelated, else unrelated.
  static QString decodeCandidates(const QStringList& texts);

  // Modules per side: 4 * version + 17.
  int size() const;
  // size() * size() entries, row by row, 1 for a dark module and 0 for a
  // light one; computed from the symbol on every call.
  QByteArray modules() const;

  // "ORLIMAR RECOVERY " — the start of every payload.
  static const QString& prefix();
};

// 16 upper-case hexadecimal digits naming a recovery kit without revealing
// its code: the start of the SHA-256 of the code with "-" and white space
// removed (not upper-cased).
QString recoveryKitIdentifier(const QString& code);

// A code as it is shown and printed: its "-" and white space dropped, the
// rest (case kept) in groups of four separated by single spaces, four groups
// to a line, so that it wraps between groups and never inside one.
QString recoveryCodeInGroups(const QString& code);

// An opaque colour close to color that reaches a contrast of 4.5:1 on white
// (its HSL lightness lowered in steps of 0.025, at most 40 times), else black.
QColor recoveryQrInk(const QColor& color);

// One recovery QR symbol drawn 160 x 160 logical pixels: modules in the QR
// ink of the current accent on a white ground that holds the four-module
// quiet zone (in the dark theme too), the brand mark on a white square in its
// centre. Hidden from screen readers.
class RecoveryQrPreview : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kSide = 160;
  // The corners of the white ground; they round off quiet zone only.
  static constexpr double kGroundRadius = 8;

  explicit RecoveryQrPreview(const RecoveryQr& qr, QWidget* parent = nullptr);

  const RecoveryQr& qr() const { return qr_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  RecoveryQr qr_;
  QByteArray modules_;
  engine::Subscription themeSub_;
};

}  // namespace orlimar
