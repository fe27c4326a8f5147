/*
 * Shows coach hints one at a time from a process-wide queue, each as a bubble near an anchor
 * widget. maybeCoachHint filters repeats and queues a request; pumpCoachQueue tries the front one
 * after a frame through showCoachHint, which creates a ShownHint. That object follows its anchor
 * frame by frame until the time is up, a press comes or the anchor is lost, and its closing
 * callback pumps the queue again. CoachBubble measures and paints, while placeCoachBubble computes
 * the position. The shared state has no lock, so everything belongs on the UI thread.
 */
#include "shell/feedback/coach_hints.h"

#include "engine/async/frame_scheduler.h"
#include "engine/ui/motion.h"
#include "engine/ui/overlay.h"
#include "engine/ui/route.h"
#include "settings/settings.h"
#include "shell/kit/backdrop_blur.h"
#include "shell/feedback/feedback_support.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"
#include "shell/feedback/vault_source.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <set>

namespace orlimar {

using namespace std::chrono_literals;

namespace {

// Counted from the insertion into the overlay, so the fade-in is part of it.
constexpr auto kShowTime = 4000ms;
// Slightly longer than kHintFadeMs, so the fade can reach zero before the bubble is removed.
constexpr auto kFadeOutWait = 200ms;
constexpr int kHintFadeMs = 190;
// Attempts are numbered from 0 and the last one is 6, so a request gets up to seven tries, each
// after a further frame, before it is dropped.
constexpr int kMaxAttempts = 6;
// Measuring and painting both use these four values; if they differed, the text would wrap at
// another width than the one the height was computed for.
constexpr int kPadH = 13;
constexpr int kPadV = 10;
constexpr int kIcon = 16;
constexpr int kIconGap = 7;

struct CoachRequest {
  // Tells this request from any other at the front, even one with the same id. The first is 1.
  quint64 serial = 0;
  // May turn null while the request waits; the hint is then still shown but not marked.
  QPointer<SettingsController> settings;
  QString id;
  CoachAnchor anchor;
  QString message;
  bool centered = false;
  // Empty means that the request stays valid.
  std::function<bool()> stillValid;
};

struct CoachState {
  std::deque<CoachRequest> queue;
  // The ids asked for in this run, whether queued, shown or already known to the settings. Only a
  // dropped request or resetCoachHintsMemory takes them out.
  std::set<QString> fired;
  // True from a successful show until the closing callback; no other request is tried meanwhile.
  bool showing = false;
  quint64 nextSerial = 0;
};

CoachState& coach() {
  static CoachState state;
  return state;
}

void pumpCoachQueue(int attempt = 0);

// Gives up on the front request and goes on to the next. The id has to be read before pop_front
// destroys the request.
void dropFront() {
  CoachState& s = coach();
  if (s.queue.empty()) return;
  s.fired.erase(s.queue.front().id);  // may be asked for again in this run
  s.queue.pop_front();
  pumpCoachQueue();
}

// Tries the front request after the coming frame. With a hint on screen or an empty queue it does
// nothing, as the closing callback or the next request pumps again.
void pumpCoachQueue(int attempt) {
  CoachState& s = coach();
  if (s.showing || s.queue.empty()) return;
  const quint64 first = s.queue.front().serial;
  engine::FrameScheduler::instance().addPostFrameCallback([first, attempt] {
    CoachState& st = coach();
    // The queue can change before the frame comes, for instance when another pending callback has
    // shown or dropped this request. The serial then differs and this callback ends.
    if (st.showing || st.queue.empty() || st.queue.front().serial != first) return;
    // A copy, because the settings and the id are still needed after pop_front.
    CoachRequest request = st.queue.front();
    if (request.stillValid && !request.stillValid()) {
      dropFront();
      return;
    }
    // Asked for again on each attempt, so a widget that did not exist in one frame can be found in
    // a later one.
    QWidget* anchor = request.anchor ? request.anchor() : nullptr;
    auto onClosed = [] {
      coach().showing = false;
      pumpCoachQueue();
    };
    if (anchor && showCoachHint(anchor, request.centered, request.message, onClosed, request.stillValid)) {
      st.showing = true;
      st.queue.pop_front();
      // Marked when it appears, not when it closes, so a hint that is pressed away early counts as
      // shown too.
      if (request.settings) (void)request.settings->markHintShown(request.id);  // not awaited
      return;
    }
    if (attempt < kMaxAttempts) {
      pumpCoachQueue(attempt + 1);
      return;
    }
    dropFront();
  });
  // Makes sure a frame comes, so the callback need not wait for something else to cause one.
  engine::FrameScheduler::instance().requestFrame();
}

// One hint on screen.
class ShownHint : public QObject {
 public:
  // Both rectangles are in overlay coordinates. followSource compares them with the last ones and
  // rebuilds only after a change.
  struct Geometry {
    QRect anchor;
    QRect safe;
    bool operator==(const Geometry&) const = default;
  };

  ShownHint(QWidget* anchor, engine::Overlay* overlay, bool centered, std::function<void()> onClosed,
            std::function<bool()> stillValid)
      : anchor_(anchor),
        overlay_(overlay),
        route_(engine::Route::of(anchor)),
        hadRoute_(route_ != nullptr),
        centered_(centered),
        onClosed_(std::move(onClosed)),
        stillValid_(std::move(stillValid)) {}

  ~ShownHint() override {
    // Gone with its overlay before it finished: the queue must not wait for
    // it forever.
    if (!finished_ && onClosed_) {
      qApp->removeEventFilter(this);
      // Posted, because the overlay may be in the middle of its own destruction and the callback
      // starts the next hint. The receiver is qApp, since a call queued on this object would be
      // lost with it.
      QMetaObject::invokeMethod(qApp, std::move(onClosed_), Qt::QueuedConnection);
    }
  }

  // Answers none as soon as one condition for a visible hint fails. It serves both to refuse a
  // hint in show and to end it later in followSource.
  std::optional<Geometry> measure() const {
    QWidget* anchor = anchor_.data();
    engine::Overlay* overlay = overlay_.data();
    if (!anchor || !overlay || !overlay->isVisible()) return std::nullopt;
    if (!anchor->isVisible() || anchor->width() <= 0 || anchor->height() <= 0) return std::nullopt;
    if (!vaultSourceIsCurrent(anchor)) return std::nullopt;
    // A destroyed route reads as null and would match an anchor that now has none, so hadRoute_
    // tells that apart from an anchor that never had a route.
    if (engine::Route::of(anchor) != route_.data() || (hadRoute_ && !route_)) return std::nullopt;
    if (engine::Overlay::of(anchor) != overlay) return std::nullopt;
    if (stillValid_ && !stillValid_()) return std::nullopt;
    // mapTo requires the overlay to be an ancestor of the anchor.
    const QRect a(anchor->mapTo(overlay, QPoint(0, 0)), anchor->size());
    const QRect safe = overlay->rect();
    // A partly visible anchor is enough; only one wholly outside the overlay fails.
    if (a.isEmpty() || safe.isEmpty() || !a.intersects(safe)) return std::nullopt;
    return Geometry{a, safe};
  }

  // Refuses before it has created anything, so the caller can simply delete the hint.
  bool show(const QString& message) {
    const std::optional<Geometry> geometry = measure();
    if (!geometry) return false;
    geometry_ = *geometry;
    bubble_ = new CoachBubble(message, !centered_);
    bubble_->setObjectName(QStringLiteral("vault-coach-bubble"));
    QPointer<ShownHint> self(this);
    // The builder reads geometry_ whenever it runs, so it must be set before the insertion, and a
    // later move needs only a new value and markNeedsBuild.
    entry_ = std::make_unique<engine::OverlayEntry>(
        bubble_.data(), engine::OverlayLayer::Hints, [self](const QSize&, const QWidget& widget) {
          if (!self) return QRect();
          const CoachPlacement placement =
              placeCoachBubble(self->geometry_.anchor, self->geometry_.safe, widget, self->centered_);
          if (self->bubble_) self->bubble_->setPlacement(placement.below, placement.arrowPosition);
          return placement.bubble;
        });
    overlay_->insert(entry_.get());
    qApp->installEventFilter(this);
    timer_ = engine::Clock::instance().singleShot(kShowTime, [self] {
      if (self) self->dismiss();
    });
    // The first followSource, one frame later, also starts the fade-in.
    afterNextFrameQuietly([self] {
      if (self) self->followSource();
    });
    return true;
  }

  // Runs once per frame and books its own next call until finish has been called.
  void followSource() {
    if (finished_) return;
    const std::optional<Geometry> geometry = measure();
    if (!geometry) {
      finish();  // at once, no fading
      return;
    }
    // While fading out the bubble keeps its place, but losing the anchor still ends it through the
    // check above.
    if (!dismissed_) {
      if (*geometry != geometry_) {
        geometry_ = *geometry;
        entry_->markNeedsBuild();
      }
      if (!shown_) {
        shown_ = true;
        fadeTo(1.0);
      }
    }
    QPointer<ShownHint> self(this);
    afterNextFrameQuietly([self] {
      if (self) self->followSource();
    });
  }

  // Starts the fade-out and sets the timer that ends in finish. The guard makes a second press or
  // a late show timer harmless. With reduced motion the bubble vanishes at once, yet finish still
  // comes 200 ms later.
  void dismiss() {
    if (dismissed_ || finished_) return;
    dismissed_ = true;
    shown_ = false;
    fadeTo(0.0);
    QPointer<ShownHint> self(this);
    timer_ = engine::Clock::instance().singleShot(kFadeOutWait, [self] {
      if (self) self->finish();
    });
  }

  void finish() {
    if (finished_) return;
    // Set first: it stops pending timer and frame callbacks, and tells the destructor that the
    // closing callback has been dealt with.
    finished_ = true;
    timer_.cancel();
    qApp->removeEventFilter(this);
    if (fade_) fade_->stop();
    if (entry_) {
      entry_->remove();
      // release gives up ownership, so the unique_ptr does not delete the entry a second time.
      entry_.release()->deleteLater();
    }
    // Moved out of the member so that it runs once, and called last because it pumps the queue.
    auto onClosed = std::move(onClosed_);
    deleteLater();
    if (onClosed) onClosed();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Any press in the window fades the hint out; the press goes on.
    if (event->type() == QEvent::MouseButtonPress && !dismissed_ && !finished_) {
      auto* widget = qobject_cast<QWidget*>(watched);
      // The filter sits on the application and sees the presses of other windows too; those are
      // ignored.
      if (widget && overlay_ && widget->window() == overlay_->window()) dismiss();
    }
    return false;
  }

 private:
  void fadeTo(double target) {
    if (!bubble_) return;
    if (fade_) fade_->stop();
    if (engine::reduceMotion()) {
      bubble_->setOpacity(target);
      return;
    }
    auto* animation = new QVariantAnimation(this);
    // Starts from the current opacity, so a press in the middle of the fade-in fades from there
    // without a jump.
    animation->setStartValue(bubble_->opacity());
    animation->setEndValue(target);
    animation->setDuration(kHintFadeMs);
    animation->setEasingCurve(QEasingCurve::OutQuad);
    QPointer<CoachBubble> bubble = bubble_;
    connect(animation, &QVariantAnimation::valueChanged, this, [bubble](const QVariant& v) {
      if (bubble) bubble->setOpacity(v.toDouble());
    });
    fade_ = animation;
    // The animation deletes itself when it stops. fade_ then turns null, which is why it is tested
    // before each stop.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
  }

  QPointer<QWidget> anchor_;
  QPointer<engine::Overlay> overlay_;
  QPointer<engine::Route> route_;
  bool hadRoute_;
  bool centered_;
  std::function<void()> onClosed_;
  std::function<bool()> stillValid_;
  Geometry geometry_;
  QPointer<CoachBubble> bubble_;
  std::unique_ptr<engine::OverlayEntry> entry_;
  engine::TimerHandle timer_;
  QPointer<QVariantAnimation> fade_;
  bool shown_ = false;
  bool dismissed_ = false;
  bool finished_ = false;
};

}  // namespace

// ---- Queue -----------------------------------------------------------------------------------------

void maybeCoachHint(SettingsController& settings, const QString& id, CoachAnchor anchor, const QString& message,
                    bool centered, std::function<bool()> stillValid) {
  CoachState& s = coach();
  // Checked and filled before the settings are asked, so a repeated call for the same id ends
  // here, even while its hint is still queued.
  if (s.fired.count(id)) return;
  s.fired.insert(id);
  if (settings.hintShown(id)) return;
  CoachRequest request;
  request.serial = ++s.nextSerial;
  request.settings = &settings;
  request.id = id;
  request.anchor = std::move(anchor);
  request.message = message;
  request.centered = centered;
  request.stillValid = std::move(stillValid);
  s.queue.push_back(std::move(request));
  pumpCoachQueue();
}

bool showCoachHint(QWidget* anchor, bool centered, const QString& message, std::function<void()> onClosed,
                   std::function<bool()> stillValid) {
  if (!anchor) return false;
  engine::Overlay* overlay = engine::Overlay::of(anchor);
  if (!overlay) return false;
  auto* hint = new ShownHint(anchor, overlay, centered, std::move(onClosed), std::move(stillValid));
  // The overlay owns the hint, so it cannot outlive the surface it is drawn on.
  hint->setParent(overlay);
  if (!hint->show(message)) {
    delete hint;
    return false;
  }
  return true;
}

// Forgets only the ids of this run: queued requests stay, and hints the settings hold as shown are
// still not repeated.
void resetCoachHintsMemory() { coach().fired.clear(); }
bool coachHintShowing() { return coach().showing; }
int coachQueueLength() { return static_cast<int>(coach().queue.size()); }

// ---- Bubble -----------------------------------------------------------------------------------------

CoachBubble::CoachBubble(const QString& message, bool showArrow, QWidget* parent)
    : QWidget(parent), message_(message), showArrow_(showArrow) {
  setAttribute(Qt::WA_TransparentForMouseEvents);  // the bubble takes no pointer input
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(message);
}

// The frosted fill is about 90 percent opaque, so the blur painted beneath shows through; the
// other fill is solid.
QColor CoachBubble::fillColor() { return QColor::fromRgba(P::frostedStyle() ? 0xE62C2C2E : 0xFF2C2C2E); }

void CoachBubble::setPlacement(bool below, double arrowPosition) {
  // The overlay builder calls this on each layout, so unchanged values must not cause a repaint.
  if (below == below_ && arrowPosition == arrowPosition_) return;
  below_ = below;
  arrowPosition_ = arrowPosition;
  update();
}

void CoachBubble::setOpacity(double opacity) {
  opacity_ = std::clamp(opacity, 0.0, 1.0);
  update();
}

namespace {
QFont coachFont(const QWidget* w) { return kitFont(w, 12.5); }
}  // namespace

QSize CoachBubble::sizeHint() const {
  KitTextLayout text(coachFont(this), 1.25);
  // Adds 51 to the text width: 26 padding, 16 icon, 7 gap and 2 for the border. A text 100.2 wide
  // gives 101 + 51 = 152.
  const int natural = static_cast<int>(std::ceil(text.naturalWidth(message_))) + 2 * kPadH + kIcon + kIconGap + 2;
  const int w = std::min(natural, kMaxWidth);
  return QSize(w, heightForWidth(w));
}

int CoachBubble::heightForWidth(int width) const {
  KitTextLayout text(coachFont(this), 1.25);
  // Takes off the same 51 that sizeHint adds, so 152 leaves 101 and a short text stays on one
  // line.
  const int textW = std::max(0, width - 2 * kPadH - kIcon - kIconGap - 2);
  const int h = std::max(kIcon, static_cast<int>(std::ceil(text.layout(message_, textW).height())));
  return h + 2 * kPadV + 2 + (showArrow_ ? kArrowHeight : 0);
}

void CoachBubble::paintEvent(QPaintEvent*) {
  if (opacity_ <= 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacity_);
  const int arrowRoom = showArrow_ ? kArrowHeight : 0;
  // The half pixel puts the 1 pixel outline on whole pixels. When the bubble lies below its
  // anchor, the room for the arrow is at the top.
  const QRectF panel(0.5, (below_ ? arrowRoom : 0) + 0.5, width() - 1.0, height() - arrowRoom - 1.0);
  QPainterPath shape;
  shape.addRoundedRect(panel, 14, 14);
  const QColor fill = fillColor();
  const QColor edge = QColor::fromRgba(0x1FFFFFFF);
  if (P::frostedStyle()) {
    p.save();
    // Keeps the blur inside the rounded corners.
    p.setClipPath(shape);
    paintBackdropBlur(p, this, panel.toAlignedRect(), 24);
    p.restore();
  }
  p.fillPath(shape, fill);
  p.setPen(QPen(edge, 1));
  p.drawPath(shape);

  if (showArrow_) {
    // Maps -1 to the left end, 0 to the middle and 1 to the right end, with the whole arrow inside
    // the width.
    const double x = (width() - kArrowWidth) * (arrowPosition_ + 1) / 2.0;
    // The triangle reaches one pixel into the panel and covers its outline there. Only the two
    // slanted sides are stroked, so no line separates arrow and panel.
    QPolygonF triangle;
    QPainterPath sides;
    if (below_) {  // pointing up: tip at the top, base on the panel
      triangle << QPointF(x, kArrowHeight + 1) << QPointF(x + kArrowWidth / 2.0, 0)
               << QPointF(x + kArrowWidth, kArrowHeight + 1);
      sides.moveTo(x, kArrowHeight + 0.5);
      sides.lineTo(x + kArrowWidth / 2.0, 0.5);
      sides.lineTo(x + kArrowWidth, kArrowHeight + 0.5);
    } else {  // pointing down
      const double base = height() - kArrowHeight - 1;
      triangle << QPointF(x, base) << QPointF(x + kArrowWidth / 2.0, height()) << QPointF(x + kArrowWidth, base);
      sides.moveTo(x, base + 0.5);
      sides.lineTo(x + kArrowWidth / 2.0, height() - 0.5);
      sides.lineTo(x + kArrowWidth, base + 0.5);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPolygon(triangle);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(edge, 1));
    p.drawPath(sides);
  }

  const double top = panel.top() + 1 + kPadV;
  QColor iconColor = Qt::white;
  iconColor.setAlpha(0xCC);
  glyphs::touch().paint(p, QRectF(kPadH + 1, top, kIcon, kIcon), iconColor);
  KitTextLayout text(coachFont(this), 1.25);
  const int textW = std::max(0, width() - 2 * kPadH - kIcon - kIconGap - 2);
  // Called for its effect on text: draw paints the lines laid out here.
  text.layout(message_, textW);
  text.draw(p, QPointF(kPadH + 1 + kIcon + kIconGap, top), Qt::white);
}

CoachPlacement placeCoachBubble(const QRect& anchor, const QRect& safe, const QWidget& bubble, bool centered) {
  CoachPlacement placement;
  // Computed from top and height, because QRect::bottom() is one less than the real edge.
  const double safeBottom = safe.top() + safe.height();
  const double anchorBottom = anchor.top() + anchor.height();
  // Takes the side with more room; with equal room the bubble goes above.
  placement.below = (safeBottom - anchorBottom) > (anchor.top() - safe.top());
  const double safeWidth = safe.width();
  // Keeps the divisor below positive; in a narrower area the arrow keeps its default position.
  if (safeWidth > 32) {
    const double dx = (anchor.left() + anchor.width() / 2.0) - (safe.left() + safeWidth / 2.0);
    // With a safe width of 400 starting at 0 and an anchor centre at 292, dx is 92 and the
    // position 184 / 368 = 0.5.
    placement.arrowPosition = std::clamp(dx * 2 / (safeWidth - 32), -1.0, 1.0);
  }
  const int bandLeft = safe.left() + 8;
  const int bandWidth = std::max(0, safe.width() - 16);
  const int width = std::min({bubble.sizeHint().width(), CoachBubble::kMaxWidth, bandWidth});
  // Measured after the width was limited, since a narrower bubble may need more lines.
  const int height = bubble.heightForWidth(width);
  const double align = centered ? 0.0 : placement.arrowPosition;
  // Spreads the free space by the same position as the arrow, so both lean toward the anchor.
  // Continuing the example, a bubble 184 wide in the 384 band gets x = 8 + 200 * 1.5 / 2 = 158.
  const int x = bandLeft + static_cast<int>(std::lround((bandWidth - width) * (align + 1) / 2.0));
  int y;
  if (centered) {
    // Puts the lower edge 24 percent above the bottom: in an area 800 high starting at 0 it lies
    // at 608, and a taller bubble grows upward.
    y = static_cast<int>(std::lround(safeBottom - 0.24 * safe.height())) - height;
  } else if (placement.below) {
    y = static_cast<int>(anchorBottom) + 6;
  } else {
    y = anchor.top() - 6 - height;
  }
  placement.bubble = QRect(x, y, width, height);
  return placement;
}

}  // namespace orlimar
