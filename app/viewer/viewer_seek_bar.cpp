/*
 * Draws a playback track with time labels, knob and time bubble, and turns mouse and keyboard
 * input into seeks on a MediaPlayer. Free functions do the arithmetic on times, fractions and
 * widths, and the widget feeds them its state. Player signals refresh a cached position, duration
 * and buffer, while a drag is held as a separate fraction that displayPosition() prefers over the
 * cached position. Clicks, finished drags and keys all end in seek(), which shows the target
 * before asking the player and rolls back if the player refuses.
 */
#include "viewer/viewer_seek_bar.h"

#include "gallery/gallery_tiles.h"
#include "l10n/texts.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/theme.h"
#include "engine/ui/route.h"
#include "viewer/viewer_player.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace orlimar {

using std::chrono::milliseconds;

namespace {

constexpr int kSeekGap = 10;
constexpr int kSeekSideReserve = 120;  // what the bar's row keeps for its other parts
constexpr double kSeekKnob = 12;

QFont seekTimeFont() {
  QFont font;
  font.setPixelSize(12);
  font.setWeight(QFont::Medium);
  return font;
}

}  // namespace

// ---- arithmetic ---------------------------------------------------------------------------------------

milliseconds seekBounded(milliseconds value, milliseconds duration) {
  // std::clamp needs its lower bound not to exceed the upper one, so a negative duration has to be
  // handled before the call.
  if (duration.count() < 0) return milliseconds(0);
  return std::clamp(value, milliseconds(0), duration);
}

double seekFracAt(double x, double width) {
  // Written as a negation so that NaN is rejected along with zero and negative widths.
  if (!(width > 0)) return 0;
  return std::clamp(x / width, 0.0, 1.0);
}

QString seekPositionValue(milliseconds position, milliseconds duration) {
  return durationText(seekBounded(position, duration).count()) + QStringLiteral(" / ") + durationText(duration.count());
}

std::optional<milliseconds> seekKeyTarget(int key, Qt::KeyboardModifiers modifiers, milliseconds shown,
                                          milliseconds duration) {
  // An empty result means the key is not ours: keyPressEvent then hands the event to QWidget
  // instead of accepting it. The keypad modifier is not in the mask below, so keypad arrows still
  // count.
  if (duration.count() <= 0) return std::nullopt;
  if (modifiers & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier | Qt::ShiftModifier)) return std::nullopt;
  switch (key) {
    case Qt::Key_Left:
      return seekBounded(shown - VideoSeekBar::kStep, duration);
    case Qt::Key_Right:
      return seekBounded(shown + VideoSeekBar::kStep, duration);
    case Qt::Key_Home:
      return milliseconds(0);
    case Qt::Key_End:
      return duration;
    default:
      return std::nullopt;
  }
}

// Drops labels as the row narrows, the total first and then the position. The reserve decides
// which labels fit but is not taken off the track. With labelWidth 30, one label costs 40: width
// 300 leaves room 180, so both labels show and the track is 220 wide; width 190 leaves 70, so the
// position alone shows beside a track of 150; width 150 leaves 30, so the track takes the full
// 150.
SeekBarLayout seekBarLayout(int width, int labelWidth) {
  const int room = width - kSeekSideReserve;
  const int one = labelWidth + kSeekGap;
  SeekBarLayout layout;
  layout.labelWidth = labelWidth;
  if (room >= 2 * one) {
    layout.labels = SeekBarLayout::Labels::both;
    layout.trackLeft = one;
    layout.trackWidth = std::max(0, width - 2 * one);
  } else if (room >= one) {
    layout.labels = SeekBarLayout::Labels::positionOnly;
    layout.trackLeft = one;
    layout.trackWidth = std::max(0, width - one);
  } else {
    layout.labels = SeekBarLayout::Labels::none;
    layout.trackWidth = std::max(0, width);
  }
  return layout;
}

SeekTrackPaint seekTrackPaint(milliseconds shown, milliseconds buffer, milliseconds duration, double trackWidth) {
  SeekTrackPaint paint;
  if (duration.count() >= 1) {
    const double total = double(duration.count());
    paint.played = std::clamp(double(shown.count()) / total, 0.0, 1.0);
    paint.buffered = std::clamp(double(buffer.count()) / total, 0.0, 1.0);
  }
  // Centres the knob on the played point but keeps it inside the track. On a track of 200, a
  // quarter played gives 50 - 6 = 44, the start gives 0 rather than -6, and the end gives 188
  // rather than 194. The inner max keeps the clamp bounds valid when the track is narrower than
  // the knob.
  paint.knobLeft = std::clamp(paint.played * trackWidth - kSeekKnob / 2, 0.0, std::max(0.0, trackWidth - kSeekKnob));
  return paint;
}

// ---- the bar ------------------------------------------------------------------------------------------

VideoSeekBar::VideoSeekBar(MediaPlayer* player, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("video-position-track"));
  // Without tracking, moves would arrive only while a button is held, and the hover bubble would
  // not follow the pointer.
  setMouseTracking(true);
  setAttribute(Qt::WA_Hover);
  setPlayer(player);
}

VideoSeekBar::~VideoSeekBar() { ++seekGen_; }

void VideoSeekBar::setPlayer(MediaPlayer* player) {
  // The connection check lets the constructor's call through even when the player is null, so
  // attach() still sets the focus policy and accessible text.
  if (player == player_ && !connections_.isEmpty()) return;
  // Makes a seek() still inside the old player's call see a new generation and skip its rollback
  // and error message.
  ++seekGen_;
  for (const auto& c : std::as_const(connections_)) disconnect(c);
  connections_.clear();
  drag_.reset();
  hover_.reset();
  pressAt_.reset();
  player_ = player;
  attach();
}

void VideoSeekBar::attach() {
  position_ = player_ ? player_->position() : milliseconds(0);
  duration_ = player_ ? player_->duration() : milliseconds(0);
  buffer_ = player_ ? player_->buffered() : milliseconds(0);
  if (player_) {
    MediaPlayer* from = player_;
    connections_ << connect(from, &MediaPlayer::positionChanged, this, [this, from](milliseconds value) {
      // Equal values are dropped, so the player echoing a target that seek() has already stored
      // causes no extra repaint.
      if (from != player_ || value == position_) return;
      position_ = value;
      // During a drag the bar shows the drag point, so the new position is stored but not
      // announced or painted until the drag ends.
      if (!drag_) {
        syncAccessibility();
        update();
      }
    });
    connections_ << connect(from, &MediaPlayer::durationChanged, this, [this, from](milliseconds value) {
      if (from != player_ || value == duration_) return;
      duration_ = value;
      // Drag and hover are fractions of the duration and mean nothing once there is none.
      if (value.count() <= 0) {
        drag_.reset();
        hover_.reset();
      }
      syncFocusPolicy();
      syncAccessibility();
      update();
    });
    connections_ << connect(from, &MediaPlayer::bufferedChanged, this, [this, from](milliseconds value) {
      if (from != player_ || value == buffer_) return;
      buffer_ = value;
      update();
    });
  }
  syncFocusPolicy();
  syncAccessibility();
  update();
}

milliseconds VideoSeekBar::displayPosition() const {
  if (drag_) return milliseconds(std::llround(double(duration_.count()) * *drag_));
  return position_;
}

bool VideoSeekBar::isCurrent() const {
  // The optional callback can veto first; after that, a bar outside any route counts as current.
  if (current_ && !current_()) return false;
  const engine::Route* route = engine::Route::of(this);
  return !route || route->isCurrent();
}

void VideoSeekBar::seek(milliseconds target) {
  if (!ready() || !isCurrent() || !player_) return;
  const milliseconds t = seekBounded(target, duration_);
  // A target equal to the cached position never reaches the player.
  if (t == position_) return;
  const int gen = ++seekGen_;
  MediaPlayer* player = player_;
  // Stored before the call so the bar jumps at once, and so signals raised during the call are
  // compared with the new target.
  position_ = t;
  syncAccessibility();
  update();
  if (player->seek(t)) return;
  // A newer seek or another player now owns position_, so restoring the old value here would
  // overwrite theirs.
  if (gen != seekGen_ || player != player_ || !isCurrent()) return;
  position_ = player->position();
  syncAccessibility();
  update();
  showVaultSnack(this, texts().feedbackUpdateFailed(), {.tone = VaultFeedbackTone::error});
}

void VideoSeekBar::seekToFrac(double fraction) {
  seek(milliseconds(std::llround(double(duration_.count()) * std::clamp(fraction, 0.0, 1.0))));
}

void VideoSeekBar::cancelDrag() {
  if (!drag_) return;
  drag_.reset();
  hover_.reset();
  syncAccessibility();
  update();
}

void VideoSeekBar::syncFocusPolicy() {
  // Reached by Tab; a click or a drag leaves the keyboard with the page.
  setFocusPolicy(ready() ? Qt::TabFocus : Qt::NoFocus);
  setCursor(ready() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // Changing the policy does not take away focus the widget already holds.
  if (!ready() && hasFocus()) clearFocus();
}

void VideoSeekBar::syncAccessibility() {
  setAccessibleName(texts().playbackPosition());
  setAccessibleDescription(seekPositionValue(displayPosition(), duration_));
}

// Measured from the duration, not the position, so the track does not shift as playback advances.
// Rounding up keeps a fractional width from being cut.
int VideoSeekBar::labelWidth() const {
  return int(std::ceil(QFontMetricsF(seekTimeFont()).horizontalAdvance(durationText(duration_.count()))));
}

SeekBarLayout VideoSeekBar::currentLayout() const { return seekBarLayout(width(), labelWidth()); }

// The track sits at the bottom edge; the height above it is left for the bubble.
QRect VideoSeekBar::trackRect() const {
  const SeekBarLayout layout = currentLayout();
  return QRect(layout.trackLeft, height() - kTrackHeight, layout.trackWidth, kTrackHeight);
}

double VideoSeekBar::fracAtPointer(double x) const {
  const QRect track = trackRect();
  return seekFracAt(x - track.left(), track.width());
}

QSize VideoSeekBar::sizeHint() const { return {400, kTrackHeight + kBubbleRoom}; }
QSize VideoSeekBar::minimumSizeHint() const { return {48, kTrackHeight + kBubbleRoom}; }

// ---- input

void VideoSeekBar::keyPressEvent(QKeyEvent* event) {
  if (!isCurrent()) return QWidget::keyPressEvent(event);
  const auto target = seekKeyTarget(event->key(), event->modifiers(), displayPosition(), duration_);
  if (!target) return QWidget::keyPressEvent(event);
  event->accept();
  seek(*target);
}

void VideoSeekBar::mousePressEvent(QMouseEvent* event) {
  if (!ready() || event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  event->accept();
  // A press just records its point. The seek waits for the release, which tells a click from a
  // drag.
  pressAt_ = event->position().toPoint();
}

void VideoSeekBar::mouseMoveEvent(QMouseEvent* event) {
  if (!ready()) return QWidget::mouseMoveEvent(event);
  const double at = fracAtPointer(event->position().x());
  // A drag starts after 4 pixels of horizontal travel: pressed at 100, a move to 103 is still a
  // click and 104 begins dragging. Once started, the branch below follows the pointer even back
  // inside that distance.
  if (pressAt_ && !drag_ && std::abs(event->position().x() - pressAt_->x()) >= 4 && isCurrent()) {
    drag_ = at;
  } else if (drag_ && isCurrent()) {
    drag_ = at;
  }
  hover_ = at;
  syncAccessibility();
  update();
}

void VideoSeekBar::mouseReleaseEvent(QMouseEvent* event) {
  if (!pressAt_ || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  event->accept();
  pressAt_.reset();
  if (drag_) {
    // Copied first because cancelDrag() clears drag_. The drag must end before the seek so that
    // displayPosition() reports the new position_ and not the drag point.
    const double fraction = *drag_;
    cancelDrag();
    if (ready()) seekToFrac(fraction);
    return;
  }
  if (ready()) seekToFrac(fracAtPointer(event->position().x()));
}

void VideoSeekBar::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  // While dragging, the pointer may leave the widget and moves keep coming, so the hover state
  // stays.
  if (hover_ && !drag_) {
    hover_.reset();
    update();
  }
}

void VideoSeekBar::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  update();
}

void VideoSeekBar::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
}

// ---- painting

void VideoSeekBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const SeekBarLayout layout = currentLayout();
  const QRect track = trackRect();
  const milliseconds shown = displayPosition();

  p.setFont(seekTimeFont());
  p.setPen(QColor(255, 255, 255, 179));
  if (layout.labels != SeekBarLayout::Labels::none) {
    p.drawText(QRect(0, track.top(), layout.labelWidth, track.height()), Qt::AlignVCenter | Qt::AlignLeft,
               durationText(shown.count()));
    // With the total not drawn, the tooltip carries position and duration together.
    setToolTip(layout.labels == SeekBarLayout::Labels::positionOnly ? seekPositionValue(shown, duration_) : QString());
  } else {
    setToolTip({});
  }
  // QRect::right() is the last pixel inside, hence the + 1. For a track at 40 that is 220 wide,
  // right() is 259 and the label starts at 270.
  if (layout.labels == SeekBarLayout::Labels::both)
    p.drawText(QRect(track.right() + 1 + kSeekGap, track.top(), layout.labelWidth, track.height()),
               Qt::AlignVCenter | Qt::AlignRight, durationText(duration_.count()));

  const QColor accent = P::brass();
  const SeekTrackPaint paint = seekTrackPaint(shown, buffer_, duration_, track.width());
  const double cy = track.center().y() + 0.5;
  const auto bar = [&](double fraction, const QColor& colour) {
    if (fraction <= 0) return;
    QPainterPath path;
    path.addRoundedRect(QRectF(track.left(), cy - 2, track.width() * fraction, 4), 2, 2);
    p.fillPath(path, colour);
  };
  // Painted back to front: the full track, then the buffered part, then the played part, each
  // covering the one before.
  bar(1.0, QColor(255, 255, 255, 46));
  bar(paint.buffered, QColor(255, 255, 255, 102));
  bar(paint.played, accent);
  p.setPen(Qt::NoPen);
  p.setBrush(accent);
  p.drawEllipse(QRectF(track.left() + paint.knobLeft, cy - kSeekKnob / 2, kSeekKnob, kSeekKnob));

  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(accent, 1));
    // The half-pixel inset keeps the whole 1-pixel stroke inside the track rectangle.
    p.drawRoundedRect(QRectF(track).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  }

  // The time bubble.
  std::optional<double> bubble = drag_ ? drag_ : hover_;
  milliseconds bubbleTime{0};
  // A drag or hover fraction wins; with neither, keyboard focus shows the bubble at the current
  // position.
  if (bubble) {
    bubbleTime = milliseconds(std::llround(double(duration_.count()) * *bubble));
  } else if (hasFocus() && ready()) {
    bubble = paint.played;
    bubbleTime = shown;
  }
  if (bubble && track.width() > 0 && ready()) {
    QFont font = seekTimeFont();
    font.setWeight(QFont::DemiBold);
    p.setFont(font);
    const QString text = durationText(bubbleTime.count());
    const QFontMetrics metrics(font);
    const int w = metrics.horizontalAdvance(text) + 12;
    const int h = metrics.height() + 6;
    const double x = track.left() + track.width() * *bubble - w / 2.0;
    // Centred on the point but kept inside the widget: a 50-pixel box in a 300-pixel widget has
    // its left edge between 0 and 250. Its lower edge sits 22 pixels above the bottom of the
    // track.
    const QRectF box(std::clamp(x, 0.0, double(std::max(0, width() - w))), track.bottom() + 1 - 22 - h, w, h);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 200));
    p.drawRoundedRect(box, 6, 6);
    p.setPen(Qt::white);
    p.drawText(box, Qt::AlignCenter, text);
  }
}

}  // namespace orlimar
