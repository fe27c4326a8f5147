/*
 * Measures, wraps and paints short texts for the kit, with fonts that follow the text scale of the
 * nearest settings scope. KitTextLayout holds the result of the last layout() call, and draw()
 * paints that result without measuring again. A changed font, line height, line limit or alignment
 * marks the result stale by setting width_ to -1, so layout() must run again before draw().
 * KitText wraps one such layout in a widget and lays out again for the current width on each
 * paint.
 */
#include "shell/kit/kit_text.h"

#include "engine/ui/scope.h"
#include "settings/settings.h"
#include "shell/kit/theme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLine>

#include <algorithm>
#include <cmath>

namespace orlimar {

// A missing scope and a scale that is zero, negative, infinite or NaN all give 1, so callers can
// multiply by the result unchecked.
double kitTextScale(const QWidget* context) {
  if (const auto* settings = engine::Scope<SettingsController>::of(context)) {
    const double scale = settings->textScale();
    if (std::isfinite(scale) && scale > 0) return scale;
  }
  return 1.0;
}

double kitFontFactor(const QWidget* context) { return kitTextScale(context) / fontScale(); }

// baseFont() multiplies by the global scale itself, so the factor cancels it. With a global scale
// of 1.25 and a context scale of 1.5, 16 px becomes 16 * 1.2 * 1.25 = 24 px.
QFont kitFont(const QWidget* context, double px, int weight) { return baseFont(px * kitFontFactor(context), weight); }

// ---- KitTextLayout ----------------------------------------------------------------

KitTextLayout::KitTextLayout(QFont font, double lineHeight, int maxLines)
    : font_(std::move(font)), lineHeight_(lineHeight), maxLines_(maxLines) {}

void KitTextLayout::setFont(const QFont& font) {
  if (font == font_) return;
  font_ = font;
  width_ = -1;
}

void KitTextLayout::setLineHeight(double lineHeight) {
  if (lineHeight == lineHeight_) return;
  lineHeight_ = lineHeight;
  width_ = -1;
}

void KitTextLayout::setMaxLines(int maxLines) {
  if (maxLines == maxLines_) return;
  maxLines_ = maxLines;
  width_ = -1;
}

double KitTextLayout::lineHeight() const {
  const QFontMetricsF fm(font_);
  if (lineHeight_ > 0) {
    // Fonts from the theme carry a point size, for which pixelSize() is -1, so the size is
    // converted at 96 dpi: 12 pt is 16 px. A factor of 1.4 then gives 22.4, rounded up to 23.
    const double px = font_.pixelSize() > 0 ? font_.pixelSize() : font_.pointSizeF() * 96.0 / 72.0;
    return std::ceil(px * lineHeight_);
  }
  return std::ceil(fm.height());
}

double KitTextLayout::naturalWidth(const QString& text) const {
  const QFontMetricsF fm(font_);
  double widest = 0;
  for (const QString& line : text.split(QLatin1Char('\n'))) widest = std::max(widest, fm.horizontalAdvance(line));
  return std::ceil(widest);
}

QSizeF KitTextLayout::layout(const QString& text, double width) {
  width = std::max(0.0, width);
  // layout() clamps its width to 0 or more, so the -1 left by a setter can't match here and forces
  // a new layout.
  if (layout_ && text == text_ && width == width_) return size_;
  text_ = text;
  width_ = width;
  QString shown = text;
  // QTextLayout breaks lines at the Unicode line separator, not at a newline. The swap is one
  // character for one, so text positions stay the same.
  shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
  layout_ = std::make_unique<QTextLayout>(shown, font_);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setAlignment(alignment_);
  layout_->setTextOption(option);
  layout_->setCacheEnabled(true);

  const double step = lineHeight();
  const QFontMetricsF fm(font_);
  double y = 0;
  double widest = 0;
  int count = 0;
  elided_ = false;
  elidedLast_.clear();
  layout_->beginLayout();
  while (true) {
    QTextLine line = layout_->createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    // The check comes after a further valid line was created, which proves that text is left over.
    // With a limit of 2, a text of exactly two lines ends at isValid() above and isn't elided.
    if (maxLines_ > 0 && count == maxLines_) {
      // More text than lines: the last shown line ends with an ellipsis.
      elided_ = true;
      break;
    }
    // Centre the glyphs in the line box when a line height is given.
    const double offset = lineHeight_ > 0 ? (step - fm.height()) / 2 : 0;
    line.setPosition(QPointF(0, y + offset));
    widest = std::max(widest, line.naturalTextWidth());
    y += step;
    ++count;
  }
  layout_->endLayout();
  shownLines_ = count;
  if (elided_ && count > 0) {
    const QTextLine last = layout_->lineAt(count - 1);
    // Takes all text from the start of the last shown line to the very end, with breaks turned
    // into spaces, so that elidedText() has the overflow to cut.
    const QString rest = shown.mid(last.textStart()).replace(QChar::LineSeparator, QLatin1Char(' '));
    elidedLast_ = fm.elidedText(rest, Qt::ElideRight, width);
    widest = std::max(widest, std::min(width, fm.horizontalAdvance(elidedLast_)));
  }
  size_ = QSizeF(std::ceil(std::min(widest, width)), y);
  return size_;
}

void KitTextLayout::draw(QPainter& painter, const QPointF& topLeft, const QColor& color) const {
  if (!layout_) return;
  painter.save();
  painter.setPen(color);
  painter.setFont(font_);
  const int plain = elided_ ? shownLines_ - 1 : shownLines_;
  for (int i = 0; i < plain; ++i) layout_->lineAt(i).draw(&painter, topLeft);
  if (elided_ && shownLines_ > 0) {
    // The shortened string isn't part of the QTextLayout, so its alignment is worked out by hand.
    // drawText() expects a baseline, hence the ascent; position() already holds the centring
    // offset.
    const QTextLine last = layout_->lineAt(shownLines_ - 1);
    const QFontMetricsF fm(font_);
    double x = topLeft.x();
    const double textWidth = fm.horizontalAdvance(elidedLast_);
    if (alignment_ & Qt::AlignHCenter)
      x += (width_ - textWidth) / 2;
    else if (alignment_ & Qt::AlignRight)
      x += width_ - textWidth;
    painter.drawText(QPointF(x, topLeft.y() + last.position().y() + fm.ascent()), elidedLast_);
  }
  painter.restore();
}

// ---- KitText ---------------------------------------------------------------------------

KitText::KitText(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
  layout_.setFont(font());
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setAccessibleName(text);
}

void KitText::setText(const QString& text) {
  // The layout isn't touched here: the text is passed to it on each call, and a different text
  // misses its cache.
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

void KitText::setTextFont(const QFont& font) {
  setFont(font);
  layout_.setFont(font);
  updateGeometry();
  update();
}

void KitText::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void KitText::setLineHeight(double lineHeight) {
  layout_.setLineHeight(lineHeight);
  updateGeometry();
  update();
}

void KitText::setMaxLines(int maxLines) {
  layout_.setMaxLines(maxLines);
  updateGeometry();
  update();
}

void KitText::setTextAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  layout_.setAlignment(alignment);
  // Alignment moves glyphs but changes neither width nor height, so a repaint is enough.
  update();
}

int KitText::heightForWidth(int width) const {
  return static_cast<int>(std::ceil(layout_.layout(text_, width).height()));
}

QSize KitText::sizeHint() const {
  const double natural = layout_.naturalWidth(text_);
  return QSize(static_cast<int>(natural), heightForWidth(static_cast<int>(natural)));
}

// A minimum width of 0 lets a parent layout squeeze the widget; the text then wraps and
// heightForWidth() grows.
QSize KitText::minimumSizeHint() const { return QSize(0, static_cast<int>(layout_.lineHeight())); }

void KitText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  // Size queries share layout_ and may have left it at another width, so it is brought back to the
  // real width before drawing.
  layout_.layout(text_, width());
  layout_.draw(painter, QPointF(0, 0), color_.isValid() ? color_ : P::text());
}

}  // namespace orlimar
