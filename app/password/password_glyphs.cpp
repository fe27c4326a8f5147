/*
 * Draws the icons as vector shapes at the size and colour passed in when painting. All but the
 * sparkles go through one helper that maps a 24 by 24 grid onto the target rectangle and sets the
 * outline pen; the sparkles compute their own square. Glyphs are built on first use, kept in
 * function-local statics and returned by value.
 */
#include "password/password_glyphs.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <functional>

namespace orlimar::password_glyphs {
namespace {

VaultGlyph lineGlyph(std::function<void(QPainter&, const QColor&)> draw) {
  return VaultGlyph([draw](QPainter& p, const QRectF& r, const QColor& c) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(r.topLeft());
    // The scale also applies to the pen: in a 48-pixel square the 2-unit stroke comes out 4 pixels
    // wide. A rectangle that is not square stretches the drawing.
    p.scale(r.width() / 24.0, r.height() / 24.0);
    p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    draw(p, c);
    p.restore();
  });
}

}  // namespace

VaultGlyph tag() {
  static const VaultGlyph glyph = lineGlyph([](QPainter& p, const QColor&) {
    const QPointF shape[] = {{3, 3}, {11, 3}, {21, 13}, {13, 21}, {3, 11}};
    p.drawPolygon(shape, 5);
    p.drawEllipse(QPointF(7.5, 7.5), 1, 1);
  });
  return glyph;
}

VaultGlyph card() {
  static const VaultGlyph glyph = lineGlyph([](QPainter& p, const QColor&) {
    p.drawRoundedRect(QRectF(3, 5, 18, 14), 2, 2);
    p.drawLine(QPointF(3, 10), QPointF(21, 10));
  });
  return glyph;
}

VaultGlyph more() {
  static const VaultGlyph glyph = lineGlyph([](QPainter& p, const QColor&) {
    // Radius 1 under a 2-unit pen inks everything out to 2 units from the centre, so each ring
    // shows as a solid dot without a brush.
    for (double x : {5.0, 12.0, 19.0}) p.drawEllipse(QPointF(x, 12), 1, 1);
  });
  return glyph;
}

VaultGlyph star(bool filled) {
  static const auto make = [](bool fill) {
    return lineGlyph([fill](QPainter& p, const QColor& c) {
      QPolygonF shape;
      for (int i = 0; i < 10; ++i) {
        // Even corners are tips and odd ones notches, 36 degrees apart, starting straight up: i =
        // 0 gives (12, 3.1), i = 5 the notch at (12, 16.8).
        const double radius = i % 2 == 0 ? 9.5 : 4.2;
        const double angle = -M_PI / 2 + i * M_PI / 5;
        shape << QPointF(12 + radius * std::cos(angle), 12.6 + radius * std::sin(angle));
      }
      if (fill) p.setBrush(c);
      p.drawPolygon(shape);
    });
  };
  static const VaultGlyph outlined = make(false);
  static const VaultGlyph full = make(true);
  return filled ? full : outlined;
}

VaultGlyph filter() {
  static const VaultGlyph glyph = lineGlyph([](QPainter& p, const QColor&) {
    const QPointF funnel[] = {{4, 5}, {20, 5}, {14, 12.5}, {14, 19}, {10, 21}, {10, 12.5}};
    p.drawPolygon(funnel, 6);
  });
  return glyph;
}

VaultGlyph downloadTray() {
  static const VaultGlyph glyph = lineGlyph([](QPainter& p, const QColor&) {
    p.drawLine(QPointF(12, 3), QPointF(12, 14));
    p.drawPolyline(QPolygonF({{7.5, 9.5}, {12, 14}, {16.5, 9.5}}));
    p.drawPolyline(QPolygonF({{4, 14}, {4, 20}, {20, 20}, {20, 14}}));
  });
  return glyph;
}

VaultGlyph warningFilled() {
  static const VaultGlyph glyph = lineGlyph([](QPainter& p, const QColor& c) {
    QPainterPath triangle;
    triangle.moveTo(12, 2.5);
    triangle.lineTo(22.5, 20.5);
    triangle.lineTo(1.5, 20.5);
    triangle.closeSubpath();
    QPainterPath mark;
    mark.addRoundedRect(QRectF(11, 8.5, 2, 6.5), 1, 1);
    mark.addEllipse(QPointF(12, 17.5), 1.2, 1.2);
    // Subtracting leaves real holes, so whatever lies behind the icon shows through the mark.
    p.fillPath(triangle.subtracted(mark), c);
  });
  return glyph;
}

VaultGlyph sparkles() {
  static const VaultGlyph glyph([](QPainter& p, const QRectF& r, const QColor& color) {
    // Takes the largest centred square: in a 48 by 24 rectangle s is 24 and the square starts 12
    // in from the left.
    const double s = std::min(r.width(), r.height());
    const QPointF o(r.center().x() - s / 2, r.center().y() - s / 2);
    const auto star = [&](double cx, double cy, double radius) {
      const QPointF c = o + QPointF(cx * s, cy * s);
      const double k = radius * s;
      // Control points near the centre bend the sides inward: for k = 10 they lie 2.8 out on each
      // axis, and a side's middle passes at 3.9 instead of the 5 of a straight line.
      const double w = k * 0.28;
      QPainterPath path(c + QPointF(0, -k));
      path.quadTo(c + QPointF(w, -w), c + QPointF(k, 0));
      path.quadTo(c + QPointF(w, w), c + QPointF(0, k));
      path.quadTo(c + QPointF(-w, w), c + QPointF(-k, 0));
      path.quadTo(c + QPointF(-w, -w), c + QPointF(0, -k));
      p.fillPath(path, color);
    };
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    star(0.40, 0.58, 0.34);
    star(0.78, 0.24, 0.18);
    star(0.80, 0.80, 0.12);
    p.restore();
  });
  return glyph;
}

}  // namespace orlimar::password_glyphs
