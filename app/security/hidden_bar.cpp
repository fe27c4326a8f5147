/*
 * Draws the notice shown while hidden items are visible and lays out its icon, texts and button by
 * hand, without a Qt layout. The geometry comes from layoutFor(), a function of the width, the
 * current texts and the layout direction; height queries, child placement and painting all call
 * it, which keeps them in agreement. A change of visibility or theme goes through restyle(), which
 * refreshes texts and colours before place() measures them. Size and direction changes go straight
 * to place(). With the visibility at exclude, the bar collapses to zero height and paints nothing.
 */
#include "security/hidden_bar.h"

#include <QAccessible>
#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "l10n/app_localizations.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"

namespace orlimar {

namespace {

constexpr int kPadH = 14;
constexpr int kPadV = 12;
constexpr int kIconTextGap = 12;
constexpr int kTitleHintGap = 2;
constexpr double kRadius = 16;

QFont titleFont() { return baseFont(13, 600); }
QFont hintFont() { return baseFont(11); }
QFont buttonFont() { return baseFont(13, 600); }

// The text button that ends viewing: an eye crossed out and the label, at
// least 44 x 44.
class EndViewingButton final : public QAbstractButton {
 public:
  static constexpr int kGlyph = 18;
  static constexpr int kGap = 6;
  static constexpr int kPad = 12;

  explicit EndViewingButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  }

  QSize sizeHint() const override {
    const QFontMetricsF metrics(buttonFont());
    const double label = metrics.horizontalAdvance(text());
    // pixelSize() is -1 for a font sized in points, hence the fallback to the metrics. At 13
    // pixels, 13 * 1.2 = 15.6 rounds up to 16, and 16 + 16 = 32 is then raised to the 44 minimum.
    const double lineHeight =
        std::ceil(buttonFont().pixelSize() > 0 ? buttonFont().pixelSize() * 1.2 : metrics.height());
    // The fixed parts add up to 12 + 18 + 6 + 12 = 48, so a label 70.2 wide gives 118.2, rounded
    // up to 119.
    const int width = int(std::ceil(kPad + kGlyph + kGap + label + kPad));
    return QSize(std::max(44, width), std::max(44, int(lineHeight) + 16));
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void enterEvent(QEnterEvent* event) override {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = P::brass();
    if (hovered_ || isDown() || hasFocus()) {
      QColor layer = ink;
      // Pressing doubles the tint; hover and keyboard focus share the weaker one.
      layer.setAlphaF(isDown() ? 0.16 : 0.08);
      painter.setPen(Qt::NoPen);
      painter.setBrush(layer);
      painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    }
    const QSize hint = sizeHint();
    // Glyph and label are centred as one group when the button is wider than its hint: at width
    // 140 with a hint of 120, the glyph starts at 10 + 12 = 22.
    const double x0 = (width() - hint.width()) / 2.0 + kPad;
    glyphs::eyeOff().paint(painter, QRectF(x0, (height() - kGlyph) / 2.0, kGlyph, kGlyph), ink);
    painter.setFont(buttonFont());
    painter.setPen(ink);
    painter.drawText(QRectF(x0 + kGlyph + kGap, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter, text());
  }

 private:
  bool hovered_ = false;
};

}  // namespace

HiddenVisibilityBar::HiddenVisibilityBar(HiddenVisibility visibility, std::function<void()> onEndViewing,
                                         QWidget* parent)
    : QWidget(parent), visibility_(visibility), onEndViewing_(std::move(onEndViewing)) {
  setObjectName(QStringLiteral("hiddenVisibilityBar"));
  title_ = new KitText(QString(), this);
  title_->setObjectName(QStringLiteral("hiddenVisibilityTitle"));
  title_->setTextFont(titleFont());
  title_->setLineHeight(1.3);
  hint_ = new KitText(QString(), this);
  hint_->setObjectName(QStringLiteral("hiddenVisibilityHint"));
  hint_->setTextFont(hintFont());
  hint_->setLineHeight(1.3);
  button_ = new EndViewingButton(this);
  button_->setObjectName(QStringLiteral("restoreHiddenVisibility"));
  // The callback is tested at click time, so a bar built with an empty function has a button that
  // does nothing.
  connect(button_, &QAbstractButton::clicked, this, [this] {
    if (onEndViewing_) onEndViewing_();
  });
  themeSub_ = P::listen([this] { restyle(); });
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  restyle();
}

HiddenVisibilityBar::~HiddenVisibilityBar() = default;

QString HiddenVisibilityBar::title() const {
  const AppLocalizations& t = AppLocalizations::current();
  return visibility_ == HiddenVisibility::only ? t.showingOnlyHiddenFiles() : t.showingHiddenFiles();
}

QString HiddenVisibilityBar::hint() const { return AppLocalizations::current().hiddenViewingHint(); }

void HiddenVisibilityBar::setVisibility(HiddenVisibility visibility) {
  // Without this test a repeated notification would measure and place everything again for
  // nothing.
  if (visibility == visibility_) return;
  visibility_ = visibility;
  restyle();
}

// Reads the texts from the current localization again on each call. The order matters: place()
// measures the labels and the button, so their new texts must be set first. All three children
// must exist before the first call, which is why the constructor makes it last.
void HiddenVisibilityBar::restyle() {
  const bool shown = visibility_ != HiddenVisibility::exclude;
  title_->setText(title());
  title_->setColor(P::text());
  hint_->setText(hint());
  hint_->setColor(P::mist());
  button_->setText(AppLocalizations::current().restoreDefaultView());
  // Title and hint are announced together.
  setAccessibleName(shown ? title() + QLatin1Char('\n') + hint() : QString());
  title_->setVisible(shown);
  hint_->setVisible(shown);
  button_->setVisible(shown);
  updateGeometry();
  place();
  update();
}

// Computes positions without touching a widget, so a width can be tried before it is applied. With
// the visibility at exclude the result is the default Geometry: empty rectangles and height 0.
HiddenVisibilityBar::Geometry HiddenVisibilityBar::layoutFor(int width) const {
  Geometry g;
  if (visibility_ == HiddenVisibility::exclude) return g;
  const int content = std::max(0, width - 2 * kPadH);
  const QSize button = button_->sizeHint();
  const double titleWidth = QFontMetricsF(titleFont()).horizontalAdvance(title());
  // With a title 200 wide and a button 140 wide, one row needs 200 + 140 + 120 = 460. A bar of 640
  // has 640 - 28 = 612 and keeps one row; a bar of 300 has 272 and takes two.
  g.twoRows = content < titleWidth + button.width() + kRowSlack;

  const int textLeft = kPadH + kIconBox + kIconTextGap;
  // The texts start at 14 + 34 + 12 = 60. With a button 140 wide, a 640 bar leaves them 640 - 14 -
  // 140 - 12 - 60 = 414 in one row, and a 300 bar 300 - 14 - 60 = 226 in two. The floor of 1 keeps
  // heightForWidth() from being asked about zero or a negative width.
  const int textWidth =
      std::max(1, g.twoRows ? width - kPadH - textLeft : width - kPadH - button.width() - kRowGap - textLeft);
  const int titleHeight = title_->heightForWidth(textWidth);
  const int hintHeight = hint_->heightForWidth(textWidth);
  const int textHeight = titleHeight + kTitleHintGap + hintHeight;
  // The tallest member sets the row height and the others are centred in it. In two rows the
  // button counts in the second row instead.
  const int firstRow = std::max({kIconBox, textHeight, g.twoRows ? 0 : button.height()});

  g.icon = QRect(kPadH, kPadV + (firstRow - kIconBox) / 2, kIconBox, kIconBox);
  const int textTop = kPadV + (firstRow - textHeight) / 2;
  g.title = QRect(textLeft, textTop, textWidth, titleHeight);
  g.hint = QRect(textLeft, textTop + titleHeight + kTitleHintGap, textWidth, hintHeight);
  if (g.twoRows) {
    const int top = kPadV + firstRow + kColumnGap;
    g.button = QRect(width - kPadH - button.width(), top, button.width(), button.height());
    // With a first row of 40 and a button of 44, the button starts at 12 + 40 + 8 = 60 and the
    // height is 60 + 44 + 12 = 116.
    g.height = top + button.height() + kPadV;
  } else {
    g.button = QRect(width - kPadH - button.width(), kPadV + (firstRow - button.height()) / 2, button.width(),
                     button.height());
    g.height = firstRow + 2 * kPadV;
  }
  if (layoutDirection() == Qt::RightToLeft) {
    // QRect::right() is the last pixel inside, hence the extra 1. In a 300 bar the icon at 14 to
    // 47 moves to 300 - 47 - 1 = 252 and ends 14 from the right edge.
    for (QRect* r : {&g.icon, &g.title, &g.hint, &g.button}) r->moveLeft(width - r->right() - 1);
  }
  return g;
}

int HiddenVisibilityBar::heightForWidth(int width) const { return layoutFor(width).height; }

QSize HiddenVisibilityBar::sizeHint() const {
  if (visibility_ == HiddenVisibility::exclude) return QSize(0, 0);
  // A bar that is still narrow, as before its first layout, asks for its height at 320 instead of
  // a tall stack of wrapped lines.
  const int width = std::max(this->width(), 320);
  return QSize(width, heightForWidth(width));
}

QSize HiddenVisibilityBar::minimumSizeHint() const {
  if (visibility_ == HiddenVisibility::exclude) return QSize(0, 0);
  return QSize(0, heightForWidth(std::max(width(), 1)));
}

// setFixedHeight() can cause a resize, which leads back here. The comparison with g.height ends
// that loop: the width is unchanged on the second pass, so the heights match. twoRows_ is recorded
// here and so describes the last placement.
void HiddenVisibilityBar::place() {
  const Geometry g = layoutFor(width());
  twoRows_ = g.twoRows;
  title_->setGeometry(g.title);
  hint_->setGeometry(g.hint);
  button_->setGeometry(g.button);
  if (visibility_ != HiddenVisibility::exclude && height() != g.height) setFixedHeight(g.height);
  if (visibility_ == HiddenVisibility::exclude) setFixedHeight(0);
}

void HiddenVisibilityBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

bool HiddenVisibilityBar::event(QEvent* event) {
  // Neither change has to come with a resize, so the children would otherwise keep their old
  // places.
  if (event->type() == QEvent::LayoutDirectionChange || event->type() == QEvent::FontChange) place();
  return QWidget::event(event);
}

void HiddenVisibilityBar::paintEvent(QPaintEvent*) {
  if (visibility_ == HiddenVisibility::exclude) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor accent = P::brass();
  QColor fill = accent;
  fill.setAlphaF(0.10);
  QColor border = accent;
  border.setAlphaF(0.35);
  // The half pixel inset keeps the one pixel border inside the widget.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(border, 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(box, kRadius, kRadius);

  const Geometry g = layoutFor(width());
  QColor chip = accent;
  chip.setAlphaF(0.18);
  painter.setPen(Qt::NoPen);
  painter.setBrush(chip);
  painter.drawRoundedRect(QRectF(g.icon), 10, 10);
  // Insetting the 34 pixel chip by 8 on each side leaves 18 for the glyph.
  glyphs::eye().paint(painter, QRectF(g.icon).adjusted(8, 8, -8, -8), accent);
}

}  // namespace orlimar
