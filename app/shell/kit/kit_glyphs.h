#pragma once

// Icon glyphs of the kit: outlined, rounded line icons drawn with the painter
// in whatever colour the caller paints them (the tint of a menu row, the
// tone of a bar), at any size.
//
//   VaultGlyph icon = glyphs::trash();
//   icon.paint(painter, QRectF(x, y, 20, 20), P::danger());
//
// A glyph can also wrap a QIcon (drawn as a mask in the colour), so callers
// with artwork of their own pass it the same way.

#include <QColor>
#include <QIcon>
#include <QRectF>

#include <functional>
#include <memory>

class QPainter;

namespace orlimar {

class VaultGlyph {
 public:
  // Draws into the rectangle in the colour.
  using Painter = std::function<void(QPainter&, const QRectF&, const QColor&)>;

  VaultGlyph() = default;
  explicit VaultGlyph(Painter painter) : painter_(std::make_shared<Painter>(std::move(painter))) {}
  // The icon's shape (its opacity) filled with the colour.
  static VaultGlyph fromIcon(const QIcon& icon);

  bool isNull() const { return !painter_; }
  void paint(QPainter& painter, const QRectF& rect, const QColor& color) const;

 private:
  std::shared_ptr<const Painter> painter_;
};

namespace glyphs {
VaultGlyph info();         // rounded outlined info
VaultGlyph checkCircle();  // rounded outlined check in a circle
VaultGlyph error();        // rounded outlined error (exclamation in a circle)
VaultGlyph check();        // a plain check mark
VaultGlyph close();        // a cross
VaultGlyph minus();        // a horizontal bar (the separator's glyph)
VaultGlyph share();        // an arrow out of a box
VaultGlyph folder();
VaultGlyph trash();
VaultGlyph copy();         // two sheets
VaultGlyph duplicate();    // a plus on stacked rectangles
VaultGlyph edit();         // a pencil
VaultGlyph globe();
VaultGlyph eye();
VaultGlyph eyeOff();       // an eye crossed out
VaultGlyph touch();        // a hand touching a screen
VaultGlyph swapArrows();   // two opposed horizontal arrows
VaultGlyph lockOff();      // a padlock struck through
}  // namespace glyphs

}  // namespace orlimar
