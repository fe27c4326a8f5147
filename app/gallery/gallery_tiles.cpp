/*
 * Paints the cells of a file grid: the picture, card or icon of an item, its footer texts and
 * small badges, and the selection and focus marks. paintGridTile is the way in for a cell: it
 * derives a TileMetrics from the cell width, then takes the dense, the media or the card path.
 * Thumbnails end in paintCoverImage, which lets CoverCopies draw a copy already scaled to device
 * pixels and scales the image itself when that declines. Several of the small helpers leave pen,
 * brush and font changed, so paintGridTile brackets them with save and restore. The selection
 * functions and BodyFocusRing are separate steps, with paintSelectionBehind meant to go beneath
 * the content and the others on top of it.
 */
#include "gallery/gallery_tiles.h"

#include "gallery/gallery_filters.h"
#include "settings_actions/integrity.h"
#include "shell/kit/human_format.h"
#include "shell/kit/kit_paint.h"
#include "shell/kit/theme.h"
#include "vault/media_kinds.h"

#include <QAbstractScrollArea>
#include <QFocusEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

bool dark() { return P::brightness() == Brightness::dark; }

bool isPasswordName(const QString& name) { return name.endsWith(QLatin1String(".pvsecret"), Qt::CaseInsensitive); }

QColor cardFill() { return dark() ? QColor(0xFF161A23) : QColor(Qt::white); }
QColor neutralFill() { return dark() ? QColor(0xFF20262F) : QColor(0xFFEBEDF1); }

// The comparison is case-sensitive, so the extension tables below match lower-case text only.
bool oneOf(const QString& value, std::initializer_list<const char*> options) {
  return std::any_of(options.begin(), options.end(), [&](const char* o) { return value == QLatin1String(o); });
}

// A box of side `side` centred in area, no larger than the fractions allow.
QRectF fitted(const QRectF& area, double aspect, double widthShare, double heightShare) {
  // Both limits are expressed as widths, the height limit by way of the aspect, and the smaller
  // one wins. A box of 200 by 150 with aspect 84/108 and shares 0.43 and 0.88 gives min(86, 102.7)
  // = 86 wide and about 110.6 high.
  const double w = std::min(area.width() * widthShare, area.height() * heightShare * aspect);
  const double h = w / aspect;
  return QRectF(area.center().x() - w / 2, area.center().y() - h / 2, w, h);
}

// A storage box: a lid over a body with a handle slot.
void paintBox(QPainter& p, const QRectF& r, const QColor& c) {
  // The shape is laid out on a grid of 24 units taken from the width alone, so r should be square
  // or the box will not be centred in it.
  const double u = r.width() / 24;
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(QRectF(r.left() + 3 * u, r.top() + 4 * u, 18 * u, 4 * u), u, u);
  QPainterPath body;
  body.addRoundedRect(QRectF(r.left() + 4 * u, r.top() + 9 * u, 16 * u, 11 * u), u, u);
  QPainterPath slot;
  slot.addRoundedRect(QRectF(r.left() + 9 * u, r.top() + 11 * u, 6 * u, 2 * u), u, u);
  // The slot is cut out of the body instead of being painted over it, so whatever lies behind the
  // icon shows through.
  p.drawPath(body.subtracted(slot));
}

// A filled table: a header band and a grid of cells.
void paintTable(QPainter& p, const QRectF& r, const QColor& c) {
  const double u = r.width() / 24;
  const QRectF outer(r.left() + 3 * u, r.top() + 4 * u, 18 * u, 16 * u);
  QPainterPath path;
  path.addRoundedRect(outer, 1.5 * u, 1.5 * u);
  // In units the outer frame is 18 by 16, which makes a cell 7 wide and 4.5 high. Columns start at
  // 1 and 10, rows at 5 and 10.5, leaving a frame of 1 on the sides and bottom, 2 between columns,
  // 1 between rows and 5 for the header.
  const double cw = (outer.width() - 4 * u) / 2;
  const double ch = (outer.height() - 7 * u) / 2;
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 2; ++col) {
      QPainterPath cell;
      cell.addRect(QRectF(outer.left() + u + col * (cw + 2 * u), outer.top() + 5 * u + row * (ch + u), cw, ch));
      path = path.subtracted(cell);
    }
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(path);
}

// The box and the table go straight to their painters, without building a VaultGlyph around them.
// Other kinds go through fileGlyph, which wraps the same two painters for callers that need a
// glyph object.
void paintGlyphKind(QPainter& p, const QRectF& r, FileGlyph kind, const QColor& c) {
  switch (kind) {
    case FileGlyph::storageBox:
      paintBox(p, r, c);
      return;
    case FileGlyph::table:
      paintTable(p, r, c);
      return;
    default:
      fileGlyph(kind).paint(p, r, c);
  }
}

QRectF centredSquare(const QRectF& area, double side) {
  return QRectF(area.center().x() - side / 2, area.center().y() - side / 2, side, side);
}

// The footer texts of a tile.
void paintMetadata(QPainter& p, const QRectF& line, const TileFacts& facts, const TileMetrics& m) {
  const VaultItem& item = *facts.item;
  const bool media = facts.media;
  QFont font = monoFont(media ? 10 : m.metaSize);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.2);
  p.setFont(font);
  const QFontMetricsF metrics(font);
  const QString size = humanSize(item.size, true);
  QString duration;
  if (media && facts.durationMs && isVideoFileName(item.name)) duration = durationText(*facts.durationMs);
  // The duration is reserved first, with a gap of 6, and the size is elided into what remains. On
  // a narrow tile the size is therefore shortened before the duration is.
  const double durationWidth = duration.isEmpty() ? 0 : metrics.horizontalAdvance(duration) + 6;
  const QRectF sizeBox(line.left(), line.top(), std::max(0.0, line.width() - durationWidth), line.height());
  const QString shown = metrics.elidedText(size, Qt::ElideRight, sizeBox.width());
  const auto draw = [&](const QRectF& box, const QString& text, Qt::Alignment align) {
    // Media text lies on a picture of unknown brightness, so it is drawn twice: a translucent
    // black copy one unit lower, then the light text over it. Card footers have a known background
    // and need one pass.
    if (media) {
      p.setPen(QColor(0, 0, 0, 0x66));
      p.drawText(box.translated(0, 1), align | Qt::AlignVCenter, text);
      p.setPen(QColor(0xFFF7F8FA));
    } else {
      p.setPen(dark() ? QColor(0xFFB0B8C7) : QColor(0xFF4E5868));
    }
    p.drawText(box, align | Qt::AlignVCenter, text);
  };
  draw(sizeBox, shown, Qt::AlignLeft);
  if (!duration.isEmpty()) draw(line, duration, Qt::AlignRight);
}

// The small live-photo mark: concentric rings on a dark disc.
void paintLiveBadge(QPainter& p, const QRectF& cell) {
  const double side = 20;
  const QRectF badge(cell.right() - 6 - side, cell.top() + 6, side, side);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 0x73));
  p.drawEllipse(badge);
  const QPointF c = badge.center();
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(Qt::white, 1.2));
  p.drawEllipse(c, 6.5, 6.5);
  p.drawEllipse(c, 4, 4);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(c, 1.6, 1.6);
}

}  // namespace

// right and bottom are the outer edges of the disc, which is 11 + 2 * 3 = 17 across, so callers
// position it by its lower right corner.
void paintIntegrityBadge(QPainter& p, double right, double bottom, bool missing) {
  // A white glyph of 11 inside a margin of 3.
  constexpr double kGlyph = 11;
  constexpr double kSide = kGlyph + 2 * 3;
  const QRectF disc(right - kSide, bottom - kSide, kSide, kSide);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  QColor fill(0xFFCB3A3A);
  fill.setAlphaF(0.92);
  p.setBrush(fill);
  p.drawEllipse(disc);
  p.setPen(Qt::white);
  QFont font = baseFont(kGlyph, 800);
  // The pixel size replaces the one chosen by baseFont, which keeps the mark inside a disc whose
  // size is fixed as well.
  font.setPixelSize(int(kGlyph));
  p.setFont(font);
  p.drawText(disc, Qt::AlignCenter, missing ? QStringLiteral("?") : QStringLiteral("!"));
  p.restore();
}

// An empty result means the id has no entry. A contained false is still a finding, so callers must
// test whether a value is present before they look at the value.
std::optional<bool> integrityFinding(const QString& id) {
  const QHash<QString, bool>& issues = integrityIssues().value();
  const auto found = issues.constFind(id);
  if (found == issues.constEnd()) return std::nullopt;
  return found.value();
}

namespace {

// Fills the body by falling through from the best picture to the plainest. Media show the
// thumbnail or a flat placeholder; other files show the thumbnail, then the key icon for password
// names, then a format card.
void paintTileBody(QPainter& p, const QRectF& body, const TileFacts& facts, const TileMetrics& m) {
  const VaultItem& item = *facts.item;
  const QString name = item.name;
  if (facts.media) {
    if (facts.thumb && !facts.thumb->isNull())
      paintCoverImage(p, body, *facts.thumb, Qt::AlignCenter, facts.copies);
    else
      paintPlaceholder(p, body, facts.placeholder);
    if (isVideoFileName(name)) paintPlayGlyph(p, body, m.glyphSize);
    return;
  }
  if (facts.thumb && !facts.thumb->isNull()) {
    // Thumbnails of non-media files are cropped from the bottom, so the top of the page stays
    // visible, while media are cropped evenly around the centre.
    paintCoverImage(p, body, *facts.thumb, Qt::AlignTop | Qt::AlignHCenter, facts.copies);
    return;
  }
  if (isPasswordName(name)) {
    p.fillRect(body, cardFill());
    paintGlyphKind(p, centredSquare(body, m.glyphSize), FileGlyph::key, P::brass());
    return;
  }
  paintFormatCard(p, body, name);
}

// The version for small cells, without title, footer or badges. It tells media from other files by
// name instead of by facts.media, and the folder test comes first so that a folder whose name ends
// like a picture is still drawn as a folder.
void paintDense(QPainter& p, const QRectF& cell, const TileFacts& facts, const TileMetrics& m) {
  const VaultItem& item = *facts.item;
  const QString name = item.name;
  if (item.isFolder) {
    p.fillRect(cell, cardFill());
    glyphs::folder().paint(p, centredSquare(cell, m.glyphSize), dark() ? QColor(0xFF387FBF) : QColor(0xFF3484BE));
    return;
  }
  if (facts.thumb && !facts.thumb->isNull()) {
    paintCoverImage(p, cell, *facts.thumb, Qt::AlignCenter, facts.copies);
  } else if (isPasswordName(name)) {
    p.fillRect(cell, cardFill());
    paintGlyphKind(p, centredSquare(cell, m.glyphSize), FileGlyph::key, P::brass());
  } else if (!isImageFileName(name) && !isVideoFileName(name)) {
    paintFormatCard(p, cell, name);
  } else {
    paintPlaceholder(p, cell, facts.placeholder);
  }
  if (isVideoFileName(name)) paintPlayGlyph(p, cell, m.glyphSize);
}

}  // namespace

// Expects the bare extension in lower case, without a dot. The entry "key" here is a presentation
// format and has nothing to do with FileGlyph::key, which marks password files. Unlisted and empty
// extensions get the steel colour.
QColor formatColor(const QString& e) {
  if (oneOf(e, {"zip", "rar", "7z", "gz", "tar", "bz2", "xz"})) return QColor(0xFFE0A64B);
  if (oneOf(e, {"doc", "docx", "rtf", "odt", "pages"})) return QColor(0xFF4C86E0);
  if (oneOf(e, {"xls", "xlsx", "ods", "numbers"})) return QColor(0xFF35B36B);
  if (oneOf(e, {"ppt", "pptx", "key", "odp"})) return QColor(0xFFE06C4C);
  if (oneOf(e, {"mp3", "wav", "aac", "flac", "m4a", "ogg", "opus"})) return QColor(0xFF9B7BE0);
  if (oneOf(e, {"js", "ts", "py", "java", "kt", "c", "cpp", "h", "hpp", "go", "rs", "rb", "php", "sh", "html", "css",
                "sql", "swift", "cs"}))
    return QColor(0xFF5B9BB0);
  return P::steel();
}

// The order decides: the password suffix is tested on the whole name first, then the text file
// check, and the extension tables see only what those two let pass.
FileGlyph fileGlyphFor(const QString& name) {
  if (isPasswordName(name)) return FileGlyph::key;
  if (isTextFileName(name)) return FileGlyph::textDocument;
  const QString e = ext(name);
  if (e == QLatin1String("pdf")) return FileGlyph::richTextDocument;
  if (oneOf(e, {"zip", "rar", "7z", "gz", "tar"})) return FileGlyph::storageBox;
  if (oneOf(e, {"doc", "docx", "pages", "rtf"})) return FileGlyph::textDocument;
  if (oneOf(e, {"xls", "xlsx", "numbers"})) return FileGlyph::table;
  return FileGlyph::document;
}

// The three document kinds share one drawing, so they differ as values but not on screen.
VaultGlyph fileGlyph(FileGlyph kind) {
  switch (kind) {
    case FileGlyph::key:
      return glyphs::key();
    case FileGlyph::storageBox:
      return VaultGlyph([](QPainter& p, const QRectF& r, const QColor& c) { paintBox(p, r, c); });
    case FileGlyph::table:
      return VaultGlyph([](QPainter& p, const QRectF& r, const QColor& c) { paintTable(p, r, c); });
    case FileGlyph::textDocument:
    case FileGlyph::richTextDocument:
    case FileGlyph::document:
      break;
  }
  return glyphs::document();
}

QString displayName(const VaultItem& item) {
  const QString name = item.name;
  // Nine is the length of ".pvsecret". Folders keep the suffix, since for them it is just part of
  // the name.
  if (!item.isFolder && isPasswordName(name)) return displayedName(name.left(name.size() - 9));
  return displayedName(name);
}

// Drops fractions of a second and treats negative input as zero. 3,725,000 ms is 3725 s, so h = 1,
// m = 62 % 60 = 2, s = 5, giving "1:02:05"; 65,000 ms gives "01:05". The hour is not padded and is
// left out when zero.
QString durationText(qint64 milliseconds) {
  const qint64 seconds = std::max<qint64>(0, milliseconds) / 1000;
  const qint64 h = seconds / 3600;
  const qint64 m = seconds / 60 % 60;
  const qint64 s = seconds % 60;
  const auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
  if (h > 0) return QStringLiteral("%1:%2:%3").arg(h).arg(two(m), two(s));
  return QStringLiteral("%1:%2").arg(two(m), two(s));
}

// Sizes grow with the cell width c between fixed limits. For a card with c = 120 the inset is 4.2,
// the title 11 (raised from 9), the meta text 9 (raised from 6.96), the radius 12 and the glyph
// 50.4.
TileMetrics TileMetrics::forCell(double c, bool media, bool dense) {
  TileMetrics m;
  m.inset = media ? 0 : std::clamp(c * 0.035, 2.0, 7.0);
  m.titleSize = std::clamp(c * 0.075, 11.0, 14.0);
  m.metaSize = std::clamp(c * 0.058, 9.0, 11.0);
  // Two text lines at 1.3 times their size, plus 18 of space: paintGridTile puts 6 above the text
  // and leaves 12 below it. With sizes 11 and 9 and a font scale of 1 this is 26 + 18 = 44. The
  // factors must match the line heights used there.
  m.footerHeight = dense ? 0 : (m.titleSize + m.metaSize) * 1.3 * fontScale() + 18;
  m.radius = std::clamp(c * 0.1, 10.0, 16.0);
  m.glyphSize = std::clamp(c * 0.42, 6.0, 52.0);
  return m;
}

// Keeps the same number of grapheme clusters at both ends, so an accented letter or a joined emoji
// is not split, and searches for the largest number that fits. If not even one cluster per side
// fits, or there are fewer than two, the full text comes back wider than asked, and the caller has
// to deal with it.
QString middleElided(const QString& text, const QFontMetricsF& metrics, double width) {
  if (metrics.horizontalAdvance(text) <= width) return text;
  std::vector<qsizetype> bounds;  // start of every grapheme cluster, then the end
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  for (qsizetype at = 0; at >= 0 && at < text.size(); at = finder.toNextBoundary()) bounds.push_back(at);
  bounds.push_back(text.size());
  const qsizetype n = qsizetype(bounds.size()) - 1;
  if (n < 2) return text;
  const auto candidate = [&](qsizetype k) { return text.left(bounds[k]) + QChar(0x2026) + text.mid(bounds[n - k]); };
  qsizetype lo = 0;
  qsizetype hi = n / 2;
  while (hi >= lo + 1) {
    // Rounding up makes the search end: with hi = lo + 1, rounding down would give mid = lo and
    // repeat for ever. For "holiday.jpeg" with 12 clusters the first try is 3, "hol…peg"; if that
    // fits, the next is (3 + 6 + 1) / 2 = 5, "holid….jpeg".
    const qsizetype mid = (lo + hi + 1) / 2;
    if (metrics.horizontalAdvance(candidate(mid)) > width)
      hi = mid - 1;
    else
      lo = mid;
  }
  return lo == 0 ? text : candidate(lo);
}

// Measures with the painter's current font, so set that first. The second elision at the right end
// catches the text that middleElided returns unshortened when the box is too narrow.
void paintMiddleElided(QPainter& painter, const QRectF& box, const QString& text, Qt::Alignment alignment) {
  const QFontMetricsF metrics(painter.font());
  const QString shown = metrics.elidedText(middleElided(text, metrics, box.width()), Qt::ElideRight, box.width());
  painter.drawText(box, int(alignment) | Qt::TextSingleLine, shown);
}

void paintFolderIcon(QPainter& p, const QRectF& sq) {
  const bool isDark = dark();
  const QColor frontBottom(isDark ? 0xFF387FBF : 0xFF3484BE);
  const QColor back(isDark ? 0xFF286399 : 0xFF2976B1);
  const QColor frontTop(isDark ? 0xFF56A9E3 : 0xFF69BFEA);
  const double sx = sq.width() / 100;
  const double sy = sq.height() / 100;
  // The outline is given in hundredths of sq, scaled separately in each direction. The back with
  // its tab spans 15 to 85 in height and the front panel starts at 28, so a strip of the darker
  // back stays visible above it.
  const auto at = [&](double x, double y) { return QPointF(sq.left() + x * sx, sq.top() + y * sy); };
  QPainterPath b;
  b.moveTo(at(4, 22));
  b.quadTo(at(4, 15), at(11, 15));
  b.lineTo(at(31, 15));
  b.quadTo(at(36, 15), at(39, 19));
  b.lineTo(at(43, 23));
  b.lineTo(at(89, 23));
  b.quadTo(at(96, 23), at(96, 30));
  b.lineTo(at(96, 77));
  b.quadTo(at(96, 85), at(88, 85));
  b.lineTo(at(12, 85));
  b.quadTo(at(4, 85), at(4, 77));
  b.closeSubpath();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(back);
  p.drawPath(b);
  const QRectF front(at(4, 28), at(96, 85));
  QLinearGradient g(front.topLeft(), front.bottomLeft());
  g.setColorAt(0, frontTop);
  g.setColorAt(1, frontBottom);
  p.setBrush(g);
  p.drawRoundedRect(front, 7 * sx, 7 * sy);
  p.restore();
}

void paintDocCard(QPainter& p, const QRectF& card, const QColor& color) {
  const double w = card.width();
  const double h = card.height();
  // Side of the folded corner. The page outline cuts this corner off, and the tinted triangle
  // further down fills the part of the page that appears folded over.
  const double f = 0.3 * w;
  const auto at = [&](double x, double y) { return card.topLeft() + QPointF(x, y); };
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath page;
  page.moveTo(at(0, 0));
  page.lineTo(at(w - f, 0));
  page.lineTo(at(w, f));
  page.lineTo(at(w, h));
  page.lineTo(at(0, h));
  page.closeSubpath();
  p.setPen(Qt::NoPen);
  for (int i = 3; i >= 1; --i) {  // a soft shadow below the page
    // The layers go from the farthest and faintest to the nearest and darkest, with alpha 15, 20
    // and 30, and add up where they overlap.
    p.setBrush(QColor(0, 0, 0, 0x3D / (i + 1)));
    p.drawPath(page.translated(0, i * 1.2));
  }
  p.setBrush(dark() ? QColor(0xFFE9EBF0) : QColor(0xFFFCFCFA));
  p.drawPath(page);
  QColor fold = color;
  fold.setAlphaF(0.5);
  QPainterPath triangle;
  triangle.moveTo(at(w - f, 0));
  triangle.lineTo(at(w - f, f));
  triangle.lineTo(at(w, f));
  triangle.closeSubpath();
  p.setBrush(fold);
  p.drawPath(triangle);
  QColor line(0xFF8A93A6);
  line.setAlphaF(0.28);
  p.setPen(QPen(line, std::max(1.0, 0.022 * w), Qt::SolidLine, Qt::RoundCap));
  p.drawLine(at(0.19 * w, 0.30 * h), at(0.68 * w, 0.30 * h));
  p.drawLine(at(0.19 * w, 0.41 * h), at(0.58 * w, 0.41 * h));
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawRoundedRect(QRectF(at(0.1 * w, 0.64 * h), QSizeF(0.8 * w, 0.25 * h)), 0.09 * w, 0.09 * w);
  p.restore();
}

void paintFormatCard(QPainter& p, const QRectF& box, const QString& name) {
  const QString e = ext(name);
  const QColor color = formatColor(e);
  QColor from = neutralFill();
  from.setAlphaF(0.62);
  QColor to = color;
  to.setAlphaF(dark() ? 0.10 : 0.06);
  QLinearGradient g(box.topLeft(), box.bottomRight());
  g.setColorAt(0, from);
  g.setColorAt(1, to);
  p.fillRect(box, g);
  const QRectF card = fitted(box, 84.0 / 108.0, 0.43, 0.88);
  // The background is already filled here, so a tiny box still shows the tint of its format even
  // though the card is left out.
  if (card.width() < 4) return;
  paintDocCard(p, card, color);
  // The extension on the badge, shrunk to 70 % of the card's width and 20 % of its height.
  const QString label = e.isEmpty() ? QStringLiteral("FILE") : e.toUpper();
  QFont font = monoFont(15, 800);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
  const QFontMetricsF metrics(font);
  // The label is measured at full size and shrunk through the painter's transform, never enlarged.
  // The "FILE" fallback also keeps the measured width from being zero in this division.
  const double scale =
      std::min({1.0, 0.7 * card.width() / metrics.horizontalAdvance(label), 0.2 * card.height() / metrics.height()});
  if (scale * metrics.height() < 4) return;
  p.save();
  p.setFont(font);
  p.setPen(Qt::white);
  // The origin moves to the middle of the badge that paintDocCard draws: 0.64 + 0.25 / 2 = 0.765
  // of the height. Change both places together.
  p.translate(card.left() + card.width() / 2, card.top() + card.height() * 0.765);
  p.scale(scale, scale);
  // Centred on the new origin and twice as wide as the label, which leaves slack so that rounding
  // in the text measurement cannot crowd it.
  const QRectF textBox(-metrics.horizontalAdvance(label), -metrics.height() / 2, 2 * metrics.horizontalAdvance(label),
                       metrics.height());
  p.drawText(textBox, Qt::AlignCenter | Qt::TextSingleLine, label);
  p.restore();
}

void paintPlaceholder(QPainter& painter, const QRectF& box, const std::optional<QColor>& color) {
  painter.fillRect(box, color ? *color : neutralFill());
}

// Draws the image from a kept copy at exact device size, making the copy on first use. Returns
// false without having drawn when it cannot help, for example under scaling or rotation, for an
// empty target or when a copy would exceed the byte budget; the caller must then paint the image
// itself.
bool CoverCopies::draw(QPainter& painter, const QRectF& box, const QImage& image, const QRectF& source, int shape) {
  const QTransform world = painter.combinedTransform();
  if (image.isNull() || world.type() > QTransform::TxTranslate) return false;
  // The box in device pixels, its edges on whole pixels: the copy is drawn
  // there unscaled, which is a plain copy of its pixels.
  const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  const QRectF mapped = world.mapRect(box);
  // The edges are rounded, not the width, so boxes that share an edge also share a pixel boundary.
  // At ratio 1.5 a box from 10.3 to 110.3 maps to 15.45 and 165.45, giving left 15 and width 150.
  const int left = qRound(mapped.left() * ratio), top = qRound(mapped.top() * ratio);
  const QSize size(qRound(mapped.right() * ratio) - left, qRound(mapped.bottom() * ratio) - top);
  if (size.isEmpty()) return false;
  // The image's cacheKey changes when its pixels do, so an altered picture does not hit an old
  // copy. Old entries are not removed at that point; they leave through eviction or clear.
  const QString key = QStringLiteral("%1:%2x%3:%4:%5,%6,%7,%8")
                          .arg(image.cacheKey())
                          .arg(size.width())
                          .arg(size.height())
                          .arg(shape)
                          .arg(source.x(), 0, 'f', 1)
                          .arg(source.y(), 0, 'f', 1)
                          .arg(source.width(), 0, 'f', 1)
                          .arg(source.height(), 0, 'f', 1);
  const QImage* kept = copies_.find(key);
  if (kept) {
    copies_.touch(key);
  } else {
    // New copies are made only when the painter asks for smooth scaling, so a fast repaint does
    // not pay for one. A copy that exists already is used either way.
    if (!painter.testRenderHint(QPainter::SmoothPixmapTransform)) return false;
    // Tested before allocating, at 4 bytes a pixel and in 64 bits so the product cannot overflow
    // an int. It also ensures that the eviction loop below can make enough room for the copy.
    if (qint64(size.width()) * size.height() * 4 > maxBytes_) return false;
    QImage copy(size, image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (copy.isNull()) return false;
    const qint64 cost = copy.sizeInBytes();
    // A new QImage holds undefined pixels. Translucent pictures blend with what is there and need
    // a cleared start, while opaque ones overwrite it.
    if (copy.hasAlphaChannel()) copy.fill(Qt::transparent);
    {
      QPainter scaler(&copy);
      scaler.setRenderHint(QPainter::SmoothPixmapTransform);
      scaler.drawImage(QRectF(QPointF(0, 0), QSizeF(size)), image, source);
    }
    // Set after scaling, because the painter above works in whole device pixels; with the ratio
    // already set, its coordinates would be multiplied once more.
    copy.setDevicePixelRatio(ratio);
    while (!copies_.empty() && bytes_ + cost > maxBytes_) bytes_ -= copies_.take(copies_.oldestKey())->sizeInBytes();
    copies_.put(key, std::move(copy));
    bytes_ += cost;
    // The copy has been moved into the cache, so the pointer to draw from must be looked up again
    // after the insertion.
    kept = copies_.find(key);
  }
  // Converts the pixel position back to logical units and takes off the translation that the
  // painter will add again, so the copy lands exactly on left and top.
  painter.drawImage(QPointF(left / ratio - world.dx(), top / ratio - world.dy()), *kept);
  return true;
}

// The byte count has to be reset along with the entries, or later copies would be evicted against
// space that is no longer in use.
void CoverCopies::clear() {
  copies_.clear();
  bytes_ = 0;
}

// Fills the box completely and crops the excess, centred unless the alignment names the top or
// left. An image of 400 by 200 in a box of 100 by 100 gives scale max(0.25, 0.5) = 0.5 and a crop
// of 200 by 200 starting at x = 100. The image must not be null, since its size is a divisor.
void paintCoverImage(QPainter& painter, const QRectF& box, const QImage& image, Qt::Alignment alignment,
                     CoverCopies* copies) {
  const QSizeF size = image.size();
  const double scale = std::max(box.width() / size.width(), box.height() / size.height());
  const QSizeF crop(box.width() / scale, box.height() / scale);
  double x = (size.width() - crop.width()) / 2;
  double y = (size.height() - crop.height()) / 2;
  if (alignment & Qt::AlignTop) y = 0;
  if (alignment & Qt::AlignLeft) x = 0;
  const QRectF source(QPointF(x, y), crop);
  if (copies && copies->draw(painter, box, image, source, int(alignment))) return;
  painter.drawImage(box, image, source);
}

void paintPlayGlyph(QPainter& p, const QRectF& box, double size) {
  const QRectF r = centredSquare(box, size);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 0x40));
  p.drawEllipse(r.adjusted(size * 0.04, size * 0.04, -size * 0.04, -size * 0.04));
  // The ring's stroke is centred at 0.08 of the size, so while it is 0.08 wide its outer edge lies
  // at 0.04, flush with the dark disc. Below a size of 12.5 the stroke stays at 1.
  p.setPen(QPen(Qt::white, std::max(1.0, size * 0.08)));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(r.adjusted(size * 0.08, size * 0.08, -size * 0.08, -size * 0.08));
  QPainterPath triangle;
  triangle.moveTo(r.left() + size * 0.40, r.top() + size * 0.31);
  triangle.lineTo(r.left() + size * 0.71, r.top() + size * 0.5);
  triangle.lineTo(r.left() + size * 0.40, r.top() + size * 0.69);
  triangle.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawPath(triangle);
  p.restore();
}

void paintGridTile(QPainter& p, const QRectF& cell, const TileFacts& facts, bool dense) {
  const VaultItem& item = *facts.item;
  // A folder is never treated as media, whatever facts.media says, so it keeps the footer and the
  // inset of a card.
  const bool media = facts.media && !item.isFolder;
  const TileMetrics m = TileMetrics::forCell(cell.width(), media, dense);
  p.save();  // the caller's filtering holds: cheap while the grid zooms or jumps
  if (dense) {
    paintDense(p, cell, facts, m);
    p.restore();
    return;
  }
  const QRectF tile = cell.adjusted(m.inset, m.inset, -m.inset, -m.inset);
  if (media) {
    paintTileBody(p, tile, facts, m);
    if (item.livePartnerId) paintLiveBadge(p, tile);
    if (facts.integrity) paintIntegrityBadge(p, tile.right() - 6, tile.bottom() - 30, *facts.integrity);
    // Footer: a gradient with the size (and the duration of a video).
    QFont font = monoFont(10);
    // Measured with the same font that paintMetadata picks for media, so the line fits its text.
    // The band adds 20 above the line and 7 below it.
    const double lineHeight = QFontMetricsF(font).height() * 1.3;
    if (tile.width() >= 48) {
      const QRectF footer(tile.left(), tile.bottom() - lineHeight - 27, tile.width(), lineHeight + 27);
      QLinearGradient g(footer.bottomLeft(), footer.topLeft());
      // fromRgba keeps the alpha byte, which the QColor constructor taking an QRgb ignores.
      g.setColorAt(0, QColor::fromRgba(0xC70B0D12));
      g.setColorAt(1, Qt::transparent);
      p.fillRect(footer, g);
      paintMetadata(p, QRectF(footer.left() + 8, footer.top() + 20, footer.width() - 16, lineHeight), facts, m);
    }
    p.restore();
    return;
  }

  // Folders and other files: a rounded card with the body above the footer.
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(tile, m.radius, m.radius);
  if (!item.isFolder) {
    p.setPen(QPen(P::surfaceEdge(), 0.6));
    p.setBrush(cardFill());
    p.drawPath(clip);
  }
  // Rounds the corners of whatever the body paints. Intersecting keeps a clip set by the caller in
  // force, where replacing it would let the tile paint outside that area.
  p.setClipPath(clip, Qt::IntersectClip);
  const QRectF body(tile.left(), tile.top(), tile.width(), std::max(0.0, tile.height() - m.footerHeight));
  if (item.isFolder) {
    const QRectF icon = fitted(body, 1.0, 0.58, 0.88);
    paintFolderIcon(p, icon);
  } else {
    paintTileBody(p, body, facts, m);
  }
  // The bottom of the badge lies 5 above the footer, over the body and clear of the title.
  if (facts.integrity) paintIntegrityBadge(p, tile.right() - 6, tile.bottom() - m.footerHeight - 5, *facts.integrity);
  const QRectF footer = QRectF(tile.left() + 10, body.bottom() + 6, tile.width() - 20, m.footerHeight - 12);
  QFont title = baseFont(m.titleSize, 600);
  p.setFont(title);
  p.setPen(dark() ? QColor(0xFFECEFF6) : QColor(0xFF14171D));
  const double titleHeight = m.titleSize * 1.3 * fontScale();
  const QRectF titleBox(footer.left(), footer.top(), footer.width(), titleHeight);
  const QString name = displayName(item);
  const QString shown = QFontMetricsF(title).elidedText(name, Qt::ElideRight, titleBox.width());
  p.drawText(titleBox, (item.isFolder ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter | Qt::TextSingleLine,
             shown);
  // Folders show just their name, although the footer keeps the same height so that titles line up
  // across a row of mixed tiles.
  if (!item.isFolder)
    paintMetadata(p, QRectF(footer.left(), titleBox.bottom(), footer.width(), m.metaSize * 1.3 * fontScale()), facts,
                  m);
  p.restore();
}

}  // namespace orlimar

namespace orlimar {

// Applies to selected rows only and fills the whole box, so it belongs before the row's content is
// painted. Grid tiles get their tint in paintSelectionMarks instead.
void paintSelectionBehind(QPainter& painter, const QRectF& box, const TileMarks& marks) {
  if (!marks.rowStyle || !marks.selected) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(P::selection());
  painter.drawRoundedRect(box, 10, 10);
  painter.restore();
}

void paintSelectionMarks(QPainter& painter, const QRectF& box, const TileMarks& marks) {
  // Independent of the other marks: it is drawn before the early return, so an unselected target
  // shows it, and a selected one gets its selection on top.
  if (marks.dropTarget) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = P::accent();
    fill.setAlphaF(0.12);
    painter.setPen(QPen(P::brass(), 3));
    painter.setBrush(fill);
    painter.drawRoundedRect(box.adjusted(1.5, 1.5, -1.5, -1.5), 12, 12);
    painter.restore();
  }
  if (!marks.selected && !marks.focused && !marks.showCheck) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (marks.rowStyle) {
    // Focus without selection draws nothing on a desktop row.
    if (marks.selected) {
      // Insetting by half the stroke keeps the line inside the box, where a neighbouring row's
      // repaint does not cut it.
      const double width = marks.focused ? 2 : 1;
      painter.setPen(QPen(P::brass(), width));
      painter.setBrush(Qt::NoBrush);
      painter.drawRoundedRect(box.adjusted(width / 2, width / 2, -width / 2, -width / 2), 10, 10);
    }
    painter.restore();
    return;
  }
  if (marks.selected) {
    QColor tint = P::brass();
    tint.setAlphaF(0.12);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawRoundedRect(box.adjusted(1.5, 1.5, -1.5, -1.5), 12, 12);
    // The accent ring between a dark and a light line: on any picture, in
    // any accent, one of the three stands out from what lies beneath.
    painter.setBrush(Qt::NoBrush);
    // The insets place the three strokes edge to edge, measured from the border of the box: dark
    // from 0 to 2, accent from 2 to 5, light from 5 to 6.5. Changing one width means moving the
    // others.
    painter.setPen(QPen(QColor::fromRgba(0xD0000000), 2));
    painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 12, 12);
    painter.setPen(QPen(P::brass(), 3));
    painter.drawRoundedRect(box.adjusted(3.5, 3.5, -3.5, -3.5), 10.5, 10.5);
    painter.setPen(QPen(QColor::fromRgba(0xE6FFFFFF), 1.5));
    painter.drawRoundedRect(box.adjusted(5.75, 5.75, -5.75, -5.75), 8.5, 8.5);
  }
  if (marks.focused) {
    QColor ring(Qt::white);
    ring.setAlphaF(0.85);
    painter.setPen(QPen(ring, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box.adjusted(3, 3, -3, -3), 10, 10);
  }
  // The circle of 22 with a margin of 6 on both sides needs 34. Rows returned earlier and never
  // show a check.
  if (marks.showCheck && box.width() >= 34) {
    const QRectF circle(box.left() + 6, box.top() + 6, 22, 22);
    if (marks.selected) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(P::brass());
      painter.drawEllipse(circle);
      glyphs::check().paint(painter, circle.adjusted(4, 4, -4, -4), P::onBrass());
    } else {
      QColor edge(Qt::white);
      edge.setAlphaF(0.7);
      painter.setPen(QPen(edge, 1.5));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
    }
  }
  painter.restore();
}

// Remembers whether focus last came by keyboard or by mouse. Other reasons, such as the window
// becoming active, leave the memory alone, so the ring returns as it was after a switch between
// windows. Losing focus changes nothing either, but the viewport is repainted so the ring
// disappears.
void BodyFocusRing::focusChanged(QAbstractScrollArea& body, const QFocusEvent& event) {
  const Qt::FocusReason reason = event.reason();
  if (event.gotFocus()) {
    if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason)
      keyboard_ = true;
    else if (reason == Qt::MouseFocusReason)
      keyboard_ = false;
  }
  body.viewport()->update();
}

void BodyFocusRing::paint(QPainter& painter, const QAbstractScrollArea& body) const {
  if (!keyboard_ || !body.hasFocus()) return;
  // The ring is placed in viewport coordinates, so scroll offsets must be dropped. The transform
  // is not restored, which makes this a step for the end of painting.
  painter.resetTransform();
  kitpaint::paintFocusRing(painter, QRectF(body.viewport()->rect()), 8);
}

}  // namespace orlimar
