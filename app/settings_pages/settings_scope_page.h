#pragma once

// A settings page that follows the controller of the settings scope it is
// placed in: settingsChanged() runs once the page is shown below a scope and
// again on each change of that controller's settings.

#include "settings/settings.h"

#include <QPointer>
#include <QShowEvent>
#include <QWidget>

#include <stdexcept>

namespace orlimar {

class SettingsScopePage : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    try {
      SettingsController* settings = &SettingsScope::of(this);
      if (settings != settings_) {
        QObject::disconnect(changed_);
        settings_ = settings;
        changed_ = connect(settings, &SettingsController::changed, this, [this] { settingsChanged(); });
      }
    } catch (const std::logic_error&) {
      // Not below a settings scope (yet).
    }
    settingsChanged();
  }

  // The scope's controller; null before the page was shown below a scope.
  SettingsController* settings() const { return settings_.data(); }
  virtual void settingsChanged() = 0;

 private:
  QPointer<SettingsController> settings_;
  QMetaObject::Connection changed_;
};

}  // namespace orlimar
