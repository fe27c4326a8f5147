#pragma once

// The recovery kit as a printable PDF: one to three A4 pages with a header,
// the title, a tinted box holding the recovery code in groups beside its QR
// code, the kit id and creation date, the instructions, the warning and a
// footer. Everything secret or variable (the code, its QR modules, the kit
// id, the date text and every label) comes from the application; this file
// only validates, lays out and paints.
//
//   KitFonts fonts = KitFonts::fromTheme();      // on the UI thread
//   std::optional<QByteArray> pdf = drawRecoveryKit(fields, logo, modules, size, fonts);
//
// Safe on any thread: each call has its own writer, buffer, colours and fonts.

#include <QByteArray>
#include <QColor>
#include <QHash>
#include <QImage>
#include <QString>

#include <optional>

class QPainter;

namespace orlimar {

// The families the kit is set in: the application's text and monospace fonts.
struct KitFonts {
  QString system = QStringLiteral("Geist");
  QString fixed = QStringLiteral("Geist Mono");

  // The families the application's theme uses now. UI thread only.
  static KitFonts fromTheme();
};

// The colours of one kit (opaque).
struct KitColors {
  QColor dark;
  QColor mid;
  QColor rule;
  QColor white;
  QColor ink;
  QColor tint;

  // The ink read from a qrInk text (hexadecimal, see kitInkFromText) and
  // the fixed greys.
  static KitColors forInk(const QString& qrInk);
};

// The QR ink of a qrInk text: an unsigned 32-bit hexadecimal number (an
// optional leading "+"; a leading "-" only for zero), its low 24 bits as
// red, green and blue; 0x254D43 when the text is not such a number.
QColor kitInkFromText(const QString& text);

// Size limits of the input.
inline constexpr qsizetype kKitMaxTextBytes = 23999;
inline constexpr qsizetype kKitMaxCodeChars = 96;
inline constexpr qsizetype kKitMaxLogoBytes = 262143;
inline constexpr int kKitMaxLogoSide = 1024;
inline constexpr int kKitMinQrSize = 21;
inline constexpr int kKitMaxQrSize = 57;

// The product's web domain printed in the footer (a build setting).
QString kitWebDomain();

// The PDF of a kit, or nothing when the input breaks a rule: a required text
// missing or empty, more than 23,999 UTF-8 bytes of text in all, a code of
// more than 96 characters, a logo that is too large or does not decode, a
// qrSize outside 21 … 57 or modules that are not qrSize² bytes of 0 and 1.
std::optional<QByteArray> drawRecoveryKit(const QHash<QString, QString>& fields, const QByteArray& logo,
                                          const QByteArray& qrModules, int qrSize, const KitFonts& fonts = KitFonts());

// The header of one page (logo, wordmark, tagline, confidential mark, rule),
// painted in points with the origin at the page's top-left corner.
void drawKitHeader(QPainter& painter, const QImage& logo, const QHash<QString, QString>& fields,
                   const KitColors& colors, const KitFonts& fonts);
// The footer of one page (rule, web domain and, on the last page, the blessing).
void drawKitFooter(QPainter& painter, bool withBlessing, const QHash<QString, QString>& fields, const KitColors& colors,
                   const KitFonts& fonts);

}  // namespace orlimar
