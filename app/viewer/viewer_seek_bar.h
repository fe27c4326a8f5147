#pragma once

// The position bar of a playing video: the played and buffered parts of
// the track, a knob, the position and duration labels (dropped one by one
// as the bar narrows), and a time bubble over the hovered, dragged or (when
// focused) played point. A click seeks there, a drag seeks once on release,
// and while focused Left / Right step 2 s back / forward and Home / End go
// to the start / end. Nothing of it works while the duration is unknown.
// The bar follows its player's position, duration and buffered position;
// every seek goes straight to the player. UI thread only.

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

namespace orlimar {

class MediaPlayer;

// ---- the bar's arithmetic (pure)

// The duration clamped to 0..duration (0 when the duration is negative).
std::chrono::milliseconds seekBounded(std::chrono::milliseconds value, std::chrono::milliseconds duration);
// x over a track of width w, clamped to 0..1 (0 for an empty track).
double seekFracAt(double x, double width);
// "00:07 / 01:30": the bounded position and the duration.
QString seekPositionValue(std::chrono::milliseconds position, std::chrono::milliseconds duration);
// Where a key sends the bar from its shown position; none: the key is not the
// bar's (also with a modifier held or without a duration).
std::optional<std::chrono::milliseconds> seekKeyTarget(int key, Qt::KeyboardModifiers modifiers,
                                                       std::chrono::milliseconds shown,
                                                       std::chrono::milliseconds duration);

struct SeekBarLayout {
  enum class Labels { both, positionOnly, none };
  Labels labels = Labels::none;
  int labelWidth = 0;  // each label's width
  int trackLeft = 0;
  int trackWidth = 0;
  bool operator==(const SeekBarLayout&) const = default;
};
// The row for a bar of the given width whose widest time label measures
// labelWidth: both labels 10 apart from the track while there is room for
// two, the position label alone while there is room for one, else the track.
SeekBarLayout seekBarLayout(int width, int labelWidth);

struct SeekTrackPaint {
  double played = 0;    // 0..1
  double buffered = 0;  // 0..1
  double knobLeft = 0;  // the 12-wide knob's left edge
  bool operator==(const SeekTrackPaint&) const = default;
};
SeekTrackPaint seekTrackPaint(std::chrono::milliseconds shown, std::chrono::milliseconds buffer,
                              std::chrono::milliseconds duration, double trackWidth);

// ---- the bar

class VideoSeekBar final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kTrackHeight = 36;
  static constexpr int kBubbleRoom = 24;  // above the track, for the time bubble
  static constexpr std::chrono::milliseconds kStep{2000};

  explicit VideoSeekBar(MediaPlayer* player, QWidget* parent = nullptr);
  ~VideoSeekBar() override;

  // Another player (or none): pending seeks are forgotten.
  void setPlayer(MediaPlayer* player);
  MediaPlayer* player() const { return player_; }
  // Whether the bar's page is the current one (seeks and keys need it);
  // default: always.
  void setCurrentTest(std::function<bool()> current) { current_ = std::move(current); }

  std::chrono::milliseconds position() const { return position_; }
  std::chrono::milliseconds duration() const { return duration_; }
  // The position shown: the dragged point while dragging, else position().
  std::chrono::milliseconds displayPosition() const;
  std::optional<double> dragFraction() const { return drag_; }
  SeekBarLayout currentLayout() const;
  QRect trackRect() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool ready() const { return duration_.count() > 0; }
  bool isCurrent() const;
  void seek(std::chrono::milliseconds target);
  void seekToFrac(double fraction);
  void cancelDrag();
  void attach();
  void syncFocusPolicy();
  void syncAccessibility();
  int labelWidth() const;
  double fracAtPointer(double x) const;

  QPointer<MediaPlayer> player_;
  std::function<bool()> current_;
  std::chrono::milliseconds position_{0};
  std::chrono::milliseconds duration_{0};
  std::chrono::milliseconds buffer_{0};
  std::optional<double> hover_;
  std::optional<double> drag_;
  std::optional<QPoint> pressAt_;
  int seekGen_ = 0;
  QList<QMetaObject::Connection> connections_;
};

}  // namespace orlimar
