#include "window/host_channels.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QStyleHints>
#include <QWidget>

#include "engine/channels/channel_errors.h"

namespace orlimar {

using engine::MethodCall;
using engine::Value;

QCoro::Task<Value> handleDistributionCall(MethodCall call) {
  if (call.method == QLatin1String("capabilities")) {
    // Linux builds are never store builds and never sandboxed, so no vault
    // location bridge is served either.
    co_return Value::map({{"macAppStore", false}, {"ready", false}});
  }
  throw engine::NotImplementedException();
}

QCoro::Task<Value> handleWindowMenuCall(WindowMenuTargets targets, MethodCall call) {
  if (call.method == QLatin1String("labels")) {
    const Value& args = call.arguments;
    if (!args.isMap()) co_return Value();
    for (const auto& [key, value] : args.toMap()) {
      if (!key.isString() || !value.isString()) co_return Value();
    }
    if (const Value* file = args.find(u"file")) {
      if (targets.fileMenu) targets.fileMenu->setTitle(file->toString());
    }
    if (const Value* close = args.find(u"close")) {
      if (targets.closeItem) targets.closeItem->setText(close->toString());
    }
    co_return Value();
  }
  if (call.method == QLatin1String("show")) {
    if (QWidget* window = targets.window) {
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
  if (call.method == QLatin1String("doubleClickInterval")) {
    co_return Value(QGuiApplication::styleHints()->mouseDoubleClickInterval() / 1000.0);
  }
  throw engine::NotImplementedException();
}

}  // namespace orlimar
