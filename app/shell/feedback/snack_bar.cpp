/*
 * Shows feedback bars one at a time from a queue and keeps their place, look and lifetime.
 * vaultSnackBar turns a message into a bar description, SnackMessenger::show queues it, and
 * presentNext builds a frame for the front entry only; timeouts, buttons and handles end in
 * beginHide, finish or takeOut, which settle the entry and move the queue on. The queue, the
 * handles and the callbacks meet in the shared SnackEntry, whose state decides what each call may
 * still do. Insets published by page scaffolds lift the bar and limit the height of its scrolling
 * text.
 */
#include "shell/feedback/snack_bar.h"

#include "engine/async/clock.h"
#include "engine/async/frame_scheduler.h"
#include "engine/ui/animation_controller.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/route.h"
#include "engine/ui/scope.h"
#include "shell/kit/backdrop_blur.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/kit/kit_scrollbar.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

namespace orlimar {

using namespace std::chrono_literals;

namespace {

bool isLight() { return P::brightness() == Brightness::light; }
QColor byBrightness(QRgb light, QRgb dark) { return QColor::fromRgba(isLight() ? light : dark); }

constexpr auto kBarTransition = 250ms;
constexpr int kShadowMargin = 8;
constexpr double kBarRadius = 14;

// Layers are filled from the widest to the narrowest, so they overlap most near the shape and the
// shadow darkens inwards. A blur of 24 gives 8 layers with spreads from 12 down to 1.5, each with
// 0.15 of the shadow's alpha.
void paintShadow(QPainter& p, const QRectF& shape, double radius) {
  // The floating shadow as a few widening translucent outlines.
  for (const Shadow& s : P::floatingShadow()) {
    const int steps = std::max(2, static_cast<int>(s.blur / 3));
    for (int i = steps; i >= 1; --i) {
      const double spread = s.blur * i / steps / 2.0;
      QColor c = s.color;
      c.setAlphaF(s.color.alphaF() / steps * 1.2);
      QPainterPath path;
      path.addRoundedRect(shape.translated(s.offset).adjusted(-spread, -spread, spread, spread), radius + spread,
                          radius + spread);
      p.fillPath(path, c);
    }
  }
}

// Keeps walking after a match, so with nested overlays the one closest to the window wins and
// inner overlays share its bars.
engine::Overlay* outermostOverlay(const QWidget* context) {
  engine::Overlay* outer = nullptr;
  for (const QWidget* w = context; w; w = w->parentWidget()) {
    if (auto* o = qobject_cast<engine::Overlay*>(const_cast<QWidget*>(w))) outer = o;
    if (w->isWindow()) break;
  }
  return outer;
}

}  // namespace

// ---- Tones ---------------------------------------------------------------------------------

QString toString(VaultFeedbackTone tone) {
  switch (tone) {
    case VaultFeedbackTone::neutral:
      return QStringLiteral("VaultFeedbackTone.neutral");
    case VaultFeedbackTone::info:
      return QStringLiteral("VaultFeedbackTone.info");
    case VaultFeedbackTone::success:
      return QStringLiteral("VaultFeedbackTone.success");
    case VaultFeedbackTone::error:
      return QStringLiteral("VaultFeedbackTone.error");
  }
  return {};
}

VaultGlyph feedbackToneGlyph(VaultFeedbackTone tone) {
  switch (tone) {
    case VaultFeedbackTone::neutral:
      return {};
    case VaultFeedbackTone::info:
      return glyphs::info();
    case VaultFeedbackTone::success:
      return glyphs::checkCircle();
    case VaultFeedbackTone::error:
      return glyphs::error();
  }
  return {};
}

QColor feedbackToneColor(VaultFeedbackTone tone) {
  switch (tone) {
    case VaultFeedbackTone::neutral:
      return {};
    case VaultFeedbackTone::info:
    case VaultFeedbackTone::success:
      return feedbackInk();
    case VaultFeedbackTone::error:
      return feedbackRed();
  }
  return {};
}

std::chrono::milliseconds feedbackDisplayTime(VaultFeedbackTone tone) {
  return tone == VaultFeedbackTone::error ? 8000ms : 4000ms;
}

QColor feedbackInk() { return byBrightness(0xFF14171D, 0xFFECEFF6); }
QColor feedbackRed() { return byBrightness(0xFFA22828, 0xFFFF9B9B); }
QColor feedbackBarSurface() { return byBrightness(0xFFEBEDF1, 0xFF20262F); }
QColor feedbackCloseColor() { return byBrightness(0xFF4E5868, 0xFFB0B8C7); }

// ---- Feedback state ----------------------------------------------------------------------------

FeedbackState::FeedbackState() = default;
FeedbackState::~FeedbackState() { *alive_ = false; }

engine::Subscription FeedbackState::listen(std::function<void(bool)> listener) {
  return published_.listen([listener = std::move(listener)](const bool& v) { listener(v); });
}

// Publishes true before any bar exists, so listeners can react ahead of the build. The frame
// callback then replaces this promise with the real count, which takes it back if no presence was
// attached by then.
void FeedbackState::prepare() {
  pending_ = true;
  published_.setValue(true);
  schedule();
}

// Changes only the count; the published value follows after the frame. When one bar detaches and
// the next attaches within the same frame, the count goes 1, 0, 1 and listeners see no change.
void FeedbackState::attach() {
  ++presence_;
  schedule();
}

void FeedbackState::detach() {
  presence_ = std::max(0, presence_ - 1);
  schedule();
}

void FeedbackState::schedule() {
  if (queued_) return;
  queued_ = true;
  // The callback can outlive this object, so it checks the shared flag before it touches any
  // member.
  std::weak_ptr<bool> alive = alive_;
  engine::FrameScheduler::instance().addPostFrameCallback([this, alive] {
    if (auto a = alive.lock(); a && *a) reevaluate();
  });
  engine::FrameScheduler::instance().requestFrame();
}

void FeedbackState::reevaluate() {
  queued_ = false;
  pending_ = false;
  published_.setValue(presence_ > 0);
}

FeedbackState* vaultFeedbackVisible(const QWidget* context) {
  SnackMessenger* messenger = SnackMessenger::of(context);
  return messenger ? &messenger->feedback() : nullptr;
}

// ---- Entries and the bar frame ----------------------------------------------------------------------

namespace detail {

struct SnackEntry {
  // An entry moves forward only: queued, entering, visible, hiding, closed. A queued one may go
  // straight to closed through takeOut, and one on screen may skip the exit animation through
  // finish.
  enum class State { queued, entering, visible, hiding, closed };

  SnackBar bar;
  QPointer<SnackMessenger> messenger;
  engine::Promise<SnackClosedReason> closed;
  State state = State::queued;
  std::unique_ptr<engine::OverlayEntry> overlayEntry;
  QPointer<QWidget> widget;
  std::unique_ptr<engine::AnimationController> animation;
  engine::TimerHandle timer;
  std::vector<std::function<void(SnackClosedReason)>> onClosed;
  std::optional<SnackClosedReason> reason;  // once closed

  void settle(SnackClosedReason why) {
    // The reason is stored before the callbacks run, so a whenClosed made from inside one of them
    // answers at once instead of joining a list that is no longer read. Moving the list out keeps
    // the loop valid meanwhile. The future completes after the callbacks.
    reason = why;
    auto callbacks = std::move(onClosed);
    onClosed.clear();
    for (auto& cb : callbacks) cb(why);
    closed.setValue(why);
  }

  bool onScreen() const { return state == State::entering || state == State::visible || state == State::hiding; }
};

}  // namespace detail

namespace {

// The bar as placed in its host: background, shadow, the content, the action
// slot and the close icon.
class SnackBarFrame : public QWidget {
 public:
  SnackBarFrame(SnackMessenger& messenger, const std::shared_ptr<detail::SnackEntry>& entry)
      : entry_(entry), messenger_(&messenger) {
    setObjectName(QStringLiteral("vault-snack-bar"));
    setAttribute(Qt::WA_TranslucentBackground);
    const SnackBar& bar = entry->bar;
    const int shadow = bar.elevated ? kShadowMargin : 0;
    auto* row = new QHBoxLayout(this);
    // Only the side padding sits on the row. The top and bottom padding belongs to the content
    // box, so the action and close buttons are centred in the full height and do not add that
    // padding to their own.
    row->setContentsMargins(bar.padding.left() + shadow, shadow, bar.padding.right() + shadow, shadow);
    row->setSpacing(4);

    auto* contentBox = new QWidget(this);
    auto* contentLayout = new QVBoxLayout(contentBox);
    contentLayout->setContentsMargins(0, bar.padding.top(), 0, bar.padding.bottom());
    if (bar.content) {
      if (QWidget* content = bar.content(messenger, this)) contentLayout->addWidget(content);
    }
    row->addWidget(contentBox, 1);

    if (bar.action) {
      auto* action = new FeedbackTextButton(bar.action->label, this);
      action->setObjectName(QStringLiteral("vault-snack-action"));
      row->addWidget(action, 0, Qt::AlignVCenter);
      std::weak_ptr<detail::SnackEntry> weak = entry;
      connect(action, &QAbstractButton::clicked, this, [weak, messenger = QPointer<SnackMessenger>(&messenger)] {
        auto e = weak.lock();
        // A press counts only while the bar is fully visible. Hiding moves the state on, so a
        // second click during the exit animation does not run the action again.
        if (!e || e->state != detail::SnackEntry::State::visible) return;  // pressed once, or leaving
        if (e->bar.action && e->bar.action->onPressed) e->bar.action->onPressed();
        // onPressed may have shown, hidden or removed bars. The widget comparison makes sure that
        // the bar being hidden is still this one and not its successor.
        if (messenger && messenger->current().widget() == e->widget) messenger->hideCurrent(SnackClosedReason::action);
      });
    }
    if (bar.showCloseIcon) {
      auto* close = makeFeedbackCloseButton(bar.closeIconColor, this);
      close->setObjectName(QStringLiteral("vault-feedback-close"));
      row->addWidget(close, 0, Qt::AlignVCenter);
      std::weak_ptr<detail::SnackEntry> weak = entry;
      connect(close, &QAbstractButton::clicked, this, [weak, messenger = QPointer<SnackMessenger>(&messenger)] {
        auto e = weak.lock();
        if (e && messenger && messenger->current().widget() == e->widget)
          messenger->hideCurrent(SnackClosedReason::dismiss);
      });
    }
    // The subscription belongs to the frame, so repainting on theme changes ends with it.
    themeSub_ = P::listen([this] { update(); });
  }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }

  // At full opacity the effect is removed, so the bar at rest paints directly. Qt deletes an
  // effect when it is taken off the widget, which is why a later fade has to create a new one.
  void setOpacity(double opacity) {
    if (opacity >= 1.0) {
      setGraphicsEffect(nullptr);
      return;
    }
    auto* effect = dynamic_cast<QGraphicsOpacityEffect*>(graphicsEffect());
    if (!effect) {
      effect = new QGraphicsOpacityEffect(this);
      setGraphicsEffect(effect);
    }
    effect->setOpacity(std::clamp(opacity, 0.0, 1.0));
  }

 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) {
      // The base class handles the request first; then the messenger measures the frame with its
      // new content and moves it, since the bar grows upwards from a fixed bottom edge.
      const bool handled = QWidget::event(event);
      // The content changed its size: the messenger places the bar again.
      if (messenger_) messenger_->placeCurrent();
      return handled;
    }
    return QWidget::event(event);
  }

  void paintEvent(QPaintEvent*) override {
    auto e = entry_.lock();
    // A transparent background means that the content draws its own surface, as the frosted bar
    // does.
    if (!e || e->bar.background.alpha() == 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int shadow = e->bar.elevated ? kShadowMargin : 0;
    const QRectF shape = QRectF(rect()).adjusted(shadow, shadow, -shadow, -shadow);
    if (e->bar.elevated) paintShadow(p, shape, kBarRadius);
    QPainterPath path;
    path.addRoundedRect(shape, kBarRadius, kBarRadius);
    p.fillPath(path, e->bar.background);
  }

 private:
  // Weak, so that a frame waiting for deletion does not prolong the life of its entry.
  std::weak_ptr<detail::SnackEntry> entry_;
  QPointer<SnackMessenger> messenger_;
  engine::Subscription themeSub_;
};

// Where the bar goes in a host of the given size.
QRect barRect(const SnackBar& bar, const QSize& area, const QWidget& widget) {
  const int shadow = bar.elevated ? kShadowMargin : 0;
  const QMargins& m = bar.margin;
  const int insets = static_cast<int>(std::lround(VaultFeedbackInsets::bottomOf(&widget)));
  const int width = std::max(0, area.width() - m.left() - m.right()) + 2 * shadow;
  const int height = widget.heightForWidth(width);
  return QRect(m.left() - shadow, area.height() - m.bottom() - insets - height + shadow, width, height);
}

}  // namespace

// ---- Handle ---------------------------------------------------------------------------------

engine::Future<SnackClosedReason> SnackBarHandle::closed() const {
  // An empty handle behaves like a bar that was removed: its future is already complete and
  // isClosing() is true, so callers need no special case.
  if (!entry_) return engine::makeReadyFuture(SnackClosedReason::remove);
  return entry_->closed.future();
}

bool SnackBarHandle::isClosing() const {
  return !entry_ || entry_->state == detail::SnackEntry::State::hiding ||
         entry_->state == detail::SnackEntry::State::closed;
}

bool SnackBarHandle::isOnScreen() const { return entry_ && entry_->onScreen(); }

const engine::AnimationController* SnackBarHandle::animation() const {
  return entry_ ? entry_->animation.get() : nullptr;
}

QWidget* SnackBarHandle::widget() const { return entry_ ? entry_->widget.data() : nullptr; }

void SnackBarHandle::whenClosed(std::function<void(SnackClosedReason)> callback) const {
  if (!entry_ || !callback) return;
  // Once the reason is known the callback runs within this call; before that it waits for
  // settle().
  if (entry_->reason)
    callback(*entry_->reason);
  else
    entry_->onClosed.push_back(std::move(callback));
}

void SnackBarHandle::close(SnackClosedReason reason) const {
  if (!entry_ || !entry_->messenger) return;
  // A waiting entry has nothing to animate and leaves the queue directly. One that is already
  // hiding keeps its first reason, because beginHide ignores it, and a closed one matches neither
  // branch.
  if (entry_->onScreen())
    entry_->messenger->beginHide(entry_, reason);
  else if (entry_->state == detail::SnackEntry::State::queued)
    entry_->messenger->takeOut(entry_, reason);
}

// ---- Messenger --------------------------------------------------------------------------------

SnackMessenger::SnackMessenger(QWidget* host) : QObject(host), host_(host) {
  // An overlay passes its size to the placement function itself. Any other host has to be watched
  // for resizes, or the bar would keep its old position.
  if (host && !qobject_cast<engine::Overlay*>(host)) host->installEventFilter(this);
  insetsSub_ = VaultFeedbackInsets::changes().listen([this](const quint64&) { placeCurrent(); });
}

SnackMessenger::~SnackMessenger() {
  // The queue is emptied before any callback runs, so code called from settle() finds no entry to
  // show or hide here.
  auto entries = std::move(queue_);
  queue_.clear();
  for (auto& e : entries) {
    e->state = detail::SnackEntry::State::closed;
    e->timer.cancel();
    if (e->animation) e->animation->stop();
    e->overlayEntry.reset();
    // The weak pointer tells whether the frame is still there after the overlay entry has gone, so
    // it is not deleted twice.
    if (e->widget) delete e->widget.data();
    e->settle(SnackClosedReason::remove);
  }
}

SnackMessenger* SnackMessenger::of(const QWidget* context) {
  if (!context) return nullptr;
  // A messenger provided by an enclosing scope wins. Otherwise one is made on the outermost
  // overlay, or on the window when there is no overlay, so contexts in the same window end up
  // sharing it.
  if (auto* m = engine::Scope<SnackMessenger>::of(context)) return m;
  QWidget* host = outermostOverlay(context);
  if (!host) host = const_cast<QWidget*>(context)->window();
  if (!host) return nullptr;
  return provide(host);
}

SnackMessenger* SnackMessenger::provide(QWidget* host) {
  if (!host) return nullptr;
  // Looks for an existing messenger first: a second one on the same host would have its own queue
  // and could show two bars on top of each other.
  for (QObject* child : host->children())
    if (auto* m = qobject_cast<SnackMessenger*>(child)) return m;
  auto* messenger = new SnackMessenger(host);
  engine::Scope<SnackMessenger>::provide(host, messenger);
  return messenger;
}

SnackBarHandle SnackMessenger::show(SnackBar bar) {
  auto entry = std::make_shared<detail::SnackEntry>();
  entry->bar = std::move(bar);
  entry->messenger = this;
  queue_.push_back(entry);
  // The bar appears within this call if the queue was empty; otherwise it waits until the entries
  // before it have closed.
  presentNext();
  return SnackBarHandle(entry);
}

SnackBarHandle SnackMessenger::current() const {
  // A front entry that has not started to enter does not count as current.
  if (queue_.empty() || !queue_.front()->onScreen()) return {};
  return SnackBarHandle(queue_.front());
}

// Starts the front entry if it is still queued and does nothing otherwise. This makes it harmless
// to call after any change to the queue and keeps a single bar on screen.
void SnackMessenger::presentNext() {
  if (queue_.empty() || !host_) return;
  std::shared_ptr<detail::SnackEntry> entry = queue_.front();
  if (entry->state != detail::SnackEntry::State::queued) return;
  // Set before the frame is built, because the content builder runs inside its constructor and may
  // call show(). The nested presentNext then finds the front entry no longer queued and returns.
  entry->state = detail::SnackEntry::State::entering;

  auto* frame = new SnackBarFrame(*this, entry);
  entry->widget = frame;
  if (auto* overlay = qobject_cast<engine::Overlay*>(host_.data())) {
    // The placement function is kept by the overlay entry, which this same entry owns; a strong
    // pointer would form a cycle and neither would be freed.
    std::weak_ptr<detail::SnackEntry> weak = entry;
    entry->overlayEntry = std::make_unique<engine::OverlayEntry>(frame, engine::OverlayLayer::Bars,
                                                                 [weak](const QSize& area, const QWidget& widget) {
                                                                   auto e = weak.lock();
                                                                   return e ? barRect(e->bar, area, widget) : QRect();
                                                                 });
    overlay->insert(entry->overlayEntry.get());
  } else {
    frame->setParent(host_);
    frame->setGeometry(barRect(entry->bar, host_->size(), *frame));
    frame->show();
    frame->raise();
  }

  entry->animation = std::make_unique<engine::AnimationController>();
  std::weak_ptr<detail::SnackEntry> weak = entry;
  // The fade is bound to the frame, not to the messenger, so it survives when beginHide drops the
  // messenger's connections.
  connect(entry->animation.get(), &engine::AnimationController::valueChanged, frame,
          [frame](double v) { frame->setOpacity(engine::curves::fastEaseInToSlowEaseOut().transform(v)); });
  connect(entry->animation.get(), &engine::AnimationController::statusChanged, this,
          [this, weak](engine::AnimationController::Status status) {
            auto e = weak.lock();
            if (!e) return;
            if (status == engine::AnimationController::Status::Completed &&
                e->state == detail::SnackEntry::State::entering) {
              e->state = detail::SnackEntry::State::visible;
              // The display time starts when the entry animation has ended: a neutral bar enters
              // for 250 ms and then stays for its full 4000 ms. A persistent bar gets no timer and
              // holds back the queue until something closes it.
              if (!e->bar.persist) {
                e->timer = engine::Clock::instance().singleShot(e->bar.duration, [this, weak] {
                  if (auto again = weak.lock()) beginHide(again, SnackClosedReason::timeout);
                });
              }
              if (e->bar.onVisible) e->bar.onVisible();
            } else if (status == engine::AnimationController::Status::Dismissed &&
                       e->state == detail::SnackEntry::State::hiding) {
              finish(e, SnackClosedReason::hide);
            }
          });
  emit currentChanged();
  // Made transparent before the animation starts, so the bar cannot flash at full opacity for a
  // frame.
  frame->setOpacity(0.0);
  entry->animation->forward(engine::reduceMotion() ? 0ms : kBarTransition);
}

void SnackMessenger::beginHide(std::shared_ptr<detail::SnackEntry> entry, SnackClosedReason reason) {
  // The first request to hide wins. A timeout that comes after a click on the close icon changes
  // neither the reason nor the running animation.
  if (!entry->onScreen() || entry->state == detail::SnackEntry::State::hiding) return;
  entry->state = detail::SnackEntry::State::hiding;
  entry->timer.cancel();
  // The reason travels with the connection until the exit animation has ended.
  std::weak_ptr<detail::SnackEntry> weak = entry;
  // Removes the status handler from presentNext, so the end of the exit animation is answered once
  // and with this reason.
  QObject::disconnect(entry->animation.get(), nullptr, this, nullptr);
  connect(entry->animation.get(), &engine::AnimationController::statusChanged, this,
          [this, weak, reason](engine::AnimationController::Status status) {
            auto e = weak.lock();
            if (e && status == engine::AnimationController::Status::Dismissed &&
                e->state == detail::SnackEntry::State::hiding)
              finish(e, reason);
          });
  entry->animation->reverse(engine::reduceMotion() ? 0ms : kBarTransition);
}

void SnackMessenger::hideCurrent(SnackClosedReason reason) {
  if (queue_.empty()) return;
  beginHide(queue_.front(), reason);
}

void SnackMessenger::removeCurrent(SnackClosedReason reason) {
  // Takes the bar away without the exit animation; the next one is presented from finish().
  if (queue_.empty() || !queue_.front()->onScreen()) return;
  finish(queue_.front(), reason);
}

void SnackMessenger::clear() {
  if (queue_.empty()) return;
  // A copy, because takeOut erases from queue_ while this loop runs. The waiting entries go before
  // the front one, so that hiding it does not bring up a bar that was meant to be cleared.
  std::vector<std::shared_ptr<detail::SnackEntry>> waiting(queue_.begin() + 1, queue_.end());
  for (auto& e : waiting) takeOut(e, SnackClosedReason::remove);
  if (queue_.front()->onScreen())
    hideCurrent(SnackClosedReason::hide);
  else
    takeOut(queue_.front(), SnackClosedReason::remove);
}

void SnackMessenger::takeOut(std::shared_ptr<detail::SnackEntry> entry, SnackClosedReason reason) {
  if (entry->state != detail::SnackEntry::State::queued) return;
  std::erase(queue_, entry);
  entry->state = detail::SnackEntry::State::closed;
  entry->settle(reason);
  // Does nothing while another bar is on screen, but moves the queue on when the removed entry was
  // at the front.
  presentNext();
}

void SnackMessenger::finish(std::shared_ptr<detail::SnackEntry> entry,
                            SnackClosedReason reason) {  // by value: it leaves the queue
  // Several paths can reach this for one entry, and its promise may be settled only once.
  if (entry->state == detail::SnackEntry::State::closed) return;
  entry->state = detail::SnackEntry::State::closed;
  entry->timer.cancel();
  if (entry->animation) {
    // Disconnected before stopping, so a status change caused by stop() cannot lead back into this
    // method.
    disconnect(entry->animation.get(), nullptr, this, nullptr);
    entry->animation->stop();
  }
  // The widget may be in the middle of one of its own handlers: it leaves the
  // screen now and is deleted by the event loop.
  if (entry->overlayEntry) {
    entry->overlayEntry->remove();
    // Released from the shared entry first: handles may keep that entry alive, and the event loop
    // now owns the deletion.
    entry->overlayEntry.release()->deleteLater();
  } else if (QWidget* w = entry->widget.data()) {
    w->hide();
    w->deleteLater();
  }
  // The entry leaves the queue before its callbacks run, so a callback that asks for current()
  // does not get the closed bar. The change is announced here and again by presentNext if another
  // bar follows.
  std::erase(queue_, entry);
  entry->settle(reason);
  emit currentChanged();
  presentNext();
}

void SnackMessenger::placeCurrent() {
  if (queue_.empty() || !host_) return;
  const auto& entry = queue_.front();
  if (!entry->onScreen()) return;
  if (entry->overlayEntry) {
    // The overlay calls the placement function again; without an overlay the rectangle is computed
    // and set right here.
    entry->overlayEntry->markNeedsBuild();
  } else if (QWidget* w = entry->widget.data()) {
    w->setGeometry(barRect(entry->bar, host_->size(), *w));
  }
}

bool SnackMessenger::eventFilter(QObject* watched, QEvent* event) {
  if (watched == host_.data() && event->type() == QEvent::Resize) placeCurrent();
  // Only observes: the host still gets its resize event.
  return false;
}

// ---- Insets and placement --------------------------------------------------------------------

namespace {
constexpr const char* kInsetsProperty = "orlimar.feedbackInsets";

// Lets a bar that lies outside every page find the scaffolds inside one. The weak pointers leave
// gaps when scaffolds are destroyed, and provide() clears them out before it adds another.
std::vector<QPointer<VaultFeedbackInsets>>& insetsRegistry() {
  static std::vector<QPointer<VaultFeedbackInsets>> registry;
  return registry;
}

VaultFeedbackInsets* insetsOn(const QWidget* w) {
  return qobject_cast<VaultFeedbackInsets*>(w->property(kInsetsProperty).value<QObject*>());
}
}  // namespace

VaultFeedbackInsets::VaultFeedbackInsets(QWidget* scaffold) : QObject(scaffold), scaffold_(scaffold) {}

VaultFeedbackInsets* VaultFeedbackInsets::provide(QWidget* scaffold, double bottom) {
  if (!scaffold) return nullptr;
  VaultFeedbackInsets* insets = insetsOn(scaffold);
  if (!insets) {
    insets = new VaultFeedbackInsets(scaffold);
    scaffold->setProperty(kInsetsProperty, QVariant::fromValue<QObject*>(insets));
    auto& registry = insetsRegistry();
    std::erase_if(registry, [](const QPointer<VaultFeedbackInsets>& p) { return p.isNull(); });
    registry.emplace_back(insets);
    // The space is given back when the scaffold goes, so the bars have to be placed again.
    connect(insets, &QObject::destroyed, [] { changes().setValue(changes().value() + 1); });
    // NaN compares unequal to every number, so the setBottom below announces even a first value of
    // 0.
    insets->bottom_ = std::nan("");
  }
  insets->setBottom(bottom);
  return insets;
}

void VaultFeedbackInsets::setBottom(double bottom) {
  // NaN to NaN counts as a change too.
  if (bottom == bottom_) return;
  bottom_ = bottom;
  changes().setValue(changes().value() + 1);
}

// A bare change counter shared by all scaffolds. Listeners ignore its value and ask bottomOf
// again.
engine::ValueNotifier<quint64>& VaultFeedbackInsets::changes() {
  static engine::ValueNotifier<quint64> notifier{0};
  return notifier;
}

double VaultFeedbackInsets::bottomOf(const QWidget* context) {
  if (!context) return 0;
  // An inset that is NaN or infinite counts as 0 and cannot spoil the geometry.
  auto valid = [](double v) { return std::isfinite(v) ? v : 0.0; };
  if (engine::Route* route = engine::Route::of(context)) {
    // Inside a page: the insets of the nearest scaffold, within that page.
    QWidget* page = route->page();
    for (const QWidget* w = context; w; w = w->parentWidget()) {
      if (VaultFeedbackInsets* insets = insetsOn(w)) return valid(insets->bottom());
      // The search ends at the page, so a scaffold around a nested navigator does not affect what
      // is inside the page.
      if (w == page) break;
    }
    return 0;
  }
  // A bar outside every page: the insets of its window's current page.
  engine::Overlay* overlay = outermostOverlay(context);
  auto* navigator = overlay ? qobject_cast<engine::Navigator*>(overlay->content()) : nullptr;
  if (!navigator) return 0;
  QWidget* page = nullptr;
  const auto& routes = navigator->routes();
  // Searched from the top. Routes that are not opaque, such as a dialog over a page, are passed
  // over, so the page visible beneath them decides.
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
    if ((*it)->isActive() && (*it)->opaque()) {
      page = (*it)->page();
      break;
    }
  }
  if (!page) return 0;
  for (const auto& insets : insetsRegistry()) {
    QWidget* scaffold = insets ? insets->scaffold() : nullptr;
    // Lying inside the page is not enough: the scaffold's own route must be this page too, which
    // leaves out scaffolds of navigators nested in it. Among several matches the one registered
    // first is used.
    if (scaffold && (scaffold == page || page->isAncestorOf(scaffold)) && engine::Route::of(scaffold) != nullptr &&
        engine::Route::of(scaffold)->page() == page)
      return valid(insets->bottom());
  }
  return 0;
}

QMargins feedbackBarMargin(double bottomInset) {
  // The larger of the two insets counts, not their sum. A bottomInset of 40 above a smaller chrome
  // inset gives a margin of 50.
  const double bottom = std::max(bottomInset, static_cast<double>(bottomChromeInset())) + 10;
  return QMargins(15, 5, 15, static_cast<int>(std::lround(bottom)));
}

double feedbackAvailableHeight(const QWidget* context, double bottomInset) {
  const QWidget* window = context ? context->window() : nullptr;
  if (!window) return 0;
  const QMargins margin = feedbackBarMargin(bottomInset);
  // In a window 700 high, a bottom margin of 50 and no insets leave 645. The result can be
  // negative in a very small window, so callers clamp it.
  return window->height() - (5 + margin.bottom()) - VaultFeedbackInsets::bottomOf(context);
}

// ---- FrostedShell ------------------------------------------------------------------------------

FrostedShell::FrostedShell(QWidget* child, const QMargins& padding, FrostedShellStyle style, QWidget* parent)
    : QWidget(parent), child_(child), style_(std::move(style)) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(this);
  // One extra pixel on each side keeps the content off the border line.
  layout->setContentsMargins(padding + QMargins(1, 1, 1, 1));
  layout->setSpacing(0);
  if (child) layout->addWidget(child);
  themeSub_ = P::listen([this] { update(); });
}

void FrostedShell::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool frosted = P::frostedStyle();
  QPainterPath shape;
  // Moved in by half a pixel, so that the border, one pixel wide, falls on whole pixels instead of
  // straddling two.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kBarRadius, kBarRadius);
  if (frosted && style_.blur > 0) {
    p.save();
    p.setClipPath(shape);
    paintBackdropBlur(p, this, rect(), style_.blur);
    p.restore();
  }
  QColor fill = style_.color;
  // A colour given by the style is used as it is. Only the default surface is made translucent,
  // and only in the frosted style, where the blur painted before it has to show through.
  if (!fill.isValid()) {
    fill = feedbackBarSurface();
    if (frosted) fill.setAlphaF(0.88f);
  }
  p.fillPath(shape, fill);
  p.setPen(QPen(style_.borderColor.isValid() ? style_.borderColor : P::surfaceEdge(), 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(shape);
}

FrostedShell* frostedShell(QWidget* child, const QMargins& padding, FrostedShellStyle style) {
  return new FrostedShell(child, padding, std::move(style));
}

// ---- FeedbackMessage -------------------------------------------------------------------------------

FeedbackMessage::FeedbackMessage(const QString& message, VaultFeedbackTone tone, FeedbackMessageStyle style,
                                 QWidget* parent)
    : QWidget(parent), message_(message), tone_(tone), style_(std::move(style)) {
  setObjectName(QStringLiteral("vault-feedback-message"));
  setAccessibleName(message);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  themeSub_ = P::listen([this] { update(); });
}

QFont FeedbackMessage::font() const {
  // A font given by the style is taken unscaled; the default one follows the text scale. It is
  // worked out on each call, so measuring and painting use the same current scale.
  if (style_.font) return *style_.font;
  QFont f = textStyle(TextRole::bodyMedium).font;
  f.setPointSizeF(f.pointSizeF() * kitFontFactor(this));
  return f;
}

int FeedbackMessage::heightForWidth(int width) const {
  const bool icon = tone_ != VaultFeedbackTone::neutral;
  // The icon column comes off the width before the text wraps: with an icon of 20 and a spacing of
  // 10, a width of 300 leaves 270 for text. paintEvent starts the text at the same offset,
  // otherwise measured and painted lines would differ.
  const int textWidth = std::max(0, width - (icon ? style_.iconSize + style_.spacing : 0));
  KitTextLayout text(font(), style_.lineHeight);
  const int textHeight = static_cast<int>(std::ceil(text.layout(message_, textWidth).height()));
  // The icon is painted one pixel down, so it needs its size plus one even beside a single short
  // line.
  return std::max(textHeight, icon ? style_.iconSize + 1 : 0);
}

QSize FeedbackMessage::sizeHint() const {
  const bool icon = tone_ != VaultFeedbackTone::neutral;
  KitTextLayout text(font(), style_.lineHeight);
  const int w =
      static_cast<int>(std::min(480.0, text.naturalWidth(message_))) + (icon ? style_.iconSize + style_.spacing : 0);
  return QSize(w, heightForWidth(w));
}

// Allows the layout to shrink the message freely. The height for a width of 0 would be that of
// extremely wrapped text, so it only decides between 1 and 0 here.
QSize FeedbackMessage::minimumSizeHint() const { return QSize(0, heightForWidth(0) > 0 ? 1 : 0); }

void FeedbackMessage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  int x = 0;
  if (tone_ != VaultFeedbackTone::neutral) {
    feedbackToneGlyph(tone_).paint(p, QRectF(0, 1, style_.iconSize, style_.iconSize), feedbackToneColor(tone_));
    x = style_.iconSize + style_.spacing;
  }
  KitTextLayout text(font(), style_.lineHeight);
  text.layout(message_, std::max(0, width() - x));
  text.draw(p, QPointF(x, 0), style_.color.value_or(feedbackInk()));
}

// ---- FeedbackBody ------------------------------------------------------------------------------------

FeedbackBody::FeedbackBody(QWidget* content, double reservedHeight, double bottomInset, QWidget* parent)
    : QScrollArea(parent), content_(content), reserved_(reservedHeight), bottomInset_(bottomInset) {
  setObjectName(QStringLiteral("vault-feedback-body"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(true);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_TranslucentBackground);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  applyKitScrollBarStyle(verticalScrollBar());

  frame_ = new QWidget;
  frame_->setAutoFillBackground(false);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  frame_->setSizePolicy(policy);
  auto* layout = new QVBoxLayout(frame_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  setWidget(frame_);
  // setWidget turns the background on; the panel beneath shows through.
  frame_->setAutoFillBackground(false);
  QSizePolicy own(QSizePolicy::Preferred, QSizePolicy::Preferred);
  own.setHeightForWidth(true);
  setSizePolicy(own);

  // The overflow follows from the scroll range, which Qt updates after each layout of the content.
  connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { checkOverflow(); });
  insetsSub_ = VaultFeedbackInsets::changes().listen([this](const quint64&) { updateLimit(); });
}

int FeedbackBody::heightForWidth(int width) const {
  const int inner = std::max(0, width - (scrollable_ ? kKitScrollbarGutter : 0));
  const int h = frame_->layout()->totalHeightForWidth(inner);
  // updateLimit keeps the height limit in maximumHeight(), so text beyond it is scrolled rather
  // than making the bar taller.
  return std::min(h, maximumHeight());
}

// Answers for another reserved height without changing the widget, so a caller can compare
// arrangements before it settles on one with setReservedHeight.
int FeedbackBody::heightForWidth(int width, double reserved) const {
  if (reserved == reserved_) return heightForWidth(width);
  const int inner = std::max(0, width - (scrollable_ ? kKitScrollbarGutter : 0));
  const double available = feedbackAvailableHeight(this, bottomInset_) - reserved;
  return std::min(frame_->layout()->totalHeightForWidth(inner), std::max(0, static_cast<int>(std::floor(available))));
}

QSize FeedbackBody::sizeHint() const {
  const QSize inner = frame_->sizeHint();
  const int w = inner.width() + (scrollable_ ? kKitScrollbarGutter : 0);
  return QSize(w, heightForWidth(w));
}

QSize FeedbackBody::minimumSizeHint() const { return QSize(0, 0); }

void FeedbackBody::updateLimit() {
  const double available = feedbackAvailableHeight(this, bottomInset_) - reserved_;
  // Rounded down so that the body never takes a partial pixel too many. With 645 available and 28
  // reserved, the limit is 617.
  const int limit = std::max(0, static_cast<int>(std::floor(available)));
  if (limit != maximumHeight()) {
    setMaximumHeight(limit);
    updateGeometry();
  }
}

void FeedbackBody::setReservedHeight(double reserved) {
  if (reserved == reserved_) return;
  reserved_ = reserved;
  updateLimit();
}

void FeedbackBody::showEvent(QShowEvent* event) {
  QWidget* window = this->window();
  // The limit depends on the window's height, and the widget may have moved to another window
  // since it was last shown, so the resize filter moves along with it.
  if (window != window_.data()) {
    if (window_) window_->removeEventFilter(this);
    window_ = window;
    if (window) window->installEventFilter(this);
  }
  updateLimit();
  QScrollArea::showEvent(event);
}

bool FeedbackBody::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_.data() && event->type() == QEvent::Resize) updateLimit();
  // The content changed its size hint: so did the body.
  if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
  // QScrollArea filters its content's events itself to keep the scroll range right, so the call
  // has to be passed on.
  return QScrollArea::eventFilter(watched, event);
}

void FeedbackBody::checkOverflow() {
  const bool overflow = verticalScrollBar()->maximum() > verticalScrollBar()->minimum();
  // Only a difference from the current mode matters, and one queued check covers all the range
  // changes until it runs.
  if (overflow == scrollable_ || recheckQueued_) return;
  recheckQueued_ = true;
  std::weak_ptr<bool> alive = alive_;
  QPointer<FeedbackBody> self(this);
  // Waits for the end of the frame, because changing the scroll bar policy during a layout would
  // start another one. The range is read again there, since it may have settled back by then.
  engine::FrameScheduler::instance().addPostFrameCallback([self, alive] {
    if (alive.expired() || !self) return;
    self->recheckQueued_ = false;
    const bool now = self->verticalScrollBar()->maximum() > self->verticalScrollBar()->minimum();
    if (now != self->scrollable_) self->setScrollable(now);
  });
}

void FeedbackBody::setScrollable(bool scrollable) {
  scrollable_ = scrollable;
  setVerticalScrollBarPolicy(scrollable ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  // The body takes keyboard focus only while there is something to scroll, so short messages add
  // no stop to the tab order.
  setFocusPolicy(scrollable ? Qt::StrongFocus : Qt::NoFocus);
  // The visible bar already takes its own width from the viewport; the margin adds the rest of the
  // gutter.
  frame_->layout()->setContentsMargins(0, 0, scrollable ? kKitScrollbarGutter - kKitScrollbarWidth : 0, 0);
  updateGeometry();
}

// ---- Presence ---------------------------------------------------------------------------------------

namespace {
void adopt(QWidget* self, QWidget* child) {
  auto* layout = new QVBoxLayout(self);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (child) layout->addWidget(child);
  self->setAttribute(Qt::WA_TranslucentBackground);
}
}  // namespace

FeedbackPresence::FeedbackPresence(QWidget* child, SnackMessenger* messenger, QWidget* parent)
    : QWidget(parent), messenger_(messenger) {
  adopt(this, child);
  // The presence is counted for as long as this widget lives, so the feedback state turns off only
  // after the bar's content has been destroyed, not when its exit animation begins.
  if (messenger_) messenger_->feedback().attach();
}

FeedbackPresence::~FeedbackPresence() {
  if (messenger_) messenger_->feedback().detach();
}

FeedbackPresentation::FeedbackPresentation(QWidget* child, std::function<void()> onMount,
                                           std::function<void()> onDispose, QWidget* parent)
    : QWidget(parent), onDispose_(std::move(onDispose)) {
  adopt(this, child);
  // Runs during construction, before the widget is shown; onDispose_ is its counterpart in the
  // destructor.
  if (onMount) onMount();
}

FeedbackPresentation::~FeedbackPresentation() {
  if (onDispose_) onDispose_();
}

// ---- vaultSnackBar ----------------------------------------------------------------------------------

SnackBar vaultSnackBar(const QString& message, VaultSnackOptions options) {
  const bool frosted = P::frostedStyle();
  const VaultFeedbackTone tone = options.tone;
  // Height that the message cannot use: 14 above and below the content, plus the two border pixels
  // in the frosted style, plus 60 when there is an action. A frosted bar with an action therefore
  // reserves 90.
  const double reserved = (frosted ? 30 : 28) + (options.action ? 60 : 0);
  const double inset = options.bottomInset;
  // Builds new widgets on each call, since a bar description may be turned into a frame later,
  // when its turn in the queue comes.
  auto messageView = [message, tone, reserved, inset] {
    return new FeedbackBody(new FeedbackMessage(message, tone), reserved, inset);
  };
  auto closeButton = [](std::function<void()> onClose, QPointer<SnackMessenger> messenger, QPointer<QWidget> bar) {
    auto* close = makeFeedbackCloseButton(feedbackCloseColor());
    close->setObjectName(QStringLiteral("vault-feedback-close"));
    QObject::connect(close, &QAbstractButton::clicked, close, [onClose, messenger, bar] {
      // A handler given by the caller replaces the default, so the bar then stays until that
      // handler closes it.
      if (onClose) {
        onClose();
      } else if (messenger) {
        messenger->hideCurrent(SnackClosedReason::dismiss);
      }
    });
    return close;
  };

  SnackBar bar;
  bar.margin = feedbackBarMargin(options.bottomInset);
  bar.duration = feedbackDisplayTime(tone);
  // A bar with an action waits for the user instead of timing out, whatever its tone.
  bar.persist = options.action.has_value();
  if (frosted) {
    // The frame is reduced to an empty holder here. The frosted shell draws the surface and
    // contains the buttons, so bar.action stays unset; setting it would add a second action
    // button.
    bar.background = Qt::transparent;
    bar.elevated = false;
    bar.padding = QMargins();
    bar.content = [=](SnackMessenger& messenger, QWidget* barWidget) -> QWidget* {
      auto* row = new QWidget;
      auto* layout = new QHBoxLayout(row);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(8);
      layout->addWidget(messageView(), 1, Qt::AlignVCenter);
      QPointer<SnackMessenger> weakMessenger(&messenger);
      QPointer<QWidget> weakBar(barWidget);
      if (options.action) {
        auto* action = new FeedbackTextButton(options.action->label);
        action->setObjectName(QStringLiteral("vault-snack-action"));
        // Shared by the copies of the handler, so the action runs once even if the bar is still on
        // screen for a second click.
        auto pressed = std::make_shared<bool>(false);
        const SnackAction snackAction = *options.action;
        QObject::connect(action, &QAbstractButton::clicked, action, [snackAction, weakMessenger, weakBar, pressed] {
          if (*pressed) return;
          *pressed = true;
          if (snackAction.onPressed) snackAction.onPressed();
          if (weakMessenger && weakBar && weakMessenger->current().widget() == weakBar)
            weakMessenger->hideCurrent(SnackClosedReason::action);
        });
        layout->addWidget(action, 0, Qt::AlignVCenter);
      }
      if (tone == VaultFeedbackTone::error) layout->addWidget(closeButton(options.onClose, weakMessenger, weakBar));
      QWidget* content = frostedShell(row, QMargins(16, 14, 16, 14));
      if (options.contentWrapper) content = options.contentWrapper(content);
      // Placed outside the wrapper, so the presence also covers whatever contentWrapper adds.
      return new FeedbackPresence(content, &messenger);
    };
  } else {
    bar.background = feedbackBarSurface();
    bar.elevated = true;
    bar.padding = QMargins(16, 14, 8, 14);
    bar.action = options.action;
    // The frame's own close icon always dismisses the bar. When the caller has an onClose, the
    // icon stays off and the content below carries a button that calls it.
    bar.showCloseIcon = tone == VaultFeedbackTone::error && !options.onClose;
    bar.closeIconColor = feedbackCloseColor();
    bar.content = [=](SnackMessenger& messenger, QWidget* barWidget) -> QWidget* {
      QWidget* content = messageView();
      if (tone == VaultFeedbackTone::error && options.onClose) {
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content, 1, Qt::AlignVCenter);
        layout->addWidget(closeButton(options.onClose, &messenger, barWidget), 0, Qt::AlignVCenter);
        content = row;
      }
      if (options.contentWrapper) content = options.contentWrapper(content);
      return new FeedbackPresence(content, &messenger);
    };
  }
  return bar;
}

SnackBarHandle showVaultSnack(QWidget* context, const QString& message, VaultSnackRequest request) {
  SnackMessenger* messenger = SnackMessenger::of(context);
  // Without a context there is no messenger, and the empty handle reports the bar as already
  // closed.
  if (!messenger) return {};
  // Called before show(), so listeners know of the feedback before the bar is built, even if it
  // has to wait in the queue.
  messenger->feedback().prepare();
  VaultSnackOptions options;
  options.action = std::move(request.action);
  options.bottomInset = request.bottomInset;
  options.tone = request.tone;
  return messenger->show(vaultSnackBar(message, std::move(options)));
}

}  // namespace orlimar
