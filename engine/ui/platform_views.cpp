#include "engine/ui/platform_views.h"

#include <atomic>

namespace orlimar::engine {

namespace {
// Ids are unique in the process, also across registries, so that channel
// names derived from them never meet.
std::atomic<qint64> nextViewId{0};
}  // namespace

PlatformViews& PlatformViews::shared() {
  static PlatformViews views;
  return views;
}

void PlatformViews::registerViewFactory(const QString& viewType, Factory factory) {
  if (factory)
    factories_.insert(viewType, std::move(factory));
  else
    factories_.remove(viewType);
}

bool PlatformViews::hasFactory(const QString& viewType) const { return factories_.contains(viewType); }

PlatformViews::View PlatformViews::create(const QString& viewType, const Value& args, QWidget* parent) {
  const auto it = factories_.constFind(viewType);
  if (it == factories_.constEnd()) return {};
  const qint64 id = nextViewId.fetch_add(1);
  QWidget* widget = (*it)(id, args, parent);
  if (!widget) return {};
  if (widget->parent() != parent) widget->setParent(parent);
  return {id, widget};
}

}  // namespace orlimar::engine
