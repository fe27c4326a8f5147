/*
 * Holds the kit's shared look: palette state, accent contrast, fonts, the Qt palette and the
 * claims on the bottom chrome. Brightness, accent and frosted style live in one notifier, and the
 * P colours are worked out from it on each call, so they follow a change while copies kept by
 * callers don't. The accent is adjusted for contrast through a small cache. buildTheme() first
 * stores the brightness, then gathers colours and fonts into a Theme, which applyTheme() hands to
 * the application.
 */
#include "shell/kit/theme.h"

#include "engine/async/value_notifier.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QObject>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

namespace orlimar {

namespace {

// ---- HSL in doubles (hue 0 … 360, the rest 0 … 1) ---------------------------

struct Hsl {
  double h = 0;
  double s = 0;
  double l = 0;
  double a = 1;
};

// fmod() keeps the sign of x, so a negative remainder is moved up by m: -0.5 modulo 6 gives 5.5.
double positiveMod(double x, double m) {
  const double r = std::fmod(x, m);
  return r < 0 ? r + m : r;
}

// The largest channel picks a third of the colour wheel and the other two give the place within
// it. For red 1, green 0 and blue 0.5, (0 - 0.5) / 1 wraps to 5.5, which is 330 degrees.
double hueOf(double r, double g, double b, double max, double delta) {
  if (max == 0.0 || delta == 0.0) return 0.0;
  double hue;
  if (max == r) {
    hue = 60.0 * positiveMod((g - b) / delta, 6.0);
  } else if (max == g) {
    hue = 60.0 * ((b - r) / delta + 2.0);
  } else {
    hue = 60.0 * ((r - g) / delta + 4.0);
  }
  return std::isnan(hue) ? 0.0 : hue;
}

Hsl toHsl(const QColor& c) {
  const double r = c.red() / 255.0;
  const double g = c.green() / 255.0;
  const double b = c.blue() / 255.0;
  const double max = std::max({r, g, b});
  const double min = std::min({r, g, b});
  const double delta = max - min;
  Hsl out;
  out.a = c.alpha() / 255.0;
  out.h = hueOf(r, g, b, max, delta);
  out.l = (max + min) / 2.0;
  // Greys (black and white included) have no saturation, so moving their
  // lightness keeps them grey.
  const double span = 1.0 - std::abs(2.0 * out.l - 1.0);
  out.s = delta == 0.0 || span <= 0.0 ? 0.0 : std::clamp(delta / span, 0.0, 1.0);
  return out;
}

// Rounds to the nearest step and clamps, so small overshoots from the HSL maths can't leave the
// byte range: 0.5 becomes 128 and 1.0001 stays 255.
int channel(double v) { return std::clamp(static_cast<int>(std::lround(v * 255.0)), 0, 255); }

QColor fromHsl(const Hsl& hsl) {
  // Chroma is the spread between the largest and smallest channel. The hue's sixth decides which
  // channels get chroma and secondary, and match lifts all three equally to reach the wanted
  // lightness.
  const double chroma = (1.0 - std::abs(2.0 * hsl.l - 1.0)) * hsl.s;
  const double secondary = chroma * (1.0 - std::abs(positiveMod(hsl.h / 60.0, 2.0) - 1.0));
  const double match = hsl.l - chroma / 2.0;
  double r = 0;
  double g = 0;
  double b = 0;
  if (hsl.h < 60.0) {
    r = chroma, g = secondary;
  } else if (hsl.h < 120.0) {
    r = secondary, g = chroma;
  } else if (hsl.h < 180.0) {
    g = chroma, b = secondary;
  } else if (hsl.h < 240.0) {
    g = secondary, b = chroma;
  } else if (hsl.h < 300.0) {
    r = secondary, b = chroma;
  } else {
    r = chroma, b = secondary;
  }
  return QColor(channel(r + match), channel(g + match), channel(b + match), channel(hsl.a));
}

// The colour with its HSL lightness moved by delta, clamped to 0 … 1.
QColor shift(const QColor& color, double delta) {
  Hsl hsl = toHsl(color);
  hsl.l = std::clamp(hsl.l + delta, 0.0, 1.0);
  return fromHsl(hsl);
}

// Replaces the alpha instead of multiplying it, so an alpha already in the colour is lost.
QColor withOpacity(QColor color, double opacity) {
  color.setAlpha(channel(opacity));
  return color;
}

// Undoes the sRGB transfer curve. Luminance weights apply to linear light, so skipping this would
// distort each contrast ratio.
double linear(double component) {
  return component <= 0.03928 ? component / 12.92 : std::pow((component + 0.055) / 1.055, 2.4);
}

double luminanceOf(double r, double g, double b) {
  // The weights add up to 1, so black gives 0 and white gives 1.
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

// The luminance of `over` at `opacity` composited over an opaque `under`.
double compositeLuminance(QRgb over, double opacity, QRgb under) {
  // Blends the stored sRGB values first and leaves the linear step to luminanceOf(). A channel of
  // 22 at 0.82 over 255 gives (18.04 + 45.9) / 255, about 0.25.
  auto mix = [opacity](int fg, int bg) { return (fg * opacity + bg * (1.0 - opacity)) / 255.0; };
  return luminanceOf(mix(qRed(over), qRed(under)), mix(qGreen(over), qGreen(under)), mix(qBlue(over), qBlue(under)));
}

// The five surfaces the accent must stay readable on.
const std::array<double, 5>& surfaceLuminances(Brightness brightness) {
  // The first three colours repeat the values of P::ink(), P::slate() and P::slate2() as literals,
  // so a change there must be made here too. The last two are translucent surfaces over the least
  // helpful backdrop: white behind dark ones here, black behind light ones below.
  static const std::array<double, 5> dark = {
      relativeLuminance(QColor::fromRgba(0xFF0B0D12)),  relativeLuminance(QColor::fromRgba(0xFF161A23)),
      relativeLuminance(QColor::fromRgba(0xFF20262F)),  compositeLuminance(0xFF161A23, 0.82, 0xFFFFFFFF),
      compositeLuminance(0xFF20262F, 0.88, 0xFFFFFFFF),
  };
  static const std::array<double, 5> light = {
      relativeLuminance(QColor::fromRgba(0xFFF3F4F7)),  relativeLuminance(QColor::fromRgba(0xFFFFFFFF)),
      relativeLuminance(QColor::fromRgba(0xFFEBEDF1)),  compositeLuminance(0xFFFFFFFF, 0.82, 0xFF000000),
      compositeLuminance(0xFFEBEDF1, 0.88, 0xFF000000),
  };
  return brightness == Brightness::dark ? dark : light;
}

constexpr double kReadableContrast = 4.6;
constexpr double kFillContrast = 4.5;
constexpr QRgb kFillInk = 0xFF1A1404;

// ---- Palette state ------------------------------------------------------------

struct PaletteState {
  Brightness brightness = Brightness::dark;
  QRgb accent = P::kDefaultAccent;
  bool frosted = true;
  bool operator==(const PaletteState&) const = default;
};

// Created on first use, so code that runs during static initialisation can already read it.
engine::ValueNotifier<PaletteState>& paletteState() {
  static engine::ValueNotifier<PaletteState> state{PaletteState{}};
  return state;
}

// The contrast cache: recomputed at most once per change of accent or
// brightness.
struct ContrastCache {
  // Empty until the first lookup, so that lookup computes the colours even when the accent is the
  // default one.
  std::optional<QRgb> accent;
  Brightness brightness = Brightness::dark;
  QColor resolved;
  QColor fillForeground;
};

// Returns a reference to the one cache, whose contents the next change replaces, so callers copy
// the colour they need. The frosted flag isn't part of the key because neither result depends on
// it.
const ContrastCache& resolveAccentContrast() {
  static ContrastCache cache;
  const PaletteState& s = paletteState().value();
  if (cache.accent == s.accent && cache.brightness == s.brightness) return cache;
  const QColor accent = QColor::fromRgba(s.accent);
  cache.accent = s.accent;
  cache.brightness = s.brightness;
  cache.fillForeground = fillForeground(accent);
  cache.resolved = readableAccent(accent, s.brightness);
  return cache;
}

bool isLight() { return paletteState().value().brightness == Brightness::light; }

QColor byBrightness(QRgb light, QRgb dark) { return QColor::fromRgba(isLight() ? light : dark); }

// ---- Fonts --------------------------------------------------------------------

QString pick(const QString& preferred, const QString& fallback) {
  return QFontDatabase::hasFamily(preferred) ? preferred : fallback;
}

// Read when a font is built. Fonts that already exist keep their size after a change and must be
// built again.
double& fontScaleSlot() {
  static double factor = 1.0;
  return factor;
}

QFont sized(const QString& family, double px, int weight) {
  QFont font(family);
  // Logical pixels at the 96-dpi baseline, times the text scale.
  font.setPointSizeF(px * fontScaleSlot() * 72.0 / 96.0);
  font.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 100, 900)));
  return font;
}

std::set<const QObject*>& bottomChromeClaims() {
  static std::set<const QObject*> claims;
  return claims;
}

}  // namespace

// ---- Readability maths -------------------------------------------------------------

double relativeLuminance(const QColor& color) {
  return luminanceOf(color.red() / 255.0, color.green() / 255.0, color.blue() / 255.0);
}

// The order of the arguments doesn't matter. The ratio runs from 1 for equal luminances to 1.05 /
// 0.05 = 21 for black against white.
double contrastRatio(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

// Returns the accent unchanged apart from its alpha if it is readable on all five surfaces.
// Otherwise it keeps hue and saturation and moves the lightness just far enough, towards white on
// dark themes and towards black on light ones.
QColor readableAccent(const QColor& accent, Brightness brightness) {
  const auto& surfaces = surfaceLuminances(brightness);
  auto readable = [&surfaces](const QColor& c) {
    const double l = relativeLuminance(c);
    return std::all_of(surfaces.begin(), surfaces.end(),
                       [l](double s) { return contrastRatio(l, s) >= kReadableContrast; });
  };
  QColor opaque = accent;
  // Luminance ignores alpha, so a translucent accent would be judged by a colour that never
  // appears on screen.
  opaque.setAlpha(255);
  if (readable(opaque)) return opaque;

  const Hsl hsl = toHsl(opaque);
  const double target = brightness == Brightness::dark ? 1.0 : 0.0;
  // t is the share of the way to the target lightness: 0 gives the accent itself, 1 gives plain
  // white or black.
  auto at = [&hsl, target](double t) {
    Hsl moved = hsl;
    moved.l = hsl.l + (target - hsl.l) * t;
    return fromHsl(moved);
  };
  double low = 0.0;
  double high = 1.0;
  // Halves the range on each round. low stays on the unreadable side, while high is either a
  // tested readable point or the end of the range. Twenty rounds narrow it to about a millionth,
  // far finer than one colour step.
  for (int round = 0; round < 20; ++round) {
    const double mid = (low + high) / 2.0;
    if (readable(at(mid))) {
      high = mid;
    } else {
      low = mid;
    }
  }
  // Returns high, not the midpoint, because low and points near it may miss the required contrast.
  return at(high);
}

// Prefers the ink or white, whichever contrasts more, and falls back to black if the better one
// misses 4.5. At a fill luminance of 0.19, white reaches 1.05 / 0.24 = 4.4 and the ink about 4.2,
// but black reaches 0.24 / 0.05 = 4.8.
QColor fillForeground(const QColor& fill) {
  const double l = relativeLuminance(fill);
  const double withInk = contrastRatio(l, relativeLuminance(QColor::fromRgba(kFillInk)));
  const double withWhite = contrastRatio(l, 1.0);
  if (withInk >= withWhite) return withInk >= kFillContrast ? QColor::fromRgba(kFillInk) : QColor(Qt::black);
  return withWhite >= kFillContrast ? QColor(Qt::white) : QColor(Qt::black);
}

// ---- Palette -------------------------------------------------------------------------

Brightness P::brightness() { return paletteState().value().brightness; }

void P::setBrightness(Brightness brightness) {
  // The setters copy the whole state, change one field and store it back, so the other two fields
  // survive and the change goes through the notifier.
  PaletteState s = paletteState().value();
  s.brightness = brightness;
  paletteState().setValue(s);
}

QColor P::accent() { return QColor::fromRgba(paletteState().value().accent); }

void P::setAccent(const QColor& accent) {
  PaletteState s = paletteState().value();
  s.accent = accent.rgba();
  paletteState().setValue(s);
}

bool P::frostedStyle() { return paletteState().value().frosted; }

void P::setFrostedStyle(bool on) {
  PaletteState s = paletteState().value();
  s.frosted = on;
  paletteState().setValue(s);
}

QColor P::ink() { return byBrightness(0xFFF3F4F7, 0xFF0B0D12); }
QColor P::slate() { return byBrightness(0xFFFFFFFF, 0xFF161A23); }
QColor P::slate2() { return byBrightness(0xFFEBEDF1, 0xFF20262F); }
QColor P::line() { return byBrightness(0xFFDBE0E7, 0xFF2A313C); }
QColor P::surfaceEdge() { return withOpacity(line(), isLight() ? 0.72 : 0.85); }
QColor P::text() { return byBrightness(0xFF14171D, 0xFFECEFF6); }
QColor P::mist() { return byBrightness(0xFF4E5868, 0xFFB0B8C7); }
QColor P::steel() { return byBrightness(0xFF6E7787, 0xFFAEB8C9); }
QColor P::danger() { return byBrightness(0xFFA22828, 0xFFFF9B9B); }

QColor P::dialogSurface() {
  const QColor fill = byBrightness(0xFFFFFFFF, 0xFF161A23);
  // Only the alpha differs between the two styles; the fill colour is the same.
  return frostedStyle() ? withOpacity(fill, kit::kDialogFrostedOpacity) : fill;
}

// The contrast-adjusted accent, for use on the theme's surfaces. accent() returns the colour as it
// was set.
QColor P::brass() { return resolveAccentContrast().resolved; }
QColor P::selection() { return withOpacity(brass(), isLight() ? 0.10 : 0.14); }
// Worked out for the raw accent as the fill, not for the adjusted brass().
QColor P::onBrass() { return resolveAccentContrast().fillForeground; }
// Starts from the raw accent. Pure red has lightness 0.5; adding 0.32 gives 0.82, which turns it
// into 255, 163, 163.
QColor P::brassHi() { return shift(accent(), 0.32); }
QColor P::brassDim() { return shift(accent(), isLight() ? -0.18 : -0.12); }

// Two layers, one offset by 8 and one by 1. The dark theme needs three to four times the opacity
// for a shadow to show on its surfaces.
std::array<Shadow, 2> P::floatingShadow() {
  const QColor base = QColor::fromRgba(0xFF080E1A);
  return {Shadow{withOpacity(base, isLight() ? 0.10 : 0.30), QPointF(0, 8), 24},
          Shadow{withOpacity(base, isLight() ? 0.04 : 0.16), QPointF(0, 1), 4}};
}

engine::Subscription P::listen(std::function<void()> onChange) {
  // The callback gets no state and is expected to read the P colours again. One listener covers
  // brightness, accent and frosted style alike.
  return paletteState().listen([onChange = std::move(onChange)](const PaletteState&) { onChange(); });
}

// ---- Fonts and text styles -------------------------------------------------------------

FontFamilies fontFamilies() {
  auto lookUp = [] {
    return FontFamilies{
        pick(QStringLiteral("Geist"), QStringLiteral("DejaVu Sans")),
        pick(QStringLiteral("Bricolage Grotesque"), QStringLiteral("DejaVu Sans")),
        pick(QStringLiteral("Geist Mono"), QStringLiteral("DejaVu Sans Mono")),
    };
  };
  // Without an application object there is nothing to connect to, so the answer isn't cached and a
  // later call can still set up the watching.
  if (!qGuiApp) return lookUp();
  // Looked up once, and again whenever the application's fonts change.
  static std::optional<FontFamilies> cached;
  // The initialiser of a static runs once, so the signal is connected a single time however often
  // fonts are built. The handler just empties the cache, and the next call looks the families up
  // again.
  static const bool watching = [] {
    QObject::connect(qGuiApp, &QGuiApplication::fontDatabaseChanged, qGuiApp, [] { cached.reset(); });
    return true;
  }();
  (void)watching;
  if (!cached) cached = lookUp();
  return *cached;
}

// Zero, negative and NaN factors become 1. kitFontFactor() divides by this value, so it must not
// be 0.
void setFontScale(double factor) { fontScaleSlot() = factor > 0 ? factor : 1.0; }
double fontScale() { return fontScaleSlot(); }

QFont baseFont(double px, int weight) { return sized(fontFamilies().base, px, weight); }

QFont monoFont(double px, int weight) {
  QFont font = sized(fontFamilies().mono, px, weight);
  font.setStyleHint(QFont::Monospace);
  return font;
}

QFont displayFont(double px, int wght, double letterSpacing) {
  QFont font = sized(fontFamilies().display, px, wght);
  // The spacing is in pixels, and negative values pull letters together.
  if (letterSpacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  return font;
}

TextStyle brandText(double size, double letterSpacing, int wght) {
  return TextStyle{displayFont(size, wght, letterSpacing), P::text()};
}

TextStyle textStyle(TextRole role) {
  // The switch names its roles without a default, so a role added later keeps this plain
  // application font until it gets a case.
  QFont font;
  switch (role) {
    case TextRole::displaySmall:
      font = displayFont(36, 700, -0.5);
      break;
    case TextRole::headlineSmall:
      font = displayFont(24, 600);
      break;
    case TextRole::titleLarge:
      font = displayFont(22, 600);
      break;
    case TextRole::titleMedium:
      font = displayFont(16, 600);
      break;
    case TextRole::titleSmall:
      font = baseFont(14, 500);
      break;
    case TextRole::bodyLarge:
      font = baseFont(16);
      break;
    case TextRole::bodyMedium:
      font = baseFont(14);
      break;
    case TextRole::bodySmall:
      font = baseFont(12);
      break;
    case TextRole::labelLarge:
      font = baseFont(14, 500);
      break;
    case TextRole::labelMedium:
      font = baseFont(12, 500);
      break;
    case TextRole::labelSmall:
      font = baseFont(11, 500);
      break;
  }
  return TextStyle{font, P::text()};
}

// ---- Theme ----------------------------------------------------------------------------------

Theme buildTheme(Brightness brightness) {
  // Must come first: the colours below depend on the stored brightness. It also means that
  // building a theme changes the shared state, not just the returned value.
  P::setBrightness(brightness);
  Theme theme;
  theme.brightness = brightness;
  theme.families = fontFamilies();
  theme.font = textStyle(TextRole::bodyMedium).font;
  theme.accent = P::accent();
  theme.brass = P::brass();
  // The foreground for brass, which fills Highlight below, while onBrass goes with the raw accent.
  theme.onPrimary = P::onFill(theme.brass);
  theme.onBrass = P::onBrass();

  const QColor text = P::text();
  const QColor mist = P::mist();
  QPalette& pal = theme.palette;
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool disabled = group == QPalette::Disabled;
    // Disabled text is the secondary colour at half opacity, so it fades into whatever fill lies
    // behind it.
    const QColor fg = disabled ? withOpacity(mist, 0.5) : text;
    pal.setColor(group, QPalette::Window, P::ink());
    pal.setColor(group, QPalette::WindowText, fg);
    pal.setColor(group, QPalette::Base, P::slate2());
    pal.setColor(group, QPalette::AlternateBase, P::slate());
    pal.setColor(group, QPalette::Text, fg);
    pal.setColor(group, QPalette::PlaceholderText, mist);
    // Button text is drawn on the button's own fill and, by the menu bar and
    // flat tool buttons, straight on the window: a neutral pair readable on
    // both. Accent fills take their foreground from P::onBrass().
    pal.setColor(group, QPalette::Button, P::slate2());
    pal.setColor(group, QPalette::ButtonText, fg);
    pal.setColor(group, QPalette::BrightText, theme.onPrimary);
    pal.setColor(group, QPalette::Highlight, theme.brass);
    pal.setColor(group, QPalette::HighlightedText, theme.onPrimary);
    pal.setColor(group, QPalette::Link, theme.brass);
    pal.setColor(group, QPalette::LinkVisited, P::brassDim());
    pal.setColor(group, QPalette::ToolTipBase, P::slate2());
    pal.setColor(group, QPalette::ToolTipText, text);
    pal.setColor(group, QPalette::Light, P::slate());
    pal.setColor(group, QPalette::Midlight, P::slate2());
    pal.setColor(group, QPalette::Mid, P::line());
    pal.setColor(group, QPalette::Dark, P::steel());
    pal.setColor(group, QPalette::Shadow, QColor::fromRgba(0xFF080E1A));
  }
  return theme;
}

// Sets the application's palette and font but leaves the P state alone. Applying a Theme built
// earlier for another brightness would make the two disagree, so build and apply belong together.
void applyTheme(const Theme& theme) {
  QApplication::setPalette(theme.palette);
  QApplication::setFont(theme.font);
}

// ---- Bottom chrome ------------------------------------------------------------------------------

void claimBottomChrome(const QObject* owner, bool claimed) {
  // A claim is tied to its owner's lifetime, so one without an owner is ignored.
  if (!owner) return;
  auto& claims = bottomChromeClaims();
  if (!claimed) {
    claims.erase(owner);
    return;
  }
  // insert() reports whether the owner is new. A repeated claim changes nothing and adds no second
  // connection.
  if (claims.insert(owner).second) {
    // Drops the claim of an owner that is destroyed without releasing it, or the inset would stay
    // for good. The pointer serves purely as a key, since the object is already being torn down.
    // After an earlier release, the erase finds nothing and does nothing.
    QObject::connect(owner, &QObject::destroyed, qApp, [owner] { bottomChromeClaims().erase(owner); });
  }
}

// The inset doesn't add up: one claim or several give the same value, and it returns to 0 when the
// last one goes.
int bottomChromeInset() { return bottomChromeClaims().empty() ? 0 : kit::kBottomChromeInset; }

}  // namespace orlimar
