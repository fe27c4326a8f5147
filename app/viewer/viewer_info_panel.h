#pragma once

// The viewer's info panel: a sheet that slides up from the bottom over the
// page with the shown item's caption, name, capture and added times, origin,
// a camera card with its technical facts, and its place (the coordinates as
// text, there being no map view in the application) or a button to add one.
// Edits made from the viewer show here at once through the per-item
// overrides. UI thread only.

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/async/subscription.h"
#include "engine/ui/animation_controller.h"
#include "vault/bridge/bridge_records.h"
#include "viewer/viewer_meta.h"

class QScrollArea;
class QVBoxLayout;

namespace orlimar {

class AppLocalizations;
class AppVault;

// ---- Texts ------------------------------------------------------------------------------------------

// The name without the photo picker's temporary folder prefix
// ("or_pick_" + 36 hex digits or hyphens + "_").
QString cleanLegacyPickerName(const QString& name);
// 30 for 30.001, 29.97, 23.98 for 23.976.
QString fmtFps(double fps);
// Two decimals without trailing zeros: 2.8, 1, 0.33, -0.67.
QString fmtNum(double value);
// The duration rounded up to whole seconds as "mm:ss" or "h:mm:ss".
QString fmtDurationCeil(std::chrono::milliseconds duration);

// A location in micro-degrees.
struct GeoE6 {
  qint32 lat = 0;
  qint32 lon = 0;
  bool operator==(const GeoE6&) const = default;
};
constexpr qint32 kNoGeo = std::numeric_limits<qint32>::min();
// "48.858400, 2.294500"
QString geoText(GeoE6 geo);

// What the viewer saved for items while it is open.
struct ViewerOverrides {
  QHash<QString, QString> names;
  QHash<QString, QString> captions;
  QHash<QString, GeoE6> geos;

  // The saved name, else the stored one without the picker prefix.
  QString nameOf(const VaultItem& item) const;
  QString captionOf(const VaultItem& item) const;
  // The saved location, else the item's (lat kNoGeo: none).
  GeoE6 geoOf(const VaultItem& item) const;
  // The item as edited: saved name (else the stored one, not cleaned),
  // location geo (else geoOf), caption captionOf.
  VaultItem withCurrentMetadata(const VaultItem& item, std::optional<GeoE6> geo = std::nullopt) const;
};

// ---- The camera card ------------------------------------------------------------------------------------

struct CameraCardLines {
  QString title;
  QString badge;
  QString lens;       // empty: left out
  QString summary;    // always shown
  QStringList strip;  // the exposure strip's cells; empty: left out
  bool videoRow = false;
  QString fpsText;       // the video row's left end
  QString durationText;  // its right end (empty without a duration)
};

// cachedDurationMs: the duration the settings remember for a video.
CameraCardLines cameraCardLines(const AppLocalizations& texts, const VaultItem& item,
                                const std::optional<MediaMeta>& meta, std::optional<qint64> cachedDurationMs);

// ---- The panel --------------------------------------------------------------------------------------------

// The location save's outcome shown under the place.
struct ViewerGeoState {
  bool adding = false;
  std::optional<QString> savedId;
  std::optional<std::pair<QString, GeoE6>> pending;  // the last failed save
};

// The height the sheet is sized to for an item, at most limit.
struct InfoPanelHeightInputs {
  QString caption;
  QString name;
  bool hasOrigin = false;
  qint64 originMs = 0;
  qint64 addedMs = 0;
  std::optional<MediaMeta> meta;
  bool canRename = false;
  bool hasGeo = false;
};
double infoPanelHeight(const InfoPanelHeightInputs& in, double limit);

// What the panel reads from the screen and what its controls run.
struct ViewerInfoSource {
  std::function<std::optional<VaultItem>()> item;  // the item shown
  std::function<std::optional<MediaMeta>(const QString& id)> meta;
  std::function<const ViewerOverrides&()> overrides;
  std::function<ViewerGeoState()> geoState;
  std::function<bool()> canRename;
  std::function<std::optional<qint64>(const QString& id)> cachedDurationMs;
  std::function<void()> editCaption;
  std::function<void()> rename;
  // retry: the coordinates of the failed save (no picker opens)
  std::function<void(const VaultItem& item, std::optional<GeoE6> retry)> editLocation;
  // The vault, the opener's hidden mode and the thumbnails at hand, for the map card.
  std::shared_ptr<AppVault> vault;
  int hiddenMode = 0;
  std::function<std::optional<QByteArray>(const QString& id)> cachedThumb;
};

// The map card of a located item, shown in place of its coordinates.
struct ViewerMapCardArgs {
  std::shared_ptr<AppVault> vault;
  VaultItem item;  // with the location on screen
  int hiddenMode = 0;
  std::optional<QByteArray> thumbBytes;
  std::function<void()> onAdjust;
  bool adjusting = false;
};
struct ViewerInfoHooks {
  // The card (its adjust button named "mapCardAdjust"); empty: the coordinates as text.
  std::function<QWidget*(const ViewerMapCardArgs& args, QWidget* parent)> mapCard;
};
ViewerInfoHooks& viewerInfoHooks();

// The panel's content for the shown item; rebuilt by refresh().
class ViewerInfoPanel final : public QWidget {
  Q_OBJECT

 public:
  // filled false: the content is first made by refresh(), for a panel that
  // starts hidden and is refreshed as it shows.
  ViewerInfoPanel(ViewerInfoSource source, QWidget* parent = nullptr, bool filled = true);

  // Builds the content again from the source.
  void refresh();
  // The estimated height for the shown item, at most limit.
  double estimatedHeight(double limit) const;

  // ---- what tests look at
  QWidget* captionField() const { return captionField_; }
  QWidget* renameButton() const { return renameButton_; }
  QWidget* locationButton() const { return locationButton_; }
  QWidget* failureCard() const { return failureCard_; }
  QWidget* savedRow() const { return savedRow_; }
  QString shownName() const { return shownName_; }
  QString placeText() const { return placeText_; }

 signals:
  // A vertical drag on the panel: moved by dy, ended with velocity (px/s,
  // downward positive).
  void dragged(double dy);
  void dragEnded(double velocity);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QWidget* buildCameraCard(const VaultItem& item, const std::optional<MediaMeta>& meta);
  QWidget* buildPlace(const VaultItem& item, const ViewerGeoState& geo);

  ViewerInfoSource source_;
  QScrollArea* scroll_;
  QWidget* content_ = nullptr;
  QPointer<QWidget> captionField_;
  QPointer<QWidget> renameButton_;
  QPointer<QWidget> locationButton_;
  QPointer<QWidget> failureCard_;
  QPointer<QWidget> savedRow_;
  QString shownName_;
  QString placeText_;
  std::optional<QPointF> dragFrom_;
  quint64 dragStamp_ = 0;
  double dragVelocity_ = 0;
  engine::Subscription themeSub_;
};

// The sheet's position 0 (closed) … 1 (open) and its settling: 240 ms on an
// ease-out-cubic curve (a partial travel the matching share of it), a jump
// under reduced motion.
class ViewerInfoSheet final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kTravel{240};
  explicit ViewerInfoSheet(QObject* parent = nullptr);

  double position() const { return position_; }
  bool isOpen() const { return open_; }
  bool isAnimating() const { return animating_; }
  // Animates to open (1) or closed (0).
  void settle(bool open);
  // The toggle's choice: open when at rest below 0.5, else the opposite of
  // the last settled choice while it moves.
  bool toggleTarget() const { return animating_ ? !open_ : position_ < 0.5; }
  // Follows a drag of dy logical pixels over a panel of height panelHeight.
  void drag(double dy, double panelHeight);
  // Ends a drag: fast flicks decide, else the position past 0.45.
  void release(double velocity);
  // Closed at once (the current item went away).
  void jumpClosed();
  // Ends a running animation at its target.
  void finish();

 signals:
  void positionChanged(double position);

 private:
  void setPosition(double position);

  engine::AnimationController controller_;
  double from_ = 0;
  double to_ = 0;
  double position_ = 0;
  bool open_ = false;
  bool animating_ = false;
};

// The largest panel height for a screen of height h (logical pixels) with
// the bottom toolbar's height below it.
double infoPanelMaxHeight(double height, double toolbarHeight);

}  // namespace orlimar
