#pragma once

// Text for the kit's custom-painted surfaces: a multi-line layout with a
// line height factor, a line limit with an ellipsis, and a small widget that
// shows one such text with height-for-width.
//
//   KitTextLayout label(kitFont(this, 16), 0, 2);    // 16 px, natural lines, 2 at most
//   const QSizeF size = label.layout(text, width);
//   label.draw(painter, topLeft, P::text());

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QTextLayout>
#include <QWidget>

#include <memory>

class QPainter;

namespace orlimar {

// The application's text scale for widgets under context (the textScale
// setting of the nearest settings scope; 1 without one).
double kitTextScale(const QWidget* context);
// What a font built through the theme (which already carries the global
// text scale) must still be multiplied by to follow context's text scale:
// 1 whenever the scope agrees with the global scale, so no font is scaled twice.
double kitFontFactor(const QWidget* context);
// The base family at px logical pixels times the text scale of context.
QFont kitFont(const QWidget* context, double px, int weight = 400);

class KitTextLayout {
 public:
  // lineHeight: the height of a line as a factor of the font's pixel size
  // (0: the font's natural line spacing); maxLines 0: unlimited.
  explicit KitTextLayout(QFont font = QFont(), double lineHeight = 0, int maxLines = 0);

  void setFont(const QFont& font);
  const QFont& font() const { return font_; }
  void setLineHeight(double lineHeight);
  void setMaxLines(int maxLines);
  void setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    width_ = -1;
  }

  // Lays text out at most width wide and answers the size it takes (its
  // widest line, the height of the shown lines). Cached for equal inputs.
  QSizeF layout(const QString& text, double width);
  // The width of the longest line when nothing wraps.
  double naturalWidth(const QString& text) const;
  // The height of one line.
  double lineHeight() const;
  // Draws the last layout with its top-left corner at topLeft.
  void draw(QPainter& painter, const QPointF& topLeft, const QColor& color) const;
  bool elided() const { return elided_; }

 private:
  QFont font_;
  double lineHeight_;
  int maxLines_;
  Qt::Alignment alignment_ = Qt::AlignLeft;
  QString text_;
  double width_ = -1;
  std::unique_ptr<QTextLayout> layout_;
  int shownLines_ = 0;
  bool elided_ = false;
  QString elidedLast_;
  QSizeF size_;
};

// One text with height-for-width; its accessible name is the text.
class KitText : public QWidget {
 public:
  explicit KitText(const QString& text = QString(), QWidget* parent = nullptr);

  void setText(const QString& text);
  QString text() const { return text_; }
  void setTextFont(const QFont& font);
  void setColor(const QColor& color);
  QColor color() const { return color_; }
  void setLineHeight(double lineHeight);
  void setMaxLines(int maxLines);
  void setTextAlignment(Qt::Alignment alignment);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QColor color_;
  Qt::Alignment alignment_ = Qt::AlignLeft;
  mutable KitTextLayout layout_;
};

}  // namespace orlimar
