/*
 * Answers from the hook when one is set, otherwise from Qt's application state, with Inactive
 * counting as foreground until a state change is seen.
 */
#include "engine/platform/foreground.h"

#include <QGuiApplication>

#include "engine/platform/platform_hooks.h"

namespace orlimar::engine {

namespace {

// Qt's application state; "not yet known" until the state first changes.
bool qtForeground() {
  if (!qGuiApp) return true;
  static bool reported = false;
  // The static initialiser runs once, so repeated calls add no further connections.
  static const bool watching = [] {
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, qGuiApp,
                     [](Qt::ApplicationState) { reported = true; });
    return true;
  }();
  (void)watching;
  const Qt::ApplicationState state = QGuiApplication::applicationState();
  // Hidden and Suspended count as background even before a report.
  return state == Qt::ApplicationActive || (!reported && state == Qt::ApplicationInactive);
}

}  // namespace

bool appIsForeground() {
  const std::function<bool()>& probe = platformHooks().foreground;
  return probe ? probe() : qtForeground();
}

}  // namespace orlimar::engine
