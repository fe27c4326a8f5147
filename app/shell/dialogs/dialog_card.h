#pragma once

// The building blocks of dialogs, inline forms and pages: the dialog card
// that chooses its own spacing and pins its action row when there is room,
// the action row that puts its two buttons side by side or stacks them after
// measuring their labels, the icon chip at the top of dialogs, the plain
// panel, the empty state, and the two controls that share one accessibility
// and busy model: VaultActionButton and VaultSingleActivation.
//
//   auto* actions = new VaultDialogActions(tr("Cancel"), tr("Delete"), P::accent());
//   auto* card = new VaultCard(body, P::brass(), {.actions = actions, .pinningAllowed = true});
//
// Colours come from the palette P at paint time; every widget here repaints
// when the theme changes. UI thread only.

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "shell/kit/kit_glyphs.h"

#include <QAbstractButton>
#include <QColor>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <limits>
#include <optional>
#include <vector>

class QScrollArea;
class QScrollBar;
class QVBoxLayout;
class QVariantAnimation;

namespace orlimar {

class CircularSpinner;

// The property that marks the widget whose size is the room of the cards
// inside it (a dialog's page); without one a card's room is its parent's
// width.
inline constexpr const char* kCardRoomProperty = "orlimar.kit.room";
// The nearest ancestor of widget within its window marked as a room; none
// without one.
QWidget* vaultCardRoom(const QWidget* widget);

// ---- Measuring ------------------------------------------------------------------

// A font size under the interface's text scale: px × fontScale().
double scaledFontSize(double px);

inline constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// The size of text laid out in font, wrapped at maxWidth (unbounded: one
// line per paragraph). The width is that of the widest line.
QSizeF measureDialogText(const QString& text, const QFont& font, double maxWidth = kUnbounded);

// The style of dialog button labels: the large label style at weight 600.
QFont dialogButtonFont();

struct DialogActionsMeasure {
  double height = 0;
  bool stacked = false;
  bool operator==(const DialogActionsMeasure&) const = default;
};

// The height of an action row of the two labels at availableWidth and
// whether its buttons stack: they stack when a cancel label exists and
// either label (plus 24) is wider than half the row less its 12 gap; each
// button is at least 48 high and otherwise its text height at the width it
// gets plus twice verticalPadding; stacked rows add both heights and 12.
DialogActionsMeasure measureDialogActions(const std::optional<QString>& cancelLabel, const QString& confirmLabel,
                                          double availableWidth, double verticalPadding = 14);

// A card's margin (outside its frame) and padding (inside it).
struct CardSpacing {
  QMarginsF margin;
  QMarginsF padding;

  static CardSpacing compact();    // 16/8 margin, 16/8 padding
  static CardSpacing roomy();      // 28 margin, 24 28 24 20 padding
  static CardSpacing shortForm();  // 28/8 margin, 24/12 padding
  bool operator==(const CardSpacing&) const = default;
};

// The width left for a card's content: max(1, min(maxWidth, available width
// − horizontal margin) − horizontal padding − 2).
double vaultCardContentWidth(const QSizeF& constraints, const CardSpacing& spacing, double maxWidth);

// The lane kept for the desktop scrollbar inside cards: 20 on the desktop.
int vaultScrollbarGutter(int mobile = 0);

// ---- Buttons ---------------------------------------------------------------------------

// A centred child that gives way to a size × size spinner while busy; the
// child keeps its room (and its accessible text), so the control keeps its
// size while it spins.
class VaultButtonProgress : public QWidget {
 public:
  VaultButtonProgress(QWidget* child, int size = 16, QWidget* parent = nullptr);

  void setBusy(bool busy, const QString& label = {});
  bool isBusy() const { return busy_; }
  QString label() const { return label_; }
  void setSpinnerColor(const QColor& color);
  QWidget* child() const { return child_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* child_;
  CircularSpinner* spinner_;
  bool busy_ = false;
  QString label_;
};

// The two buttons of dialog action rows: the filled primary (solid) and the
// outlined secondary (ghost). At least 44 × 48, corner radius 12; a label
// wraps and grows the button; icon-only buttons show a check mark (solid)
// or a cross (ghost) with the label as tooltip and accessible name. A solid
// button with a busy label shows a spinner in place of its label. Enter and
// Space activate once, however long they are held.
class VaultDialogButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Kind { solid, ghost };

  VaultDialogButton(Kind kind, const QString& label, QWidget* parent = nullptr);
  ~VaultDialogButton() override;

  Kind kind() const { return kind_; }
  QString label() const { return label_; }
  void setLabel(const QString& label);
  // The fill of a solid button (default: the palette accent).
  void setColor(const std::optional<QColor>& color);
  QColor color() const;
  void setVerticalPadding(double padding);
  void setIconOnly(bool iconOnly);
  bool isIconOnly() const { return iconOnly_; }
  // Shows the spinner with this label (solid buttons); none: the label.
  void setBusyLabel(const std::optional<QString>& busyLabel);
  std::optional<QString> busyLabel() const { return busyLabel_; }
  // Whether pressing runs anything; a button without an action is disabled,
  // except while busy, when it keeps its enabled look and ignores presses.
  void setHasAction(bool hasAction);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  void refresh();
  QFont labelFont() const;

  Kind kind_;
  QString label_;
  std::optional<QColor> color_;
  double verticalPadding_ = 14;
  bool iconOnly_ = false;
  bool hasAction_ = true;
  bool hovered_ = false;
  bool keyboardFocus_ = false;
  std::optional<QString> busyLabel_;
  CircularSpinner* spinner_;
  engine::Subscription themeSub_;
};

// The action row of a dialog: the confirm button alone across the width,
// or with a cancel button either side by side (cancel, 12, confirm; equal
// halves) or stacked (confirm on top, 12, cancel) when the labels do not
// fit. The buttons are created once and keep their focus when the row
// changes shape.
class VaultDialogActions : public QWidget {
  Q_OBJECT

 public:
  VaultDialogActions(const std::optional<QString>& cancelLabel, const QString& confirmLabel,
                     const std::optional<QColor>& confirmColor = std::nullopt, QWidget* parent = nullptr);

  VaultDialogButton* confirmButton() const { return confirm_; }
  VaultDialogButton* cancelButton() const { return cancel_; }

  void setLabels(const std::optional<QString>& cancelLabel, const QString& confirmLabel);
  void setConfirmColor(const std::optional<QColor>& color);
  // Absent actions disable their button.
  void setConfirmAction(std::function<void()> action);
  void setCancelAction(std::function<void()> action);
  void setBusyLabel(const std::optional<QString>& busyLabel);
  // A measure given by the owner (otherwise measured at the row's width).
  void setMeasure(const std::optional<DialogActionsMeasure>& measure);
  void setVerticalPadding(double padding);
  void setIconOnly(bool iconOnly);

  bool isStacked() const { return stacked_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  DialogActionsMeasure measureAt(int width) const;
  void place();

  VaultDialogButton* confirm_;
  VaultDialogButton* cancel_;
  std::optional<QString> cancelLabel_;
  QString confirmLabel_;
  std::function<void()> confirmAction_;
  std::function<void()> cancelAction_;
  std::optional<DialogActionsMeasure> measure_;
  double verticalPadding_ = 14;
  bool iconOnly_ = false;
  bool stacked_ = false;
};

// The 56 × 56 round chip at the top of dialogs: the icon at 28 in color on
// a circle tinted with the danger colour (when color is the danger tint of
// the current brightness) or the accent. It scales in with a shimmer unless
// motion is reduced.
class IconChip : public QWidget {
 public:
  IconChip(const VaultGlyph& icon, const QColor& color, QWidget* parent = nullptr);
  ~IconChip() override;

  QColor chipColor() const;
  QColor iconColor() const { return color_; }
  QSize sizeHint() const override { return QSize(56, 56); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  VaultGlyph icon_;
  QColor color_;
  double scale_ = 1.0;
  double shimmer_ = -1.0;  // sweep position 0 … 1; negative: none
  bool played_ = false;
  QPointer<QVariantAnimation> animation_;
  engine::Subscription themeSub_;
};

// ---- The dialog card ----------------------------------------------------------------------

struct VaultCardOptions {
  QWidget* header = nullptr;
  QWidget* footer = nullptr;
  VaultDialogActions* actions = nullptr;
  bool pinningAllowed = false;
  double maxWidth = 360;
  bool compact = false;
};

// The dialog card: a rounded (22) frame in the dialog surface with a border
// of the tint and the floating shadow, around a header, a scrolling body and
// a footer. From the room it is given (the dialog's page, or its parent for
// an inline card) it chooses compact, roomy or short spacing, pins its
// action row below the body when there is room (switching to the compact
// spacing when only that leaves room), and keeps a lane for the desktop
// scrollbar at its end side. Takes ownership of the widgets given.
class VaultCard : public QWidget {
  Q_OBJECT

 public:
  VaultCard(QWidget* child, const QColor& tint, VaultCardOptions options = {}, QWidget* parent = nullptr);
  ~VaultCard() override;

  void setTint(const QColor& tint);
  void setCompact(bool compact);
  void setFooter(QWidget* footer);
  void setMaxWidth(double maxWidth);

  QWidget* child() const { return child_; }
  VaultDialogActions* actions() const { return actions_; }
  QScrollArea* scrollArea() const { return scroll_; }
  CardSpacing spacing() const { return spacing_; }
  bool isPinned() const { return pinned_; }
  int gutter() const { return gutter_; }
  // The frame's rectangle inside the widget (the margin lies around it).
  QRectF frameRect() const;

  // Chooses the spacing and the pinning for the room given (the page's or
  // parent's size; called by the kit when that room changes).
  void setAvailableSize(const QSize& available);
  QSize availableSize() const { return available_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool pinningFits(const CardSpacing& spacing) const;
  void decide();
  void applySpacing();
  int bodyHeightFor(int bodyWidth) const;
  void syncScrollBar();
  void watchRoom();
  QRect innerRect() const;
  void placeParts();

  QWidget* child_;
  QWidget* header_;
  QWidget* footer_;
  VaultDialogActions* actions_;
  VaultCardOptions options_;
  QColor tint_;
  QSize available_;
  CardSpacing spacing_ = CardSpacing::roomy();
  bool pinned_ = false;
  bool compactNow_ = false;
  int gutter_ = 0;
  QWidget* body_;
  QVBoxLayout* bodyLayout_;
  QScrollArea* scroll_;
  QScrollBar* lane_;
  QWidget* footerSlot_;
  QVBoxLayout* footerLayout_;
  QPointer<QWidget> watchedRoom_;
  bool deciding_ = false;
  bool layoutDirty_ = true;
  engine::Subscription themeSub_;
};

// A card with no actions and no pinning, at most 360 wide.
VaultCard* vaultCard(const QColor& tint, QWidget* child, bool compact = false, QWidget* footer = nullptr,
                     QWidget* header = nullptr);

// ---- Panels and empty states ------------------------------------------------------------

// A surface (default: the panel fill) with corner radius 14 and a 0.7 border
// in the surface edge colour; its content is clipped to the rounded shape.
class VaultPanel : public QWidget {
 public:
  explicit VaultPanel(QWidget* child, const std::optional<QColor>& color = std::nullopt, QWidget* parent = nullptr);

  void setColor(const std::optional<QColor>& color);
  QColor fill() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::optional<QColor> color_;
  engine::Subscription themeSub_;
};

// The 72 × 72 mark of empty states: the icon at 30 in a rounded (22) panel;
// the folder icon (isFolder) in folder blue and any other in the readable
// accent, or the secondary text colour when muted.
class VaultEmptyMark : public QWidget {
 public:
  VaultEmptyMark(const VaultGlyph& icon, bool muted, bool isFolder = false, QWidget* parent = nullptr);

  QColor iconColor() const;
  QSize sizeHint() const override { return QSize(72, 72); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  VaultGlyph icon_;
  bool muted_;
  bool folder_;
  engine::Subscription themeSub_;
};

// A centred column at most 360 wide with padding 24: the mark, 20, the title
// (15 px, secondary colour), then optionally 6 and the detail (13 px) and 12
// and the actions in a centred wrap (8 apart, 4 between runs).
class VaultEmptyState : public QWidget {
 public:
  VaultEmptyState(const VaultGlyph& icon, const QString& title, const std::optional<QString>& detail = std::nullopt,
                  std::vector<QWidget*> actions = {}, bool muted = false, bool isFolder = false,
                  QWidget* parent = nullptr);

  QWidget* titleLabel() const { return title_; }
  QWidget* detailLabel() const { return detail_; }
  // A screen that outlives a language change gives the title again.
  void setTitle(const QString& title);
  QWidget* actionsWrap() const { return wrap_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int columnWidth(int width) const;

  QWidget* column_;
  QWidget* title_;
  QWidget* detail_ = nullptr;
  QWidget* wrap_ = nullptr;
};

// A button bar for dialogs built by hand: secondary then primary aligned to
// the end, spacing apart; when they do not fit in one row they stack at the
// end 8 apart with the primary on top. Keyboard order is the reading order.
QWidget* vaultDialogButtonBar(QWidget* primary, QWidget* secondary, int spacing = 8);

// ---- Single activation and the action button -----------------------------------------------

// Lets a held Enter, keypad Enter or Space activate a control once: the key
// repeats are swallowed before they reach it; every other key goes through.
// Installed on the control; lives as long as it.
class VaultSingleActivation : public QObject {
 public:
  explicit VaultSingleActivation(QWidget* control);
  static bool isActivationRepeat(const QEvent* event);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// The wrapper every custom button of the application goes through. It gives
// the visible control (made by the builder) its accessible name, tooltip,
// toggled state and value ("Working…" while busy), runs the action on
// activation (and the long-press action on a long press), and while busy
// keeps the control's enabled look but takes it out of the focus chain and
// swallows its clicks. Enabled when not busy and an action exists.
class VaultActionButton : public QWidget {
  Q_OBJECT

 public:
  using Action = std::function<engine::Future<void>()>;
  // Makes the visible control; its clicked() activates the wrapper.
  using Builder = std::function<QAbstractButton*(VaultActionButton* wrapper)>;

  VaultActionButton(const QString& label, Builder builder, QWidget* parent = nullptr);
  ~VaultActionButton() override;

  QAbstractButton* control() const { return control_; }

  void setLabel(const QString& label);
  QString label() const { return label_; }
  void setTooltip(const std::optional<QString>& tooltip);
  void setBusy(bool busy);
  bool isBusy() const { return busy_; }
  void setActive(std::optional<bool> active);
  void setValue(const std::optional<QString>& value);
  void setIsButton(bool isButton);
  void setAction(Action action);
  void setLongPressAction(std::function<void()> action);
  bool hasAction() const { return static_cast<bool>(action_); }
  bool isActionEnabled() const { return !busy_ && action_; }
  // What the control announces as its value now.
  QString announcedValue() const;

  // Runs the action when enabled (keyboard and assistive activation).
  void activate();
  void longPress();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void enabledChanged(bool enabled);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();

  QString label_;
  std::optional<QString> tooltip_;
  bool busy_ = false;
  std::optional<bool> active_;
  std::optional<QString> value_;
  bool isButton_ = true;
  Action action_;
  std::function<void()> longPress_;
  QAbstractButton* control_ = nullptr;
  Qt::FocusPolicy focusPolicy_ = Qt::StrongFocus;
  bool lastEnabled_ = false;
  bool longPressFired_ = false;
  engine::TimerHandle pressTimer_;
};

}  // namespace orlimar
