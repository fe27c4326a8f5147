/*
 * Paints and drives the icon control inside a bar button. The setters store state and ask for a
 * repaint or a new layout; paintEvent then stacks the layers from back to front: interaction
 * overlay, glyph, badge. While spinning, a child widget that resizeEvent keeps centred stands in
 * for the glyph. makeBarButton puts such an icon into a wrapper, and barIconOf fetches it back.
 */
#include "gallery_commands/gallery_bar_button.h"

#include "shell/kit/spinner.h"
#include "shell/kit/kit_paint.h"
#include "shell/kit/theme.h"

#include <QMouseEvent>
#include <QPainter>

namespace orlimar {

GalleryBarIcon::GalleryBarIcon(VaultGlyph glyph, int iconSize, QWidget* parent)
    : QAbstractButton(parent), glyph_(std::move(glyph)), iconSize_(iconSize) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  spinner_ = new CircularSpinner(16, 2, this);
  spinner_->hide();
}

void GalleryBarIcon::setGlyph(VaultGlyph glyph) {
  glyph_ = std::move(glyph);
  update();
}

void GalleryBarIcon::setIconColor(const QColor& color) {
  color_ = color;
  update();
}

void GalleryBarIcon::setSpinning(bool spinning) {
  if (spinning_ == spinning) return;
  spinning_ = spinning;
  spinner_->setVisible(spinning);
  update();
}

void GalleryBarIcon::setBoxSize(int side) {
  box_ = side;
  // Both size hints return box_, so the layout must be told to ask again.
  updateGeometry();
}

void GalleryBarIcon::setCornerBadge(bool shown) {
  if (cornerBadge_ == shown) return;
  cornerBadge_ = shown;
  update();
}

void GalleryBarIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor overlay = Qt::transparent;
  if (isEnabled()) {
    // The first match wins: a focused button shows the focus layer even while pressed or hovered.
    if (hasFocus())
      overlay = kitpaint::withOpacity(P::accent(), kit::kIconButtonFocusedOverlay);
    else if (isDown())
      overlay = kitpaint::withOpacity(P::accent(), kit::kIconButtonPressedOverlay);
    else if (underMouse())
      overlay = kitpaint::withOpacity(P::line(), kit::kIconButtonHoveredOverlay);
  }
  if (overlay.alpha() > 0) {
    p.setPen(Qt::NoPen);
    p.setBrush(overlay);
    p.drawRoundedRect(QRectF(rect()), kit::kIconButtonRadius, kit::kIconButtonRadius);
  }
  if (!spinning_) {
    QColor color = color_.isValid() ? color_ : P::text();
    if (!isEnabled()) color = kitpaint::withOpacity(color, 0.38);
    // A 22 icon in a 40 box starts at (40 - 22) / 2 = 9 and ends at 31.
    glyph_.paint(p, QRectF((width() - iconSize_) / 2.0, (height() - iconSize_) / 2.0, iconSize_, iconSize_), color);
  }
  if (cornerBadge_) {
    // In a 40 box the centre is (31, 31), so the disc ends at 37, 3 short of the edge.
    const QPointF centre(width() - 9, height() - 9);
    p.setPen(Qt::NoPen);
    p.setBrush(P::accent());
    p.drawEllipse(centre, 6, 6);
    p.setPen(QPen(P::onBrass(), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF{centre + QPointF(-2.5, -1), centre + QPointF(0, 1.5), centre + QPointF(2.5, -1)});
  }
}

void GalleryBarIcon::resizeEvent(QResizeEvent*) {
  const QSize s = spinner_->sizeHint();
  spinner_->setGeometry(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
}

void GalleryBarIcon::mousePressEvent(QMouseEvent* event) {
  // Accepted even without a handler, which keeps the press from the parent widget; the early
  // return keeps it from the base class.
  if (event->button() == Qt::RightButton) {
    event->accept();
    if (onSecondary && isEnabled()) onSecondary(event->globalPosition().toPoint());
    return;
  }
  QAbstractButton::mousePressEvent(event);
}

void GalleryBarIcon::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  update();
}

void GalleryBarIcon::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  update();
}

VaultActionButton* makeBarButton(VaultGlyph glyph, const QString& label, std::function<void()> press, int iconSize) {
  auto* button = new VaultActionButton(label, [glyph = std::move(glyph), iconSize](VaultActionButton* wrapper) {
    return new GalleryBarIcon(glyph, iconSize, wrapper);
  });
  button->setTooltip(label);
  // An empty press leaves the action unset.
  if (press)
    button->setAction([press = std::move(press)] {
      press();
      return engine::makeReadyFuture();
    });
  return button;
}

GalleryBarIcon* barIconOf(VaultActionButton* button) {
  // The cast is unchecked: a non-null button must hold a GalleryBarIcon, as those from
  // makeBarButton do.
  return button ? static_cast<GalleryBarIcon*>(button->control()) : nullptr;
}

}  // namespace orlimar
