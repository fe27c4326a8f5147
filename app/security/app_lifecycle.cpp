#include "security/app_lifecycle.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWindow>

namespace orlimar {

namespace {

// The platforms whose Qt integration never reports Qt::ApplicationHidden.
bool platformNeverReportsHidden() {
  const QString name = QGuiApplication::platformName();
  return name == QLatin1String("xcb") || name.startsWith(QLatin1String("wayland"));
}

// Windows a person sees as the application's: not popups, tool tips or splashes.
bool countsAsAppWindow(const QWindow* window) {
  switch (window->type()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
      return true;
    default:
      return false;
  }
}

// Every open window that has been on screen is minimised or unmapped, and
// there is at least one. Windows not exposed yet do not count.
bool windowsOffScreen(const QSet<const QWindow*>& everExposed) {
  bool any = false;
  for (const QWindow* window : QGuiApplication::topLevelWindows()) {
    if (!countsAsAppWindow(window) || !window->isVisible() || !everExposed.contains(window)) continue;
    if (window->isExposed() && !(window->windowStates() & Qt::WindowMinimized)) return false;
    any = true;
  }
  return any;
}

}  // namespace

AppLifecycle::AppLifecycle() = default;

void AppLifecycle::attach() {
  if (attached_) return;
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app) return;
  attached_ = true;
  connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) { report(s); });
  connect(app, &QCoreApplication::aboutToQuit, this, [this] { report(AppLifecycleState::detached); });
  if (platformNeverReportsHidden()) app->installEventFilter(this);
}

AppLifecycle& AppLifecycle::instance() {
  // Lives for the whole run; parented nowhere so that it outlasts every widget.
  static AppLifecycle* lifecycle = new AppLifecycle;
  lifecycle->attach();  // once the application object exists
  return *lifecycle;
}

AppLifecycleState AppLifecycle::fromQt(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive:
      return AppLifecycleState::resumed;
    case Qt::ApplicationInactive:
      return AppLifecycleState::inactive;
    case Qt::ApplicationHidden:
      return AppLifecycleState::hidden;
    case Qt::ApplicationSuspended:
      return AppLifecycleState::paused;
  }
  return AppLifecycleState::inactive;
}

void AppLifecycle::report(Qt::ApplicationState state) {
  // Losing the focus to the window manager while minimising arrives as
  // inactive, before or after the windows went away.
  if (windowsHidden_) return;
  report(fromQt(state));
}

void AppLifecycle::report(AppLifecycleState state) { state_.setValue(state); }

bool AppLifecycle::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Expose:
    case QEvent::WindowStateChange:
    case QEvent::Show:
    case QEvent::Hide:
      if (watched->isWindowType() && !checkQueued_) {
        // Looked at once the platform's events of this turn are all in.
        checkQueued_ = true;
        QMetaObject::invokeMethod(this, &AppLifecycle::checkWindows, Qt::QueuedConnection);
      }
      break;
    default:
      break;
  }
  return false;
}

void AppLifecycle::checkWindows() {
  checkQueued_ = false;
  for (const QWindow* window : QGuiApplication::topLevelWindows()) {
    if (!window->isExposed() || everExposed_.contains(window)) continue;
    everExposed_.insert(window);
    connect(window, &QObject::destroyed, this, [this, window] { everExposed_.remove(window); });
  }
  const bool hidden = windowsOffScreen(everExposed_);
  if (hidden == windowsHidden_) return;
  windowsHidden_ = hidden;
  if (hidden) {
    report(AppLifecycleState::hidden);
  } else if (state_.value() != AppLifecycleState::detached) {
    report(QGuiApplication::applicationState());
  }
}

bool appIsForeground() {
  const auto& state = AppLifecycle::instance().state().value();
  return !state || *state == AppLifecycleState::resumed;
}

}  // namespace orlimar
