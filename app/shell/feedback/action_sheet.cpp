/*
 * Builds, paints and drives the bottom action sheet. showVaultActionSheet() normalizes the
 * entries, puts the panel in a transparent page and presents that page as a dialog route. Rows
 * turn clicks, long presses and activation keys into activate() calls, while cancel keys and entry
 * shortcuts go through handleKey(). Every way out requires isCurrent(), sets closed_ and then pops
 * the route. An action's callback runs after the pop, and only if the source guard still agrees.
 * The rows share one entrance clock, which the panel owns and each row reads while painting.
 */
#include "shell/feedback/action_sheet.h"

#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/feedback_support.h"
#include "shell/kit/kit_scrollbar.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"
#include "shell/feedback/vault_source.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orlimar {

using namespace std::chrono_literals;

namespace {

// Row geometry used by both measuring and painting. textWidth() subtracts these values and
// paintEvent() places the tile and text with them, so a changed number moves both together.
constexpr int kRowPadH = 20;
constexpr int kRowPadV = 8;
constexpr int kTile = 40;
constexpr int kTileGap = 14;
constexpr double kSheetRadius = 24;
// The slide outlasts the fade, so the constructor adds only the slide time to the last row's delay
// when it works out the length of the whole entrance.
constexpr int kSheetFadeMs = 180;
constexpr int kSlideMs = 220;

bool isSheetActivationKey(const QKeyEvent& e) {
  return e.key() == Qt::Key_Return || e.key() == Qt::Key_Enter || e.key() == Qt::Key_Space;
}

// The transparent page around the panel: keeps it 12 from the window's edges.
class SheetPage : public QWidget {
 public:
  explicit SheetPage(VaultActionSheet* panel) : panel_(panel) {
    setObjectName(QStringLiteral("vault-action-sheet-page"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(VaultActionSheet::kEdge, VaultActionSheet::kEdge, VaultActionSheet::kEdge,
                               VaultActionSheet::kEdge);
    // Adding the panel to the layout also makes this page its parent, and updateMaxHeight() relies
    // on that to reach the page through parentWidget().
    layout->addWidget(panel);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setFocusProxy(panel);
  }
  QSize sizeHint() const override {
    const int w = VaultActionSheet::kMaxWidth + 2 * VaultActionSheet::kEdge;
    return QSize(w, heightForWidth(w));
  }
  bool hasHeightForWidth() const override { return true; }
  // Measures the panel at the width it can really get, then caps the result at the panel's maximum
  // height. For a page width of 1000 the inner width is min(976, 440) = 440, and for 344 it is
  // 320. The margins are added after the cap, so they never eat into the panel's share.
  int heightForWidth(int width) const override {
    const int inner = std::min(width - 2 * VaultActionSheet::kEdge, VaultActionSheet::kMaxWidth);
    return std::min(panel_->heightForWidth(inner), panel_->maximumHeight()) + 2 * VaultActionSheet::kEdge;
  }

 private:
  VaultActionSheet* panel_;
};

}  // namespace

// ---- Rows --------------------------------------------------------------------------------------

ActionSheetRow::ActionSheetRow(VaultActionSheet* sheet, int index, const VaultSheetAction& entry)
    : sheet_(sheet), index_(index), entry_(entry) {
  setObjectName(QStringLiteral("vault-sheet-row-%1").arg(index));
  setAttribute(Qt::WA_Hover);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // Headers and separators take no focus, so Tab moves between selectable rows only. A header
  // still gets an accessible name, a separator gets none.
  if (entry_.isSelectable()) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    applyMenuChoiceSemantics(this, entry_);
  } else {
    setFocusPolicy(Qt::NoFocus);
    if (entry_.isHeader) setAccessibleName(entry_.label);
  }
}

// Width left for the label and subtitle. The paddings, tile and gap take 40 + 40 + 14 = 94, so a
// 440 wide row without a shortcut leaves 346. A shortcut takes its own text width plus a gap of
// 10. The clamp keeps a very narrow row from passing a negative width to the text layout.
int ActionSheetRow::textWidth(int width) const {
  int used = 2 * kRowPadH + kTile + kTileGap;
  if (entry_.shortcut)
    used +=
        10 + static_cast<int>(std::ceil(QFontMetricsF(kitFont(this, 13)).horizontalAdvance(entry_.shortcut->label)));
  return std::max(0, width - used);
}

// Height of the wrapped label plus, if there is one, the subtitle and a gap of 2. paintEvent()
// lays out the same fonts at the same width and centres the block by this height, so changes to
// either must be made in both.
int ActionSheetRow::contentHeight(int width) const {
  KitTextLayout label(kitFont(this, 15));
  int h = static_cast<int>(std::ceil(label.layout(entry_.label, textWidth(width)).height()));
  if (!entry_.subtitle.isEmpty()) {
    KitTextLayout subtitle(kitFont(this, 12), 1.3);
    h += 2 + static_cast<int>(std::ceil(subtitle.layout(entry_.subtitle, textWidth(width)).height()));
  }
  return h;
}

// A separator is a fixed 9 high. A header wraps at 28 in from both sides and adds 14, of which 9
// lie above the text. Other rows are at least as tall as the tile: 40 + 2 * 8 = 56, and more once
// the text wraps beyond 40.
int ActionSheetRow::heightForWidth(int width) const {
  if (entry_.isSeparator) return 9;
  if (entry_.isHeader) {
    KitTextLayout label(kitFont(this, 12, 600));
    return static_cast<int>(std::ceil(label.layout(entry_.label, std::max(0, width - 56)).height())) + 14;
  }
  return std::max(kTile, contentHeight(width)) + 2 * kRowPadV;
}

QSize ActionSheetRow::sizeHint() const {
  return QSize(VaultActionSheet::kMaxWidth, heightForWidth(VaultActionSheet::kMaxWidth));
}

void ActionSheetRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The staggered entrance: a fade over 180 ms and a rise over 220 ms,
  // index × 26 ms after the first row.
  const double elapsed = sheet_->entranceElapsed() - index_ * VaultActionSheet::kStaggerMs;
  // Row 2 starts at 2 * 26 = 52 ms, so at 142 ms it has run 90 ms and its fade is 90 / 180 = 0.5.
  // Before its start the elapsed time is negative, which clamps to 0, and the row paints nothing.
  const double fade = std::clamp(elapsed / kSheetFadeMs, 0.0, 1.0);
  const double rise = engine::curves::easeOutCubic().transform(std::clamp(elapsed / kSlideMs, 0.0, 1.0));
  if (fade <= 0) return;
  p.setOpacity(fade);
  // The row starts 12% of its own height too low and settles at its place. Only the painting
  // moves; the widget's geometry and hit area stay fixed.
  p.translate(0, (1 - rise) * 0.12 * height());

  if (entry_.isSeparator) {
    p.fillRect(QRectF(kRowPadH, 4, width() - 2 * kRowPadH, 1), P::line());
    return;
  }
  if (entry_.isHeader) {
    QFont font = kitFont(this, 12, 600);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    KitTextLayout label(font);
    // Must wrap at the same width as in heightForWidth(), or a long header would need more lines
    // than the row has room for.
    label.layout(entry_.label, std::max(0, width() - 56));
    label.draw(p, QPointF(28, 9), P::mist());
    return;
  }
  // The ink of a tap, hover or keyboard focus.
  if (hovered_ || pressed_ || hasFocus()) {
    QColor ink = P::text();
    // Pressed wins over focused, and focused over hovered, so a row in several states shows only
    // the strongest ink.
    ink.setAlphaF(pressed_ ? 0.10f : (hasFocus() ? 0.08f : 0.05f));
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(8, 1, -8, -1), 14, 14);
    p.fillPath(path, ink);
  }
  const QColor tint = entry_.danger ? P::danger() : P::brass();
  QColor tile = entry_.danger ? P::danger() : P::accent();
  tile.setAlphaF(0.16f);
  const QRectF tileRect(kRowPadH, (height() - kTile) / 2.0, kTile, kTile);
  QPainterPath tilePath;
  tilePath.addRoundedRect(tileRect, 12, 12);
  p.fillPath(tilePath, tile);
  entry_.icon.paint(p, QRectF(tileRect.center() - QPointF(10, 10), QSizeF(20, 20)), tint);

  const double x = kRowPadH + kTile + kTileGap;
  const int w = textWidth(width());
  const double top = (height() - contentHeight(width())) / 2.0;
  KitTextLayout label(kitFont(this, 15));
  const QSizeF labelSize = label.layout(entry_.label, w);
  label.draw(p, QPointF(x, top), entry_.danger ? P::danger() : P::text());
  if (!entry_.subtitle.isEmpty()) {
    KitTextLayout subtitle(kitFont(this, 12), 1.3);
    subtitle.layout(entry_.subtitle, w);
    subtitle.draw(p, QPointF(x, top + labelSize.height() + 2), P::mist());
  }
  if (entry_.shortcut) {
    p.setFont(kitFont(this, 13));
    p.setPen(P::mist());
    // Drawn against the right padding, in the strip that textWidth() kept free of the label.
    p.drawText(QRect(0, 0, width() - kRowPadH, height()), Qt::AlignRight | Qt::AlignVCenter, entry_.shortcut->label);
  }
}

void ActionSheetRow::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QWidget::enterEvent(event);
}

void ActionSheetRow::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(event);
}

void ActionSheetRow::mousePressEvent(QMouseEvent* event) {
  // Accepted before the check below, so a press on a header or separator stops here instead of
  // travelling on to the parent widgets.
  event->accept();
  if (!entry_.isSelectable()) return;
  pressed_ = true;
  longPress_.begin(event->globalPosition().toPoint());
  update();
  // Only the left button on an entry with a secondary action can turn into a long press. Other
  // presses wait for the release to decide.
  if (event->button() == Qt::LeftButton && entry_.onSecondary) {
    longPress_.arm([this] { return pressed_; },
                   [this] {
                     // Cleared before activating, so the release that follows finds no press and
                     // cannot run the entry a second time.
                     pressed_ = false;
                     sheet_->activate(index_, true);
                   });
  }
}

void ActionSheetRow::mouseMoveEvent(QMouseEvent* event) {
  if (pressed_) longPress_.move(event->globalPosition().toPoint());
}

void ActionSheetRow::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  // Read before it is cleared. The release counts only if this row saw the press, no long press
  // took it over and the pointer is still inside the row, so dragging off a row cancels the click.
  const bool wasPressed = pressed_;
  pressed_ = false;
  const bool longPressed = longPress_.end();
  update();
  if (!wasPressed || longPressed || !rect().contains(event->position().toPoint())) return;
  // The result is optional: empty means this button runs nothing, otherwise the value picks the
  // secondary or the primary action.
  if (const auto secondary = engine::releaseRunsSecondary(event->button(), bool(entry_.onSecondary)))
    sheet_->activate(index_, *secondary);
}

// The panel's event filter sees key presses before this handler, so cancel keys and entry
// shortcuts win over row activation. The key code goes along to activate(), which uses it to deal
// with a key that is still held down.
void ActionSheetRow::keyPressEvent(QKeyEvent* event) {
  if (entry_.isSelectable() && isSheetActivationKey(*event)) {
    event->accept();
    // A held key activates the row once.
    if (!event->isAutoRepeat()) sheet_->activate(index_, false, event->key());
    return;
  }
  event->ignore();
}

// The release of an activation key is consumed here too, so parent widgets do not receive half of
// a key stroke.
void ActionSheetRow::keyReleaseEvent(QKeyEvent* event) {
  if (isSheetActivationKey(*event)) {
    event->accept();
    return;
  }
  event->ignore();
}

// ---- The sheet ----------------------------------------------------------------------------------

VaultActionSheet::VaultActionSheet(std::vector<VaultSheetAction> entries, ActionSheetText text,
                                   std::function<bool()> sourceGuard, QWidget* parent)
    : QWidget(parent), entries_(std::move(entries)), sourceGuard_(std::move(sourceGuard)) {
  setObjectName(QStringLiteral("vault-action-sheet"));
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::StrongFocus);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);

  auto* layout = new QVBoxLayout(this);
  // The side margins of 1 leave room for the painted border, and the top margin of 10 ends where
  // the grab handle begins. heightForWidth() repeats these numbers as width - 2 and 10 + 4.
  layout->setContentsMargins(1, 10, 1, 0);
  layout->setSpacing(0);

  // The grab handle is painted; the header row holds the title and the close button.
  header_ = new QWidget(this);
  auto* headerLayout = new QHBoxLayout(header_);
  headerLayout->setContentsMargins(20, 8, 8, 2);
  headerLayout->setSpacing(8);
  if (!text.title.isEmpty()) {
    auto* title = new KitText(text.title, header_);
    title->setObjectName(QStringLiteral("vault-action-sheet-title"));
    title->setTextFont(kitFont(this, 13, 600));
    title->setColor(P::mist());
    title->setMaxLines(2);
    title->setAccessibleDescription(QStringLiteral("heading"));
    headerLayout->addWidget(title, 1, Qt::AlignVCenter);
  } else {
    // Without a title the stretch takes its place and keeps the close button at the right edge.
    headerLayout->addStretch(1);
  }
  auto* close = makeFeedbackCloseButton(P::text(), header_);
  close->setObjectName(QStringLiteral("vault-action-sheet-close"));
  // The explicit this-> is needed because the local variable close hides the member function of
  // the same name.
  connect(close, &QAbstractButton::clicked, this, [this] { this->close(); });
  headerLayout->addWidget(close, 0, Qt::AlignVCenter);
  layout->addSpacing(4);  // under the grab handle
  layout->addWidget(header_);

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The content follows the viewport's width, so rows wrap again on a resize. This fits the
  // horizontal scroll bar being switched off.
  scroll_->setWidgetResizable(true);
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setAttribute(Qt::WA_TranslucentBackground);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  applyKitScrollBarStyle(scroll_->verticalScrollBar());
  auto* content = new QWidget;
  auto* rows = new QVBoxLayout(content);
  rows->setContentsMargins(0, 0, 0, 6);
  rows->setSpacing(0);
  if (!text.message.isEmpty()) {
    auto* message = new KitText(text.message, content);
    message->setObjectName(QStringLiteral("vault-action-sheet-message"));
    message->setTextFont(kitFont(this, 12));
    message->setLineHeight(1.4);
    message->setColor(P::mist());
    auto* box = new QWidget(content);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(20, 0, 20, 8);
    boxLayout->addWidget(message);
    rows->addWidget(box);
  }
  for (int i = 0; i < static_cast<int>(entries_.size()); ++i) {
    // The index is the same in entries_, rows_ and the shortcut callbacks. Rows must therefore be
    // created for every entry, in order, separators and headers included.
    auto* row = new ActionSheetRow(this, i, entries_[static_cast<std::size_t>(i)]);
    // Keys pressed on a focused row go to that row, not to the panel; the filter lets handleKey()
    // see them first.
    row->installEventFilter(this);
    rows->addWidget(row);
    rows_.push_back(row);
  }
  scroll_->setWidget(content);
  // setWidget turns the background on; the panel beneath shows through.
  content->setAutoFillBackground(false);
  layout->addWidget(scroll_, 1);

  // Shortcuts report the entry's index and go through runShortcut(), so they also work while
  // another row has the focus.
  shortcuts_ = actionShortcuts(entries_, [this](int index) { runShortcut(index); });

  // The rows' entrance, unless motion is reduced.
  const double total = std::max<double>(0, (static_cast<double>(rows_.size()) - 1) * kStaggerMs + kSlideMs);
  if (engine::reduceMotion()) {
    // Starting at the end value lets every row paint at full opacity and in its final place at
    // once. With five rows the end is 4 * 26 + 220 = 324 ms, at which the last row has had its
    // whole 220 ms.
    entranceElapsed_ = total;
  } else {
    // The animation runs linearly from 0 to its own duration, so its value is simply the elapsed
    // milliseconds. Each row applies its delay and easing itself, and all rows are repainted on
    // each tick.
    entrance_ = new QVariantAnimation(this);
    entrance_->setStartValue(0.0);
    entrance_->setEndValue(total);
    entrance_->setDuration(static_cast<int>(total));
    connect(entrance_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      entranceElapsed_ = v.toDouble();
      for (ActionSheetRow* row : rows_) row->update();
    });
  }
  themeSub_ = P::listen([this] { update(); });
  setFocus();  // the sheet's escape scope takes focus when it opens
}

VaultActionSheet::~VaultActionSheet() = default;

ActionSheetRow* VaultActionSheet::row(int index) const {
  return index >= 0 && index < static_cast<int>(rows_.size()) ? rows_[static_cast<std::size_t>(index)] : nullptr;
}

QSize VaultActionSheet::sizeHint() const { return QSize(kMaxWidth, heightForWidth(kMaxWidth)); }

// Natural height without the window cap: top margin, space for the handle, header, then the rows
// measured at the width inside the side margins. updateMaxHeight() limits it, and the scroll area
// takes up the difference.
int VaultActionSheet::heightForWidth(int width) const {
  int h = 10 + 4 + header_->sizeHint().height();
  h += scroll_->widget()->layout()->totalHeightForWidth(width - 2);
  return h;
}

void VaultActionSheet::showEvent(QShowEvent* event) {
  QWidget* window = this->window();
  // The window is known only once the sheet is shown, and it may differ on a later show. The
  // filter moves along with it, so resizes of a former window no longer reach this sheet.
  if (window != window_.data()) {
    if (window_) window_->removeEventFilter(this);
    window_ = window;
    if (window) window->installEventFilter(this);
  }
  updateMaxHeight();
  // Starts the entrance on the first show only. After it has run the elapsed value is above 0, so
  // hiding and showing the sheet again does not replay it.
  if (entrance_ && entrance_->state() == QAbstractAnimation::Stopped && entranceElapsed_ == 0) entrance_->start();
  QWidget::showEvent(event);
}

void VaultActionSheet::updateMaxHeight() {
  if (!window_) return;
  // At most 82% of the window's height: a window 1000 high allows 820, and longer lists scroll.
  setMaximumHeight(static_cast<int>(std::floor(window_->height() * 0.82)));
  // The page's height depends on this maximum, so its layout has to ask for the size again.
  if (parentWidget()) parentWidget()->updateGeometry();
}

// A panel that sits in no route is never current, so close(), activate() and runShortcut() do
// nothing there.
bool VaultActionSheet::isCurrent() const {
  engine::Route* route = engine::Route::of(this);
  return !closed_ && route && route->isCurrent();
}

void VaultActionSheet::close() {
  if (!isCurrent()) return;
  // Set before the pop, so a second request arriving during or after it fails isCurrent() and
  // cannot pop another route.
  closed_ = true;
  engine::Route::of(this)->navigator()->pop();
}

void VaultActionSheet::activate(int index, bool secondary, int key) {
  if (!isCurrent()) return;
  ActionSheetRow* target = row(index);
  if (!target) return;
  // A copy, because the callback is called after the pop and must not depend on the row still
  // holding its entry.
  const VaultSheetAction entry = target->entry();
  const auto& callback = secondary ? entry.onSecondary : entry.onTap;
  if (!callback) return;  // nothing to run: the sheet stays open
  // Pointer activations leave the key at 0 and skip this.
  if (key != 0) swallowHeldKey(key);
  closed_ = true;
  // The pop comes before the callback. If the callback opened a route first, the pop would hit
  // that new route instead of the sheet. The source guard is asked at the last moment, since the
  // caller's state may have changed while the sheet was open.
  engine::Route::of(this)->navigator()->pop();
  if (!sourceGuard_ || sourceGuard_()) callback();
}

// The index must be valid for entries_, as there is no range check here. Unlike activate(), this
// path knows only the primary action.
void VaultActionSheet::runShortcut(int index) {
  if (!isCurrent()) return;
  const VaultSheetAction entry = entries_[static_cast<std::size_t>(index)];
  closed_ = true;
  engine::Route::of(this)->navigator()->pop();
  if ((!sourceGuard_ || sourceGuard_()) && entry.onTap) entry.onTap();
}

// Returns true when the key is used up. Cancel keys are tested before shortcuts, so an entry
// cannot take over the key that closes the sheet.
bool VaultActionSheet::handleKey(QKeyEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  if (closed_) return true;  // a closed sheet swallows every key
  if (engine::isCancelKey(*event)) {
    if (!event->isAutoRepeat() && vaultSourceIsCurrent(this)) {
      swallowHeldKey(event->key());
      close();
    }
    return true;  // a held key cancels one level only
  }
  return handleActionShortcuts(*event, shortcuts_);
}

bool VaultActionSheet::eventFilter(QObject* watched, QEvent* event) {
  // A resize only updates the height limit and is then passed on, so the window still handles it.
  if (watched == window_.data() && event->type() == QEvent::Resize) updateMaxHeight();
  if (event->type() == QEvent::KeyPress && handleKey(static_cast<QKeyEvent*>(event))) {
    event->accept();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

bool VaultActionSheet::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Accepting a ShortcutOverride makes Qt deliver the key as an ordinary key press instead of
    // triggering an application shortcut. The sheet claims just the keys it will handle, and every
    // key once it has closed.
    if (closed_ || engine::isCancelKey(*key) || matchesActionShortcut(*key, shortcuts_)) {
      key->accept();
      return true;
    }
  }
  return QWidget::event(event);
}

void VaultActionSheet::keyPressEvent(QKeyEvent* event) {
  if (handleKey(event)) {
    event->accept();
    return;
  }
  event->ignore();
}

void VaultActionSheet::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // The inset of half a pixel centres the 1 wide border on whole pixels and keeps it inside the
  // widget.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kSheetRadius, kSheetRadius);
  // The floating shadow, inside the page's margin.
  p.fillPath(shape, P::dialogSurface());
  p.setPen(QPen(P::line(), 1));
  p.drawPath(shape);
  // The grab handle.
  QPainterPath handle;
  handle.addRoundedRect(QRectF((width() - 40) / 2.0, 10, 40, 4), 2, 2);
  p.fillPath(handle, P::line());
}

// ---- Opening ----------------------------------------------------------------------------------------

engine::Future<void> showVaultActionSheet(QWidget* context, const std::vector<VaultSheetAction>& entries,
                                          ActionSheetText text) {
  if (!canShowActionMenu(context)) return engine::makeReadyFuture();
  std::vector<VaultSheetAction> normalized = normalizeActionGroups(entries);
  // Checked again after normalizing, since a list that is not empty can still leave nothing to
  // show. Callers then get a future that is already complete.
  if (normalized.empty()) return engine::makeReadyFuture();
  auto access = captureSourceAccess(context);
  auto guard = actionMenuSourceGuard(context, access);
  // The lambda captures by reference and moves the entries and text out, so it must run at most
  // once and before this function returns.
  return withHiddenMenuAccess(context, access, guard, [&](const RouteCallback& onRoute) -> engine::Future<void> {
    auto* panel = new VaultActionSheet(std::move(normalized), std::move(text), guard);
    auto* page = new SheetPage(panel);
    VaultDialogPresentation presentation;
    presentation.barrierDismissible = true;
    presentation.fromBottom = true;
    presentation.onRoute = onRoute;
    return presentVaultDialog(context, page, presentation).then(nullptr, [] {});
  });
}

}  // namespace orlimar
