/*
 * Draws the object-search canvas: the photo, a dimmed surround, candidate boxes, the glowing
 * selection and the rectangle being dragged. Shapes are held in image coordinates and mapped to
 * the screen by one scale and origin, while pen widths and corner radii stay in screen units. The
 * selection is built once per paint as a path, which then serves the dimming, the glow and the
 * outline.
 */
#include "vsearch/object_search_overlay.h"

#include "shell/kit/backdrop_blur.h"
#include "shell/kit/theme.h"

#include <QPainter>
#include <QPixmap>

#include <cmath>

namespace orlimar {

namespace {

double distance(const QPointF& a, const QPointF& b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

QPointF midpoint(const QPointF& a, const QPointF& b) { return (a + b) / 2.0; }

QColor withOpacity(QColor color, double opacity) {
  color.setAlphaF(float(opacity));
  return color;
}

QColor mixed(const QColor& from, const QColor& to, double t) {
  return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
                          float(from.greenF() + (to.greenF() - from.greenF()) * t),
                          float(from.blueF() + (to.blueF() - from.blueF()) * t), 1.0f);
}

// A stroke of path blurred with a Gaussian of sigma, drawn on a transparent layer first.
void paintBlurredStroke(QPainter& painter, const QPainterPath& path, const QPen& pen, double sigma, const QSize& size) {
  // Room for the blur to fade out: sigma 4 and a pen of 7 give 19 on each side. Cutting to the
  // canvas keeps the layer small when the selection reaches far outside it.
  const double margin = 3 * sigma + pen.widthF();
  const QRectF bounds = path.boundingRect().adjusted(-margin, -margin, margin, margin) & QRectF(QPointF(), size);
  if (bounds.isEmpty()) return;
  const qreal dpr = painter.device()->devicePixelRatioF();
  QImage layer((bounds.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
  layer.setDevicePixelRatio(dpr);
  layer.fill(Qt::transparent);
  {
    // The enclosing block ends this painter before blurImage changes the layer.
    QPainter p(&layer);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(-bounds.topLeft());
    p.strokePath(path, pen);
  }
  // The layer is in device pixels, so sigma grows with them: 4 becomes 8 at a ratio of 2.
  blurImage(layer, sigma * dpr);
  painter.drawImage(bounds.topLeft(), layer);
}

}  // namespace

// Thins a closed contour by keeping a point whenever the distance walked since the last kept one
// reaches twice the mean spacing. Eight points spaced 1 apart give a step of about 2 and keep
// points 0, 2, 4 and 6. Four such points would keep only two, too few for an outline, so the input
// is returned unchanged.
Contour decimateContour(const Contour& points) {
  const size_t n = points.size();
  if (n < 3) return points;
  double perimeter = 0;
  for (size_t i = 0; i < n; ++i) perimeter += distance(points[i], points[(i + 1) % n]);
  // Equal counts as reached: the sums of equal segments may fall short of the step by a rounding.
  const double step = 2 * perimeter / double(n) * (1 - 1e-9);
  Contour kept{points[0]};
  double run = 0;
  for (size_t i = 1; i < n; ++i) {
    run += distance(points[i - 1], points[i]);
    if (run >= step) {
      kept.push_back(points[i]);
      run = 0;
    }
  }
  return kept.size() > 2 ? kept : points;
}

// With scale 0.5 and origin (10, 20), the corner (100, 40) lands on (60, 40).
QRectF ObjectSearchPainter::toScreen(const QRectF& rect) const {
  return QRectF(QPointF(rect.left() * scale + originX, rect.top() * scale + originY),
                QPointF(rect.right() * scale + originX, rect.bottom() * scale + originY));
}

QPainterPath ObjectSearchPainter::smoothContourPath(const Contour& points) const {
  QPainterPath path;
  const size_t n = points.size();
  if (n < 3) return path;
  std::vector<QPointF> s;
  s.reserve(n);
  for (const QPointF& p : points) s.emplace_back(p.x() * scale + originX, p.y() * scale + originY);
  path.moveTo(midpoint(s[0], s[1]));
  // Contour points act as control points and the curve passes through the midpoints between them,
  // where neighbouring pieces share a tangent, so no corners show. The last round, j = n, bends
  // around s[0] and ends at the starting midpoint.
  for (size_t j = 1; j <= n; ++j) path.quadTo(s[j % n], midpoint(s[j % n], s[(j + 1) % n]));
  path.closeSubpath();
  return path;
}

// A usable contour wins over the rectangle. With neither, the path is empty, and paint then leaves
// out dimming, glow and outline.
QPainterPath ObjectSearchPainter::selectionPath() const {
  if (contour && contour->size() >= 3) return smoothContourPath(*contour);
  QPainterPath path;
  if (selectedRect) path.addRoundedRect(toScreen(*selectedRect), 10, 10);
  return path;
}

void ObjectSearchPainter::paint(QPainter& painter, const QSize& size) const {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (image && !image->isNull())
    painter.drawImage(QRectF(originX, originY, image->width() * scale, image->height() * scale), *image);

  const QPainterPath selection = selectionPath();
  if (!selection.isEmpty()) {
    QPainterPath canvas;
    canvas.addRect(QRectF(QPointF(), size));
    // Subtracting the selection leaves the chosen object at full brightness.
    painter.fillPath(canvas.subtracted(selection), QColor::fromRgbF(0, 0, 0, 0.55f));
  }

  if (boxes) {
    QPen candidate(QColor::fromRgbF(1, 1, 1, 0.55f), 1.5);
    painter.setPen(candidate);
    painter.setBrush(Qt::NoBrush);
    for (size_t i = 0; i < boxes->size(); ++i) {
      if (selectedIndex && size_t(*selectedIndex) == i) continue;
      const DetectedBox& b = (*boxes)[i];
      painter.drawRoundedRect(toScreen(QRectF(QPointF(b.left, b.top), QPointF(b.right, b.bottom))), 8, 8);
    }
  }

  const QColor accent = P::accent();
  if (!selection.isEmpty()) {
    QPen glow(withOpacity(accent, 0.6), 7);
    glow.setJoinStyle(Qt::RoundJoin);
    // Painted before the outline, so the thin line stays sharp on top of the glow.
    paintBlurredStroke(painter, selection, glow, 4, size);
    QPen outline(mixed(accent, Qt::white, 0.4), 2);
    outline.setJoinStyle(Qt::RoundJoin);
    painter.strokePath(selection, outline);
  }

  if (dragRect) {
    painter.setPen(QPen(withOpacity(accent, 0.9), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(toScreen(*dragRect), 10, 10);
  }
  painter.restore();
}

bool ObjectSearchPainter::shouldRepaint(const ObjectSearchPainter& previous) const {
  return image != previous.image || selectedIndex != previous.selectedIndex || selectedRect != previous.selectedRect ||
         contour != previous.contour || dragRect != previous.dragRect || scale != previous.scale ||
         originX != previous.originX || originY != previous.originY;
}

}  // namespace orlimar
