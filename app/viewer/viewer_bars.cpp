/*
 * Builds and runs the bars over the viewer's pages: top bar, portrait toolbar, step arrows and the
 * retry cards of failed pages. refresh() is the centre: it compares the current Shape with the one
 * last built, rebuilds the widgets if they differ, then sets button states, positions and opacity
 * in that order. Paints and resizes of the viewer widget lead to it through the event filter, as
 * does the changed signal of the actions. Presses go out to the host or to ViewerActions through
 * guarded pointers. The state is read afresh from the host each time, while the fade and the
 * measured header height are kept here.
 */
#include "viewer/viewer_bars.h"

#include "engine/ui/motion.h"
#include "gallery/gallery_filters.h"
#include "l10n/texts.h"
#include "settings/settings.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/feedback/coach_hints.h"
#include "shell/feedback/menu_actions.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "vault/media_kinds.h"
#include "viewer/viewer_actions.h"
#include "viewer/viewer_badges.h"
#include "viewer/viewer_glyphs.h"
#include "viewer/viewer_items.h"
#include "viewer/viewer_pages.h"
#include "viewer/viewer_time_texts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFocusEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimeZone>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orlimar {

namespace {

bool darkChrome() { return P::brightness() == Brightness::dark; }

// Scales the alpha the colour already has instead of replacing it, so a translucent ink stays in
// proportion.
QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(float(color.alphaF() * alpha));
  return color;
}

// The translucent stadium behind pills: the chrome's fill and outline.
void paintStadium(QPainter& p, const QRect& rect) {
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel in on each side, so that the 1 px outline is centred inside the widget and is not
  // clipped at its edge.
  const QRectF box = QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setBrush(viewerChromeFill());
  p.setPen(QPen(viewerChromeStroke(), 1));
  p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
}

// The three looks of a chrome button: a circle with its own fill (back and
// more in portrait), the same for actions (share and delete), and a bare
// button inside a pill.
enum Kind { kCircle = 0, kTool = 1, kPill = 2 };

// The painted face inside a VaultActionButton. It holds no press logic: the wrapper has the
// action, and ViewerBars::update() passes down the look. The one callback it keeps is onSecondary,
// for the context menu event.
class ChromeControl final : public QAbstractButton {
 public:
  ChromeControl(Kind kind, VaultGlyph glyph, int iconSize, QWidget* parent)
      : QAbstractButton(parent), kind_(kind), glyph_(std::move(glyph)), iconSize_(iconSize) {
    // Reached by Tab; a click leaves the keyboard with the page, whose keys page and zoom.
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(ViewerBars::kButtonSize, ViewerBars::kButtonSize);
    setCursor(Qt::PointingHandCursor);
  }

  // An unchanged look returns early, so the frequent refreshes cause no repaint. The spinner is
  // made the first time the button turns busy and is afterwards shown and hidden.
  void setLook(bool hasAction, bool busy, bool active) {
    if (hasAction_ == hasAction && busy_ == busy && active_ == active) return;
    hasAction_ = hasAction;
    busy_ = busy;
    active_ = active;
    if (busy && !spinner_) {
      spinner_ = new CircularSpinner(18, 2, this);
      spinner_->setAccessibleName(QString());
      // The spinner covers the middle of the button, so it lets the mouse through to the button
      // beneath.
      spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
      spinner_->setGeometry((width() - 18) / 2, (height() - 18) / 2, 18, 18);
    }
    if (spinner_) {
      spinner_->setColor(viewerChromeInk());
      spinner_->setVisible(busy);
    }
    update();
  }
  void setGlyph(VaultGlyph glyph) {
    if (glyph == glyph_) return;
    glyph_ = std::move(glyph);
    update();
  }
  std::function<void()> onSecondary;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (kind_ != kPill) {
      p.setBrush(viewerChromeFill());
      p.setPen(QPen(viewerChromeStroke(), 1));
      p.drawEllipse(box);
    }
    if (hasFocus()) {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(P::brass(), 2));
      p.drawEllipse(box.adjusted(1.5, 1.5, -1.5, -1.5));
    }
    // The spinner child stands in for the glyph while busy; the circle and the focus ring are
    // already painted by now.
    if (busy_) return;
    QColor ink = viewerChromeInk();
    if (!hasAction_)
      ink = withAlpha(ink, 0.38);
    else if (active_)
      ink = P::brass();
    const double s = iconSize_;
    glyph_.paint(p, QRectF((width() - s) / 2, (height() - s) / 2, s, s), ink);
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    if (onSecondary && hasAction_ && !busy_) onSecondary();
    // Accepted even when nothing runs, so that a right click on a button does not travel on to the
    // widgets under it.
    event->accept();
  }
  void focusInEvent(QFocusEvent* event) override {
    QAbstractButton::focusInEvent(event);
    update();
  }
  void focusOutEvent(QFocusEvent* event) override {
    QAbstractButton::focusOutEvent(event);
    update();
  }

 private:
  Kind kind_;
  VaultGlyph glyph_;
  int iconSize_;
  bool hasAction_ = false;
  bool busy_ = false;
  bool active_ = false;
  QPointer<CircularSpinner> spinner_;
};

// A stadium of the chrome's fill and outline holding its children in a row.
class ToolPill final : public QWidget {
 public:
  explicit ToolPill(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Fixed in both directions, the pill keeps the size of its row of buttons and leaves spare
    // width to the stretches beside it.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintStadium(p, rect());
  }
};

// The day and time of the item (or its name when it has no time).
class DateTimePill final : public QWidget {
 public:
  explicit DateTimePill(QWidget* parent) : QWidget(parent) {
    setFixedHeight(ViewerBars::kButtonSize);
    setMaximumWidth(ViewerBars::kPillMaxWidth);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // An empty clock means one centred line with the day text alone, which is how an item without a
  // time shows its name. Equal texts return early; otherwise updateGeometry() lets the row give
  // the pill its new width.
  void setTexts(QString day, QString clock) {
    if (day == day_ && clock == clock_) return;
    day_ = std::move(day);
    clock_ = std::move(clock);
    setAccessibleName(clock_.isEmpty() ? day_ : day_ + QLatin1Char(' ') + clock_);
    updateGeometry();
    update();
  }
  const QString& dayText() const { return day_; }
  const QString& clockText() const { return clock_; }
  QSize sizeHint() const override {
    const int w =
        std::max(QFontMetrics(dayFont()).horizontalAdvance(day_), QFontMetrics(clockFont()).horizontalAdvance(clock_));
    // The 32 covers the 14 px that paintEvent() keeps free on each side, with 4 to spare: a text
    // 100 wide asks for 132 and gets 104 to draw in. Longer texts stop at the maximum, and the day
    // text is elided.
    return {std::min(ViewerBars::kPillMaxWidth, w + 32), ViewerBars::kButtonSize};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintStadium(p, rect());
    const QRect inner = rect().adjusted(14, 0, -14, 0);
    p.setPen(viewerChromeInk());
    if (clock_.isEmpty()) {
      QFont font = p.font();
      font.setPixelSize(14);
      p.setFont(font);
      p.drawText(inner, Qt::AlignCenter, QFontMetrics(font).elidedText(day_, Qt::ElideRight, inner.width()));
      return;
    }
    p.setFont(dayFont());
    p.drawText(QRect(inner.left(), 5, inner.width(), 19), Qt::AlignCenter,
               QFontMetrics(dayFont()).elidedText(day_, Qt::ElideRight, inner.width()));
    p.setFont(clockFont());
    p.setPen(withAlpha(viewerChromeInk(), 0.72));
    p.drawText(QRect(inner.left(), 23, inner.width(), 15), Qt::AlignCenter, clock_);
  }

 private:
  static QFont dayFont() {
    QFont font;
    font.setPixelSize(13);
    font.setWeight(QFont::DemiBold);
    return font;
  }
  static QFont clockFont() {
    QFont font(QStringLiteral("GeistMono"));
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(11);
    return font;
  }
  QString day_;
  QString clock_;
};

// The opaque band under the portrait toolbar: it swallows clicks between
// its buttons so they do not toggle the chrome.
class ToolbarBand final : public QWidget {
 public:
  explicit ToolbarBand(QWidget* parent) : QWidget(parent) { setAutoFillBackground(false); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), darkChrome() ? QColor(0x0B, 0x0D, 0x12) : QColor(0xF3, 0xF4, 0xF7));
  }
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
  void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
  void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }
};

// A row centred and at most the chrome's width.
QWidget* chromeRow(QWidget* parent, QHBoxLayout*& row) {
  // The new box is returned and its layout comes back through row, so a caller can fill the row
  // and still change the box's limits or margins.
  auto* box = new QWidget(parent);
  box->setMaximumWidth(ViewerBars::kChromeWidth);
  row = new QHBoxLayout(box);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(8);
  return box;
}

// Puts a row of limited width in the middle of a wider one.
void addCentred(QHBoxLayout* outer, QWidget* row) {
  outer->addStretch(1);
  // With 1000 against 1 and 1 the row takes nearly all the width until it meets its maximum. What
  // is left then goes equally to both sides, which centres it.
  outer->addWidget(row, 1000);
  outer->addStretch(1);
}

// Takes the place of a missing button at the same size, so that the stretches beside it keep the
// middle of the row centred.
QWidget* blank(QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setFixedSize(ViewerBars::kButtonSize, ViewerBars::kButtonSize);
  box->setAttribute(Qt::WA_TransparentForMouseEvents);
  return box;
}

SettingsController* settingsOf(const QWidget* widget) {
  try {
    return &SettingsScope::of(widget);
  } catch (const std::logic_error&) {
    // A widget outside any settings scope is a normal case here: callers check for null and use
    // defaults or skip the hints.
    return nullptr;
  }
}

}  // namespace

QColor viewerChromeInk() { return darkChrome() ? QColor(0xF3, 0xF4, 0xF7) : QColor(0x16, 0x19, 0x20); }
QColor viewerChromeStroke() { return darkChrome() ? QColor(255, 255, 255, 36) : QColor(0, 0, 0, 26); }
QColor viewerChromeFill() { return darkChrome() ? QColor(20, 22, 28, 170) : QColor(255, 255, 255, 200); }

double viewerBackgroundOpacity(double dragDy, double pinchScale) {
  const double p = pinchScale >= 1 ? 1.0 : (pinchScale - 0.3) / 0.7;
  return std::clamp(std::min(p, 1.0 - std::abs(dragDy) / 400.0), 0.0, 1.0);
}

double viewerFeedbackBottomInset(bool chromeVisible, bool landscape, double safeBottom, bool currentIsImage,
                                 double infoPosition) {
  if (!chromeVisible) return 0;
  // In portrait an image with the info panel closed gives 60 + 68 = 128 plus the safe inset; in
  // landscape 68 plus the inset. Once the panel is more than 0.02 open the 68 falls away.
  return (landscape ? 0.0 : 60.0) + safeBottom + (currentIsImage && infoPosition <= 0.02 ? 68.0 : 0.0);
}

// A square window counts as portrait and so gets the toolbar.
bool viewerIsLandscape(QSize size) { return size.width() > size.height(); }

// The viewer widget is the QObject parent, so the bars go when it goes. The fade is set to its end
// value before valueChanged is connected, so the first refresh() finds nothing to animate.
ViewerBars::ViewerBars(ViewerBarsHost& host, ViewerActions& actions)
    : QObject(&host.barsWidget()), host_(host), widget_(host.barsWidget()), actions_(actions) {
  const bool visible = host_.barsState().chromeVisible;
  fade_.setValue(visible ? 1.0 : 0.0);
  live_ = visible;
  connect(&fade_, &engine::AnimationController::valueChanged, this, [this](double) { applyChrome(); });
  connect(&actions_, &ViewerActions::changed, this, &ViewerBars::refresh);
  widget_.installEventFilter(this);
  refresh();
}

ViewerBars::~ViewerBars() = default;

// Whether a toggle is set is part of the Shape, so the refresh adds or drops the info button. The
// position is asked for again at each use, not stored.
void ViewerBars::setInfoPanel(std::function<void()> toggle, std::function<double()> position) {
  toggleInfo_ = std::move(toggle);
  infoPosition_ = std::move(position);
  refresh();
}

bool ViewerBars::landscape() const { return viewerIsLandscape(widget_.size()); }

double ViewerBars::feedbackBottomInset() const {
  const ViewerBarsState state = host_.barsState();
  return viewerFeedbackBottomInset(state.chromeVisible, landscape(), 0, state.item && isImageFileName(state.item->name),
                                   infoPosition_ ? infoPosition_() : 0.0);
}

VaultActionButton* ViewerBars::button(ViewerToolbarAction action) const { return buttons_.value(int(action)).data(); }

QWidget* ViewerBars::shareAnchor() const { return shareAnchor_.data(); }
QWidget* ViewerBars::slideshowAnchor() const { return slideAnchor_.data(); }

// Watches the viewer widget and each decorated page. Work is put off with zero timers, because
// showing, moving or creating children in the middle of a paint would disturb it; a resize of the
// viewer widget is handled at once.
bool ViewerBars::eventFilter(QObject* watched, QEvent* event) {
  if (auto* page = qobject_cast<ViewerImagePage*>(watched);
      page && (event->type() == QEvent::Paint || event->type() == QEvent::Resize)) {
    // The page may be deleted before the timer fires, so the lambda holds a QPointer; having this
    // as context drops the call if the bars go first.
    QTimer::singleShot(0, this, [this, page = QPointer<ViewerImagePage>(page)] {
      if (page) syncRetry(page);
    });
  }
  if (watched == &widget_) {
    if (event->type() == QEvent::Resize)
      refresh();
    else if (event->type() == QEvent::Paint)
      scheduleRefresh();
  }
  // The base filter returns false, so the watched widget still gets its paint and resize events.
  return QObject::eventFilter(watched, event);
}

// Joins many paints into one refresh. The flag is cleared before refresh() runs, so a paint that
// comes out of it can queue the next one.
void ViewerBars::scheduleRefresh() {
  if (refreshQueued_) return;
  refreshQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    refreshQueued_ = false;
    refresh();
  });
}

// Gathers what decides which widgets exist. States that merely change how a button looks, such as
// busy, active or zoomed, stay out, since a difference here can cost a full rebuild; update() and
// layout() deal with those.
ViewerBars::Shape ViewerBars::currentShape() const {
  Shape s;
  const ViewerBarsState state = host_.barsState();
  s.landscape = landscape();
  s.hasItem = state.item.has_value();
  // The slideshow can run while there is no current item, and then a lone pause button must remain
  // to stop it.
  s.pauseOnly = !state.item && state.slideshowRunning;
  s.hasMore = actions_.hasMoreMenu(state.item);
  s.slideshow = state.count > 1;
  s.remove = actions_.canDelete();
  s.share = actions_.canShare();
  s.info = bool(toggleInfo_);
  s.generation = remountGen_;
  return s;
}

void ViewerBars::refresh() {
  // The steps below touch widgets and the fade, which can send events and signals back here; a
  // nested call returns at once instead of rebuilding halfway through.
  if (refreshing_) return;
  refreshing_ = true;
  const Shape shape = currentShape();
  if (!shape_ || !(*shape_ == shape)) rebuild(shape);
  update();
  layout();
  applyChrome();
  // Cleared before the header is measured, so that a listener to headerHeightChanged can ask for a
  // refresh and get one. The retry cards come last, because they use the height just measured.
  refreshing_ = false;
  measureHeader();
  // keys() is a copy, so changes to the map during the loop do not disturb it.
  for (ViewerImagePage* page : retryCards_.keys()) syncRetry(page);
}

// Wraps a long press so that the buttons can be built anew after its menu. The remount step is
// handed over before the long press runs; when called, it raises the generation, which enters the
// Shape and the object names of new buttons.
std::function<void()> ViewerBars::remountAfter(std::function<void()> onLongPress) {
  return [self = QPointer<ViewerBars>(this), onLongPress = std::move(onLongPress)] {
    bumpGesturesAfterRouteMenu([self] {
      if (!self) return;
      ++self->remountGen_;
      self->refresh();
    });
    onLongPress();
  };
}

// Builds a button and records it under its action. The press is also kept in pressActions_,
// because update() takes the action off a disabled button and needs it to put it back. Without a
// press, the button starts with an empty action and the secondary is ignored.
VaultActionButton* ViewerBars::makeButton(ViewerToolbarAction action, int kind, VaultGlyph glyph, const QString& label,
                                          std::function<void()> press, std::function<void()> secondary, int size) {
  auto* button = new VaultActionButton(label, [kind, glyph, size](VaultActionButton* wrapper) {
    return new ChromeControl(Kind(kind), glyph, size, wrapper);
  });
  button->setTooltip(label);
  button->setFixedSize(kButtonSize, kButtonSize);
  const QString prefix = kind == kPill ? QStringLiteral("pillBtn_") : QStringLiteral("toolBtn_");
  button->setObjectName(prefix + label + QLatin1Char('#') + QString::number(remountGen_));
  if (press)
    pressActions_.insert(int(action), [press] {
      // The wrapper expects a future, so a plain press reports itself done at once.
      press();
      return engine::makeReadyFuture();
    });
  button->setAction(pressActions_.value(int(action)));
  if (press && secondary) {
    button->setLongPressAction(remountAfter(secondary));
    // The factory above makes a ChromeControl, which is what allows this cast and those in
    // update(); another control type there would break them. A right click runs the secondary
    // directly, a long press goes through remountAfter().
    static_cast<ChromeControl*>(button->control())->onSecondary = secondary;
  }
  buttons_.insert(int(action), button);
  return button;
}

QWidget* ViewerBars::pill(QWidget* parent, std::initializer_list<QWidget*> children) {
  // Null children are skipped, so callers can pass the result of a button builder that had nothing
  // to build.
  auto* box = new ToolPill(parent);
  for (QWidget* child : children)
    if (child) box->layout()->addWidget(child);
  return box;
}

QWidget* ViewerBars::infoButton() {
  if (!toggleInfo_) return nullptr;
  return makeButton(
      ViewerToolbarAction::properties, kPill, glyphs::info(), texts().properties(),
      [this] {
        // Tested again at press time: setInfoPanel() may have replaced the toggle since the button
        // was made.
        if (host_.barsInteractive() && toggleInfo_) toggleInfo_();
      },
      {}, 26);
}

// With pauseOnly there is no item to work on: the button gets no sleep timer menu and is not
// recorded as the anchor for that menu or its hint.
QWidget* ViewerBars::slideshowButton(bool pauseOnly) {
  const QPointer<ViewerActions> actions(&actions_);
  const QPointer<ViewerBars> self(this);
  std::function<void()> secondary;
  if (!pauseOnly)
    secondary = [actions, self] {
      if (actions && self) actions->pickSleepTimer(self->slideshowAnchor());
    };
  VaultActionButton* button = makeButton(
      ViewerToolbarAction::slideshow, kPill, viewerGlyphs::slideshowPlay(), texts().autoPlay(),
      [actions, pauseOnly] {
        if (actions) actions->toggleSlideshow(pauseOnly);
      },
      secondary, 26);
  if (!pauseOnly) slideAnchor_ = button;
  return button;
}

QWidget* ViewerBars::shareButton(int kind) {
  if (!shape_ || !shape_->share) return nullptr;
  const QPointer<ViewerActions> actions(&actions_);
  const QPointer<ViewerBars> self(this);
  std::function<void()> options;
  // The choice is asked for when the button is built, so a host whose answer changes is noticed at
  // the next rebuild.
  if (host_.sharesWithChoice())
    options = [actions, self] {
      if (actions && self) actions->share(true, self->shareAnchor());
    };
  VaultActionButton* b = makeButton(
      ViewerToolbarAction::share, kind, glyphs::share(), texts().share(),
      [actions, self] {
        // The anchor is looked up when pressed, not captured, since a rebuild may have put another
        // button in its place.
        if (actions && self) actions->share(false, self->shareAnchor());
      },
      options);
  shareAnchor_ = b;
  return b;
}

QWidget* ViewerBars::deleteButton(int kind) {
  if (!shape_ || !shape_->remove) return nullptr;
  const QPointer<ViewerActions> actions(&actions_);
  return makeButton(ViewerToolbarAction::remove, kind, glyphs::trash(), texts().delete_(), [actions] {
    if (actions) actions->deleteCurrent();
  });
}

QWidget* ViewerBars::moreButton(int kind) {
  const QPointer<ViewerActions> actions(&actions_);
  const QPointer<ViewerBars> self(this);
  return makeButton(ViewerToolbarAction::more, kind, viewerGlyphs::ellipsis(), texts().viewerMore(), [actions, self] {
    // Looks up the current button for the same reason as sharing does; after a rebuild the map
    // holds the new one.
    if (actions && self) actions->showMore(self->button(ViewerToolbarAction::more));
  });
}

QWidget* ViewerBars::backButton(int kind) {
  const QPointer<ViewerBars> self(this);
  return makeButton(ViewerToolbarAction::back, kind, viewerGlyphs::chevronLeft(), texts().back(), [self] {
    if (self) self->host_.closeFromBars();
  });
}

void ViewerBars::rebuild(const Shape& shape) {
  // The action that holds the keyboard focus keeps it in the new bars.
  std::optional<int> focused;
  for (auto it = buttons_.begin(); it != buttons_.end(); ++it)
    if (*it && (*it)->control()->hasFocus()) focused = it.key();
  const bool hadTop = top_;
  // Hidden now but deleted later: a rebuild can begin in a handler of one of these buttons, which
  // must live until that handler returns.
  for (QWidget* old : {top_.data(), bottom_.data(), prev_.data(), next_.data()})
    if (old) {
      old->hide();
      old->deleteLater();
    }
  // Both maps are emptied before building, because makeButton() fills them again. An action the
  // new shape lacks then has no entry, and update() passes over it.
  buttons_.clear();
  pressActions_.clear();
  // Stored before the builders run, because shareButton() and deleteButton() read shape_ rather
  // than an argument.
  shape_ = shape;
  top_ = buildTopBar(shape);
  // Landscape has no toolbar; its tools sit in the top bar's pills.
  bottom_ = !shape.landscape && shape.hasItem ? buildToolbar(shape) : nullptr;
  prev_ = arrow(true);
  next_ = arrow(false);
  for (QWidget* bar : {top_.data(), bottom_.data(), prev_.data(), next_.data()})
    if (bar) {
      // applyChrome() finds this effect through the bar and sets its opacity. The bar owns it, so
      // it goes with the bar.
      auto* effect = new QGraphicsOpacityEffect(bar);
      bar->setGraphicsEffect(effect);
      bar->show();
      bar->raise();
    }
  // If the new shape has no button for that action, the focus is not restored.
  if (focused)
    if (VaultActionButton* again = button(ViewerToolbarAction(*focused))) again->control()->setFocus();
  // Without an earlier top bar there is no valid measurement, and 0 makes the next measureHeader()
  // report the new height.
  if (!hadTop) headerHeight_ = 0;
  offerHints();
}

QWidget* ViewerBars::buildTopBar(const Shape& shape) {
  auto* top = new QWidget(&widget_);
  top->setObjectName(QStringLiteral("viewerTopBar"));
  auto* outer = new QHBoxLayout(top);
  outer->setContentsMargins(0, 0, 0, 0);
  QHBoxLayout* row = nullptr;
  QWidget* content = chromeRow(top, row);
  if (shape.landscape) {
    // Landscape uses the whole width, so the limit set by chromeRow() is lifted.
    content->setMaximumWidth(QWIDGETSIZE_MAX);
    outer->addWidget(content);
  } else {
    addCentred(outer, content);
  }
  DateTimePill* date = shape.hasItem ? new DateTimePill(content) : nullptr;
  datePill_ = date;
  if (shape.landscape) {
    // Share sits beside back here, since there is no toolbar below to hold it.
    row->addWidget(pill(content, {backButton(kPill), shape.hasItem ? shareButton(kPill) : nullptr}));
    row->addStretch(1);
    if (date) row->addWidget(date);
    row->addStretch(1);
    if (!shape.hasItem && shape.pauseOnly) {
      row->addWidget(pill(content, {slideshowButton(true)}));
    } else if (shape.hasItem) {
      QWidget* info = infoButton();
      QWidget* slide = shape.slideshow ? slideshowButton(false) : nullptr;
      QWidget* remove = deleteButton(kPill);
      QWidget* more = shape.hasMore ? moreButton(kPill) : nullptr;
      // The pill is left out when it would be empty, as it would still paint its outline.
      if (info || slide || remove || more) row->addWidget(pill(content, {info, slide, remove, more}));
    }
  } else {
    row->addWidget(backButton(kCircle));
    row->addStretch(1);
    if (date) row->addWidget(date);
    row->addStretch(1);
    // Something the size of a button belongs at the right end in each case, to balance the back
    // button and keep the date in the middle.
    if (shape.pauseOnly)
      row->addWidget(pill(content, {slideshowButton(true)}));
    else if (!shape.hasItem || !shape.hasMore)
      row->addWidget(blank(content));
    else
      row->addWidget(moreButton(kCircle));
  }
  return top;
}

// Three places with stretches between: share, the info and slideshow pill, delete. A missing one
// is replaced by a blank so that the others do not shift.
QWidget* ViewerBars::buildToolbar(const Shape& shape) {
  auto* band = new ToolbarBand(&widget_);
  band->setObjectName(QStringLiteral("viewerToolbar"));
  auto* bandRow = new QHBoxLayout(band);
  bandRow->setContentsMargins(0, 0, 0, 0);
  QHBoxLayout* tools = nullptr;
  QWidget* toolsBox = chromeRow(band, tools);
  tools->setContentsMargins(16, 8, 16, 8);
  addCentred(bandRow, toolsBox);
  QWidget* share = shareButton(kTool);
  tools->addWidget(share ? share : blank(toolsBox));
  tools->addStretch(1);
  QWidget* info = infoButton();
  QWidget* slide = shape.slideshow ? slideshowButton(false) : nullptr;
  if (info || slide)
    tools->addWidget(pill(toolsBox, {info, slide}));
  else
    tools->addWidget(blank(toolsBox));
  tools->addStretch(1);
  QWidget* remove = deleteButton(kTool);
  tools->addWidget(remove ? remove : blank(toolsBox));
  return band;
}

// A step arrow, placed directly on the viewer widget and not in a bar. layout() sets its position
// and whether it shows.
QWidget* ViewerBars::arrow(bool previous) {
  const AppLocalizations& t = texts();
  const QPointer<ViewerBars> self(this);
  auto* b = new VaultActionButton(previous ? t.pdfPreviousPage() : t.pdfNextPage(), [previous](VaultActionButton* w) {
    return new ChromeControl(kCircle, previous ? viewerGlyphs::chevronLeft() : viewerGlyphs::chevronRight(), 22, w);
  });
  b->setParent(&widget_);
  b->setTooltip(previous ? t.pdfPreviousPage() : t.pdfNextPage());
  b->setObjectName(previous ? QStringLiteral("viewerPrevious") : QStringLiteral("viewerNext"));
  b->setFixedSize(kButtonSize, kButtonSize);
  b->setAction([self, previous] {
    if (self) self->host_.stepFromBars(previous ? -1 : 1);
    return engine::makeReadyFuture();
  });
  return b;
}

void ViewerBars::offerHints() {
  // First-time hints on the share and slideshow buttons.
  SettingsController* settings = settingsOf(&widget_);
  // Hints need settings to be offered at all, and pointing at a hidden bar would make no sense.
  if (!settings || !host_.barsState().chromeVisible) return;
  const AppLocalizations& t = texts();
  const QPointer<ViewerActions> actions(&actions_);
  const QPointer<ViewerBars> self(this);
  // The anchor and the condition are passed as functions that read the state when called, so they
  // follow a rebuild and return null or false once the bars are gone.
  if (shareAnchor_ && host_.sharesWithChoice())
    maybeCoachHint(
        *settings, QStringLiteral("shareRedactV2"), [self] { return self ? self->shareAnchor() : nullptr; },
        t.hintRightClickShareRedact(), false,
        [self, actions] {
          return self && actions && self->host_.barsState().chromeVisible && !actions->sharing() &&
                 !actions->deleting();
        });
  if (slideAnchor_)
    maybeCoachHint(
        *settings, QStringLiteral("sleepTimer"), [self] { return self ? self->slideshowAnchor() : nullptr; },
        t.hintRightClickSleepTimer(), false,
        [self] {
          if (!self) return false;
          const ViewerBarsState state = self->host_.barsState();
          return state.chromeVisible && state.count > 1;
        });
}

// Brings the existing buttons in line with the running actions and the host's state, without
// creating or moving any. It must follow a rebuild, which leaves new buttons with their plain
// look.
void ViewerBars::update() {
  const bool deleting = actions_.deleting();
  const bool sharing = actions_.sharing();
  const auto set = [this](ViewerToolbarAction action, bool hasAction, bool busy, bool active) {
    VaultActionButton* b = button(action);
    if (!b) return;
    b->setBusy(busy);
    // An unavailable button loses its action as well as its strong ink; the copy in pressActions_
    // lets a later update return it.
    b->setAction(hasAction ? pressActions_.value(int(action)) : VaultActionButton::Action{});
    static_cast<ChromeControl*>(b->control())->setLook(hasAction, busy, active);
    if (action == ViewerToolbarAction::properties || action == ViewerToolbarAction::slideshow) b->setActive(active);
  };
  const ViewerBarsState state = host_.barsState();
  set(ViewerToolbarAction::back, true, false, false);
  // While its menu (or the share sheet) is open over the viewer the share
  // button keeps its glyph; the spinner shows while the share runs here.
  set(ViewerToolbarAction::share, !sharing && !deleting, sharing && !state.covered, false);
  // Overrides the look alone: set() has already taken the press action off, so a press does not
  // start a second share.
  if (VaultActionButton* share = button(ViewerToolbarAction::share); share && sharing && state.covered)
    static_cast<ChromeControl*>(share->control())->setLook(true, false, false);
  set(ViewerToolbarAction::remove, !deleting, deleting, false);
  set(ViewerToolbarAction::more, !deleting, false, false);
  set(ViewerToolbarAction::properties, true, false, infoPosition_ && infoPosition_() > 0.02);
  set(ViewerToolbarAction::slideshow, true, false, state.slideshowRunning);
  // The glyph follows the running state here, so starting or pausing needs no rebuild.
  if (auto* slide = button(ViewerToolbarAction::slideshow))
    static_cast<ChromeControl*>(slide->control())
        ->setGlyph(state.slideshowRunning ? viewerGlyphs::slideshowPause() : viewerGlyphs::slideshowPlay());
  if (auto* date = static_cast<DateTimePill*>(datePill_.data())) {
    if (const auto& item = state.item) {
      const SettingsController* settings = settingsOf(&widget_);
      const qint64 ms = effectiveTimeMs(*item, settings ? settings->photoTimeUseOrigin() : true,
                                        settings ? settings->fileTimeUseOrigin() : false);
      // A time below 1 ms counts as none, and the name takes the place of the day.
      if (ms < 1) {
        date->setTexts(item->name, {});
      } else {
        // One reading of the clock serves the time zone and the relative day, so the two cannot
        // disagree around midnight.
        const QDateTime now = QDateTime::currentDateTime();
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms, now.timeZone());
        date->setTexts(relativeDayLabel(at, now, texts()), viewerClockText(at));
      }
    }
  }
}

// Positions everything from the viewer widget's rectangle. Visibility follows live_ and not
// chromeVisible, so that the bars stay on screen until a fade out has ended.
void ViewerBars::layout() {
  const QRect area = widget_.rect();
  const ViewerBarsState state = host_.barsState();
  if (top_) {
    const int h = top_->sizeHint().height();
    top_->setGeometry(area.left(), area.top(), area.width(), h);
    top_->setVisible(live_);
  }
  if (bottom_) {
    const int h = bottom_->sizeHint().height();
    // bottom() is one less than the lower edge: in an area 600 high a toolbar of 60 starts at 599
    // + 1 - 60 = 540.
    bottom_->setGeometry(area.left(), area.bottom() + 1 - h, area.width(), h);
    bottom_->setVisible(live_);
  }
  const bool zoomed = state.zoomed;
  const qint64 count = state.count;
  const qint64 index = state.index;
  if (prev_) {
    prev_->move(12, area.center().y() - kButtonSize / 2);
    // Arrows show where there is somewhere to go. With 3 items, index 0 hides this one and index 2
    // hides the next one; a single item hides both. A zoomed page hides them too.
    prev_->setVisible(live_ && !zoomed && index > 0);
  }
  if (next_) {
    next_->move(area.right() + 1 - 12 - kButtonSize, area.center().y() - kButtonSize / 2);
    next_->setVisible(live_ && !zoomed && index < count - 1);
  }
}

void ViewerBars::applyChrome() {
  const ViewerBarsState state = host_.barsState();
  const bool visible = state.chromeVisible;
  const double target = visible ? 1.0 : 0.0;
  // A running fade is left alone, because this method is also called for each of its value changes
  // and would otherwise start it again every time.
  if (fade_.value() != target && !fade_.isAnimating()) {
    // With reduced motion the value jumps to its end, without frames in between.
    if (engine::reduceMotion())
      fade_.setValue(target);
    else if (visible)
      fade_.forward(kFade);
    else
      fade_.reverse(kFade);
  }
  // The top bar and toolbar also thin out with a drag or pinch; the arrows follow the fade alone.
  const double background = viewerBackgroundOpacity(state.dragDy, state.pinchScale);
  const auto apply = [&](QWidget* bar, double opacity) {
    if (!bar) return;
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(bar->graphicsEffect())) effect->setOpacity(opacity);
    // Hidden chrome is inert: clicks reach the page, the keyboard skips it.
    bar->setAttribute(Qt::WA_TransparentForMouseEvents, !visible);
    bar->setEnabled(visible);
    // A disabled bar cannot use the keyboard, so the focus it held goes back to the viewer widget.
    if (!visible && bar->isAncestorOf(QApplication::focusWidget())) widget_.setFocus(Qt::OtherFocusReason);
  };
  apply(top_, fade_.value() * background);
  apply(bottom_, fade_.value() * background);
  apply(prev_, fade_.value());
  apply(next_, fade_.value());
  // Once faded out the bars are hidden, which also takes them out of the
  // accessibility tree; they come back as the fade in starts.
  const bool live = visible || fade_.value() > 0.0;
  // A new layout is needed just when the bars appear or vanish, not at every step of the fade.
  if (live != live_) {
    live_ = live;
    layout();
  }
}

// Reports the top bar's lower edge when it moves by more than half a pixel. A bar at y 0 and 60
// high has bottom() 59 and gives 60; a repeated 60 is not sent again.
void ViewerBars::measureHeader() {
  if (!top_) return;
  const double h = top_->geometry().bottom() + 1.0;
  if (std::abs(h - headerHeight_) <= 0.5) return;
  headerHeight_ = h;
  emit headerHeightChanged(h);
}

// Registers a page with no card yet and watches its events, which is what later brings syncRetry()
// to it. A null page is ignored, and an item without a live partner gets no badge.
void ViewerBars::decoratePage(ViewerImagePage* page, const VaultItem& item) {
  if (!page) return;
  retryCards_.insert(page, nullptr);
  page->installEventFilter(this);
  // The pointer serves as a map key here and is not followed, since the page is already being
  // destroyed when this runs.
  connect(page, &QObject::destroyed, this, [this, page] { retryCards_.remove(page); });
  if (!item.livePartnerId) return;
  auto* badge = new ViewerLiveBadge(true, page);
  badge->setObjectName(QStringLiteral("viewerLiveBadge"));
  // A fixed place on the page (the desktop has no top inset), whether or not the bars show.
  badge->move(ViewerLiveBadge::kPagePosition);
  badge->show();
}

void ViewerBars::syncRetry(ViewerImagePage* page) {
  // Pages not registered, or already removed, stop here, before page is used.
  if (!retryCards_.contains(page)) return;
  // Only the current page shows its card; a retry keeps the last message
  // with a busy action.
  const bool show = page->isCurrent() && page->shownLayer() != 3 && (page->originalFailed() || page->isRetrying());
  QPointer<ViewerRetryCard>& card = retryCards_[page];
  if (!show) {
    // The hidden card is kept, so a later failure or retry of the page uses it again.
    if (card) card->hide();
    return;
  }
  // The card's handler may run after the page is gone, so it holds a guarded pointer.
  const QPointer<ViewerImagePage> guarded(page);
  const ViewerFailureCard failure = page->failureCard();
  ViewerRetryCard::Fields fields{
      .message = page->isRetrying() && card ? card->fields().message : failure.message,
      .tone = page->isRetrying() && card ? card->fields().tone : failure.tone,
      .onRetry =
          [this, guarded] {
            if (!guarded) return;
            guarded->retry();
            // Syncs straight after the retry starts, so the card turns busy without waiting for
            // the page's next paint.
            syncRetry(guarded);
          },
      .chromeVisible = host_.barsState().chromeVisible,
      .retrying = page->isRetrying(),
      .headerHeight = headerHeight_,
      .bottomInset = feedbackBottomInset(),
  };
  if (!card) {
    card = new ViewerRetryCard(fields, page);
    card->setObjectName(QStringLiteral("viewerRetryCard"));
  } else {
    // Only a change touches the card: its repaint repaints the page, which
    // brings the next check here.
    const ViewerRetryCard::Fields& was = card->fields();
    if (was.retrying != fields.retrying || was.message != fields.message || was.chromeVisible != fields.chromeVisible ||
        was.headerHeight != fields.headerHeight || was.bottomInset != fields.bottomInset)
      card->setFields(fields);
  }
  // The card widget covers the whole page and places its visible part itself. Comparing first
  // avoids a needless resize and the repaint it could bring.
  if (card->geometry() != page->rect()) card->setGeometry(page->rect());
  if (!card->isVisible()) {
    card->show();
    card->raise();
  }
}

}  // namespace orlimar
