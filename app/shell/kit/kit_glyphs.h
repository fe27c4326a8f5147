#pragma once

// The application's one icon set: outlined, rounded line icons on a 24-unit
// grid, drawn with the painter in whatever colour the caller paints them (the
// tint of a menu row, the tone of a bar), at any size. Every screen takes its
// icons from here.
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
  // A drawing on the 24-unit grid, stretched to the rectangle and stroked in
  // the colour (2 units wide, round caps and joins, no fill): for the few line
  // icons a screen needs beyond the shared set.
  static VaultGlyph lineDrawing(std::function<void(QPainter&)> draw);

  bool isNull() const { return !painter_; }
  // The same glyph (each icon of the set is one shared instance).
  bool operator==(const VaultGlyph& other) const { return painter_ == other.painter_; }
  void paint(QPainter& painter, const QRectF& rect, const QColor& color) const;

 private:
  std::shared_ptr<const Painter> painter_;
};

// Icons stretch to the rectangle they are painted in unless marked
// "(square)": those keep their proportions, centred in the rectangle.
namespace glyphs {
// Status and controls.
VaultGlyph info();         // rounded outlined info
VaultGlyph checkCircle();  // rounded outlined check in a circle
VaultGlyph error();        // rounded outlined error (exclamation in a circle)
VaultGlyph warning();      // an exclamation mark in a triangle (square)
VaultGlyph check();        // a plain check mark
VaultGlyph checkBold();    // a heavier, shorter check mark (the chosen swatch)
VaultGlyph close();        // a cross
VaultGlyph minus();        // a horizontal bar (the separator's glyph)
VaultGlyph add();          // a plus (square)
VaultGlyph emptyCircle();  // an open ring (square)
VaultGlyph refresh();      // a circling arrow
// Arrows and chevrons.
VaultGlyph arrowBack();     // an arrow to the left (square)
VaultGlyph chevronBack();   // a chevron pointing left (square)
VaultGlyph chevronDown();   // a downward chevron (square)
VaultGlyph chevronRight();  // a chevron pointing right, thick stroke at any size (square)
VaultGlyph rowChevron();    // the small chevron at the end of a settings row, drawn at a 24-unit box's scale
VaultGlyph swapArrows();    // two opposed horizontal arrows
VaultGlyph alignTop();      // an arrow up to a bar (square)
VaultGlyph alignBottom();   // an arrow down to a bar (square)
VaultGlyph dragLines();     // three short horizontal lines, a handle's grip (square)
// Item actions.
VaultGlyph share();  // an arrow out of a box
VaultGlyph trash();
VaultGlyph copy();       // two sheets
VaultGlyph duplicate();  // a plus on stacked rectangles
VaultGlyph edit();       // a pencil
VaultGlyph globe();
// Things.
VaultGlyph folder();
VaultGlyph folderRounded();  // a rounded folder with a crease below its tab (square)
VaultGlyph folderOpen();     // an open folder
VaultGlyph document();       // a page with a folded corner and lines of text (square)
VaultGlyph photos();         // a photo lying on a larger rectangle (square)
VaultGlyph photoLibrary();   // stacked rounded photos (square)
VaultGlyph key();            // (square)
VaultGlyph gear();           // (square)
VaultGlyph location();       // a map pin (square)
VaultGlyph camera();         // (square)
VaultGlyph qrCode();         // three finder squares and a few modules, filled (square)
VaultGlyph cloudOff();       // a cloud crossed out
VaultGlyph eye();
VaultGlyph eyeOff();  // an eye crossed out
VaultGlyph touch();   // a hand touching a screen
VaultGlyph face();    // a face in a scanning frame
VaultGlyph fingerprint();
// Locks.
VaultGlyph lock();           // a padlock with a round keyhole (square)
VaultGlyph lockOutline();    // a padlock with a keyhole slot
VaultGlyph padlock();        // the section padlock of the navigation (square)
VaultGlyph padlockFilled();  // a padlock with a filled keyhole (the unlock screen's mark)
VaultGlyph lockOff();        // a padlock struck through
VaultGlyph lockReset();      // a padlock inside a circling arrow (square)
VaultGlyph shieldLock();     // a shield holding a padlock, the brand mark (square)
// Settings rows.
VaultGlyph cloud();        // a cloud outline
VaultGlyph paintBrush();   // a brush with a handle
VaultGlyph playCircle();   // a play triangle in a circle
VaultGlyph sparkles();     // a large and a small four-pointed star
VaultGlyph sliders();      // three horizontal tracks with knobs
VaultGlyph speakerOff();   // a speaker with a slash
VaultGlyph motionPhoto();  // a photo frame inside a dashed ring
VaultGlyph timer();        // a stopwatch
VaultGlyph repeat();       // two arrows chasing round a rectangle
VaultGlyph brightness();   // a half-filled circle with rays
VaultGlyph layers();       // two overlapping squares
VaultGlyph textSize();     // a large and a small letter A
}  // namespace glyphs

}  // namespace orlimar
