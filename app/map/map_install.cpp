/*
 * Fills function slots owned by the gallery, the security settings, the viewer and the shell, so
 * that those rooms reach the map through a hook. The functions capture nothing: vault, item,
 * hidden mode and parent come in as arguments when a hook is called, so one install serves
 * whatever is open later. Until it has run, the slots hold whatever their owners put there;
 * running it again just assigns the same functions.
 */
#include "map/map_install.h"

#include <QVariantList>
#include <QVariantMap>

#include "engine/channels/method_channel.h"
#include "gallery/gallery_properties.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/place_list_port.h"
#include "library_level/library_level.h"
#include "map/location.h"
#include "map/map_datum.h"
#include "map/map_pick_screen.h"
#include "map/map_screen.h"
#include "map/map_services.h"
#include "map/map_services_channel.h"
#include "map/map_snippet.h"
#include "viewer/viewer_edits.h"
#include "viewer/viewer_info_panel.h"
#include "security/security_hooks.h"
#include "shell/feedback/shell_hooks.h"

namespace orlimar {

namespace {

// Converts recursively, so nested lists and maps come out as QVariantList and QVariantMap. A
// QVariantMap has string keys, so entries under other keys are dropped; a null or unlisted type
// becomes an invalid QVariant.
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
        .invokeMethod(map_services_channel::method::geocandidates.toString(), text)
        .then(nullptr, [](const engine::Future<engine::Value>& f) { return toVariant(f.result()); });
  };
  places.mapBoundsToWgs84 = [](const GeoBox& box) { return mapBoundsToWgs84(box); };

  SecurityTileHooks& tiles = securityHooks().tiles;
  tiles.captureLocationCard = []() -> QWidget* { return new CaptureLocationStatus; };
  tiles.requestLocationAccess = [](QWidget* card) {
    // The cast gives null for a null pointer or a different widget, and the request is then
    // skipped.
    if (auto* status = qobject_cast<CaptureLocationStatus*>(card)) status->request();
  };

  galleryCommandHooks().openMap = [](LibraryLevel& level) {
    return openMapScreen(level.widget(), level.vault(), std::nullopt, level.hiddenModeValue(), level.mediaReuse());
  };

  viewerEditHooks().pickLocation = [](QWidget* context, std::optional<GeoE6> start, std::shared_ptr<HiddenMenuAccess>,
                                      std::function<void(engine::Route*)> onRoute) {
    std::optional<MicroDegrees> initial;
    if (start) initial = MicroDegrees{start->lat, start->lon};
    // An empty result stays empty, so a cancelled pick differs from a removed location, which
    // arrives as a position. Valid positions fit the narrowing: 180 degrees is 180000000, well
    // below the qint32 limit of 2147483647.
    return pickMapLocation(context, initial, std::move(onRoute))
        .then(nullptr, [](const engine::Future<std::optional<MicroDegrees>>& f) -> std::optional<GeoE6> {
          const std::optional<MicroDegrees> picked = f.result();
          if (!picked) return std::nullopt;
          return GeoE6{qint32(picked->lat), qint32(picked->lon)};
        });
  };

  viewerInfoHooks().mapCard = [](const ViewerMapCardArgs& a, QWidget* parent) -> QWidget* {
    GeoMapSnippetArgs args;
    args.vault = a.vault;
    args.item = a.item;
    args.hiddenMode = a.hiddenMode;
    args.thumbBytes = a.thumbBytes;
    args.onAdjust = a.onAdjust;
    args.adjusting = a.adjusting;
    return new GeoMapSnippet(std::move(args), parent);
  };

  // Leaves thumbBytes, onAdjust and adjusting at their defaults, unlike the viewer's card above.
  propertiesMapCard() = [](std::shared_ptr<AppVault> vault, const VaultItem& item, int hiddenMode,
                           QWidget* parent) -> QWidget* {
    GeoMapSnippetArgs args;
    args.vault = std::move(vault);
    args.item = item;
    args.hiddenMode = hiddenMode;
    return new GeoMapSnippet(std::move(args), parent);
  };

  shellHooks().relock.clearMapCaches = [] { clearMapServiceCaches(); };
}

}  // namespace orlimar
