/*
 * Checks the recovery QR code from both ends: a code is turned into a payload and a symbol, the
 * symbol is drawn to a picture, and ZXing, an independent reader, has to get the same payload
 * back. Fixed values worked out elsewhere guard against the writer and the reader sharing one
 * mistake. Table-driven tests pin which error decode, fromCode and decodeCandidates report for
 * which input. The last two tests cover the ink colour and the preview widget, which depends on
 * the global theme brightness and must put it back afterwards.
 */
#include "security/recovery_qr.h"

#include <gtest/gtest.h>

#define ZX_USE_UTF8
#include <ReadBarcode.h>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <optional>

#include "shell/kit/theme.h"

namespace orlimar {
namespace {

// A code and the values computed for it independently (Python hashlib).
const QString kCode = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
// The payload has four parts with single spaces between them: the fixed words, the format version
// 1, the 32-character code and eight checksum digits. That makes 19 + 32 + 1 + 8 = 60 characters,
// the length the tests below expect.
const QString kPayload = QStringLiteral("ORLIMAR RECOVERY 1 ABCDEFGHIJKLMNOPQRSTUVWXYZ234567 37935EEE");
const QString kGrouped = QStringLiteral("ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567");

// Turns a throw into a value that can be compared. No throw gives nothing, which differs from
// whatever issue a test expects, so a missing error fails the comparison. Other exception types
// pass through to gtest.
std::optional<RecoveryQrIssue> issueOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RecoveryQrException& e) {
    return e.issue;
  }
  return std::nullopt;
}

// Reads the one QR symbol of a picture.
QString readQr(const QImage& image, std::string* ecLevel = nullptr) {
  // One byte per pixel matches the Lum format given to the reader. The view does not copy the
  // pixels, so grey has to live until ReadBarcode returns, and bytesPerLine is passed because
  // QImage may pad its rows.
  const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  const auto result = ZXing::ReadBarcode(
      ZXing::ImageView(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum, grey.bytesPerLine()),
      hints);
  // An unreadable picture gives an empty string and leaves ecLevel untouched, so the caller's
  // comparison with the payload fails.
  if (!result.isValid()) return {};
  if (ecLevel) *ecLevel = result.ecLevel();
  return QString::fromStdString(result.text());
}

// The modules drawn black on white, 8 pixels each, with a four-module quiet zone.
QImage renderModules(const RecoveryQr& qr) {
  const int s = qr.size();
  const QByteArray m = qr.modules();
  const int px = 8;
  // Four quiet modules on either side add 8 to the size: a symbol of 37 modules becomes (37 + 8) *
  // 8 = 360 pixels wide and high.
  QImage img((s + 8) * px, (s + 8) * px, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  for (int r = 0; r < s; ++r)
    for (int c = 0; c < s; ++c)
      if (m[r * s + c]) p.fillRect((c + 4) * px, (r + 4) * px, px, px, Qt::black);
  return img;
}

// The WCAG contrast ratio against white. White has luminance 1, hence the fixed 1 + 0.05 on top;
// black gives 1.05 / 0.05 = 21.
double contrastOnWhite(const QColor& c) {
  const auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  const double l = 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
  return 1.05 / (l + 0.05);
}

TEST(RecoveryQr, PayloadAndIdentifierOfAKnownCode) {
  const RecoveryQr qr = RecoveryQr::fromCode(kCode);
  EXPECT_EQ(qr.payload, kPayload);
  EXPECT_EQ(qr.payload.size(), 60);
  EXPECT_EQ(recoveryKitIdentifier(kCode), QStringLiteral("2FD67E69907BFF62"));
  // Dashes and white space do not change the identifier; case does.
  EXPECT_EQ(recoveryKitIdentifier(kGrouped), QStringLiteral("2FD67E69907BFF62"));
  EXPECT_EQ(recoveryKitIdentifier(QStringLiteral(" ABCD EFGH\tIJKL-MNOP\nQRSTUVWXYZ234567 ")),
            QStringLiteral("2FD67E69907BFF62"));
  // The identifier is taken from the code as written, without folding case, whereas fromCode
  // accepts lower case and gives the same payload for it.
  EXPECT_EQ(recoveryKitIdentifier(kCode.toLower()), QStringLiteral("84CB29B2C78B393C"));
  EXPECT_EQ(RecoveryQrException(RecoveryQrIssue::newerVersion).text(), QStringLiteral("Recovery QR newerVersion"));
  EXPECT_STREQ(RecoveryQrException(RecoveryQrIssue::multiple).what(), "Recovery QR multiple");
}

TEST(RecoveryQr, FromCodeAcceptsEveryTypedFormAndRefusesOthers) {
  struct Case {
    const char* input;
    bool valid;
  };
  // The valid rows are one code in different spellings, so they share a single expected payload.
  // The refused ones have a wrong length, a character outside A-Z and 2-7, or a separator other
  // than dash and white space.
  const Case cases[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", true},
      {"abcdefghijklmnopqrstuvwxyz234567", true},
      {"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567", true},
      {"abcd efgh ijkl mnop\nqrst uvwx yz23 4567\n", true},
      {"  AbCd-EfGh IJKL-mnop-QRST-uvwx-YZ23-4567  ", true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ23456", false},    // 31
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ2345677", false},  // 33
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234560", false},   // 0 is not base32
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234561", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234568", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234569", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ23456=", false},
      {"ABCD_EFGHIJKLMNOPQRSTUVWXYZ234567", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const QString in = QString::fromUtf8(c.input);
    if (c.valid) {
      EXPECT_EQ(RecoveryQr::fromCode(in).payload, kPayload);
    } else {
      // The result is thrown away because the throw alone is under test.
      EXPECT_EQ(issueOf([&] { RecoveryQr::fromCode(in); }), RecoveryQrIssue::invalid);
    }
  }
}

TEST(RecoveryQr, SymbolIsVersionFiveLevelHAndReadsBack) {
  for (const QString& code : {kCode, QStringLiteral("22222222222222222222222222222222"),
                              QStringLiteral("ZZZZYYYYXXXX77776666AAAABBBBCCCC")}) {
    SCOPED_TRACE(code.toStdString());
    const RecoveryQr qr = RecoveryQr::fromCode(code);
    EXPECT_EQ(qr.payload.size(), 60);
    // A QR symbol has 17 + 4 * version modules a side, so version 5 gives 37, and the matrix holds
    // 37 * 37 = 1369 entries.
    EXPECT_EQ(qr.symbol.version, 5);
    EXPECT_EQ(qr.symbol.level, 'H');
    EXPECT_EQ(qr.size(), 37);
    const QByteArray m = qr.modules();
    // An ASSERT, because the checks below index into the matrix and must not run on a shorter one.
    ASSERT_EQ(m.size(), 1369);
    for (char v : m) ASSERT_TRUE(v == 0 || v == 1);
    // The finder pattern's dark corner and its light separator.
    EXPECT_EQ(m[0], 1);
    // The matrix is stored row by row, so index 7 is row 0, column 7, just past the finder
    // pattern, which is 7 modules wide.
    EXPECT_EQ(m[7], 0);
    EXPECT_EQ(m.left(1369), qr.modules());  // the same matrix on every read

    std::string ec;
    // The full round trip: the drawn modules are read by ZXing, and decode then has to return the
    // code the symbol was made from. The dashes are removed because decode answers in groups of
    // four.
    const QString read = readQr(renderModules(qr), &ec);
    EXPECT_EQ(read, qr.payload);
    EXPECT_EQ(ec, "H");
    EXPECT_EQ(RecoveryQr::decode(read).remove(QLatin1Char('-')), code);
  }
}

TEST(RecoveryQr, DecodeReadsOnlyWellFormedPayloads) {
  // Starts as a valid payload and is filled up to 257 characters: 60 of payload, one space and 196
  // letters.
  QString longText = kPayload + QLatin1Char(' ');
  while (longText.size() < 257) longText += QLatin1Char('A');
  QString lowerSum = kPayload;
  lowerSum.replace(QStringLiteral("37935EEE"), QStringLiteral("37935eee"));
  QString badSum = kPayload;
  badSum.replace(QStringLiteral("37935EEE"), QStringLiteral("37935EEF"));
  QString lowerCode = kPayload;
  // Unlike fromCode, which takes typed input, decode refuses a code in lower case.
  lowerCode.replace(kCode, kCode.toLower());

  struct Case {
    QString text;
    std::optional<RecoveryQrIssue> issue;  // nothing: decodes to kGrouped
  };
  // The rows separate three kinds of refusal. Text without the exact upper-case opening words and
  // a version after them is unrelated, a higher version number is newerVersion, and a version 1
  // payload with a wrong part is invalid. Version 10 is listed because it begins with the digit 1
  // and must still not pass for version 1.
  const Case cases[] = {
      {kPayload, std::nullopt},
      {kPayload + QLatin1Char('\n'), std::nullopt},
      {QStringLiteral(" \t") + kPayload + QStringLiteral("\r\n"), std::nullopt},
      {longText, RecoveryQrIssue::invalid},  // too long, before any other test
      {QStringLiteral("ORLIMAR RECOVERY  1 ") + kCode + QStringLiteral(" 37935EEE"), RecoveryQrIssue::invalid},
      {kPayload + QStringLiteral(" EXTRA"), RecoveryQrIssue::invalid},
      {QStringLiteral("ORLIMAR RECOVERY 1 ") + kCode, RecoveryQrIssue::invalid},
      {QStringLiteral("ORLIMAR RECOVERY 2 ") + kCode + QStringLiteral(" 37935EEE"), RecoveryQrIssue::newerVersion},
      {QStringLiteral("ORLIMAR RECOVERY 10 ") + kCode + QStringLiteral(" 37935EEE"), RecoveryQrIssue::newerVersion},
      {QStringLiteral("ORLIMAR RECOVERY 1 ") + kGrouped + QStringLiteral(" 37935EEE"), RecoveryQrIssue::invalid},
      {lowerCode, RecoveryQrIssue::invalid},
      {lowerSum, RecoveryQrIssue::invalid},
      {badSum, RecoveryQrIssue::invalid},
      {QStringLiteral("https://example.com/recovery"), RecoveryQrIssue::unrelated},
      {QStringLiteral("ORLIMAR RECOVERY"), RecoveryQrIssue::unrelated},
      {QStringLiteral("orlimar recovery 1 ") + kCode + QStringLiteral(" 37935EEE"), RecoveryQrIssue::unrelated},
      {QString(), RecoveryQrIssue::unrelated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    if (!c.issue) {
      EXPECT_EQ(RecoveryQr::decode(c.text), kGrouped);
    } else {
      EXPECT_EQ(issueOf([&] { RecoveryQr::decode(c.text); }), c.issue);
    }
  }
  // The decoded form is accepted by the writer and gives the same payload.
  EXPECT_EQ(RecoveryQr::fromCode(RecoveryQr::decode(kPayload)).payload, kPayload);
}

TEST(RecoveryQr, DecodeCandidatesFindsExactlyOneCode) {
  const QString other = RecoveryQr::fromCode(QStringLiteral("22222222222222222222222222222222")).payload;
  const QString url = QStringLiteral("https://example.com");
  QString badSum = kPayload;
  badSum.chop(1);
  // Swaps the last checksum digit for a different one. The payload ends in E, so here it becomes F
  // and the length stays 60.
  badSum += QLatin1Char(kPayload.endsWith(QLatin1Char('E')) ? 'F' : 'E');
  const QString newer = QStringLiteral("ORLIMAR RECOVERY 2 ") + kCode + QStringLiteral(" 37935EEE");
  QStringList sixteenUnrelated;
  for (int i = 0; i < 16; ++i) sixteenUnrelated << url;

  struct Case {
    const char* name;
    QStringList texts;
    std::optional<RecoveryQrIssue> issue;  // nothing: kGrouped
  };
  // One distinct valid code wins over failures around it, and two distinct codes are refused.
  // Without a valid code the last failure that is not unrelated decides. The final two rows mark
  // the limit: 16 texts are looked at, so a payload behind 16 others is missed, while 15 others
  // (mid(1) drops one) leave it in reach.
  const Case cases[] = {
      {"same payload twice", {kPayload, kPayload}, std::nullopt},
      {"payload among unrelated and broken", {url, badSum, kPayload, url}, std::nullopt},
      {"two different codes", {kPayload, other}, RecoveryQrIssue::multiple},
      {"unrelated and bad checksum", {url, badSum}, RecoveryQrIssue::invalid},
      {"the later failure wins", {badSum, newer, url}, RecoveryQrIssue::newerVersion},
      {"the later failure wins, other order", {newer, badSum}, RecoveryQrIssue::invalid},
      {"only unrelated", {url, QStringLiteral("hello")}, RecoveryQrIssue::unrelated},
      {"empty list", {}, RecoveryQrIssue::unrelated},
      {"valid payload in 17th place", sixteenUnrelated + QStringList{kPayload}, RecoveryQrIssue::unrelated},
      {"valid payload in 16th place", sixteenUnrelated.mid(1) + QStringList{kPayload}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.issue) {
      EXPECT_EQ(RecoveryQr::decodeCandidates(c.texts), kGrouped);
    } else {
      EXPECT_EQ(issueOf([&] { RecoveryQr::decodeCandidates(c.texts); }), c.issue);
    }
  }
}

TEST(RecoveryQr, InkIsDarkEnoughOnWhiteAndKeepsDarkColours) {
  // White becomes a grey that just reaches 4.5:1.
  const QColor fromWhite = recoveryQrInk(Qt::white);
  EXPECT_GE(contrastOnWhite(fromWhite), 4.5);
  EXPECT_EQ(fromWhite.red(), fromWhite.green());
  EXPECT_EQ(fromWhite.green(), fromWhite.blue());
  EXPECT_GT(fromWhite.red(), 90);  // not simply black
  EXPECT_EQ(fromWhite.alpha(), 255);

  // A colour that already reaches 4.5:1 comes back unchanged (made opaque).
  const QColor navy(0x1A, 0x2B, 0x6C, 0x80);
  // The input has alpha 0x80. rgb() leaves alpha out of the comparison, so opacity is checked on
  // its own line.
  const QColor ink = recoveryQrInk(navy);
  EXPECT_EQ(ink.rgb(), navy.rgb());
  EXPECT_EQ(ink.alpha(), 255);

  // The default yellow accent is darkened but keeps its hue.
  const QColor accent = QColor::fromRgba(P::kDefaultAccent);
  const QColor darker = recoveryQrInk(accent);
  EXPECT_GE(contrastOnWhite(darker), 4.5);
  EXPECT_LT(darker.lightnessF(), accent.lightnessF());
  // Hue runs from 0 to 1 here, so 0.02 allows about 7 degrees of drift from rounding to 8-bit
  // channels.
  EXPECT_NEAR(darker.hslHueF(), accent.hslHueF(), 0.02);
}

TEST(RecoveryQrPreview, DrawsAReadableSymbolWithTheBrandMark) {
  const RecoveryQr qr = RecoveryQr::fromCode(kCode);
  // The brightness is shared by the whole process, so it is remembered here and restored after the
  // loop. The loop uses EXPECT and not ASSERT, so a failed check does not return before the
  // restore.
  const Brightness before = P::brightness();
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
    P::setBrightness(brightness);
    RecoveryQrPreview preview(qr);
    EXPECT_EQ(preview.size(), QSize(160, 160));
    // Drawn over the window's own ground, as on screen: the symbol stays dark
    // on light in the dark theme too.
    QImage img(640, 640, QImage::Format_RGB32);
    img.fill(P::ink());
    {
      // The inner block ends the painter before the pixels are read. Scaling by 4 makes the
      // 160-point widget fill the 640-pixel picture.
      QPainter p(&img);
      p.scale(4, 4);
      preview.render(&p);
    }
    // The quiet zone is white, the first finder module holds the ink and the
    // centre holds the white badge.
    const double m = 160.0 / (37 + 8) * 4;
    // One module is 160 / 45 * 4, about 14.2 pixels. Two modules in, at pixel 28, lies inside the
    // four-module quiet zone; 4.5 modules in, at pixel 64, is the middle of the first finder
    // module.
    const QColor quiet = img.pixelColor(int(2 * m), int(2 * m));
    const QColor module = img.pixelColor(int(4 * m + 0.5 * m), int(4 * m + 0.5 * m));
    EXPECT_EQ(quiet.rgb(), QColor(Qt::white).rgb());
    EXPECT_EQ(img.pixel(int(4 * m + 14.2 * m), int(4 * m + 14.2 * m)), QColor(Qt::white).rgb());
    EXPECT_EQ(module.rgb(), recoveryQrInk(P::accent()).rgb());
    EXPECT_LT(relativeLuminance(module), relativeLuminance(quiet));
    EXPECT_GE(contrastRatio(relativeLuminance(module), relativeLuminance(quiet)), 4.5);
    // The badge hides some modules in the centre, so this read succeeds only if error correction
    // makes up for them.
    EXPECT_EQ(readQr(img), qr.payload);
  }
  P::setBrightness(before);
}

}  // namespace
}  // namespace orlimar
