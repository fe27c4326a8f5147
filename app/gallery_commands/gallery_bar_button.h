#pragma once

// The icon buttons of the library's app bars: a glyph in a 40-pixel square
// (or the given size) with the kit's hover, press and focus layers, wrapped
// in a VaultActionButton for its label, tooltip, busy state and activation.
// While busy a small spinner takes the glyph's place. A secondary click runs
// the secondary action when one is set.
//
//   auto* button = makeBarButton(galleryGlyphs::search(), texts.search(), [this] { open(); });
//   button->setObjectName("gallerySearchButton");
//
// UI thread only.

#include "shell/dialogs/dialog_card.h"
#include "shell/kit/kit_glyphs.h"

#include <QAbstractButton>
#include <QColor>

#include <functional>
#include <optional>

namespace orlimar {

class CircularSpinner;

class GalleryBarIcon final : public QAbstractButton {
 public:
  GalleryBarIcon(VaultGlyph glyph, int iconSize, QWidget* parent = nullptr);

  void setGlyph(VaultGlyph glyph);
  const VaultGlyph& glyph() const { return glyph_; }
  // Invalid: the text colour (dimmed while disabled).
  void setIconColor(const QColor& color);
  const QColor& iconColor() const { return color_; }
  void setSpinning(bool spinning);
  bool spinning() const { return spinning_; }
  void setBoxSize(int side);
  // Drawn at the lower right corner when set (a small accent disc with a chevron).
  void setCornerBadge(bool shown);
  bool cornerBadge() const { return cornerBadge_; }
  std::function<void(QPoint globalPos)> onSecondary;

  QSize sizeHint() const override { return {box_, box_}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  VaultGlyph glyph_;
  int iconSize_;
  int box_ = 40;
  QColor color_;
  bool spinning_ = false;
  bool cornerBadge_ = false;
  CircularSpinner* spinner_ = nullptr;
};

// A bar button around a GalleryBarIcon; label is also its tooltip.
VaultActionButton* makeBarButton(VaultGlyph glyph, const QString& label, std::function<void()> press,
                                 int iconSize = 22);
GalleryBarIcon* barIconOf(VaultActionButton* button);

}  // namespace orlimar
