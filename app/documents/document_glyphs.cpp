/*
 * Builds vector icons as paths on a 24 by 24 grid. Each function describes only its outline and
 * passes it to stroked(), which wraps it in a glyph that scales, centres and strokes it in the
 * colour given at paint time. The glyphs are static locals, built on the first call and returned
 * from then on.
 */
#include "documents/document_glyphs.h"

#include <QPainter>
#include <QPainterPath>

namespace orlimar::document_glyphs {

namespace {

// A glyph of stroked paths on the 24-unit grid, scaled into the rectangle.
VaultGlyph stroked(std::function<void(QPainterPath&)> draw, double width = 2.0) {
  // The closure owns the drawing function and runs it again on each paint, so the function must
  // not refer to anything short-lived.
  return VaultGlyph([draw = std::move(draw), width](QPainter& p, const QRectF& rect, const QColor& colour) {
    QPainterPath path;
    draw(path);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The shorter side sets the scale, which keeps the icon square and centred. In a rectangle of
    // 48 by 24 the side is 24, so the grid starts 12 to the right at scale 1.
    const double side = std::min(rect.width(), rect.height());
    p.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
    p.scale(side / 24.0, side / 24.0);
    // The pen is set under the scaled painter, so its width is in grid units: 2.0 becomes 4 pixels
    // when the side is 48.
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Without this a brush left on the painter would fill the open shapes.
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    p.restore();
  });
}

}  // namespace

VaultGlyph search() {
  static const VaultGlyph glyph = stroked([](QPainterPath& path) {
    path.addEllipse(QPointF(10.5, 10.5), 6.0, 6.0);
    path.moveTo(15, 15);
    path.lineTo(20, 20);
  });
  return glyph;
}

VaultGlyph undo() {
  static const VaultGlyph glyph = stroked([](QPainterPath& path) {
    path.moveTo(9, 5);
    path.lineTo(5, 9);
    path.lineTo(9, 13);
    path.moveTo(5, 9);
    path.lineTo(14, 9);
    path.cubicTo(17.5, 9, 20, 11.5, 20, 14.5);
    path.cubicTo(20, 17.5, 17.5, 19, 14, 19);
    path.lineTo(9, 19);
  });
  return glyph;
}

VaultGlyph redo() {
  // The mirror image of undo(), with each x replaced by 24 - x: the tip at 5 moves to 19. Change
  // both together.
  static const VaultGlyph glyph = stroked([](QPainterPath& path) {
    path.moveTo(15, 5);
    path.lineTo(19, 9);
    path.lineTo(15, 13);
    path.moveTo(19, 9);
    path.lineTo(10, 9);
    path.cubicTo(6.5, 9, 4, 11.5, 4, 14.5);
    path.cubicTo(4, 17.5, 6.5, 19, 10, 19);
    path.lineTo(15, 19);
  });
  return glyph;
}

VaultGlyph arrowUp() {
  static const VaultGlyph glyph = stroked([](QPainterPath& path) {
    path.moveTo(12, 19);
    path.lineTo(12, 5);
    path.moveTo(6, 11);
    path.lineTo(12, 5);
    path.lineTo(18, 11);
  });
  return glyph;
}

VaultGlyph arrowDown() {
  // arrowUp() turned upside down, with each y replaced by 24 - y.
  static const VaultGlyph glyph = stroked([](QPainterPath& path) {
    path.moveTo(12, 5);
    path.lineTo(12, 19);
    path.moveTo(6, 13);
    path.lineTo(12, 19);
    path.lineTo(18, 13);
  });
  return glyph;
}

VaultGlyph textSize() {
  // Both letters stand on the same baseline, y = 19, and each crossbar ends close to the slanted
  // legs.
  static const VaultGlyph glyph = stroked([](QPainterPath& path) {
    path.moveTo(3, 19);
    path.lineTo(8.5, 5);
    path.lineTo(14, 19);
    path.moveTo(5.2, 14);
    path.lineTo(11.8, 14);
    path.moveTo(14.5, 19);
    path.lineTo(17.75, 11);
    path.lineTo(21, 19);
    path.moveTo(15.6, 16.5);
    path.lineTo(19.9, 16.5);
  });
  return glyph;
}

VaultGlyph code() {
  static const VaultGlyph glyph = stroked([](QPainterPath& path) {
    path.moveTo(8, 7);
    path.lineTo(3, 12);
    path.lineTo(8, 17);
    path.moveTo(16, 7);
    path.lineTo(21, 12);
    path.lineTo(16, 17);
    path.moveTo(13.5, 5);
    path.lineTo(10.5, 19);
  });
  return glyph;
}

VaultGlyph dataObject() {
  // The right brace mirrors the left one around x = 12, so a change to one needs the same change
  // to the other.
  static const VaultGlyph glyph = stroked([](QPainterPath& path) {
    path.moveTo(9, 4);
    path.cubicTo(6, 4, 6.5, 6, 6.5, 8.5);
    path.cubicTo(6.5, 10.5, 6, 12, 4, 12);
    path.cubicTo(6, 12, 6.5, 13.5, 6.5, 15.5);
    path.cubicTo(6.5, 18, 6, 20, 9, 20);
    path.moveTo(15, 4);
    path.cubicTo(18, 4, 17.5, 6, 17.5, 8.5);
    path.cubicTo(17.5, 10.5, 18, 12, 20, 12);
    path.cubicTo(18, 12, 17.5, 13.5, 17.5, 15.5);
    path.cubicTo(17.5, 18, 18, 20, 15, 20);
  });
  return glyph;
}

VaultGlyph moreDots() {
  static const VaultGlyph glyph = stroked(
      [](QPainterPath& path) {
        // The stroke is wider than each circle's radius, so it covers the middle and gives a solid
        // dot of radius 0.6 + 2.6 / 2 = 1.9.
        for (const double x : {5.0, 12.0, 19.0}) path.addEllipse(QPointF(x, 12), 0.6, 0.6);
      },
      2.6);
  return glyph;
}

}  // namespace orlimar::document_glyphs
