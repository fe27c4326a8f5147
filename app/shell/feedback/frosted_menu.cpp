/*
 * Builds, paints and drives a pop-up menu, from the call that opens it to the callback of the
 * picked entry. An opening call checks the source, normalizes the entries and pushes a panel of
 * rows as the page of a popup route. The rows hold no menu state beyond their own look and press:
 * they report pointer, focus and keys to the panel, which keeps the one highlight index. Clicks,
 * long presses, Enter and entry shortcuts meet in activate, which closes the menu before it runs
 * the callback. Once dismissed_ is set the panel takes no more focus and runs nothing.
 */
#include "shell/feedback/frosted_menu.h"

#include "engine/async/frame_scheduler.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "shell/kit/backdrop_blur.h"
#include "shell/feedback/feedback_support.h"
#include "shell/kit/kit_scrollbar.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace orlimar {

using namespace std::chrono_literals;

namespace {

// Measuring and painting share these sizes. The gap beside the icon and the shortcut's font are
// written out in both labelWidth and naturalWidth, so a change to either must be made in both.
constexpr int kRowPadding = 14;
constexpr int kIconSlot = 20;
constexpr int kSeparatorHeight = 9;
constexpr int kPanelPadding = 6;
// Used for the panel's outline and for its shadow, which must round alike.
constexpr double kMenuRadius = 14;
constexpr double kBlurStrength = 30;

// The menu's route: a popup at its anchor over a light barrier, with the
// panel's floating shadow drawn behind it.
class FrostedMenuRoute : public engine::PopupRoute {
 public:
  using engine::PopupRoute::PopupRoute;

  // Imitates a blurred shadow by stacking translucent rounded rectangles, largest first, so the
  // overlap grows denser toward the panel. The clamped animation value scales the opacity, and the
  // shadow fades in and out with the route.
  void paintBehindPage(QPainter& painter, const QRect& pageRect) const override {
    const double t = std::clamp(animation().value(), 0.0, 1.0);
    if (t <= 0 || pageRect.isEmpty()) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (const Shadow& s : P::floatingShadow()) {
      const int steps = std::max(2, static_cast<int>(s.blur / 3));
      // A blur of 30 gives 10 layers, whose spread shrinks from 15 pixels to 1.5. Each layer
      // carries a tenth of the colour's opacity times 1.2.
      for (int i = steps; i >= 1; --i) {
        const double spread = s.blur * i / steps / 2.0;
        QColor c = s.color;
        c.setAlphaF(s.color.alphaF() / steps * 1.2 * t);
        QPainterPath path;
        path.addRoundedRect(QRectF(pageRect).translated(s.offset).adjusted(-spread, -spread, spread, spread),
                            kMenuRadius + spread, kMenuRadius + spread);
        painter.fillPath(path, c);
      }
    }
    painter.restore();
  }
};

// Must name the same keys as the switch in handleKey. A key missing here could be taken by a
// window shortcut before the menu sees it as a key press.
bool isNavigationKey(const QKeyEvent& event) {
  switch (event.key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      return true;
    default:
      return false;
  }
}

QFont scaled(const QWidget* context, double px, int weight) { return kitFont(context, px, weight); }

}  // namespace

// ---- Rows ----------------------------------------------------------------------------------

FrostedMenuRow::FrostedMenuRow(FrostedMenu* menu, int index, const VaultSheetAction& entry, bool compact)
    : QWidget(nullptr), menu_(menu), index_(index), entry_(entry), compact_(compact) {
  setObjectName(QStringLiteral("vault-menu-row-%1").arg(index));
  setAttribute(Qt::WA_Hover);
  // Without tracking, moves arrive only while a button is held, and mouseMoveEvent could not take
  // the highlight back after the keyboard moved it.
  setMouseTracking(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Lets the layout ask heightForWidth, so a label that wraps at a narrow width gets the extra
  // lines.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  if (entry_.isSelectable()) {
    // A click does not focus the row by itself. Focus comes from the Tab key or from the menu's
    // focusEntry, and separators and headers refuse it.
    setFocusPolicy(Qt::TabFocus);
    applyMenuChoiceSemantics(this, entry_);
  } else {
    setFocusPolicy(Qt::NoFocus);
    if (entry_.isHeader) setAccessibleName(entry_.label);
  }
}

// Changes only the look. The menu's highlighted_ index is what keys act on, so go through
// highlightEntry, which also clears the previous row.
void FrostedMenuRow::setHighlighted(bool highlighted) {
  if (highlighted == highlighted_) return;
  highlighted_ = highlighted;
  update();
}

// True once the text scale passes 1.375, where a 16 pixel label grows beyond 22.
bool FrostedMenuRow::largeText() const { return 16 * kitTextScale(this) > 22; }
QFont FrostedMenuRow::labelFont() const { return entry_.isHeader ? scaled(this, 12, 600) : scaled(this, 16, 400); }
QFont FrostedMenuRow::subtitleFont() const { return scaled(this, 12, 400); }

// What is left for text after padding, icon, gap and shortcut, never below zero. A 300 pixel row
// in a menu without shortcuts leaves 300 - (28 + 20 + 20) = 232.
int FrostedMenuRow::labelWidth(int rowWidth) const {
  if (entry_.isHeader) return std::max(0, rowWidth - 2 * kRowPadding);
  int used = 2 * kRowPadding + kIconSlot + (compact_ ? 10 : 20);
  if (entry_.shortcut)
    used += 10 +
            static_cast<int>(std::ceil(QFontMetricsF(scaled(this, 13, 400)).horizontalAdvance(entry_.shortcut->label)));
  return std::max(0, rowWidth - used);
}

int FrostedMenuRow::contentHeight(int rowWidth) const {
  // Large text and choice entries pass 0 as the line limit in place of 2. paintEvent repeats this
  // test and the same layout arguments; if the two drift apart, the drawn text no longer matches
  // the height measured here.
  const bool wraps = largeText() || entry_.selected.has_value();
  KitTextLayout label(labelFont(), 0, entry_.isHeader ? 1 : (wraps ? 0 : 2));
  int h = static_cast<int>(std::ceil(label.layout(entry_.label, labelWidth(rowWidth)).height()));
  if (!entry_.subtitle.isEmpty()) {
    KitTextLayout subtitle(subtitleFont(), 1.3);
    h += 2 + static_cast<int>(std::ceil(subtitle.layout(entry_.subtitle, labelWidth(rowWidth)).height()));
  }
  return h;
}

// The minimum keeps short rows easy to hit: 20 pixels of content would make 38 but yields 48, or
// the full 38 in a compact menu, while 40 pixels of content make 58. A header's 12 extra pixels
// are the 8 above its text in paintEvent and 4 below.
int FrostedMenuRow::heightForWidth(int width) const {
  if (entry_.isSeparator) return kSeparatorHeight;
  if (entry_.isHeader) return contentHeight(width) + 12;
  const int minimum = compact_ && !largeText() ? 36 : 48;
  return std::max(minimum, contentHeight(width) + 18);
}

// Adds back what labelWidth subtracts, so an entry laid out at this width keeps its label on one
// line. A label measuring 100.3 without a shortcut gives 101 + 1 + 68 = 170, and labelWidth(170)
// returns 102. Separators answer 0 and so never widen the menu.
int FrostedMenuRow::naturalWidth() const {
  if (entry_.isSeparator) return 0;
  KitTextLayout label(labelFont());
  double text = label.naturalWidth(entry_.label);
  if (!entry_.subtitle.isEmpty()) text = std::max(text, KitTextLayout(subtitleFont()).naturalWidth(entry_.subtitle));
  if (entry_.isHeader) return static_cast<int>(text) + 2 * kRowPadding;
  int used = 2 * kRowPadding + kIconSlot + (compact_ ? 10 : 20);
  if (entry_.shortcut)
    used += 10 +
            static_cast<int>(std::ceil(QFontMetricsF(scaled(this, 13, 400)).horizontalAdvance(entry_.shortcut->label)));
  // One pixel of slack: shaping may lay a line out a little wider than
  // its measured advance, and the row must not wrap at its own width.
  return static_cast<int>(std::ceil(text)) + 1 + used;
}

QSize FrostedMenuRow::sizeHint() const {
  const int w = std::max(naturalWidth(), 1);
  return QSize(w, heightForWidth(w));
}

void FrostedMenuRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (entry_.isSeparator) {
    QColor line = P::line();
    line.setAlphaF(0.7f);
    // Integer division puts the line on pixel row 4 of the 9, the exact middle, and a whole
    // coordinate keeps it from smearing over two rows.
    p.fillRect(QRectF(0, height() / 2, width(), 1), line);
    return;
  }
  if (entry_.isHeader) {
    KitTextLayout label(labelFont(), 0, 1);
    label.layout(entry_.label, labelWidth(width()));
    label.draw(p, QPointF(kRowPadding, 8), P::mist());
    return;
  }
  const QColor tint = entry_.danger ? P::danger() : P::text();
  if (highlighted_) {
    QColor fill = entry_.danger ? P::danger() : P::brass();
    fill.setAlphaF(0.16f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(4, 1, -4, -1), 8, 8);
    p.fillPath(path, fill);
  }
  const int textW = labelWidth(width());
  const int contentH = contentHeight(width());
  // Centres label and subtitle as one block, which matters when the minimum height applies: 20
  // pixels of content in a 48 pixel row start at 14.
  const double top = (height() - contentH) / 2.0;
  // A compact menu has the icon at the left and its text at 14 + 20 + 10 = 44, which frees the
  // right edge for shortcuts. Otherwise the text starts at 14 and the icon takes the right edge.
  const double textX = compact_ ? kRowPadding + kIconSlot + 10 : kRowPadding;
  const double iconX = compact_ ? kRowPadding : width() - kRowPadding - kIconSlot;
  entry_.icon.paint(p, QRectF(iconX, (height() - 20) / 2.0, 20, 20), tint);

  const bool wraps = largeText() || entry_.selected.has_value();
  KitTextLayout label(labelFont(), 0, wraps ? 0 : 2);
  const QSizeF labelSize = label.layout(entry_.label, textW);
  label.draw(p, QPointF(textX, top), tint);
  if (!entry_.subtitle.isEmpty()) {
    KitTextLayout subtitle(subtitleFont(), 1.3);
    subtitle.layout(entry_.subtitle, textW);
    // The 2 pixel gap is the one contentHeight counts.
    subtitle.draw(p, QPointF(textX, top + labelSize.height() + 2), P::mist());
  }
  if (entry_.shortcut) {
    p.setFont(scaled(this, 13, 400));
    p.setPen(P::mist());
    // Drawn against the right padding, in the space labelWidth took away from the label.
    p.drawText(QRect(0, 0, width() - kRowPadding, height()), Qt::AlignRight | Qt::AlignVCenter, entry_.shortcut->label);
  }
}

void FrostedMenuRow::enterEvent(QEnterEvent* event) {
  // Noted for separators and headers too, so that a later pointer follow starts from the real
  // position. The false below keeps a partly hidden row from scrolling under the pointer that just
  // entered it.
  menu_->notePointer(event->globalPosition().toPoint(), true);
  // Hover only moves the highlight.
  if (entry_.isSelectable()) menu_->focusEntry(index_, false);
  QWidget::enterEvent(event);
}

void FrostedMenuRow::mouseMoveEvent(QMouseEvent* event) {
  const QPoint global = event->globalPosition().toPoint();
  menu_->notePointer(global, true);
  if (pressed_) longPress_.move(global);
  // Covers a pointer resting on a row while the arrow keys moved the highlight elsewhere: the next
  // movement brings it back. During a press the highlight stays put.
  if (!pressed_ && entry_.isSelectable() && !highlighted_) menu_->focusEntry(index_, false);
}

void FrostedMenuRow::mousePressEvent(QMouseEvent* event) {
  const QPoint global = event->globalPosition().toPoint();
  menu_->notePointer(global, true);
  event->accept();
  // One button owns a press. A second button pressed meanwhile is ignored, and its release fails
  // the button check in mouseReleaseEvent. The event is accepted even on separators, so the click
  // does not travel to a parent widget.
  if (pressed_ || !entry_.isSelectable()) return;
  pressed_ = event->button();
  longPress_.begin(global);
  if (event->button() == Qt::LeftButton && entry_.onSecondary) {
    // The first callback tells whether the press still stands. The second runs the secondary
    // action at the point where the press began, not where the pointer has drifted since.
    longPress_.arm([this] { return pressed_.has_value(); },
                   [this] { menu_->activate(index_, longPress_.origin(), true); });
  }
}

void FrostedMenuRow::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint global = event->globalPosition().toPoint();
  menu_->notePointer(global, true);
  event->accept();
  if (!pressed_ || *pressed_ != event->button()) return;
  // Cleared before anything runs, because activate can close the menu. When end returns true this
  // release does nothing more, so one press cannot run two actions.
  pressed_.reset();
  if (longPress_.end()) return;
  if (const auto secondary = engine::releaseRunsSecondary(event->button(), bool(entry_.onSecondary)))
    menu_->activate(index_, global, *secondary);
}

void FrostedMenuRow::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // Turns focus gained by Tab into a highlight and scrolls the row into view. When focusEntry
  // moves the focus, the row is already highlighted and this does nothing.
  if (!highlighted_ && entry_.isSelectable()) menu_->highlightEntry(index_, true);
}

void FrostedMenuRow::keyPressEvent(QKeyEvent* event) {
  // The menu's event filter has already offered this key to handleKey, and an ignored key climbs
  // on to the parents, which offer it again. So handleKey must leave no effect that would count
  // twice when it returns false.
  if (menu_->handleKey(event)) {
    event->accept();
    return;
  }
  event->ignore();
}

// ---- The menu ---------------------------------------------------------------------------------

FrostedMenu::FrostedMenu(std::vector<VaultSheetAction> entries, int minWidth, std::function<bool()> ownsSource,
                         const QString& title, QWidget* parent)
    : QWidget(parent), entries_(std::move(entries)), ownsSource_(std::move(ownsSource)), minWidth_(minWidth) {
  setObjectName(QStringLiteral("vault-frosted-menu"));
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::StrongFocus);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);

  // One entry with a shortcut switches the whole menu to the compact look, so icons and labels
  // line up across its rows.
  compact_ = std::any_of(entries_.begin(), entries_.end(), [](const auto& e) { return e.shortcut.has_value(); });
  bool choiceList = false;
  for (int i = 0; i < static_cast<int>(entries_.size()); ++i)
    if (entries_[static_cast<std::size_t>(i)].isSelectable()) selectable_.push_back(i);
  // A choice list is a menu whose selectable entries each carry a selected value, true or false.
  // The emptiness test is needed because all_of is true for an empty range.
  choiceList = !selectable_.empty() && std::all_of(selectable_.begin(), selectable_.end(), [this](int i) {
    return entries_[static_cast<std::size_t>(i)].selected.has_value();
  });
  if (choiceList) {
    for (int i : selectable_) {
      if (*entries_[static_cast<std::size_t>(i)].selected) selectedRows_.push_back(i);
      // keyboardIndex only needs to know whether exactly one choice is current, so a second hit
      // ends the search. With rows 1 and 3 both chosen, Enter has no default.
      if (selectedRows_.size() == 2) break;
    }
  }

  auto* layout = new QVBoxLayout(this);
  // Leaves room for the one pixel edge drawn by paintEvent. sizeHint and heightForWidth count the
  // same two pixels per direction.
  layout->setContentsMargins(1, 1, 1, 1);
  layout->setSpacing(0);
  if (!title.isEmpty()) {
    auto* text = new KitText(title, this);
    text->setObjectName(QStringLiteral("vault-menu-title"));
    text->setTextFont(scaled(this, 13, 600));
    text->setColor(P::mist());
    text->setMaxLines(1);
    auto* box = new QWidget(this);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(kRowPadding, 12, kRowPadding, 2);
    boxLayout->addWidget(text);
    layout->addWidget(box);
    titleView_ = box;
  }

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The content takes the viewport's width, so the rows wrap instead of scrolling sideways.
  scroll_->setWidgetResizable(true);
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setAttribute(Qt::WA_TranslucentBackground);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  applyKitScrollBarStyle(scroll_->verticalScrollBar());
  content_ = new QWidget;
  content_->setAutoFillBackground(false);
  auto* rows = new QVBoxLayout(content_);
  rows->setContentsMargins(0, kPanelPadding, 0, kPanelPadding);
  rows->setSpacing(0);
  for (int i = 0; i < static_cast<int>(entries_.size()); ++i) {
    auto* row = new FrostedMenuRow(this, i, entries_[static_cast<std::size_t>(i)], compact_);
    rows->addWidget(row);
    row->installEventFilter(this);
    rows_.push_back(row);
  }
  scroll_->setWidget(content_);
  // setWidget turns the background on; the panel beneath shows through.
  content_->setAutoFillBackground(false);
  layout->addWidget(scroll_);
  // The filter sees arrow keys before the scroll area would use them for scrolling. On the
  // viewport it also watches wheel and size changes.
  scroll_->installEventFilter(this);
  scroll_->viewport()->installEventFilter(this);

  // Only the menu owns alive_, so the weak pointer expires with it and a late callback never
  // touches a destroyed menu. A shortcut passes no position, which skips the pointer test in
  // activate.
  std::weak_ptr<bool> alive = alive_;
  shortcuts_ = actionShortcuts(entries_, [this, alive](int index) {
    if (!alive.expired()) activate(index, std::nullopt, false);
  });
  connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { scrollMetricsChanged(); });
  themeSub_ = P::listen([this] { update(); });
  setFocus();  // the menu takes focus when it opens
}

FrostedMenu::~FrostedMenu() { *alive_ = false; }

// Returns null for any index out of range. Callers rely on this when highlighted_ is -1.
FrostedMenuRow* FrostedMenu::row(int index) const {
  return index >= 0 && index < static_cast<int>(rows_.size()) ? rows_[static_cast<std::size_t>(index)] : nullptr;
}

QSize FrostedMenu::sizeHint() const {
  int natural = 0;
  for (const FrostedMenuRow* r : rows_) natural = std::max(natural, r->naturalWidth());
  if (titleView_) natural = std::max(natural, titleView_->sizeHint().width());
  // The lower bound is capped because clamp needs its bounds in order: a minimum of 400 gives 340.
  // With a minimum of 200, rows asking for 120 get 200 and rows asking for 250 get 252.
  const int width = std::clamp(natural + 2, std::min(minWidth_, kMaxWidth), kMaxWidth);
  return QSize(width, heightForWidth(width));
}

int FrostedMenu::heightForWidth(int width) const {
  // The layouts' own answers, so the rows fit without a scrollbar whenever
  // the window has room for them.
  int h = 2 + content_->layout()->totalHeightForWidth(width - 2);
  if (titleView_) h += titleView_->layout()->totalHeightForWidth(width - 2);
  return h;
}

engine::Route* FrostedMenu::route() const { return engine::Route::of(this); }

// Guards each change of highlight or focus. It is false without a route, while another route lies
// on top, and once the source is gone, so a covered or closing menu cannot pull focus back. A
// missing ownsSource_ counts as permission.
bool FrostedMenu::mayTakeFocus() const {
  engine::Route* r = route();
  return !dismissed_ && r && r->isCurrent() && (!ownsSource_ || ownsSource_());
}

int FrostedMenu::keyboardIndex() const {
  if (highlighted_ >= 0) return highlighted_;
  if (selectedRows_.size() == 1) return selectedRows_.front();
  return -1;
}

bool FrostedMenu::highlightEntry(int index, bool reveal) {
  if (!mayTakeFocus()) return false;
  if (highlighted_ != index) {
    if (FrostedMenuRow* old = row(highlighted_)) old->setHighlighted(false);
    highlighted_ = index;
    if (FrostedMenuRow* now = row(index)) now->setHighlighted(true);
  }
  if (!reveal) return true;
  revealRow(index, !engine::reduceMotion());
  // Asked again because moving the scrollbar runs signal handlers, which may have changed the
  // answer.
  return mayTakeFocus();
}

bool FrostedMenu::focusEntry(int index, bool reveal) {
  // The highlight comes before the focus. In the other order focusInEvent would find the row
  // unhighlighted and scroll to it even when the caller passed reveal as false.
  if (!highlightEntry(index, reveal)) return false;
  if (FrostedMenuRow* r = row(index); r && !r->hasFocus()) r->setFocus(Qt::OtherFocusReason);
  return true;
}

void FrostedMenu::moveBy(int delta) {
  if (selectable_.empty()) return;
  const int current = keyboardIndex();
  const auto it = std::find(selectable_.begin(), selectable_.end(), current);
  int target;
  // With no starting row, Down enters at the first entry and Up at the last. A choice list with
  // one current choice starts from that choice instead.
  if (it == selectable_.end()) {
    target = delta < 1 ? selectable_.back() : selectable_.front();
  } else {
    const int n = static_cast<int>(selectable_.size());
    const int i = static_cast<int>(it - selectable_.begin());
    // The added n keeps the index positive, since C++ gives a negative remainder for a negative
    // operand: from 0 of 4 entries, Up computes ((-1) % 4 + 4) % 4 = 3.
    target = selectable_[static_cast<std::size_t>(((i + delta) % n + n) % n)];
  }
  focusEntry(target, true);
}

bool FrostedMenu::handleKey(QKeyEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  if (dismissed_) return true;  // a closing menu swallows every key
  if (engine::isCancelKey(*event)) {
    // Repeats of a held cancel key are consumed without closing. The key is reported before the
    // pop, because it may still be down when focus leaves the menu.
    if (!event->isAutoRepeat()) {
      swallowHeldKey(event->key());
      dismiss();
    }
    return true;
  }
  // A wheel scroll may still have a follow waiting. Settling it first makes arrows and Enter start
  // from the row the pointer is over now, not from the one that scrolled away.
  applyPointerFollow();
  if (handleActionShortcuts(*event, shortcuts_)) return true;
  switch (event->key()) {
    case Qt::Key_Down:
      moveBy(1);
      return true;
    case Qt::Key_Up:
      moveBy(-1);
      return true;
    case Qt::Key_Home:
    case Qt::Key_End:
      if (!selectable_.empty())
        focusEntry(event->key() == Qt::Key_Home ? selectable_.front() : selectable_.back(), true);
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: {
      const int index = keyboardIndex();
      // Nothing is highlighted and there is no single current choice, so the key is left to the
      // parents.
      if (index < 0) return false;  // passes on
      if (!event->isAutoRepeat()) activate(index, std::nullopt, false, event->key());
      return true;
    }
    default:
      return false;
  }
}

void FrostedMenu::activate(int index, std::optional<QPoint> globalPosition, bool secondary, int key) {
  engine::Route* r = route();
  if (dismissed_ || !r || !r->isCurrent()) return;
  FrostedMenuRow* target = row(index);
  if (!target) return;
  if (globalPosition) {
    // A press that slid off the visible part of the row does not count.
    QWidget* viewport = scroll_->viewport();
    if (!target->isVisible() || !target->rect().contains(target->mapFromGlobal(*globalPosition)) ||
        !viewport->rect().contains(viewport->mapFromGlobal(*globalPosition)))
      return;
  }
  // A copy, because dismiss gives up the menu while the callback is still to run. After dismiss
  // this method uses only locals, and added code should do the same.
  const VaultSheetAction entry = entries_[static_cast<std::size_t>(index)];
  if (key != 0) swallowHeldKey(key);
  // Asked before the pop, while the menu is still the current route. If the source is gone the
  // menu closes all the same.
  const bool owns = !ownsSource_ || ownsSource_();
  dismiss();
  if (!owns) return;
  const auto& callback = secondary ? entry.onSecondary : entry.onTap;
  if (callback) callback();
}

void FrostedMenu::dismiss() {
  engine::Route* r = route();
  // The route must be current because pop acts on the navigator, not on this menu; with another
  // route on top, it could close the wrong one.
  if (dismissed_ || !r || !r->isCurrent()) return;
  // Set before the pop, so calls that come back here while the route is closing return early.
  dismissed_ = true;
  if (FrostedMenuRow* old = row(highlighted_)) old->setHighlighted(false);
  highlighted_ = -1;
  r->navigator()->pop();
}

void FrostedMenu::revealRow(int index, bool animated) {
  FrostedMenuRow* r = row(index);
  // A row without height has not been laid out, and its position would be meaningless.
  if (!r || r->height() <= 0) return;
  QScrollBar* bar = scroll_->verticalScrollBar();
  const QRect geometry = r->geometry();
  const int viewport = scroll_->viewport()->height();
  // top and bottom are the scroll offsets that align the row with the viewport's upper and lower
  // edge, and the clamp moves as little as possible. A 48 pixel row at 260 in a 200 pixel viewport
  // gives 260 and 108: offset 0 goes to 108, 150 stays, 300 goes to 260. For a row taller than the
  // viewport bottom exceeds top, so min makes its upper edge win.
  const int top = geometry.top();
  const int bottom = geometry.bottom() + 1 - viewport;
  const int current = bar->value();
  int target = std::clamp(current, std::min(top, bottom), top);
  target = std::clamp(target, bar->minimum(), bar->maximum());
  const bool running = revealAnimation_ && revealAnimation_->state() == QAbstractAnimation::Running;
  if (target == current) {
    // The row is in view now, but a running animation is heading for an older target and would
    // carry it away again.
    if (running) {
      revealAnimation_->stop();
      bar->setValue(target);
    }
    return;
  }
  // Two animations would otherwise both write to the scrollbar.
  if (running) revealAnimation_->stop();
  if (!animated) {
    bar->setValue(target);
    return;
  }
  auto* animation = new QVariantAnimation(this);
  animation->setStartValue(current);
  animation->setEndValue(target);
  animation->setDuration(120);
  QEasingCurve ease(QEasingCurve::BezierSpline);
  ease.addCubicBezierSegment(QPointF(0.25, 0.1), QPointF(0.25, 1.0), QPointF(1, 1));
  animation->setEasingCurve(ease);
  connect(animation, &QVariantAnimation::valueChanged, bar, [bar](const QVariant& v) { bar->setValue(v.toInt()); });
  revealAnimation_ = animation;
  // The animation deletes itself when it stops. revealAnimation_ is a QPointer and turns null
  // then, which the running test above relies on.
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void FrostedMenu::scrollMetricsChanged() {
  const std::pair<int, int> metrics{scroll_->viewport()->height(), scroll_->verticalScrollBar()->maximum()};
  // A range change and a viewport resize can both report the same new layout, and comparing the
  // pair drops the repeat.
  if (metrics == lastMetrics_) return;
  lastMetrics_ = metrics;
  FrostedMenuRow* r = row(highlighted_);
  // Keeps the focused row visible after the space changed, at once and without animation.
  if (r && r->hasFocus() && mayTakeFocus()) revealRow(highlighted_, false);
}

void FrostedMenu::notePointer(const QPoint& globalPosition, bool mouseLike) {
  lastPointer_ = globalPosition;
  lastPointerMouseLike_ = mouseLike;
}

void FrostedMenu::requestPointerFollow() {
  if (!mayTakeFocus() || !lastPointerMouseLike_) return;
  // The filter sees the wheel event before the content scrolls, so the row under the pointer is
  // known only later and the work waits for the frame. followScheduled_ folds several wheel events
  // into one callback. followPending_ is separate because handleKey may do the work early, leaving
  // the callback nothing to do.
  followPending_ = true;
  if (followScheduled_) return;
  followScheduled_ = true;
  std::weak_ptr<bool> alive = alive_;
  engine::FrameScheduler::instance().addPostFrameCallback([this, alive] {
    if (alive.expired()) return;
    followScheduled_ = false;
    applyPointerFollow();
  });
  engine::FrameScheduler::instance().requestFrame();
}

void FrostedMenu::applyPointerFollow() {
  if (!followPending_) return;
  followPending_ = false;
  if (!lastPointer_ || !mayTakeFocus()) return;
  QWidget* viewport = scroll_->viewport();
  const QPoint pointer = viewport->mapFromGlobal(*lastPointer_);
  const QRect view = viewport->rect();
  auto visibleOf = [&](FrostedMenuRow* r) {
    return QRect(r->mapTo(viewport, QPoint(0, 0)), r->size()).intersected(view);
  };
  if (FrostedMenuRow* current = row(highlighted_)) {
    const QRect rowRect(current->mapTo(viewport, QPoint(0, 0)), current->size());
    // A highlighted row that is wholly visible under the pointer stays; it only gets its focus
    // back.
    if (rowRect.contains(pointer) && view.contains(pointer) && rowRect.top() >= view.top() - 0.5 &&
        rowRect.bottom() + 1 <= view.bottom() + 1 + 0.5) {
      focusEntry(highlighted_, false);
      return;
    }
  }
  int best = -1;
  bool bestFull = false;
  double bestDistance = 0;
  for (int index : selectable_) {
    FrostedMenuRow* r = row(index);
    const QRect visible = visibleOf(r);
    if (visible.isEmpty()) continue;
    const bool full = visible.height() >= r->height() - 0.5;
    const double distance = visible.contains(pointer) ? 0.0 : std::abs(visible.center().y() - pointer.y());
    // Fully visible rows beat cut ones, then the smaller vertical distance wins, and a tie keeps
    // the earlier row. So a cut row right under the pointer loses to a whole row 40 pixels away.
    const bool better = best < 0 || (full && !bestFull) || (full == bestFull && distance < bestDistance);
    if (better) {
      best = index;
      bestFull = full;
      bestDistance = distance;
    }
  }
  // No reveal here, as scrolling to the row would work against the wheel.
  if (best >= 0) focusEntry(best, false);
}

bool FrostedMenu::event(QEvent* event) {
  // Qt sends this before it matches shortcuts, and accepting it makes the key arrive as an
  // ordinary key press.
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Keys the menu answers never reach a window shortcut beneath it.
    if (dismissed_ || engine::isCancelKey(*key) || isNavigationKey(*key) || matchesActionShortcut(*key, shortcuts_)) {
      key->accept();
      return true;
    }
  }
  return QWidget::event(event);
}

bool FrostedMenu::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
      if (handleKey(static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
      }
      break;
    // Focus usually sits on a row, whose events do not pass through event() above, so the same
    // test is needed here. Keep the two in step.
    case QEvent::ShortcutOverride: {
      auto* key = static_cast<QKeyEvent*>(event);
      if (dismissed_ || engine::isCancelKey(*key) || isNavigationKey(*key) || matchesActionShortcut(*key, shortcuts_)) {
        key->accept();
        return true;
      }
      break;
    }
    case QEvent::Wheel:
      if (watched == scroll_->viewport()) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        notePointer(wheel->globalPosition().toPoint(), true);  // mouse or trackpad
        // The event is not consumed, since the viewport still has to scroll by it.
        requestPointerFollow();
      }
      break;
    case QEvent::Resize:
      if (watched == scroll_->viewport()) scrollMetricsChanged();
      break;
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void FrostedMenu::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The scrollbar shows only when the rows do not fit at the full width (a
  // bar that narrows the rows would wrap them and then need itself).
  const bool fits = content_->layout()->totalHeightForWidth(scroll_->width()) <= scroll_->height();
  scroll_->setVerticalScrollBarPolicy(fits ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAlwaysOn);
}

void FrostedMenu::keyPressEvent(QKeyEvent* event) {
  if (handleKey(event)) {
    event->accept();
    return;
  }
  event->ignore();
}

void FrostedMenu::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // The half pixel inset centres the one pixel edge on whole pixels, which keeps it sharp and
  // inside the widget.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kMenuRadius, kMenuRadius);
  if (P::frostedStyle()) {
    p.save();
    // The blur covers a full rectangle, so the clip keeps it out of the rounded corners. Fill and
    // edge follow on top.
    p.setClipPath(shape);
    paintBackdropBlur(p, this, rect(), kBlurStrength);
    p.restore();
  }
  p.fillPath(shape, P::dialogSurface());
  p.setPen(QPen(P::surfaceEdge(), 1));
  p.drawPath(shape);
}

// ---- Opening ----------------------------------------------------------------------------------

namespace {

// Also run while the menu is open: a button that is hidden, shrunk to nothing or moved to another
// window no longer counts as the menu's source.
bool buttonAvailable(const QWidget* button, const QWidget* overlay) {
  return button && overlay && button->isVisible() && button->width() > 0 && button->height() > 0 &&
         button->window() == overlay->window();
}

std::optional<QRect> buttonBounds(const QWidget* button, const QWidget* navigator) {
  if (!buttonAvailable(button, navigator)) return std::nullopt;
  const QPoint origin = navigator->mapFromGlobal(button->mapToGlobal(QPoint(0, 0)));
  return QRect(origin, button->size());
}

}  // namespace

engine::Future<void> showFrostedMenu(QWidget* context, const std::vector<VaultSheetAction>& entries,
                                     FrostedMenuOptions options) {
  // Each early exit returns a finished future, so a caller awaiting the menu continues at once
  // when none opens.
  if (!canShowActionMenu(context)) return engine::makeReadyFuture();
  std::vector<VaultSheetAction> normalized = normalizeActionGroups(entries);
  if (normalized.empty()) return engine::makeReadyFuture();
  QPointer<engine::Navigator> navigator(engine::Navigator::of(context, true));
  if (!navigator) return engine::makeReadyFuture();

  // Without an anchor rectangle the context widget itself is the button: it sets the position and
  // must stay available.
  const bool hasButton = !options.anchorRect.has_value();
  QPointer<QWidget> button(hasButton ? context : nullptr);
  QRect anchor;
  if (hasButton) {
    const std::optional<QRect> bounds = buttonBounds(button.data(), navigator.data());
    if (!bounds) return engine::makeReadyFuture();
    anchor = *bounds;
  } else {
    anchor = QRect(navigator->mapFromGlobal(options.anchorRect->topLeft()), options.anchorRect->size());
  }

  auto access = captureSourceAccess(context);
  auto guard = actionMenuSourceGuard(context, access);
  // Evaluated again on focus changes and on activation. The guarded pointers turn null if the
  // button or navigator is destroyed while the menu is open.
  std::function<bool()> ownsSource = [guard, button, hasButton, navigator] {
    return guard() && (!hasButton || buttonAvailable(button.data(), navigator.data()));
  };

  return withHiddenMenuAccess(context, access, ownsSource, [&](const RouteCallback& onRoute) -> engine::Future<void> {
    // The entries are moved out, so this callback can build one menu only.
    auto* menu = new FrostedMenu(std::move(normalized), options.minWidth, ownsSource, options.title);
    engine::PopupRouteOptions routeOptions;
    routeOptions.name = QStringLiteral("vault-frosted-menu-route");
    routeOptions.anchor = anchor;
    if (hasButton) {
      // Works out the button's place anew on each call and gives no rectangle once the button is
      // unavailable. A menu opened at a fixed rectangle has no getter.
      routeOptions.anchorGetter = [button, navigator]() -> std::optional<QRect> {
        return buttonBounds(button.data(), navigator.data());
      };
    }
    routeOptions.alignRight = options.alignRight;
    routeOptions.minWidth = options.minWidth;
    routeOptions.maxWidth = FrostedMenu::kMaxWidth;
    routeOptions.barrierColor = QColor::fromRgbF(0, 0, 0, 0.18f);
    routeOptions.barrierDismissible = true;
    routeOptions.duration = 220ms;
    auto route = std::make_unique<FrostedMenuRoute>(menu, std::move(routeOptions));
    // Taken before the move, since the unique pointer is empty after push.
    engine::Route* pushed = route.get();
    engine::Future<engine::RouteResult> closed = navigator->push(std::move(route));
    onRoute(pushed);
    return closed.then(nullptr, [] {});
  });
}

engine::Future<void> showFrostedMenuFor(QWidget* context, const std::vector<VaultSheetAction>& entries, bool alignRight,
                                        int minWidth, const QString& title) {
  // anchorRect stays unset, which makes the context the button.
  FrostedMenuOptions options;
  options.alignRight = alignRight;
  options.minWidth = minWidth;
  options.title = title;
  return showFrostedMenu(context, entries, std::move(options));
}

engine::Future<void> showFrostedMenuAt(QWidget* context, QPoint globalPosition,
                                       const std::vector<VaultSheetAction>& entries, int minWidth,
                                       const QString& title) {
  FrostedMenuOptions options;
  options.alignRight = false;
  // An empty rectangle still counts as set, so the menu opens at this point and does not depend on
  // the context being a usable button.
  options.anchorRect = QRect(globalPosition, QSize(0, 0));
  options.minWidth = minWidth;
  options.title = title;
  return showFrostedMenu(context, entries, std::move(options));
}

}  // namespace orlimar
