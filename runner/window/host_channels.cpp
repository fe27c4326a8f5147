/*
 * Answers three small channels for the window: fixed distribution flags, menu labels together with
 * raising the window, and the double-click interval. Each handler is a coroutine that compares the
 * method name, returns a value, and throws NotImplementedException for a name it does not know.
 */
#include "window/host_channels.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QStyleHints>
#include <QWidget>

#include "engine/channels/channel_errors.h"
#include "shell/frame/host_window_channels.h"

namespace orlimar {

using engine::MethodCall;
using engine::Value;

QCoro::Task<Value> handleDistributionCall(MethodCall call) {
  if (call.method == distribution_channel::method::capabilities) {
    // Linux builds are never store builds and never sandboxed, so no vault
    // location bridge is served either.
    co_return Value::map({{distribution_channel::key::macAppStore, false}, {distribution_channel::key::ready, false}});
  }
  throw engine::NotImplementedException();
}

QCoro::Task<Value> handleWindowMenuCall(WindowMenuTargets targets, MethodCall call) {
  if (call.method == window_menu_channel::method::labels) {
    const Value& args = call.arguments;
    if (!args.isMap()) co_return Value();
    // The whole map is checked before a label changes, so one non-string key or value leaves both
    // labels as they were.
    for (const auto& [key, value] : args.toMap()) {
      if (!key.isString() || !value.isString()) co_return Value();
    }
    if (const Value* file = args.find(window_menu_channel::key::file)) {
      if (targets.fileMenu) targets.fileMenu->setTitle(file->toString());
    }
    if (const Value* close = args.find(window_menu_channel::key::close)) {
      if (targets.closeItem) targets.closeItem->setText(close->toString());
    }
    co_return Value();
  }
  if (call.method == window_menu_channel::method::show) {
    if (QWidget* window = targets.window) {
      // show() alone would leave a minimized window minimized, so it is restored first.
      if (window->isMinimized()) window->showNormal();
      window->show();
      window->raise();
      window->activateWindow();
    }
    co_return Value();
  }
  throw engine::NotImplementedException();
}

QCoro::Task<Value> handlePointerSettingsCall(MethodCall call) {
  if (call.method == pointer_settings_channel::method::doubleClickInterval) {
    // Qt gives whole milliseconds, so 400 becomes 0.4; dividing by an integer 1000 would truncate
    // that to 0.
    co_return Value(QGuiApplication::styleHints()->mouseDoubleClickInterval() / 1000.0);
  }
  throw engine::NotImplementedException();
}

}  // namespace orlimar
