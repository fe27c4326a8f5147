#pragma once

// Painting helpers shared by the kit's widgets: colour arithmetic, soft
// shadows, and texts that follow the palette and the text scale.

#include "engine/async/subscription.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRectF>

#include <functional>

class QPainter;

namespace orlimar::kitpaint {

QColor withOpacity(QColor color, double opacity);
// top composited over an opaque bottom.
QColor over(const QColor& top, const QColor& bottom);

// The keyboard-focus ring of the kit's controls: a line in the accent just
// inside rect, rounded by radius.
void paintFocusRing(QPainter& painter, const QRectF& rect, double radius);

// Paints the soft shadow of a rounded rectangle.
void paintShadow(QPainter& painter, const QRectF& rect, double radius, const Shadow& shadow);

// A font of the theme's families at a size before the text scale (the theme
// applies it).
struct FontSpec {
  enum class Family { base, display, mono };
  Family family = Family::base;
  double px = 14;
  int weight = 400;
  double letterSpacing = 0;

  QFont font() const;
};

// A text with height-for-width (see KitText) whose colour follows the
// palette; its font is built again when it is placed or the theme changes.
class ThemedText : public KitText {
 public:
  // lineHeight: the height of a line as a factor of the font size (0: the
  // font's own line spacing).
  ThemedText(const QString& text, std::function<QColor()> color, FontSpec font, double lineHeight = 0,
             Qt::Alignment alignment = Qt::AlignLeft, QWidget* parent = nullptr);
  void setFontSpec(FontSpec font);

 protected:
  bool event(QEvent* event) override;

 private:
  void refresh();

  std::function<QColor()> color_;
  FontSpec font_;
  engine::Subscription themeSub_;
};

}  // namespace orlimar::kitpaint
