#pragma once

// The cells of the library grid, painted: the tile of the 1-, 3- and
// 5-column grids (picture or card, footer, badges) and the dense tile of the
// 15- and 33-column grids, with the small drawings they share (folder icon,
// document card, format card, colour placeholder, file glyphs).
//
//   TileFacts facts{.item = &item, .thumb = image, .placeholder = colour};
//   paintGridTile(painter, cell, facts, /*dense*/ false);

#include "engine/ui/ordered_map.h"
#include "shell/kit/kit_glyphs.h"
#include "vault/bridge/bridge_records.h"

#include <QColor>
#include <QFontMetricsF>
#include <QImage>
#include <QRectF>
#include <QString>

#include <optional>

class QAbstractScrollArea;
class QFocusEvent;
class QPainter;

namespace orlimar {

// The accent colour of a file format, by lower-cased extension (archives,
// documents, sheets, slides, audio, source code; anything else steel grey).
QColor formatColor(const QString& extension);

// Which drawing stands for a file where the level shows a glyph.
enum class FileGlyph { key, textDocument, richTextDocument, storageBox, table, document };
FileGlyph fileGlyphFor(const QString& name);
VaultGlyph fileGlyph(FileGlyph kind);

// The name a tile or row shows: a password record without its ".pvsecret".
QString displayName(const VaultItem& item);

// "01:05", or "1:02:03" from an hour on.
QString durationText(qint64 milliseconds);

// Sizes of a tile derived from its cell width (logical pixels).
struct TileMetrics {
  double inset = 0;
  double titleSize = 11;
  double metaSize = 9;
  double footerHeight = 0;
  double radius = 10;
  double glyphSize = 6;

  static TileMetrics forCell(double cellWidth, bool media, bool dense);
};

// The text shortened in its middle to fit width: the largest equal number
// of grapheme clusters from both ends around "…". The whole text when it
// fits or when not even one cluster per side fits (the painter then cuts
// its end).
QString middleElided(const QString& text, const QFontMetricsF& metrics, double width);
// Paints middleElided in one line, with the end cut as a last resort.
void paintMiddleElided(QPainter& painter, const QRectF& box, const QString& text, Qt::Alignment alignment);

// The folder drawing (a 100-unit design scaled into the square).
void paintFolderIcon(QPainter& painter, const QRectF& square);
// A page with a folded corner, two lines and a badge in color.
void paintDocCard(QPainter& painter, const QRectF& card, const QColor& color);
// A soft gradient with a document card that carries the extension.
void paintFormatCard(QPainter& painter, const QRectF& box, const QString& name);
// The item's thumbnail colour, or the theme's neutral fill.
void paintPlaceholder(QPainter& painter, const QRectF& box, const std::optional<QColor>& color);
// Smooth copies of cover images at the device size they are drawn at, kept
// by the view that draws them. The grid repaints every visible tile at each
// scroll step, and smooth scaling is most of a frame: a tile that stays on
// screen is scaled once and copied after that. Painting only; bounded by
// bytes, the least recently drawn copy goes first.
class CoverCopies {
 public:
  explicit CoverCopies(qint64 maxBytes) : maxBytes_(maxBytes) {}

  // Draws source of image into box from a kept copy, making the copy when
  // the painter filters smoothly. False, with nothing drawn, where no copy
  // fits: a painter that scales or turns, an empty box, a cheap frame
  // without a kept copy.
  bool draw(QPainter& painter, const QRectF& box, const QImage& image, const QRectF& source, int shape);

  void clear();
  int count() const { return copies_.size(); }
  qint64 bytes() const { return bytes_; }

 private:
  qint64 maxBytes_;
  qint64 bytes_ = 0;
  engine::OrderedMap<QImage> copies_;
};

// The image scaled to cover box, cropped around the alignment; from a kept
// copy when copies are given.
void paintCoverImage(QPainter& painter, const QRectF& box, const QImage& image, Qt::Alignment alignment,
                     CoverCopies* copies = nullptr);
// The centred play circle of video cells.
void paintPlayGlyph(QPainter& painter, const QRectF& box, double size);

// What a cell knows about its item when it is painted.
struct TileFacts {
  const VaultItem* item = nullptr;
  bool media = false;                 // an image or video shown as a picture
  std::optional<QImage> thumb;        // decoded thumbnail, when ready
  std::optional<QColor> placeholder;  // thumbnail colour
  std::optional<qint64> durationMs;   // cached duration of a video
  CoverCopies* copies = nullptr;      // the view's kept copies of thumbnails
  // What the last integrity check found: true the item's file is missing,
  // false it is damaged; none when it found nothing.
  std::optional<bool> integrity;
};

// The integrity mark: a red disc with a white "?" (missing) or "!"
// (damaged), its right edge `right` and its bottom edge `bottom`.
void paintIntegrityBadge(QPainter& painter, double right, double bottom, bool missing);
// The finding of the last integrity check for the item, if any.
std::optional<bool> integrityFinding(const QString& id);

// How a tile or row shows the selection.
struct TileMarks {
  bool selected = false;
  bool focused = false;
  bool showCheck = false;   // the selection toolbar is active: a check circle on every tile
  bool rowStyle = false;    // desktop selection of the Files section: a fill behind, a border in front
  bool dropTarget = false;  // a drag over the library would land in this item
  friend bool operator==(const TileMarks&, const TileMarks&) = default;
};
// rowStyle: the fill behind the tile or row (call before painting it).
void paintSelectionBehind(QPainter& painter, const QRectF& box, const TileMarks& marks);
// The overlay, focus ring, border and check over the painted tile or row.
void paintSelectionMarks(QPainter& painter, const QRectF& box, const TileMarks& marks);

// The keyboard focus of a body of the level (grid or list): focus that came
// from the keyboard (Tab, Shift+Tab, a shortcut) draws a ring around the
// body while it holds it, so the keyboard's place shows also while no item
// has the focus; focus from a click draws none.
class BodyFocusRing {
 public:
  // At the body's focus-in and focus-out (repaints it).
  void focusChanged(QAbstractScrollArea& body, const QFocusEvent& event);
  // Last in the body's paint, untransformed.
  void paint(QPainter& painter, const QAbstractScrollArea& body) const;

 private:
  bool keyboard_ = false;
};

// One cell: the tile below 15 columns, the dense tile from 15 on.
void paintGridTile(QPainter& painter, const QRectF& cell, const TileFacts& facts, bool dense);

}  // namespace orlimar
