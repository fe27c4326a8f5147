#pragma once

// The device position and the system's location permission, over the runner's channel
// "orlimar/location", and the status card under the capture-location switch that says whether new
// captures can record where they were taken and offers the step that fixes it.
//
//   std::optional<MicroDegrees> here = co_await OrLocation::fix();   // WGS-84, or none
//
// Nothing here fails toward its caller: a missing handler, a failure, a time-out or a malformed
// reply become none, "unknown" or false. UI thread only.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "map/device_location_channel.h"
#include "map/map_datum.h"

class QVBoxLayout;

namespace orlimar {

enum class LocationPermission { notDetermined, denied, granted, unknown };
// "LocationPermission.granted" …
QString toString(LocationPermission permission);

class OrLocation {
 public:
  static inline const QString kChannel = location_channel::name.toString();
  static constexpr std::chrono::seconds kFixTimeout{100};
  static constexpr std::chrono::seconds kCallTimeout{5};

  // One position; concurrent callers share one request.
  static engine::Future<std::optional<MicroDegrees>> fix(engine::Clock& clock = engine::Clock::instance());
  // The permission as the runner names it; "unknown" when it cannot say.
  static engine::Future<QString> status(engine::Clock& clock = engine::Clock::instance());
  static engine::Future<LocationPermission> permission(engine::Clock& clock = engine::Clock::instance());
  // Opens the system's location settings; true when the runner says it did.
  static engine::Future<bool> openSettings(engine::Clock& clock = engine::Clock::instance());
};

// What the status card shows: whether it applies at all, what is being checked or asked, and the
// outcome of the last check, request or attempt to open the settings.
class LocationAccessController final : public QObject {
  Q_OBJECT

 public:
  explicit LocationAccessController(QObject* parent = nullptr);

  bool enabled() const { return enabled_; }
  bool checking() const { return checking_; }
  bool requesting() const { return requesting_; }
  bool openingSettings() const { return openingSettings_; }
  bool fixUnavailable() const { return fixUnavailable_; }
  bool settingsFailed() const { return settingsFailed_; }
  bool userActed() const { return userActed_; }
  LocationPermission permission() const { return permission_; }

  // A change starts afresh: everything in flight is forgotten.
  void setEnabled(bool value);
  engine::Future<void> refresh();
  engine::Future<void> request();
  engine::Future<void> openSettings();
  void dispose();

 signals:
  void changed();

 private:
  QCoro::Task<> runRefresh();
  QCoro::Task<> runRequest();
  QCoro::Task<> runOpenSettings();
  void notify();

  bool enabled_ = false;
  bool checking_ = false;
  bool requesting_ = false;
  bool openingSettings_ = false;
  bool fixUnavailable_ = false;
  bool settingsFailed_ = false;
  bool userActed_ = false;
  LocationPermission permission_ = LocationPermission::unknown;
  int refreshGeneration_ = 0;
  int requestGeneration_ = 0;
  int settingsGeneration_ = 0;
  bool disposed_ = false;
};

// The card under the capture-location switch. It applies while capturing locations and recording
// photo locations are both on, and checks again when its page comes back to the top and when the
// application returns to the foreground.
class CaptureLocationStatus final : public QWidget {
  Q_OBJECT

 public:
  explicit CaptureLocationStatus(QWidget* parent = nullptr);
  ~CaptureLocationStatus() override;

  LocationAccessController& controller() { return *controller_; }
  // Asks for a position (and thereby for access) when the card may act.
  void request();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool syncEnabled();
  bool mayAct();
  void dependenciesChanged();
  void rebuild();

  LocationAccessController* controller_;
  QVBoxLayout* layout_;
  QPointer<QWidget> content_;
  QPointer<QObject> settings_;
  bool routeWasCurrent_ = false;
};

}  // namespace orlimar
