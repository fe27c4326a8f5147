/*
 * Draws and runs the controls over a video: a pill that opens a menu of playback rates, and a bar
 * holding the seek bar, play, volume and full-screen buttons around that pill. State flows one
 * way: clicks and drags call the player, and the player's change signals repaint the widgets,
 * whose icons and volume level are read from it at paint time. The speed button is the exception,
 * keeping its own copy of the rate and guarding its asynchronous menu with a generation count that
 * each change of player raises. The bar places its children by hand and redoes this on show,
 * resize, label changes and window state changes.
 */
#include "viewer/viewer_video_controls.h"

#include "engine/async/spawn.h"
#include "engine/async/frame_scheduler.h"
#include "engine/ui/route.h"
#include "l10n/texts.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/desktop_scroll.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "viewer/viewer_bars.h"
#include "viewer/viewer_player.h"
#include "viewer/viewer_seek_bar.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>

namespace orlimar {

// A rate within 1e-9 of a whole number is written without decimals, so 2.0 gives "2×" despite
// rounding noise. Others keep up to six significant digits, so 1.25 gives "1.25×".
QString videoSpeedLabel(double rate) {
  const double whole = std::round(rate);
  const QString number = std::abs(rate - whole) < 1e-9 ? QString::number(qint64(whole)) : QString::number(rate, 'g', 6);
  return number + QChar(0x00D7);
}

// ---- the speed button ---------------------------------------------------------------------------------

VideoSpeedButton::VideoSpeedButton(MediaPlayer* player, Fields fields, QWidget* parent)
    : QAbstractButton(parent), fields_(std::move(fields)), spinner_(new CircularSpinner(16, 2, this)) {
  setObjectName(QStringLiteral("video-speed-button"));
  // Reached by Tab; a click leaves the keyboard with the page.
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  setToolTip(texts().playbackSpeed());
  setAccessibleName(texts().playbackSpeed());
  new VaultSingleActivation(this);
  spinner_->hide();
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (!busy_) (void)openMenu();
  });
  setPlayer(player);
}

VideoSpeedButton::~VideoSpeedButton() { ++generation_; }

// Makes the button follow another player, or none. The generation rises before anything else
// changes, so an open() still waiting on its menu finds itself outdated and neither applies its
// choice nor touches the flags reset here.
void VideoSpeedButton::setPlayer(MediaPlayer* player) {
  // The same player is skipped only while its signal is still connected. The constructor's first
  // call therefore goes through even for null, and so does a new player at the address of a
  // destroyed one.
  if (player == player_ && rateConnection_) return;
  ++generation_;
  disconnect(rateConnection_);
  busy_ = false;
  menuOpen_ = false;
  spinner_->hide();
  player_ = player;
  attach();
}

// Takes the rate from the player, or 1.0 without one, then follows later changes made anywhere
// else.
void VideoSpeedButton::attach() {
  rate_ = player_ ? player_->speed() : 1.0;
  if (player_) {
    MediaPlayer* from = player_;
    rateConnection_ = connect(from, &MediaPlayer::speedChanged, this, [this, from](double rate) {
      // While busy, open() is setting the speed and records the result itself. Comparing the
      // captured player with player_ drops a signal from one that has since been replaced.
      if (busy_ || from != player_ || rate == rate_) return;
      rate_ = rate;
      setAccessibleDescription(videoSpeedLabel(rate_));
      // The label's width depends on the rate. With no layout on the visible parent, Qt posts it a
      // LayoutRequest, which the control bar's event filter answers by placing the row again.
      updateGeometry();
      update();
    });
  }
  setAccessibleDescription(videoSpeedLabel(rate_));
  updateGeometry();
  update();
}

// A button outside any route counts as being on the current one.
bool VideoSpeedButton::routeCurrent() const {
  const engine::Route* route = engine::Route::of(this);
  return !route || route->isCurrent();
}

// Each of the three conditions can veto: the caller's isActive, the route and the section scope. A
// missing callback or route does not.
bool VideoSpeedButton::active() const {
  if (fields_.isActive && !fields_.isActive()) return false;
  const engine::Route* route = engine::Route::of(this);
  if (route && !route->isActive()) return false;
  return VaultSectionScope::isCurrentOf(this);
}

// Tells an operation whether the button still belongs to it. Comparing the pointer alone would
// miss a switch to another player and back, which the generation catches.
bool VideoSpeedButton::owns(MediaPlayer* player, int generation) const {
  return active() && generation == generation_ && player == player_;
}

// Starts open() as a spawned task and returns a future for its end. An exception from open() is
// passed on through that future.
engine::Future<void> VideoSpeedButton::openMenu() {
  engine::Promise<void> done;
  engine::Future<void> future = done.future();
  engine::spawn(
      this,
      [](VideoSpeedButton* self, engine::Promise<void> done) -> QCoro::Task<> {
        const QPointer<VideoSpeedButton> guard(self);
        try {
          co_await self->open();
        } catch (...) {
          done.setException(std::current_exception());
          co_return;
        }
        done.setValue();
        (void)guard;
      }(this, done),
      QStringLiteral("viewer.speed"));
  return future;
}

// Shows the menu, waits for it to close, then applies the pick. The button, its player or its
// route may change during the wait, so what was checked before it is checked again afterwards.
QCoro::Task<> VideoSpeedButton::open() {
  if (!active() || menuOpen_ || busy_ || !routeCurrent()) co_return;
  if (fields_.onInteraction) fields_.onInteraction();
  // onInteraction is the caller's code and may have changed what active() depends on.
  if (!active()) co_return;
  const QPointer<VideoSpeedButton> guard(this);
  QPointer<MediaPlayer> player = player_;
  const int generation = generation_;
  // The entries' callbacks write the pick here and the coroutine reads it after the menu closes.
  // Shared ownership keeps it alive for both; an empty value means the menu closed without a pick.
  auto choice = std::make_shared<std::optional<double>>();
  menuOpen_ = true;
  std::vector<VaultSheetAction> entries;
  for (const double speed : kVideoSpeeds) {
    // Exact comparison: a current rate that is not in kVideoSpeeds leaves every entry unmarked.
    const bool current = speed == rate_;
    entries.push_back({.icon = current ? glyphs::check() : VaultGlyph{},
                       .label = videoSpeedLabel(speed),
                       .selected = current,
                       .onTap = [choice, speed] { *choice = speed; }});
  }
  try {
    const engine::Future<void> closed = showFrostedMenuFor(this, entries, true, 140, texts().playbackSpeed());
    co_await closed;
  } catch (...) {
    if (guard && generation == generation_) menuOpen_ = false;
    throw;
  }
  // The button may have been destroyed while the menu was open, so no member may be touched before
  // this check.
  if (!guard) co_return;
  // After a change of player the flag was already reset and may by now belong to a newer menu.
  if (generation == generation_) menuOpen_ = false;
  // Nothing is sent to the player when it is gone or replaced, when no entry was picked, when the
  // pick equals the current rate, or when another route has come on top.
  if (!player || !owns(player, generation) || !*choice || **choice == rate_ || !routeCurrent()) co_return;
  const double chosen = **choice;
  setBusy(true);
  const bool applied = player->setSpeed(chosen);
  if (generation == generation_) setBusy(false);
  // Focus is looked at one frame later, whether or not the speed was applied. The callback can
  // outlive the button, hence the guarded pointer.
  engine::FrameScheduler::instance().addPostFrameCallback([guard] {
    if (guard) guard->restoreFocus();
  });
  if (applied) {
    if (owns(player, generation)) {
      rate_ = chosen;
      setAccessibleDescription(videoSpeedLabel(rate_));
      updateGeometry();
      update();
      // Reports only rates picked in this menu; changes arriving through speedChanged update the
      // label without this call.
      if (fields_.onRate) fields_.onRate(chosen);
    }
  } else if (owns(player, generation) && routeCurrent()) {
    showVaultSnack(this, texts().feedbackUpdateFailed(), {.tone = VaultFeedbackTone::error});
  }
}

// Disabling the button stops further clicks, while the spinner takes the label's place and
// assistive technology hears the working text instead of the rate.
void VideoSpeedButton::setBusy(bool busy) {
  busy_ = busy;
  setEnabled(!busy);
  spinner_->setVisible(busy);
  setAccessibleDescription(busy ? texts().feedbackWorking() : videoSpeedLabel(rate_));
  update();
}

// Takes the focus back only when no widget or just the window holds it, so a widget that gained it
// meanwhile keeps it.
void VideoSpeedButton::restoreFocus() {
  if (busy_ || !player_ || !owns(player_, generation_) || !routeCurrent()) return;
  // Focus fell back to the window when the menu closed: take it again.
  QWidget* focused = QApplication::focusWidget();
  if (!focused || focused == window()) setFocus(Qt::OtherFocusReason);
}

// The font must match the one in paintEvent, or the label will not fit its pill. A 30-pixel label
// gives max(44, 56) + 6 = 62 wide. Painting insets 3 at each side and 5 above and below, leaving a
// 56 by 34 pill, whose corner radius of 17 makes the ends round.
QSize VideoSpeedButton::sizeHint() const {
  QFont font = this->font();
  font.setPixelSize(13);
  font.setWeight(QFont::DemiBold);
  const int text = QFontMetrics(font).horizontalAdvance(videoSpeedLabel(rate_));
  return {std::max(44, text + 26) + 6, 34 + 10};
}

void VideoSpeedButton::keyPressEvent(QKeyEvent* event) {
  // Return and Enter are handled here, and auto-repeat is excluded so that holding the key does
  // not click again and again. Other keys go to the base class.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
    event->accept();
    if (!busy_) click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void VideoSpeedButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF pill = QRectF(rect()).adjusted(3, 5, -3, -5);
  p.setPen(Qt::NoPen);
  p.setBrush(viewerChromeFill());
  p.drawRoundedRect(pill, 17, 17);
  if (isDown()) {
    p.setBrush(QColor(255, 255, 255, 40));
    p.drawRoundedRect(pill, 17, 17);
  }
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(P::brass(), 1.5));
    p.drawRoundedRect(pill.adjusted(0.75, 0.75, -0.75, -0.75), 17, 17);
  }
  const QColor ink = P::brightness() == Brightness::dark ? Qt::white : QColor(0x1A, 0x1C, 0x20);
  spinner_->setColor(ink);
  // Half of the spinner's 16 pixels on each side of the centre. Placing it at paint time keeps it
  // centred when the label's width changes.
  spinner_->move(int(pill.center().x() - 8), int(pill.center().y() - 8));
  if (busy_) return;
  QFont font = this->font();
  font.setPixelSize(13);
  font.setWeight(QFont::DemiBold);
  p.setFont(font);
  p.setPen(ink);
  p.drawText(pill, Qt::AlignCenter, videoSpeedLabel(rate_));
}

// ---- the control bar ----------------------------------------------------------------------------------

namespace {

enum class VideoControlIcon { play, pause, volume, muted, fullScreen, leaveFullScreen };

// A round icon button of the bar.
class VideoControlButton final : public QAbstractButton {
 public:
  // The icon is a callback asked on every paint, so a button stores no state and needs only
  // update() when what it shows has changed.
  VideoControlButton(std::function<VideoControlIcon()> icon, QWidget* parent)
      : QAbstractButton(parent), icon_(std::move(icon)) {
    // Reached by Tab; a click leaves the keyboard with the page.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    new VaultSingleActivation(this);
  }
  QSize sizeHint() const override { return {44, 44}; }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
      event->accept();
      click();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(4, 4, -4, -4);
    if (underMouse() || isDown()) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(255, 255, 255, isDown() ? 60 : 30));
      p.drawEllipse(box);
    }
    if (hasFocus()) {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(P::brass(), 1.5));
      p.drawEllipse(box.adjusted(0.75, 0.75, -0.75, -0.75));
    }
    // The glyph coordinates below are relative to the button's centre.
    p.translate(box.center());
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    switch (icon_()) {
      case VideoControlIcon::play: {
        const QPointF tri[3] = {{-5, -8}, {-5, 8}, {8, 0}};
        p.drawPolygon(tri, 3);
        break;
      }
      case VideoControlIcon::pause:
        p.drawRoundedRect(QRectF(-7, -8, 5, 16), 1, 1);
        p.drawRoundedRect(QRectF(2, -8, 5, 16), 1, 1);
        break;
      case VideoControlIcon::volume:
      case VideoControlIcon::muted: {
        const QPointF speaker[6] = {{-9, -3}, {-5, -3}, {0, -8}, {0, 8}, {-5, 3}, {-9, 3}};
        p.drawPolygon(speaker, 6);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
        if (icon_() == VideoControlIcon::muted) {
          p.drawLine(QPointF(3, -4), QPointF(10, 4));
          p.drawLine(QPointF(3, 4), QPointF(10, -4));
        } else {
          // Qt counts arc angles in sixteenths of a degree. Starting at −50° and spanning 100°
          // opens each wave to the right, evenly above and below the middle.
          p.drawArc(QRectF(-4, -6, 12, 12), -50 * 16, 100 * 16);
          p.drawArc(QRectF(-6, -10, 19, 20), -50 * 16, 100 * 16);
        }
        break;
      }
      case VideoControlIcon::fullScreen:
      case VideoControlIcon::leaveFullScreen: {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // Entering full screen draws corners at ±8 with arms running inwards: (8, 8) joins (8, 3)
        // and (3, 8). Leaving draws them at ±2 with arms running outwards: (2, 2) joins (2, 7) and
        // (7, 2).
        const bool out = icon_() == VideoControlIcon::fullScreen;
        for (int sx : {-1, 1})
          for (int sy : {-1, 1}) {
            const QPointF corner(sx * (out ? 8 : 2), sy * (out ? 8 : 2));
            const QPointF a = corner + QPointF(0, -sy * 5 * (out ? 1 : -1));
            const QPointF b = corner + QPointF(-sx * 5 * (out ? 1 : -1), 0);
            const QPointF path[3] = {a, corner, b};
            p.drawPolyline(path, 3);
          }
        break;
      }
    }
  }

 private:
  std::function<VideoControlIcon()> icon_;
};

// A short horizontal slider for the volume, 0..100.
class VideoVolumeSlider final : public QWidget {
 public:
  // The slider holds no value of its own. A drag sets the player's volume, and the knob moves when
  // volumeChanged causes a repaint.
  VideoVolumeSlider(QPointer<MediaPlayer> player, QWidget* parent) : QWidget(parent), player_(std::move(player)) {
    setCursor(Qt::PointingHandCursor);
    if (player_) connect(player_, &MediaPlayer::volumeChanged, this, qOverload<>(&QWidget::update));
  }
  QSize sizeHint() const override { return {72, 44}; }

 protected:
  void mousePressEvent(QMouseEvent* event) override { apply(event->position().x()); }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (event->buttons() & Qt::LeftButton) apply(event->position().x());
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double value = player_ ? std::clamp(player_->volume() / 100.0, 0.0, 1.0) : 0;
    // The 6-pixel margin leaves room for the knob's radius of 5 at both ends; apply() must use the
    // same margin.
    const QRectF track(6, height() / 2.0 - 2, width() - 12, 4);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 60));
    p.drawRoundedRect(track, 2, 2);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * value, 4), 2, 2);
    p.drawEllipse(QPointF(track.left() + track.width() * value, track.center().y()), 5, 5);
  }

 private:
  void apply(double x) {
    // The reverse of the painted mapping: at 72 wide the track is 60, so x = 36 gives 30 / 60, a
    // volume of 50. Drags past an end are clamped, and max(1, …) avoids dividing by zero in a very
    // narrow widget.
    if (player_) player_->setVolume(std::clamp((x - 6) / std::max(1, width() - 12), 0.0, 1.0) * 100.0);
  }
  QPointer<MediaPlayer> player_;
};

}  // namespace

ViewerDesktopVideoControls::ViewerDesktopVideoControls(MediaPlayer* player, VideoSpeedButton* speedButton,
                                                       QWidget* parent)
    : QWidget(parent),
      player_(player),
      seekBar_(new VideoSeekBar(player, this)),
      row_(new QScrollArea(this)),
      rowContent_(new QWidget),
      speed_(speedButton) {
  setObjectName(QStringLiteral("viewer-video-controls"));
  // The button row scrolls sideways when it is too narrow for both ends:
  // by the wheel, and to any of its buttons that takes the focus.
  row_->setObjectName(QStringLiteral("viewer-video-control-row"));
  row_->setFrameShape(QFrame::NoFrame);
  row_->setFocusPolicy(Qt::NoFocus);
  row_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  row_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  row_->setWidget(rowContent_);
  row_->setAutoFillBackground(false);
  row_->viewport()->setAutoFillBackground(false);
  // Must come after setWidget, which turns the content's background filling on; otherwise an
  // opaque strip would cover the video.
  rowContent_->setAutoFillBackground(false);
  new MacHorizontalWheel(row_->horizontalScrollBar(), row_->viewport(), {}, row_);
  QWidget* const row = rowContent_;
  // The callbacks below hold a guarded pointer because the player may be destroyed before the bar.
  QPointer<MediaPlayer> p(player);
  play_ = new VideoControlButton(
      [p] { return p && !p->isPaused() && !p->isCompleted() ? VideoControlIcon::pause : VideoControlIcon::play; }, row);
  connect(play_, &QAbstractButton::clicked, this, [p] {
    if (!p) return;
    // At the end a play starts from the beginning.
    if (p->isCompleted()) {
      p->seek(std::chrono::milliseconds(0));
      p->play();
    } else {
      p->togglePause();
    }
  });
  volume_ = new VideoControlButton(
      [p] { return p && p->volume() > 0 ? VideoControlIcon::volume : VideoControlIcon::muted; }, row);
  connect(volume_, &QAbstractButton::clicked, this, [this, p] {
    if (!p) return;
    if (p->volume() > 0) {
      // Remembered so the next click can restore it: muting at 40 and clicking again returns to
      // 40. With nothing above zero remembered, it goes to 100.
      unmutedVolume_ = p->volume();
      p->setVolume(0);
    } else {
      p->setVolume(unmutedVolume_ > 0 ? unmutedVolume_ : 100);
    }
  });
  volumeSlider_ = new VideoVolumeSlider(p, row);
  fullScreen_ = new VideoControlButton(
      [this] { return isFullScreen() ? VideoControlIcon::leaveFullScreen : VideoControlIcon::fullScreen; }, row);
  connect(fullScreen_, &QAbstractButton::clicked, this, [this] {
    QWidget* top = window();
    if (top->isFullScreen())
      top->showNormal();
    else
      top->showFullScreen();
  });
  // The row now owns the caller's button. Being a direct child of rowContent_ is also what the
  // focus checks in eventFilter and layoutRow look for.
  speed_->setParent(row);
  for (QWidget* w : {static_cast<QWidget*>(play_), static_cast<QWidget*>(volume_), volumeSlider_,
                     static_cast<QWidget*>(speed_), static_cast<QWidget*>(fullScreen_)})
    w->installEventFilter(this);
  // The content is watched for the LayoutRequest posted when the speed button's size changes,
  // since no layout manager handles it here.
  rowContent_->installEventFilter(this);
  if (player) {
    for (auto signal : {&MediaPlayer::pausedChanged, &MediaPlayer::completedChanged})
      connect(player, signal, play_, qOverload<>(&QWidget::update));
    connect(player, &MediaPlayer::volumeChanged, volume_, qOverload<>(&QWidget::update));
  }
  setAttribute(Qt::WA_Hover);
  // Both widgets of a pair must be in the same window, so this chain has to follow the reparenting
  // of the speed button.
  setTabOrder(seekBar_, play_);
  setTabOrder(play_, volume_);
  setTabOrder(volume_, speed_);
  setTabOrder(speed_, fullScreen_);
}

bool ViewerDesktopVideoControls::isFullScreen() const { return window() && window()->isFullScreen(); }

void ViewerDesktopVideoControls::setBottomInset(double inset) {
  if (inset == bottomInset_) return;
  bottomInset_ = inset;
  layoutRow();
}

// The extra 8 pixels are the 4 below the button row and the 4 left above the seek bar by
// layoutRow. The bottom inset counts only outside full screen and is rounded up, so 20.5 adds 21.
QSize ViewerDesktopVideoControls::sizeHint() const {
  const int below = isFullScreen() ? 0 : int(std::ceil(bottomInset_));
  return {480, seekBar_->sizeHint().height() + kRowHeight + 8 + below};
}

// Only observes: the base class gets each event afterwards, so the watched widgets still receive
// theirs.
bool ViewerDesktopVideoControls::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn) {
    if (auto* w = qobject_cast<QWidget*>(watched); w && w->parentWidget() == rowContent_)
      row_->ensureWidgetVisible(w, 0, 0);
  } else if (watched == rowContent_ && event->type() == QEvent::LayoutRequest) {
    layoutRow();  // the speed's label changed its width
  } else if (watched == window() && event->type() == QEvent::WindowStateChange) {
    layoutRow();
    fullScreen_->update();
  }
  return QWidget::eventFilter(watched, event);
}

void ViewerDesktopVideoControls::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Full screen changes the bar's padding and its button.
  if (window() != watchedWindow_) {
    // The window can differ from one show to the next, so the filter moves along with it;
    // otherwise state changes of the former window would keep triggering layouts.
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = window();
    watchedWindow_->installEventFilter(this);
  }
  layoutRow();
}

void ViewerDesktopVideoControls::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutRow();
}

// Places everything from the bottom up: the inset, a 4-pixel gap, the button row, then the seek
// bar directly above it.
void ViewerDesktopVideoControls::layoutRow() {
  const int below = isFullScreen() ? 0 : int(std::ceil(std::max(0.0, bottomInset_)));
  const int rowTop = height() - below - 4 - kRowHeight;
  const int side = 12;
  seekBar_->setGeometry(side, rowTop - seekBar_->sizeHint().height(), std::max(0, width() - 2 * side),
                        seekBar_->sizeHint().height());
  // Left: play, volume and its slider; right: speed and full screen. When
  // the row is too narrow for both ends, the right end follows the left one
  // and the row scrolls.
  row_->setGeometry(side, rowTop, std::max(0, width() - 2 * side), kRowHeight);
  int x = 0;
  for (QWidget* w : {static_cast<QWidget*>(play_), static_cast<QWidget*>(volume_), volumeSlider_}) {
    w->setGeometry(x, 0, w->sizeHint().width(), kRowHeight);
    x += w->sizeHint().width();
  }
  const int speedWidth = speed_->sizeHint().width();
  // Serves as both content width and right edge. The left end takes 44 + 44 + 72 = 160, so a
  // 62-wide speed button needs 266 plus kRowGap. A wider row puts the right end flush with its
  // edge; a narrower one makes the content overflow and scroll.
  const int right = std::max(row_->width(), x + kRowGap + speedWidth + 44);
  rowContent_->resize(right, kRowHeight);
  fullScreen_->setGeometry(right - 44, 0, 44, kRowHeight);
  speed_->setGeometry(right - 44 - speedWidth, 0, speedWidth, kRowHeight);
  // A focused button stays in view as the row narrows.
  if (QWidget* focus = QApplication::focusWidget(); focus && focus->parentWidget() == rowContent_)
    row_->ensureWidgetVisible(focus, 0, 0);
  update();
}

void ViewerDesktopVideoControls::paintEvent(QPaintEvent*) {
  // A soft shade from the bottom so the white controls read over any picture.
  QPainter p(this);
  // The gradient spans the current height, from fully transparent at the top to black at alpha 150
  // of 255 at the bottom.
  QLinearGradient shade(0, 0, 0, height());
  shade.setColorAt(0, QColor(0, 0, 0, 0));
  shade.setColorAt(1, QColor(0, 0, 0, 150));
  p.fillRect(rect(), shade);
}

}  // namespace orlimar
