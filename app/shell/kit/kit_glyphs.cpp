#include "shell/kit/kit_glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace orlimar {

namespace {

// Glyphs are drawn on a 24-unit grid with a 1.8-unit rounded stroke.
constexpr double kGrid = 24.0;
constexpr double kStroke = 1.8;

class GridPainter {
 public:
  GridPainter(QPainter& painter, const QRectF& rect, const QColor& color) : p_(painter) {
    p_.save();
    p_.setRenderHint(QPainter::Antialiasing);
    p_.translate(rect.topLeft());
    p_.scale(rect.width() / kGrid, rect.height() / kGrid);
    pen_ = QPen(color, kStroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    brush_ = QBrush(color);
    p_.setPen(pen_);
    p_.setBrush(Qt::NoBrush);
  }
  ~GridPainter() { p_.restore(); }
  GridPainter(const GridPainter&) = delete;
  GridPainter& operator=(const GridPainter&) = delete;

  void line(double x1, double y1, double x2, double y2) { p_.drawLine(QPointF(x1, y1), QPointF(x2, y2)); }
  void polyline(std::initializer_list<QPointF> points) {
    QPainterPath path;
    bool first = true;
    for (const QPointF& pt : points) {
      if (first) path.moveTo(pt);
      else path.lineTo(pt);
      first = false;
    }
    p_.drawPath(path);
  }
  void polygon(std::initializer_list<QPointF> points) {
    QPainterPath path;
    bool first = true;
    for (const QPointF& pt : points) {
      if (first) path.moveTo(pt);
      else path.lineTo(pt);
      first = false;
    }
    path.closeSubpath();
    p_.drawPath(path);
  }
  void circle(double cx, double cy, double r) { p_.drawEllipse(QPointF(cx, cy), r, r); }
  void ellipse(double cx, double cy, double rx, double ry) { p_.drawEllipse(QPointF(cx, cy), rx, ry); }
  void dot(double cx, double cy, double r = 1.15) {
    p_.setPen(Qt::NoPen);
    p_.setBrush(brush_);
    p_.drawEllipse(QPointF(cx, cy), r, r);
    p_.setBrush(Qt::NoBrush);
    p_.setPen(pen_);
  }
  void roundRect(double x, double y, double w, double h, double r) { p_.drawRoundedRect(QRectF(x, y, w, h), r, r); }
  void path(const QPainterPath& path) { p_.drawPath(path); }
  QPainter& painter() { return p_; }

 private:
  QPainter& p_;
  QPen pen_;
  QBrush brush_;
};

VaultGlyph grid(std::function<void(GridPainter&)> draw) {
  return VaultGlyph([draw = std::move(draw)](QPainter& painter, const QRectF& rect, const QColor& color) {
    GridPainter g(painter, rect, color);
    draw(g);
  });
}

}  // namespace

VaultGlyph VaultGlyph::fromIcon(const QIcon& icon) {
  if (icon.isNull()) return {};
  return VaultGlyph([icon](QPainter& painter, const QRectF& rect, const QColor& color) {
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    QPixmap pm = icon.pixmap(rect.size().toSize(), dpr);
    if (pm.isNull()) return;
    QPixmap tinted(pm.size());
    tinted.setDevicePixelRatio(pm.devicePixelRatio());
    tinted.fill(Qt::transparent);
    {
      QPainter t(&tinted);
      t.drawPixmap(0, 0, pm);
      t.setCompositionMode(QPainter::CompositionMode_SourceIn);
      t.fillRect(QRectF(QPointF(0, 0), pm.deviceIndependentSize()), color);
    }
    painter.drawPixmap(rect, tinted, QRectF(QPointF(0, 0), tinted.size()));
  });
}

void VaultGlyph::paint(QPainter& painter, const QRectF& rect, const QColor& color) const {
  if (painter_ && rect.isValid()) (*painter_)(painter, rect, color);
}

namespace glyphs {

VaultGlyph info() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.circle(12, 12, 9);
    p.line(12, 11, 12, 16.5);
    p.dot(12, 7.8);
  });
  return g;
}

VaultGlyph checkCircle() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.circle(12, 12, 9);
    p.polyline({{8, 12.3}, {10.8, 15}, {16, 9.6}});
  });
  return g;
}

VaultGlyph error() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.circle(12, 12, 9);
    p.line(12, 7.5, 12, 13);
    p.dot(12, 16.3);
  });
  return g;
}

VaultGlyph check() {
  static const VaultGlyph g = grid([](GridPainter& p) { p.polyline({{5, 12.5}, {9.5, 17}, {19, 7.5}}); });
  return g;
}

VaultGlyph close() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.line(6.5, 6.5, 17.5, 17.5);
    p.line(17.5, 6.5, 6.5, 17.5);
  });
  return g;
}

VaultGlyph minus() {
  static const VaultGlyph g = grid([](GridPainter& p) { p.line(6, 12, 18, 12); });
  return g;
}

VaultGlyph share() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.polyline({{9, 10}, {6.5, 10}, {6.5, 20}, {17.5, 20}, {17.5, 10}, {15, 10}});
    p.line(12, 3.5, 12, 14);
    p.polyline({{8.5, 7}, {12, 3.5}, {15.5, 7}});
  });
  return g;
}

VaultGlyph folder() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.polygon({{3.5, 6}, {9.5, 6}, {11.5, 8.2}, {20.5, 8.2}, {20.5, 18.5}, {3.5, 18.5}});
  });
  return g;
}

VaultGlyph trash() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.line(4.5, 7, 19.5, 7);
    p.polyline({{9.5, 7}, {9.5, 4.5}, {14.5, 4.5}, {14.5, 7}});
    p.polyline({{6.5, 7}, {7.5, 20}, {16.5, 20}, {17.5, 7}});
    p.line(10, 10.5, 10, 16.5);
    p.line(14, 10.5, 14, 16.5);
  });
  return g;
}

VaultGlyph copy() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.roundRect(8.5, 8.5, 11, 12, 2);
    p.polyline({{15.5, 8.5}, {15.5, 4.5}, {4.5, 4.5}, {4.5, 16}, {8.5, 16}});
  });
  return g;
}

VaultGlyph duplicate() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.roundRect(8.5, 8.5, 11, 12, 2);
    p.polyline({{15.5, 8.5}, {15.5, 4.5}, {4.5, 4.5}, {4.5, 16}, {8.5, 16}});
    p.line(14, 11.5, 14, 17.5);
    p.line(11, 14.5, 17, 14.5);
  });
  return g;
}

VaultGlyph edit() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.polygon({{4.5, 19.5}, {5.3, 15.7}, {15.5, 5.5}, {18.5, 8.5}, {8.3, 18.7}});
    p.line(13.5, 7.5, 16.5, 10.5);
  });
  return g;
}

VaultGlyph globe() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.circle(12, 12, 9);
    p.ellipse(12, 12, 4, 9);
    p.line(3.3, 12, 20.7, 12);
  });
  return g;
}

namespace {
void drawEye(GridPainter& p) {
  QPainterPath almond;
  almond.moveTo(2.5, 12);
  almond.quadTo(12, 3, 21.5, 12);
  almond.quadTo(12, 21, 2.5, 12);
  p.path(almond);
  p.circle(12, 12, 3);
}
}  // namespace

VaultGlyph eye() {
  static const VaultGlyph g = grid([](GridPainter& p) { drawEye(p); });
  return g;
}

VaultGlyph eyeOff() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    drawEye(p);
    p.line(4, 4, 20, 20);
  });
  return g;
}

VaultGlyph swapArrows() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.line(4.5, 8, 19, 8);
    p.polyline({{15, 4}, {19, 8}, {15, 12}});
    p.line(19.5, 16, 5, 16);
    p.polyline({{9, 12}, {5, 16}, {9, 20}});
  });
  return g;
}

VaultGlyph lockOff() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    p.roundRect(5, 10.5, 14, 10, 2);
    QPainterPath shackle;
    shackle.moveTo(8, 10.5);
    shackle.lineTo(8, 7.5);
    shackle.arcTo(QRectF(8, 3.5, 8, 8), 180, -180);
    shackle.lineTo(16, 10.5);
    p.path(shackle);
    p.line(3.5, 3.5, 20.5, 20.5);
  });
  return g;
}

VaultGlyph touch() {
  static const VaultGlyph g = grid([](GridPainter& p) {
    // The ripple of a touch above a raised finger and the hand below it.
    QPainterPath ripple;
    ripple.arcMoveTo(QRectF(4.5, 2, 11, 11), 200);
    ripple.arcTo(QRectF(4.5, 2, 11, 11), 200, -220);
    p.path(ripple);
    p.roundRect(8.6, 6.2, 2.8, 10.5, 1.4);
    QPainterPath hand;
    hand.moveTo(11.4, 12.2);
    hand.lineTo(16.8, 13.2);
    hand.quadTo(18.6, 13.6, 18.3, 15.4);
    hand.lineTo(17.5, 19.6);
    hand.quadTo(17.1, 21.3, 15.4, 21.3);
    hand.lineTo(11.2, 21.3);
    hand.quadTo(9.8, 21.3, 9, 20.2);
    hand.lineTo(6.2, 16.4);
    hand.quadTo(5.6, 15.4, 6.6, 14.8);
    hand.quadTo(7.5, 14.4, 8.6, 15.3);
    p.path(hand);
  });
  return g;
}

}  // namespace glyphs

}  // namespace orlimar
