#pragma once

// The runner's end of "orlimar/location": the device position from GeoClue2
// on the system bus, where it runs.
//
//   fix           [lat, lon] in WGS-84 micro-degrees (rounded), or null when
//                 GeoClue is missing, refuses, or finds nothing in 60 s
//   status        "granted" when GeoClue offers any accuracy, "denied" when
//                 it offers none (location services off), "unknown" when it
//                 is missing or does not answer
//   openSettings  false: there is no common settings page to open
//
// Every fix asks GeoClue for a client of its own and stops it after the
// first position. Other methods are not implemented.

#include "engine/async/future.h"
#include "engine/channels/method_channel.h"
#include "map/device_location_channel.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <chrono>
#include <optional>

namespace orlimar::map {

class LocationChannel : public QObject {
  Q_OBJECT

 public:
  // Registers the handler on `messenger`; `bus` is where GeoClue lives.
  LocationChannel(engine::BinaryMessenger& messenger, QDBusConnection bus, QObject* parent = nullptr);
  ~LocationChannel() override;

  std::chrono::milliseconds fixTimeLimit{std::chrono::seconds(60)};
  // The desktop file name GeoClue's agent shows to the user.
  QString desktopId = QStringLiteral("orlimar");

 private:
  QCoro::Task<engine::Value> handle(engine::MethodCall call);
  QCoro::Task<engine::Value> fix();
  QCoro::Task<engine::Value> status();
  engine::Future<QDBusMessage> call(QDBusMessage message);
  engine::Future<QDBusMessage> waitForLocation(const QString& clientPath);

  engine::MethodChannel channel_;
  QDBusConnection bus_;
};

}  // namespace orlimar::map
