#pragma once

// The root view: settings, theme, language and text scale for the whole
// application, the one navigator, and the chain of guards around it.
//
// From the outside in: OrlimarApp (settings scope, locale scope, theme) →
// the overlay (covers, menus, bars) → DesktopExitGuard → the background
// privacy shield → the app lock → the navigator. The navigator starts on the
// unlock screen. The access-control subsystem supplies the unlock screen,
// the shield and the lock in shellHooks().rootView at start-up:
//
//   shellHooks().rootView.unlockScreen = [] { return new UnlockScreen; };
//   shellHooks().rootView.privacyShield = [](QWidget* child) { return new BackgroundPrivacyShield(child); };
//   shellHooks().rootView.appLock = [](QWidget* child) { return new AppLock(child); };
//
// After a relock or a rebuild, back to the unlock screen:
//
//   co_await relockTeardown();
//   showUnlockScreenAfterRelock();
//
// UI thread only.

#include "engine/async/future.h"
#include "engine/async/value_notifier.h"
#include "engine/ui/navigator.h"
#include "settings/settings_values.h"
#include "shell/kit/theme.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

class AppVault;
class DesktopExitGuard;
class LocaleScope;
class SettingsController;

namespace engine {
class Overlay;
}

// ---- Parts supplied by other subsystems ------------------------------------------------------

class RootViewParts {
 public:
  RootViewParts() = delete;

  // The parts come from shellHooks().rootView (shell/shell_hooks.h).

  // A new unlock screen page (unparented). Without a factory: a start page
  // that shows the product while the unlock screen is not part of the build.
  static QWidget* unlockScreen();
  // child wrapped in the privacy shield / the app lock; child itself without one.
  static QWidget* wrapPrivacyShield(QWidget* child);
  static QWidget* wrapAppLock(QWidget* child);
};

// ---- App-wide state -----------------------------------------------------------------------------

// The accent of this run while no vault exists yet (32-bit ARGB); the root
// view shows it in place of the accent setting. Start-up sets it; vault
// creation stores it as the accent setting and clears it.
std::optional<quint32>& appRunAccent();

// The application's navigator (appNavigatorKey): null until the root view
// exists and after it is gone.
engine::Navigator* appNavigator();
// Tests and the root view set it.
void setAppNavigator(engine::Navigator* navigator);

// The confirmed text-scale setting; every text size is multiplied by it.
engine::ValueNotifier<double>& appTextScale();

// Dark or light for a theme mode: system follows the platform.
Brightness resolveBrightness(ThemeMode mode, Brightness platform);
// An ARGB integer as a colour (alpha in bits 31-24).
QColor accentFromArgb(quint32 argb);

// ---- The root view -------------------------------------------------------------------------------

class OrlimarApp : public QWidget {
  Q_OBJECT

 public:
  explicit OrlimarApp(std::shared_ptr<SettingsController> settings, QWidget* parent = nullptr);
  ~OrlimarApp() override;

  SettingsController& settings() const { return *settings_; }
  engine::Navigator* navigator() const { return navigator_; }
  engine::Overlay* overlay() const { return overlay_; }
  DesktopExitGuard* exitGuard() const { return exitGuard_; }
  const Theme& theme() const { return theme_; }

 signals:
  // The theme, language and text scale were applied again.
  void rebuilt();

 private:
  void rebuild();

  std::shared_ptr<SettingsController> settings_;
  LocaleScope* locale_ = nullptr;  // owned unless another scope existed first
  engine::Overlay* overlay_ = nullptr;
  DesktopExitGuard* exitGuard_ = nullptr;
  engine::Navigator* navigator_ = nullptr;
  Theme theme_;
  std::optional<std::pair<int, quint32>> look_;  // brightness and accent last applied
};

// ---- Navigation back to the unlock screen -------------------------------------------------------

// After a relock: the unlock screen without any transition, every other
// route removed. Does nothing without a navigator.
void showUnlockScreenAfterRelock();
// After a vault rebuild or folder migration: the unlock screen through the
// page transition, every other route removed.
void showUnlockScreenAfterReset();
// After a successful unlock: the vault shell through the page transition on
// the unlock page's navigator; every other route is removed once it arrived.
void replaceWithVaultShell(QWidget* unlockPage, std::shared_ptr<AppVault> vault);

}  // namespace orlimar
