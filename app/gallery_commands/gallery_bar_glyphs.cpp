/*
 * Builds the bar icons as vector drawings on a 24 by 24 grid. Each public function wraps its
 * drawing code with drawn(), which maps the grid onto the target rectangle and sets up an outline
 * pen; solid parts go through filled(). The result is kept in a function-local static, built on
 * the first call and returned by value afterwards. Rectangle and colour arrive only at paint time,
 * so one cached glyph serves every size and theme.
 */
#include "gallery_commands/gallery_bar_glyphs.h"

#include <QPainter>
#include <QPainterPath>

#include <functional>

namespace orlimar::galleryGlyphs {

namespace {

using Draw = std::function<void(QPainter&, const QColor&)>;

// Scales the 24-unit drawing into the rectangle (kept square and centred),
// stroked with round caps.
VaultGlyph drawn(Draw draw) {
  return VaultGlyph([draw = std::move(draw)](QPainter& p, const QRectF& rect, const QColor& color) {
    // The shorter side sets the scale: a 30 by 22 rectangle gives side 22, a left inset of 4 and a
    // scale of 22 / 24, about 0.92. The pen scales too, so its 1.8 width becomes 1.65.
    const double side = std::min(rect.width(), rect.height());
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
    p.scale(side / 24.0, side / 24.0);
    p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    draw(p, color);
    p.restore();
  });
}

// Fills without an outline, so a shape keeps its exact size. The save and restore pair gives the
// caller its stroke pen back, and shape runs before this returns, so callers may capture locals by
// reference.
void filled(QPainter& p, const QColor& color, const std::function<void()>& shape) {
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  shape();
  p.restore();
}

QPainterPath cloudPath() {
  QPainterPath c;
  c.moveTo(7, 19);
  c.cubicTo(3.8, 19, 2.5, 16.8, 2.5, 14.9);
  c.cubicTo(2.5, 12.7, 4.2, 11, 6.4, 10.9);
  c.cubicTo(7.1, 7.7, 9.6, 5.8, 12.5, 5.8);
  c.cubicTo(15.9, 5.8, 18.4, 8.4, 18.6, 11.6);
  c.cubicTo(20.4, 11.9, 21.6, 13.4, 21.6, 15.3);
  c.cubicTo(21.6, 17.4, 20, 19, 17.9, 19);
  // The last curve ends at (17.9, 19), level with the start at (7, 19), so closing the path draws
  // the flat base.
  c.closeSubpath();
  return c;
}

}  // namespace

VaultGlyph search() {
  static const VaultGlyph g = drawn([](QPainter& p, const QColor&) {
    p.drawEllipse(QPointF(10.5, 10.5), 6.5, 6.5);
    // The handle starts about 6.8 from the lens centre, inside the ring's stroke (5.6 to 7.4), so
    // the two join without a gap.
    p.drawLine(QPointF(15.3, 15.3), QPointF(20.5, 20.5));
  });
  return g;
}

VaultGlyph more() {
  static const VaultGlyph g = drawn([](QPainter& p, const QColor& color) {
    filled(p, color, [&p] {
      // Spaced 6.5 apart around 12, the middle of the grid.
      for (const double x : {5.5, 12.0, 18.5}) p.drawEllipse(QPointF(x, 12), 1.8, 1.8);
    });
  });
  return g;
}

VaultGlyph calendar() {
  static const VaultGlyph g = drawn([](QPainter& p, const QColor& color) {
    p.drawRoundedRect(QRectF(3.5, 5, 17, 15.5), 2.5, 2.5);
    p.drawLine(QPointF(3.5, 9.5), QPointF(20.5, 9.5));
    p.drawLine(QPointF(8, 3), QPointF(8, 6.5));
    p.drawLine(QPointF(16, 3), QPointF(16, 6.5));
    filled(p, color, [&p] {
      // The outer columns line up with the two binding strokes at 8 and 16.
      for (const double y : {13.0, 17.0})
        for (const double x : {8.0, 12.0, 16.0}) p.drawEllipse(QPointF(x, y), 1.1, 1.1);
    });
  });
  return g;
}

VaultGlyph gridView() {
  static const VaultGlyph g = drawn([](QPainter& p, const QColor&) {
    // Tiles of 6.5 starting at 4 and 13.5 leave a gap of 3 and span 4 to 20, centred on 12.
    for (const double y : {4.0, 13.5})
      for (const double x : {4.0, 13.5}) p.drawRoundedRect(QRectF(x, y, 6.5, 6.5), 1.5, 1.5);
  });
  return g;
}

VaultGlyph listView() {
  static const VaultGlyph g = drawn([](QPainter& p, const QColor& color) {
    for (const double y : {6.0, 12.0, 18.0}) p.drawLine(QPointF(9, y), QPointF(20.5, y));
    filled(p, color, [&p] {
      for (const double y : {6.0, 12.0, 18.0}) p.drawEllipse(QPointF(4.5, y), 1.4, 1.4);
    });
  });
  return g;
}

VaultGlyph checkSquare() {
  static const VaultGlyph g = drawn([](QPainter& p, const QColor&) {
    p.drawRoundedRect(QRectF(3.5, 3.5, 17, 17), 3.5, 3.5);
    QPainterPath tick;
    tick.moveTo(7.8, 12.3);
    tick.lineTo(10.7, 15.2);
    tick.lineTo(16.4, 9.2);
    p.drawPath(tick);
  });
  return g;
}

VaultGlyph checkSquareFilled() {
  static const VaultGlyph g = drawn([](QPainter& p, const QColor& color) {
    QPainterPath box;
    box.addRoundedRect(QRectF(3, 3, 18, 18), 3.5, 3.5);
    QPainterPathStroker stroker;
    stroker.setWidth(2.2);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    QPainterPath tick;
    tick.moveTo(7.8, 12.3);
    tick.lineTo(10.7, 15.2);
    tick.lineTo(16.4, 9.2);
    // The tick is an open line, so the stroker first turns it into an area 2.2 wide. Subtracting
    // that leaves a hole in the box through which the background shows, and no second colour is
    // needed.
    const QPainterPath shape = box.subtracted(stroker.createStroke(tick));
    filled(p, color, [&p, &shape] { p.drawPath(shape); });
  });
  return g;
}

VaultGlyph emptySquare() {
  static const VaultGlyph g =
      drawn([](QPainter& p, const QColor&) { p.drawRoundedRect(QRectF(3.5, 3.5, 17, 17), 3.5, 3.5); });
  return g;
}

VaultGlyph stopCircle() {
  static const VaultGlyph g = drawn([](QPainter& p, const QColor& color) {
    p.drawEllipse(QPointF(12, 12), 9, 9);
    // From 8.5 with size 7 it ends at 15.5, centred in the ring.
    filled(p, color, [&p] { p.drawRoundedRect(QRectF(8.5, 8.5, 7, 7), 1.2, 1.2); });
  });
  return g;
}

VaultGlyph pauseCircle() {
  static const VaultGlyph g = drawn([](QPainter& p, const QColor&) {
    p.drawEllipse(QPointF(12, 12), 9, 9);
    p.drawLine(QPointF(10, 8.5), QPointF(10, 15.5));
    p.drawLine(QPointF(14, 8.5), QPointF(14, 15.5));
  });
  return g;
}

VaultGlyph cloudCheck() {
  static const VaultGlyph g = drawn([](QPainter& p, const QColor&) {
    p.drawPath(cloudPath());
    QPainterPath tick;
    tick.moveTo(9.2, 13.6);
    tick.lineTo(11.3, 15.6);
    tick.lineTo(15.2, 11.4);
    p.drawPath(tick);
  });
  return g;
}

VaultGlyph filter() {
  static const VaultGlyph g = drawn([](QPainter& p, const QColor&) {
    QPainterPath funnel;
    funnel.moveTo(3.5, 5);
    funnel.lineTo(20.5, 5);
    funnel.lineTo(14, 12.5);
    funnel.lineTo(14, 19);
    funnel.lineTo(10, 20.5);
    funnel.lineTo(10, 12.5);
    // Closing draws the left slope, from (10, 12.5) back to (3.5, 5).
    funnel.closeSubpath();
    p.drawPath(funnel);
  });
  return g;
}

VaultGlyph checkCircle() {
  static const VaultGlyph g = drawn([](QPainter& p, const QColor&) {
    p.drawEllipse(QPointF(12, 12), 9, 9);
    QPainterPath tick;
    tick.moveTo(8, 12.3);
    tick.lineTo(10.8, 15);
    tick.lineTo(16.2, 9.4);
    p.drawPath(tick);
  });
  return g;
}

VaultGlyph clipboard() {
  static const VaultGlyph g = drawn([](QPainter& p, const QColor&) {
    p.drawRoundedRect(QRectF(5, 4.5, 14, 17), 2.2, 2.2);
    // The clip spans y 2.8 to 6.4 across the board's top edge at 4.5; with no brush set, that edge
    // stays visible through it.
    p.drawRoundedRect(QRectF(8.8, 2.8, 6.4, 3.6), 1.2, 1.2);
    p.drawLine(QPointF(8.5, 11), QPointF(15.5, 11));
    p.drawLine(QPointF(8.5, 15), QPointF(13.5, 15));
  });
  return g;
}

}  // namespace orlimar::galleryGlyphs
