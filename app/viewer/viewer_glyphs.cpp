/*
 * Paints the viewer's icons as vector strokes, so they can be drawn at any size and colour. Each
 * public function wraps its own drawing steps in grid(), which prepares the painter, runs the
 * steps in 24-unit coordinates and restores the painter afterwards. Filled spots go through dot(),
 * since grid() leaves the brush off.
 */
#include "viewer/viewer_glyphs.h"

#include <QPainter>
#include <QPainterPath>

namespace orlimar::viewerGlyphs {

namespace {

using Draw = std::function<void(QPainter&)>;

// Scales the 24-unit drawing into rect with a rounded stroke of 1.8 units.
VaultGlyph grid(Draw draw) {
  // The closure owns the drawing steps by move, so the glyph stays usable after grid() has
  // returned.
  return VaultGlyph([draw = std::move(draw)](QPainter& p, const QRectF& rect, const QColor& color) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(rect.topLeft());
    // The pen is scaled along with the shapes: a 48-pixel square doubles everything and gives a
    // 3.6-pixel stroke. A rect that isn't square stretches the icon.
    p.scale(rect.width() / 24.0, rect.height() / 24.0);
    QPen pen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    draw(p);
    p.restore();
  });
}

// Fills with the current pen's colour and restores the pen afterwards, which live() relies on to
// stroke its rings after the dot.
void dot(QPainter& p, QPointF at, double r) {
  p.save();
  p.setBrush(p.pen().color());
  p.setPen(Qt::NoPen);
  p.drawEllipse(at, r, r);
  p.restore();
}

}  // namespace

VaultGlyph ellipsis() {
  static const VaultGlyph g = grid([](QPainter& p) {
    for (const double x : {5.5, 12.0, 18.5}) dot(p, {x, 12}, 1.7);
  });
  return g;
}

VaultGlyph slideshowPlay() {
  static const VaultGlyph g = grid([](QPainter& p) {
    p.drawRoundedRect(QRectF(3, 5, 18, 14), 3, 3);
    p.drawPolygon(QPolygonF({{10, 9}, {15.5, 12}, {10, 15}}));
  });
  return g;
}

VaultGlyph slideshowPause() {
  static const VaultGlyph g = grid([](QPainter& p) {
    p.drawRoundedRect(QRectF(3, 5, 18, 14), 3, 3);
    p.drawLine(QPointF(10, 9), QPointF(10, 15));
    p.drawLine(QPointF(14, 9), QPointF(14, 15));
  });
  return g;
}

VaultGlyph compress() {
  static const VaultGlyph g = grid([](QPainter& p) {
    p.drawPolyline(QPolygonF({{14, 3.5}, {6, 3.5}, {6, 20.5}, {18, 20.5}, {18, 7.5}, {14, 3.5}}));
    p.drawLine(QPointF(12, 9), QPointF(12, 16.5));
    p.drawPolyline(QPolygonF({{9, 13.5}, {12, 16.5}, {15, 13.5}}));
  });
  return g;
}

VaultGlyph live() {
  static const VaultGlyph g = grid([](QPainter& p) {
    dot(p, {12, 12}, 2.4);
    p.drawEllipse(QPointF(12, 12), 5.5, 5.5);
    QPen dashed = p.pen();
    // Dash lengths count in pen widths: 1.2 × 1.8 = 2.16 units drawn, then 1.8 × 1.8 = 3.24 units
    // of gap, which the round caps narrow by 1.8.
    dashed.setDashPattern({1.2, 1.8});
    p.setPen(dashed);
    p.drawEllipse(QPointF(12, 12), 9, 9);
  });
  return g;
}

VaultGlyph chevronLeft() {
  static const VaultGlyph g = grid([](QPainter& p) { p.drawPolyline(QPolygonF({{15, 5}, {8, 12}, {15, 19}})); });
  return g;
}

VaultGlyph chevronRight() {
  static const VaultGlyph g = grid([](QPainter& p) { p.drawPolyline(QPolygonF({{9, 5}, {16, 12}, {9, 19}})); });
  return g;
}

}  // namespace orlimar::viewerGlyphs
