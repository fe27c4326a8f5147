#pragma once

// The small map card of one located item (the viewer's info panel): a map picture of the item's
// surroundings from the map services, the item's thumbnail as a round pin in the middle, and a bar
// with the place name (or the coordinates while none is known). A click opens the map screen
// centred on the item; the viewer's card also offers to adjust the location. Pictures and names
// are shared by all cards through the caches of map/map_services.h. UI thread only.

#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "engine/async/clock.h"
#include "engine/async/debouncer.h"
#include "engine/async/future.h"
#include "vault/bridge/bridge_records.h"

class QLabel;

namespace orlimar {

class AppVault;
class FeedbackTextButton;

// "39.9087° N · 116.3975° E"
QString mapCoordText(int32_t lat, int32_t lon);

struct GeoMapSnippetArgs {
  std::shared_ptr<AppVault> vault;
  VaultItem item;
  int hiddenMode = 0;
  std::optional<engine::Future<QByteArray>> thumbFuture;
  std::optional<QByteArray> thumbBytes;
  std::function<void()> onAdjust;
  bool adjusting = false;
};

class GeoMapSnippet final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 140;
  // The picture's width before the card is shown; shown wider, the card
  // asks for one as wide as itself, so it is never an upscaled raster.
  static constexpr int kPictureWidth = 360;
  static constexpr int kMaxPictureSide = 4096;  // device pixels
  static constexpr std::chrono::milliseconds kResizeDelay{150};
  static constexpr std::chrono::milliseconds kPlaceDelay{350};

  explicit GeoMapSnippet(GeoMapSnippetArgs args, QWidget* parent = nullptr,
                         engine::Clock& clock = engine::Clock::instance());
  ~GeoMapSnippet() override;

  // A new item or position (the same card follows the item on screen).
  void setArgs(GeoMapSnippetArgs args);

  // ---- what tests look at
  bool hasPicture() const { return !picture_.isNull(); }
  bool hasPin() const { return !pin_.isNull(); }
  QString barText() const;
  QString pictureKey() const { return pictureKey_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void reload();
  // The picture's size in device pixels at ratio.
  QSize pictureSize(double ratio) const;
  QCoro::Task<> fetchPicture(QString key, int64_t lat, int64_t lon, bool dark, QSize pixels);
  void loadPlace();
  QCoro::Task<> fetchPlace(QString key, int64_t lat, int64_t lon);
  QCoro::Task<> loadThumb(quint64 generation);
  void openMap();
  void refreshBar();

  GeoMapSnippetArgs args_;
  QString pictureKey_;
  QImage picture_;
  QImage pin_;
  std::optional<QString> place_;
  QString placeKey_;
  QString thumbKey_;
  quint64 thumbGeneration_ = 0;
  bool thumbLoading_ = false;  // a thumbnail load runs: no plain pin yet
  engine::Debouncer placeDebounce_;
  engine::Debouncer resizeDebounce_;
  QLabel* text_ = nullptr;
  FeedbackTextButton* adjust_ = nullptr;
  QWidget* bar_ = nullptr;
  QWidget* spinner_ = nullptr;
  bool disposed_ = false;
};

}  // namespace orlimar
