#pragma once

// A live photo's motion clip on its photo page. Pressing and holding the
// photo plays the clip over it (with sound unless live photos are muted in
// the settings); letting go pauses it. 350 ms after the page becomes
// current the player is prepared in the background so that the hold starts
// at once. The clip streams from the vault's media proxy by a play URL,
// which is given back exactly once: by a start that turns out stale, or by
// release() (the page stops being current, the proxy restarts, the page or
// the vault goes). Every failure is silent: the page stays a still photo
// and can be held again.
//
// States: idle (no player) → starting → ready (open, paused at the start)
// → playing while held; the clip's end, the hold's end and release() step
// back. Each release raises the generation; a start that finds another
// generation after a wait stops and gives back what it got. UI thread only.

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "engine/async/clock.h"
#include "engine/async/future.h"

#include <QCoro/QCoroTask>

class QWidget;

namespace orlimar {

class AppVault;
class AudioSession;
class ViewerClipPlayer;

// The quarter turns to apply on top of the player's own rotation when the
// runner reports answer degrees and the player applies applied: none when
// nothing is to change (no answer, not a multiple of 90, the same turns).
std::optional<int> viewerLiveQuarterTurns(std::optional<int> answer, int applied, int currentTurns);

// The fade of the clip over its photo (and of the badge the other way):
// from where it stands to 0 or 1 in 180 ms, linear, in frames of the clock;
// at once under reduced motion. UI thread only.
class ViewerLiveFade final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kDuration{180};
  // Twelve frames: the last lands on the end.
  static constexpr std::chrono::milliseconds kFrame{15};

  explicit ViewerLiveFade(engine::Clock& clock, QObject* parent = nullptr);

  double value() const { return value_; }
  double target() const { return target_; }
  void setTarget(double target);

 signals:
  void changed(double value);

 private:
  void set(double value);

  engine::Clock& clock_;
  double value_ = 0;
  double from_ = 0;
  double target_ = 0;
  std::chrono::milliseconds start_{0};
  engine::TimerHandle ticker_;
};

class ViewerLivePhoto final : public QObject {
  Q_OBJECT

 public:
  enum class State { idle, starting, ready, playing };
  static constexpr std::chrono::milliseconds kWarmupDelay{350};
  static constexpr std::chrono::milliseconds kFirstFrameWait{3000};

  struct Host {
    // Dialogs (the network confirmation), the settings and the clip player
    // (makeViewerClipPlayer) hang on it.
    QWidget* context = nullptr;
    // The photo page is the settled current page.
    std::function<bool()> isCurrent;
    // Takes in the new player's view before the clip opens (a view drawn
    // with OpenGL opens its clip only once it is shown).
    std::function<void(ViewerClipPlayer* player)> attachView;
  };

  ViewerLivePhoto(std::shared_ptr<AppVault> vault, QString partnerId, Host host,
                  engine::Clock& clock = engine::Clock::instance(), QObject* parent = nullptr);
  ~ViewerLivePhoto() override;

  State state() const { return state_; }
  bool holding() const { return holding_; }
  bool soundOn() const { return soundOn_; }
  int quarterTurns() const { return quarterTurns_; }
  ViewerClipPlayer* player() const;
  const QString& playUrl() const { return url_; }

  // Prepares the player after 350 ms when the page is current and idle.
  void warmup();
  // A press-and-hold began (warmup: the background preparation).
  void holdStart(bool warmup = false);
  void holdEnd();
  // Lets go of the player and gives the play URL back.
  void release();

 signals:
  void stateChanged(orlimar::ViewerLivePhoto::State state);
  void quarterTurnsChanged(int turns);

 private:
  QCoro::Task<> start(quint64 generation, bool warmup);
  QCoro::Task<> readRotation(QString url, quint64 generation);
  // The clip's size in bytes as the catalog gives it (0 when unknown).
  QCoro::Task<qint64> partnerSize(std::shared_ptr<AppVault> vault) const;
  void play();
  void soundStop();
  void setState(State state);
  bool muted() const;

  std::shared_ptr<AppVault> vault_;
  QString partnerId_;
  Host host_;
  engine::Clock& clock_;
  State state_ = State::idle;
  bool holding_ = false;
  bool soundOn_ = false;
  quint64 generation_ = 0;
  int quarterTurns_ = 0;
  QString url_;
  QPointer<ViewerClipPlayer> player_;
  QMetaObject::Connection completion_;
  engine::TimerHandle warmupTimer_;
};

}  // namespace orlimar
