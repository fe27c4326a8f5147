#pragma once

// The look of the whole application: the palette P that every screen paints
// with, the theme built from a brightness and an accent, the font families,
// the shared text styles and the kit's style constants.
//
//   void Tile::paintEvent(QPaintEvent*) {
//     QPainter p(this);
//     p.fillRect(rect(), P::slate());           // read at paint time
//     p.setPen(P::text());
//   }
//   themeSub_ = P::listen([this] { update(); });  // repaint on light/dark or accent changes
//
// P reads and writes its state on the UI thread only.

#include <utility>

#include "engine/async/subscription.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QPointF>
#include <QString>

#include <array>
#include <functional>

class QObject;

namespace orlimar {

enum class Brightness { light, dark };

struct Shadow {
  QColor color;
  QPointF offset;
  double blur = 0;
};

// A font with its colour: what a text is drawn with.
struct TextStyle {
  QFont font;
  QColor color;
};

// ---- Readability maths ------------------------------------------------------

// The relative luminance of WCAG 2 for an sRGB colour (opacity ignored).
double relativeLuminance(const QColor& color);
// (the larger + 0.05) / (the smaller + 0.05).
double contrastRatio(double luminanceA, double luminanceB);
// The accent made readable on the five surfaces of the brightness: the opaque
// accent itself when its contrast with each is at least 4.6, else the
// smallest step of its HSL lightness toward white (dark) or black (light) that
// reaches it, found by 20 rounds of bisection.
QColor readableAccent(const QColor& accent, Brightness brightness);
// The foreground for a fill of `fill`: the dark ink 0xFF1A1404 or white,
// whichever contrasts more, when that reaches 4.5; else black.
QColor fillForeground(const QColor& fill);

// ---- Palette ------------------------------------------------------------------

class P {
 public:
  P() = delete;

  static constexpr QRgb kDefaultAccent = 0xFFF6C84F;

  static Brightness brightness();
  static void setBrightness(Brightness brightness);
  // The raw accent, opacity included.
  static QColor accent();
  static void setAccent(const QColor& accent);
  // The committed value of the frosted-menus setting (on at start); the
  // settings controller writes it.
  static bool frostedStyle();
  static void setFrostedStyle(bool on);

  static QColor ink();            // window background
  static QColor slate();          // surface of cards and panels
  static QColor slate2();         // raised surface, field fill, snack bar, pop-up menu
  static QColor line();           // divider, inactive track
  static QColor surfaceEdge();    // hairline border
  static QColor text();           // text and icons
  static QColor mist();           // secondary text, labels, unselected icons
  static QColor steel();          // tertiary grey
  static QColor danger();         // destructive actions and errors
  static QColor dialogSurface();  // dialog and menu fill (translucent while frosted)
  static QColor brass();          // the accent made readable: text, icons, outlines, fills
  static QColor selection();      // selection and highlight fill
  static QColor onBrass();        // foreground on a fill of the raw accent
  static QColor brassHi();        // lighter accent
  static QColor brassDim();       // darker accent
  static std::array<Shadow, 2> floatingShadow();

  static QColor onFill(const QColor& fill) { return fillForeground(fill); }

  // Calls onChange whenever the brightness, the accent or the frosted style
  // flag changes; widgets repaint from it.
  static engine::Subscription listen(std::function<void()> onChange);
};

// ---- Fonts and text styles -----------------------------------------------------

// The families in use: Geist, Geist Mono and Bricolage Grotesque when the
// runner loaded them, else DejaVu Sans and DejaVu Sans Mono.
struct FontFamilies {
  QString base;
  QString display;
  QString mono;
};
FontFamilies fontFamilies();

// The text-scale factor every font below is multiplied by (1.0 = unscaled);
// the root view sets it from the text-scale setting before it builds the theme.
void setFontScale(double factor);
double fontScale();

// Sizes are logical pixels (before the text scale); weights are CSS weights
// (100 … 900), served by the nearest static weight of the family.
QFont baseFont(double px, int weight = 400);
QFont monoFont(double px, int weight = 400);
QFont displayFont(double px, int wght, double letterSpacing = 0);
// Bricolage at the size and weight, in P::text().
TextStyle brandText(double size, double letterSpacing = 0, int wght = 700);

// The text theme's styles (the Material 3 type scale, Geist throughout; the
// display and title styles in Bricolage).
enum class TextRole {
  displaySmall,
  headlineSmall,
  titleLarge,
  titleMedium,
  titleSmall,
  bodyLarge,
  bodyMedium,
  bodySmall,
  labelLarge,
  labelMedium,
  labelSmall,
};
TextStyle textStyle(TextRole role);

// ---- Style constants of the kit -------------------------------------------------

namespace kit {
inline constexpr int kMinTapSize = 44;

inline constexpr int kIconButtonIconSize = 22;
inline constexpr double kIconButtonRadius = 12;
inline constexpr double kIconButtonFocusedOverlay = 0.16;  // accent
inline constexpr double kIconButtonPressedOverlay = 0.12;  // accent
inline constexpr double kIconButtonHoveredOverlay = 0.55;  // line

inline constexpr double kFilledButtonRadius = 14;
inline constexpr int kFilledButtonLabelWeight = 600;

inline constexpr double kCreateButtonRadius = 12;
inline constexpr double kCreateButtonDisabledOpacity = 0.5;  // mist

inline constexpr int kDocumentActionMinWidthWide = 120;
inline constexpr int kDocumentActionMinHeight = 44;
inline constexpr int kDocumentActionPaddingH = 16;
inline constexpr int kDocumentActionPaddingV = 10;

inline constexpr double kInputRadius = 14;
inline constexpr int kInputPaddingH = 12;
inline constexpr int kInputPaddingV = 9;
inline constexpr double kInputFocusedBorder = 1.5;
inline constexpr double kInputErrorSize = 14;
inline constexpr int kInputErrorWeight = 600;

inline constexpr double kSliderOverlayOpacity = 0.13;
inline constexpr double kSwitchSelectedDisabledOpacity = 0.38;
inline constexpr double kDividerThickness = 0.6;

inline constexpr double kListTitleSize = 15;
inline constexpr int kListTitleWeight = 500;
inline constexpr double kListTitleLineHeight = 1.35;
inline constexpr double kListSubtitleSize = 12.5;
inline constexpr double kListSubtitleLineHeight = 1.45;
inline constexpr int kListPaddingH = 20;
inline constexpr int kListPaddingV = 2;
inline constexpr int kListTitleGap = 12;
inline constexpr int kListMinLeadingWidth = 24;

inline constexpr double kAppBarTitleSize = 20;
inline constexpr int kAppBarTitleWeight = 600;
inline constexpr int kAppBarActionsPaddingRight = 12;
inline constexpr int kDetailBarTitleIconSize = 20;
inline constexpr int kDetailBarTitleIconGap = 8;

inline constexpr double kSnackBarRadius = 14;
inline constexpr double kSnackActionDisabledOpacity = 0.45;  // mist
inline constexpr double kSnackActionHoverBlend = 0.20;       // brass toward text
inline constexpr double kPopupMenuRadius = 12;
inline constexpr double kDialogRadius = 28;

inline constexpr double kDialogFrostedOpacity = 0.82;
inline constexpr int kBottomChromeInset = 80;
}  // namespace kit

// ---- Theme -------------------------------------------------------------------------

// What the root view applies: the widget palette, the base font and the
// colours the kit's custom painting uses.
struct Theme {
  Brightness brightness = Brightness::dark;
  QPalette palette;
  QFont font;  // bodyMedium
  FontFamilies families;
  QColor accent;     // raw
  QColor brass;      // readable accent (primary and secondary colour)
  QColor onPrimary;  // foreground on brass
  QColor onBrass;    // foreground on the raw accent
};

// Sets P's brightness, resolves the accent and builds the theme.
Theme buildTheme(Brightness brightness);
// Applies a theme to the application (palette and font).
void applyTheme(const Theme& theme);

// ---- Bottom chrome -------------------------------------------------------------------

// Claims (or releases) room at the bottom of the window for owner; a claim
// ends with its owner at the latest.
void claimBottomChrome(const QObject* owner, bool claimed);
// 80 while anyone claims bottom chrome, else 0.
int bottomChromeInset();

}  // namespace orlimar
