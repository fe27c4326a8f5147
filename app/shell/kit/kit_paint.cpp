/*
 * Supplies colour mixing, the focus ring, cached blurred shadows and the theme-following text used
 * by widgets. A shadow is rendered once into an image with room for its blur, kept in a cache
 * shared by all callers, and then only drawn at its offset. ThemedText keeps a FontSpec and a
 * colour function instead of fixed values, and refresh() evaluates both again whenever the theme,
 * the parent or the visibility changes.
 */
#include "shell/kit/kit_paint.h"

#include "shell/kit/backdrop_blur.h"
#include "shell/kit/kit_text.h"

#include <QEvent>
#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace orlimar::kitpaint {

QColor withOpacity(QColor color, double opacity) {
  // Scales the alpha the colour already has rather than replacing it: alpha 0.5 with opacity 0.65
  // gives 0.325.
  color.setAlphaF(static_cast<float>(std::clamp(color.alphaF() * opacity, 0.0, 1.0)));
  return color;
}

void paintFocusRing(QPainter& painter, const QRectF& rect, double radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(withOpacity(P::brass(), 0.65), 1.6));
  painter.setBrush(Qt::NoBrush);
  // The 1-unit inset leaves room for the outer half of the 1.6 pen (0.8), so the ring stays inside
  // rect.
  painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), radius, radius);
  painter.restore();
}

QColor over(const QColor& top, const QColor& bottom) {
  const double a = top.alphaF();
  // Weights each channel by top's alpha: white at 0.25 over black gives 0.25 grey. The alpha of
  // bottom is ignored and the result is opaque.
  auto mix = [a](double t, double b) { return t * a + b * (1.0 - a); };
  return QColor::fromRgbF(static_cast<float>(mix(top.redF(), bottom.redF())),
                          static_cast<float>(mix(top.greenF(), bottom.greenF())),
                          static_cast<float>(mix(top.blueF(), bottom.blueF())), 1.0f);
}

void paintShadow(QPainter& painter, const QRectF& rect, double radius, const Shadow& shadow) {
  if (shadow.color.alpha() == 0 || rect.isEmpty()) return;
  // A blur radius r is drawn as a Gaussian of sigma 0.577 r + 0.5.
  const double sigma = shadow.blur * 0.57735 + 0.5;
  // Sigma in tenths, used only in the cache key. For a blur of 10, sigma is about 6.27, this is 63
  // and pad is 21.
  const int blur = static_cast<int>(std::lround(sigma * 10));
  // Three sigmas hold nearly all of a Gaussian, so the blur fades out before the image edge
  // instead of being cut off.
  const int pad = static_cast<int>(std::ceil(3 * sigma)) + 2;
  const QSize size(static_cast<int>(std::ceil(rect.width())) + 2 * pad,
                   static_cast<int>(std::ceil(rect.height())) + 2 * pad);
  // Cached by size, radius, blur and colour: cards redraw often while their
  // size stays.
  static QHash<QString, QImage> cache;
  const QString key = QStringLiteral("%1x%2/%3/%4/%5")
                          .arg(size.width())
                          .arg(size.height())
                          .arg(radius)
                          .arg(blur)
                          .arg(shadow.color.rgba());
  QImage image = cache.value(key);
  if (image.isNull()) {
    image = QImage(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      // The inner scope ends this painter before blurImage works on the same image.
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(shadow.color);
      p.drawRoundedRect(QRectF(pad, pad, rect.width(), rect.height()), radius, radius);
    }
    blurImage(image, sigma);
    // Bounds the memory by dropping everything at once; the local image keeps its own reference
    // and is inserted afterwards.
    if (cache.size() > 64) cache.clear();
    cache.insert(key, image);
  }
  // Moves back by pad so that the shape inside the image, not its transparent margin, lines up
  // with rect before the offset is added.
  painter.drawImage(QPointF(rect.x() - pad + shadow.offset.x(), rect.y() - pad + shadow.offset.y()), image);
}

QFont FontSpec::font() const {
  const double size = px;
  switch (family) {
    case Family::display:
      // displayFont takes the letter spacing itself; the other families get it set afterwards, and
      // only when it isn't zero.
      return displayFont(size, weight, letterSpacing);
    case Family::mono: {
      QFont f = monoFont(size, weight);
      if (letterSpacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
      return f;
    }
    case Family::base:
      break;
  }
  QFont f = baseFont(size, weight);
  if (letterSpacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  return f;
}

ThemedText::ThemedText(const QString& text, std::function<QColor()> color, FontSpec font, double lineHeight,
                       Qt::Alignment alignment, QWidget* parent)
    : KitText(text, parent), color_(std::move(color)), font_(font) {
  setLineHeight(lineHeight);
  setTextAlignment(alignment);
  refresh();
  themeSub_ = P::listen([this] { refresh(); });
}

void ThemedText::setFontSpec(FontSpec font) {
  font_ = font;
  refresh();
}

bool ThemedText::event(QEvent* event) {
  // Refreshes before the base class handles the event, so it already sees the current font and
  // colour.
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) refresh();
  return KitText::event(event);
}

void ThemedText::refresh() {
  const QFont f = font_.font();
  // Sets the font only when it differs, as refresh() runs on each show and theme change. Without a
  // colour function the colour is left alone.
  if (font() != f) setTextFont(f);
  if (color_) setColor(color_());
}

}  // namespace orlimar::kitpaint
