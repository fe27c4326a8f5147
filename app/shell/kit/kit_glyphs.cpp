/*
 * Supplies vector icons that are painted in a caller's colour into a caller's rectangle. A glyph
 * wraps a drawing function taking painter, rectangle and colour, and paint runs it. Two builders,
 * grid and lineArt, map a 24-unit grid onto the rectangle and set up the pen, so most drawing code
 * works in fixed grid coordinates; a few glyphs compute their points from the box instead. The
 * functions in the glyphs namespace keep their glyph in a static, built on the first call and
 * returned from then on.
 */
#include "shell/kit/kit_glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

// Glyphs are drawn on a 24-unit grid with a 1.8-unit rounded stroke.
constexpr double kGrid = 24.0;
constexpr double kStroke = 1.8;

// Scoped helper: the constructor saves the painter and enters grid coordinates, the destructor
// restores it. The painter must outlive it, and drawing on the grid has to happen while it exists.
class GridPainter {
 public:
  GridPainter(QPainter& painter, const QRectF& rect, const QColor& color) : p_(painter) {
    p_.save();
    p_.setRenderHint(QPainter::Antialiasing);
    p_.translate(rect.topLeft());
    // The axes scale separately, so both the grid and the stroke are stretched when the rectangle
    // is not square.
    p_.scale(rect.width() / kGrid, rect.height() / kGrid);
    pen_ = QPen(color, kStroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    brush_ = QBrush(color);
    p_.setPen(pen_);
    p_.setBrush(Qt::NoBrush);
  }
  ~GridPainter() { p_.restore(); }
  // A copy would call restore a second time for a single save.
  GridPainter(const GridPainter&) = delete;
  GridPainter& operator=(const GridPainter&) = delete;

  void line(double x1, double y1, double x2, double y2) { p_.drawLine(QPointF(x1, y1), QPointF(x2, y2)); }
  // Builds one open path, so the corners get the pen's round join instead of the ends of separate
  // lines.
  void polyline(std::initializer_list<QPointF> points) {
    QPainterPath path;
    bool first = true;
    for (const QPointF& pt : points) {
      if (first)
        path.moveTo(pt);
      else
        path.lineTo(pt);
      first = false;
    }
    p_.drawPath(path);
  }
  void polygon(std::initializer_list<QPointF> points) {
    QPainterPath path;
    bool first = true;
    for (const QPointF& pt : points) {
      if (first)
        path.moveTo(pt);
      else
        path.lineTo(pt);
      first = false;
    }
    // Closing adds the last edge and a join at the first point, so callers do not repeat that
    // point.
    path.closeSubpath();
    p_.drawPath(path);
  }
  void circle(double cx, double cy, double r) { p_.drawEllipse(QPointF(cx, cy), r, r); }
  void ellipse(double cx, double cy, double rx, double ry) { p_.drawEllipse(QPointF(cx, cy), rx, ry); }
  // Filled without an outline, so r is the true radius. Afterwards pen and brush go back to the
  // constructor's, not to what was set through painter() before.
  void dot(double cx, double cy, double r = 1.15) {
    p_.setPen(Qt::NoPen);
    p_.setBrush(brush_);
    p_.drawEllipse(QPointF(cx, cy), r, r);
    p_.setBrush(Qt::NoBrush);
    p_.setPen(pen_);
  }
  void roundRect(double x, double y, double w, double h, double r) { p_.drawRoundedRect(QRectF(x, y, w, h), r, r); }
  void path(const QPainterPath& path) { p_.drawPath(path); }
  // Pen or brush changes made through here also apply to later shapes, until they are set back,
  // replaced by dot() or undone by the destructor.
  QPainter& painter() { return p_; }

 private:
  QPainter& p_;
  QPen pen_;
  QBrush brush_;
};

// The GridPainter is a local of the returned function, so each paint gets its own save before draw
// and restore after it.
VaultGlyph grid(std::function<void(GridPainter&)> draw) {
  return VaultGlyph([draw = std::move(draw)](QPainter& painter, const QRectF& rect, const QColor& color) {
    GridPainter g(painter, rect, color);
    draw(g);
  });
}

// Line art drawn straight with the painter on the grid, with a round pen of
// the given width: the grid stretched to the rectangle, or scaled to a square
// centred in it.
enum class Fit { stretch, square };

VaultGlyph lineArt(Fit fit, double stroke, std::function<void(QPainter&, const QColor&)> draw) {
  return VaultGlyph([fit, stroke, draw = std::move(draw)](QPainter& painter, const QRectF& rect, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (fit == Fit::square) {
      // The shorter side sets the scale and the spare length is split evenly: a 48 by 24 rectangle
      // gives side 24, an offset of 12, 0 and scale 1.
      const double side = std::min(rect.width(), rect.height());
      painter.translate(rect.center().x() - side / 2.0, rect.center().y() - side / 2.0);
      painter.scale(side / kGrid, side / kGrid);
    } else {
      painter.translate(rect.topLeft());
      painter.scale(rect.width() / kGrid, rect.height() / kGrid);
    }
    painter.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    // The callback may leave pen and brush changed, since the restore below undoes it, but its own
    // save and restore calls must balance.
    draw(painter, color);
    painter.restore();
  });
}

QPainterPath roundedRect(double x, double y, double w, double h, double r) {
  QPainterPath path;
  path.addRoundedRect(QRectF(x, y, w, h), r, r);
  return path;
}

// A mountain line and a sun inside a frame (the picture of a photo).
void drawLandscape(QPainter& p, const QRectF& frame) {
  const double x = frame.x();
  const double y = frame.y();
  const double w = frame.width();
  const double h = frame.height();
  QPainterPath hills;
  hills.moveTo(x + 0.06 * w, y + 0.86 * h);
  hills.lineTo(x + 0.38 * w, y + 0.50 * h);
  hills.lineTo(x + 0.60 * w, y + 0.72 * h);
  hills.lineTo(x + 0.74 * w, y + 0.58 * h);
  hills.lineTo(x + 0.94 * w, y + 0.80 * h);
  p.drawPath(hills);
  // Both radii come from the width, so the sun stays round in a frame that is not square.
  p.drawEllipse(QPointF(x + 0.70 * w, y + 0.30 * h), 0.09 * w, 0.09 * w);
}

// A photo lying on a larger rectangle behind it: the photo's frame and
// corner radius; the edges of the rectangle behind show to the left and
// below, down to edgeEnd and round the corner.
void drawStackedPhoto(QPainter& p, const QRectF& frame, double radius, double edgeEnd, const QRectF& corner) {
  p.drawPath(roundedRect(frame.x(), frame.y(), frame.width(), frame.height(), radius));
  QPainterPath behind;
  // The start at 7.5 and the end at 16.5 are fixed grid units, so the painter must already be on
  // the grid.
  behind.moveTo(corner.left(), 7.5);
  behind.lineTo(corner.left(), edgeEnd);
  // A quarter turn counter-clockwise from the left (180 degrees) to the bottom. arcTo first draws
  // a line to the arc's start, which bridges any gap after edgeEnd, such as 17.5 to 18.4 in
  // photoLibrary.
  behind.arcTo(corner, 180, 90);
  behind.lineTo(16.5, corner.bottom());
  p.drawPath(behind);
  drawLandscape(p, frame);
}

// The scale multiplies coordinates, not the painter, so the stroke keeps the width of the caller's
// pen. With top 2.6 and scale 1.05 the body runs from 2.6 + 8.4 = 11 to 21.5.
void drawPadlock(QPainter& p, double cx, double top, double scale) {
  const double bodyW = 14.0 * scale;
  const double bodyH = 10.0 * scale;
  const double bodyY = top + 8.0 * scale;
  p.drawPath(roundedRect(cx - bodyW / 2, bodyY, bodyW, bodyH, 2.2 * scale));
  QPainterPath shackle;
  const double sw = 9.0 * scale;
  shackle.moveTo(cx - sw / 2, bodyY);
  shackle.lineTo(cx - sw / 2, top + 4.5 * scale);
  // The negative sweep goes clockwise over the top, from the left post to the right one; the arc's
  // ends lie at the middle of its box, top + 4.5 * scale.
  shackle.arcTo(QRectF(cx - sw / 2, top, sw, sw), 180, -180);
  shackle.lineTo(cx + sw / 2, bodyY);
  p.drawPath(shackle);
  p.drawLine(QPointF(cx, bodyY + 3.4 * scale), QPointF(cx, bodyY + 6.2 * scale));
}

// A filled dot (the point of an exclamation mark, a keyhole).
void dot(QPainter& p, const QColor& color, double x, double y, double r) {
  // Saved and restored so that strokes drawn after the dot still have their pen.
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(QPointF(x, y), r, r);
  p.restore();
}

}  // namespace

// Uses the icon as a stencil: its alpha is kept, while its own colours are replaced by the one
// passed to paint.
VaultGlyph VaultGlyph::fromIcon(const QIcon& icon) {
  if (icon.isNull()) return {};
  return VaultGlyph([icon](QPainter& painter, const QRectF& rect, const QColor& color) {
    // Asking at the target's pixel ratio keeps the icon sharp: 24 by 24 at ratio 2 requests 48 by
    // 48 pixels.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    QPixmap pm = icon.pixmap(rect.size().toSize(), dpr);
    if (pm.isNull()) return;
    QPixmap tinted(pm.size());
    tinted.setDevicePixelRatio(pm.devicePixelRatio());
    tinted.fill(Qt::transparent);
    {
      // The inner scope ends this painter before the pixmap it draws on is used as a source.
      QPainter t(&tinted);
      t.drawPixmap(0, 0, pm);
      // SourceIn keeps the fill in proportion to the alpha already there, so transparent parts
      // stay transparent.
      t.setCompositionMode(QPainter::CompositionMode_SourceIn);
      t.fillRect(QRectF(QPointF(0, 0), pm.deviceIndependentSize()), color);
    }
    // The source rectangle counts the pixmap's own pixels, hence size() and not the logical size
    // used for the fill. An icon that came back smaller is stretched to rect.
    painter.drawPixmap(rect, tinted, QRectF(QPointF(0, 0), tinted.size()));
  });
}

// Rectangles without a positive width and height are dropped here, which keeps zero scales and
// divisions of an empty box out of the drawing functions.
void VaultGlyph::paint(QPainter& painter, const QRectF& rect, const QColor& color) const {
  if (painter_ && rect.isValid()) (*painter_)(painter, rect, color);
}

// Same setup as a stretched lineArt with a stroke of 2, but the callback gets no colour; it can
// read it from the painter's pen.
VaultGlyph VaultGlyph::lineDrawing(std::function<void(QPainter&)> draw) {
  return VaultGlyph([draw = std::move(draw)](QPainter& p, const QRectF& r, const QColor& c) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(r.topLeft());
    p.scale(r.width() / kGrid, r.height() / kGrid);
    p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    draw(p);
    p.restore();
  });
}

namespace glyphs {

// The stem's round cap starts at 11 - 0.9 = 10.1, clear of the dot, which ends at 7.8 + 1.15 =
// 8.95.
VaultGlyph info() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.circle(12, 12, 9);
    p.line(12, 11, 12, 16.5);
    p.dot(12, 7.8);
  });
  return g;
}

VaultGlyph checkCircle() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.circle(12, 12, 9);
    p.polyline({{8, 12.3}, {10.8, 15}, {16, 9.6}});
  });
  return g;
}

// The parts of info() the other way up: the stem ends at 13.9 with its cap and the dot starts at
// 15.15.
VaultGlyph error() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.circle(12, 12, 9);
    p.line(12, 7.5, 12, 13);
    p.dot(12, 16.3);
  });
  return g;
}

// One polyline rather than two lines, so the elbow is a single round join and a translucent colour
// is not laid on twice there.
VaultGlyph check() {
  static const VaultGlyph g = grid([](GridPainter& p) { p.polyline({{5, 12.5}, {9.5, 17}, {19, 7.5}}); });
  return g;
}

VaultGlyph close() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.line(6.5, 6.5, 17.5, 17.5);
    p.line(17.5, 6.5, 6.5, 17.5);
  });
  return g;
}

VaultGlyph minus() {
  static const VaultGlyph g = grid([](GridPainter& p) { p.line(6, 12, 18, 12); });
  return g;
}

// The tray's path starts and ends at the two sides of its open top, leaving 9 to 15 free for the
// shaft at 12, which dips below the rim at 10 down to 14.
VaultGlyph share() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.polyline({{9, 10}, {6.5, 10}, {6.5, 20}, {17.5, 20}, {17.5, 10}, {15, 10}});
    p.line(12, 3.5, 12, 14);
    p.polyline({{8.5, 7}, {12, 3.5}, {15.5, 7}});
  });
  return g;
}

// The slope from 9.5, 6 to 11.5, 8.2 forms the tab; closing the polygon adds the left side.
VaultGlyph folder() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.polygon({{3.5, 6}, {9.5, 6}, {11.5, 8.2}, {20.5, 8.2}, {20.5, 18.5}, {3.5, 18.5}});
  });
  return g;
}

// Handle and can both start on the lid line at 7. The can narrows from 11 units there to 9 at the
// bottom.
VaultGlyph trash() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.line(4.5, 7, 19.5, 7);
    p.polyline({{9.5, 7}, {9.5, 4.5}, {14.5, 4.5}, {14.5, 7}});
    p.polyline({{6.5, 7}, {7.5, 20}, {16.5, 20}, {17.5, 7}});
    p.line(10, 10.5, 10, 16.5);
    p.line(14, 10.5, 14, 16.5);
  });
  return g;
}

// Nothing is filled, so the sheet behind is drawn only where the front one would not cover it: its
// path stops on the front sheet's top edge at 15.5, 8.5 and left edge at 8.5, 16.
VaultGlyph copy() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.roundRect(8.5, 8.5, 11, 12, 2);
    p.polyline({{15.5, 8.5}, {15.5, 4.5}, {4.5, 4.5}, {4.5, 16}, {8.5, 16}});
  });
  return g;
}

// Repeats the two sheets of copy(), so a change to one must be made in both to keep them alike.
// The plus is centred on the front sheet: 8.5 + 11 / 2 = 14 and 8.5 + 12 / 2 = 14.5.
VaultGlyph duplicate() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.roundRect(8.5, 8.5, 11, 12, 2);
    p.polyline({{15.5, 8.5}, {15.5, 4.5}, {4.5, 4.5}, {4.5, 16}, {8.5, 16}});
    p.line(14, 11.5, 14, 17.5);
    p.line(11, 14.5, 17, 14.5);
  });
  return g;
}

VaultGlyph edit() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.polygon({{4.5, 19.5}, {5.3, 15.7}, {15.5, 5.5}, {18.5, 8.5}, {8.3, 18.7}});
    // Parallel to the pencil's upper end, moved by -2, 2, and ending on both long edges, where x +
    // y is 21 and 27.
    p.line(13.5, 7.5, 16.5, 10.5);
  });
  return g;
}

VaultGlyph globe() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.circle(12, 12, 9);
    p.ellipse(12, 12, 4, 9);
    // Stops 0.3 short of the circle so that the round caps, reaching 0.9 further to 2.4, stay
    // inside the ring's outer edge at 2.1.
    p.line(3.3, 12, 20.7, 12);
  });
  return g;
}

namespace {
// Each lid is a quadratic curve that gets half way to its control point: from 12 toward 3 it peaks
// at 7.5, and toward 21 at 16.5. The inner circle, 9 to 15, fits between them.
void drawEye(GridPainter& p) {
  QPainterPath almond;
  almond.moveTo(2.5, 12);
  almond.quadTo(12, 3, 21.5, 12);
  almond.quadTo(12, 21, 2.5, 12);
  p.path(almond);
  p.circle(12, 12, 3);
}
}  // namespace

VaultGlyph eye() {
  static const VaultGlyph g = grid([](GridPainter& p) { drawEye(p); });
  return g;
}

// Shares drawEye with eye(), so the two differ only by the slash.
VaultGlyph eyeOff() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    drawEye(p);
    p.line(4, 4, 20, 20);
  });
  return g;
}

// The lower arrow is the upper one turned half way round 12, 12: the tip at 19, 8 becomes 5, 16.
VaultGlyph swapArrows() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.line(4.5, 8, 19, 8);
    p.polyline({{15, 4}, {19, 8}, {15, 12}});
    p.line(19.5, 16, 5, 16);
    p.polyline({{9, 12}, {5, 16}, {9, 20}});
  });
  return g;
}

VaultGlyph lockOff() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.roundRect(5, 10.5, 14, 10, 2);
    QPainterPath shackle;
    shackle.moveTo(8, 10.5);
    shackle.lineTo(8, 7.5);
    // The box is 8 high from 3.5, so the arc starts at 7.5, where the left post ends. A sweep of
    // +180 would hang the bow downward.
    shackle.arcTo(QRectF(8, 3.5, 8, 8), 180, -180);
    shackle.lineTo(16, 10.5);
    p.path(shackle);
    p.line(3.5, 3.5, 20.5, 20.5);
  });
  return g;
}

VaultGlyph touch() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    // The ripple of a touch above a raised finger and the hand below it.
    QPainterPath ripple;
    // Places the start on the arc; without it arcTo would add a line from the path's origin. The
    // sweep of -220 then runs clockwise over the top and leaves the bottom open for the finger.
    ripple.arcMoveTo(QRectF(4.5, 2, 11, 11), 200);
    ripple.arcTo(QRectF(4.5, 2, 11, 11), 200, -220);
    p.path(ripple);
    // The radius is half the width, 1.4 of 2.8, which makes both ends of the finger round.
    p.roundRect(8.6, 6.2, 2.8, 10.5, 1.4);
    // Starts on the finger's right side at 11.4 and ends on its left at 8.6; the path stays open
    // so that no line crosses the finger.
    QPainterPath hand;
    hand.moveTo(11.4, 12.2);
    hand.lineTo(16.8, 13.2);
    hand.quadTo(18.6, 13.6, 18.3, 15.4);
    hand.lineTo(17.5, 19.6);
    hand.quadTo(17.1, 21.3, 15.4, 21.3);
    hand.lineTo(11.2, 21.3);
    hand.quadTo(9.8, 21.3, 9, 20.2);
    hand.lineTo(6.2, 16.4);
    hand.quadTo(5.6, 15.4, 6.6, 14.8);
    hand.quadTo(7.5, 14.4, 8.6, 15.3);
    p.path(hand);
  });
  return g;
}

VaultGlyph warning() {
  static const VaultGlyph g = lineArt(Fit::square, kStroke, [](QPainter& p, const QColor& color) {
    QPainterPath tri;
    tri.moveTo(12, 3.2);
    tri.lineTo(21.4, 19.6);
    tri.lineTo(2.6, 19.6);
    tri.closeSubpath();
    p.drawPath(tri);
    p.drawLine(QPointF(12, 9.2), QPointF(12, 13.8));
    // The dot comes last because it switches the pen off; lineArt restores the painter, so nothing
    // is set back here.
    p.setBrush(color);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(12, 16.7), 1.1, 1.1);
  });
  return g;
}

// Both axes use the scale taken from the width: a box 36 wide gives s = 2, a pen of 4.4 and the
// elbow at 14.4, 26 from the top left.
VaultGlyph checkBold() {
  // Drawn on an 18-unit box with the caller's render hints.
  static const VaultGlyph g([](QPainter& painter, const QRectF& box, const QColor& color) {
    const double s = box.width() / 18.0;
    QPainterPath path;
    path.moveTo(box.left() + 3.6 * s, box.top() + 9.4 * s);
    path.lineTo(box.left() + 7.2 * s, box.top() + 13.0 * s);
    path.lineTo(box.left() + 14.6 * s, box.top() + 5.4 * s);
    QPen pen(color, 2.2 * s);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
  });
  return g;
}

VaultGlyph add() {
  static const VaultGlyph g = lineArt(Fit::square, 2.0, [](QPainter& p, const QColor&) {
    p.drawLine(QPointF(12, 5), QPointF(12, 19));
    p.drawLine(QPointF(5, 12), QPointF(19, 12));
  });
  return g;
}

// Computed from the box without scaling the painter. For a side of 24 the radius is 9.12 and the
// pen 2, so the outer edge at 10.12 stays inside the box.
VaultGlyph emptyCircle() {
  static const VaultGlyph g([](QPainter& p, const QRectF& box, const QColor& color) {
    const double s = std::min(box.width(), box.height());
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, s / 12.0));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(box.center(), s * 0.38, s * 0.38);
    p.restore();
  });
  return g;
}

VaultGlyph refresh() {
  static const VaultGlyph g = lineArt(Fit::stretch, 1.9, [](QPainter& painter, const QColor&) {
    // Arc angles are in sixteenths of a degree. From 50 degrees, 290 counter-clockwise ends at 340
    // and leaves a 70-degree gap on the right; the arrow head sits by the arc's start, near 16.5,
    // 6.6.
    painter.drawArc(QRectF(5, 5, 14, 14), 50 * 16, 290 * 16);
    QPainterPath head;
    head.moveTo(15.2, 3.8);
    head.lineTo(16.6, 7.4);
    head.lineTo(13, 8.6);
    painter.drawPath(head);
  });
  return g;
}

// The shaft ends exactly at the head's tip, 4.5, 12, so its cap merges with the join.
VaultGlyph arrowBack() {
  static const VaultGlyph g = lineArt(Fit::square, 2.0, [](QPainter& p, const QColor&) {
    p.drawLine(QPointF(19.5, 12), QPointF(4.5, 12));
    const QPointF head[] = {{11, 5.5}, {4.5, 12}, {11, 18.5}};
    p.drawPolyline(head, 3);
  });
  return g;
}

VaultGlyph chevronBack() {
  static const VaultGlyph g = lineArt(Fit::square, kStroke, [](QPainter& p, const QColor&) {
    QPainterPath chevron;
    chevron.moveTo(15, 5);
    chevron.lineTo(8, 12);
    chevron.lineTo(15, 19);
    p.drawPath(chevron);
  });
  return g;
}

// An arrow to a bar at the top (up) or the bottom (down) of the box.
static VaultGlyph alignArrow(bool up) {
  // Down is up mirrored by 24 - y: the bar goes from 4.5 to 19.5, the tip from 9 to 15 and the
  // tail from 20 to 4. Keep the pairs matched when changing one.
  return lineArt(Fit::square, 2.0, [up](QPainter& p, const QColor&) {
    const double bar = up ? 4.5 : 19.5;
    const double tip = up ? 9 : 15;
    const double tail = up ? 20 : 4;
    // Added to the tip, so the wings lie on the tail's side: 9 + 5 = 14 for up, 15 - 5 = 10 for
    // down.
    const double wing = up ? 5 : -5;
    p.drawLine(QPointF(5, bar), QPointF(19, bar));
    p.drawLine(QPointF(12, tail), QPointF(12, tip));
    const QPointF head[] = {{7, tip + wing}, {12, tip}, {17, tip + wing}};
    p.drawPolyline(head, 3);
  });
}

// alignArrow builds a new glyph at each call; the static, here and in alignBottom, keeps one per
// direction.
VaultGlyph alignTop() {
  static const VaultGlyph g = alignArrow(true);
  return g;
}

VaultGlyph alignBottom() {
  static const VaultGlyph g = alignArrow(false);
  return g;
}

VaultGlyph dragLines() {
  static const VaultGlyph g = lineArt(Fit::square, 2.0, [](QPainter& p, const QColor&) {
    for (const double y : {7.0, 12.0, 17.0}) p.drawLine(QPointF(5, y), QPointF(19, y));
  });
  return g;
}

VaultGlyph chevronDown() {
  static const VaultGlyph g = lineArt(Fit::square, 2.0, [](QPainter& p, const QColor&) {
    const QPointF v[] = {{6.5, 9.5}, {12, 15}, {17.5, 9.5}};
    p.drawPolyline(v, 3);
  });
  return g;
}

// The points scale with the box but the pen stays 2 painter units wide. For a side of 20 the
// chevron runs from 2.4 left of the centre to 2.6 right of it, and 5 up and down.
VaultGlyph chevronRight() {
  static const VaultGlyph g([](QPainter& p, const QRectF& box, const QColor& color) {
    const QPointF c = box.center();
    const double s = std::min(box.width(), box.height());
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF{QPointF(c.x() - s * 0.12, c.y() - s * 0.25), QPointF(c.x() + s * 0.13, c.y()),
                             QPointF(c.x() - s * 0.12, c.y() + s * 0.25)});
    p.restore();
  });
  return g;
}

// Stretch fit, so an oblong rectangle changes the angle of the arms, unlike in chevronBack and
// chevronDown.
VaultGlyph rowChevron() {
  static const VaultGlyph g = lineArt(Fit::stretch, kStroke, [](QPainter& p, const QColor&) {
    p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(15, 12), QPointF(9, 18)}));
  });
  return g;
}

VaultGlyph folderRounded() {
  static const VaultGlyph g = lineArt(Fit::square, kStroke, [](QPainter& p, const QColor&) {
    QPainterPath path;
    path.moveTo(2.8, 6.2);
    // Corner boxes of 4.4 give a radius of 2.2. The negative sweeps turn clockwise, as the path
    // does: this one leads from the left side at 2.8, 6.2 to the top at 5, 4.
    path.arcTo(QRectF(2.8, 4, 4.4, 4.4), 180, -90);
    path.lineTo(9.2, 4);
    path.lineTo(11.4, 6.6);
    path.lineTo(19, 6.6);
    path.arcTo(QRectF(16.8, 6.6, 4.4, 4.4), 90, -90);
    path.lineTo(21.2, 17.8);
    path.arcTo(QRectF(16.8, 15.6, 4.4, 4.4), 0, -90);
    path.lineTo(5, 20);
    path.arcTo(QRectF(2.8, 15.6, 4.4, 4.4), 270, -90);
    // Draws the left side, from 17.8 up to 6.2.
    path.closeSubpath();
    p.drawPath(path);
    p.drawLine(QPointF(2.8, 9.6), QPointF(21.2, 9.6));
  });
  return g;
}

// The back is left open and stops at 10.5, the level of the front's top edge; only the front is
// closed. Both start at 4, 18.5 and so share the lower left corner.
VaultGlyph folderOpen() {
  static const VaultGlyph g = lineArt(Fit::stretch, 1.9, [](QPainter& painter, const QColor&) {
    QPainterPath back;
    back.moveTo(4, 18.5);
    back.lineTo(4, 6.5);
    back.quadTo(4, 5.5, 5, 5.5);
    back.lineTo(9, 5.5);
    back.lineTo(11, 7.5);
    back.lineTo(18, 7.5);
    back.quadTo(19, 7.5, 19, 8.5);
    back.lineTo(19, 10.5);
    painter.drawPath(back);
    QPainterPath front;
    front.moveTo(4, 18.5);
    front.lineTo(6.6, 11.2);
    front.quadTo(6.9, 10.5, 7.7, 10.5);
    front.lineTo(20.6, 10.5);
    front.quadTo(21.5, 10.5, 21.2, 11.4);
    front.lineTo(18.8, 17.8);
    front.quadTo(18.5, 18.5, 17.7, 18.5);
    front.closeSubpath();
    painter.drawPath(front);
  });
  return g;
}

VaultGlyph document() {
  static const VaultGlyph g = lineArt(Fit::square, 2.0, [](QPainter& p, const QColor&) {
    QPainterPath page;
    page.moveTo(13.5, 3);
    page.lineTo(7, 3);
    page.quadTo(5, 3, 5, 5);
    page.lineTo(5, 19);
    page.quadTo(5, 21, 7, 21);
    page.lineTo(17, 21);
    page.quadTo(19, 21, 19, 19);
    page.lineTo(19, 8.5);
    // Closing draws the slanted edge from 19, 8.5 to 13.5, 3; the fold adds the two sides that
    // make it a turned corner.
    page.closeSubpath();
    p.drawPath(page);
    QPainterPath fold;
    fold.moveTo(13.5, 3);
    fold.lineTo(13.5, 8.5);
    fold.lineTo(19, 8.5);
    p.drawPath(fold);
    p.drawLine(QPointF(8.5, 13), QPointF(15.5, 13));
    p.drawLine(QPointF(8.5, 16.5), QPointF(13.5, 16.5));
  });
  return g;
}

// edgeEnd 18.6 is the middle of the corner box, 16.2 + 2.4, so the edge runs straight into the
// arc.
VaultGlyph photos() {
  static const VaultGlyph g = lineArt(Fit::square, kStroke, [](QPainter& p, const QColor&) {
    drawStackedPhoto(p, QRectF(6.5, 3, 14.5, 14.5), 2.4, 18.6, QRectF(3, 16.2, 4.8, 4.8));
  });
  return g;
}

VaultGlyph photoLibrary() {
  static const VaultGlyph g = lineArt(Fit::square, kStroke, [](QPainter& p, const QColor&) {
    drawStackedPhoto(p, QRectF(7, 2.5, 14.5, 14.5), 3.2, 17.5, QRectF(2.5, 15.3, 6.2, 6.2));
  });
  return g;
}

// The shaft starts on the ring's right edge, 7.5 + 5 = 12.5, and both teeth hang from it.
VaultGlyph key() {
  static const VaultGlyph g = lineArt(Fit::square, kStroke, [](QPainter& p, const QColor&) {
    p.drawEllipse(QPointF(7.5, 12), 5.0, 5.0);
    p.drawEllipse(QPointF(7.5, 12), 1.4, 1.4);
    p.drawLine(QPointF(12.5, 12), QPointF(21.5, 12));
    p.drawLine(QPointF(17.5, 12), QPointF(17.5, 16));
    p.drawLine(QPointF(21, 12), QPointF(21, 15));
  });
  return g;
}

VaultGlyph gear() {
  static const VaultGlyph g = lineArt(Fit::square, kStroke, [](QPainter& p, const QColor&) {
    const QPointF c(12, 12);
    QPainterPath outline;
    constexpr int kTeeth = 8;
    constexpr double kOuter = 9.6;
    constexpr double kInner = 7.4;
    // Four points for each of 8 teeth make 32, 11.25 degrees apart; subtracting a quarter turn
    // puts the first at the top.
    for (int i = 0; i < kTeeth * 4; ++i) {
      // Each tooth: rise, top, fall, root.
      const double a = (i / static_cast<double>(kTeeth * 4)) * 2.0 * M_PI - M_PI / 2.0;
      // Phases 1 and 2 lie on the outer radius, 3 and the next tooth's 0 on the inner one, so
      // straight edges between them give tooth tops and roots.
      const int phase = i % 4;
      const double r = (phase == 1 || phase == 2) ? kOuter : kInner;
      const QPointF pt(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
      if (i == 0) {
        outline.moveTo(pt);
      } else {
        outline.lineTo(pt);
      }
    }
    outline.closeSubpath();
    p.drawPath(outline);
    p.drawEllipse(c, 3.0, 3.0);
  });
  return g;
}

VaultGlyph location() {
  static const VaultGlyph g([](QPainter& p, const QRectF& box, const QColor& color) {
    const double s = std::min(box.width(), box.height());
    const QPointF c = box.center();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, s / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath pin;
    // With s = 100, r is 28, the head's centre lies 10 above the box's centre, its top 38 above
    // and the tip 42 below.
    const double r = s * 0.28;
    const QPointF head(c.x(), c.y() - s * 0.1);
    pin.moveTo(c.x(), c.y() + s * 0.42);
    pin.cubicTo(c.x() - r * 0.6, head.y() + r * 1.2, head.x() - r, head.y() + r * 0.5, head.x() - r, head.y());
    // Begins where the left curve ended and goes clockwise over the top to head.x() + r, where the
    // mirrored right curve starts.
    pin.arcTo(QRectF(head.x() - r, head.y() - r, 2 * r, 2 * r), 180, -180);
    pin.cubicTo(head.x() + r, head.y() + r * 0.5, c.x() + r * 0.6, head.y() + r * 1.2, c.x(), c.y() + s * 0.42);
    p.drawPath(pin);
    p.drawEllipse(head, r * 0.38, r * 0.38);
    p.restore();
  });
  return g;
}

VaultGlyph camera() {
  static const VaultGlyph g([](QPainter& p, const QRectF& box, const QColor& color) {
    const double s = std::min(box.width(), box.height());
    const QPointF c = box.center();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, s / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // Reaches from 0.22 s above the centre to 0.34 s below, so the body's own middle is at 0.06 s,
    // where the lens is drawn.
    const QRectF body(c.x() - s * 0.42, c.y() - s * 0.22, s * 0.84, s * 0.56);
    QPainterPath path;
    path.addRoundedRect(body, s * 0.08, s * 0.08);
    p.drawPath(path);
    p.drawLine(QPointF(c.x() - s * 0.16, body.top()), QPointF(c.x() - s * 0.1, body.top() - s * 0.1));
    p.drawLine(QPointF(c.x() - s * 0.1, body.top() - s * 0.1), QPointF(c.x() + s * 0.1, body.top() - s * 0.1));
    p.drawLine(QPointF(c.x() + s * 0.1, body.top() - s * 0.1), QPointF(c.x() + s * 0.16, body.top()));
    p.drawEllipse(QPointF(c.x(), c.y() + s * 0.06), s * 0.15, s * 0.15);
    p.restore();
  });
  return g;
}

VaultGlyph qrCode() {
  static const VaultGlyph g([](QPainter& p, const QRectF& box, const QColor& color) {
    const double s = std::min(box.width(), box.height());
    const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
    const double u = s / 8;  // eight units across
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // With odd-even filling a shape inside another is cut out and a third inside that is filled
    // again, which makes ring, gap and centre from three nested shapes.
    path.setFillRule(Qt::OddEvenFill);
    for (const QPointF corner :
         {r.topLeft(), QPointF(r.right() - 3 * u, r.top()), QPointF(r.left(), r.bottom() - 3 * u)}) {
      path.addRoundedRect(QRectF(corner, QSizeF(3 * u, 3 * u)), u * 0.5, u * 0.5);
      // The hole runs from 0.6 to 2.4 units and the centre from 1 to 2, so the ring is 0.6 thick
      // and the gap 0.4.
      path.addRect(QRectF(corner + QPointF(u * 0.6, u * 0.6), QSizeF(1.8 * u, 1.8 * u)));
      path.addRect(QRectF(corner + QPointF(u, u), QSizeF(u, u)));
    }
    // Cells of the eight-unit grid, counted from 0. They touch only at corners; overlapping ones
    // would blank their shared area under the odd-even rule.
    for (const QPointF m : {QPointF(5, 5), QPointF(7, 5), QPointF(6, 6), QPointF(5, 7), QPointF(7, 7), QPointF(4, 4)}) {
      path.addRect(QRectF(r.left() + m.x() * u, r.top() + m.y() * u, u, u));
    }
    p.fillPath(path, color);
    p.restore();
  });
  return g;
}

VaultGlyph cloudOff() {
  static const VaultGlyph g = lineArt(Fit::stretch, 1.9, [](QPainter& painter, const QColor&) {
    QPainterPath cloud;
    cloud.moveTo(7.2, 18.5);
    cloud.cubicTo(4.6, 18.5, 3, 16.6, 3, 14.6);
    cloud.cubicTo(3, 12.6, 4.6, 11, 6.7, 10.9);
    cloud.cubicTo(7.4, 8.2, 9.6, 6.3, 12.3, 6.3);
    cloud.cubicTo(15.3, 6.3, 17.6, 8.5, 17.9, 11.4);
    cloud.cubicTo(19.8, 11.6, 21.2, 13.1, 21.2, 15);
    cloud.cubicTo(21.2, 16.9, 19.7, 18.5, 17.6, 18.5);
    // Adds the flat base at 18.5, from 17.6 back to 7.2.
    cloud.closeSubpath();
    painter.drawPath(cloud);
    painter.drawLine(QPointF(4, 4), QPointF(20.5, 20.5));
  });
  return g;
}

VaultGlyph face() {
  static const VaultGlyph g = lineArt(Fit::stretch, 1.9, [](QPainter& painter, const QColor&) {
    QPainterPath corners;
    // Four brackets in one path: each later moveTo starts a new piece, without which a line would
    // join them.
    corners.moveTo(4, 8.5);
    corners.lineTo(4, 6);
    corners.quadTo(4, 4, 6, 4);
    corners.lineTo(8.5, 4);
    corners.moveTo(15.5, 4);
    corners.lineTo(18, 4);
    corners.quadTo(20, 4, 20, 6);
    corners.lineTo(20, 8.5);
    corners.moveTo(20, 15.5);
    corners.lineTo(20, 18);
    corners.quadTo(20, 20, 18, 20);
    corners.lineTo(15.5, 20);
    corners.moveTo(8.5, 20);
    corners.lineTo(6, 20);
    corners.quadTo(4, 20, 4, 18);
    corners.lineTo(4, 15.5);
    painter.drawPath(corners);
    painter.drawLine(QPointF(9, 9.5), QPointF(9, 10.8));
    painter.drawLine(QPointF(15, 9.5), QPointF(15, 10.8));
    painter.drawLine(QPointF(12, 9.5), QPointF(12, 13));
    // From 200 degrees, 140 counter-clockwise passes the bottom at 270, which gives a smile.
    painter.drawArc(QRectF(8.8, 11.5, 6.4, 4), 200 * 16, 140 * 16);
  });
  return g;
}

VaultGlyph fingerprint() {
  static const VaultGlyph g = lineArt(Fit::stretch, 1.9, [](QPainter& painter, const QColor&) {
    const QPointF c(12, 13);
    // The three ridges share a centre and shrink inward while their sweeps grow: the outer covers
    // 25 to 155 degrees, the middle -30 to 200, the inner -60 to 190.
    painter.drawArc(QRectF(c.x() - 8.5, c.y() - 9, 17, 18), 25 * 16, 130 * 16);
    painter.drawArc(QRectF(c.x() - 6, c.y() - 6.5, 12, 13), -30 * 16, 230 * 16);
    painter.drawArc(QRectF(c.x() - 3.3, c.y() - 3.8, 6.6, 7.6), -60 * 16, 250 * 16);
    painter.drawLine(QPointF(12, 12.2), QPointF(12, 16.5));
    // The first arc's ellipse again, from 190 to 230 degrees, so the outer ridge shows a break
    // between 155 and 190.
    painter.drawArc(QRectF(c.x() - 8.5, c.y() - 9, 17, 18), 190 * 16, 40 * 16);
  });
  return g;
}

VaultGlyph lock() {
  static const VaultGlyph g = lineArt(Fit::square, 2.0, [](QPainter& p, const QColor& color) {
    p.drawRoundedRect(QRectF(5, 10.5, 14, 10), 2, 2);
    // Upper half of a box 9 high, so the ends lie at 3.5 + 4.5 = 8, where the two posts take over.
    p.drawArc(QRectF(8, 3.5, 8, 9), 0, 180 * 16);
    p.drawLine(QPointF(8, 8), QPointF(8, 10.5));
    p.drawLine(QPointF(16, 8), QPointF(16, 10.5));
    dot(p, color, 12, 15.5, 1.3);
  });
  return g;
}

VaultGlyph lockOutline() {
  static const VaultGlyph g([](QPainter& painter, const QRectF& rect, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The grid unit comes from the width alone and is multiplied into each coordinate and the pen,
    // as the painter is not scaled: 48 wide gives u = 2 and a pen of 3.6.
    const double u = rect.width() / 24.0;
    QPen pen(color, 1.8 * u);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QPointF o = rect.topLeft();
    painter.drawRoundedRect(QRectF(o.x() + 5 * u, o.y() + 10.5 * u, 14 * u, 10 * u), 2.2 * u, 2.2 * u);
    QPainterPath shackle;
    shackle.moveTo(o.x() + 8 * u, o.y() + 10.5 * u);
    shackle.lineTo(o.x() + 8 * u, o.y() + 7.5 * u);
    shackle.arcTo(QRectF(o.x() + 8 * u, o.y() + 3.5 * u, 8 * u, 8 * u), 180, -180);
    shackle.lineTo(o.x() + 16 * u, o.y() + 10.5 * u);
    painter.drawPath(shackle);
    painter.drawLine(QPointF(o.x() + 12 * u, o.y() + 14.5 * u), QPointF(o.x() + 12 * u, o.y() + 16.5 * u));
    painter.restore();
  });
  return g;
}

VaultGlyph padlock() {
  static const VaultGlyph g =
      lineArt(Fit::square, kStroke, [](QPainter& p, const QColor&) { drawPadlock(p, 12, 2.6, 1.05); });
  return g;
}

// Only the keyhole is filled; the body is an outline like the shackle. The keyhole needs the pen
// off, so it comes last.
VaultGlyph padlockFilled() {
  static const VaultGlyph g = lineArt(Fit::stretch, 1.9, [](QPainter& painter, const QColor& color) {
    painter.drawRoundedRect(QRectF(5, 10.5, 14, 10.5), 2.6, 2.6);
    QPainterPath shackle;
    shackle.moveTo(8, 10.5);
    shackle.lineTo(8, 7.5);
    shackle.arcTo(QRectF(8, 3.5, 8, 8), 180, -180);
    shackle.lineTo(16, 10.5);
    painter.drawPath(shackle);
    painter.setBrush(color);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(12, 15), 1.4, 1.4);
    painter.drawRect(QRectF(11.4, 15, 1.2, 2.6));
  });
  return g;
}

VaultGlyph lockReset() {
  static const VaultGlyph g([](QPainter& painter, const QRectF& box, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = std::min(box.width(), box.height()) / 24.0;
    painter.translate(box.center() - QPointF(12 * s, 12 * s));
    painter.scale(s, s);
    QPen pen(color, 1.8);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    // From 100 degrees, 290 counter-clockwise ends at 30 and leaves the gap at the upper right.
    // The arc starts near 10.4, 3.1, the point where both strokes of the arrow head meet.
    painter.drawArc(QRectF(3, 3, 18, 18), 100 * 16, 290 * 16);
    painter.drawLine(QPointF(10.4, 3.1), QPointF(13.2, 1.4));
    painter.drawLine(QPointF(10.4, 3.1), QPointF(12.6, 5.6));
    painter.drawRoundedRect(QRectF(8.5, 11, 7, 5.5), 1.2, 1.2);
    painter.drawArc(QRectF(9.8, 7.8, 4.4, 5.6), 0, 180 * 16);
    painter.restore();
  });
  return g;
}

VaultGlyph shieldLock() {
  static const VaultGlyph g = lineArt(Fit::square, kStroke, [](QPainter& p, const QColor&) {
    QPainterPath shield;
    shield.moveTo(12, 2.2);
    shield.lineTo(20, 5.2);
    shield.lineTo(20, 11);
    shield.cubicTo(20, 16.2, 16.6, 19.8, 12, 21.8);
    shield.cubicTo(7.4, 19.8, 4, 16.2, 4, 11);
    shield.lineTo(4, 5.2);
    shield.closeSubpath();
    p.drawPath(shield);
    // At scale 0.6 the body is 8.4 wide and runs from 6.6 + 4.8 = 11.4 to 17.4, inside the shield,
    // with the same stroke width as its outline.
    drawPadlock(p, 12, 6.6, 0.6);
  });
  return g;
}

// ---- Settings rows ----

VaultGlyph cloud() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    QPainterPath c;
    c.moveTo(7, 18.5);
    c.cubicTo(3.8, 18.5, 2.5, 16.3, 2.5, 14.4);
    c.cubicTo(2.5, 12.2, 4.2, 10.5, 6.4, 10.4);
    c.cubicTo(7.1, 7.2, 9.6, 5.3, 12.5, 5.3);
    c.cubicTo(15.9, 5.3, 18.4, 7.9, 18.6, 11.1);
    c.cubicTo(20.4, 11.4, 21.6, 12.9, 21.6, 14.8);
    c.cubicTo(21.6, 16.9, 20, 18.5, 17.9, 18.5);
    // Draws the flat base at 18.5, which no curve covers.
    c.closeSubpath();
    p.path(c);
  });
  return g;
}

VaultGlyph paintBrush() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.line(20.5, 3.5, 11.5, 12.5);
    QPainterPath tip;
    tip.moveTo(10.2, 12.2);
    tip.cubicTo(12.2, 12.2, 12.8, 14.2, 11.8, 15.6);
    tip.cubicTo(10.6, 17.4, 7.8, 17.2, 6.2, 20.4);
    tip.cubicTo(5, 18.6, 5.2, 15.6, 6.8, 13.8);
    tip.cubicTo(7.7, 12.8, 8.9, 12.2, 10.2, 12.2);
    tip.closeSubpath();
    p.path(tip);
    // Crosses the handle at a right angle: its middle, 18.7, 5.3, lies on the handle's line, where
    // x + y is 24.
    p.line(17.2, 3.8, 20.2, 6.8);
  });
  return g;
}

VaultGlyph playCircle() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.circle(12, 12, 9);
    // The triangle sits right of the middle so that it looks centred: the mean of its corners' x
    // is 35.8 / 3, about 11.9.
    p.polygon({QPointF(10, 8.4), QPointF(15.8, 12), QPointF(10, 15.6)});
  });
  return g;
}

VaultGlyph sparkles() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    // Control points at the star's centre pull all four sides inward, which gives the long thin
    // points.
    const auto star = [&p](double cx, double cy, double r) {
      QPainterPath s;
      s.moveTo(cx, cy - r);
      s.quadTo(cx, cy, cx + r, cy);
      s.quadTo(cx, cy, cx, cy + r);
      s.quadTo(cx, cy, cx - r, cy);
      s.quadTo(cx, cy, cx, cy - r);
      p.path(s);
    };
    star(10, 13, 7.5);
    star(18.5, 5.5, 3.2);
  });
  return g;
}

VaultGlyph sliders() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.line(3.5, 6, 20.5, 6);
    p.line(3.5, 12, 20.5, 12);
    p.line(3.5, 18, 20.5, 18);
    // circle() fills with the painter's current brush, so the knobs are solid while this is set;
    // it is cleared again after them.
    p.painter().setBrush(p.painter().pen().color());
    p.circle(8.5, 6, 2.2);
    p.circle(15.5, 12, 2.2);
    p.circle(10, 18, 2.2);
    p.painter().setBrush(Qt::NoBrush);
  });
  return g;
}

VaultGlyph speakerOff() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.polygon({QPointF(3.5, 9.2), QPointF(7.2, 9.2), QPointF(12, 5), QPointF(12, 19), QPointF(7.2, 14.8),
               QPointF(3.5, 14.8)});
    p.line(15.5, 9.5, 20.5, 14.5);
    p.line(20.5, 9.5, 15.5, 14.5);
  });
  return g;
}

VaultGlyph motionPhoto() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    QPen dashed = p.painter().pen();
    // Dashes count in pen widths: 2.2 * 1.8 = 3.96 units on and 3.6 off, and the round caps take
    // 0.9 from each end of a gap.
    dashed.setDashPattern({2.2, 2.0});
    p.painter().setPen(dashed);
    p.circle(12, 12, 9.5);
    QPen solid = dashed;
    solid.setStyle(Qt::SolidLine);
    // The frame needs a solid line again. dot() then fills the middle and puts the helper's
    // original pen back.
    p.painter().setPen(solid);
    p.roundRect(7.5, 8, 9, 8, 1.6);
    p.dot(12, 12, 1.6);
  });
  return g;
}

VaultGlyph timer() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    // The dial is centred at 13.5, below the grid's middle, which leaves room for the crown: its
    // top is at 13.5 - 7.8 = 5.7, the crown at 2.8.
    p.circle(12, 13.5, 7.8);
    p.line(12, 13.5, 12, 9.2);
    p.line(9.5, 2.8, 14.5, 2.8);
    p.line(18.2, 6.3, 19.6, 4.9);
  });
  return g;
}

VaultGlyph repeat() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.polyline({QPointF(4, 11.5), QPointF(4, 9), QPointF(6, 7), QPointF(19.5, 7)});
    p.polyline({QPointF(16.5, 4), QPointF(19.5, 7), QPointF(16.5, 10)});
    // The second arrow is the first turned half way round 12, 12, so 4, 9 becomes 20, 15; change
    // both together.
    p.polyline({QPointF(20, 12.5), QPointF(20, 15), QPointF(18, 17), QPointF(4.5, 17)});
    p.polyline({QPointF(7.5, 14), QPointF(4.5, 17), QPointF(7.5, 20)});
  });
  return g;
}

VaultGlyph brightness() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.circle(12, 12, 4.6);
    QPainterPath half;
    half.moveTo(12, 7.4);
    // From the top, 180 degrees clockwise to the bottom, so the right half is filled; closing adds
    // the straight edge.
    half.arcTo(QRectF(7.4, 7.4, 9.2, 9.2), 90, -180);
    half.closeSubpath();
    p.painter().setBrush(p.painter().pen().color());
    p.path(half);
    p.painter().setBrush(Qt::NoBrush);
    // Rays every 45 degrees between radii 7.4 and 9.4: the first runs from 19.4, 12 to 21.4, 12.
    for (int i = 0; i < 8; ++i) {
      const double a = i * M_PI / 4;
      p.line(12 + 7.4 * std::cos(a), 12 + 7.4 * std::sin(a), 12 + 9.4 * std::cos(a), 12 + 9.4 * std::sin(a));
    }
  });
  return g;
}

// Nothing is filled, so both outlines show where the squares overlap, from 8.5 to 15.5.
VaultGlyph layers() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.roundRect(3.5, 3.5, 12, 12, 2.4);
    p.roundRect(8.5, 8.5, 12, 12, 2.4);
  });
  return g;
}

VaultGlyph textSize() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.polyline({QPointF(2.5, 19.5), QPointF(8.5, 4.5), QPointF(14.5, 19.5)});
    // The ends lie on the letter's legs: at 13.6 the left leg is at 2.5 + 6 * 5.9 / 15, about 4.9.
    // Moving the bar means computing both ends again, here and in the small letter.
    p.line(4.9, 13.6, 12.1, 13.6);
    p.polyline({QPointF(14.5, 19.5), QPointF(18, 10.5), QPointF(21.5, 19.5)});
    p.line(15.8, 16.2, 20.2, 16.2);
  });
  return g;
}

}  // namespace glyphs

}  // namespace orlimar
