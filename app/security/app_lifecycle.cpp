#include "security/app_lifecycle.h"

#include <QGuiApplication>

namespace orlimar {

AppLifecycle::AppLifecycle() = default;

void AppLifecycle::attach() {
  if (attached_) return;
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app) return;
  attached_ = true;
  connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) { report(s); });
  connect(app, &QCoreApplication::aboutToQuit, this, [this] { report(AppLifecycleState::detached); });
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

void AppLifecycle::report(Qt::ApplicationState state) { report(fromQt(state)); }

void AppLifecycle::report(AppLifecycleState state) { state_.setValue(state); }

bool appIsForeground() {
  const auto& state = AppLifecycle::instance().state().value();
  return !state || *state == AppLifecycleState::resumed;
}

}  // namespace orlimar
