/*
 * Tracks whether the desktop prefers dark or light. The constructor takes a first value from the
 * palette's window colour; watchDesktop() then subscribes to the portal's change signal and asks
 * for the current setting. The reply and the later signals both unwrap their variant and pass
 * through applyColorScheme() to setValue(), which emits changed only for a real change. First use
 * must come after the application object exists and before the application sets its own palette,
 * because the constructor reads the palette just once.
 */
#include "shell/frame/platform_brightness.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QPalette>

namespace orlimar {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// The portal wraps its answer in one or two variants.
QVariant unwrap(QVariant value) {
  // Stops at the first plain value: a number inside two variants takes two rounds, and the third
  // is the upper bound.
  for (int i = 0; i < 3 && value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>(); ++i)
    value = value.value<QDBusVariant>().variant();
  return value;
}

}  // namespace

PlatformBrightness& PlatformBrightness::instance() {
  // Never deleted, so no QObject destructor runs during static destruction at exit.
  static auto* brightness = new PlatformBrightness;
  return *brightness;
}

PlatformBrightness::PlatformBrightness() {
  // The desktop's palette as Qt found it: a dark window colour means a dark desktop.
  if (qGuiApp) {
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    // Lightness runs from 0 to 255: #202020 has 32 and counts as dark, #f0f0f0 has 240 and counts
    // as light.
    value_ = window.lightness() < 128 ? Brightness::dark : Brightness::light;
  }
}

void PlatformBrightness::setValue(Brightness value) {
  if (value_ == value) return;
  value_ = value;
  emit changed(value);
}

void PlatformBrightness::applyColorScheme(uint scheme) {
  if (scheme == 1) setValue(Brightness::dark);
  if (scheme == 2) setValue(Brightness::light);
}

void PlatformBrightness::watchDesktop() {
  if (watching_) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // Set only once a bus is there: a call without one can be repeated later, while a call after
  // success does not connect twice.
  watching_ = true;
  bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
              SLOT(onPortalSettingChanged(QString, QString, QDBusVariant)));
  // Read after subscribing, so a change between the two steps is not missed.
  readPortal();
}

void PlatformBrightness::readPortal() {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("Read"));
  call << kAppearance << kColorScheme;
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusMessage reply = w->reply();
    // An error reply, as when no portal runs, leaves the brightness as it was.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    bool ok = false;
    const uint scheme = unwrap(reply.arguments().constFirst()).toUInt(&ok);
    if (ok) applyColorScheme(scheme);
  });
}

void PlatformBrightness::onPortalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
  // The signal covers the portal's other settings too.
  if (group != kAppearance || key != kColorScheme) return;
  bool ok = false;
  const uint scheme = unwrap(value.variant()).toUInt(&ok);
  if (ok) applyColorScheme(scheme);
}

}  // namespace orlimar
