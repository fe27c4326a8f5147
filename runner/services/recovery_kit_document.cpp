/*
 * Turns a kit's texts, logo and QR modules into PDF bytes held in memory. drawRecoveryKit first
 * checks its input, then paints with one QPainter on a QPdfWriter set so that one unit is one
 * point. Text is laid out before it is placed, and the measured heights push what follows down the
 * page or onto a new one. The finished bytes then go through qpdf, which adds the author, and the
 * first copy is wiped. Failures come back as an empty optional without a reason.
 */
#include "services/recovery_kit_document.h"

#include <QBuffer>
#include <QImageReader>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTextLayout>

// Has to stand before the qpdf headers, which read it to choose std::shared_ptr over qpdf's older
// PointerHolder type.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/ui/secret_text.h"
#include "security/recovery_kit_channel.h"
#include "shell/kit/theme.h"

#ifndef ORLIMAR_WEB_DOMAIN
// The value must be a plain string literal, because kitWebDomain pastes it into QStringLiteral.
#define ORLIMAR_WEB_DOMAIN "orlimar.app"
#endif

namespace orlimar {

namespace {

namespace field = recovery_kit_channel::field;

// The A4 height in whole points; fromBottom subtracts from it, so a y of 726 measured from the
// bottom becomes 116 from the top.
constexpr double kPageHeight = 842;
constexpr double kLeft = 44;
// 44 + 507 = 551, the right end of the header and footer rules, which leaves the same 44 points
// free on a 595 point wide page.
constexpr double kColumn = 507;
constexpr double kSectionTop = 146;
// The footer rule lies at 842 - 88 = 754, so sections stop 22 points above it.
constexpr double kSectionLimit = 732;
// 410 + 128 = 538 keeps the code 13 points inside the box's right edge at 551.
constexpr double kQrLeft = 410;
constexpr double kQrSide = 128;
constexpr QRgb kDefaultInk = 0x254D43;

// One text block's look.
struct BlockStyle {
  QString family;
  double size = 10;
  bool bold = false;
  QColor color;
  // In points between letters; zero leaves the font's own spacing untouched.
  double letterSpacing = 0;
  Qt::Alignment alignment = Qt::AlignLeft;
};

// A block of text laid out at a width: every paragraph wrapped at word
// boundaries, 3 points between lines and 8 between paragraphs. Its height is
// the laid-out height rounded up plus 4.
class TextBlock {
 public:
  // The device supplies the font metrics, so it must be the one painted on later; otherwise the
  // measured heights and line breaks would not match the page.
  TextBlock(const QString& text, const BlockStyle& style, double width, QPaintDevice* device)
      : style_(style), width_(width) {
    QFont font(style.family);
    font.setPointSizeF(style.size);
    font.setBold(style.bold);
    font.setKerning(true);
    if (style.letterSpacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, style.letterSpacing);
    QTextOption option(style.alignment);
    // A word wider than the block is broken inside, which is how a code without separators still
    // fits its narrow column.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);

    QString normalised = text;
    // Paired line ends go first, so that the split below, which knows only the line feed, leaves
    // no carriage return at a paragraph's end.
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    normalised.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    normalised.replace(QChar::LineSeparator, QLatin1Char('\n'));
    double y = 0;
    bool firstParagraph = true;
    for (const QString& paragraph : normalised.split(QLatin1Char('\n'))) {
      // An empty paragraph still lays out one line, so a blank line between two paragraphs costs
      // its own height plus two gaps of 11 points.
      if (!firstParagraph) y += 3 + 8;
      firstParagraph = false;
      auto layout = std::make_unique<QTextLayout>(paragraph, font, device);
      layout->setTextOption(option);
      layout->beginLayout();
      bool firstLine = true;
      for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        // The width has to be set before the height is read, since it decides which text the line
        // takes.
        line.setLineWidth(width);
        if (!firstLine) y += 3;
        firstLine = false;
        line.setPosition(QPointF(0, y));
        y += line.height();
      }
      layout->endLayout();
      layouts_.push_back(std::move(layout));
    }
    // A laid-out height of 27.3 gives 28 + 4 = 32.
    height_ = std::ceil(y) + 4;
  }

  double height() const { return height_; }

  void draw(QPainter& painter, double x, double top) const {
    painter.save();
    painter.setPen(style_.color);
    // Line positions already run on through the whole block, so all paragraphs are drawn from the
    // same origin.
    for (const auto& layout : layouts_) layout->draw(&painter, QPointF(x, top));
    painter.restore();
  }

 private:
  BlockStyle style_;
  double width_;
  double height_ = 0;
  // Held by pointer because a QTextLayout can be neither copied nor moved.
  std::vector<std::unique_ptr<QTextLayout>> layouts_;
};

// Measures and paints in one go and returns the height for stacking the next block. Where
// something must be painted underneath first, or a page chosen, callers use TextBlock directly.
double drawBlock(QPainter& painter, const QString& text, const BlockStyle& style, double x, double width, double top) {
  TextBlock block(text, style, width, painter.device());
  block.draw(painter, x, top);
  return block.height();
}

BlockStyle style(const QString& family, double size, const QColor& color, bool bold = false) {
  BlockStyle s;
  s.family = family;
  s.size = size;
  s.color = color;
  s.bold = bold;
  return s;
}

// Page coordinates below are points from the page's top-left corner; a
// distance measured from the bottom edge is turned around here.
constexpr double fromBottom(double y) { return kPageHeight - y; }

void drawImageClipped(QPainter& painter, const QImage& image, const QRectF& rect, double radius) {
  // A null image paints nothing; save and restore keep the clip from cutting off later drawing.
  if (image.isNull()) return;
  painter.save();
  QPainterPath clip;
  clip.addRoundedRect(rect, radius, radius);
  painter.setClipPath(clip);
  painter.drawImage(rect, image);
  painter.restore();
}

void fillRounded(QPainter& painter, const QRectF& rect, double radius, const QColor& color) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  painter.fillPath(path, color);
}

// Counts encoded bytes, not characters: "é" is one QChar but two bytes here.
qsizetype utf8Size(const QString& text) { return text.toUtf8().size(); }

// Decodes the logo within its limits; a null image when it breaks one.
QImage decodeLogo(const QByteArray& bytes) {
  // The byte limit is checked before any image decoder sees the data.
  if (bytes.isEmpty() || bytes.size() > kKitMaxLogoBytes) return {};
  QByteArray copy = bytes;
  QBuffer buffer(&copy);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The size the image header declares is available without decoding the pixels, so an oversized
  // picture is refused before memory is spent on it. Some formats do not declare one, hence the
  // second check after reading.
  const QSize declared = reader.size();
  if (declared.isValid() && (declared.width() > kKitMaxLogoSide || declared.height() > kKitMaxLogoSide)) return {};
  QImage image = reader.read();
  if (image.isNull() || image.width() > kKitMaxLogoSide || image.height() > kKitMaxLogoSide) return {};
  // Drawn at most 52 points wide: a quarter of a megapixel is plenty for print.
  if (image.width() > 256 || image.height() > 256)
    image = image.scaled(256, 256, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return image.convertToFormat(QImage::Format_ARGB32);
}

// Runs of hyphens and white space count as one break, so "ABCD - EFGH" gives two groups. A code
// without separators is one group, and one made of separators alone gives none.
QStringList codeGroups(const QString& code) {
  static const QRegularExpression separators(QStringLiteral("[-\\s]"));
  return code.split(separators, Qt::SkipEmptyParts);
}

void wipeRaw(QByteArray& bytes) {
  // data() detaches a shared array and would then wipe a fresh copy, so the caller must hold the
  // sole reference.
  if (!bytes.isEmpty()) engine::wipeBytes(bytes.data(), static_cast<size_t>(bytes.size()));
}

// Writes the document information's author, which QPdfWriter has no setter for.
std::optional<QByteArray> withAuthor(const QByteArray& pdf, const char* author) {
  try {
    QPDF document;
    // qpdf reads from this memory without copying it, so the array has to outlive the document
    // object.
    document.processMemoryFile("kit.pdf", pdf.constData(), static_cast<size_t>(pdf.size()));
    QPDFObjectHandle trailer = document.getTrailer();
    QPDFObjectHandle info = trailer.getKey("/Info");
    // Without an information dictionary, one is created as an indirect object and hooked into the
    // trailer.
    if (!info.isDictionary()) {
      info = document.makeIndirectObject(QPDFObjectHandle::newDictionary());
      trailer.replaceKey("/Info", info);
    }
    info.replaceKey("/Author", QPDFObjectHandle::newUnicodeString(author));
    QPDFWriter writer(document);
    writer.setOutputMemory();
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    QByteArray out(reinterpret_cast<const char*>(buffer->getBuffer()), static_cast<qsizetype>(buffer->getSize()));
    // The constructor above copied the bytes, so qpdf's own output buffer can be cleared before it
    // is released.
    engine::wipeBytes(buffer->getBuffer(), buffer->getSize());
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

KitFonts KitFonts::fromTheme() {
  const FontFamilies families = fontFamilies();
  return KitFonts{families.base, families.mono};
}

// One sign is taken off, then the rest must be hexadecimal digits. "12FF0000" parses to
// 0x12FF0000, loses its top byte and gives red 255, green 0, blue 0.
QColor kitInkFromText(const QString& text) {
  QString digits = text;
  bool negative = false;
  if (digits.startsWith(QLatin1Char('+'))) {
    digits.remove(0, 1);
  } else if (digits.startsWith(QLatin1Char('-'))) {
    digits.remove(0, 1);
    negative = true;
  }
  quint32 value = kDefaultInk;
  // The pattern admits neither a second sign nor a "0x" prefix, and empty text fails it too; each
  // of these leaves the default ink.
  static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]+$"));
  if (hex.match(digits).hasMatch()) {
    bool ok = false;
    // Parsing into 64 bits lets a nine-digit value such as 1FFFFFFFF be seen as too large instead
    // of being cut down.
    const qulonglong parsed = digits.toULongLong(&ok, 16);
    if (ok && parsed <= 0xFFFFFFFFull && (!negative || parsed == 0)) value = static_cast<quint32>(parsed);
  }
  return QColor::fromRgb((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

KitColors KitColors::forInk(const QString& qrInk) {
  KitColors c;
  c.dark = QColor::fromRgbF(0.12f, 0.12f, 0.12f);
  c.mid = QColor::fromRgbF(0.4f, 0.4f, 0.4f);
  c.rule = QColor::fromRgbF(0.86f, 0.86f, 0.86f);
  c.white = Qt::white;
  c.ink = kitInkFromText(qrInk);
  // Each channel is 96 percent white plus 4 percent ink: an ink channel of 0 gives 0.96 and a full
  // one gives 1.0, so the box stays pale under any ink.
  c.tint =
      QColor::fromRgbF(0.96f + 0.04f * c.ink.redF(), 0.96f + 0.04f * c.ink.greenF(), 0.96f + 0.04f * c.ink.blueF());
  return c;
}

QString kitWebDomain() { return QStringLiteral(ORLIMAR_WEB_DOMAIN); }

void drawKitHeader(QPainter& painter, const QImage& logo, const QHash<QString, QString>& fields,
                   const KitColors& colors, const KitFonts& fonts) {
  // The 52 point logo spans 42 to 94 from the top of the page, above the rule at 116.
  drawImageClipped(painter, logo, QRectF(44, fromBottom(748 + 52), 52, 52), 12);

  BlockStyle wordmark = style(fonts.system, 19, colors.dark, true);
  wordmark.letterSpacing = 2.1;
  drawBlock(painter, QStringLiteral("ORLIMAR"), wordmark, 112, 280, fromBottom(798));
  drawBlock(painter, fields.value(field::tagline.toString()), style(fonts.system, 9.5, colors.mid), 112, 300,
            fromBottom(768));
  BlockStyle confidential = style(fonts.system, 7.5, colors.ink, true);
  confidential.letterSpacing = 0.5;
  confidential.alignment = Qt::AlignRight;
  // 425 + 126 = 551, so the right-aligned mark ends flush with the rule below it.
  drawBlock(painter, fields.value(field::confidential.toString()), confidential, 425, 126, fromBottom(794));

  painter.save();
  painter.setPen(QPen(colors.rule, 0.5));
  painter.drawLine(QPointF(44, fromBottom(726)), QPointF(551, fromBottom(726)));
  painter.restore();
}

void drawKitFooter(QPainter& painter, bool withBlessing, const QHash<QString, QString>& fields, const KitColors& colors,
                   const KitFonts& fonts) {
  painter.save();
  painter.setPen(QPen(colors.rule, 0.5));
  painter.drawLine(QPointF(44, fromBottom(88)), QPointF(551, fromBottom(88)));
  painter.restore();
  drawBlock(painter, kitWebDomain(), style(fonts.system, 8.5, colors.mid), 44, 100, fromBottom(70));
  if (withBlessing) {
    BlockStyle blessing = style(fonts.system, 9, colors.mid);
    blessing.alignment = Qt::AlignRight;
    // 160 + 391 = 551 lines the blessing up with the right end of the footer rule.
    drawBlock(painter, fields.value(field::blessing.toString()), blessing, 160, 391, fromBottom(72));
  }
}

std::optional<QByteArray> drawRecoveryKit(const QHash<QString, QString>& fields, const QByteArray& logoBytes,
                                          const QByteArray& qrModules, int qrSize, const KitFonts& fonts) {
  // 1. Required texts.
  for (const QStringView key : field::required) {
    // value() returns an empty string for an absent key, so missing and empty are refused alike.
    if (fields.value(key.toString()).isEmpty()) return std::nullopt;
  }
  // 2. Text size, every string value counted.
  qsizetype textBytes = 0;
  for (auto it = fields.cbegin(); it != fields.cend(); ++it) textBytes += utf8Size(it.value());
  if (textBytes > kKitMaxTextBytes) return std::nullopt;
  // 3. Code length.
  const QString code = fields.value(field::code.toString());
  // Separators count toward this length as well.
  if (code.size() > kKitMaxCodeChars) return std::nullopt;
  // 4. Logo.
  const QImage logo = decodeLogo(logoBytes);
  if (logo.isNull()) return std::nullopt;
  // 5. Modules.
  if (qrSize < kKitMinQrSize || qrSize > kKitMaxQrSize) return std::nullopt;
  if (qrModules.size() != qsizetype(qrSize) * qrSize) return std::nullopt;
  for (char byte : qrModules) {
    // The cast matters where char is signed: a byte of 0x80 would be negative and slip under the
    // comparison.
    if (static_cast<unsigned char>(byte) > 1) return std::nullopt;
  }

  // 6. The writer: A4 portrait in points, no margins.
  QByteArray raw;
  std::optional<QByteArray> result;
  {
    QBuffer sink(&raw);
    sink.open(QIODevice::WriteOnly);
    QPdfWriter writer(&sink);
    // At 72 dots per inch one painter unit is one point, which all coordinates below rely on.
    writer.setResolution(72);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0),
                                     QPageLayout::Point, QMarginsF(0, 0, 0, 0)));
    writer.setTitle(fields.value(field::title.toString()));
    writer.setCreator(QStringLiteral("Orlimar"));
    QPainter painter;
    if (!painter.begin(&writer)) return std::nullopt;
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);

    const KitColors colors = KitColors::forInk(fields.value(field::qrInk.toString()));
    auto text = [&](QStringView key) { return fields.value(key.toString()); };

    // Page 1.
    drawKitHeader(painter, logo, fields, colors, fonts);
    const double titleHeight =
        drawBlock(painter, text(field::title), style(fonts.system, 27, colors.dark, true), kLeft, kColumn, 146);
    const double subtitleTop = 146 + titleHeight + 8;
    const double subtitleHeight =
        drawBlock(painter, text(field::subtitle), style(fonts.system, 10.5, colors.mid), kLeft, kColumn, subtitleTop);
    const double boxTop = subtitleTop + subtitleHeight + 24;

    // The code box grows with what it holds: a tall label pushes the groups
    // down, and a group that wraps (one too long for its column) pushes the
    // next row, so the code never runs out of its box.
    const QStringList groups = codeGroups(code);
    // Rounds up to full rows of four: 8 groups give 11 / 4 = 2 rows, and no groups still count as
    // one.
    const int rows = std::max<int>(1, static_cast<int>((groups.size() + 3) / 4));
    const TextBlock codeLabel(text(field::codeLabel), style(fonts.system, 9, colors.ink, true), 471, painter.device());
    const BlockStyle groupStyle = style(fonts.fixed, 21, colors.dark);
    // Groups are laid out here but painted later: the box height depends on them, and its fill has
    // to be painted underneath.
    std::vector<std::pair<std::unique_ptr<TextBlock>, double>> placed;  // each group and its top
    // The label starts 14 points into the box; groups begin right below it, but at least 50 points
    // down.
    double rowTop = boxTop + std::max(50.0, 14 + codeLabel.height());
    double groupsBottom = rowTop;
    for (int row = 0; row * 4 < groups.size(); ++row) {
      double rowHeight = 0;
      for (int i = row * 4; i < std::min<int>(groups.size(), row * 4 + 4); ++i) {
        // Columns are 78 points apart and 76 wide; the fourth ends at 62 + 3 * 78 + 76 = 372, left
        // of the QR code at 410.
        auto block = std::make_unique<TextBlock>(groups[i], groupStyle, 76, painter.device());
        rowHeight = std::max(rowHeight, block->height());
        placed.emplace_back(std::move(block), rowTop);
      }
      groupsBottom = rowTop + rowHeight;
      rowTop += std::max(34.0, rowHeight + 3);
    }
    // Two ordinary rows ask for 34 * 2 + 44 = 112, so the 160 minimum applies; it also leaves room
    // for the QR code and the hint that starts 140 points down.
    const double boxHeight = std::max({34.0 * rows + 44, 160.0, groupsBottom + 14 - boxTop});
    fillRounded(painter, QRectF(kLeft, boxTop, kColumn, boxHeight), 12, colors.tint);
    codeLabel.draw(painter, 62, boxTop + 14);
    // The remainder gives the column because all rows before the last hold exactly four groups.
    for (size_t i = 0; i < placed.size(); ++i) placed[i].first->draw(painter, 62 + 78 * (i % 4), placed[i].second);

    // The QR code with a four-module quiet zone, the logo badge in its centre.
    const double qrTop = boxTop + 10;
    // The side of one module, with four light ones on each edge: 128 / (21 + 8) is about 4.41
    // points, 128 / (57 + 8) about 1.97.
    const double s = kQrSide / (qrSize + 8);
    painter.fillRect(QRectF(kQrLeft, qrTop, kQrSide, kQrSide), colors.white);
    {
      QPainterPath dark;
      for (int i = 0; i < qrSize; ++i) {
        for (int j = 0; j < qrSize; ++j) {
          // Modules are stored row by row. The extra 0.01 makes neighbours overlap, so that
          // simplified() merges them without hairline gaps.
          if (qrModules[i * qrSize + j] == 1)
            dark.addRect(QRectF(kQrLeft + (j + 4) * s, qrTop + (i + 4) * s, s + 0.01, s + 0.01));
        }
      }
      painter.save();
      painter.setRenderHint(QPainter::Antialiasing, false);
      painter.fillPath(dark.simplified(), colors.ink);
      painter.restore();
    }
    const QPointF qrCentre(kQrLeft + kQrSide / 2, qrTop + kQrSide / 2);
    // The white badge covers 9 by 9 modules and the logo 7 by 7, leaving a one-module rim. What it
    // hides must be recovered through the symbol's error correction.
    fillRounded(painter, QRectF(qrCentre.x() - 4.5 * s, qrCentre.y() - 4.5 * s, 9 * s, 9 * s), 3, colors.white);
    drawImageClipped(painter, logo, QRectF(qrCentre.x() - 3.5 * s, qrCentre.y() - 3.5 * s, 7 * s, 7 * s), 3);

    BlockStyle hint = style(fonts.system, 7.5, colors.ink);
    hint.alignment = Qt::AlignRight;
    drawBlock(painter, text(field::qrHint), hint, 390, 148, boxTop + 140);

    // Kit id and creation date.
    const double labelsTop = boxTop + boxHeight + 22;
    const double kitLabelHeight =
        drawBlock(painter, text(field::kitLabel), style(fonts.system, 8.5, colors.mid), kLeft, 240, labelsTop);
    const double createdLabelHeight =
        drawBlock(painter, text(field::createdLabel), style(fonts.system, 8.5, colors.mid), 311, 240, labelsTop);
    const double labelsHeight = std::max(kitLabelHeight, createdLabelHeight);
    // Both values start under the taller of the two labels, so they share one top line.
    const double valuesTop = labelsTop + labelsHeight + 3;
    const double valuesHeight = std::max(
        drawBlock(painter, text(field::kitId), style(fonts.fixed, 11, colors.dark), kLeft, 240, valuesTop),
        drawBlock(painter, text(field::createdAt), style(fonts.system, 10.5, colors.dark), 311, 240, valuesTop));
    // Tall values push the instructions down rather than run into them.
    double sectionTop = valuesTop + std::max(43.0, valuesHeight + 3);

    // Sections, never split: one that does not fit starts a new page.
    const auto section = [&](const QString& heading, const QString& body) {
      TextBlock head(heading, style(fonts.system, 11, colors.ink, true), kColumn, painter.device());
      // Hides the outer text lambda from here to the end of this lambda.
      TextBlock text(body, style(fonts.system, 10.5, colors.dark), kColumn, painter.device());
      const double a = head.height();
      const double b = text.height();
      // A heading of 18 and a body of 100 need 18 + 7 + 100 + 18 = 143 points, so they stay on the
      // page while their top is at most 589.
      if (sectionTop + a + 7 + b + 18 > kSectionLimit) {
        // The footer of the page being left must be painted before newPage(), after which the
        // painter draws on the next one.
        drawKitFooter(painter, false, fields, colors, fonts);
        writer.newPage();
        drawKitHeader(painter, logo, fields, colors, fonts);
        sectionTop = kSectionTop;
      }
      head.draw(painter, kLeft, sectionTop);
      text.draw(painter, kLeft, sectionTop + a + 7);
      sectionTop += a + 7 + b + 18;
    };
    section(text(field::instructionsTitle), text(field::instructions));
    section(text(field::warningTitle), text(field::warning));

    drawKitFooter(painter, true, fields, colors, fonts);
    // Ending the painter writes the rest of the PDF, so raw is complete only from here on.
    if (!painter.end()) return std::nullopt;
  }
  // Runs after the block, when painter, writer and buffer no longer hold raw.
  result = withAuthor(raw, "Orlimar");
  wipeRaw(raw);
  return result;
}

}  // namespace orlimar
