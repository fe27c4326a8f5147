// The recovery kit services of the runner: the kit PDF (its QR code read back
// by two independent readers), the input rules of the document, the QR
// reader's limits, and the channel with its panels, sheets and temporary files.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfWriter>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThreadPool>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <sys/stat.h>

#include "engine/testkit/fake_clock.h"
#include "engine/testkit/testing.h"
#include "engine/channels/channel_errors.h"
#include "security/recovery_qr.h"
#include "services/recovery_kit_bridge.h"
#include "services/recovery_kit_document.h"
#include "services/recovery_qr_reader.h"

namespace orlimar {
namespace {

using engine::Value;

// Eight groups of four; the layout test spells out the same 32 characters without the hyphens.
const QString kCode = QStringLiteral("ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567");
// An operation id of the accepted length, 32 characters; the argument tests shorten and lengthen
// it by one.
const QString kId = QStringLiteral("0123456789abcdef0123456789abcdef");

QByteArray pngOf(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

QByteArray logoPng(int w = 64, int h = 64) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(QColor(0x25, 0x4D, 0x43));
  return pngOf(image);
}

// A complete set that renders. Tests remove or replace single entries; qrPayload is not drawn but
// still counts toward the text limit.
QHash<QString, QString> kitFields() {
  return {
      {"title", "Recovery Kit"},
      {"subtitle", "Keep this document as carefully as a spare key."},
      {"codeLabel", "Recovery code"},
      {"code", kCode},
      {"kitLabel", "Recovery kit ID"},
      {"kitId", recoveryKitIdentifier(kCode)},
      {"createdLabel", "Created (UTC)"},
      {"createdAt", "2026-12-16 09:30"},
      {"instructionsTitle", "When you need to recover access"},
      {"instructions",
       "To recover access, open your original vault in Orlimar, choose Forgot password, and enter "
       "this recovery code to set a new password.\n\nThis document does not include your master "
       "password or vault contents. Keep a separate backup of your encrypted vault."},
      {"warningTitle", "Keep it somewhere safe"},
      {"warning", "Anyone with this code and a copy of your vault may access your data."},
      {"tagline", "Your keys, in your hands"},
      {"confidential", "KEEP PRIVATE"},
      {"qrInk", "1f5c4a"},
      {"qrHint", "Scan with Orlimar"},
      {"blessing", "Wishing you calm days and precious moments."},
      {"qrPayload", RecoveryQr::fromCode(kCode).payload},
  };
}

// A valid input that each test bends in one place. Modules and size come from the same symbol and
// have to be changed together, or the size check refuses the kit.
struct Kit {
  QHash<QString, QString> fields = kitFields();
  QByteArray logo = logoPng();
  QByteArray modules = RecoveryQr::fromCode(kCode).modules();
  int size = RecoveryQr::fromCode(kCode).size();

  std::optional<QByteArray> draw() const { return drawRecoveryKit(fields, logo, modules, size); }
};

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
  const QString path = dir.filePath(name);
  QFile file(path);
  // A function that returns a value cannot use ASSERT, so a failed open is recorded and the helper
  // carries on.
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
  return path;
}

// A QR symbol of any text, drawn black on white with a quiet zone.
QImage qrImage(const std::string& text, int side = 300) {
  // Widens byte by byte, which is right for ASCII text only.
  const ZXing::BitMatrix matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                                      .setMargin(4)
                                      .encode(std::wstring(text.begin(), text.end()), side, side);
  QImage image(matrix.width(), matrix.height(), QImage::Format_RGB32);
  for (int y = 0; y < matrix.height(); ++y)
    for (int x = 0; x < matrix.width(); ++x) image.setPixel(x, y, matrix.get(x, y) ? 0xFF000000 : 0xFFFFFFFF);
  return image;
}

// A PDF of pages, each a picture (or white when null) on a page of the given size.
QByteArray pdfOfPages(const QList<QImage>& pages, QSizeF pointSize = QSizeF(595, 842)) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QPdfWriter writer(&buffer);
  // With 72 dots per inch the picture's rectangle below is in points.
  writer.setResolution(72);
  writer.setPageLayout(QPageLayout(QPageSize(pointSize, QPageSize::Point), QPageLayout::Portrait, QMarginsF()));
  QPainter painter(&writer);
  for (int i = 0; i < pages.size(); ++i) {
    // The writer starts with its first page already open, so a new one is asked for from the
    // second picture on.
    if (i > 0) writer.newPage();
    if (!pages[i].isNull()) painter.drawImage(QRectF(40, 40, 200, 200), pages[i]);
  }
  // The PDF is incomplete until the painter ends, so this must come before the bytes are returned.
  painter.end();
  return bytes;
}

// Workers finish on the thread pool; their results come back as queued calls.
template<typename T>
T await(const engine::Future<T>& future) {
  // Each round waits up to 50 ms for the pool and then delivers queued calls, so a stuck operation
  // takes about 10 seconds before waitFor takes over.
  for (int i = 0; i < 200 && !future.isFinished(); ++i) {
    QThreadPool::globalInstance()->waitForDone(50);
    engine::testkit::pumpEvents();
  }
  return engine::testkit::waitFor(future);
}

// For calls that answer without a user's action; one that opens a dialog goes through start()
// instead, so that the test can act on the dialog first.
Value call(RecoveryKitBridge& bridge, const QString& method, Value args) {
  return await(engine::toFuture(bridge.handle(engine::MethodCall{method, std::move(args)})));
}

// Turns the outcome into one word for use in tables: the reason in the error details, "not
// implemented", or "answered" when nothing was thrown.
QString refusal(RecoveryKitBridge& bridge, const QString& method, Value args) {
  try {
    call(bridge, method, std::move(args));
  } catch (const engine::PlatformException& e) {
    EXPECT_EQ(e.code(), "recovery_export");
    return e.details().toString();
  } catch (const engine::NotImplementedException&) {
    return QStringLiteral("not implemented");
  }
  return QStringLiteral("answered");
}

QString decodedBy(const QString& pdfPath) {
  const QStringList texts = readRecoveryQr(QUrl::fromLocalFile(pdfPath));
  return RecoveryQr::decodeCandidates(texts);
}

// ---- The document ------------------------------------------------------------------------------

TEST(RecoveryKitDocument, QrCodeOfTheRenderedKitReadsBackToTheCode) {
  Kit kit;
  const auto pdf = kit.draw();
  ASSERT_TRUE(pdf);
  ASSERT_TRUE(pdf->startsWith("%PDF-"));
  QTemporaryDir dir;
  const QString path = writeFile(dir, "kit.pdf", *pdf);

  // Our reader (zxing on the QtPdf page) and the payload decoder.
  EXPECT_EQ(decodedBy(path), kCode);

  // An independent second reader: poppler renders the page, zbar decodes it.
  QProcess render;
  // With -singlefile the picture is named page.png, without a page number, which is the name
  // zbarimg is given below.
  render.start("pdftoppm", {"-r", "150", "-png", "-singlefile", path, dir.filePath("page")});
  ASSERT_TRUE(render.waitForFinished(60000));
  ASSERT_EQ(render.exitCode(), 0) << render.readAllStandardError().toStdString();
  QProcess zbar;
  // Turns all symbologies off and then QR back on; --raw prints the bare text, so it can be
  // compared with the payload directly.
  zbar.start("zbarimg", {"--raw", "-q", "-Sdisable", "-Sqrcode.enable", dir.filePath("page.png")});
  ASSERT_TRUE(zbar.waitForFinished(60000));
  const QString scanned = QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
  EXPECT_EQ(scanned, RecoveryQr::fromCode(kCode).payload);

  // The document information names the product and the title.
  QPdfDocument document;
  document.load(path);
  EXPECT_EQ(document.pageCount(), 1);
  // QPdfWriter does not set the author here, so this shows that the qpdf pass ran and kept the
  // title intact.
  EXPECT_EQ(document.metaData(QPdfDocument::MetaDataField::Author).toString(), "Orlimar");
  EXPECT_EQ(document.metaData(QPdfDocument::MetaDataField::Title).toString(), "Recovery Kit");

  // Set this variable to a path to keep the rendered kit for viewing; QFile::copy does not replace
  // a file that already exists.
  if (qEnvironmentVariableIsSet("KIT_PDF_OUT")) QFile::copy(path, qEnvironmentVariable("KIT_PDF_OUT"));
}

// The words of a PDF's first page with their boxes (points, origin at the
// top-left corner), as poppler's pdftotext finds them.
struct PdfWord {
  QString text;
  QRectF box;
};
std::vector<PdfWord> wordsOf(const QString& pdfPath) {
  QProcess text;
  // Limits the output to page 1 and, through the final "-", sends it to standard output instead of
  // a file.
  text.start("pdftotext", {"-bbox", "-f", "1", "-l", "1", pdfPath, "-"});
  EXPECT_TRUE(text.waitForFinished(60000));
  EXPECT_EQ(text.exitCode(), 0) << text.readAllStandardError().toStdString();
  // The captures are left, top, right, bottom and the word itself.
  static const QRegularExpression word(
      R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
  std::vector<PdfWord> words;
  for (auto it = word.globalMatch(QString::fromUtf8(text.readAllStandardOutput())); it.hasNext();) {
    const auto m = it.next();
    words.push_back({m.captured(5), QRectF(QPointF(m.captured(1).toDouble(), m.captured(2).toDouble()),
                                           QPointF(m.captured(3).toDouble(), m.captured(4).toDouble()))});
  }
  return words;
}

TEST(RecoveryKitDocument, TheCodeStaysInItsBoxAboveTheKitRow) {
  const QString bare = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
  // Three ways to strain the box: mixed spaces and a line feed as separators, one 32-character
  // group that has to wrap in its 76 point column, and a label of 80 words that pushes the groups
  // down.
  const struct {
    const char* name;
    QString code;
    QString codeLabel;
  } cases[] = {
      {"groups as the application sends them", "ABCD EFGH IJKL MNOP\nQRST UVWX YZ23 4567", "Recovery code"},
      {"one group, as the vault core gives a code", bare, "Recovery code"},
      {"a label of several lines", kCode, QString("Recovery code ").repeated(40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kit kit;
    kit.fields["code"] = c.code;
    kit.fields["codeLabel"] = c.codeLabel;
    const auto pdf = kit.draw();
    ASSERT_TRUE(pdf);
    QTemporaryDir dir;
    std::vector<PdfWord> words = wordsOf(writeFile(dir, "kit.pdf", *pdf));
    // In lines from the top, each from the left.
    std::stable_sort(words.begin(), words.end(), [](const PdfWord& a, const PdfWord& b) {
      // Tops are rounded to whole points so that small differences within one line do not upset
      // the order from left to right.
      return std::pair(qRound(a.box.top()), a.box.left()) < std::pair(qRound(b.box.top()), b.box.left());
    });

    // The code: the words that spell it, in reading order (others, such as
    // the QR hint beside it, may come between).
    size_t first = 0;
    while (first < words.size() && (words[first].text.isEmpty() || !bare.startsWith(words[first].text))) ++first;
    QString spelled;
    QRectF code;
    size_t last = first;
    // Stops as soon as the whole code is spelled, leaving last just past its final word; the
    // search for the kit label goes on from there.
    for (; last < words.size() && spelled != bare; ++last) {
      const PdfWord& w = words[last];
      // A word counts only if it continues the code exactly where it stands: after "ABCD", "EFGH"
      // is taken and "Scan" is passed over.
      if (w.text.isEmpty() || !bare.startsWith(spelled + w.text)) continue;
      spelled += w.text;
      code = code.united(w.box);
      // Inside the content column and above the footer.
      EXPECT_GE(w.box.left(), 44) << w.text.toStdString();
      EXPECT_LE(w.box.right(), 551) << w.text.toStdString();
      // 842 - 88 = 754 is where the footer rule runs.
      EXPECT_LE(w.box.bottom(), 842 - 88) << w.text.toStdString();
    }
    ASSERT_EQ(spelled.toStdString(), bare.toStdString());

    // Below its label, above the kit row's label.
    double labelBottom = 0;
    for (size_t i = 0; i < first; ++i)
      if (words[i].text == "code") labelBottom = std::max(labelBottom, words[i].box.bottom());
    // Without this, a label that was never found would leave 0 and the next check would pass
    // without proving anything.
    EXPECT_GT(labelBottom, 0);
    EXPECT_LE(labelBottom, code.top());
    QRectF kitLabel;
    // The three words must follow each other in reading order. Had the code run into the kit row,
    // its words could fall between them and the label would not be found.
    for (size_t i = last; i + 2 < words.size(); ++i)
      if (words[i].text == "Recovery" && words[i + 1].text == "kit" && words[i + 2].text == "ID")
        kitLabel = words[i].box.united(words[i + 2].box);
    ASSERT_FALSE(kitLabel.isNull()) << "the kit label reads as its own words";
    EXPECT_LT(code.bottom(), kitLabel.top());
  }
}

TEST(RecoveryKitDocument, InputRulesRefuseOrAccept) {
  struct Case {
    const char* name;
    std::function<void(Kit&)> change;
    bool accepted;
  };
  // Modules that are all light make no readable symbol, but the document checks only their count
  // and values.
  auto modulesOf = [](int size) { return QByteArray(size * size, 0); };
  const std::vector<Case> cases = {
      {"no blessing", [](Kit& k) { k.fields.remove("blessing"); }, false},
      {"empty tagline", [](Kit& k) { k.fields["tagline"] = ""; }, false},
      {"no hint and no ink",
       [](Kit& k) {
         // Both may be missing: the ink falls back to the default colour and the hint is drawn as
         // empty text.
         k.fields.remove("qrHint");
         k.fields.remove("qrInk");
       },
       true},
      {"qrSize 21",
       [&](Kit& k) {
         // 21 and 57 are the ends of the accepted range and pass; 20 and 58 lie just outside and
         // come with matching module counts, so it is the size that refuses them.
         k.size = 21;
         k.modules = modulesOf(21);
       },
       true},
      {"qrSize 57",
       [&](Kit& k) {
         k.size = 57;
         k.modules = modulesOf(57);
       },
       true},
      {"qrSize 20",
       [&](Kit& k) {
         k.size = 20;
         k.modules = modulesOf(20);
       },
       false},
      {"qrSize 58",
       [&](Kit& k) {
         k.size = 58;
         k.modules = modulesOf(58);
       },
       false},
      {"441 modules for 22",
       [&](Kit& k) {
         // 21 * 21 = 441 bytes where 22 * 22 = 484 are needed.
         k.size = 22;
         k.modules = modulesOf(21);
       },
       false},
      {"module byte 2", [](Kit& k) { k.modules[5] = 2; }, false},
      {"code of 96", [](Kit& k) { k.fields["code"] = QString(96, 'A'); }, true},
      {"code of 97", [](Kit& k) { k.fields["code"] = QString(97, 'A'); }, false},
      {"logo 1025 wide", [](Kit& k) { k.logo = logoPng(1025, 10); }, false},
      {"logo 1024 square", [](Kit& k) { k.logo = logoPng(1024, 1024); }, true},
      {"logo not an image", [](Kit& k) { k.logo = QByteArray(100, 'x'); }, false},
      {"logo of 262144 bytes", [](Kit& k) { k.logo = logoPng() + QByteArray(262144 - logoPng().size(), 0); }, false},
  };
  // A fresh kit per case ties the result to that one change. The padded logo begins with a
  // complete PNG, so its 262,144 bytes, one over the limit, are what refuses it.
  for (const Case& c : cases) {
    Kit kit;
    c.change(kit);
    EXPECT_EQ(kit.draw().has_value(), c.accepted) << c.name;
  }

  // Every string value counts toward the 23,999 UTF-8 bytes, also ones not drawn.
  Kit kit;
  qsizetype used = 0;
  for (const QString& value : kit.fields) used += value.toUtf8().size();
  // Each x is one byte, so this field fills the total to exactly 23,999; one more x below goes
  // over.
  kit.fields["extra"] = QString(kKitMaxTextBytes - used, 'x');
  EXPECT_TRUE(kit.draw());
  kit.fields["extra"] += "x";
  EXPECT_FALSE(kit.draw());
}

TEST(RecoveryKitDocument, InkFollowsTheHexadecimalRules) {
  // The same colour as the document's built-in default ink.
  const QColor fallback(0x25, 0x4D, 0x43);
  const std::vector<std::pair<QString, QColor>> cases = {
      {"FF0000", QColor(255, 0, 0)},
      {"ff0000", QColor(255, 0, 0)},
      {"+00FF00", QColor(0, 255, 0)},
      {"12FF0000", QColor(255, 0, 0)},
      {"-0", QColor(0, 0, 0)},
      {"-1", fallback},
      {"", fallback},
      {"red", fallback},
      {"1FFFFFFFF", fallback},
  };
  for (const auto& [text, colour] : cases) EXPECT_EQ(kitInkFromText(text), colour) << text.toStdString();
  // With red ink the tint is 0.96 + 0.04 * 1 = 1.0 in red and stays at 0.96 in green; the
  // tolerance absorbs the rounding of stored colours.
  const KitColors red = KitColors::forInk("FF0000");
  EXPECT_NEAR(red.tint.redF(), 1.0, 0.005);
  EXPECT_NEAR(red.tint.greenF(), 0.96, 0.005);
}

TEST(RecoveryKitDocument, LongSectionsMoveToFollowingPages) {
  Kit kit;
  QStringList paragraphs;
  // The 13 gaps between these paragraphs alone take 13 * 11 = 143 points, so the section no longer
  // fits under the code box but does fit on a page of its own.
  for (int i = 0; i < 14; ++i) paragraphs << "A long paragraph of instructions that fills the page line after line.";
  kit.fields["instructions"] = paragraphs.join("\n");
  const auto pdf = kit.draw();
  ASSERT_TRUE(pdf);
  QByteArray copy = *pdf;
  QBuffer buffer(&copy);
  buffer.open(QIODevice::ReadOnly);
  QPdfDocument document;
  document.load(&buffer);
  EXPECT_EQ(document.pageCount(), 2);
  // Page 1 ends without the blessing; page 2 repeats the header and carries
  // the instructions, the warning and the blessing.
  const QString firstText = document.getAllText(0).text();
  const QString secondText = document.getAllText(1).text();
  // The blessing belongs to the last page's footer, so finding it here would mean the page break
  // used the wrong one.
  EXPECT_FALSE(firstText.contains("Wishing you calm days"));
  EXPECT_TRUE(secondText.contains("ORLIMAR"));
  EXPECT_TRUE(secondText.contains("Keep it somewhere safe"));
  EXPECT_TRUE(secondText.contains("Wishing you calm days"));
  // Page 1 still carries the code's QR symbol.
  const QImage first = document.render(0, recoveryQrPageBitmapSize(document.pagePointSize(0)));
  // A rendered PDF page has a transparent background; painting it over white gives the detector
  // the light modules it needs.
  QImage flat(first.size(), QImage::Format_RGB32);
  flat.fill(Qt::white);
  // The painter is a temporary that ends with this statement, so the picture can be read on the
  // next line.
  QPainter(&flat).drawImage(0, 0, first);
  EXPECT_EQ(RecoveryQr::decodeCandidates(detectRecoveryQrCodes(flat)), kCode);
}

// ---- The reader --------------------------------------------------------------------------------

TEST(RecoveryQrReader, PageBitmapSizes) {
  // Three times 595 by 842 would be 1785 by 2526. The expected size holds the long side at 2048
  // and rounds the short one, about 1447.2, up; the small page below is simply tripled.
  EXPECT_EQ(recoveryQrPageBitmapSize(QSizeF(595, 842)), QSize(1448, 2048));
  EXPECT_EQ(recoveryQrPageBitmapSize(QSizeF(100, 100)), QSize(300, 300));
}

TEST(RecoveryQrReader, FilesAndTheirLimits) {
  QTemporaryDir dir;
  const QImage code = qrImage(RecoveryQr::fromCode(kCode).payload.toStdString());
  const QString payload = RecoveryQr::fromCode(kCode).payload;

  // Folds the result into one string: payloads joined by a bar, the kind of error, or empty text
  // when the file was read but held no code.
  auto kind = [](const QString& path) -> QString {
    try {
      return readRecoveryQr(QUrl::fromLocalFile(path)).join('|');
    } catch (const RecoveryQrReadError& e) {
      return e.kind == RecoveryQrReadError::Kind::oversized ? "oversized" : "unreadable";
    }
  };

  // The content decides, never the name.
  EXPECT_EQ(kind(writeFile(dir, "picture.pdf", pngOf(code))), payload);
  // A PDF under a picture's name, the reverse of the case above.
  EXPECT_EQ(kind(writeFile(dir, "kit.png", pdfOfPages({code}))), payload);
  // Three pages at most; the code on page 3 is found; the same code on two pages counts twice.
  EXPECT_EQ(kind(writeFile(dir, "third.pdf", pdfOfPages({QImage(), QImage(), code}))), payload);
  EXPECT_EQ(kind(writeFile(dir, "twice.pdf", pdfOfPages({code, code}))), payload + "|" + payload);
  // Refused as a whole although its first page carries a valid code.
  EXPECT_EQ(kind(writeFile(dir, "four.pdf", pdfOfPages({code, QImage(), QImage(), QImage()}))), "unreadable");
  // A file without codes is no failure.
  EXPECT_EQ(kind(writeFile(dir, "blank.pdf", pdfOfPages({QImage()}))), "");
  // Sizes.
  EXPECT_EQ(kind(writeFile(dir, "empty.png", QByteArray())), "unreadable");
  const QString big = dir.filePath("big.png");
  {
    // Resizing gives the file its length without writing that much data, and the block closes it
    // before the reader opens it.
    QFile file(big);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(kRecoveryQrMaxFileBytes + 1));
  }
  EXPECT_EQ(kind(big), "oversized");
  EXPECT_EQ(kind(writeFile(dir, "junk.jpg", QByteArray(500, 'j'))), "unreadable");
  // An address that is not a local file ends in the reader's own error type.
  EXPECT_THROW(readRecoveryQr(QUrl("https://example.com/kit.pdf")), RecoveryQrReadError);
}

TEST(RecoveryQrReader, OtherOrDamagedCodesAreRefusedByThePayloadReader) {
  const QString payload = RecoveryQr::fromCode(kCode).payload;
  QString damaged = payload;
  damaged[damaged.size() - 1] = damaged.endsWith('0') ? QChar('1') : QChar('0');  // checksum no longer matches

  // Runs detection and payload decoding together and returns why the candidates were refused.
  auto issueOf = [](const QImage& image) {
    try {
      RecoveryQr::decodeCandidates(detectRecoveryQrCodes(image));
    } catch (const RecoveryQrException& e) {
      return e.issue;
    }
    return RecoveryQrIssue::multiple;  // not refused: fails the expectations below
  };
  // Both symbols scan well; the difference lies in the text. A foreign address is unrelated, while
  // a kit payload with a wrong last character is invalid.
  EXPECT_EQ(issueOf(qrImage("https://example.com/")), RecoveryQrIssue::unrelated);
  EXPECT_EQ(issueOf(qrImage(damaged.toStdString())), RecoveryQrIssue::invalid);

  // A symbol whose modules were scratched beyond what error correction repairs.
  QImage scratched = qrImage(payload.toStdString());
  QPainter painter(&scratched);
  // Blanks the middle third over the full width, so no text comes out at all, rather than a wrong
  // one.
  painter.fillRect(QRect(0, scratched.height() / 3, scratched.width(), scratched.height() / 3), Qt::white);
  painter.end();
  EXPECT_TRUE(detectRecoveryQrCodes(scratched).isEmpty());
}

// ---- The channel -------------------------------------------------------------------------------

class RecoveryKitChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(800, 600);
    window.show();
    // Installed before the bridge exists, so that the removal timers it sets run on the test's
    // clock.
    previousClock = engine::Clock::setInstance(&clock);
    bridge = std::make_unique<RecoveryKitBridge>(&window);
    // Stands in for the application state, which a test run without a focused window could not
    // rely on.
    bridge->setActiveProbe([] { return true; });
    bridge->setShareRoot([this] { return shareRoot.path(); });
    // Records the address instead of starting an application. desktopTakes is read at the time of
    // the call, so a test can change the answer between two shares.
    bridge->setDesktopOpener([this](const QUrl& url) {
      opened << url;
      return engine::makeReadyFuture(desktopTakes);
    });
  }
  void TearDown() override {
    // The bridge goes first, while the fake clock its timers belong to is still installed.
    bridge.reset();
    engine::Clock::setInstance(previousClock);
  }

  // The message as the application sends it: the texts, logo, modules and size side by side in one
  // map.
  Value document() {
    const Kit kit;
    Value::Map map;
    for (auto it = kit.fields.cbegin(); it != kit.fields.cend(); ++it) map.emplace_back(it.key(), it.value());
    map.emplace_back("logo", kit.logo);
    map.emplace_back("qrModules", kit.modules);
    map.emplace_back("qrSize", kit.size);
    return Value(std::move(map));
  }
  static Value action(const QString& id, QByteArray bytes,
                      const QString& name = "Orlimar-Recovery-Kit-0123456789ABCDEF.pdf") {
    return Value::map({{"id", id}, {"bytes", std::move(bytes)}, {"name", name}});
  }
  // Picks an existing file in the open panel of a read.
  void choose(const QString& path) {
    QFileDialog* panel = bridge->fileDialog();
    // A failed ASSERT leaves this helper only; the test that called it goes on.
    ASSERT_NE(panel, nullptr);
    // The widget panel resolves selectFile() lazily; typing the path is immediate.
    auto* name = panel->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(path);
    ASSERT_EQ(panel->selectedFiles().value(0).toStdString(), path.toStdString());
    // QFileDialog makes accept() protected while QDialog has it public. The call is virtual, so
    // the file dialog's own version still runs.
    static_cast<QDialog*>(panel)->accept();
  }
  // Starts an operation whose reply comes later.
  engine::Future<Value> start(const QString& method, Value args) {
    auto future = engine::toFuture(bridge->handle(engine::MethodCall{method, std::move(args)}));
    // One pass over the event queue lets the bridge show its dialog or sheet; the future stays
    // open until the test ends the operation.
    engine::testkit::pumpEvents();
    return future;
  }

  QWidget window;
  engine::FakeClock clock;
  engine::Clock* previousClock = nullptr;
  QTemporaryDir shareRoot;
  QList<QUrl> opened;
  bool desktopTakes = true;
  std::unique_ptr<RecoveryKitBridge> bridge;
  // Just the signature and a few bytes: the bridge's check looks at the start "%PDF-", not at a
  // full document.
  const QByteArray pdf = QByteArray("%PDF-1.4 kit");
};

TEST_F(RecoveryKitChannel, DocumentRendersOrRefuses) {
  const Value bytes = call(*bridge, "document", document());
  ASSERT_TRUE(bytes.isBytes());
  EXPECT_TRUE(bytes.toBytes().startsWith("%PDF-"));

  // The right digits but as text: the type has to match too, and the number is not converted.
  Value sizeAsText = document();
  sizeAsText.insert("qrSize", "37");
  EXPECT_EQ(refusal(*bridge, "document", sizeAsText), "unavailable");
  Value noBlessing = document();
  noBlessing.insert("blessing", "");
  EXPECT_EQ(refusal(*bridge, "document", noBlessing), "unavailable");
  // Rebuilds the map without the entry, so that an absent logo is tested rather than an empty one.
  Value::Map withoutLogo;
  const Value full = document();
  for (const auto& entry : full.toMap())
    if (entry.first.toString() != "logo") withoutLogo.push_back(entry);
  EXPECT_EQ(refusal(*bridge, "document", Value(withoutLogo)), "unavailable");
}

TEST_F(RecoveryKitChannel, ArgumentRules) {
  // The two "fax" rows show the order of the checks: without a valid id the answer is
  // "unavailable", and only with one is the method found to be unknown. Lengths include the fixed
  // parts, so 96 letters and ".pdf" make a name of 100.
  const struct {
    const char* name;
    QString method;
    Value args;
    QString expected;
  } cases[] = {
      {"id of 31", "print", action(kId.left(31), pdf), "unavailable"},
      {"id of 33", "print", action(kId + "0", pdf), "unavailable"},
      {"no id", "print", Value::map({{"bytes", pdf}, {"name", "a.pdf"}}), "unavailable"},
      {"unknown method", "fax", Value::map({{"id", kId}}), "not implemented"},
      {"unknown method without id", "fax", Value::map({}), "unavailable"},
      {"1 MiB of bytes", "save", action(kId, "%PDF-" + QByteArray(1048576 - 5, 'x')), "unavailable"},
      {"not a PDF", "save", action(kId, QByteArray("%PDF 1.4")), "unavailable"},
      {"name of 100", "save", action(kId, pdf, QString(96, 'n') + ".pdf"), "unavailable"},
      {"name with a slash", "save", action(kId, pdf, "a/b.pdf"), "unavailable"},
      {"name with a backslash", "share", action(kId, pdf, "a\\b.pdf"), "unavailable"},
      {"upper-case suffix", "share", action(kId, pdf, "kit.PDF"), "unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(*bridge, c.method, c.args), c.expected) << c.name;
  // None of the refusals above may leave an operation open, or the next call would be turned away
  // as a second one.
  EXPECT_FALSE(bridge->isPending());

  // 1,048,575 bytes starting "%PDF-" and a 99-character name pass.
  auto reply = start("save", action(kId, "%PDF-" + QByteArray(1048575 - 5, 'x'), QString(95, 'n') + ".pdf"));
  EXPECT_TRUE(bridge->isPending());
  ASSERT_NE(bridge->fileDialog(), nullptr);
  // One operation at a time.
  EXPECT_EQ(refusal(*bridge, "save", action(kId, pdf)), "unavailable");
  // The reason depends on the method: a second save is "unavailable", while a read is told that an
  // operation is busy.
  EXPECT_EQ(refusal(*bridge, "read", Value::map({{"id", kId}})), "operation_busy");
  // A cancel for another operation changes nothing.
  EXPECT_TRUE(call(*bridge, "cancel", Value::map({{"id", QString(32, 'f')}})).isNull());
  EXPECT_TRUE(bridge->isPending());
  // The cancel call itself answers null; the word "cancelled" goes to the reply of the save that
  // was waiting.
  EXPECT_TRUE(call(*bridge, "cancel", Value::map({{"id", kId}})).isNull());
  EXPECT_EQ(await(reply), Value("cancelled"));
}

TEST_F(RecoveryKitChannel, SaveWritesTheChosenFile) {
  // The usual mask, under which a plain write would be readable by all.
  struct Umask {
    // The mask belongs to the whole process, so the destructor puts it back even when an ASSERT
    // leaves the test early.
    mode_t previous = ::umask(022);
    ~Umask() { ::umask(previous); }
  } umask;
  QTemporaryDir target;
  auto reply = start("save", action(kId, pdf));
  ASSERT_NE(bridge->fileDialog(), nullptr);
  // The panel proposes the kit's name; the user picks a folder.
  bridge->fileDialog()->setDirectory(target.path());
  const QString path = target.filePath("Orlimar-Recovery-Kit-0123456789ABCDEF.pdf");
  // Confirms that changing the folder kept the proposed file name before the panel is accepted.
  ASSERT_EQ(bridge->fileDialog()->selectedFiles().value(0), path);
  static_cast<QDialog*>(bridge->fileDialog())->accept();
  EXPECT_EQ(await(reply), Value("saved"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), pdf);
  // Readable by the owner alone, like every export, and nothing else left there.
  struct stat saved {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &saved), 0);
  // Under the mask 022 an ordinary new file would get 0644, so 0600 shows that the mode was set on
  // purpose.
  EXPECT_EQ(saved.st_mode & 0777, 0600u);
  // Any helper file the writer made on the way must be gone from the target folder as well.
  EXPECT_EQ(QDir(target.path()).entryList(QDir::Files), QStringList({"Orlimar-Recovery-Kit-0123456789ABCDEF.pdf"}));

  // A dismissed panel, and a session switch while the panel is open: nothing written.
  reply = start("save", action(kId, pdf));
  bridge->fileDialog()->reject();
  EXPECT_EQ(await(reply), Value("cancelled"));
  QTemporaryDir otherFolder;
  reply = start("save", action(kId, pdf));
  bridge->fileDialog()->setDirectory(otherFolder.path());
  // Called directly here in place of a real change of session; the panel has to close and the
  // waiting reply has to be answered.
  bridge->cancelPresentation();
  EXPECT_EQ(await(reply), Value("cancelled"));
  EXPECT_TRUE(QDir(otherFolder.path()).isEmpty());
  EXPECT_EQ(bridge->fileDialog(), nullptr);
}

TEST_F(RecoveryKitChannel, ShareCopyLivesInAPrivateFolderUntilTheHandOffEnds) {
  // Dismissed: the folder goes at once.
  auto reply = start("share", action(kId, pdf));
  ASSERT_NE(bridge->shareSheet(), nullptr);
  // Taken while the sheet is open, so the folder can still be checked by path after the operation
  // has ended.
  const QString dismissedFolder = bridge->temporaryFolder();
  ASSERT_TRUE(QFileInfo(dismissedFolder).isDir());
  struct stat folderStat {};
  ASSERT_EQ(::stat(QFile::encodeName(dismissedFolder).constData(), &folderStat), 0);
  // 0700 on the folder keeps other users from listing it, and the file inside is 0600 on its own
  // account.
  EXPECT_EQ(folderStat.st_mode & 0777, 0700u);
  const QString file = QDir(dismissedFolder).filePath("Orlimar-Recovery-Kit-0123456789ABCDEF.pdf");
  struct stat fileStat {};
  ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &fileStat), 0);
  EXPECT_EQ(fileStat.st_mode & 0777, 0600u);
  // Buttons are found by object name, so renaming them in the sheet makes this lookup return null.
  bridge->shareSheet()->findChild<QAbstractButton*>("share-sheet-cancel")->click();
  EXPECT_EQ(await(reply), Value("cancelled"));
  EXPECT_FALSE(QFileInfo::exists(dismissedFolder));

  // Handed to the desktop: kept for the receiving application, then removed.
  reply = start("share", action(kId, pdf));
  const QString folder = bridge->temporaryFolder();
  bridge->shareSheet()->findChild<QAbstractButton*>("share-sheet-open")->click();
  EXPECT_EQ(await(reply), Value("handedOff"));
  ASSERT_EQ(opened.size(), 1);
  // The desktop got the file itself, and it lies directly in the share folder, not in some other
  // copy.
  EXPECT_EQ(QFileInfo(opened.first().toLocalFile()).absolutePath(), folder);
  EXPECT_TRUE(QFileInfo(folder).isDir());
  // At 600 - 1 = 599 seconds the folder must still be there; the one second added below reaches
  // the limit and removes it.
  clock.advance(RecoveryKitBridge::kShareKeep - std::chrono::seconds(1));
  EXPECT_TRUE(QFileInfo(folder).isDir());
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(QFileInfo::exists(folder));

  // No application opens the copy: the hand-off failed and the copy goes.
  desktopTakes = false;
  reply = start("share", action(kId, pdf));
  // The path is remembered before the click, to show that a refused hand-off deletes the copy
  // without waiting for the timer.
  const QString refused = bridge->temporaryFolder();
  bridge->shareSheet()->findChild<QAbstractButton*>("share-sheet-open")->click();
  EXPECT_EQ(await(reply), Value("failed"));
  EXPECT_FALSE(QFileInfo::exists(refused));
  desktopTakes = true;

  // A hand-off still in its keeping time ends with the bridge.
  reply = start("share", action(kId, pdf));
  const QString last = bridge->temporaryFolder();
  bridge->shareSheet()->findChild<QAbstractButton*>("share-sheet-copy")->click();
  EXPECT_EQ(await(reply), Value("handedOff"));
  EXPECT_TRUE(QFileInfo(last).isDir());
  // The clock has not moved since the hand-off, so it is the bridge's destructor that removes the
  // folder. The reset in TearDown then finds nothing left to do.
  bridge.reset();
  EXPECT_FALSE(QFileInfo::exists(last));
  // Covers all four shares of this test at once: none left anything in the share root.
  EXPECT_TRUE(QDir(shareRoot.path()).isEmpty());
}

TEST_F(RecoveryKitChannel, ReadAnswersCodesOrUnreadable) {
  QTemporaryDir dir;
  // The PDF comes from the channel itself, so this test runs the whole way from rendering to
  // reading back.
  const Value rendered = call(*bridge, "document", document());
  const QString kit = writeFile(dir, "kit.pdf", rendered.toBytes());

  auto reply = start("read", Value::map({{"id", kId}}));
  ASSERT_NE(bridge->fileDialog(), nullptr);
  choose(kit);
  const Value codes = await(reply);
  ASSERT_TRUE(codes.isMap());
  ASSERT_EQ(codes["codes"].toList().size(), 1u);
  EXPECT_EQ(RecoveryQr::decode(codes["codes"].toList()[0].toString()), kCode);
  // The busy flag must be down once the reply has arrived, otherwise the next read below would be
  // refused.
  EXPECT_FALSE(bridge->readerBusy());

  reply = start("read", Value::map({{"id", kId}}));
  choose(writeFile(dir, "junk.png", QByteArray(64, 'z')));
  // A file that cannot be read is an ordinary outcome string, not an error thrown at the caller.
  EXPECT_EQ(await(reply), Value("unreadable"));

  reply = start("read", Value::map({{"id", kId}}));
  bridge->fileDialog()->reject();
  EXPECT_EQ(await(reply), Value("cancelled"));
}

TEST_F(RecoveryKitChannel, PrintEndsIncompleteOrCancelled) {
  // The user abandons the print dialog: incomplete, with a retry offered by the application.
  auto reply = start("print", action(kId, pdf));
  ASSERT_NE(bridge->printDialog(), nullptr);
  // Dismissing the dialog counts as an unfinished print, unlike save and read, where a dismissed
  // panel answers "cancelled".
  bridge->printDialog()->reject();
  EXPECT_EQ(await(reply), Value("printIncomplete"));

  // Cancelled from the application while the dialog is open: cancelled, not incomplete.
  reply = start("print", action(kId, pdf));
  ASSERT_NE(bridge->printDialog(), nullptr);
  EXPECT_TRUE(call(*bridge, "cancel", Value::map({{"id", kId}})).isNull());
  EXPECT_EQ(await(reply), Value("cancelled"));
  // Gives the closed dialog another event pass to go away before the pointer is checked.
  engine::testkit::pumpEvents();
  EXPECT_EQ(bridge->printDialog(), nullptr);
  EXPECT_FALSE(bridge->isPending());
}

TEST_F(RecoveryKitChannel, RefusedWhileInactiveOrWithoutWindow) {
  // Swaps the probe installed in SetUp, so the refusal comes from the activity check while the
  // window is still visible.
  bridge->setActiveProbe([] { return false; });
  EXPECT_EQ(refusal(*bridge, "print", action(kId, pdf)), "inactive");
  EXPECT_EQ(refusal(*bridge, "read", Value::map({{"id", kId}})), "inactive");
  bridge->setActiveProbe([] { return true; });
  // The application counts as active again, so the hidden window alone explains the new reason.
  window.hide();
  EXPECT_EQ(refusal(*bridge, "share", action(kId, pdf)), "window_unavailable");
  EXPECT_FALSE(bridge->isPending());
}

}  // namespace
}  // namespace orlimar
