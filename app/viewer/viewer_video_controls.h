#pragma once

// The desktop control bar of a playing video: the seek bar above a row with
// play-or-pause and volume on the left, the playback speed and full screen
// on the right. The speed button shows the player's rate ("1.5×") and opens
// a menu of seven speeds; a chosen speed goes to the player and, once it
// took it, to the viewer, which starts its next video at it. UI thread only.

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>

#include "engine/async/future.h"

class QScrollArea;

namespace orlimar {

class CircularSpinner;
class MediaPlayer;
class VideoSeekBar;

// The speeds of the menu, in its order.
inline constexpr std::array<double, 7> kVideoSpeeds{0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0};
// "1×", "0.75×", "1.5×": a whole rate without decimals, any other in its
// shortest decimal form.
QString videoSpeedLabel(double rate);

class VideoSpeedButton final : public QAbstractButton {
  Q_OBJECT

 public:
  struct Fields {
    std::function<bool()> isActive;       // the page's activity test
    std::function<void()> onInteraction;  // the menu opens (the viewer stops its slideshow)
    std::function<void(double)> onRate;   // a rate the player took
  };

  VideoSpeedButton(MediaPlayer* player, Fields fields, QWidget* parent = nullptr);
  ~VideoSpeedButton() override;

  void setPlayer(MediaPlayer* player);
  double rate() const { return rate_; }
  bool isBusy() const { return busy_; }
  bool isMenuOpen() const { return menuOpen_; }

  // Opens the menu (activation does the same); finishes when it closed and
  // a chosen rate was applied.
  engine::Future<void> openMenu();

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QCoro::Task<> open();
  bool active() const;
  bool owns(MediaPlayer* player, int generation) const;
  bool routeCurrent() const;
  void attach();
  void setBusy(bool busy);
  void restoreFocus();

  QPointer<MediaPlayer> player_;
  Fields fields_;
  double rate_ = 1.0;
  int generation_ = 0;
  bool menuOpen_ = false;
  bool busy_ = false;
  CircularSpinner* spinner_ = nullptr;
  QMetaObject::Connection rateConnection_;
};

// The bar over the bottom of a video page.
class ViewerDesktopVideoControls final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRowHeight = 44;
  // The least room between the two ends of the row.
  static constexpr int kRowGap = 12;

  ViewerDesktopVideoControls(MediaPlayer* player, VideoSpeedButton* speedButton, QWidget* parent = nullptr);

  // The space kept free under the bar (ignored in full screen).
  void setBottomInset(double inset);
  double bottomInset() const { return bottomInset_; }
  bool isFullScreen() const;

  VideoSeekBar* seekBar() const { return seekBar_; }
  QAbstractButton* playButton() const { return play_; }
  QAbstractButton* volumeButton() const { return volume_; }
  QAbstractButton* fullScreenButton() const { return fullScreen_; }
  VideoSpeedButton* speedButton() const { return speed_; }
  // The sideways scrolling row that holds the buttons.
  QScrollArea* buttonRow() const { return row_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void layoutRow();

  QPointer<MediaPlayer> player_;
  VideoSeekBar* seekBar_;
  QScrollArea* row_;
  QWidget* rowContent_;
  QAbstractButton* play_;
  QAbstractButton* volume_;
  QWidget* volumeSlider_;
  VideoSpeedButton* speed_;
  QAbstractButton* fullScreen_;
  double bottomInset_ = 0;
  double unmutedVolume_ = 100;
  QPointer<QWidget> watchedWindow_;
};

}  // namespace orlimar
