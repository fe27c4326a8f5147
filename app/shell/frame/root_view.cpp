/*
 * Builds the application's root widget, applies the chosen look and swaps the routes when the
 * vault locks or unlocks. OrlimarApp nests the navigator in its wrappers, calls rebuild() once and
 * then pushes the unlock page; later settings or desktop brightness changes run rebuild() again.
 * An app-wide slot holds the navigator, so the free navigation functions reach it without knowing
 * the widget. Optional parts come from shellHooks(): an unset page hook falls back to StartPage,
 * an unset wrapper hook to the bare child.
 */
#include "shell/frame/root_view.h"

#include "engine/ui/animation_controller.h"
#include "engine/ui/motion.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "settings/settings.h"
#include "shell/frame/desktop_exit.h"
#include "shell/frame/platform_brightness.h"
#include "shell/frame/shell.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/feedback/shell_hooks.h"

#include <QPainter>
#include <QVBoxLayout>

#include <chrono>

namespace orlimar {

using engine::Navigator;
using engine::Route;

namespace {

const RootViewHooks& parts() { return shellHooks().rootView; }

// A QPointer turns null when the navigator is destroyed, so appNavigator() then answers null
// rather than a dangling pointer.
QPointer<Navigator>& navigatorSlot() {
  static QPointer<Navigator> navigator;
  return navigator;
}

// The first page while the unlock screen is not part of the build: the
// brand mark, the product name and a loading line.
class StartPage final : public QWidget {
 public:
  StartPage() {
    setObjectName(QStringLiteral("startPage"));
    setFocusPolicy(Qt::StrongFocus);
    themeSub_ = P::listen([this] { update(); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), P::ink());
    // Everything is placed from the centre: the mark ends 30 above it, the name's box runs from 20
    // above to 28 below, and the loading line from 34 to 58 below.
    const QPointF centre = QRectF(rect()).center();
    glyphs::shieldLock().paint(painter, QRectF(centre.x() - 28, centre.y() - 86, 56, 56), P::brass());
    const TextStyle brand = brandText(34, -0.4, 650);
    painter.setFont(brand.font);
    painter.setPen(brand.color);
    painter.drawText(QRectF(0, centre.y() - 20, width(), 48), Qt::AlignCenter, QStringLiteral("Orlimar"));
    // The translated line needs a locale scope; without one the page shows only the mark and the
    // name.
    if (LocaleScope::instance()) {
      painter.setFont(baseFont(14));
      painter.setPen(P::mist());
      painter.drawText(QRectF(0, centre.y() + 34, width(), 24), Qt::AlignCenter, AppLocalizations::current().loading());
    }
  }

 private:
  engine::Subscription themeSub_;
};

// With instant set, both durations are zero and the page appears without a transition from the
// screen it replaces.
std::unique_ptr<Route> unlockRoute(bool instant) {
  engine::PageRouteOptions options;
  options.name = QStringLiteral("unlockRoute");
  if (instant) {
    options.duration = std::chrono::milliseconds(0);
    options.reverseDuration = std::chrono::milliseconds(0);
  }
  return engine::makePageRoute(RootViewParts::unlockScreen(), std::move(options));
}

// The predicate answers false for each route, so none of the old ones is kept below the unlock
// page. Without a navigator nothing happens.
void replaceStackWithUnlock(bool instant) {
  Navigator* navigator = appNavigator();
  if (!navigator) return;
  (void)navigator->pushAndRemoveUntil(unlockRoute(instant), [](const Route&) { return false; });
}

}  // namespace

// ---- RootViewParts ----------------------------------------------------------------------------

QWidget* RootViewParts::unlockScreen() {
  // A hook that is set may still answer null; that also leads to the start page.
  if (parts().unlockScreen) {
    if (QWidget* page = parts().unlockScreen()) return page;
  }
  return new StartPage;
}

QWidget* RootViewParts::wrapPrivacyShield(QWidget* child) {
  return parts().privacyShield ? parts().privacyShield(child) : child;
}

QWidget* RootViewParts::wrapAppLock(QWidget* child) { return parts().appLock ? parts().appLock(child) : child; }

// ---- App-wide state ------------------------------------------------------------------------------

std::optional<quint32>& appRunAccent() {
  // While this is empty, rebuild() uses the accent from the settings; a value here overrides it
  // without being saved by this code.
  static std::optional<quint32> accent;
  return accent;
}

Navigator* appNavigator() { return navigatorSlot().data(); }

void setAppNavigator(Navigator* navigator) { navigatorSlot() = navigator; }

engine::ValueNotifier<double>& appTextScale() {
  static engine::ValueNotifier<double> scale(1.0);
  return scale;
}

Brightness resolveBrightness(ThemeMode mode, Brightness platform) {
  switch (mode) {
    case ThemeMode::dark:
      return Brightness::dark;
    case ThemeMode::light:
      return Brightness::light;
    case ThemeMode::system:
      return platform;
  }
  // Reached only by a mode outside the enumerators above, which then behaves like system.
  return platform;
}

// fromRgba keeps the alpha byte, so callers must set it: 0xFF336699 is opaque, 0x00336699 fully
// transparent.
QColor accentFromArgb(quint32 argb) { return QColor::fromRgba(argb); }

// ---- OrlimarApp -------------------------------------------------------------------------------------

// ---- Theme change ----------------------------------------------------------------------------------

namespace {

// The look before a theme change, laid over the window and faded out, so
// brightness and accent changes blend instead of snapping.
class ThemeFade final : public QWidget {
 public:
  ThemeFade(QWidget* host, QPixmap before) : QWidget(host), before_(std::move(before)) {
    setObjectName(QStringLiteral("themeFade"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Takes the host's size once, like the picture it shows; it does not follow a resize during
    // the fade.
    setGeometry(host->rect());
    fade_.setValue(1.0);
    connect(&fade_, &engine::AnimationController::valueChanged, this, [this](double) { update(); });
    connect(&fade_, &engine::AnimationController::statusChanged, this,
            [this](engine::AnimationController::Status status) {
              if (status != engine::AnimationController::Status::Dismissed) return;
              hide();
              deleteLater();
            });
    show();
    raise();
    // Runs from 1 down to 0 in 200 ms; reaching the end gives the Dismissed status, on which the
    // widget deletes itself.
    fade_.reverse(std::chrono::milliseconds(200));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setOpacity(fade_.value());
    painter.drawPixmap(0, 0, before_);
  }

 private:
  QPixmap before_;
  engine::AnimationController fade_;
};

}  // namespace

OrlimarApp::OrlimarApp(std::shared_ptr<SettingsController> settings, QWidget* parent)
    : QWidget(parent), settings_(std::move(settings)) {
  setObjectName(QStringLiteral("orlimarApp"));
  SettingsScope::provide(this, settings_.get());
  // Has to exist before rebuild() below, which hands the requested language to it.
  if (!LocaleScope::instance()) locale_ = new LocaleScope(this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  overlay_ = new engine::Overlay(this);
  layout->addWidget(overlay_);

  // The chain, from the inside out: navigator, app lock, privacy shield, exit guard.
  navigator_ = new Navigator;
  navigator_->setObjectName(QStringLiteral("appNavigator"));
  // Set before the wrappers are built, so appNavigator() already answers while their hooks run.
  setAppNavigator(navigator_);
  QWidget* chain = RootViewParts::wrapAppLock(navigator_);
  chain = RootViewParts::wrapPrivacyShield(chain);
  exitGuard_ = new DesktopExitGuard(chain);
  overlay_->setContent(exitGuard_);

  connect(settings_.get(), &SettingsController::changed, this, &OrlimarApp::rebuild);
  connect(&PlatformBrightness::instance(), &PlatformBrightness::changed, this, &OrlimarApp::rebuild);
  // Must come before the first page is pushed, since a page takes its fonts with the text scale
  // set at that moment.
  rebuild();
  // Only a top-level window gets the title, not an app widget embedded in another one.
  if (window() == this) setWindowTitle(QStringLiteral("Orlimar"));

  engine::PageRouteOptions home;
  home.name = QStringLiteral("unlockRoute");
  navigator_->push(engine::makePageRoute(RootViewParts::unlockScreen(), std::move(home)));
}

OrlimarApp::~OrlimarApp() {
  // Clears the slot only if it still holds this navigator, so a newer app widget's entry survives.
  if (appNavigator() == navigator_) setAppNavigator(nullptr);
  SettingsScope::provide(this, nullptr);
}

void OrlimarApp::rebuild() {
  const SettingsController& s = *settings_;
  const Brightness brightness = resolveBrightness(s.themeMode(), PlatformBrightness::instance().value());
  const quint32 accent = appRunAccent().value_or(s.accentColor());
  const std::pair<int, quint32> look{static_cast<int>(brightness), accent};
  // No fade on the first run, when look_ is still empty, nor for a change such as the text scale
  // that leaves brightness and accent alone. The remaining conditions skip it where it could not
  // be seen or motion is reduced.
  if (look_ && *look_ != look && isVisible() && !engine::reduceMotion() && width() > 0 && height() > 0) {
    // Deleted at once rather than later, because grab() paints child widgets too and would put the
    // half-faded old picture into the new one.
    delete findChild<QWidget*>(QStringLiteral("themeFade"), Qt::FindDirectChildrenOnly);
    // The picture must be taken before the accent and the theme change below, while the widgets
    // still have their old colours.
    new ThemeFade(this, grab());
  }
  look_ = look;
  P::setAccent(accentFromArgb(accent));
  P::setFrostedStyle(s.frostedMenus());
  // Every font of the theme and of the screens built from now on carries the text scale.
  setFontScale(s.textScale());
  theme_ = buildTheme(brightness);
  appTextScale().setValue(s.textScale());
  applyTheme(theme_);
  if (auto* scope = LocaleScope::instance()) scope->setRequestedLanguage(s.locale().value_or(QString()));
  // Sent last, so listeners find the accent, fonts, theme and language already in place.
  emit rebuilt();
}

// ---- Navigation -----------------------------------------------------------------------------------

void showUnlockScreenAfterRelock() { replaceStackWithUnlock(true); }

// A reset brings the unlock page in with the usual transition, unlike a relock, which shows it at
// once.
void showUnlockScreenAfterReset() { replaceStackWithUnlock(false); }

void replaceWithVaultShell(QWidget* unlockPage, std::shared_ptr<AppVault> vault) {
  // The page's own navigator is preferred, so the shell replaces the stack that page is on. A null
  // page, or one outside any route, falls back to the app-wide navigator; if that is gone too, no
  // shell is built.
  Route* route = unlockPage ? Route::of(unlockPage) : nullptr;
  Navigator* navigator = route ? route->navigator() : appNavigator();
  if (!navigator) return;
  // The shell becomes the only route once it has arrived.
  (void)navigator->pushAndRemoveUntil(engine::fadeThrough(new VaultShell(std::move(vault))),
                                      [](const Route&) { return false; });
}

}  // namespace orlimar
