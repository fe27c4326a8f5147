/*
 * Checks the palette, the accent maths, the theme built from them and the bottom chrome claims.
 * The palette tests set brightness, accent or frosted style through P, then read its getters or a
 * freshly built theme. P's state is shared by the whole process, so the ThemeTest fixture puts it
 * back after each test. worstContrast rebuilds the accent's five surfaces from literals, apart
 * from the palette under test. Two tests grab real widgets and measure their pixels, which needs a
 * running QApplication.
 */
#include "shell/kit/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QObject>

#include <array>
#include <functional>

namespace orlimar {
namespace {

class ThemeTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion as well, so the next test in the same process starts from dark,
  // the default accent and frosted menus. ListenersHearRealChangesOnly counts on that start. Other
  // shared state, such as the application palette, is not covered here.
  ~ThemeTest() override {
    P::setBrightness(Brightness::dark);
    P::setAccent(QColor::fromRgba(P::kDefaultAccent));
    P::setFrostedStyle(true);
  }
};

// The worst contrast of c with the surfaces an accent must be readable on.
double worstContrast(const QColor& c, Brightness b) {
  // The backdrop that hurts most behind a translucent surface: white lifts a dark surface toward a
  // light accent, black pulls a light surface down toward a dark one.
  const QRgb over = b == Brightness::dark ? 0xFFFFFFFF : 0xFF000000;
  // Mixes channel by channel and rounds. In dark, 0xFF161A23 at 0.82 over white gives red 22 *
  // 0.82 + 255 * 0.18 = 63.94, so 64, and the whole colour is (64, 67, 75).
  auto blend = [](QRgb fg, double a, QRgb bg) {
    auto mix = [a](int f, int g) { return static_cast<int>(std::lround(f * a + g * (1 - a))); };
    return QColor(mix(qRed(fg), qRed(bg)), mix(qGreen(fg), qGreen(bg)), mix(qBlue(fg), qBlue(bg)));
  };
  // Three opaque grounds with the values of ink, slate and slate2, then slate at 0.82 and slate2
  // at 0.88 over the backdrop. They are copies: when the palette changes, these must follow, or
  // the accent is measured against grounds that are no longer painted.
  const std::array<QColor, 5> surfaces =
      b == Brightness::dark ? std::array<QColor, 5>{QColor::fromRgba(0xFF0B0D12), QColor::fromRgba(0xFF161A23),
                                                    QColor::fromRgba(0xFF20262F), blend(0xFF161A23, 0.82, over),
                                                    blend(0xFF20262F, 0.88, over)}
                            : std::array<QColor, 5>{QColor::fromRgba(0xFFF3F4F7), QColor::fromRgba(0xFFFFFFFF),
                                                    QColor::fromRgba(0xFFEBEDF1), blend(0xFFFFFFFF, 0.82, over),
                                                    blend(0xFFEBEDF1, 0.88, over)};
  // Starts above the highest possible ratio, 1.05 / 0.05 = 21, so the first surface replaces it.
  double worst = 100;
  for (const QColor& s : surfaces) {
    worst = std::min(worst, contrastRatio(relativeLuminance(c), relativeLuminance(s)));
  }
  return worst;
}

TEST_F(ThemeTest, PaletteColoursByBrightness) {
  struct Row {
    const char* name;
    QColor (*getter)();
    QRgb light;
    QRgb dark;
  };
  // The getters are kept as pointers and called inside the loop, because their colours depend on
  // the brightness set at that moment. Alpha is compared too: 0xD1 is 209, which is 0.82 * 255
  // rounded.
  const Row rows[] = {
      {"ink", &P::ink, 0xFFF3F4F7, 0xFF0B0D12},
      {"slate", &P::slate, 0xFFFFFFFF, 0xFF161A23},
      {"slate2", &P::slate2, 0xFFEBEDF1, 0xFF20262F},
      {"line", &P::line, 0xFFDBE0E7, 0xFF2A313C},
      {"surfaceEdge", &P::surfaceEdge, 0xB8DBE0E7, 0xD92A313C},
      {"text", &P::text, 0xFF14171D, 0xFFECEFF6},
      {"mist", &P::mist, 0xFF4E5868, 0xFFB0B8C7},
      {"steel", &P::steel, 0xFF6E7787, 0xFFAEB8C9},
      {"danger", &P::danger, 0xFFA22828, 0xFFFF9B9B},
      {"dialogSurface", &P::dialogSurface, 0xD1FFFFFF, 0xD1161A23},
  };
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    P::setBrightness(b);
    for (const Row& row : rows) {
      EXPECT_EQ(row.getter().rgba(), b == Brightness::light ? row.light : row.dark)
          << row.name << (b == Brightness::light ? " light" : " dark");
    }
  }
  // The loop ended on dark, so the first opaque value expected is the dark one.
  P::setFrostedStyle(false);
  EXPECT_EQ(P::dialogSurface().rgba(), 0xFF161A23u);
  P::setBrightness(Brightness::light);
  EXPECT_EQ(P::dialogSurface().rgba(), 0xFFFFFFFFu);
}

TEST_F(ThemeTest, FillForegroundTable) {
  struct Case {
    QRgb fill;
    QRgb foreground;
  };
  const Case cases[] = {
      {0xFFF6C84F, 0xFF1A1404},  // the default accent: the dark ink
      {0xFF1E3A8A, 0xFFFFFFFF},  // dark blue: white
      {0xFF777777, 0xFF000000},  // grey 119: white 4.48, ink 4.09, so black
      {0xFFFFFFFF, 0xFF1A1404}, {0xFF000000, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fillForeground(QColor::fromRgba(c.fill)).rgba(), c.foreground) << std::hex << c.fill;
  }
}

TEST_F(ThemeTest, DefaultAccentIsKeptOnDarkAndDarkenedJustEnoughOnLight) {
  const QColor accent = QColor::fromRgba(P::kDefaultAccent);
  // Compares for equality: an accent that already passes must come back as it was, not merely
  // close after a trip through HSL.
  EXPECT_EQ(readableAccent(accent, Brightness::dark), accent);

  const QColor light = readableAccent(accent, Brightness::light);
  EXPECT_GE(worstContrast(light, Brightness::light), 4.6);
  EXPECT_LT(light.lightnessF(), accent.lightnessF());
  // Lightness alone should move, so the hue may drift by rounding at most; 0.02 is about 7 degrees
  // of the colour circle.
  EXPECT_NEAR(light.hslHueF(), accent.hslHueF(), 0.02);
  // A visibly lighter step of the same hue is no longer readable.
  const QColor lighter = QColor::fromHslF(light.hslHueF(), light.hslSaturationF(), light.lightnessF() + 0.02);
  EXPECT_LT(worstContrast(lighter, Brightness::light), 4.6);
}

// Greys have no hue (Qt reports -1), and the HSL step must not tint them.
TEST_F(ThemeTest, AchromaticAccentsResolveToGreys) {
  struct Case {
    QRgb accent;
    Brightness brightness;
  };
  // Each case has to move: white and black start at the wrong end for their brightness, and grey
  // 128 reaches just 3.95 against white, short of 4.6.
  for (const Case& c :
       {Case{0xFFFFFFFF, Brightness::light}, Case{0xFF000000, Brightness::dark}, Case{0xFF808080, Brightness::light}}) {
    const QColor resolved = readableAccent(QColor::fromRgba(c.accent), c.brightness);
    EXPECT_EQ(resolved.red(), resolved.green()) << std::hex << c.accent;
    EXPECT_EQ(resolved.green(), resolved.blue()) << std::hex << c.accent;
    EXPECT_GE(worstContrast(resolved, c.brightness), 4.6);
    // Just enough: two steps back toward the accent is not readable.
    const int back = c.brightness == Brightness::light ? 2 : -2;
    // Light surfaces darkened the accent and dark ones lightened it, so the way back is up for
    // light and down for dark.
    const int v = resolved.red() + back;
    EXPECT_LT(worstContrast(QColor(v, v, v), c.brightness), 4.6) << std::hex << c.accent;
  }
}

TEST_F(ThemeTest, AccentDerivedColours) {
  P::setBrightness(Brightness::dark);
  P::setAccent(QColor::fromRgba(0x80F6C84F));  // translucent
  EXPECT_EQ(P::brass().rgba(), 0xFFF6C84Fu);   // resolved as its opaque colour
  EXPECT_EQ(P::onBrass().rgba(), 0xFF1A1404u);
  // Alpha 36 is about 14 % of 255; the light theme below expects 26, about 10 %.
  EXPECT_EQ(P::selection().rgba(), qRgba(0xF6, 0xC8, 0x4F, 36));
  EXPECT_EQ(P::brassHi().alpha(), 0x80);  // opacity kept
  // The accent's lightness is (246 + 79) / 2 / 255 = 0.637, so brassHi is expected near 0.957 and
  // brassDim near 0.517, or 0.457 on light.
  EXPECT_NEAR(P::brassHi().lightnessF(), std::min(1.0, QColor::fromRgba(0xFFF6C84F).lightnessF() + 0.32), 0.01);
  EXPECT_NEAR(P::brassDim().lightnessF(), QColor::fromRgba(0xFFF6C84F).lightnessF() - 0.12, 0.01);
  P::setBrightness(Brightness::light);
  EXPECT_NEAR(P::brassDim().lightnessF(), QColor::fromRgba(0xFFF6C84F).lightnessF() - 0.18, 0.01);
  EXPECT_EQ(P::brass(), readableAccent(QColor::fromRgba(0xFFF6C84F), Brightness::light));
  EXPECT_EQ(P::selection().alpha(), 26);
}

TEST_F(ThemeTest, ListenersHearRealChangesOnly) {
  int changes = 0;
  auto sub = P::listen([&] { ++changes; });
  // Setting the value already held must stay silent; otherwise each rebuild of the same theme
  // would repaint the listening widgets.
  P::setBrightness(Brightness::dark);  // already dark
  P::setAccent(QColor::fromRgba(P::kDefaultAccent));
  EXPECT_EQ(changes, 0);
  P::setBrightness(Brightness::light);
  P::setAccent(QColor::fromRgba(0xFF5B8DEF));
  P::setFrostedStyle(false);
  EXPECT_EQ(changes, 3);
  sub.cancel();
  // A real change, so an unchanged count proves the cancellation rather than a skipped
  // notification.
  P::setBrightness(Brightness::dark);
  EXPECT_EQ(changes, 3);
}

TEST_F(ThemeTest, BuildThemeSetsBrightnessAndPalette) {
  P::setAccent(QColor::fromRgba(0xFF2FB5C4));
  const Theme theme = buildTheme(Brightness::light);
  EXPECT_EQ(P::brightness(), Brightness::light);
  // buildTheme has already moved P to light, so the getters read here belong to the same
  // brightness as the palette.
  EXPECT_EQ(theme.palette.color(QPalette::Window), P::ink());
  EXPECT_EQ(theme.palette.color(QPalette::WindowText), P::text());
  EXPECT_EQ(theme.palette.color(QPalette::Highlight), P::brass());
  EXPECT_EQ(theme.palette.color(QPalette::HighlightedText), fillForeground(P::brass()));
  EXPECT_EQ(theme.palette.color(QPalette::Base), P::slate2());
  EXPECT_EQ(theme.brass, P::brass());
  const FontFamilies families = fontFamilies();
  EXPECT_TRUE(families.base == QStringLiteral("Geist") || families.base == QStringLiteral("DejaVu Sans"));
  EXPECT_TRUE(families.mono == QStringLiteral("Geist Mono") || families.mono == QStringLiteral("DejaVu Sans Mono"));
  EXPECT_EQ(theme.font.family(), families.base);
  // Compared with a literal, since this second build moves P to dark.
  EXPECT_EQ(buildTheme(Brightness::dark).palette.color(QPalette::Window).rgba(), 0xFF0B0D12u);
}

// The contrast of two opaque colours.
double contrastOf(const QColor& a, const QColor& b) {
  return contrastRatio(relativeLuminance(a), relativeLuminance(b));
}

TEST_F(ThemeTest, EveryPaletteTextIsReadableOnTheGroundsItIsDrawnOn) {
  struct Pair {
    const char* what;
    QPalette::ColorRole text;
    QPalette::ColorRole ground;
  };
  const Pair pairs[] = {
      {"window text", QPalette::WindowText, QPalette::Window},
      {"field text", QPalette::Text, QPalette::Base},
      {"field placeholder", QPalette::PlaceholderText, QPalette::Base},
      {"list text on alternate rows", QPalette::Text, QPalette::AlternateBase},
      {"button label", QPalette::ButtonText, QPalette::Button},
      // The menu bar and flat tool buttons draw their labels on the window.
      {"menu bar label", QPalette::ButtonText, QPalette::Window},
      {"selected text", QPalette::HighlightedText, QPalette::Highlight},
      {"tool tip", QPalette::ToolTipText, QPalette::ToolTipBase},
      {"link", QPalette::Link, QPalette::Window},
  };
  // Besides the default, a teal, a dark navy and white: navy must be lightened on dark surfaces
  // and white darkened on light ones. With two brightnesses and nine pairs this makes 72 checks.
  for (const QRgb accent : {P::kDefaultAccent, 0xFF2FB5C4u, 0xFF1B2A6Bu, 0xFFFFFFFFu}) {
    P::setAccent(QColor::fromRgba(accent));
    for (const Brightness b : {Brightness::light, Brightness::dark}) {
      const QPalette pal = buildTheme(b).palette;
      for (const Pair& pair : pairs) {
        // The Active group is named because a palette holds separate colours for active, inactive
        // and disabled widgets. 4.5 is the WCAG minimum for normal text.
        EXPECT_GE(contrastOf(pal.color(QPalette::Active, pair.text), pal.color(QPalette::Active, pair.ground)), 4.5)
            << pair.what << (b == Brightness::light ? " light " : " dark ") << std::hex << accent;
      }
    }
  }
}

// The darkest or lightest pixel of area: the one that differs most from ground.
QColor strongestInk(const QImage& image, const QRect& area, const QColor& ground) {
  QColor best = ground;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Smoothed glyph edges are mixtures of text and ground and would understate the contrast, so
      // the strongest pixel stands for the text colour. An area without text returns ground
      // itself, a contrast of 1.
      if (contrastOf(c, ground) > contrastOf(best, ground)) best = c;
    }
  }
  return best;
}

TEST_F(ThemeTest, MenuBarLabelIsReadableInBothThemes) {
  // The application palette outlives the test, so it is kept here and put back after the loop.
  const QPalette before = QApplication::palette();
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    applyTheme(buildTheme(b));
    QMenuBar bar;
    // A native menu bar, as on macOS, is drawn by the system and would leave nothing in the widget
    // to grab.
    bar.setNativeMenuBar(false);
    QMenu* file = bar.addMenu(QStringLiteral("File"));
    bar.resize(240, bar.sizeHint().height());
    const QImage shot = bar.grab().toImage();
    // Near the right end of a bar 240 wide, well clear of the single label at the left, so this
    // pixel is bare background.
    const QColor ground = shot.pixelColor(shot.width() - 2, shot.height() / 2);
    const QRect label = bar.actionGeometry(file->menuAction());
    ASSERT_FALSE(label.isEmpty());
    EXPECT_GE(contrastOf(strongestInk(shot, label, ground), ground), 4.5)
        << (b == Brightness::light ? "light" : "dark");
  }
  QApplication::setPalette(before);
}

// The ink a label of text in font leaves on white.
double labelInk(const QFont& font, const QString& text) {
  QLabel label(text);
  label.setFont(font);
  QPalette palette = label.palette();
  palette.setColor(QPalette::Window, Qt::white);
  palette.setColor(QPalette::WindowText, Qt::black);
  label.setPalette(palette);
  label.setAutoFillBackground(true);
  label.adjustSize();
  const QImage image = label.grab().toImage();
  double ink = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ink += 255 - qGray(image.pixel(x, y));
  // In units of one fully black pixel: a black pixel and one of grey 155 add 255 + 100, which
  // gives about 1.39. Heavier strokes raise the sum, and the ink of separate words adds up.
  return ink / 255;
}

// Japanese words beside Latin text in the house's regular and medium text
// take the regular face of the CJK fallback, as heavy as that face drawn on
// its own (not the bold one, not emboldened).
TEST_F(ThemeTest, CjkWordsInRegularTextTakeTheRegularFace) {
  const QString cjk = QStringLiteral("Noto Sans CJK JP");
  if (!QFontDatabase::families().contains(cjk)) GTEST_SKIP() << "no CJK font installed (scripts/bootstrap)";
  const QString words = QString::fromUtf8("\u6708\u66dc\u65e5 \u4eca\u65e5");  // Monday, today
  for (const TextRole role : {TextRole::bodyMedium, TextRole::labelLarge}) {
    const QFont house = textStyle(role).font;
    SCOPED_TRACE(house.weight());
    QFont regular(cjk);
    regular.setPointSizeF(house.pointSizeF());
    regular.setStyleName(QStringLiteral("Regular"));
    QFont bold = regular;
    bold.setStyleName(QStringLiteral("Bold"));
    // Subtracting the label with the date alone leaves the ink of the Japanese words as drawn
    // through the fallback.
    const double mixed = labelInk(house, QStringLiteral("2026-12-14 \u00b7 ") + words) -
                         labelInk(house, QStringLiteral("2026-12-14 \u00b7 "));
    const double own = labelInk(regular, words), heavy = labelInk(bold, words);
    ASSERT_GT(heavy, own * 1.2);  // the faces differ enough to tell apart
    // The quarter keeps the result clearly on the regular side: with 100 for regular and 140 for
    // bold, the words must come within 10 of 100.
    EXPECT_LT(std::abs(mixed - own), (heavy - own) / 4) << mixed << " regular " << own << " bold " << heavy;
  }
}

TEST_F(ThemeTest, BottomChromeClaimsEndWithTheirOwners) {
  EXPECT_EQ(bottomChromeInset(), 0);
  auto owner = std::make_unique<QObject>();
  QObject other;
  claimBottomChrome(owner.get(), true);
  claimBottomChrome(&other, true);
  // Two claims still give 80, not 160: the inset is not a sum.
  EXPECT_EQ(bottomChromeInset(), 80);
  claimBottomChrome(&other, false);
  EXPECT_EQ(bottomChromeInset(), 80);
  // Destroys the owner without a release; the claim has to vanish with it.
  owner.reset();
  EXPECT_EQ(bottomChromeInset(), 0);
}

}  // namespace
}  // namespace orlimar
