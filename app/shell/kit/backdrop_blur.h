#pragma once

// Backdrop blur for frosted surfaces: what the window shows beneath a widget
// (everything painted before it, not the widget or what lies above it) is
// rendered at a quarter of its size, blurred and drawn under the surface's
// translucent fill.
//
//   void Panel::paintEvent(QPaintEvent*) {
//     QPainter p(this);
//     p.setClipPath(shape);
//     paintBackdropBlur(p, this, rect(), 30);   // sigma 30 in logical pixels
//     p.fillPath(shape, fill);
//   }
//
// The capture happens at paint time, so the blur follows the content beneath:
// when something beneath repaints under a translucent surface, Qt repaints
// the surface as well.

#include <QImage>
#include <QRect>

class QPainter;
class QWidget;

namespace orlimar {

// Renders what the window paints beneath `widget` within `rect` (widget
// coordinates) into an image of rect's size times `scale`.
QImage captureBeneath(QWidget* widget, const QRect& rect, double scale);

// Blurs an image in place with three box passes approximating a Gaussian of
// the given sigma (in the image's pixels).
void blurImage(QImage& image, double sigma);

// Paints the blurred backdrop of `rect` (widget coordinates) with the given
// sigma in logical pixels. Does nothing for sigma <= 0.
void paintBackdropBlur(QPainter& painter, QWidget* widget, const QRect& rect, double sigma);

}  // namespace orlimar
