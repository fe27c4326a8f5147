#pragma once

// The desktop's light or dark preference, for the theme mode "system".
//
// It starts from the brightness of the desktop's own palette as Qt had it
// before the application applied its theme; watchDesktop() then follows the
// freedesktop settings portal (org.freedesktop.appearance color-scheme) where
// one runs. UI thread only.

#include "shell/kit/theme.h"

#include <QDBusVariant>
#include <QObject>

namespace orlimar {

class PlatformBrightness final : public QObject {
  Q_OBJECT

 public:
  static PlatformBrightness& instance();

  Brightness value() const { return value_; }
  // Notifies when the value changes.
  void setValue(Brightness value);

  // Reads the portal's colour scheme and follows its changes; does nothing
  // without a session bus. Calls never wait.
  void watchDesktop();

  // The portal's color-scheme value: 1 prefers dark, 2 prefers light, 0 (no
  // preference) leaves the brightness as it is.
  void applyColorScheme(uint scheme);

 signals:
  void changed(orlimar::Brightness value);

 private:
  PlatformBrightness();
  void readPortal();
  Q_SLOT void onPortalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

  Brightness value_ = Brightness::light;
  bool watching_ = false;
};

}  // namespace orlimar
