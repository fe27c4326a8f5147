/*
 * Builds the main screen behind the unlock: three section screens, of which one is visible, and
 * four navigation buttons that move between a sidebar and a floating capsule as the width changes.
 * Clicks and shortcuts end in switchTo() or openSettings(); switchTo() changes current_, and
 * refreshNavigation() carries it to the buttons, the section hosts and the layout. layoutShell()
 * picks the form, reparents the buttons and lets the sidebar or the capsule place them. Moving the
 * keyboard focus mostly waits for the next frame, and those callbacks check again that the shell
 * still exists and accepts input. Home shortcut requests stay in their notifier until the target
 * screen can serve them.
 */
#include "shell/frame/shell.h"

#include "engine/async/frame_scheduler.h"
#include "engine/async/spawn.h"
#include "engine/platform/foreground.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "session/session_flags.h"
#include "shell/frame/root_view.h"
#include "shell/kit/kit_paint.h"
#include "shell/kit/theme.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/feedback/shell_hooks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEasingCurve>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cmath>

namespace orlimar {

using engine::Route;

namespace {

// The gear's place in the button array, straight after the three sections. It is never a value of
// current_, since switchTo() refuses anything above 2.
constexpr int kGearIndex = 3;

// Sizes go through here at paint and layout time, so a new text scale needs a new layout or
// repaint but no stored fonts to be replaced.
double scaled(double px) { return px * appTextScale().value(); }

// Gives an empty string while no locale scope exists, so buttons can be built without one. The
// default branch serves the gear.
QString navLabel(int index) {
  if (!LocaleScope::instance()) return {};
  const AppLocalizations& texts = AppLocalizations::current();
  switch (index) {
    case 0:
      return texts.tabPhotos();
    case 1:
      return texts.tabFiles();
    case 2:
      return texts.tabPasswords();
    default:
      return texts.settings();
  }
}

// Mixes channel by channel and returns an opaque colour; the alpha of both inputs is ignored. With
// opacity 0.48, a channel of 200 over 100 gives 96 + 52 = 148.
QColor blend(QColor over, double opacity, const QColor& under) {
  const auto mix = [opacity](int a, int b) { return static_cast<int>(std::lround(a * opacity + b * (1.0 - opacity))); };
  return QColor(mix(over.red(), under.red()), mix(over.green(), under.green()), mix(over.blue(), under.blue()));
}

QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

// The page a section shows while its screen is not part of the build: a
// title bar and a centred empty state.
class EmptySectionPage final : public QWidget {
 public:
  explicit EmptySectionPage(ShellSection section) : section_(section) {
    setObjectName(QStringLiteral("emptySection_%1").arg(static_cast<int>(section)));
    setFocusPolicy(Qt::NoFocus);  // nothing to operate: Tab passes it by
    themeSub_ = P::listen([this] { update(); });
    // The texts are looked up on each paint, so a language change needs no more than a repaint.
    if (auto* scope = LocaleScope::instance()) connect(scope, &LocaleScope::changed, this, [this] { update(); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), P::ink());
    // The background is already filled at this point; without a locale scope the page stays blank
    // instead of asking for texts.
    if (!LocaleScope::instance()) return;
    const AppLocalizations& texts = AppLocalizations::current();
    const int index = static_cast<int>(section_);
    const QString title = navLabel(index);
    QString detail;
    // Each section below replaces this glyph.
    VaultGlyph icon = glyphs::photos();
    switch (section_) {
      case ShellSection::photos:
        detail = texts.mapNoMedia();
        icon = glyphs::photoLibrary();
        break;
      case ShellSection::files:
        detail = texts.emptyGallery();
        icon = glyphs::folderRounded();
        break;
      case ShellSection::passwords:
        detail = texts.passwordsEmpty();
        icon = glyphs::key();
        break;
    }

    // Title bar.
    const QFont titleFont = displayFont(scaled(kit::kAppBarTitleSize), kit::kAppBarTitleWeight);
    painter.setFont(titleFont);
    painter.setPen(P::text());
    const QFontMetricsF titleMetrics(titleFont);
    painter.drawText(QRectF(24, 18, width() - 48, titleMetrics.height() + 8), Qt::AlignLeft | Qt::AlignVCenter,
                     titleMetrics.elidedText(title, Qt::ElideRight, width() - 48));

    // Empty state: an icon in a soft circle, the section's name and its line.
    const double centreY = height() * 0.44;
    const QPointF centre(width() / 2.0, centreY);
    const double chip = 72;
    painter.setPen(Qt::NoPen);
    painter.setBrush(P::selection());
    painter.drawEllipse(centre, chip / 2, chip / 2);
    icon.paint(painter, QRectF(centre.x() - 18, centre.y() - 18, 36, 36), P::brass());

    const QFont heading = displayFont(scaled(18), 600);
    painter.setFont(heading);
    painter.setPen(P::text());
    const double headingTop = centreY + chip / 2 + 20;
    const double headingHeight = QFontMetricsF(heading).height() + 4;
    painter.drawText(QRectF(24, headingTop, width() - 48, headingHeight), Qt::AlignHCenter | Qt::AlignTop, title);

    const QFont body = baseFont(scaled(14));
    painter.setFont(body);
    painter.setPen(P::mist());
    // Centred and at most 360 wide, with margins of 24 on narrow pages. At width 1000 the box
    // starts at 320 and is 360 wide; at width 300 it starts at 24 and is 252 wide.
    const QRectF detailBox(std::max(24.0, width() / 2.0 - 180), headingTop + headingHeight + 6,
                           std::min(360.0, width() - 48.0), 60);
    painter.drawText(detailBox, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, detail);
  }

 private:
  ShellSection section_;
  engine::Subscription themeSub_;
};

}  // namespace

// ---- ShellSections ---------------------------------------------------------------------------------

namespace {

// Returns a reference into the global hooks, so a factory registered later is seen by the next
// call. The last return is reached only by a value outside the enum.
const ShellScreenFactory& screenFactory(ShellSection section) {
  const ShellSectionHooks& hooks = shellHooks().sections;
  switch (section) {
    case ShellSection::photos:
      return hooks.photos;
    case ShellSection::files:
      return hooks.files;
    case ShellSection::passwords:
      return hooks.passwords;
  }
  return hooks.photos;
}

}  // namespace

// Never returns null: a missing factory and a factory that returns null both lead to the empty
// page. The shell's constructor calls this before the sidebar, the capsule and the buttons are
// created, so a factory may keep the reference but must not switch sections or cause a layout yet.
QWidget* ShellSections::makeScreen(ShellSection section, VaultShell& shell) {
  if (const auto& factory = screenFactory(section)) {
    if (QWidget* screen = factory(shell)) return screen;
  }
  return new EmptySectionPage(section);
}

// Without a registered opener nothing happens, and the prepare steps are dropped without being
// run.
void ShellSections::openSettings(QWidget* context, std::shared_ptr<AppVault> vault, std::vector<PrepareStep> prepare) {
  if (const auto& opener = shellHooks().sections.settingsOpener) opener(context, std::move(vault), std::move(prepare));
}

// ---- Navigation controls -------------------------------------------------------------------------------

// One of the four navigation controls. It draws itself as a sidebar item or
// as a capsule item; the shell moves it between the two.
class ShellNavButton final : public QAbstractButton {
 public:
  enum class Mode { sidebar, capsule };

  ShellNavButton(int index, QWidget* parent) : QAbstractButton(parent), index_(index) {
    setObjectName(index == kGearIndex ? QStringLiteral("settingsGear") : QStringLiteral("tab_%1").arg(index));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // The gear opens a page and is never the selected section, so it has no checked state.
    setCheckable(index != kGearIndex);
    retranslate();
  }

  int index() const { return index_; }
  // Changes how the button measures and paints itself, not its geometry; the sidebar or capsule
  // calls this first and then asks for the size.
  void setMode(Mode mode, bool compact) {
    mode_ = mode;
    compact_ = compact;
    update();
  }
  void setSelected(bool selected) {
    // Forced to false for the gear, so the painting code needs no special case for it.
    selected_ = selected && index_ != kGearIndex;
    if (isCheckable()) setChecked(selected_);
    update();
  }
  bool selected() const { return selected_; }
  void setLabelShown(bool shown) {
    labelShown_ = shown;
    update();
  }
  bool labelShown() const { return labelShown_; }
  // The text also decides the widths of the sidebar and the capsule, so the caller has to lay out
  // again afterwards.
  void retranslate() {
    setText(navLabel(index_));
    setToolTip(text());
    setAccessibleName(text());
  }

  // The selected sidebar label is heavier and therefore wider, which is why measureSidebarWidth()
  // measures both weights.
  QFont labelFont() const {
    if (mode_ == Mode::capsule) return baseFont(scaled(13), 600);
    return baseFont(scaled(14), selected_ ? 600 : 500);
  }
  // The capsule item's width and height.
  QSize capsuleSize() const {
    // An unselected item is 2 * 12 + 21 = 45 wide. A selected one with a 50 pixel label is 2 * 14
    // + 21 + 6 + 50 = 105. The paddings must match those in paintCapsuleItem().
    const int pad = selected_ ? 14 : 12;
    int w = 2 * pad + 21;
    if (selected_ && labelShown_)
      w += 6 + static_cast<int>(std::ceil(QFontMetricsF(labelFont()).horizontalAdvance(text())));
    return QSize(w, 9 + 21 + 9);
  }
  // At text scale 1 the line is 19 high, so 24 + 19 = 43 gives way to the minimum of 46, and
  // compact 16 + 19 = 35 to 40. At scale 2 the line is 38 and the item grows to 62.
  int sidebarHeight() const {
    const int pad = compact_ ? 8 : 12;
    const int line = static_cast<int>(std::ceil(scaled(14) * 1.35));
    return std::max(compact_ ? 40 : 46, 2 * pad + line);
  }

  void setHovered(bool hovered) {
    hovered_ = hovered;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (mode_ == Mode::sidebar) {
      paintSidebarItem(painter);
    } else {
      paintCapsuleItem(painter);
    }
  }

  void nextCheckState() override {}  // the shell decides what is selected

  void enterEvent(QEnterEvent* event) override {
    setHovered(true);
    QAbstractButton::enterEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    setHovered(false);
    QAbstractButton::leaveEvent(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    // A held key activates once.
    const bool activate =
        event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space;
    // The repeat is accepted, not just ignored, so that it does not travel on to a parent widget.
    if (activate && event->isAutoRepeat()) {
      event->accept();
      return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
      // Return has to be clicked by hand; Space is left to the base class, which presses on key
      // down and clicks on release.
      click();
      event->accept();
      return;
    }
    // The section's search answers its key from the navigation as well.
    if (event->matches(QKeySequence::Find)) {
      // The direct parent is the sidebar or the capsule, depending on the layout, so the shell is
      // looked up at the time of the key press.
      for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* shell = qobject_cast<VaultShell*>(w)) {
          shell->searchCurrentSection();
          event->accept();
          return;
        }
    }
    QAbstractButton::keyPressEvent(event);
  }

 private:
  VaultGlyph icon() const {
    switch (index_) {
      case 0:
        return mode_ == Mode::sidebar ? glyphs::photos() : glyphs::photoLibrary();
      case 1:
        return glyphs::folderRounded();
      case 2:
        return mode_ == Mode::sidebar ? glyphs::padlock() : glyphs::key();
      default:
        return glyphs::gear();
    }
  }

  void paintFocus(QPainter& painter, const QRectF& box, double radius) {
    if (hasFocus()) kitpaint::paintFocusRing(painter, box, radius);
  }

  void paintSidebarItem(QPainter& painter) {
    const QRectF box = QRectF(rect());
    if (selected_) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(P::selection());
      painter.drawRoundedRect(box, 12, 12);
    } else if (hovered_ || isDown()) {
      painter.setPen(Qt::NoPen);
      // A pressed item is tinted more strongly than one merely under the pointer; a selected item
      // gets neither tint.
      painter.setBrush(withAlpha(P::text(), isDown() ? 0.08 : 0.05));
      painter.drawRoundedRect(box, 12, 12);
    }
    const QColor iconColor = selected_ ? P::brass() : P::mist();
    const QColor textColor = selected_ ? P::brass() : P::text();
    const double iconSize = 20;
    icon().paint(painter, QRectF(12, (height() - iconSize) / 2.0, iconSize, iconSize), iconColor);
    const QFont font = labelFont();
    painter.setFont(font);
    painter.setPen(textColor);
    const double textLeft = 12 + iconSize + 12;
    // In an item 200 wide the text starts at 12 + 20 + 12 = 44 and has 144 left, with 12 free on
    // the right. measureSidebarWidth() counts on these insets.
    const double room = width() - textLeft - 12;
    painter.drawText(QRectF(textLeft, 0, room, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(font).elidedText(text(), Qt::ElideRight, room));
    paintFocus(painter, box, 12);
  }

  void paintCapsuleItem(QPainter& painter) {
    const QColor color = selected_ ? P::brass() : P::mist();
    const int pad = selected_ ? 14 : 12;
    const double iconSize = 21;
    // The selected item paints no background here: the capsule draws the highlight behind it, so
    // that it can slide between items.
    if (!selected_ && (hovered_ || isDown())) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(withAlpha(P::text(), isDown() ? 0.08 : 0.05));
      painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    }
    icon().paint(painter, QRectF(pad, (height() - iconSize) / 2.0, iconSize, iconSize), color);
    if (selected_ && labelShown_) {
      painter.setFont(labelFont());
      painter.setPen(color);
      // Uses the same padding, icon size and gap as capsuleSize(), so the label begins at 14 + 21
      // + 6 = 41. The label is not elided here.
      const double left = pad + iconSize + 6;
      painter.drawText(QRectF(left, 0, width() - left - pad + 2, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
    paintFocus(painter, QRectF(rect()), height() / 2.0);
  }

  int index_;
  Mode mode_ = Mode::sidebar;
  bool compact_ = false;
  bool selected_ = false;
  // Matters only for the selected item in the capsule; the sidebar always draws its labels.
  bool labelShown_ = true;
  bool hovered_ = false;
};

// ---- Sidebar ----------------------------------------------------------------------------------------------

class ShellSidebar final : public QWidget {
 public:
  explicit ShellSidebar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("desktopSidebar"));
    themeSub_ = P::listen([this] { update(); });
  }

  bool compact() const { return compact_; }
  // Only stores the flag. place() has to follow, as it reads the flag for heights and paddings.
  void setCompact(bool compact) { compact_ = compact; }

  // Places the controls for the sidebar's size.
  void place(const std::array<ShellNavButton*, 4>& nav) {
    // Needs the final sidebar width and the compact flag. Compact at text scale 1: items 40 high
    // start at 12, 58 and 104, the divider is at 150 and the gear starts at 157.
    const int padTop = compact_ ? 12 : 24;
    const int left = 12;
    const int itemWidth = width() - 24;
    int y = padTop;
    // Leaves room for the brand row, which paintEvent() draws at the same top of 24 and with the
    // same height; the two must change together.
    if (!compact_) y += brandRowHeight() + 28;
    for (int i = 0; i < 3; ++i) {
      ShellNavButton* b = nav[static_cast<std::size_t>(i)];
      // Set before sidebarHeight() is asked, because the height depends on the compact flag.
      b->setMode(ShellNavButton::Mode::sidebar, compact_);
      b->setGeometry(left, y, itemWidth, b->sidebarHeight());
      y += b->sidebarHeight() + (i < 2 ? 6 : 0);
    }
    const int dividerPad = compact_ ? 6 : 10;
    dividerY_ = y + dividerPad;
    y = dividerY_ + 1 + dividerPad;
    ShellNavButton* gear = nav[kGearIndex];
    gear->setMode(ShellNavButton::Mode::sidebar, compact_);
    gear->setGeometry(left, y, itemWidth, gear->sidebarHeight());
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The blend is worked out in advance, so the sidebar is filled with an opaque colour and
    // nothing shows through.
    painter.fillRect(rect(), blend(P::slate2(), 0.48, P::ink()));
    painter.setPen(QPen(P::surfaceEdge(), kit::kDividerThickness));
    const double edge = width() - kit::kDividerThickness / 2.0;
    painter.drawLine(QPointF(edge, 0), QPointF(edge, height()));
    painter.fillRect(QRectF(24, dividerY_, width() - 48, 1), P::surfaceEdge());
    if (compact_) return;

    // Brand row: the shield mark and the product name.
    const double rowTop = 24;
    const double rowHeight = brandRowHeight();
    glyphs::shieldLock().paint(painter, QRectF(24, rowTop + (rowHeight - 22) / 2.0, 22, 22), P::brass());
    const TextStyle brand = brandText(scaled(20), 0, 650);
    painter.setFont(brand.font);
    painter.setPen(brand.color);
    const double textLeft = 24 + 22 + 10;
    const double room = width() - textLeft - 20;
    painter.drawText(QRectF(textLeft, rowTop, room, rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(brand.font).elidedText(QStringLiteral("Orlimar"), Qt::ElideRight, room));
  }

 private:
  // Shared by layout and painting. At least 22 high, the size of the shield mark, and taller once
  // the scaled text needs it.
  int brandRowHeight() const {
    return std::max(22, static_cast<int>(std::ceil(QFontMetricsF(brandText(scaled(20), 0, 650).font).height())));
  }

  bool compact_ = false;
  // Written by place() and read by paintEvent(); the divider belongs to no child widget.
  int dividerY_ = 0;
  engine::Subscription themeSub_;
};

// ---- Capsule ----------------------------------------------------------------------------------------------

// The floating capsule's shadow, drawn behind it; it takes no input.
class CapsuleShadow final : public QWidget {
 public:
  // Room around the capsule for the shadow to spread; whatever reaches further is cut off at the
  // widget's edge.
  static constexpr int kMargin = 28;
  explicit CapsuleShadow(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    themeSub_ = P::listen([this] { update(); });
  }
  // Takes the capsule's frame in the shared parent's coordinates. The widget is 28 larger on each
  // side, so the capsule's corner lies at (28, 28) inside it.
  void setFrame(const QRect& frame) {
    frame_ = frame;
    setGeometry(frame.adjusted(-kMargin, -kMargin, kMargin, kMargin));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF frame(kMargin, kMargin, frame_.width(), frame_.height());
    for (const Shadow& shadow : P::floatingShadow()) {
      // A soft shadow from stacked, fading rounded rectangles.
      const int steps = std::max(1, static_cast<int>(shadow.blur / 2));
      for (int i = steps; i >= 1; --i) {
        // With a blur of 24 there are 12 steps, and the spread falls from 12 to 1. The larger
        // shapes are painted first and the smaller ones overlap them, so the shadow is densest
        // near the capsule. Each layer has 1.4 / 12 of the shadow's alpha.
        const double spread = shadow.blur * i / static_cast<double>(steps) / 2.0;
        QColor c = shadow.color;
        c.setAlphaF(static_cast<float>(shadow.color.alphaF() / steps * 1.4));
        painter.setBrush(c);
        const QRectF r = frame.translated(shadow.offset).adjusted(-spread, -spread, spread, spread);
        painter.drawRoundedRect(r, 30 + spread, 30 + spread);
      }
    }
  }

 private:
  QRect frame_;
  engine::Subscription themeSub_;
};

// The narrow layout's navigation bar. It positions the buttons at once and animates only its own
// width and the highlight behind the selected button.
class ShellCapsule final : public QWidget {
 public:
  ShellCapsule(VaultShell* shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName(QStringLiteral("tabCapsule"));
    setAttribute(Qt::WA_NoSystemBackground);
    // A sibling, not a child, since a child would be clipped to the capsule's rectangle. The
    // shared parent owns it, and it has to be shown, hidden and stacked separately.
    shadow_ = new CapsuleShadow(parent);
    highlightAnimation_ = new QVariantAnimation(this);
    highlightAnimation_->setDuration(240);
    highlightAnimation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(highlightAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      highlight_ = v.toRectF();
      update();
    });
    widthAnimation_ = new QVariantAnimation(this);
    widthAnimation_->setDuration(200);
    widthAnimation_->setEasingCurve(QEasingCurve::OutCubic);
    // Each step goes through applyWidth(), so the shadow follows the growing or shrinking capsule.
    connect(widthAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { applyWidth(v.toInt()); });
    themeSub_ = P::listen([this] { update(); });
  }

  QWidget* shadow() const { return shadow_; }

  // Lays the controls out for the room the shell gives: maxWidth across,
  // a slot 56 high whose left edge and bottom are given.
  void place(const std::array<ShellNavButton*, 4>& nav, int left, int slotBottom, int maxWidth) {
    constexpr int kPad = 6;
    constexpr int kSlot = 56;
    ShellNavButton* current = nullptr;
    for (ShellNavButton* b : nav) {
      // The mode comes first because labelFont() gives another size and weight in the sidebar
      // mode.
      b->setMode(ShellNavButton::Mode::capsule, false);
      if (b->selected()) current = b;
    }
    // The current label shows only when there is room for it.
    if (current) {
      const QFontMetricsF metrics(current->labelFont());
      const double labelWidth = metrics.horizontalAdvance(current->text());
      // A label 60 wide asks for 250 and so appears in a room of 292 but not in one of 240. The
      // second condition hides it once large text makes the line higher than 38.
      const bool shown = labelWidth + 190 <= maxWidth && metrics.height() + 18 <= kSlot;
      current->setLabelShown(shown);
    }
    int x = kPad;
    for (ShellNavButton* b : nav) {
      const QSize size = b->capsuleSize();
      // The buttons must already be children of the capsule: these positions are in its
      // coordinates, and the highlight reuses them.
      b->setGeometry(x, kPad, size.width(), size.height());
      x += size.width();
    }
    // 39 is the item height from capsuleSize(), which makes the capsule 51 high.
    const int height = 2 * kPad + 39;
    const int width = std::min(x + kPad, std::max(0, maxWidth));
    // Centres the 51 pixels in the slot of 56. With the slot's bottom at 684 the capsule runs from
    // 630 to 681.
    const QRect target(left, slotBottom - kSlot + (kSlot - height) / 2, width, height);

    const QRectF newHighlight = current ? QRectF(current->geometry()) : QRectF();
    // The first placement, a hidden capsule and reduced motion all jump straight to the end state.
    const bool animate = !engine::reduceMotion() && isVisible() && placed_;
    if (animate && newHighlight != highlightTarget_ && !highlight_.isNull()) {
      // Starts from where the highlight is now, which may be halfway through an earlier slide, so
      // a quick second switch does not make it jump.
      highlightAnimation_->stop();
      highlightAnimation_->setStartValue(highlight_);
      highlightAnimation_->setEndValue(newHighlight);
      highlightAnimation_->start();
    } else if (highlightAnimation_->state() != QAbstractAnimation::Running || !animate) {
      // Reached when nothing is running or motion is off. A slide still on its way to the same
      // target is left alone, so repeated layouts do not cut it short.
      highlightAnimation_->stop();
      highlight_ = newHighlight;
    }
    highlightTarget_ = newHighlight;

    // Both are set before any width is applied: applyWidth() reads them, also on later animation
    // steps.
    origin_ = target.topLeft();
    frameHeight_ = target.height();
    // Compared with the last target, not with the current width, which differs during an animation
    // and would restart it on every layout.
    if (animate && target.width() != targetWidth_ && geometry().width() > 0) {
      widthAnimation_->stop();
      widthAnimation_->setStartValue(geometry().width());
      widthAnimation_->setEndValue(target.width());
      widthAnimation_->start();
    } else if (widthAnimation_->state() != QAbstractAnimation::Running || !animate) {
      widthAnimation_->stop();
      applyWidth(target.width());
    }
    targetWidth_ = target.width();
    placed_ = true;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Moved in by half a pixel, so the one pixel outline falls on whole pixels and is not cut at
    // the edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, 30, 30);
    // The clip keeps the square backdrop image inside the rounded corners. It is lifted again
    // before the outline, which would otherwise lose its outer half.
    painter.setClipPath(path);
    if (P::frostedStyle()) paintBackdrop(painter);
    painter.fillPath(path, P::dialogSurface());
    if (!highlight_.isNull()) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(P::selection());
      painter.drawRoundedRect(highlight_, 22, 22);
    }
    painter.setClipping(false);
    painter.setPen(QPen(P::surfaceEdge(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
  }

 private:
  void applyWidth(int width) {
    const QRect frame(origin_, QSize(width, frameHeight_));
    setGeometry(frame);
    shadow_->setFrame(frame);
  }

  // The sections beneath, blurred: drawn small and scaled up smoothly.
  void paintBackdrop(QPainter& painter) {
    // Only the section area is rendered. Rendering the shell would include this capsule and paint
    // it from within its own paint event.
    QWidget* area = shell_->sectionArea_;
    if (!area || width() <= 0 || height() <= 0) return;
    // The capsule's geometry is in the shell's coordinates, while the section area may have its
    // own origin, so the corner is mapped first.
    const QRect under(area->mapFrom(parentWidget(), geometry().topLeft()), size());
    QImage image(size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(P::ink());
    area->render(&image, QPoint(), QRegion(under), QWidget::DrawChildren);
    constexpr int kDownscale = 10;  // about the spread of a sigma-20 blur
    // A capsule of 260 by 51 shrinks to 26 by 5 and is stretched back. The lower bound of 1 keeps
    // a very small capsule from producing an empty image.
    const QImage small = image.scaled(std::max(1, width() / kDownscale), std::max(1, height() / kDownscale),
                                      Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    painter.drawImage(QRectF(rect()), small.scaled(size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  }

  VaultShell* shell_;
  CapsuleShadow* shadow_;
  QVariantAnimation* highlightAnimation_;
  QVariantAnimation* widthAnimation_;
  QRectF highlight_;
  QRectF highlightTarget_;
  QPoint origin_;
  int frameHeight_ = 0;
  int targetWidth_ = -1;
  // False until the first place(), when there is no earlier position to animate from.
  bool placed_ = false;
  engine::Subscription themeSub_;
};

// ---- VaultShell ------------------------------------------------------------------------------------------

struct VaultShell::Section {
  QWidget* host = nullptr;
  // Turns null if the screen is deleted on its own; sectionScreen() then returns null, and its
  // callers check for that.
  QPointer<QWidget> screen;
  // The host is given a bare pointer to this, so the destructor has to detach it before the
  // section goes away.
  std::unique_ptr<VaultSectionScope> scope;
};

// The order matters: sections first, then sidebar, capsule and buttons, and refreshNavigation()
// last, since its layout touches all of them.
VaultShell::VaultShell(std::shared_ptr<AppVault> vault, QWidget* parent) : QWidget(parent), vault_(std::move(vault)) {
  setObjectName(QStringLiteral("vaultShell"));
  // The shell holds the focus for its shortcuts when it is given it, but Tab
  // only stops on the controls inside.
  setFocusPolicy(Qt::NoFocus);

  sectionArea_ = new QWidget(this);
  sectionArea_->setObjectName(QStringLiteral("shellSections"));
  for (int i = 0; i < 3; ++i) {
    auto section = std::make_unique<Section>();
    section->host = new QWidget(sectionArea_);
    section->host->setObjectName(QStringLiteral("section_%1").arg(i));
    auto* layout = new QVBoxLayout(section->host);
    layout->setContentsMargins(0, 0, 0, 0);
    // The scope answers whether its section is the current one. The guarded pointer makes the
    // answer false once the shell is gone.
    section->scope = std::make_unique<VaultSectionScope>(
        [self = QPointer<VaultShell>(this), i] { return self && self->current_ == i; });
    // Provided before the screen is created and added, so the scope is in place when the screen
    // joins the host.
    VaultSectionScope::provide(section->host, section->scope.get());
    section->screen = ShellSections::makeScreen(static_cast<ShellSection>(i), *this);
    layout->addWidget(section->screen);
    section->host->setVisible(i == current_);
    sections_.push_back(std::move(section));
  }

  sidebar_ = new ShellSidebar(this);
  capsule_ = new ShellCapsule(this, this);
  for (int i = 0; i < 4; ++i) {
    // The capsule is just the first parent; layoutShell() moves the buttons to the sidebar when
    // the window is wide.
    auto* button = new ShellNavButton(i, capsule_);
    nav_[static_cast<std::size_t>(i)] = button;
    if (i == kGearIndex) {
      connect(button, &QAbstractButton::clicked, this, [this] { openSettings(); });
    } else {
      connect(button, &QAbstractButton::clicked, this, [this, i] { switchTo(i); });
    }
  }

  // The command shortcuts, while focus lies inside the shell; they repeat.
  const std::array<std::pair<QKeySequence, int>, 4> keys = {{
      {QKeySequence(Qt::CTRL | Qt::Key_1), 0},
      {QKeySequence(Qt::CTRL | Qt::Key_2), 1},
      {QKeySequence(Qt::CTRL | Qt::Key_3), 2},
      {QKeySequence(Qt::CTRL | Qt::Key_Comma), kGearIndex},
  }};
  for (const auto& [sequence, target] : keys) {
    auto* shortcut = new QShortcut(sequence, this);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    shortcut->setAutoRepeat(true);
    connect(shortcut, &QShortcut::activated, this, [this, target = target] {
      if (!shortcutAllowed()) return;
      if (target == kGearIndex) {
        openSettings();
      } else if (target == current_) {
        // The key of the section shown, pressed on the navigation: the
        // keyboard goes on into the section.
        QWidget* focused = QApplication::focusWidget();
        // Focus that is already inside the section stays where it is, so the shortcut does not
        // interrupt typing there.
        if (std::find(nav_.begin(), nav_.end(), focused) != nav_.end()) restoreFocus(current_);
      } else {
        switchTo(target);
      }
    });
  }

  requestSub_ = homeShortcutRequest().listen([this](const auto&) { scheduleHomeShortcut(); });
  // An unlock can make a waiting request servable, so a change of the lock looks at the request
  // again. Without a request the call does nothing.
  privacySub_ = appPrivacyLocked().listen([this](const bool&) { scheduleHomeShortcut(); });
  textScaleSub_ = appTextScale().listen([this](const double&) {
    // Drops the cached sidebar width, so the layout that follows measures the labels at the new
    // size.
    measuredFor_.clear();
    layoutShell();
  });
  if (auto* scope = LocaleScope::instance()) connect(scope, &LocaleScope::changed, this, [this] { retranslate(); });
  claimBottomChrome(this, false);
  refreshNavigation();
  // A request made before the shell existed reached no listener here, so it is picked up once by
  // hand.
  scheduleHomeShortcut();
}

VaultShell::~VaultShell() {
  claimBottomChrome(this, false);
  // The scopes are members and are destroyed before the base class deletes the child hosts.
  // Detaching them first leaves no host with a dangling pointer.
  for (auto& section : sections_) VaultSectionScope::provide(section->host, nullptr);
}

// Null for an index out of range and for a screen that has been deleted.
QWidget* VaultShell::sectionScreen(int index) const {
  if (index < 0 || index >= static_cast<int>(sections_.size())) return nullptr;
  return sections_[static_cast<std::size_t>(index)]->screen.data();
}

// Zero beside the sidebar. Above the capsule it is 16 + 64 = 80, which clears the slot of 56 and
// the 16 below it.
int VaultShell::feedbackInset() const { return wide_ ? 0 : std::max(0, 16) + 64; }

void VaultShell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutShell();
}

void VaultShell::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  layoutShell();
  // Done on show because the shell has to sit inside a page before its route can be found.
  watchCoveringPages();
  // A shell that appears (after unlock) takes the keyboard to where the user
  // works, so its command shortcuts answer at once.
  engine::FrameScheduler::instance().addPostFrameCallback([self = QPointer<VaultShell>(this)] {
    // A frame has passed since the callback was queued: the shell may be destroyed, hidden or
    // covered by now.
    if (!self || !self->isVisible() || !sourceAcceptsInput(self)) return;
    QWidget* focused = QApplication::focusWidget();
    // Focus that is already on a visible widget inside the shell is respected.
    if (focused && self->isAncestorOf(focused) && focused->isVisible()) return;
    self->restoreFocus(self->current_);
  });
}

// Measuring four labels in two weights on every resize would be wasted work, so the result is kept
// until language, text scale or font family changes.
int VaultShell::measureSidebarWidth() {
  const QString key = QStringLiteral("%1|%2|%3")
                          .arg(LocaleScope::instance() ? LocaleScope::instance()->languageCode() : QString())
                          .arg(appTextScale().value())
                          .arg(fontFamilies().base);
  if (key == measuredFor_) return sidebarWidth_;
  measuredFor_ = key;
  double widest = 0;
  for (int i = 0; i < 4; ++i) {
    // Weight 500 is the normal label and 600 the selected one. Taking the wider keeps the sidebar
    // from changing its width when the selection moves.
    for (int weight : {500, 600}) {
      const QFontMetricsF metrics(baseFont(scaled(14), weight));
      widest = std::max(widest, metrics.horizontalAdvance(navLabel(i)));
    }
  }
  // The 82 covers 24 beside the item, 44 before the text, 12 after it and 2 spare. A widest label
  // of 110.3 gives 193, unless the minimum is larger.
  sidebarWidth_ = std::max(kMinSidebarWidth, static_cast<int>(std::ceil(widest + 82)));
  return sidebarWidth_;
}

// Can be called at any time after construction and as often as needed. It starts from the current
// size and selection, so the selection must be up to date first.
void VaultShell::layoutShell() {
  const int w = width();
  const int h = height();
  wide_ = w >= kWideFrom;
  claimBottomChrome(this, false);
  if (wide_) {
    const int measured = measureSidebarWidth();
    // The sidebar takes at most 40 percent of the width, 360 of 900, but never less than its
    // minimum. The inner max also keeps the upper bound from falling below the lower one, which
    // std::clamp requires.
    const int sidebar = std::clamp(measured, kMinSidebarWidth, std::max(kMinSidebarWidth, static_cast<int>(0.4 * w)));
    // Taken before the loop, because moving a button to another parent costs it the keyboard
    // focus; it is given back at the end.
    const bool hadFocus = std::any_of(nav_.begin(), nav_.end(), [](auto* b) { return b->hasFocus(); });
    QWidget* focused = QApplication::focusWidget();
    for (ShellNavButton* b : nav_) {
      if (b->parentWidget() != sidebar_) b->setParent(sidebar_);
      // setParent() hides a widget, so each button has to be shown again.
      b->show();
    }
    // Compact flag and geometry come before place(), which reads both.
    sidebar_->setCompact(h < kCompactBelow);
    sidebar_->setGeometry(0, 0, sidebar, h);
    sidebar_->place(nav_);
    sidebar_->show();
    capsule_->hide();
    capsule_->shadow()->hide();
    sectionArea_->setGeometry(sidebar, 0, std::max(0, w - sidebar), h);
    if (hadFocus && focused) focused->setFocus();
  } else {
    const bool hadFocus = std::any_of(nav_.begin(), nav_.end(), [](auto* b) { return b->hasFocus(); });
    QWidget* focused = QApplication::focusWidget();
    for (ShellNavButton* b : nav_) {
      if (b->parentWidget() != capsule_) b->setParent(capsule_);
      b->show();
    }
    sidebar_->hide();
    sectionArea_->setGeometry(0, 0, w, h);
    // Leaves 14 on either side and 16 below. In a shell 400 wide the capsule may be up to 372
    // wide. It is placed before it is shown, so it does not animate when coming from the wide
    // layout.
    capsule_->place(nav_, 14, h - 16, std::max(0, w - 28));
    capsule_->shadow()->show();
    capsule_->show();
    // The shadow is created after the capsule has joined the shell, so it would otherwise lie on
    // top of it.
    capsule_->shadow()->stackUnder(capsule_);
    capsule_->raise();
    if (hadFocus && focused) focused->setFocus();
  }
  // Hidden hosts are resized as well, so a section already has the right size when it is switched
  // to.
  for (auto& section : sections_) section->host->setGeometry(sectionArea_->rect());
}

void VaultShell::refreshNavigation() {
  // The selection comes before the layout, since the widths in the capsule and its highlight
  // depend on it.
  for (ShellNavButton* b : nav_) b->setSelected(b->index() == current_);
  for (int i = 0; i < static_cast<int>(sections_.size()); ++i) {
    sections_[static_cast<std::size_t>(i)]->host->setVisible(i == current_);
  }
  layoutShell();
}

void VaultShell::retranslate() {
  for (ShellNavButton* b : nav_) b->retranslate();
  // Unlike a text scale change, new labels also need the button texts replaced first, as the
  // capsule measures text().
  measuredFor_.clear();
  layoutShell();
  update();
}

// False while the privacy lock is on or another route lies above the shell. A shell outside any
// route counts as uncovered.
bool VaultShell::shortcutAllowed() const {
  if (appPrivacyLocked().value()) return false;
  const Route* route = Route::of(this);
  return !route || route->isCurrent();
}

void VaultShell::switchTo(int index) {
  // Choosing the section already shown does nothing and emits no signal. The gear's index is
  // refused as well.
  if (index == current_ || index < 0 || index > 2) return;
  if (current_ == 0 || current_ == 1) {
    // Keep the inline-rename field of the gallery being left, to come back to it.
    auto* screen = dynamic_cast<ShellSectionScreen*>(sectionScreen(current_));
    QWidget* focused = QApplication::focusWidget();
    QWidget* rename = screen ? screen->renameField() : nullptr;
    // Remembered only if the field has the focus right now; otherwise an older entry is cleared.
    // It has to happen before refreshNavigation() hides the section and takes its focus.
    focusSlots_[static_cast<std::size_t>(current_)] = (rename && focused == rename) ? rename : nullptr;
  }
  current_ = index;
  refreshNavigation();
  // Focus left behind in the hidden section comes back to the shell itself.
  QWidget* focused = QApplication::focusWidget();
  // The shortcuts work only with focus inside the shell. Taking it here keeps them alive until the
  // new section gets the focus in the next frame.
  if (!focused || !isAncestorOf(focused) || !focused->isVisible()) setFocus();
  emit currentIndexChanged(index);
  engine::FrameScheduler::instance().addPostFrameCallback([self = QPointer<VaultShell>(this), index] {
    // After two quick switches the callback of the first one finds another current section and
    // leaves the focus alone.
    if (!self || self->current_ != index || !sourceAcceptsInput(self)) return;
    self->restoreFocus(index);
  });
}

void VaultShell::searchCurrentSection() {
  if (!shortcutAllowed()) return;
  // The cast fails for a page that does not implement the section interface, such as the empty
  // page, and the key then does nothing.
  if (auto* screen = dynamic_cast<ShellSectionScreen*>(sectionScreen(current_))) screen->serveSearchShortcut();
}

void VaultShell::watchCoveringPages() {
  engine::Route* route = engine::Route::of(this);
  // Every show event comes through here; a route that is already watched must not be connected
  // twice.
  if (!route || route == watchedRoute_) return;
  if (watchedRoute_) disconnect(watchedRoute_, &engine::Route::currentChanged, this, nullptr);
  watchedRoute_ = route;
  // A page over the whole shell (the settings) gives the keyboard back to
  // the section shown when it closes, not to the control that opened it, so
  // that the arrow keys reach the section's items again. Dialogs give it
  // back to what had it.
  connect(route, &engine::Route::currentChanged, this, [this, route](bool current) {
    engine::Navigator* navigator = route->navigator();
    if (!current) {
      // An opaque route above means a full page and not a dialog, and only that case moves the
      // focus on return.
      const engine::Route* above = navigator ? navigator->currentRoute() : nullptr;
      coveredByPage_ = above && above != route && above->opaque();
      return;
    }
    // Reads and clears the flag in one step, so each covering page leads to one return of the
    // focus.
    if (!std::exchange(coveredByPage_, false)) return;
    engine::FrameScheduler::instance().addPostFrameCallback([self = QPointer<VaultShell>(this)] {
      if (!self || !self->isVisible() || !sourceAcceptsInput(self)) return;
      const engine::Route* mine = engine::Route::of(self);
      // Another page may have been opened within that frame, and it should keep the keyboard.
      if (mine && !mine->isCurrent()) return;
      self->restoreFocus(self->current_);
    });
  });
}

// Does nothing for a missing or hidden screen. A remembered rename field comes first, then the
// screen chooses for itself.
void VaultShell::restoreFocus(int index) {
  QWidget* screenWidget = sectionScreen(index);
  if (!screenWidget || !screenWidget->isVisible()) return;
  auto* screen = dynamic_cast<ShellSectionScreen*>(screenWidget);
  if (!screen) {
    // The empty page has no focus policy, so the focus stays where it was.
    if (screenWidget->focusPolicy() != Qt::NoFocus) screenWidget->setFocus();
    return;
  }
  if (index < 2) {
    QWidget* slot = focusSlots_[static_cast<std::size_t>(index)].data();
    // The screen must still name this very field as its rename field; a rename that has ended in
    // the meantime falls through to the normal focus.
    if (slot && screen->renameField() == slot && slot->isVisible() && slot->isEnabled() &&
        slot->focusPolicy() != Qt::NoFocus) {
      slot->setFocus();
      return;
    }
  }
  screen->requestKeyboardFocus();
}

void VaultShell::openSettings() {
  std::vector<ShellSections::PrepareStep> prepare;
  // Photos and files are the sections that get a step to flush pending deletes; passwords gets
  // none.
  for (int i : {0, 1}) {
    QPointer<QWidget> screen = sectionScreen(i);
    // The step is run later by whoever opens the settings, so it looks at the guarded pointer
    // then. A screen that is gone counts as done.
    prepare.push_back([screen]() -> engine::Future<void> {
      auto* s = dynamic_cast<ShellSectionScreen*>(screen.data());
      return s ? s->flushPendingDeletes() : engine::makeReadyFuture();
    });
  }
  ShellSections::openSettings(this, vault_, std::move(prepare));
}

void VaultShell::scheduleHomeShortcut() {
  // At most one timer runs at a time, and none without a request, so the listeners and the retry
  // can all call this freely.
  if (homeShortcutScheduled_ || !homeShortcutRequest().value()) return;
  homeShortcutScheduled_ = true;
  homeShortcutTimer_ = engine::Clock::instance().singleShot(kHomeShortcutRetry, [this] {
    // Cleared first, because serveHomeShortcut() may schedule the next attempt and would be turned
    // away otherwise.
    homeShortcutScheduled_ = false;
    serveHomeShortcut();
  });
}

void VaultShell::serveHomeShortcut() {
  const auto request = homeShortcutRequest().value();
  if (!request) return;
  const int target = *request == HomeShortcutAction::newPassword ? 2 : 0;
  auto* screen = dynamic_cast<ShellSectionScreen*>(sectionScreen(target));
  // The request is left in its notifier and tried again after the delay, for instance until the
  // lock is lifted or the application comes to the front.
  if (!screen || !sourceAcceptsInput(this) || !engine::appIsForeground()) {
    scheduleHomeShortcut();
    return;
  }
  // Taken out before it is served, so it cannot run twice. The change calls the listener, which
  // finds no request and schedules nothing.
  homeShortcutRequest().setValue(std::nullopt);
  // Switches first, so the screen is the visible one when it acts on the request.
  switchTo(target);
  screen->serveHomeShortcut(*request);
}

}  // namespace orlimar
