#pragma once

// The native map view that App embeds as platform view "orlimar/mkmap": one
// photo pin per geotagged item, pins grouped into clusters when they crowd,
// each pin a small framed thumbnail fetched from App on demand, clicks on
// pins and clusters reported to App, and the map moved, read and searched
// over the view's own channel "orlimar/mkmap_<viewId>".
//
// Creation arguments (a map; anything else gives an empty map at the world
// view): "pins" [{"id": string, "lat": int, "lon": int}], "center" {"lat",
// "lon"} and "dark" (bool). Coordinates on the channel are micro-degrees in
// App's map datum (GCJ-02 inside the China box); the map itself is drawn in
// WGS-84, so the view converts at this boundary, both ways.
//
// Channel, App to the view:
//   setCenter [lat, lon]  centres the map on a 1,200 m span; anything but two
//                         finite numbers within ±90° / ±180° answers the
//                         error "bad_center" / "invalid center"
//   center                [lat, lon], truncated toward zero
//   search "query"        up to 12 {"name", "addr", "lat", "lon"} from the
//                         city list, places in view first; [] for no query
// The view to App: "thumb" id (App answers image bytes), "select" [ids].

#include "engine/channels/method_channel.h"
#include "engine/ui/platform_views.h"
#include "map/map_view_channel.h"
#include "map/map_clusters.h"
#include "map/map_render.h"
#include "map/map_tiles.h"

#include <QHash>
#include <QImage>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QToolButton;

namespace orlimar::map {

inline constexpr int kPinImageSize = 62;
inline constexpr int kMaxThumbs = 256;
inline constexpr int kMaxStyledImages = 512;
inline constexpr double kClusterRadiusPixels = 52;

class MapPlatformView : public QWidget {
  Q_OBJECT

 public:
  MapPlatformView(qint64 viewId, const engine::Value& args, engine::BinaryMessenger& messenger,
                  QWidget* parent = nullptr);
  ~MapPlatformView() override;

  // The 62 x 62 pin picture: a white rounded frame with a shadow, the
  // thumbnail filling it (grey without one) and, for more than one, a red
  // count badge ("99+" from 100).
  static QImage pinImage(const QImage* thumbnail, int count, qreal pixelRatio = 1);
  // Where the picture of a pin at `at` (widget coordinates) shows.
  static QRectF pinPicture(QPointF at);

  // The map's state, WGS-84 degrees.
  QPointF centerLatLon() const;
  double zoom() const { return zoom_; }
  void setCenterLatLon(double lat, double lon, double zoom);
  // Pans by screen pixels; zooms by `steps` (1 doubles the scale) about a point.
  void panBy(QPointF pixels);
  void zoomBy(double steps, QPointF about);

  // What is drawn now, for tests: one entry per cluster in view.
  struct Shown {
    QPointF at;  // widget pixels
    std::vector<QString> ids;
  };
  std::vector<Shown> shownClusters() const;
  bool hasThumb(const QString& id) const { return thumbs_.contains(id); }
  int thumbRequests() const { return int(requested_.size()); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  struct Pin {
    QString id;
    QPointF world;
  };

  QCoro::Task<engine::Value> handle(engine::MethodCall call);
  void readArguments(const engine::Value& args);
  QPointF worldToWidget(QPointF world) const;
  QPointF widgetToWorld(QPointF point) const;
  double worldPixels() const;
  // The grouping for the current zoom and view. Unless `exact`, a missing one
  // is made on a worker thread while the last one made stands in.
  const std::vector<Cluster>& clusters(bool exact);
  QImage styledImage(const QString* id, int count);
  void requestThumb(const QString& id);
  void applyThumb(const QString& id, const engine::Value& reply);
  void select(QPointF point);
  void drawTiles(QPainter& painter);
  void clampCenter();
  // The span the view shows, in lon/lat degrees (x = lon, y = lat).
  QRectF visibleLonLat() const;

  std::shared_ptr<const MapRenderer> renderer_;
  std::unique_ptr<engine::MethodChannel> channel_;
  std::unique_ptr<TileCache> tiles_;
  bool dark_ = false;
  QPointF center_{0.5, 0.5};  // world units
  double zoom_ = 1;
  bool zoomFitPending_ = false;        // fit the pins once the view has its size
  std::optional<QPointF> spanCenter_;  // centre on a 1,200 m span (or the nearest that shows something) once sized

  std::vector<Pin> pins_;
  std::shared_ptr<std::vector<QPointF>> pinWorld_ = std::make_shared<std::vector<QPointF>>();
  QHash<QString, int> pinById_;
  QHash<QString, QImage> thumbs_;
  QSet<QString> requested_;
  QHash<QString, QImage> styledCache_;
  struct ClusterLevel {
    int key;
    QRectF region;  // world units: the pins grouped lie in it
    std::vector<Cluster> clusters;
  };
  std::vector<ClusterLevel> clusterLevels_;  // most recent last
  bool grouping_ = false;                    // a grouping is being made

  QPointF pressAt_;
  QPointF lastDrag_;
  bool pressed_ = false;
  bool dragged_ = false;
  QToolButton* zoomIn_ = nullptr;
  QToolButton* zoomOut_ = nullptr;
};

// Registers the factory of "orlimar/mkmap"; its views talk on `messenger`.
void registerMapViewFactory(engine::PlatformViews& views, engine::BinaryMessenger& messenger);

}  // namespace orlimar::map
