/*
 * Builds, lays out and paints the context menu of one item and runs the command that is picked.
 * The ItemContextMenu constructor fills the card with the quick actions and the rows, and connects
 * each of them to run(), which closes the menu before the command starts. Sizes are worked out
 * from widths: an action measures its wrapped label, the quick bar decides between side by side
 * and stacked, and relayout() fits the result into the space at hand, with a preview above when it
 * is tall or a heading when it is short. Measuring and painting repeat the same paddings, so a
 * change to one needs the same change in the other.
 */
#include "shell/feedback/item_context_menu.h"

#include "engine/async/frame_scheduler.h"
#include "engine/ui/motion.h"
#include "l10n/app_localizations.h"
#include "shell/feedback/feedback_support.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orlimar {

using namespace std::chrono_literals;

namespace {

// Equals 16 + 22 + 14, the left padding, icon and gap of a stacked action, so an indented line
// starts where the labels start.
constexpr int kDividerIndent = 52;
// Height kept free for the preview above the card in the tall layout; relayout() takes it off the
// card's share.
constexpr int kPreviewReserve = 174;

QFont sideLabelFont(const QWidget* w) { return kitFont(w, 12); }

// A divider of the card: indented 52 from the leading edge, or full width.
class CardDivider : public QWidget {
 public:
  explicit CardDivider(bool full) : full_(full) { setFixedHeight(1); }

 protected:
  // The rectangle is a full width() long even when it starts at 52; painting is clipped to the
  // widget, so the surplus does not show.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(QRect(full_ ? 0 : kDividerIndent, 0, width(), 1), P::line());
  }

 private:
  bool full_;
};

// The card: fill, hairline border and the floating shadow's inner part.
class MenuCard : public QWidget {
 public:
  MenuCard() {
    setObjectName(QStringLiteral("vault-item-menu-card"));
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedWidth(ItemContextMenu::kCardWidth);
  }

 protected:
  // The outline is inset by half a pixel because a pen 1 wide is centred on its path; without the
  // inset its outer half would be cut off at the widget's edge.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    p.fillPath(shape, P::dialogSurface());
    p.setPen(QPen(P::surfaceEdge(), 1));
    p.drawPath(shape);
  }
};

// The scroll view's content: the card (and the heading in the short layout)
// with 12 around, the card's shadow drawn in that margin.
class ScrollContent : public QWidget {
 public:
  ScrollContent() { setAttribute(Qt::WA_TranslucentBackground); }
  // Set by the menu's constructor. Until then nothing is painted.
  QWidget* card = nullptr;

 protected:
  // The shadow is drawn here because a child widget cannot paint outside its own rectangle, and
  // the shadow lies around the card.
  void paintEvent(QPaintEvent*) override {
    if (!card) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = QRectF(card->geometry());
    for (const Shadow& s : P::floatingShadow()) {
      // Four nested shapes imitate a blur, largest first, each with a quarter of the alpha, so
      // they build up towards the card. A blur of 24 gives spreads of 8, 6, 4 and 2. The corner
      // radius grows with the spread, which keeps the outlines parallel.
      const int steps = 4;
      for (int i = steps; i >= 1; --i) {
        const double spread = s.blur * i / steps / 3.0;
        QColor c = s.color;
        c.setAlphaF(s.color.alphaF() / steps);
        QPainterPath path;
        path.addRoundedRect(shape.translated(s.offset).adjusted(-spread, -spread, spread, spread), 16 + spread,
                            16 + spread);
        p.fillPath(path, c);
      }
    }
  }
};

}  // namespace

// ---- Actions --------------------------------------------------------------------------------

ItemMenuAction::ItemMenuAction(const QString& id, VaultGlyph icon, const QString& label, bool danger)
    : id_(id), icon_(std::move(icon)), danger_(danger) {
  setObjectName(QStringLiteral("vault-item-menu-") + id);
  setText(label);
  setAccessibleName(label);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Returns early when nothing changes, so place() can call it on each resize without asking the
// layout for another pass.
void ItemMenuAction::setStacked(bool stacked) {
  if (stacked == stacked_) return;
  stacked_ = stacked;
  updateGeometry();
  update();
}

QPoint ItemMenuAction::globalCentre() const {
  if (width() <= 0 || height() <= 0) return QPoint(0, 0);
  return mapToGlobal(rect().center());
}

int ItemMenuAction::heightForWidth(int width) const {
  // Stacked at 280 wide, the label wraps within 280 - 32 - 22 - 14 = 212. A text 20 high is raised
  // to the icon's 22, and 28 of padding makes 50. The max() keeps the label width from going
  // negative on a very narrow widget.
  if (stacked_) {
    KitTextLayout label(kitFont(this, 15));
    const int textH = static_cast<int>(std::ceil(label.layout(text(), std::max(0, width - 32 - 22 - 14)).height()));
    return std::max(22, textH) + 28;
  }
  KitTextLayout label(sideLabelFont(this), 0, 2);
  label.setAlignment(Qt::AlignHCenter);
  const int textH = static_cast<int>(std::ceil(label.layout(text(), std::max(0, width - 16)).height()));
  // Top padding, icon, gap, label, bottom padding: 58 plus the text, so a label 15 high needs 73.
  return 14 + 24 + 6 + textH + 14;
}

QSize ItemMenuAction::sizeHint() const {
  const int w = ItemContextMenu::kCardWidth;
  return QSize(w, heightForWidth(w));
}

void ItemMenuAction::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (isDown() || hovered() || hasFocus()) {
    QColor ink = P::text();
    // Pressed outranks focused, which outranks hovered; the tints do not add up.
    ink.setAlphaF(isDown() ? 0.10f : (hasFocus() ? 0.08f : 0.05f));
    p.fillRect(rect(), ink);
  }
  const QColor tint = danger_ ? P::danger() : P::text();
  if (stacked_) {
    icon_.paint(p, QRectF(16, (height() - 22) / 2.0, 22, 22), tint);
    KitTextLayout label(kitFont(this, 15));
    const QSizeF size = label.layout(text(), std::max(0, width() - 32 - 22 - 14));
    label.draw(p, QPointF(16 + 22 + 14, (height() - size.height()) / 2.0), tint);
  } else {
    icon_.paint(p, QRectF((width() - 24) / 2.0, 14, 24, 24), tint);
    KitTextLayout label(sideLabelFont(this), 0, 2);
    label.setAlignment(Qt::AlignHCenter);
    label.layout(text(), std::max(0, width() - 16));
    // The label starts at 8, half of the 16 taken off its width, and at 44, below the padding,
    // icon and gap counted in heightForWidth().
    label.draw(p, QPointF(8, 14 + 24 + 6), tint);
  }
}

// With a long-press callback set, a right click triggers it at once and never reaches the base
// class. A left press is armed as a possible hold and still goes on to the base, because it may
// turn out to be an ordinary tap.
void ItemMenuAction::mousePressEvent(QMouseEvent* event) {
  longPress_.begin(event->globalPosition().toPoint());
  if (longPressAt_) {
    if (event->button() == Qt::RightButton) {
      event->accept();
      longPressAt_(globalCentre());  // at the action's centre, not at the pointer
      return;
    }
    if (event->button() == Qt::LeftButton) {
      longPress_.arm([this] { return isDown(); },
                     [this] {
                       // Raised before the callback, because the menu's callback goes through
                       // run(), which closes the menu and may take this button with it. The centre
                       // is likewise computed before the call, while the button is still in place.
                       setDown(false);
                       longPressAt_(globalCentre());
                     });
    }
  }
  FeedbackButtonBase::mousePressEvent(event);
}

void ItemMenuAction::mouseReleaseEvent(QMouseEvent* event) {
  // When end() returns true, the release stops here. Passed on, it could count as a click, and one
  // hold would then trigger both the long press and the tap.
  if (longPress_.end()) {
    event->accept();
    return;
  }
  FeedbackButtonBase::mouseReleaseEvent(event);
}

// ---- Quick actions ----------------------------------------------------------------------------

ItemQuickActions::ItemQuickActions(std::vector<ItemMenuAction*> actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("vault-item-quick-actions"));
  // The bar becomes the parent of the actions and so owns them.
  for (ItemMenuAction* a : actions_) a->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Tests whether a label plus 16 of padding exceeds its equal share. Three actions at 280 leave
// (280 - 2) / 3, about 92.7 each: a label 76 wide needs 92 and fits, one of 80 needs 96 and stacks
// the whole bar. The small side-by-side font is measured whatever the current form, so the answer
// depends on the width and not on the state. An empty bar returns before the division.
bool ItemQuickActions::stacksAt(int width) const {
  const int n = static_cast<int>(actions_.size());
  if (n == 0) return false;
  const double share = static_cast<double>(width - (n - 1)) / n;
  const QFontMetricsF fm(sideLabelFont(this));
  return std::any_of(actions_.begin(), actions_.end(),
                     [&](const ItemMenuAction* a) { return fm.horizontalAdvance(a->text()) + 16 > share; });
}

// An action measures the form it is in, so each is switched to the form that this width calls for
// and then put back; asking for a height must not change what is shown.
int ItemQuickActions::heightForWidth(int width) const {
  const int n = static_cast<int>(actions_.size());
  if (n == 0) return 0;
  if (stacksAt(width)) {
    // Starts with the one-pixel gaps between the actions: three actions 50 high make 2 + 150 =
    // 152.
    int h = n - 1;
    for (const ItemMenuAction* a : actions_) {
      const bool was = a->isStacked();
      const_cast<ItemMenuAction*>(a)->setStacked(true);
      h += a->heightForWidth(width);
      const_cast<ItemMenuAction*>(a)->setStacked(was);
    }
    return h;
  }
  // Rounded down as in place(), so the labels wrap here as they will once laid out. The tallest
  // action sets the height of the bar.
  const int share = (width - (n - 1)) / n;
  int h = 0;
  for (const ItemMenuAction* a : actions_) {
    const bool was = a->isStacked();
    const_cast<ItemMenuAction*>(a)->setStacked(false);
    h = std::max(h, a->heightForWidth(share));
    const_cast<ItemMenuAction*>(a)->setStacked(was);
  }
  return h;
}

QSize ItemQuickActions::sizeHint() const {
  return QSize(ItemContextMenu::kCardWidth, heightForWidth(ItemContextMenu::kCardWidth));
}

void ItemQuickActions::resizeEvent(QResizeEvent*) { place(); }

void ItemQuickActions::place() {
  const int n = static_cast<int>(actions_.size());
  if (n == 0) return;
  stacked_ = stacksAt(width());
  // The form has to be set before the heights are asked for below, since heightForWidth() depends
  // on it.
  for (ItemMenuAction* a : actions_) a->setStacked(stacked_);
  if (stacked_) {
    int y = 0;
    for (ItemMenuAction* a : actions_) {
      const int h = a->heightForWidth(width());
      a->setGeometry(0, y, width(), h);
      y += h + 1;
    }
  } else {
    const int share = (width() - (n - 1)) / n;
    int x = 0;
    for (int i = 0; i < n; ++i) {
      // The last action takes what rounding leaves over. At 280 the three start at 0, 93 and 186,
      // with widths 92, 92 and 94.
      const int w = i == n - 1 ? width() - x : share;
      actions_[static_cast<std::size_t>(i)]->setGeometry(x, 0, w, height());
      x += w + 1;
    }
  }
  // A change of form changes the height needed for the same width, so the card's layout has to ask
  // again.
  updateGeometry();
  update();
}

void ItemQuickActions::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int n = static_cast<int>(actions_.size());
  for (int i = 0; i + 1 < n; ++i) {
    // The lines fall in the gaps left by place(). right() and bottom() name the last pixel inside
    // a QRect, so adding 1 gives the gap: an action at 0 and 92 wide has its line at 92.
    const QRect g = actions_[static_cast<std::size_t>(i)]->geometry();
    if (stacked_)
      p.fillRect(QRect(kDividerIndent, g.bottom() + 1, width() - kDividerIndent, 1), P::line());
    else
      p.fillRect(QRect(g.right() + 1, 0, 1, height()), P::line());
  }
}

// ---- The menu ------------------------------------------------------------------------------------

ItemContextMenu::ItemContextMenu(const VaultItem& item, const QString& displayName, QWidget* preview,
                                 ItemMenuCommands commands, QWidget* parent)
    : QWidget(parent), commands_(std::move(commands)), preview_(preview) {
  setObjectName(QStringLiteral("vault-item-context-menu"));
  setAttribute(Qt::WA_TranslucentBackground);
  const AppLocalizations& texts = AppLocalizations::current();

  // The menu takes ownership of the preview. The member is a QPointer, so it turns null if the
  // preview is deleted earlier.
  if (preview_) preview_->setParent(this);
  header_ = new KitText(displayName);
  header_->setObjectName(QStringLiteral("vault-item-menu-name"));
  header_->setTextFont(kitFont(this, 13, 500));
  header_->setColor(Qt::white);
  header_->setMaxLines(2);
  header_->setTextAlignment(Qt::AlignHCenter);
  header_->setAccessibleDescription(QStringLiteral("heading"));

  // Quick actions.
  std::vector<ItemMenuAction*> quick;
  // Without a share command the bar holds two actions instead of three, and action("share")
  // returns null.
  if (commands_.share) {
    auto* share = new ItemMenuAction(QStringLiteral("share"), glyphs::share(), texts.share(), false);
    connect(share, &QAbstractButton::clicked, this, [this] { run(commands_.share); });
    if (commands_.shareAt) {
      // The position is bound into a new command so that a hold also goes through run(), with the
      // same ownership check and the same closing as a tap.
      share->setLongPressAt([this](QPoint at) { run([this, at] { commands_.shareAt(at); }); });
    }
    quick.push_back(share);
  }
  auto* move = new ItemMenuAction(QStringLiteral("move"), glyphs::folder(), texts.move(), false);
  connect(move, &QAbstractButton::clicked, this, [this] { run(commands_.move); });
  quick.push_back(move);
  auto* remove = new ItemMenuAction(QStringLiteral("delete"), glyphs::trash(), texts.delete_(), true);
  connect(remove, &QAbstractButton::clicked, this, [this] { run(commands_.remove); });
  quick.push_back(remove);
  for (ItemMenuAction* a : quick) actions_[a->id()] = a;

  card_ = new MenuCard;
  auto* cardLayout = new QVBoxLayout(card_);
  cardLayout->setContentsMargins(0, 0, 0, 0);
  cardLayout->setSpacing(0);
  quick_ = new ItemQuickActions(quick, card_);
  cardLayout->addWidget(quick_);
  // The order of these calls is the order in rowIds(). A file with hideToggle set and no web
  // command gives =, copy, -, duplicate, -, rename, -, hide, properties; a folder lacks the
  // divider before rename. The quick actions are not listed.
  addDivider(true);
  addRow(QStringLiteral("copy"), glyphs::copy(), texts.copy(), commands_.copy);
  addDivider(false);
  addRow(QStringLiteral("duplicate"), glyphs::duplicate(), texts.duplicate(), commands_.duplicate);
  if (!item.isFolder) addDivider(false);
  addRow(QStringLiteral("rename"), glyphs::edit(), texts.rename(), commands_.rename);
  if (commands_.openAsWebPage) {
    addDivider(false);
    addRow(QStringLiteral("web"), glyphs::globe(), texts.htmlWebOpen(), commands_.openAsWebPage);
  }
  addDivider(false);
  if (commands_.hideToggle) {
    // Either mark makes the row offer to unhide; a mark without a value counts as not hidden.
    const bool hidden = item.hiddenMark.value_or(false) || item.hidden.value_or(false);
    addRow(QStringLiteral("hide"), hidden ? glyphs::eye() : glyphs::eyeOff(),
           hidden ? texts.unhideItems() : texts.hideItems(), commands_.hideToggle);
  }
  addRow(QStringLiteral("properties"), glyphs::info(), texts.properties(), commands_.properties);

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setAttribute(Qt::WA_TranslucentBackground);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  // The content follows the viewport's width, so the height that relayout() computes for that
  // width is the one that applies.
  scroll_->setWidgetResizable(true);
  auto* content = new ScrollContent;
  content->card = card_;
  auto* contentLayout = new QVBoxLayout(content);
  // The card's 280 plus 12 on each side gives the menu's full width of 304, and the margins leave
  // room for the shadow.
  contentLayout->setContentsMargins(12, 12, 12, 12);
  contentLayout->setSpacing(14);
  contentLayout->addWidget(header_);
  contentLayout->addWidget(card_, 0, Qt::AlignHCenter);
  scrollContent_ = content;
  scroll_->setWidget(content);
  // setWidget turns the background on; the panel beneath shows through.
  content->setAutoFillBackground(false);
}

// Rows are stacked at any width; only the quick actions switch form. The click handler keeps its
// own copy of the command, because the parameter ends with this call.
void ItemContextMenu::addRow(const QString& id, VaultGlyph icon, const QString& label, std::function<void()> command) {
  auto* row = new ItemMenuAction(id, std::move(icon), label, false);
  row->setStacked(true);
  connect(row, &QAbstractButton::clicked, this, [this, command] { run(command); });
  card_->layout()->addWidget(row);
  actions_[id] = row;
  rowIds_ << id;
}

void ItemContextMenu::addDivider(bool full) {
  card_->layout()->addWidget(new CardDivider(full));
  rowIds_ << (full ? QStringLiteral("=") : QStringLiteral("-"));
}

QStringList ItemContextMenu::rowIds() const { return rowIds_; }

// Covers quick actions and rows alike. An unknown id, or one whose command was not offered, gives
// null.
ItemMenuAction* ItemContextMenu::action(const QString& id) const {
  const auto it = actions_.find(id);
  return it == actions_.end() ? nullptr : it->second;
}

void ItemContextMenu::run(const std::function<void()>& command) {
  // A tap always closes the menu; the command runs only for a menu that
  // still belonged to its host.
  const bool owned = !commands_.owns || commands_.owns();
  // The command is copied because closing may destroy this menu, and `command` can refer to one of
  // its members, such as commands_.share. Ownership is read above for a similar reason: after the
  // close, the answer could differ. No member may be used once close() has been called.
  const std::function<void()> keep = command;
  if (commands_.close) commands_.close();
  if (owned && keep) keep();
}

void ItemContextMenu::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  relayout();
  // With reduced motion the menu appears at full opacity at once, with no effect installed.
  if (!engine::reduceMotion()) {
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(0);
    setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", this);
    fade->setDuration(180);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    // The effect is needed only for the fade; removing it deletes it and lets the menu paint
    // directly again.
    connect(fade, &QAbstractAnimation::finished, this, [this] { setGraphicsEffect(nullptr); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
  }
}

void ItemContextMenu::resizeEvent(QResizeEvent*) {
  relayout();
  // Observe the viewport: after a change, keep the focused row in view.
  const QSize now = size();
  if (lastViewport_ && *lastViewport_ != now && !checkScheduled_) {
    // Several resizes before the next frame share one check. The very first resize schedules none,
    // as there is no earlier size to compare with.
    checkScheduled_ = true;
    // The menu may be gone by the time the frame has run, so the callback holds a guarded pointer
    // and tests it first.
    QPointer<ItemContextMenu> self(this);
    engine::FrameScheduler::instance().addPostFrameCallback([self] {
      if (!self) return;
      self->checkScheduled_ = false;
      if (!self->commands_.owns || self->commands_.owns()) self->keepFocusVisible();
    });
    // Asks for a frame so that the callback does not have to wait for something else to cause one.
    engine::FrameScheduler::instance().requestFrame();
  }
  lastViewport_ = now;
}

void ItemContextMenu::keepFocusVisible() {
  QWidget* focus = QApplication::focusWidget();
  // Focus outside the card, or no focus at all, leaves the scroll position alone.
  if (focus && card_->isAncestorOf(focus)) scroll_->ensureWidgetVisible(focus, 0, 0);
}

void ItemContextMenu::relayout() {
  // At most 304 wide, at least 16 from every edge.
  const int width = std::max(0, std::min(kMenuWidth, this->width() - 32));
  const int height = std::max(0, this->height() - 32);
  const int left = (this->width() - width) / 2;
  const int top = 16;
  // The 480 is compared with the height after both 16 margins are taken off, so the widget itself
  // must be at least 512 high for the tall form.
  tall_ = height >= kTallMinHeight;
  // Preview and heading exclude each other. Visibility and spacing are set before any measuring
  // below, because a layout leaves hidden widgets out of its height.
  header_->setVisible(!tall_);
  if (preview_) preview_->setVisible(tall_);
  scrollContent_->layout()->setSpacing(tall_ ? 0 : 14);
  if (tall_) {
    // The card's slot: exactly as wide as the menu, at most H - 174 high,
    // centred in the height left under the preview's reserve.
    const int slotH =
        std::min(scrollContent_->layout()->totalHeightForWidth(width), std::max(0, height - kPreviewReserve));
    // With 700 available and content 400 high, the slot is min(400, 526) = 400 and y is (700 - 400
    // + 174) / 2 = 237, which leaves 63 below. The slot never exceeds height - 174, so y is at
    // least 174.
    const int y = (height - slotH + kPreviewReserve) / 2;
    scroll_->setGeometry(left, top + y, width, slotH);
    if (preview_) {
      const QSize hint = preview_->sizeHint().isValid() ? preview_->sizeHint() : QSize(width, 360);
      const int maxW = std::max(0, width - 24);
      // With y at 237 the preview may be 223 high. It ends 2 above the slot, so its top stays at
      // least 12 below the menu's upper margin; 360 caps it on high windows.
      const int maxH = std::clamp(y - 14, 0, 360);
      QSize size = hint.scaled(QSize(maxW, maxH), Qt::KeepAspectRatio);
      // scaled() also enlarges, so a preview that already fits gets its own size back: 200 x 100
      // would otherwise grow to 280 x 140 in a space of 280 x 223.
      if (hint.width() <= maxW && hint.height() <= maxH) size = hint;
      preview_->setGeometry(left + (width - size.width()) / 2, top + y - 2 - size.height(), size.width(),
                            size.height());
    }
  } else {
    const int contentH = scrollContent_->layout()->totalHeightForWidth(width);
    // Content higher than the space is capped and scrolls: 450 in 400 gives 400, placed right at
    // the top margin. Lower content is centred.
    const int h = std::min(contentH, height);
    scroll_->setGeometry(left, top + (height - h) / 2, width, h);
  }
}

}  // namespace orlimar
