#pragma once

// The edits the viewer's info panel starts for the item on screen: its
// caption and its name through input dialogs, its location through the
// place picker. Each flow captures the vault session and the hidden-items
// access it started in and ends without saving once either lapses, the
// viewer closes or another item is shown; a save already handed on completes
// there, but its result is neither shown nor kept. What was saved is kept as
// a per-item override so that the panel shows it at once. UI thread only.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "engine/async/future.h"
#include "engine/ui/route.h"
#include "vault/bridge/bridge_records.h"
#include "viewer/viewer_info_panel.h"

namespace orlimar {

class AppVault;
class HiddenMenuAccess;

struct ViewerEditHooks {
  // Asks for a place starting at start (none: the item has none); completes
  // with the chosen one or none. onRoute receives the picker's route. Empty:
  // a dialog that takes the coordinates in degrees.
  std::function<engine::Future<std::optional<GeoE6>>(QWidget* context, std::optional<GeoE6> start,
                                                     std::shared_ptr<HiddenMenuAccess> access,
                                                     std::function<void(engine::Route*)> onRoute)>
      pickLocation;
};
ViewerEditHooks& viewerEditHooks();

// "48.8584, 2.2945" (degrees, comma or spaces between) as micro-degrees,
// rounded half away from zero; none outside ±90 and ±180 or unparsable.
std::optional<GeoE6> parseGeoText(const QString& text);

// What the flows need of the screen.
struct ViewerEditHost {
  QWidget* screen = nullptr;
  std::shared_ptr<AppVault> vault;
  // The item at the current index, if known.
  std::function<std::optional<VaultItem>()> currentItem;
  std::function<bool()> interactive;
  // Stops the slideshow and answers the item on screen.
  std::function<std::optional<VaultItem>()> prepareAction;
  // The opener's rename; empty: no rename from the viewer.
  std::function<engine::Future<bool>(const VaultItem& item, const QString& name)> onRename;
};

class ViewerEdits final : public QObject {
  Q_OBJECT

 public:
  explicit ViewerEdits(ViewerEditHost host, QObject* parent = nullptr);
  ~ViewerEdits() override;

  const ViewerOverrides& overrides() const { return overrides_; }
  const ViewerGeoState& geoState() const { return geo_; }
  bool canRename() const { return bool(host_.onRename); }

  // Sets the item's location through the picker, or, with retry, saves
  // those coordinates again without it.
  engine::Future<void> addLocation(const VaultItem& item, std::optional<GeoE6> retry = std::nullopt);
  engine::Future<void> promptRename();
  engine::Future<void> promptCaption();

  // The viewer closes: the open picker is asked to close.
  void close();

 signals:
  // Overrides or the location state changed.
  void changed();

 private:
  QCoro::Task<> runAddLocation(VaultItem item, std::optional<GeoE6> retry);
  QCoro::Task<> runPromptText(bool rename);
  bool isCurrent(const VaultItem& item) const;

  ViewerEditHost host_;
  ViewerOverrides overrides_;
  ViewerGeoState geo_;
  QPointer<engine::Route> locationRoute_;
  bool closed_ = false;
};

}  // namespace orlimar
