#pragma once

// The image area of the object search page: the photo at the current zoom and pan, the rest of the
// photo dimmed around the selection, the outlines of the other detected objects, a glowing outline
// around the selection and the box being drawn; and the thinning of a traced outline before it is
// smoothed.
//
//   ObjectSearchPainter painter{&photo, &boxes, scale, originX, originY, std::nullopt, rect, contour, std::nullopt};
//   painter.paint(p, size());
//
// UI thread only.

#include "vsearch/detector.h"

#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSize>

#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace orlimar {

using Contour = std::vector<QPointF>;

// Keeps the first point, then every point at which the walked length reaches twice the mean
// segment length (the closing segment counted); the whole contour when that keeps 2 points or fewer.
Contour decimateContour(const Contour& points);

struct ObjectSearchPainter {
  const QImage* image = nullptr;
  const std::vector<DetectedBox>* boxes = nullptr;
  double scale = 1;  // screen pixels per image pixel
  double originX = 0;
  double originY = 0;
  std::optional<int> selectedIndex;  // not drawn as a candidate
  std::optional<QRectF> selectedRect;
  std::shared_ptr<const Contour> contour;  // decimated, image pixels
  std::optional<QRectF> dragRect;

  QRectF toScreen(const QRectF& rect) const;
  // Through the midpoints of consecutive points, tangent to the polygon there; closed.
  QPainterPath smoothContourPath(const Contour& points) const;
  // The outline drawn around the selection; empty without one.
  QPainterPath selectionPath() const;
  void paint(QPainter& painter, const QSize& size) const;
  // Whether painting this instead of previous can change a pixel.
  bool shouldRepaint(const ObjectSearchPainter& previous) const;
};

}  // namespace orlimar
