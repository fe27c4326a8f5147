#pragma once

// The application's lifecycle state, derived from Qt's application state:
// active -> resumed, inactive -> inactive, hidden -> hidden, suspended ->
// paused. Nothing until Qt first reports a state (or a test does). The app
// lock, the background shield and the sensitive leases observe it.
//
// On X11 and Wayland Qt never reports the hidden state: there the
// application is hidden while every window it has shown is minimised or
// unmapped, and Qt's own state applies again once one is back on screen.
// UI thread only.

#include <QObject>
#include <QSet>

#include <optional>

#include "engine/async/value_notifier.h"

class QWindow;

namespace orlimar {

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

class AppLifecycle final : public QObject {
  Q_OBJECT

 public:
  // The application's tracker; follows QGuiApplication::applicationStateChanged
  // once a QGuiApplication exists.
  static AppLifecycle& instance();

  // The latest state; nothing before the first report.
  engine::ValueNotifier<std::optional<AppLifecycleState>>& state() { return state_; }

  // Feeds a Qt application state (the Qt signal calls it; tests may too).
  // While the windows say hidden, the state stays hidden.
  void report(Qt::ApplicationState state);
  // Feeds a lifecycle state directly; detached when the application ends.
  void report(AppLifecycleState state);

  static AppLifecycleState fromQt(Qt::ApplicationState state);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  AppLifecycle();
  void attach();
  void checkWindows();

  bool attached_ = false;
  bool checkQueued_ = false;
  bool windowsHidden_ = false;
  QSet<const QWindow*> everExposed_;
  engine::ValueNotifier<std::optional<AppLifecycleState>> state_;
};

// True when the lifecycle state is resumed or has not been reported yet.
bool appIsForeground();

}  // namespace orlimar
