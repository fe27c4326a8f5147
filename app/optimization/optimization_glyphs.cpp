/*
 * Draws two line icons with QPainter calls. Each function builds its glyph once, in a local static
 * on the first call, and returns a copy of it from then on.
 */
#include "optimization/optimization_glyphs.h"

#include <QPainter>
#include <QPainterPath>

namespace orlimar::optimization_glyphs {

VaultGlyph archive() {
  static const VaultGlyph glyph = VaultGlyph::lineDrawing([](QPainter& p) {
    p.drawRoundedRect(QRectF(3, 4, 18, 4.5), 1, 1);
    p.drawRoundedRect(QRectF(4.5, 8.5, 15, 11.5), 2, 2);
    p.drawLine(QPointF(10, 12.5), QPointF(14, 12.5));
  });
  return glyph;
}

VaultGlyph shieldAlert() {
  static const VaultGlyph glyph = VaultGlyph::lineDrawing([](QPainter& p) {
    // The outline: straight shoulders, then one curve down to the point.
    const QPointF top(12, 2.5);
    // Both shoulders lie 7.5 from the centre line x = 12, which keeps the shield symmetric.
    const QPointF right(19.5, 5.5);
    const QPointF left(4.5, 5.5);
    QPainterPath shield(top);
    shield.lineTo(right);
    shield.quadTo(QPointF(19.5, 17.5), QPointF(12, 21.5));
    shield.quadTo(QPointF(4.5, 17.5), left);
    // Joins left back to top, which draws the second shoulder.
    shield.closeSubpath();
    p.drawPath(shield);
    p.drawLine(QPointF(12, 8), QPointF(12, 12.5));
    p.drawPoint(QPointF(12, 16));
  });
  return glyph;
}

}  // namespace orlimar::optimization_glyphs
