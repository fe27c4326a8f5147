/*
 * Draws a few line icons from coordinates fixed on a 24-unit grid. Each public function wraps a
 * Shape in a VaultGlyph whose callback fits a centred square into the target rectangle, scales the
 * grid to it and calls drawShape. Nothing is drawn until paint time, so one glyph serves any size
 * and colour. Each call builds its own glyph, so two results of one function differ under
 * operator==, which compares the shared pointer.
 */
#include "shell/kit/kit_icons.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace orlimar::kitglyphs {
namespace {

enum class Shape { add, arrowBack, chevronDown, document, lock, warning };

// Draws one shape on the 24-unit grid in color; the painter is already
// scaled to the grid.
void drawShape(QPainter& p, Shape shape, const QColor& color) {
  QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // Fills a dot 2.6 units wide; the save and restore bring back the stroke pen and empty brush for
  // whatever is drawn next.
  auto dot = [&p, &color](double x, double y) {
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(x, y), 1.3, 1.3);
    p.restore();
  };
  switch (shape) {
    case Shape::add:
      p.drawLine(QPointF(12, 5), QPointF(12, 19));
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      break;
    case Shape::arrowBack: {
      p.drawLine(QPointF(19.5, 12), QPointF(4.5, 12));
      const QPointF head[] = {{11, 5.5}, {4.5, 12}, {11, 18.5}};
      p.drawPolyline(head, 3);
      break;
    }
    case Shape::chevronDown: {
      const QPointF v[] = {{6.5, 9.5}, {12, 15}, {17.5, 9.5}};
      p.drawPolyline(v, 3);
      break;
    }
    case Shape::document: {
      QPainterPath page;
      page.moveTo(13.5, 3);
      page.lineTo(7, 3);
      page.quadTo(5, 3, 5, 5);
      page.lineTo(5, 19);
      page.quadTo(5, 21, 7, 21);
      page.lineTo(17, 21);
      page.quadTo(19, 21, 19, 19);
      page.lineTo(19, 8.5);
      // Closing the path draws the slanted edge from (19, 8.5) back to (13.5, 3), the cut corner
      // that the fold lines then complete.
      page.closeSubpath();
      p.drawPath(page);
      QPainterPath fold;
      fold.moveTo(13.5, 3);
      fold.lineTo(13.5, 8.5);
      fold.lineTo(19, 8.5);
      p.drawPath(fold);
      p.drawLine(QPointF(8.5, 13), QPointF(15.5, 13));
      p.drawLine(QPointF(8.5, 16.5), QPointF(13.5, 16.5));
      break;
    }
    case Shape::lock:
      p.drawRoundedRect(QRectF(5, 10.5, 14, 10), 2, 2);
      // Qt counts arc angles in sixteenths of a degree, so this is the upper half of the ellipse;
      // it ends at y = 8, where the two legs take over down to the body.
      p.drawArc(QRectF(8, 3.5, 8, 9), 0, 180 * 16);
      p.drawLine(QPointF(8, 8), QPointF(8, 10.5));
      p.drawLine(QPointF(16, 8), QPointF(16, 10.5));
      dot(12, 15.5);
      break;
    case Shape::warning: {
      QPainterPath tri;
      tri.moveTo(12, 3.5);
      tri.lineTo(21.5, 20);
      tri.lineTo(2.5, 20);
      tri.closeSubpath();
      p.drawPath(tri);
      p.drawLine(QPointF(12, 9.5), QPointF(12, 14));
      dot(12, 17);
      break;
    }
  }
}

VaultGlyph glyphOf(Shape shape) {
  return VaultGlyph([shape](QPainter& painter, const QRectF& rect, const QColor& color) {
    const double side = std::min(rect.width(), rect.height());
    if (side <= 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Translating before scaling keeps the offset in the caller's units: a 40x20 rectangle gives
    // side 20, an x offset of 10 and a 2-unit stroke about 1.67 wide.
    painter.translate(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0);
    painter.scale(side / 24.0, side / 24.0);
    drawShape(painter, shape, color);
    painter.restore();
  });
}

}  // namespace

VaultGlyph add() { return glyphOf(Shape::add); }
VaultGlyph arrowBack() { return glyphOf(Shape::arrowBack); }
VaultGlyph chevronDown() { return glyphOf(Shape::chevronDown); }
VaultGlyph document() { return glyphOf(Shape::document); }
VaultGlyph lock() { return glyphOf(Shape::lock); }
VaultGlyph warning() { return glyphOf(Shape::warning); }

}  // namespace orlimar::kitglyphs
