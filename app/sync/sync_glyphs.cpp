/*
 * Builds the sync icons as line drawings on a 24-unit grid. Each icon function assembles its path
 * once, in a function-local static, and returns a copy of that glyph on later calls. outline()
 * wraps the path in a callback that scales and strokes it at paint time, so one path serves every
 * size and colour.
 */
#include "sync/sync_glyphs.h"

#include <QPainter>
#include <QPainterPath>

namespace orlimar::syncGlyphs {
namespace {

// The path drawn on the 24-unit grid, fitted into the square centred in rect.
VaultGlyph outline(QPainterPath path) {
  return VaultGlyph([path = std::move(path)](QPainter& painter, const QRectF& rect, const QColor& colour) {
    const double side = std::min(rect.width(), rect.height());
    // For a 48 by 32 rect at the origin, side is 32: the grid is scaled by 32/24 and moved by (8,
    // 0). The pen scales with it.
    QTransform fit;
    fit.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
    fit.scale(side / 24.0, side / 24.0);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Combined with the painter's current transform, not replacing it, so the caller's own offset
    // still applies.
    painter.setTransform(fit, true);
    painter.strokePath(path, QPen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.restore();
  });
}

// An arc of the circle around (cx, cy) from `start` degrees over `sweep`.
void arc(QPainterPath& path, double cx, double cy, double radius, double start, double sweep) {
  const QRectF box(cx - radius, cy - radius, 2 * radius, 2 * radius);
  // Without this move, arcTo() would draw a line from the path's last point to the start of the
  // arc.
  path.arcMoveTo(box, start);
  path.arcTo(box, start, sweep);
}

// A vertical arrow from the tail's height to the tip's.
VaultGlyph verticalArrow(double tail, double tip) {
  // y grows downwards, so the head's ends lie 5.5 behind the tip: at 10.5 for an arrow from 20 to
  // 5, at 13.5 for one from 4 to 19.
  const double back = tip < tail ? tip + 5.5 : tip - 5.5;
  QPainterPath path;
  path.moveTo(12, tail);
  path.lineTo(12, tip);
  path.moveTo(6.5, back);
  path.lineTo(12, tip);
  path.lineTo(17.5, back);
  return outline(path);
}

}  // namespace

VaultGlyph wifi() {
  static const VaultGlyph glyph = [] {
    QPainterPath path;
    // Qt counts degrees counter-clockwise from three o'clock, so 50 to 130 is centred on straight
    // up.
    arc(path, 12, 19, 14, 50, 80);
    arc(path, 12, 19, 9.5, 50, 80);
    arc(path, 12, 19, 5, 50, 80);
    // Only stroked, yet it looks solid: the pen reaches 1 unit inwards, more than the radius of
    // 0.6.
    path.addEllipse(QPointF(12, 19), 0.6, 0.6);
    return outline(path);
  }();
  return glyph;
}

VaultGlyph antenna() {
  static const VaultGlyph glyph = [] {
    QPainterPath path;
    path.addEllipse(QPointF(12, 10), 1.5, 1.5);
    path.moveTo(12, 11.5);
    path.lineTo(12, 21);
    arc(path, 12, 10, 4.5, -40, 80);
    arc(path, 12, 10, 4.5, 140, 80);
    arc(path, 12, 10, 8.5, -40, 80);
    arc(path, 12, 10, 8.5, 140, 80);
    return outline(path);
  }();
  return glyph;
}

VaultGlyph syncing() {
  static const VaultGlyph glyph = [] {
    QPainterPath path;
    arc(path, 12, 12, 7.5, 20, 150);
    path.moveTo(3.5, 9.5);
    path.lineTo(4.7, 13);
    path.lineTo(8, 11.5);
    // The second half is the first turned by 180 degrees about (12, 12): each arrowhead point (x,
    // y) becomes (24 - x, 24 - y).
    arc(path, 12, 12, 7.5, 200, 150);
    path.moveTo(20.5, 14.5);
    path.lineTo(19.3, 11);
    path.lineTo(16, 12.5);
    return outline(path);
  }();
  return glyph;
}

VaultGlyph upload() {
  static const VaultGlyph glyph = verticalArrow(20, 5);
  return glyph;
}

VaultGlyph download() {
  static const VaultGlyph glyph = verticalArrow(4, 19);
  return glyph;
}

}  // namespace orlimar::syncGlyphs
