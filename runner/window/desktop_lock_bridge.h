#pragma once

// The runner's desktop lock cover. When the machine is about to sleep, the
// screen locks, the screen saver starts or the user session is switched
// away, the window's contents are hidden at once under a plain opaque cover,
// before App has drawn its own lock screen; App is told "lock" with a
// numbered lock event on "orlimar/desktop_lock" and answers "covered" with
// that number once its own cover is painted, and only then does the runner
// remove its cover.
//
//   auto bridge = std::make_unique<DesktopLockBridge>(window, messenger, makeSystemLockSignals());
//
// The system events come from a DesktopLockSignals source; the real one
// listens on D-Bus, tests drive a fake. UI thread only.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "engine/channels/method_codec.h"
#include "engine/channels/value.h"

namespace orlimar::engine {
class BinaryMessenger;
class MethodChannel;
}  // namespace orlimar::engine

namespace orlimar {

// Where lock events come from.
class DesktopLockSignals : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~DesktopLockSignals() override = default;

  // Starts listening; answers whether at least one system event is now
  // really listened to.
  virtual bool start() = 0;
  virtual bool isListening() const = 0;

 signals:
  // The system will sleep, the screen locked or the session went away.
  void lockRequested();
};

// The desktop's events over D-Bus: logind's PrepareForSleep (system bus), the
// Lock signal and the Active property of this process's logind session, and
// the screen saver's ActiveChanged (session bus).
class LogindLockSignals final : public DesktopLockSignals {
  Q_OBJECT

 public:
  explicit LogindLockSignals(QObject* parent = nullptr);
  ~LogindLockSignals() override;

  bool start() override;
  bool isListening() const override { return listening_; }

 private slots:
  void prepareForSleep(bool starting);
  void sessionLock();
  void sessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
  void screenSaverActiveChanged(bool active);

 private:
  void watchSession(const QString& objectPath);
  void findSessionById();

  bool listening_ = false;
  QString sessionPath_;
};

std::unique_ptr<DesktopLockSignals> makeSystemLockSignals();

class DesktopLockBridge final : public QObject {
  Q_OBJECT

 public:
  DesktopLockBridge(QWidget* window, engine::BinaryMessenger& messenger, std::unique_ptr<DesktopLockSignals> source,
                    QObject* parent = nullptr);
  ~DesktopLockBridge() override;

  // One lock event: a new generation, the cover, and "lock" to App.
  void lockNow();

  std::int64_t generation() const { return generation_; }
  std::int64_t pending() const { return pending_; }
  QWidget* cover() const { return cover_.data(); }
  DesktopLockSignals* source() const { return source_.get(); }

  // The channel's handler: "pending" and "covered".
  engine::Value handle(const engine::MethodCall& call);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* contentView() const;
  void removeCover();

  QPointer<QWidget> window_;
  std::unique_ptr<engine::MethodChannel> channel_;
  std::unique_ptr<DesktopLockSignals> source_;
  std::int64_t generation_ = 0;
  std::int64_t pending_ = 0;
  QPointer<QWidget> cover_;
};

}  // namespace orlimar
