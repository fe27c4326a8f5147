#pragma once

// The map of the vault's geotagged photos and videos: the runner's native map view with one pin
// per item (thinned to at most 5,000), pin pictures made from the items' thumbnails, a click on a
// pin opening the viewer and on a cluster a sheet of its items, and, without geotagged items, the
// way to fill them in from the items' own metadata.
//
//   openMapScreen(this, vault, /*focus=*/std::nullopt, hiddenMode, reuse);
//
// Every coordinate the view receives is in the map datum; the vault's stay WGS-84. UI thread only.

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/channels/method_channel.h"
#include "engine/ui/platform_views.h"
#include "engine/ui/route.h"
#include "map/geo_backfill.h"
#include "vault/bridge/bridge_records.h"
#include "vault/media/media_reuse.h"
#include "map/map_view_channel.h"

class QLabel;
class QStackedLayout;

namespace orlimar {

class AppVault;

inline const QString kMapViewType = map_view_channel::viewType.toString();

// At most this many pins reach the view.
inline constexpr int kMapPinLimit = 5000;

// The pins of items: all of them up to the limit, else one per grid cell (20,000 micro-degrees,
// growing ×4 until the cells are few enough), the latest capture of each cell, in first-seen order.
std::vector<VaultItem> downsampleMapPins(const std::vector<VaultItem>& items);

// The view's creation arguments: the pins (map datum), the centre when focus has a location, and
// the appearance.
engine::Value mapViewArgs(const std::vector<VaultItem>& pins, const std::optional<VaultItem>& focus, bool dark);

// A pin picture from thumbnail bytes: the centred square, at most 128 pixels a side, as PNG; none
// when the bytes do not decode.
engine::Future<std::optional<QByteArray>> mapPinImage(QByteArray thumbnail);

class MapScreen final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kThumbLimit = 256;
  static constexpr qint64 kThumbBytesLimit = 25165824;
  static constexpr int kPinImageLimit = 256;
  static constexpr qint64 kPinImageBytesLimit = 4194304;
  // Images without a stored thumbnail are read whole up to this size.
  static constexpr quint64 kWholeItemLimit = 1048576;

  MapScreen(std::shared_ptr<AppVault> vault, std::optional<VaultItem> focus, int hiddenMode, MediaReuse reuse = {},
            engine::PlatformViews* views = nullptr, QWidget* parent = nullptr);
  ~MapScreen() override;

  engine::Future<void> load();
  // The runner's calls on the view's channel.
  engine::Future<std::optional<QByteArray>> pinImage(const QString& id);
  void selectAfterPointerSettled(const QStringList& ids);
  engine::Future<QByteArray> thumb(const QString& id);
  std::optional<QByteArray> cachedThumb(const QString& id);
  MediaReuse viewerReuse();
  void closeOverlays();

  // ---- what tests look at
  const std::optional<std::vector<VaultItem>>& geoItems() const { return geoItems_; }
  bool loadFailed() const { return loadFailed_; }
  std::optional<qint64> mediaTotal() const { return mediaTotal_; }
  QString title() const;
  qint64 viewId() const { return viewId_; }
  QWidget* mapView() const { return mapView_; }
  engine::Route* clusterRoute() const { return clusterRoute_; }
  engine::Route* viewerRoute() const { return viewerRoute_; }
  int thumbEntries() const { return int(thumbOrder_.size()); }
  const std::optional<GeoBackfillResult>& lastBackfill() const { return lastBackfill_; }

 signals:
  // The page shows something else (spinner, card, map, empty state).
  void bodyChanged();

 private:
  QCoro::Task<> runLoad();
  QCoro::Task<std::optional<QByteArray>> convertPin(QString id, quint64 epoch);
  QCoro::Task<QByteArray> readThumb(QString id, quint64 epoch);
  QCoro::Task<> runSelect(QStringList ids, quint64 epoch);
  QCoro::Task<> onSelect(QStringList ids);
  QCoro::Task<> openViewer(std::vector<VaultItem> items, int index, QPointer<QWidget> source);
  QCoro::Task<> runBackfill();
  void storeThumb(const QString& id, const QByteArray& bytes);
  void trimThumbs();
  void trimPins();
  void clearThumbs();
  void privacyChanged();
  bool mounted() const;
  bool interactive() const;
  void rebuildBody();
  QWidget* buildMap();
  QWidget* buildEmpty();
  void attachChannel(qint64 viewId);

  std::shared_ptr<AppVault> vault_;
  std::optional<VaultItem> focus_;
  int hiddenMode_;
  MediaReuse reuse_;
  engine::PlatformViews* views_;

  std::optional<std::vector<VaultItem>> geoItems_;
  bool loadFailed_ = false;
  quint64 loadGeneration_ = 0;
  std::optional<qint64> mediaTotal_;
  std::optional<GeoBackfillResult> lastBackfill_;
  QHash<QString, VaultItem> itemsById_;

  QStringList thumbOrder_;
  QHash<QString, engine::Future<QByteArray>> thumbFutures_;
  QHash<QString, QByteArray> thumbBytes_;
  QSet<QString> wholeItems_;  // thumbnail bytes that are the whole item
  qint64 thumbBytesTotal_ = 0;
  quint64 mapEpoch_ = 0;
  QStringList pinOrder_;
  QHash<QString, engine::Future<std::optional<QByteArray>>> pinImages_;
  QHash<QString, qint64> pinImageSizes_;
  qint64 pinImageBytesTotal_ = 0;

  std::unique_ptr<engine::MethodChannel> viewChannel_;
  qint64 viewId_ = -1;
  bool selecting_ = false;
  bool openingViewer_ = false;
  QPointer<engine::Route> clusterRoute_;
  QPointer<engine::Route> viewerRoute_;
  bool disposed_ = false;

  QLabel* titleLabel_ = nullptr;
  QStackedLayout* body_ = nullptr;
  QPointer<QWidget> shown_;
  QPointer<QWidget> mapView_;
  engine::Subscription privacySub_;
};

// Pushes the map on the hidden-scope route of context; completes when it is closed.
engine::Future<void> openMapScreen(QWidget* context, std::shared_ptr<AppVault> vault, std::optional<VaultItem> focus,
                                   int hiddenMode, MediaReuse reuse = {});

}  // namespace orlimar
