#pragma once

// The muted, looping clip a video item's context-menu preview plays over
// its thumbnail. A session owns the clip from the preview's start to its
// end: it gets a play URL from the vault's media proxy, plays it on a
// player (sound off, volume 0, repeating) and publishes what the card
// needs (attached, the picture's size, failed, first frame shown). Closing
// the preview disposes the session, which disposes the player and gives
// the URL back, each exactly once, also when the URL arrives after the
// preview closed. A failed clip is final and lets go of everything at once;
// nothing is reported to the user. UI thread only.

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "engine/async/future.h"

class QWidget;

namespace orlimar {

class AppVault;
class ViewerClipPlayer;

struct MenuClipState {
  bool attached = false;  // a video output exists
  std::optional<QSize> displaySize;
  bool failed = false;
  bool hasFrame = false;
  bool operator==(const MenuClipState&) const = default;
};

// The start-up watchdog: a clip fails only when the player was opened,
// reported an error and is then idle, before any frame was shown. A frame,
// a close or an earlier verdict ends the watch; of quick idle changes only
// the last answer of the idle query counts.
class MenuClipStartupCheck {
 public:
  MenuClipStartupCheck(std::function<engine::Future<bool>()> idleQuery, std::function<void()> onFailure);

  void opened();
  void error();
  void idleChanged();
  void finish() { *finished_ = true; }
  bool finished() const { return *finished_; }

 private:
  std::function<engine::Future<bool>()> idleQuery_;
  std::function<void()> onFailure_;
  bool opened_ = false;
  bool errorSeen_ = false;
  // Shared with the idle queries in flight, which may outlive the check.
  std::shared_ptr<bool> finished_ = std::make_shared<bool>(false);
  std::shared_ptr<quint64> generation_ = std::make_shared<quint64>(0);
};

class MenuClipSession final : public QObject {
  Q_OBJECT

 public:
  // The player comes from parent when it is a widget (makeViewerClipPlayer).
  MenuClipSession(std::shared_ptr<AppVault> vault, QString id, QObject* parent = nullptr);
  ~MenuClipSession() override;

  const MenuClipState& state() const { return state_; }
  // Starts the clip (once).
  void start();
  // The clip's picture (owned by parent), or none without a player.
  QWidget* buildVideo(QWidget* parent);
  // Lets go of the player and the URL; the returned future is the one
  // release (the same for every call).
  engine::Future<void> release();
  void dispose();
  bool isDisposed() const { return disposed_; }
  ViewerClipPlayer* player() const;

 signals:
  void stateChanged(const orlimar::MenuClipState& state);

 private:
  QCoro::Task<> run();
  QCoro::Task<> open(QString url);
  void update(bool failed = false, std::optional<bool> hasFrame = std::nullopt);
  void publish(const MenuClipState& state);

  std::shared_ptr<AppVault> vault_;
  QString id_;
  MenuClipState state_;
  bool started_ = false;
  bool disposed_ = false;
  bool closed_ = false;
  QString url_;
  QPointer<ViewerClipPlayer> player_;
  std::unique_ptr<MenuClipStartupCheck> check_;
  std::optional<engine::Future<void>> release_;
};

}  // namespace orlimar
