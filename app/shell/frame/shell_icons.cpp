/*
 * Paints the application's line icons on a 24-unit grid. paintShellIcon fits the grid into the
 * caller's box, sets the pen and then draws the chosen icon; the helpers above it add strokes in
 * grid units and rely on that setup. Both photo icons share drawLandscape, and the plain padlock
 * and the shield share drawPadlock. The painter's state is saved before and restored after, so the
 * caller gets it back unchanged.
 */
#include "shell/frame/shell_icons.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

// Icons are drawn on a 24 × 24 grid with a 1.8 stroke, then scaled.
constexpr double kGrid = 24.0;
constexpr double kStroke = 1.8;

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
  // Both radii come from the width, which keeps the sun a circle even if the frame is not square.
  p.drawEllipse(QPointF(x + 0.70 * w, y + 0.30 * h), 0.09 * w, 0.09 * w);
}

void drawGear(QPainter& p) {
  const QPointF c(12, 12);
  QPainterPath outline;
  constexpr int kTeeth = 8;
  constexpr double kOuter = 9.6;
  constexpr double kInner = 7.4;
  for (int i = 0; i < kTeeth * 4; ++i) {
    // Each tooth: rise, top, fall, root.
    const double a = (i / static_cast<double>(kTeeth * 4)) * 2.0 * M_PI - M_PI / 2.0;
    // Points 1 and 2 of each four lie on the outer radius, 0 and 3 on the inner one. The 32 points
    // are 11.25 degrees apart, clockwise from the top, so point 0 is (12, 4.6) and the first tooth
    // spans 11.25 to 22.5 degrees.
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
}

// The padlock is 18 * scale high, from top down; the pen width is not scaled. With top 2.6 and
// scale 1.05 the body begins at 11 and ends at 21.5.
void drawPadlock(QPainter& p, double cx, double top, double scale) {
  const double bodyW = 14.0 * scale;
  const double bodyH = 10.0 * scale;
  const double bodyY = top + 8.0 * scale;
  p.drawPath(roundedRect(cx - bodyW / 2, bodyY, bodyW, bodyH, 2.2 * scale));
  QPainterPath shackle;
  const double sw = 9.0 * scale;
  shackle.moveTo(cx - sw / 2, bodyY);
  shackle.lineTo(cx - sw / 2, top + 4.5 * scale);
  // The negative sweep goes clockwise over the top. The arc starts at half its height, top + 4.5 *
  // scale, exactly where the left line ends, so the two join without a kink.
  shackle.arcTo(QRectF(cx - sw / 2, top, sw, sw), 180, -180);
  shackle.lineTo(cx + sw / 2, bodyY);
  p.drawPath(shackle);
  p.drawLine(QPointF(cx, bodyY + 3.4 * scale), QPointF(cx, bodyY + 6.2 * scale));
}

}  // namespace

void paintShellIcon(QPainter& painter, ShellIcon icon, const QRectF& box, const QColor& color) {
  const double side = std::min(box.width(), box.height());
  if (side <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(box.center().x() - side / 2.0, box.center().y() - side / 2.0);
  painter.scale(side / kGrid, side / kGrid);
  // The width is in grid units and grows with the icon: at a side of 48 the line is 3.6 wide.
  QPen pen(color, kStroke);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);

  switch (icon) {
    case ShellIcon::photos: {
      // A photo lying on a larger rectangle behind it.
      painter.drawPath(roundedRect(6.5, 3, 14.5, 14.5, 2.4));
      QPainterPath behind;
      // No brush is set, so the front photo hides nothing; only the left and bottom edges that
      // show beside it are drawn.
      behind.moveTo(3, 7.5);
      behind.lineTo(3, 18.6);
      behind.arcTo(QRectF(3, 16.2, 4.8, 4.8), 180, 90);
      behind.lineTo(16.5, 21);
      painter.drawPath(behind);
      drawLandscape(painter, QRectF(6.5, 3, 14.5, 14.5));
      break;
    }
    case ShellIcon::photoLibrary: {
      painter.drawPath(roundedRect(7, 2.5, 14.5, 14.5, 3.2));
      QPainterPath behind;
      behind.moveTo(2.5, 7.5);
      behind.lineTo(2.5, 17.5);
      behind.arcTo(QRectF(2.5, 15.3, 6.2, 6.2), 180, 90);
      behind.lineTo(16.5, 21.5);
      painter.drawPath(behind);
      drawLandscape(painter, QRectF(7, 2.5, 14.5, 14.5));
      break;
    }
    case ShellIcon::folder: {
      QPainterPath path;
      path.moveTo(2.8, 6.2);
      // Each corner arc turns clockwise by 90 degrees and starts where the line before it ends,
      // here from (2.8, 6.2) to (5, 4). closeSubpath adds the left side.
      path.arcTo(QRectF(2.8, 4, 4.4, 4.4), 180, -90);
      path.lineTo(9.2, 4);
      path.lineTo(11.4, 6.6);
      path.lineTo(19, 6.6);
      path.arcTo(QRectF(16.8, 6.6, 4.4, 4.4), 90, -90);
      path.lineTo(21.2, 17.8);
      path.arcTo(QRectF(16.8, 15.6, 4.4, 4.4), 0, -90);
      path.lineTo(5, 20);
      path.arcTo(QRectF(2.8, 15.6, 4.4, 4.4), 270, -90);
      path.closeSubpath();
      painter.drawPath(path);
      painter.drawLine(QPointF(2.8, 9.6), QPointF(21.2, 9.6));
      break;
    }
    case ShellIcon::padlock:
      drawPadlock(painter, 12, 2.6, 1.05);
      break;
    case ShellIcon::key: {
      painter.drawEllipse(QPointF(7.5, 12), 5.0, 5.0);
      painter.drawEllipse(QPointF(7.5, 12), 1.4, 1.4);
      painter.drawLine(QPointF(12.5, 12), QPointF(21.5, 12));
      painter.drawLine(QPointF(17.5, 12), QPointF(17.5, 16));
      painter.drawLine(QPointF(21, 12), QPointF(21, 15));
      break;
    }
    case ShellIcon::gear:
      drawGear(painter);
      break;
    case ShellIcon::shieldLock: {
      QPainterPath shield;
      shield.moveTo(12, 2.2);
      shield.lineTo(20, 5.2);
      shield.lineTo(20, 11);
      shield.cubicTo(20, 16.2, 16.6, 19.8, 12, 21.8);
      shield.cubicTo(7.4, 19.8, 4, 16.2, 4, 11);
      shield.lineTo(4, 5.2);
      shield.closeSubpath();
      painter.drawPath(shield);
      drawPadlock(painter, 12, 6.6, 0.6);
      break;
    }
    case ShellIcon::warning: {
      QPainterPath tri;
      tri.moveTo(12, 3.2);
      tri.lineTo(21.4, 19.6);
      tri.lineTo(2.6, 19.6);
      tri.closeSubpath();
      painter.drawPath(tri);
      painter.drawLine(QPointF(12, 9.2), QPointF(12, 13.8));
      // The dot is filled without an outline, because the 1.8 stroke would widen its radius from
      // 1.1 to 2. These settings end with the restore below.
      painter.setBrush(color);
      painter.setPen(Qt::NoPen);
      painter.drawEllipse(QPointF(12, 16.7), 1.1, 1.1);
      break;
    }
    case ShellIcon::back: {
      QPainterPath chevron;
      chevron.moveTo(15, 5);
      chevron.lineTo(8, 12);
      chevron.lineTo(15, 19);
      painter.drawPath(chevron);
      break;
    }
  }
  painter.restore();
}

}  // namespace orlimar
