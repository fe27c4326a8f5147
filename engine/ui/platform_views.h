#pragma once

// Native views that App embeds: the runner registers a widget factory per
// view type, App asks for a view of that type and places the widget it gets
// in its own layout. Each view has a process-wide id (0, 1, 2 ...); a view and App talk on
// a method channel whose name the view type fixes (e.g. "orlimar/mkmap_<id>").
//
// Runner:
//   PlatformViews::shared().registerViewFactory("orlimar/mkmap",
//       [](qint64 id, const Value& args, QWidget* parent) { return new MapView(id, args, parent); });
// App:
//   auto view = PlatformViews::shared().create("orlimar/mkmap", args, this);
//   if (view.widget) layout->addWidget(view.widget);   // the parent owns it
//
// Destroying the widget disposes the view. Use on the UI thread.

#include "engine/channels/value.h"

#include <QHash>
#include <QString>
#include <QWidget>

#include <functional>

namespace orlimar::engine {

class PlatformViews {
 public:
  using Factory = std::function<QWidget*(qint64 viewId, const Value& args, QWidget* parent)>;

  struct View {
    qint64 id = -1;
    QWidget* widget = nullptr;  // owned by the parent given to create()
  };

  // The application's registry.
  static PlatformViews& shared();

  // Registers (or replaces) the factory of `viewType`; an empty factory removes it.
  void registerViewFactory(const QString& viewType, Factory factory);
  bool hasFactory(const QString& viewType) const;

  // A view of `viewType` with a fresh id, parented to `parent`; {-1, nullptr}
  // when no factory is registered or the factory made none.
  View create(const QString& viewType, const Value& args, QWidget* parent);

 private:
  QHash<QString, Factory> factories_;
};

}  // namespace orlimar::engine
