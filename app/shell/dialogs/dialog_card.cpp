/*
 * Builds the parts that dialogs and panels are made of, and keeps what they measure in step with
 * what they lay out. A card looks for the room around it, picks its spacing from the room's size,
 * and decides whether its action row is pinned below the scrolling body or scrolls with it. That
 * decision and the action row itself rest on the same text measurements, so the height set aside
 * is the height used. Buttons derive their state from a few fields in one refresh step. Colours
 * are read from the current theme, and theme listeners bring the widgets up to date when it
 * changes.
 */
#include "shell/dialogs/dialog_card.h"

#include "engine/async/spawn.h"
#include "engine/ui/motion.h"
#include "l10n/app_localizations.h"
#include "shell/dialogs/dialogs.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_paint.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"

#include <QApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orlimar {

using kitpaint::withOpacity;

// Starts at the parent, so a widget is not its own room. A window is still tested for the mark
// before the walk stops there, and nothing beyond it is looked at. The result is null for a null
// widget or when no marked ancestor exists.
QWidget* vaultCardRoom(const QWidget* widget) {
  for (QWidget* w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
    if (w->property(kCardRoomProperty).toBool()) return w;
    if (w->isWindow()) break;
  }
  return nullptr;
}

namespace {

bool isEnterKey(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

// Runs from 0 at t = 0 to 1 at t = 1 but overshoots on the way: at t = 0.5 it gives 1 - 0.338 +
// 0.425 = 1.09. Callers must accept values above 1.
double easeOutBack(double t) {
  constexpr double c1 = 1.70158;
  constexpr double c3 = c1 + 1;
  const double x = t - 1;
  return 1 + c3 * x * x * x + c1 * x * x;
}

// What a child asks for in a hand-made layout: its size hint, but never
// less than its minimum size.
QSize wantedSize(const QWidget* w) { return w->sizeHint().expandedTo(w->minimumSize()); }

// A row that wraps its children, centred, hSpacing apart and vSpacing
// between runs.
class WrapBox : public QWidget {
 public:
  WrapBox(std::vector<QWidget*> children, int hSpacing, int vSpacing, QWidget* parent = nullptr)
      : QWidget(parent), children_(std::move(children)), h_(hSpacing), v_(vSpacing) {
    // Takes the children over, so they are deleted with the box. The box keeps plain pointers to
    // them, and a child must not be deleted earlier by someone else.
    for (QWidget* c : children_) c->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return arrange(width, false); }
  QSize sizeHint() const override {
    int w = 0;
    // The gap is added only once w is above zero, that is from the second child on. The hint
    // therefore describes one unbroken row.
    for (QWidget* c : children_) w += wantedSize(c).width() + (w ? h_ : 0);
    return QSize(w, arrange(std::max(1, w), false));
  }

 protected:
  void resizeEvent(QResizeEvent*) override { arrange(width(), true); }

 private:
  // Measuring and placing share this one routine, so the height reported to a layout matches where
  // the children end up. With a width of 200, gaps of 8 and children 90, 90 and 60 wide, the first
  // two use 188. The third would need 256 and starts a new run. The runs are then centred,
  // starting at x = 6 and x = 70.
  int arrange(int width, bool place) const {
    std::vector<std::vector<QWidget*>> runs(1);
    int used = 0;
    for (QWidget* c : children_) {
      // A child wider than the box is cut down to the box's width, so it fills a run of its own
      // instead of sticking out.
      const int cw = std::min(width, wantedSize(c).width());
      // The first child of a run stays there even if it fills the width. Without the test for an
      // empty run, a full-width child would leave an empty run behind.
      if (!runs.back().empty() && used + h_ + cw > width) {
        runs.emplace_back();
        used = 0;
      }
      used += (runs.back().empty() ? 0 : h_) + cw;
      runs.back().push_back(c);
    }
    int y = 0;
    for (const auto& run : runs) {
      if (run.empty()) continue;
      int runWidth = 0, runHeight = 0;
      for (QWidget* c : run) {
        runWidth += std::min(width, wantedSize(c).width()) + (runWidth ? h_ : 0);
        runHeight = std::max(runHeight, wantedSize(c).height());
      }
      int x = (width - runWidth) / 2;
      if (place) {
        for (QWidget* c : run) {
          const int cw = std::min(width, wantedSize(c).width());
          // Children lower than their run are centred in its height.
          c->setGeometry(x, y + (runHeight - wantedSize(c).height()) / 2, cw, wantedSize(c).height());
          x += cw + h_;
        }
      }
      y += runHeight + v_;
    }
    // Takes off the gap added after the last run. A box without children would give a negative
    // number here, hence the floor of zero.
    return std::max(0, y - v_);
  }

  std::vector<QWidget*> children_;
  int h_;
  int v_;
};

}  // namespace

// ---- Measuring ------------------------------------------------------------------------

double scaledFontSize(double px) { return px * fontScale(); }

// Breaks the text into lines as a label would and returns the widest line and the summed line
// heights. QTextLayout works on one paragraph and does not break at a newline character, so
// newlines are turned into line separators first.
QSizeF measureDialogText(const QString& text, const QFont& font, double maxWidth) {
  QString laidOut = text;
  laidOut.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(laidOut, font);
  QTextOption option;
  // A long word without spaces, such as a file name, may break in the middle, so it cannot make
  // the text wider than the limit.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  // A width that is not finite means no wrapping and is replaced by one large enough for that. A
  // width of zero or less becomes 1.
  const double width = std::isfinite(maxWidth) ? std::max(1.0, maxWidth) : 1e7;
  double height = 0;
  double widest = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    height += line.height();
    // The natural width is that of the text itself, not of the space offered, so a short text
    // reports a tight width.
    widest = std::max(widest, line.naturalTextWidth());
  }
  layout.endLayout();
  // Falls back to the height of one line, so the result is not flat when the layout produced no
  // height.
  if (height == 0) height = QFontMetricsF(font).height();
  return {widest, height};
}

QFont dialogButtonFont() { return baseFont(14, 600); }

// Decides how two buttons share a row and how high the row gets. With 280 available, half is (280
// - 12) / 2 = 134. A label 110 wide plus 24 just fits, and one of 111 stacks both buttons. The
// labels are measured for this without passing a width limit.
DialogActionsMeasure measureDialogActions(const std::optional<QString>& cancelLabel, const QString& confirmLabel,
                                          double availableWidth, double verticalPadding) {
  const QFont font = dialogButtonFont();
  const double half = std::max(1.0, (availableWidth - 12) / 2);
  const bool stacked = cancelLabel && (measureDialogText(*cancelLabel, font).width() + 24 > half ||
                                       measureDialogText(confirmLabel, font).width() + 24 > half);
  // Side by side, a label wraps within its half. Stacked or alone it has the whole width, so this
  // has to follow the choice above.
  const double textWidth = std::max(1.0, cancelLabel && !stacked ? half : availableWidth);
  auto heightOf = [&](const QString& label) {
    return std::max(48.0, measureDialogText(label, font, textWidth).height() + 2 * verticalPadding);
  };
  const double confirmHeight = heightOf(confirmLabel);
  if (!cancelLabel) return {confirmHeight, false};
  const double cancelHeight = heightOf(*cancelLabel);
  // Stacked heights add up with the gap: two one-line buttons take 48 + 48 + 12 = 108. In a row
  // the taller button sets the height for both.
  return {stacked ? confirmHeight + cancelHeight + 12 : std::max(confirmHeight, cancelHeight), stacked};
}

// From top to bottom, margin and padding together take 32 pixels here, 104 in the roomy preset and
// 40 in the short one. That is the height VaultCard::decide() wins for the content by switching.
CardSpacing CardSpacing::compact() { return {QMarginsF(16, 8, 16, 8), QMarginsF(16, 8, 16, 8)}; }
CardSpacing CardSpacing::roomy() { return {QMarginsF(28, 28, 28, 28), QMarginsF(24, 28, 24, 20)}; }
CardSpacing CardSpacing::shortForm() { return {QMarginsF(28, 8, 28, 8), QMarginsF(24, 12, 24, 12)}; }

// The maximum applies to the frame, and the margins lie outside it. The last 2 is the border of
// one pixel on both sides. With compact spacing, 330 across and a maximum of 360, the frame is 330
// - 32 = 298 and the content 298 - 32 - 2 = 264.
double vaultCardContentWidth(const QSizeF& constraints, const CardSpacing& spacing, double maxWidth) {
  const double horizontalMargin = spacing.margin.left() + spacing.margin.right();
  const double horizontalPadding = spacing.padding.left() + spacing.padding.right();
  return std::max(1.0, std::min(maxWidth, constraints.width() - horizontalMargin) - horizontalPadding - 2);
}

int vaultScrollbarGutter(int /*mobile*/) {
  // Linux is a desktop platform: the scrollbar always gets its lane.
  return 20;
}

// ---- VaultButtonProgress -------------------------------------------------------------------

VaultButtonProgress::VaultButtonProgress(QWidget* child, int size, QWidget* parent)
    : QWidget(parent), child_(child), spinner_(new CircularSpinner(size, 2, this)) {
  child_->setParent(this);
  spinner_->hide();
  // The spinner lies on top of the child, so it has to let the pointer through to what is beneath.
  spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The child's own policy is copied and only the flag for keeping its room is changed, so its
  // stretch and growth behave as before.
  QSizePolicy keep = child_->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  child_->setSizePolicy(keep);
}

void VaultButtonProgress::setBusy(bool busy, const QString& label) {
  busy_ = busy;
  label_ = label;
  // The child stays in place (and keeps the room) but is not drawn.
  child_->setVisible(!busy);
  spinner_->setVisible(busy);
  spinner_->setAccessibleName(label);
  setAccessibleName(busy ? label : QString());
  // No resize follows from a change of state, so the placing is done by a direct call. The handler
  // does not look at its event, and null is fine.
  resizeEvent(nullptr);
}

void VaultButtonProgress::setSpinnerColor(const QColor& color) { spinner_->setColor(color); }

// Asks the child directly, so the size is the same whether the child or the spinner is showing,
// and the spinner has room in both cases.
QSize VaultButtonProgress::sizeHint() const { return child_->sizeHint().expandedTo(spinner_->sizeHint()); }
QSize VaultButtonProgress::minimumSizeHint() const {
  return child_->minimumSizeHint().expandedTo(spinner_->sizeHint());
}

void VaultButtonProgress::resizeEvent(QResizeEvent*) {
  child_->setGeometry(rect());
  const QSize s = spinner_->sizeHint();
  spinner_->setGeometry(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
}

// ---- VaultDialogButton -----------------------------------------------------------------------

VaultDialogButton::VaultDialogButton(Kind kind, const QString& label, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), label_(label), spinner_(new CircularSpinner(16, 2, this)) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  spinner_->hide();
  spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Filters the repeats of a held Enter or Space before they reach the button. It is a child of
  // the button and goes with it.
  new VaultSingleActivation(this);
  // A theme change needs the full refresh rather than a repaint, because the spinner holds its own
  // copy of the colour.
  themeSub_ = P::listen([this] { refresh(); });
  refresh();
}

VaultDialogButton::~VaultDialogButton() = default;

void VaultDialogButton::setLabel(const QString& label) {
  if (label_ == label) return;
  label_ = label;
  refresh();
  updateGeometry();
}

void VaultDialogButton::setColor(const std::optional<QColor>& color) {
  color_ = color;
  refresh();
}

// Resolved when asked, not when set, so a button without a colour of its own follows the theme's
// accent.
QColor VaultDialogButton::color() const { return color_.value_or(P::accent()); }

void VaultDialogButton::setVerticalPadding(double padding) {
  verticalPadding_ = padding;
  updateGeometry();
}

void VaultDialogButton::setIconOnly(bool iconOnly) {
  if (iconOnly_ == iconOnly) return;
  iconOnly_ = iconOnly;
  refresh();
  updateGeometry();
}

void VaultDialogButton::setBusyLabel(const std::optional<QString>& busyLabel) {
  busyLabel_ = busyLabel;
  refresh();
}

// Without an action the button is disabled, unless it is solid and busy, which keeps it looking
// enabled.
void VaultDialogButton::setHasAction(bool hasAction) {
  hasAction_ = hasAction;
  refresh();
}

// Derives the enabled state, names, tooltip and spinner from the fields, so a setter only stores
// its value and calls this. A busy label counts only on a solid button; a ghost button keeps its
// label on show.
void VaultDialogButton::refresh() {
  const bool busy = kind_ == Kind::solid && busyLabel_.has_value();
  // A busy button keeps its enabled look; it only ignores presses.
  setEnabled(hasAction_ || busy);
  setAccessibleName(busy ? *busyLabel_ : label_);
  setToolTip(iconOnly_ ? label_ : QString());
  spinner_->setVisible(busy);
  spinner_->setColor(P::onFill(color()));
  spinner_->setAccessibleName(busy ? *busyLabel_ : QString());
  update();
}

QFont VaultDialogButton::labelFont() const { return kind_ == Kind::solid ? dialogButtonFont() : baseFont(14, 500); }

// The text height grows with wrapping, and the padding is added above and below: text 40 high with
// a padding of 14 gives 68. One-line labels usually end at the floor of 48.
int VaultDialogButton::heightForWidth(int width) const {
  if (iconOnly_) return 48;
  const double text = measureDialogText(label_, labelFont(), std::max(1, width)).height();
  return static_cast<int>(std::ceil(std::max(48.0, text + 2 * verticalPadding_)));
}

QSize VaultDialogButton::sizeHint() const {
  if (iconOnly_) return QSize(48, 48);
  // The text width is rounded up and raised to at least 44 before 24 is added. Text 80.3 wide
  // gives 81 + 24 = 105, and a very short label gives 68.
  const int width = std::max(44, static_cast<int>(std::ceil(measureDialogText(label_, labelFont()).width())) + 24);
  return QSize(width, heightForWidth(width));
}

// Far below what most labels want, so a row may squeeze the button. The label then wraps and
// heightForWidth() reports the extra height.
QSize VaultDialogButton::minimumSizeHint() const { return QSize(44, 48); }

void VaultDialogButton::resizeEvent(QResizeEvent*) {
  const QSize s = spinner_->sizeHint();
  spinner_->setGeometry(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
}

// Paints from the bottom up: fill or outline, a veil for the state, the focus ring, and the label
// or icon last. A busy button stops before the label, where the spinner sits as a child widget.
void VaultDialogButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool busy = kind_ == Kind::solid && busyLabel_.has_value();
  const bool enabled = hasAction_ || busy;
  // Pulled in by half a pixel, so a line one pixel wide falls on whole pixels and is not cut at
  // the edge.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor fg;
  if (kind_ == Kind::solid) {
    const QColor fill = enabled ? color() : withOpacity(P::text(), 0.12);
    fg = enabled ? P::onFill(color()) : withOpacity(P::text(), 0.38);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(r, 12, 12);
  } else {
    fg = enabled ? P::text() : withOpacity(P::text(), 0.38);
    const QColor outline = QColor::fromRgba(P::brightness() == Brightness::light ? 0xFFDBE0E7 : 0xFF2A313C);
    p.setPen(QPen(enabled ? outline : withOpacity(outline, 0.5), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, 12, 12);
  }
  // Pressed comes before keyboard focus and focus before hover, so just one veil is drawn. It has
  // the colour of the label and therefore works on light and dark fills.
  if (enabled && !busy) {
    double overlay = 0;
    if (isDown())
      overlay = 0.10;
    else if (hasFocus() && keyboardFocus_)
      overlay = 0.10;
    else if (hovered_)
      overlay = 0.08;
    if (overlay > 0) {
      p.setPen(Qt::NoPen);
      p.setBrush(withOpacity(fg, overlay));
      p.drawRoundedRect(r, 12, 12);
    }
  }
  if (hasFocus() && keyboardFocus_) {
    // The pen is 2 wide and centred on a rectangle pulled in by 1, so the ring ends exactly at the
    // widget's edge.
    p.setPen(QPen(P::brass(), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
  }
  if (busy) return;  // the spinner stands in for the label
  if (iconOnly_) {
    (kind_ == Kind::solid ? glyphs::check() : glyphs::close())
        .paint(p, QRectF(width() / 2.0 - 10, height() / 2.0 - 10, 20, 20), fg);
    return;
  }
  p.setPen(fg);
  p.setFont(labelFont());
  // The text area loses the same padding that heightForWidth() added, so a wrapped label keeps its
  // distance from the top and bottom.
  p.drawText(QRectF(rect()).adjusted(0, verticalPadding_, 0, -verticalPadding_), Qt::AlignCenter | Qt::TextWordWrap,
             label_);
}

void VaultDialogButton::keyPressEvent(QKeyEvent* event) {
  // The Enter key of the number pad carries a modifier of its own. It is masked out so that this
  // key counts as plain Enter; with other modifiers the event goes to the base class.
  const auto mods = event->modifiers() & ~Qt::KeypadModifier;
  if (isEnterKey(event->key()) && mods == Qt::NoModifier) {
    // Once per press; a held key repeats without effect.
    if (!event->isAutoRepeat() && hasAction_ && !busyLabel_) click();
    // Accepted even when no click was made, so Enter on a disabled action or a held key does not
    // travel on to the dialog around the button.
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

// Enter has already clicked on the press. Its release is taken here so that the base class does
// not act on the same stroke again.
void VaultDialogButton::keyReleaseEvent(QKeyEvent* event) {
  if (isEnterKey(event->key())) {
    event->accept();
    return;
  }
  QAbstractButton::keyReleaseEvent(event);
}

void VaultDialogButton::mousePressEvent(QMouseEvent* event) {
  if (busyLabel_ && kind_ == Kind::solid) {
    event->accept();  // busy: the press is swallowed
    return;
  }
  QAbstractButton::mousePressEvent(event);
}

void VaultDialogButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void VaultDialogButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void VaultDialogButton::focusInEvent(QFocusEvent* event) {
  const Qt::FocusReason reason = event->reason();
  if (reason == Qt::ActiveWindowFocusReason) {
    // The window coming back keeps the mark; the focus a dialog opens with
    // (given while another window was active) is the keyboard's.
    keyboardFocus_ = keyboardFocus_ || property(kInitialFocusProperty).toBool();
  } else {
    // Focus set by code with the reason "other" counts as the keyboard's and shows the ring, which
    // is also how a card gives focus back after moving its buttons. Focus from a mouse click does
    // not show it.
    keyboardFocus_ = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                     reason == Qt::ShortcutFocusReason || reason == Qt::OtherFocusReason;
  }
  QAbstractButton::focusInEvent(event);
}

// ---- VaultDialogActions -----------------------------------------------------------------------

VaultDialogActions::VaultDialogActions(const std::optional<QString>& cancelLabel, const QString& confirmLabel,
                                       const std::optional<QColor>& confirmColor, QWidget* parent)
    : QWidget(parent),
      confirm_(new VaultDialogButton(VaultDialogButton::Kind::solid, confirmLabel, this)),
      cancel_(new VaultDialogButton(VaultDialogButton::Kind::ghost, cancelLabel.value_or(QString()), this)),
      cancelLabel_(cancelLabel),
      confirmLabel_(confirmLabel) {
  confirm_->setObjectName(QStringLiteral("VaultDialogConfirm"));
  cancel_->setObjectName(QStringLiteral("VaultDialogCancel"));
  confirm_->setColor(confirmColor);
  cancel_->setVisible(cancelLabel.has_value());
  // Both buttons start without an action and are disabled until one is set.
  confirm_->setHasAction(false);
  cancel_->setHasAction(false);
  // Runs a copy of the action. The call may replace or clear the stored one, or cause that to
  // happen, and the function being run must not be destroyed under itself.
  connect(confirm_, &QAbstractButton::clicked, this, [this] {
    if (auto action = confirmAction_) action();
  });
  connect(cancel_, &QAbstractButton::clicked, this, [this] {
    if (auto action = cancelAction_) action();
  });
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // Reading order: cancel, then confirm.
  setTabOrder(cancel_, confirm_);
}

void VaultDialogActions::setLabels(const std::optional<QString>& cancelLabel, const QString& confirmLabel) {
  cancelLabel_ = cancelLabel;
  confirmLabel_ = confirmLabel;
  confirm_->setLabel(confirmLabel);
  cancel_->setLabel(cancelLabel.value_or(QString()));
  cancel_->setVisible(cancelLabel.has_value());
  updateGeometry();
  // New labels can change the arrangement while the row keeps its size. No resize event comes
  // then, so the buttons are placed at once.
  place();
}

void VaultDialogActions::setConfirmColor(const std::optional<QColor>& color) { confirm_->setColor(color); }

// An empty function takes the action away and disables the button, since the test below is whether
// the stored function can be called.
void VaultDialogActions::setConfirmAction(std::function<void()> action) {
  confirmAction_ = std::move(action);
  confirm_->setHasAction(static_cast<bool>(confirmAction_));
}

void VaultDialogActions::setCancelAction(std::function<void()> action) {
  cancelAction_ = std::move(action);
  cancel_->setHasAction(static_cast<bool>(cancelAction_));
}

void VaultDialogActions::setBusyLabel(const std::optional<QString>& busyLabel) { confirm_->setBusyLabel(busyLabel); }

// Fixes the height and the stacking from outside, in place of the row's own measurement. Passing
// nothing goes back to measuring.
void VaultDialogActions::setMeasure(const std::optional<DialogActionsMeasure>& measure) {
  if (measure_ == measure) return;
  measure_ = measure;
  updateGeometry();
  place();
}

void VaultDialogActions::setVerticalPadding(double padding) {
  verticalPadding_ = padding;
  confirm_->setVerticalPadding(padding);
  cancel_->setVerticalPadding(padding);
  updateGeometry();
  place();
}

void VaultDialogActions::setIconOnly(bool iconOnly) {
  iconOnly_ = iconOnly;
  confirm_->setIconOnly(iconOnly);
  cancel_->setIconOnly(iconOnly);
  updateGeometry();
  place();
}

// Used for both the reported height and the placing, so the two agree. A fixed measure is returned
// whatever the width.
DialogActionsMeasure VaultDialogActions::measureAt(int width) const {
  if (measure_) return *measure_;
  return measureDialogActions(cancelLabel_, confirmLabel_, width, verticalPadding_);
}

int VaultDialogActions::heightForWidth(int width) const { return static_cast<int>(std::ceil(measureAt(width).height)); }

QSize VaultDialogActions::sizeHint() const {
  // Wide enough for the two labels side by side in equal halves.
  const int half = std::max(confirm_->sizeHint().width(), cancelLabel_ ? cancel_->sizeHint().width() : 0);
  // The halves are equal, so the wider button counts twice: buttons of 90 and 130 ask for 2 * 130
  // + 12 = 272.
  const int width = cancelLabel_ ? 2 * half + 12 : half;
  return QSize(width, heightForWidth(width));
}

QSize VaultDialogActions::minimumSizeHint() const { return QSize(cancelLabel_ ? 100 : 44, 48); }

void VaultDialogActions::resizeEvent(QResizeEvent*) { place(); }

// A lone confirm button fills the row. Stacked, confirm lies on top at its own height and cancel
// gets what is left. In a row, cancel is on the left and confirm on the right.
void VaultDialogActions::place() {
  const int w = width();
  const int h = height();
  if (!cancelLabel_) {
    stacked_ = false;
    confirm_->setGeometry(0, 0, w, h);
    return;
  }
  const DialogActionsMeasure m = measureAt(w);
  stacked_ = m.stacked;
  if (stacked_) {
    const int confirmHeight = confirm_->heightForWidth(w);
    confirm_->setGeometry(0, 0, w, confirmHeight);
    cancel_->setGeometry(0, confirmHeight + 12, w, std::max(0, h - confirmHeight - 12));
    // The focus order follows what is seen, so it changes together with the arrangement: top to
    // bottom here, left to right in the other branch.
    setTabOrder(confirm_, cancel_);
  } else {
    // Confirm is placed from the right edge, so a leftover pixel goes into the gap. At a width of
    // 301 the halves are 144 and the gap is 13.
    const int half = std::max(1, (w - 12) / 2);
    cancel_->setGeometry(0, 0, half, h);
    confirm_->setGeometry(w - half, 0, half, h);
    setTabOrder(cancel_, confirm_);
  }
}

// ---- IconChip -------------------------------------------------------------------------------------

IconChip::IconChip(const VaultGlyph& icon, const QColor& color, QWidget* parent)
    : QWidget(parent), icon_(icon), color_(color) {
  setObjectName(QStringLiteral("VaultIconChip"));
  setFixedSize(56, 56);
  setAccessibleName(QString());
  themeSub_ = P::listen([this] { update(); });
}

IconChip::~IconChip() {
  // The running animation's handlers write to this chip's fields, so it is stopped before the chip
  // is taken apart.
  if (animation_) animation_->stop();
}

// Only the danger colour tints the chip itself. Icons in other colours sit on a chip in the accent
// colour.
QColor IconChip::chipColor() const { return color_ == P::danger() ? P::danger() : P::accent(); }

void IconChip::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The entrance plays once, even if the chip is hidden and shown again. With reduced motion it is
  // skipped without being marked as played, and the scale and shimmer keep the values they have.
  if (played_ || engine::reduceMotion()) return;
  played_ = true;
  // 380 ms of scaling in from 0.4; a shimmer 240 ms in, for 900 ms.
  auto* animation = new QVariantAnimation(this);
  animation->setStartValue(0.0);
  // The end value equals the duration, so the animated value is simply the time passed in
  // milliseconds: 240 before the shimmer plus 900 for it.
  animation->setEndValue(1140.0);
  animation->setDuration(1140);
  connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    const double ms = v.toDouble();
    // Goes slightly past full size before it comes to rest. After 190 ms the easing gives 1.09, so
    // the scale is 0.4 + 0.6 * 1.09, about 1.05.
    scale_ = 0.4 + 0.6 * easeOutBack(std::min(1.0, ms / 380.0));
    // Minus one means no shimmer, which paintEvent tests for. From 240 ms on it runs from 0 to 1,
    // for example 0.5 at 690 ms.
    shimmer_ = ms < 240 ? -1.0 : std::min(1.0, (ms - 240) / 900.0);
    update();
  });
  connect(animation, &QVariantAnimation::finished, this, [this] {
    scale_ = 1.0;
    // Back to no shimmer, or the chip would go on filling the band at its end position in each
    // later paint.
    shimmer_ = -1.0;
    update();
  });
  animation_ = animation;
  // Set before the first step, so a paint that comes earlier does not show the chip at full size
  // for a moment.
  scale_ = 0.4;
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void IconChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Moves the origin to the centre, scales, and moves it back, so the chip grows from its middle
  // and not from the top left corner.
  p.translate(width() / 2.0, height() / 2.0);
  p.scale(scale_, scale_);
  p.translate(-width() / 2.0, -height() / 2.0);
  const QColor chip = chipColor();
  const QRectF circle = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(withOpacity(chip, 0.40), 1));
  p.setBrush(withOpacity(chip, 0.14));
  p.drawEllipse(circle);
  icon_.paint(p, QRectF(14, 14, 28, 28), color_);
  if (shimmer_ >= 0) {
    // A soft band of the icon's colour sweeping across the chip.
    QPainterPath clip;
    clip.addEllipse(circle);
    p.setClipPath(clip);
    // The band starts at x = -56 and ends at x = 112, where the whole chip lies before its clear
    // end. Its middle crosses the centre of the chip at x = 0, a third of the way, about 540 ms
    // after the start.
    const double x = -56 + shimmer_ * 168;
    QLinearGradient band(QPointF(x, 0), QPointF(x + 56, 56));
    band.setColorAt(0.0, withOpacity(color_, 0.0));
    band.setColorAt(0.5, withOpacity(color_, 0.55 * 0.35));
    band.setColorAt(1.0, withOpacity(color_, 0.0));
    p.fillRect(rect(), band);
  }
}

// ---- VaultCard ---------------------------------------------------------------------------------------

VaultCard::VaultCard(QWidget* child, const QColor& tint, VaultCardOptions options, QWidget* parent)
    : QWidget(parent),
      child_(child),
      header_(options.header),
      footer_(options.footer),
      actions_(options.actions),
      options_(options),
      tint_(tint),
      body_(new QWidget),
      bodyLayout_(new QVBoxLayout(body_)),
      scroll_(new QScrollArea(this)),
      lane_(new QScrollBar(Qt::Vertical, this)),
      footerSlot_(new QWidget(this)),
      footerLayout_(new QVBoxLayout(footerSlot_)) {
  setObjectName(QStringLiteral("VaultCard"));
  setAttribute(Qt::WA_TranslucentBackground);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);

  bodyLayout_->setSpacing(0);
  footerLayout_->setSpacing(0);
  footerLayout_->setContentsMargins(0, 0, 0, 0);
  // The card places its header, body and footer itself (see placeParts), so
  // that layouts around it ask its own height for a width.
  if (header_) {
    // The header is a child of the card but in no layout. Its layout requests are caught by the
    // filter, as the card itself has no layout that would react to them.
    header_->setParent(this);
    header_->installEventFilter(this);
  }
  scroll_->setFrameShape(QFrame::NoFrame);
  // Tab passes a body that holds all its content (see syncScrollBar).
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The scrollbar runs in the card's own lane (lane_), not beside the body.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setAutoFillBackground(false);
  body_->setObjectName(QStringLiteral("VaultCardBody"));
  scroll_->setWidget(body_);
  // A change of the body's size hint changes the card's.
  body_->installEventFilter(this);
  // The body is drawn on the card's surface (the scroll area fills it by
  // default).
  body_->setAutoFillBackground(false);
  footerSlot_->installEventFilter(this);
  bodyLayout_->addWidget(child_);

  lane_->setObjectName(QStringLiteral("VaultCardScrollBar"));
  lane_->hide();
  // The scroll area's own bar is switched off but still keeps the range and the position. The
  // visible bar in the lane mirrors it. The two are connected both ways without going in circles,
  // because setValue signals only a real change.
  QScrollBar* inner = scroll_->verticalScrollBar();
  connect(inner, &QScrollBar::rangeChanged, this, [this](int, int) { syncScrollBar(); });
  connect(inner, &QScrollBar::valueChanged, lane_, &QScrollBar::setValue);
  connect(lane_, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);

  setMaxWidth(options_.maxWidth);
  // The colour of the scrollbar's thumb is written into a style sheet, so a theme change has to
  // build that anew as well as repaint.
  themeSub_ = P::listen([this] {
    syncScrollBar();
    update();
  });
  // The action row and the footer get their places only in decide(), so the card is complete only
  // after this call.
  decide();
}

VaultCard::~VaultCard() = default;

void VaultCard::setTint(const QColor& tint) {
  tint_ = tint;
  update();
}

void VaultCard::setCompact(bool compact) {
  if (options_.compact == compact) return;
  options_.compact = compact;
  decide();
}

void VaultCard::setFooter(QWidget* footer) {
  if (footer_ == footer) return;
  // The old footer is only hidden, not deleted. When the actions are pinned it is hidden already.
  if (footer_ && !pinned_) footer_->hide();
  footer_ = footer;
  options_.footer = footer;
  // Makes decide() fill the layouts again even if the pinning stays as it was; otherwise the new
  // footer would not be put in.
  layoutDirty_ = true;
  decide();
}

void VaultCard::setMaxWidth(double maxWidth) {
  options_.maxWidth = maxWidth;
  updateGeometry();
}

// The widget is larger than the card that is seen. The margin around the frame is room for the
// shadow, and clicks there are not the card's.
QRectF VaultCard::frameRect() const {
  const QMarginsF m = spacing_.margin;
  return QRectF(rect()).marginsRemoved(m);
}

void VaultCard::setAvailableSize(const QSize& available) {
  if (available_ == available) return;
  available_ = available;
  decide();
}

// Pinning is allowed only if the body keeps at least three lines of 16 pixel text above the
// actions. In a room 260 high with roomy spacing and a font scale of 1, 260 - 104 - 2 - 24 - 48
// leaves 82, enough for a row of 48.
bool VaultCard::pinningFits(const CardSpacing& spacing) const {
  if (!options_.pinningAllowed || !actions_) return false;
  const double h = available_.isValid() ? available_.height() : QWIDGETSIZE_MAX;
  // Without a known room, the width assumed is the maximum plus 56 for the margins, and the height
  // has no practical limit.
  const QSizeF room = available_.isValid() ? QSizeF(available_) : QSizeF(options_.maxWidth + 56, h);
  const double contentWidth = vaultCardContentWidth(room, spacing, options_.maxWidth);
  // isVisibleTo() tells whether the cancel button would show once its parent does. The plain
  // visible state would be false as long as the dialog has not been opened.
  const double actionsHeight = measureDialogActions(actions_->cancelButton()->isVisibleTo(actions_)
                                                        ? std::optional<QString>(actions_->cancelButton()->label())
                                                        : std::nullopt,
                                                    actions_->confirmButton()->label(), contentWidth, 14)
                                   .height;
  const double left = h - (spacing.margin.top() + spacing.margin.bottom()) -
                      (spacing.padding.top() + spacing.padding.bottom()) - 2 - 24 - 3 * scaledFontSize(16);
  return left >= actionsHeight;
}

void VaultCard::decide() {
  // Moving the parts and changing their margins can raise events that lead back here. The flag
  // lets the outer run finish with one consistent decision.
  if (deciding_) return;
  deciding_ = true;
  const double h = available_.isValid() ? available_.height() : QWIDGETSIZE_MAX;
  CardSpacing spacing = options_.compact ? CardSpacing::compact()
                        : h >= 260       ? CardSpacing::roomy()
                                         : CardSpacing::shortForm();
  bool pinned = pinningFits(spacing);
  // Gives up the generous spacing before giving up the pinned actions. Stacked buttons need 108:
  // in a room 260 high the roomy spacing leaves 82, but the compact one leaves 154, so the card
  // turns compact and pins them.
  if (options_.pinningAllowed && actions_ && !pinned && !options_.compact && pinningFits(CardSpacing::compact())) {
    pinned = true;
    spacing = CardSpacing::compact();
  }
  // An action row without a parent has not been placed yet. This must count as a change even when
  // the pinning equals its starting value.
  const bool changedPin = pinned != pinned_ || (actions_ && !actions_->parentWidget());
  spacing_ = spacing;
  pinned_ = pinned;
  // The scrollbar lane is cut out of the end padding, so it cannot be wider than that. With
  // compact spacing it is 16 instead of 20, and the text column stays where it is.
  gutter_ = std::min(vaultScrollbarGutter(), static_cast<int>(spacing_.padding.right()));

  if (changedPin || layoutDirty_) {
    layoutDirty_ = false;
    // Move the action row (and the footer) between the body and the footer
    // slot, keeping the focus of whatever had it.
    QPointer<QWidget> focused = QApplication::focusWidget();
    const bool actionsHadFocus = actions_ && focused && actions_->isAncestorOf(focused);
    while (bodyLayout_->count() > 1) delete bodyLayout_->takeAt(1);
    while (footerLayout_->count() > 0) delete footerLayout_->takeAt(0);
    // The loops above delete layout items, not the widgets in them. They leave the first item of
    // the body, the card's content, in place.
    if (actions_) {
      if (pinned_) {
        footerLayout_->addSpacing(24);
        footerLayout_->addWidget(actions_);
      } else {
        bodyLayout_->addSpacing(24);
        bodyLayout_->addWidget(actions_);
      }
      // Qt hides a widget that gets a new parent, so it has to be shown again after the move.
      actions_->show();
    }
    if (footer_) {
      if (pinned_) {
        // Pinned actions take the footer's place. The footer stays a hidden child of the slot, so
        // it still belongs to the card and can come back when the room grows.
        footer_->setParent(footerSlot_);
        footer_->hide();
      } else {
        footerLayout_->addWidget(footer_);
        footer_->show();
      }
    }
    if (actionsHadFocus && focused) focused->setFocus(Qt::OtherFocusReason);
  }
  // A slot with nothing in it is hidden, which makes placeParts() count it as zero high.
  footerSlot_->setVisible(footerLayout_->count() > 0);
  applySpacing();
  deciding_ = false;
}

void VaultCard::applySpacing() {
  const QMarginsF m = spacing_.margin;
  // The body, the header and the footer keep the scrollbar lane as an inset
  // of their own (the card's own end padding leaves it out).
  bodyLayout_->setContentsMargins(0, 0, gutter_, 0);
  footerLayout_->setContentsMargins(0, 0, gutter_, 0);
  if (header_) header_->setContentsMargins(0, 0, gutter_, 0);
  // The maximum in the options is for the frame, so the margins are added to get the limit for the
  // whole widget.
  setMaximumWidth(static_cast<int>(std::ceil(options_.maxWidth + m.left() + m.right())));
  updateGeometry();
  // The card may keep its size although its spacing changed, and then no resize event would move
  // the parts.
  placeParts();
  update();
}

QRect VaultCard::innerRect() const {
  // The card's own end padding leaves out the scrollbar lane.
  const QMarginsF m = spacing_.margin;
  const QMarginsF p = spacing_.padding;
  return rect().marginsRemoved(
      QMargins(static_cast<int>(m.left() + 1 + p.left()), static_cast<int>(m.top() + 1 + p.top()),
               static_cast<int>(m.right() + 1 + p.right() - gutter_), static_cast<int>(m.bottom() + 1 + p.bottom())));
}

// The header sits at the top, the footer slot at the bottom, and the body gets what lies between.
// If that is less than the body needs, the body scrolls.
void VaultCard::placeParts() {
  const QRect inner = innerRect();
  auto heightOf = [&inner](QWidget* w) {
    if (!w || w->isHidden()) return 0;
    // A negative answer means the widget has no height for a width, and its size hint is used
    // instead.
    const int h = w->hasHeightForWidth() ? w->heightForWidth(inner.width()) : -1;
    return h >= 0 ? h : w->sizeHint().height();
  };
  const int headerHeight = heightOf(header_);
  const int footerHeight = heightOf(footerSlot_);
  if (header_) header_->setGeometry(inner.x(), inner.y(), inner.width(), headerHeight);
  // bottom() of a QRect is its last row, so one is added to get the edge. From y = 10 and height
  // 100 the edge is 110, and a footer 30 high starts at 80.
  footerSlot_->setGeometry(inner.x(), inner.bottom() + 1 - footerHeight, inner.width(), footerHeight);
  scroll_->setGeometry(inner.x(), inner.y() + headerHeight, inner.width(),
                       std::max(0, inner.height() - headerHeight - footerHeight));
  // The lane: the last `gutter_` pixels of the scroll area's width.
  const QRect area = scroll_->geometry();
  const int laneWidth = std::min(8, gutter_);
  // Centres the bar in its lane. A lane of 20 leaves 6 pixels on both sides of the 8 pixel bar,
  // and one of 16 leaves 4.
  const int x = area.right() + 1 - gutter_ + (gutter_ - laneWidth) / 2;
  lane_->setGeometry(x, area.top() + 2, laneWidth, std::max(0, area.height() - 4));
  lane_->raise();
}

int VaultCard::bodyHeightFor(int bodyWidth) const {
  // As the scroll area sizes the body: its height for the width, and never
  // less than its minimum.
  const int width = std::max(1, bodyWidth);
  const int h = body_->hasHeightForWidth() ? body_->heightForWidth(width) : body_->sizeHint().height();
  return std::max(h, body_->minimumSizeHint().height());
}

// Has to follow the same sums as innerRect(), or the card would be given too little height and
// scroll, or too much and show a gap. With compact spacing and a width of 392, the body is 392 -
// 32 - 2 - 32 + 16 = 342 wide, and its inset of 16 leaves 326 for the content.
int VaultCard::heightForWidth(int width) const {
  const QMarginsF m = spacing_.margin;
  const QMarginsF p = spacing_.padding;
  const int bodyWidth = static_cast<int>(width - m.left() - m.right() - 2 - p.left() - p.right() + gutter_);
  const int inner = std::max(1, bodyWidth - gutter_);
  auto heightOf = [inner](QWidget* w) {
    if (!w) return 0;
    const int h = w->hasHeightForWidth() ? w->heightForWidth(inner) : -1;
    return h >= 0 ? h : w->sizeHint().height();
  };
  int total = static_cast<int>(std::ceil(m.top() + m.bottom() + 2 + p.top() + p.bottom()));
  if (header_) total += heightOf(header_);
  total += bodyHeightFor(bodyWidth);
  // Unpinned actions sit inside the body and were counted with it. Only pinned ones are added
  // here, with the gap of 24 above them, and the footer counts only when it is on show.
  if (pinned_ && actions_) {
    total += 24 + heightOf(actions_);
  } else if (footer_) {
    total += heightOf(footer_);
  }
  return total;
}

QSize VaultCard::sizeHint() const {
  const QMarginsF m = spacing_.margin;
  double frame = options_.maxWidth;
  // In a room narrower than the maximum, the card asks for the room's width, so the height below
  // is worked out for the width it can really get.
  if (available_.isValid()) frame = std::min(frame, available_.width() - m.left() - m.right());
  const int width = static_cast<int>(std::ceil(std::max(1.0, frame) + m.left() + m.right()));
  return QSize(width, heightForWidth(width));
}

// Small on purpose in both directions: the card must be able to shrink in a short room and let its
// body scroll.
QSize VaultCard::minimumSizeHint() const {
  const QMarginsF m = spacing_.margin;
  const QMarginsF p = spacing_.padding;
  return QSize(static_cast<int>(m.left() + m.right() + p.left() + p.right() + 40),
               static_cast<int>(m.top() + m.bottom() + p.top() + p.bottom() + 40));
}

void VaultCard::syncScrollBar() {
  QScrollBar* inner = scroll_->verticalScrollBar();
  lane_->setRange(inner->minimum(), inner->maximum());
  lane_->setPageStep(inner->pageStep());
  lane_->setSingleStep(inner->singleStep());
  lane_->setValue(inner->value());
  const QColor thumb = withOpacity(P::mist(), 0.45);
  // The colour is written with its alpha part, since the thumb is only 45 percent opaque and a
  // plain colour name would lose that.
  lane_->setStyleSheet(QStringLiteral("QScrollBar:vertical{background:transparent;width:8px;margin:0;}"
                                      "QScrollBar::handle:vertical{background:%1;border-radius:4px;min-height:28px;}"
                                      "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
                                      "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:none;}")
                           .arg(thumb.name(QColor::HexArgb)));
  // The lane shows only when there is something to scroll and the padding left room for a bar.
  lane_->setVisible(inner->maximum() > 0 && gutter_ > 0);
  // Only a body that scrolls takes the keyboard (its keys scroll it).
  scroll_->setFocusPolicy(inner->maximum() > 0 ? Qt::StrongFocus : Qt::NoFocus);
  placeParts();
}

void VaultCard::resizeEvent(QResizeEvent*) { placeParts(); }

void VaultCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF frame = frameRect();
  const QColor border = kitpaint::over(withOpacity(tint_, 0.10), P::surfaceEdge());
  QPainterPath shape;
  shape.addRoundedRect(frame, 22, 22);
  // The shadow only outside the card: under a translucent surface it would
  // show through. (Clearing the shape instead would also wipe the barrier
  // and the page beneath, leaving the card grey on a light theme.)
  p.save();
  QPainterPath outside;
  outside.addRect(QRectF(rect()));
  p.setClipPath(outside.subtracted(shape));
  for (const Shadow& shadow : P::floatingShadow()) kitpaint::paintShadow(p, frame, 22, shadow);
  p.restore();
  p.fillPath(shape, P::dialogSurface());
  p.setPen(QPen(border, 1));
  p.setBrush(Qt::NoBrush);
  // The outline is pulled in by half a pixel, and its radius shrinks by the same amount from 22,
  // so both curves keep the same centre.
  p.drawRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), 21.5, 21.5);
}

void VaultCard::mousePressEvent(QMouseEvent* event) {
  // Presses on the frame stay with the card; in its margin they belong to
  // the barrier beneath.
  if (frameRect().contains(event->position())) {
    event->accept();
  } else {
    event->ignore();
  }
}

// Splits at the same edge as the press does, so a click in the margin reaches the barrier with
// both of its halves.
void VaultCard::mouseReleaseEvent(QMouseEvent* event) {
  if (frameRect().contains(event->position())) {
    event->accept();
  } else {
    event->ignore();
  }
}

bool VaultCard::event(QEvent* event) {
  // A change of parent is reported to the card only when it is its own. An ancestor may be put
  // into the room later without the card hearing of it, so the search is repeated when the card is
  // shown.
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) watchRoom();
  return QWidget::event(event);
}

// Follows the size of the room through an event filter, which is moved along when the card lands
// in another room. Finding the same room again changes nothing.
void VaultCard::watchRoom() {
  QWidget* room = vaultCardRoom(this);
  if (room == watchedRoom_) return;
  if (watchedRoom_) watchedRoom_->removeEventFilter(this);
  watchedRoom_ = room;
  if (room) {
    room->installEventFilter(this);
    // A room that has not been laid out yet has an empty size. Taking that over would force the
    // tightest arrangement for no reason, so the card waits for the first real resize.
    if (!room->size().isEmpty()) {
      available_ = room->size();
      decide();
    }
  }
}

bool VaultCard::eventFilter(QObject* watched, QEvent* event) {
  // The parts lie outside a layout of the card's own, so nothing else would pass their wish for
  // another size on to the layout around the card.
  if ((watched == body_ || watched == footerSlot_ || watched == header_) && event->type() == QEvent::LayoutRequest) {
    // A part's size changed: so does the card's.
    updateGeometry();
    placeParts();
  }
  if (watched == watchedRoom_ && event->type() == QEvent::Resize) {
    const QSize size = watchedRoom_->size();
    // Empty and unchanged sizes are skipped, so the parts are moved only when the room really
    // changes.
    if (size != available_ && !size.isEmpty()) {
      available_ = size;
      decide();
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Note the order: the tint comes first here, while the constructor takes the child first. The
// frame is at most 360 wide.
VaultCard* vaultCard(const QColor& tint, QWidget* child, bool compact, QWidget* footer, QWidget* header) {
  VaultCardOptions options;
  options.compact = compact;
  options.footer = footer;
  options.header = header;
  options.maxWidth = 360;
  return new VaultCard(child, tint, options);
}

// ---- VaultPanel ---------------------------------------------------------------------------------------

namespace {

// Holds a panel's content and clips it to the panel's rounded shape.
class PanelClip : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // Content with square corners would paint over the panel's round ones. A mask has a hard edge
  // without smoothing, so it is pulled in by the border's 0.7, radius included (14 - 0.7 = 13.3),
  // and stays inside the smooth outline.
  void resizeEvent(QResizeEvent*) override {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.7, 0.7, -0.7, -0.7), 13.3, 13.3);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
  }
};

}  // namespace

VaultPanel::VaultPanel(QWidget* child, const std::optional<QColor>& color, QWidget* parent)
    : QWidget(parent), color_(color) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* clip = new PanelClip(this);
  auto* inner = new QVBoxLayout(clip);
  inner->setContentsMargins(0, 0, 0, 0);
  // The child is put into the clipping widget and belongs to the panel from here on.
  inner->addWidget(child);
  layout->addWidget(clip);
  themeSub_ = P::listen([this] { update(); });
}

void VaultPanel::setColor(const std::optional<QColor>& color) {
  color_ = color;
  update();
}

QColor VaultPanel::fill() const { return color_.value_or(P::slate()); }

void VaultPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(P::surfaceEdge(), 0.7));
  p.setBrush(fill());
  // Half of the 0.7 pen lies outside the path. Pulling the rectangle in by 0.35 keeps the whole
  // line inside the widget.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.35, 0.35, -0.35, -0.35), 14, 14);
}

void VaultPanel::resizeEvent(QResizeEvent* event) { QWidget::resizeEvent(event); }

// ---- Empty states -----------------------------------------------------------------------------------------

VaultEmptyMark::VaultEmptyMark(const VaultGlyph& icon, bool muted, bool isFolder, QWidget* parent)
    : QWidget(parent), icon_(icon), muted_(muted), folder_(isFolder) {
  setFixedSize(72, 72);
  // Decoration only: the title speaks for the empty state.
  setAccessibleName(QString());
  themeSub_ = P::listen([this] { update(); });
}

// Muted is asked first, so a muted folder is drawn in the quiet colour and not in blue.
QColor VaultEmptyMark::iconColor() const {
  if (muted_) return P::mist();
  if (folder_) return QColor::fromRgba(P::brightness() == Brightness::light ? 0xFF3484BE : 0xFF387FBF);
  return P::brass();
}

void VaultEmptyMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(P::surfaceEdge(), 0.7));
  p.setBrush(P::slate());
  p.drawRoundedRect(QRectF(rect()).adjusted(0.35, 0.35, -0.35, -0.35), 22, 22);
  icon_.paint(p, QRectF(21, 21, 30, 30), iconColor());
}

VaultEmptyState::VaultEmptyState(const VaultGlyph& icon, const QString& title, const std::optional<QString>& detail,
                                 std::vector<QWidget*> actions, bool muted, bool isFolder, QWidget* parent)
    : QWidget(parent), column_(new QWidget(this)) {
  setObjectName(QStringLiteral("VaultEmptyState"));
  auto* layout = new QVBoxLayout(column_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(new VaultEmptyMark(icon, muted, isFolder, column_), 0, Qt::AlignHCenter);
  layout->addSpacing(20);
  title_ = new kitpaint::ThemedText(
      title, [] { return P::mist(); }, kitpaint::FontSpec{.px = 15}, 1.5, Qt::AlignHCenter, column_);
  title_->setObjectName(QStringLiteral("VaultEmptyStateTitle"));
  layout->addWidget(title_);
  // Without a detail text its gap is left out too, so the title is not followed by empty space.
  // The same holds for the actions below.
  if (detail) {
    layout->addSpacing(6);
    detail_ = new kitpaint::ThemedText(
        *detail, [] { return P::mist(); }, kitpaint::FontSpec{.px = 13}, 1.4, Qt::AlignHCenter, column_);
    detail_->setObjectName(QStringLiteral("VaultEmptyStateDetail"));
    layout->addWidget(detail_);
  }
  if (!actions.empty()) {
    layout->addSpacing(12);
    // The buttons move into a wrapping row that owns them, 8 apart in a row and 4 between rows.
    wrap_ = new WrapBox(std::move(actions), 8, 4, column_);
    wrap_->setObjectName(QStringLiteral("VaultEmptyStateActions"));
    layout->addWidget(wrap_);
  }
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void VaultEmptyState::setTitle(const QString& title) {
  // The cast relies on the constructor, which makes the title as a ThemedText.
  auto* text = static_cast<kitpaint::ThemedText*>(title_);
  if (text->text() == title) return;
  text->setText(title);
  updateGeometry();
  // The title may now need more or fewer lines while this widget keeps its size, so the column is
  // placed again by hand. The handler ignores its event.
  resizeEvent(nullptr);
}

// A padding of 24 on both sides, and at most 360 between them: a width of 300 gives 252, and from
// 408 on it stays at 360.
int VaultEmptyState::columnWidth(int width) const { return std::max(1, std::min(360, width - 48)); }

// Uses the same column width as resizeEvent, so the text wraps in the measurement exactly as it
// does on screen.
int VaultEmptyState::heightForWidth(int width) const {
  return column_->layout()->totalHeightForWidth(columnWidth(width)) + 48;
}

QSize VaultEmptyState::sizeHint() const { return QSize(360 + 48, heightForWidth(360 + 48)); }

void VaultEmptyState::resizeEvent(QResizeEvent*) {
  // Centred, at most 360 wide, inside a padding of 24.
  const int w = columnWidth(width());
  // The column gets no more than the height inside the padding. In a widget 400 high a column of
  // 200 starts at 100; at 220 it is cut to 172 and starts at 24.
  const int h = std::min(column_->layout()->totalHeightForWidth(w), std::max(0, height() - 48));
  column_->setGeometry((width() - w) / 2, std::max(24, (height() - h) / 2), w, h);
}

// ---- Button bar -------------------------------------------------------------------------------------------

namespace {

// Lines up to two buttons at the end of a row, or stacks them when the row is too narrow. Either
// pointer may be null, and that button is then left out of the sums.
class ButtonBar : public QWidget {
 public:
  ButtonBar(QWidget* primary, QWidget* secondary, int spacing)
      : primary_(primary), secondary_(secondary), spacing_(spacing) {
    for (QWidget* w : {secondary_, primary_})
      if (w) w->setParent(this);
    if (primary_ && secondary_) setTabOrder(secondary_, primary_);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return arrange(width, false); }
  QSize sizeHint() const override {
    const int w = rowWidth();
    return QSize(w, arrange(w, false));
  }

 protected:
  void resizeEvent(QResizeEvent*) override { arrange(width(), true); }

 private:
  // Reading order: the secondary button first and the primary last. arrange() walks the list
  // backwards, which puts the primary at the far end of a row and on top of a stack.
  std::vector<QWidget*> children() const {
    std::vector<QWidget*> out;
    if (secondary_) out.push_back(secondary_);
    if (primary_) out.push_back(primary_);
    return out;
  }
  int rowWidth() const {
    int w = 0;
    for (QWidget* c : children()) w += wantedSize(c).width() + (w ? spacing_ : 0);
    return w;
  }
  // The same routine measures and places. Two buttons of 120 with a spacing of 12 need 252: a bar
  // 400 wide puts the primary at 280 and the secondary at 148, and a bar 240 wide stacks them.
  int arrange(int width, bool place) const {
    const auto kids = children();
    if (rowWidth() <= width) {
      int h = 0;
      for (QWidget* c : kids) h = std::max(h, wantedSize(c).height());
      if (place) {
        int x = width;
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
          const QSize s = wantedSize(*it);
          x -= s.width();
          (*it)->setGeometry(x, (h - s.height()) / 2, s.width(), s.height());
          x -= spacing_;
        }
      }
      return h;
    }
    // Stacked at the end, the last child (the primary) on top.
    int y = 0;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      const int w = std::min(width, wantedSize(*it).width());
      // A button cut down to the bar's width may have to wrap its label, so its height is asked
      // for the width it really gets.
      const int h = (*it)->hasHeightForWidth() ? (*it)->heightForWidth(w) : wantedSize(*it).height();
      if (place) (*it)->setGeometry(width - w, y, w, h);
      y += h + 8;
    }
    // Takes off the gap after the last button.
    return std::max(0, y - 8);
  }

  QWidget* primary_;
  QWidget* secondary_;
  int spacing_;
};

}  // namespace

// The primary comes first in the call although it is shown last in a row. The bar takes over both
// widgets.
QWidget* vaultDialogButtonBar(QWidget* primary, QWidget* secondary, int spacing) {
  auto* bar = new ButtonBar(primary, secondary, spacing);
  bar->setObjectName(QStringLiteral("VaultDialogButtonBar"));
  return bar;
}

// ---- VaultSingleActivation ------------------------------------------------------------------------------------

VaultSingleActivation::VaultSingleActivation(QWidget* control) : QObject(control) { control->installEventFilter(this); }

// Only repeats of the keys that set off a button are meant. Other held keys, such as arrows, go on
// repeating. Releases are tested as well, because they can carry the repeat mark too.
bool VaultSingleActivation::isActivationRepeat(const QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  const auto* key = static_cast<const QKeyEvent*>(event);
  if (!key->isAutoRepeat()) return false;
  return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space;
}

bool VaultSingleActivation::eventFilter(QObject* watched, QEvent* event) {
  if (isActivationRepeat(event)) {
    // Accepting and returning true together end the event here: the control does not see it, and
    // it is not offered to a parent either.
    event->accept();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

// ---- VaultActionButton ------------------------------------------------------------------------------------------

VaultActionButton::VaultActionButton(const QString& label, Builder builder, QWidget* parent)
    : QWidget(parent), label_(label) {
  control_ = builder ? builder(this) : nullptr;
  // The rest of the class uses the control without testing for null, so a missing builder or an
  // empty result ends the construction here.
  if (!control_) throw std::invalid_argument("VaultActionButton: the builder made no control");
  control_->setParent(this);
  // Remembered before the first refresh, because refresh() takes the focus policy away while busy
  // and needs the original to give it back.
  focusPolicy_ = control_->focusPolicy();
  setFocusProxy(control_);
  new VaultSingleActivation(control_);
  control_->installEventFilter(this);
  // Mouse, keyboard and assistive clicks all arrive as this one signal, so activate() is the
  // single way in for a tap.
  connect(control_, &QAbstractButton::clicked, this, [this] { activate(); });
  setSizePolicy(control_->sizePolicy());
  refresh();
}

VaultActionButton::~VaultActionButton() = default;

void VaultActionButton::setLabel(const QString& label) {
  label_ = label;
  refresh();
}

void VaultActionButton::setTooltip(const std::optional<QString>& tooltip) {
  tooltip_ = tooltip;
  refresh();
}

void VaultActionButton::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  refresh();
}

void VaultActionButton::setActive(std::optional<bool> active) {
  active_ = active;
  refresh();
}

void VaultActionButton::setValue(const std::optional<QString>& value) {
  value_ = value;
  refresh();
}

void VaultActionButton::setIsButton(bool isButton) {
  isButton_ = isButton;
  refresh();
}

void VaultActionButton::setAction(Action action) {
  action_ = std::move(action);
  refresh();
}

void VaultActionButton::setLongPressAction(std::function<void()> action) { longPress_ = std::move(action); }

// While the action runs, the word for working takes the place of the value. The value itself stays
// stored and returns afterwards.
QString VaultActionButton::announcedValue() const {
  if (busy_) return AppLocalizations::current().feedbackWorking();
  return value_.value_or(QString());
}

void VaultActionButton::refresh() {
  const bool enabled = isActionEnabled();
  // A busy button keeps its enabled look but takes no pointer and no focus.
  control_->setEnabled(enabled || busy_);
  // While busy the pointer passes through the control and lands on this wrapper, whose mouse
  // handlers accept the event and do nothing more.
  control_->setAttribute(Qt::WA_TransparentForMouseEvents, busy_);
  control_->setFocusPolicy(busy_ ? Qt::NoFocus : focusPolicy_);
  control_->setAccessibleName(label_);
  control_->setAccessibleDescription(announcedValue());
  control_->setToolTip(tooltip_.value_or(QString()));
  // This must come before setChecked, which Qt ignores on a button that is not checkable.
  control_->setCheckable(active_.has_value());
  if (active_) control_->setChecked(*active_);
  // A long press that has begun must not go off once the button has become busy.
  if (busy_) pressTimer_.cancel();
  // Signalled only on a real change, and last, so a listener already finds the control in its new
  // state.
  if (enabled != lastEnabled_) {
    lastEnabled_ = enabled;
    emit enabledChanged(enabled);
  }
}

void VaultActionButton::activate() {
  if (!isActionEnabled()) return;
  // The action is copied and handed to the coroutine as a parameter, so it lives in the
  // coroutine's own frame. A capture would die with the temporary lambda while the coroutine still
  // waits, and a new setAction() during the run leaves the running copy alone.
  const Action action = action_;
  engine::spawn(
      this, [](Action run) -> QCoro::Task<> { co_await run(); }(action), QStringLiteral("action button"));
}

void VaultActionButton::longPress() {
  if (!isActionEnabled() || !longPress_) return;
  // Runs a copy here too, since the action may set another long press action or clear this one.
  const auto action = longPress_;
  action();
}

QSize VaultActionButton::sizeHint() const { return control_->sizeHint(); }
QSize VaultActionButton::minimumSizeHint() const { return control_->minimumSizeHint(); }

void VaultActionButton::resizeEvent(QResizeEvent*) { control_->setGeometry(rect()); }

void VaultActionButton::mousePressEvent(QMouseEvent* event) {
  // Reaches the wrapper only while busy (the control lets the pointer
  // through): taps, secondary taps and long presses end here.
  event->accept();
}

void VaultActionButton::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

// Watches the control's mouse events for a long press. A left press starts a timer of 500 ms, and
// releasing early or leaving the control stops it. If the timer runs out, the long press action
// runs and the release that follows is swallowed.
bool VaultActionButton::eventFilter(QObject* watched, QEvent* event) {
  if (watched == control_) {
    if (event->type() == QEvent::MouseButtonPress) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // Cleared on each press, so a flag left from a release that never arrived does not swallow
      // the next tap.
      longPressFired_ = false;
      if (mouse->button() == Qt::LeftButton && longPress_ && isActionEnabled()) {
        pressTimer_ = engine::Clock::instance().singleShot(std::chrono::milliseconds(500), [this] {
          longPressFired_ = true;
          // Lets the button spring back before the action runs, so it does not look pressed while,
          // for example, a menu opens.
          control_->setDown(false);
          longPress();
        });
      }
    } else if (event->type() == QEvent::MouseButtonRelease) {
      pressTimer_.cancel();
      if (longPressFired_) {
        // The long press ran; the release is not a tap.
        longPressFired_ = false;
        event->accept();
        return true;
      }
    } else if (event->type() == QEvent::MouseMove) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // Dragging off the control gives up the long press for good; coming back does not start the
      // timer again.
      if (!control_->rect().contains(mouse->position().toPoint())) pressTimer_.cancel();
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace orlimar
