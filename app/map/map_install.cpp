#include "map/map_install.h"

#include <QVariantList>
#include <QVariantMap>

#include "engine/channels/method_channel.h"
#include "gallery_commands/place_list_port.h"
#include "map/location.h"
#include "map/map_datum.h"
#include "map/map_services.h"
#include "security/security_hooks.h"
#include "shell/feedback/shell_hooks.h"

namespace orlimar {

namespace {

QVariant toVariant(const engine::Value& v) {
  switch (v.type()) {
    case engine::Value::Type::Bool:
      return v.toBool();
    case engine::Value::Type::Int:
      return qlonglong(v.toInt());
    case engine::Value::Type::Double:
      return v.toDouble();
    case engine::Value::Type::String:
      return v.toString();
    case engine::Value::Type::Bytes:
      return v.toBytes();
    case engine::Value::Type::List: {
      QVariantList list;
      for (const engine::Value& e : v.toList()) list.append(toVariant(e));
      return list;
    }
    case engine::Value::Type::Map: {
      QVariantMap map;
      for (const auto& [key, value] : v.toMap())
        if (key.isString()) map.insert(key.toString(), toVariant(value));
      return map;
    }
    default:
      return {};
  }
}

}  // namespace

void installMapAndPlaces() {
  PlaceListHooks& places = placeListHooks();
  places.geocandidates = [](const QString& text) {
    return mapServices()
        .invokeMethod(QStringLiteral("geocandidates"), text)
        .then(nullptr, [](const engine::Future<engine::Value>& f) { return toVariant(f.result()); });
  };
  places.mapBoundsToWgs84 = [](const GeoBox& box) { return mapBoundsToWgs84(box); };

  SecurityTileHooks& tiles = securityHooks().tiles;
  tiles.captureLocationCard = []() -> QWidget* { return new CaptureLocationStatus; };
  tiles.requestLocationAccess = [](QWidget* card) {
    if (auto* status = qobject_cast<CaptureLocationStatus*>(card)) status->request();
  };

  shellHooks().relock.clearMapCaches = [] { clearMapServiceCaches(); };
}

}  // namespace orlimar
