#include "gallery/gallery_level_testkit.h"
#include "gallery/gallery_tiles.h"
#include "shell/kit/theme.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdlib>

namespace orlimar {
namespace {

VaultItem named(const QString& name, bool folder = false) {
  VaultItem item;
  item.id = QStringLiteral("id-") + name;
  item.name = name;
  item.isFolder = folder;
  item.size = 2048;
  return item;
}

TEST(GalleryTiles, FormatsAndGlyphsFollowTheLowerCasedExtension) {
  struct Row {
    const char* name;
    QRgb color;
    FileGlyph glyph;
  };
  const QRgb steel = P::steel().rgba();
  const Row rows[] = {
      {"notes", steel, FileGlyph::document},  // no extension: steel card reading FILE
      {"Report.PDF", steel, FileGlyph::richTextDocument},
      {"backup.tar.GZ", 0xFFE0A64B, FileGlyph::storageBox},
      {"data.xz", 0xFFE0A64B, FileGlyph::document},
      {"letter.docx", 0xFF4C86E0, FileGlyph::textDocument},
      {"sheet.Numbers", 0xFF35B36B, FileGlyph::table},
      {"talk.key", 0xFFE06C4C, FileGlyph::document},
      {"song.flac", 0xFF9B7BE0, FileGlyph::document},
      {"main.cpp", 0xFF5B9BB0, FileGlyph::document},
      {"readme.txt", steel, FileGlyph::textDocument},
      {"Bank.PVSECRET", steel, FileGlyph::key},
  };
  for (const Row& row : rows) {
    const QString name = QString::fromUtf8(row.name);
    const QString e = name.contains(u'.') ? name.section(u'.', -1).toLower() : QString();
    EXPECT_EQ(formatColor(e).rgba(), row.color) << row.name;
    EXPECT_EQ(fileGlyphFor(name), row.glyph) << row.name;
  }
}

TEST(GalleryTiles, DisplayNamesDurationsAndMetrics) {
  EXPECT_EQ(displayName(named(QStringLiteral("Bank.PVSECRET"))), QStringLiteral("Bank"));
  EXPECT_EQ(displayName(named(QStringLiteral("x.pvsecret"), true)), QStringLiteral("x.pvsecret"));
  EXPECT_EQ(durationText(65'000), QStringLiteral("01:05"));
  EXPECT_EQ(durationText(3'723'000), QStringLiteral("1:02:03"));

  setFontScale(1.0);
  const TileMetrics wide = TileMetrics::forCell(300, false, false);
  EXPECT_DOUBLE_EQ(wide.inset, 7);
  EXPECT_DOUBLE_EQ(wide.radius, 16);
  EXPECT_DOUBLE_EQ(wide.titleSize, 14);
  EXPECT_DOUBLE_EQ(wide.metaSize, 11);
  EXPECT_DOUBLE_EQ(wide.footerHeight, (14 + 11) * 1.3 + 18);
  const TileMetrics narrow = TileMetrics::forCell(100, false, false);
  EXPECT_DOUBLE_EQ(narrow.inset, 3.5);
  EXPECT_DOUBLE_EQ(narrow.radius, 10);
  EXPECT_DOUBLE_EQ(narrow.titleSize, 11);
  EXPECT_DOUBLE_EQ(narrow.metaSize, 9);
  EXPECT_DOUBLE_EQ(TileMetrics::forCell(100, true, false).inset, 0);
  EXPECT_DOUBLE_EQ(TileMetrics::forCell(100, true, true).footerHeight, 0);
}

TEST(GalleryTiles, MiddleEllipsisKeepsBothEndsAndWholeClusters) {
  const QFontMetricsF metrics(baseFont(14));
  const QString name = QStringLiteral("holiday-2024-final-version-of-the-slides.pdf");
  EXPECT_EQ(middleElided(name, metrics, 1e4), name);

  const double width = metrics.horizontalAdvance(name) / 2;
  const QString shown = middleElided(name, metrics, width);
  ASSERT_NE(shown, name);
  EXPECT_LE(metrics.horizontalAdvance(shown), width);
  const qsizetype cut = shown.indexOf(QChar(0x2026));
  ASSERT_GT(cut, 0);
  const QString head = shown.left(cut);
  const QString tail = shown.mid(cut + 1);
  EXPECT_EQ(head.size(), tail.size());
  EXPECT_TRUE(name.startsWith(head) && name.endsWith(tail));

  // Too narrow for one cluster a side, or a single cluster: the whole text
  // (the painter cuts its end).
  EXPECT_EQ(middleElided(name, metrics, 1), name);
  const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");
  EXPECT_EQ(middleElided(family, metrics, 2), family);
  // Emoji pairs are never split between surrogates.
  const QString emoji = QString::fromUtf8("\U0001F600\U0001F601\U0001F602\U0001F603\U0001F604\U0001F605\U0001F606");
  const QString cutEmoji = middleElided(emoji, metrics, metrics.horizontalAdvance(emoji) * 0.7);
  for (qsizetype i = 0; i < cutEmoji.size(); ++i)
    if (cutEmoji[i].isHighSurrogate()) EXPECT_TRUE(i + 1 < cutEmoji.size() && cutEmoji[i + 1].isLowSurrogate());
}

// Paints one cell and returns the picture.
QImage painted(const TileFacts& facts, double side, bool dense) {
  const int extent = int(side);
  QImage image(extent, extent, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  paintGridTile(painter, QRectF(0, 0, side, side), facts, dense);
  return image;
}

TEST(GalleryTiles, CellsPaintTheirThumbnailPlaceholderOrCard) {
  // A media cell without thumbnail shows its colour, with one its picture.
  const VaultItem photo = named(QStringLiteral("a.jpg"));
  TileFacts facts;
  facts.item = &photo;
  facts.media = true;
  facts.placeholder = QColor(0xFF336699);
  for (const bool dense : {false, true}) EXPECT_EQ(painted(facts, 120, dense).pixel(10, 10), 0xFF336699u) << dense;
  QImage thumb(64, 48, QImage::Format_RGB32);
  thumb.fill(QColor(0xFF10C020));
  facts.thumb = thumb;
  EXPECT_EQ(painted(facts, 120, false).pixel(60, 20), 0xFF10C020u);

  // A document without thumbnail shows the card of its format: the badge
  // carries the format colour below the card's middle.
  const VaultItem sheet = named(QStringLiteral("q3.xlsx"));
  TileFacts doc;
  doc.item = &sheet;
  const QImage card = painted(doc, 300, false);
  const TileMetrics m = TileMetrics::forCell(300, false, false);
  const double bodyHeight = 300 - 2 * m.inset - m.footerHeight;
  const QPoint badge(150 - 30, int(m.inset + bodyHeight / 2 + bodyHeight * 0.88 * 0.26));
  EXPECT_EQ(card.pixel(badge), 0xFF35B36Bu);
}

TEST(GalleryTiles, IntegrityFindingsBadgeTheTileExceptWhenDense) {
  const VaultItem photo = named(QStringLiteral("a.jpg"));
  const VaultItem sheet = named(QStringLiteral("q3.xlsx"));
  for (const VaultItem* item : {&photo, &sheet}) {
    SCOPED_TRACE(item->name.toStdString());
    TileFacts facts;
    facts.item = item;
    facts.media = item == &photo;
    facts.placeholder = QColor(0xFF203040);
    EXPECT_EQ(testing::integrityBadgePixels(painted(facts, 200, false)), 0);
    facts.integrity = false;
    const QImage damaged = painted(facts, 200, false);
    EXPECT_GT(testing::integrityBadgePixels(damaged), 60);
    EXPECT_EQ(testing::integrityBadgePixels(painted(facts, 200, true)), 0);  // dense tiles carry no badge
    facts.integrity = true;
    const QImage missing = painted(facts, 200, false);
    EXPECT_GT(testing::integrityBadgePixels(missing), 60);
    EXPECT_NE(missing, damaged);  // "?" and "!"
  }
}

// A smooth gradient photo: scaling it smooth or cheaply gives other pixels.
QImage gradientPhoto(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, (x + y) * 255 / (width + height)));
  return image;
}

int largestChannelGap(const QImage& a, const QImage& b) {
  int gap = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      gap =
          std::max({gap, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
    }
  return gap;
}

// Kept copies draw what smooth scaling draws, at whole pixels; a copy is made
// once and reused; a cheap frame makes none but uses a kept one; a painter
// that scales draws directly; the least recently drawn copy goes first.
TEST(GalleryTiles, CoverCopiesDrawWhatSmoothScalingDrawsAndAreReused) {
  const QImage photo = gradientPhoto(256, 192);
  const QRectF box(6.4, 3.6, 120, 120);
  const auto paintImage = [&](const QImage& image, CoverCopies* copies, bool smooth, double scale = 1) {
    QImage out(140, 140, QImage::Format_RGB32);
    out.fill(Qt::black);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
    p.scale(scale, scale);
    paintCoverImage(p, box, image, Qt::AlignCenter, copies);
    return out;
  };
  const auto paint = [&](CoverCopies* copies, bool smooth, double scale = 1) {
    return paintImage(photo, copies, smooth, scale);
  };
  const QImage direct = paint(nullptr, true);
  CoverCopies copies(8 << 20);
  const QImage copied = paint(&copies, true);
  EXPECT_EQ(copies.count(), 1);
  EXPECT_EQ(copies.bytes(), 120 * 120 * 4);
  // Pixels shift by less than half a pixel to whole ones: inside the box
  // the picture is the same within the gradient's step.
  EXPECT_LE(largestChannelGap(direct.copy(10, 8, 110, 110), copied.copy(10, 8, 110, 110)), 12);
  EXPECT_EQ(copied.pixel(5, 60), qRgb(0, 0, 0)) << "the copy starts at the box's rounded edge";
  EXPECT_NE(copied.pixel(6, 60), qRgb(0, 0, 0));
  EXPECT_NE(copied.pixel(125, 60), qRgb(0, 0, 0));
  EXPECT_EQ(copied.pixel(126, 60), qRgb(0, 0, 0));
  EXPECT_EQ(paint(&copies, true), copied) << "drawn again from the same copy";
  EXPECT_EQ(paint(&copies, false), copied) << "a cheap frame uses the kept copy";
  EXPECT_EQ(copies.count(), 1);

  CoverCopies none(8 << 20);
  EXPECT_EQ(paint(&none, false), paint(nullptr, false)) << "a cheap frame without a copy draws directly";
  EXPECT_EQ(paint(&none, true, 0.5), paint(nullptr, true, 0.5)) << "a scaling painter draws directly";
  EXPECT_EQ(none.count(), 0);

  // Room for two copies of 120 x 120: the third drawn pushes out the one
  // drawn least recently.
  CoverCopies two(2 * 120 * 120 * 4);
  const QImage other = gradientPhoto(200, 200), third = gradientPhoto(100, 300);
  for (const QImage* image : {&photo, &other, &photo, &third}) paintImage(*image, &two, true);
  EXPECT_EQ(two.count(), 2);
  EXPECT_EQ(two.bytes(), 2 * 120 * 120 * 4);
  EXPECT_EQ(paintImage(photo, &two, false), copied) << "drawn again lately, the photo kept its copy";
  EXPECT_EQ(paintImage(other, &two, false), paintImage(other, nullptr, false)) << "the least recent copy went";
  two.clear();
  EXPECT_EQ(two.count(), 0);
  EXPECT_EQ(two.bytes(), 0);
}

// A selected tile over a photo of every hue, of white, of black and of the
// accent itself (through JPEG, as photos come): along the whole edge the
// selection stands out from the picture by at least 3:1 somewhere across the
// ring.
TEST(GalleryTiles, TheSelectionStandsOutOnAnyPicture) {
  constexpr int kSide = 240;
  for (const QRgb accent : {P::kDefaultAccent, 0xFF2FB5C4u, 0xFFFFFFFFu}) {
    P::setAccent(QColor::fromRgba(accent));
    QImage picture(kSide, kSide, QImage::Format_RGB32);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        QColor c;
        if (x < 24)
          c = P::brass();  // the accent along the left
        else if (y < 24)
          c = Qt::white;  // white along the top
        else if (x >= kSide - 24)
          c = Qt::black;  // black along the right
        else
          c = QColor::fromHsv((x * 360 / kSide) % 360, 90 + y % 166, 120 + (x * y) % 136);
        picture.setPixelColor(x, y, c);
      }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPG", 90);
    const QImage photo = QImage::fromData(jpeg).convertToFormat(QImage::Format_RGB32);
    const VaultItem item = named(QStringLiteral("holiday.jpg"));
    TileFacts facts;
    facts.item = &item;
    facts.media = true;
    facts.thumb = photo;
    const QRectF cell(0, 0, kSide, kSide);
    const auto paint = [&](bool selected) {
      QImage out(kSide, kSide, QImage::Format_RGB32);
      out.fill(P::ink());
      QPainter p(&out);
      TileMarks marks;
      marks.selected = selected;
      paintGridTile(p, cell, facts, false);
      paintSelectionMarks(p, cell, marks);
      return out;
    };
    const QImage plain = paint(false);
    const QImage marked = paint(true);
    const auto contrastAt = [&](int x, int y) {
      return contrastRatio(relativeLuminance(plain.pixelColor(x, y)), relativeLuminance(marked.pixelColor(x, y)));
    };
    // Across the ring (8 px deep) at every 4th pixel along each straight side.
    for (int along = 20; along < kSide - 20; along += 4) {
      double left = 1, top = 1, right = 1, bottom = 1;
      for (int d = 0; d < 8; ++d) {
        left = std::max(left, contrastAt(d, along));
        top = std::max(top, contrastAt(along, d));
        right = std::max(right, contrastAt(kSide - 1 - d, along));
        bottom = std::max(bottom, contrastAt(along, kSide - 1 - d));
      }
      EXPECT_GE(left, 3.0) << "left " << along << " accent " << std::hex << accent;
      EXPECT_GE(top, 3.0) << "top " << along << " accent " << std::hex << accent;
      EXPECT_GE(right, 3.0) << "right " << along << " accent " << std::hex << accent;
      EXPECT_GE(bottom, 3.0) << "bottom " << along << " accent " << std::hex << accent;
    }
  }
  P::setAccent(QColor::fromRgba(P::kDefaultAccent));
}

}  // namespace
}  // namespace orlimar
