#include "shell/kit/backdrop_blur.h"

#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

namespace orlimar {

namespace {

// Renders `source`'s region `rect` (in the coordinates of `target`, the
// widget the capture is for) through the painter, whose coordinates are
// target's.
void renderPart(QPainter& painter, QWidget* target, QWidget* window, QWidget* source, const QRect& rect,
                QWidget::RenderFlags flags) {
  // Through the window, which holds both.
  const QPoint origin = target->mapFrom(window, source == window ? QPoint(0, 0) : source->mapTo(window, QPoint(0, 0)));
  const QRect region = rect.translated(-origin) & source->rect();
  if (region.isEmpty()) return;
  // render() puts the region's top-left corner at the target offset.
  source->render(&painter, origin + region.topLeft(), QRegion(region), flags);
}

}  // namespace

QImage captureBeneath(QWidget* widget, const QRect& rect, double scale) {
  const QSize size(std::max(1, static_cast<int>(std::ceil(rect.width() * scale))),
                   std::max(1, static_cast<int>(std::ceil(rect.height() * scale))));
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (!widget || rect.isEmpty()) return image;

  std::vector<QWidget*> chain;  // widget, its parent, … up to the window
  for (QWidget* w = widget; w; w = w->parentWidget()) {
    chain.push_back(w);
    if (w->isWindow()) break;
  }

  // What lies beneath, bottom first: each ancestor's own painting (its
  // background, a barrier) without its children, then the children stacked
  // beneath the branch that leads to widget.
  struct Part {
    QWidget* source;
    QWidget::RenderFlags flags;
  };
  std::vector<Part> parts;
  for (std::size_t i = chain.size() - 1; i >= 1; --i) {
    QWidget* ancestor = chain[i];
    QWidget* next = chain[i - 1];
    parts.push_back({ancestor, QWidget::DrawWindowBackground});
    for (QObject* object : ancestor->children()) {
      if (object == next) break;
      auto* child = qobject_cast<QWidget*>(object);
      if (!child || child->isWindow() || child->isHidden()) continue;
      parts.push_back({child, QWidget::DrawWindowBackground | QWidget::DrawChildren});
    }
  }
  // A part that paints every pixel of the rectangle opaquely hides all below
  // it: the capture starts there.
  std::size_t first = 0;
  for (std::size_t k = parts.size(); k-- > 0;) {
    QWidget* source = parts[k].source;
    if (!source->testAttribute(Qt::WA_OpaquePaintEvent) || source->graphicsEffect()) continue;
    const QPoint origin = source == chain.back()
                              ? widget->mapFrom(source, QPoint(0, 0))
                              : widget->mapFrom(chain.back(), source->mapTo(chain.back(), QPoint(0, 0)));
    if (!QRect(origin, source->size()).contains(rect)) continue;
    first = k;
    break;
  }

  QPainter painter(&image);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.scale(scale, scale);
  painter.translate(-rect.topLeft());
  for (std::size_t k = first; k < parts.size(); ++k)
    renderPart(painter, widget, chain.back(), parts[k].source, rect, parts[k].flags);
  return image;
}

void blurImage(QImage& image, double sigma) {
  if (sigma <= 0.3 || image.isNull()) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied)
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Three box widths whose succession approximates the Gaussian.
  constexpr int kPasses = 3;
  const double ideal = std::sqrt(12.0 * sigma * sigma / kPasses + 1);
  int lower = static_cast<int>(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  lower = std::max(lower, 1);
  const int upper = lower + 2;
  const double mIdeal =
      (12.0 * sigma * sigma - kPasses * lower * lower - 4.0 * kPasses * lower - 3.0 * kPasses) / (-4.0 * lower - 4);
  const int m = static_cast<int>(std::lround(mIdeal));

  const int w = image.width();
  const int h = image.height();
  std::vector<quint32> line(static_cast<std::size_t>(std::max(w, h)));

  auto pass = [&](int radius, bool horizontal) {
    const int count = horizontal ? h : w;
    const int length = horizontal ? w : h;
    const double inv = 1.0 / (2 * radius + 1);
    for (int k = 0; k < count; ++k) {
      auto at = [&](int i) -> quint32& {
        const int x = horizontal ? i : k;
        const int y = horizontal ? k : i;
        return reinterpret_cast<quint32*>(image.scanLine(y))[x];
      };
      for (int i = 0; i < length; ++i) line[static_cast<std::size_t>(i)] = at(i);
      auto px = [&](int i) { return line[static_cast<std::size_t>(std::clamp(i, 0, length - 1))]; };
      double sum[4] = {0, 0, 0, 0};
      for (int i = -radius - 1; i < radius; ++i) {
        const quint32 c = px(i);
        for (int ch = 0; ch < 4; ++ch) sum[ch] += (c >> (ch * 8)) & 0xFF;
      }
      for (int i = 0; i < length; ++i) {
        const quint32 in = px(i + radius);
        const quint32 out = px(i - radius - 1);
        quint32 value = 0;
        for (int ch = 0; ch < 4; ++ch) {
          sum[ch] += static_cast<double>((in >> (ch * 8)) & 0xFF) - static_cast<double>((out >> (ch * 8)) & 0xFF);
          const int v = std::clamp(static_cast<int>(std::lround(sum[ch] * inv)), 0, 255);
          value |= static_cast<quint32>(v) << (ch * 8);
        }
        at(i) = value;
      }
    }
  };
  for (int i = 0; i < kPasses; ++i) {
    const int radius = ((i < m ? lower : upper) - 1) / 2;
    if (radius <= 0) continue;
    pass(radius, true);
    pass(radius, false);
  }
}

void paintBackdropBlur(QPainter& painter, QWidget* widget, const QRect& rect, double sigma) {
  if (sigma <= 0 || !widget || rect.isEmpty()) return;
  const double scale = sigma >= 8 ? 0.25 : 0.5;
  // A margin around the rectangle keeps the blur from fading at its edges.
  const int margin = static_cast<int>(std::ceil(std::min(sigma, 32.0)));
  const QRect captured = rect.adjusted(-margin, -margin, margin, margin);
  QImage image = captureBeneath(widget, captured, scale);
  blurImage(image, sigma * scale);
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setClipRect(rect, Qt::IntersectClip);
  painter.drawImage(QRectF(captured), image);
  painter.restore();
}

}  // namespace orlimar
