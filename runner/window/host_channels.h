#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>

#include "engine/channels/method_codec.h"
#include "engine/channels/value.h"

class QAction;
class QMenu;
class QWidget;

namespace orlimar {

// The channels' names, methods and keys are in shell/frame/host_window_channels.h.

// orlimar/distribution: this build is never a store build and never sandboxed.
QCoro::Task<engine::Value> handleDistributionCall(engine::MethodCall call);

// orlimar/window_menu: menu titles and bringing the window to the front.
struct WindowMenuTargets {
  QPointer<QMenu> fileMenu;
  QPointer<QAction> closeItem;
  QPointer<QWidget> window;
};
QCoro::Task<engine::Value> handleWindowMenuCall(WindowMenuTargets targets, engine::MethodCall call);

// orlimar/pointer_settings: the desktop's double-click interval in seconds.
QCoro::Task<engine::Value> handlePointerSettingsCall(engine::MethodCall call);

}  // namespace orlimar
