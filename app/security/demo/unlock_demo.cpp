// A manual look at the unlock screen in one of its states, over fake
// services (no vault is opened):
//
//   unlock_demo create|unlock|wrong|busy|bio|needdir|cloud light|dark
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QLineEdit>
#include <QScreen>
#include <QVBoxLayout>
#include <QTemporaryDir>
#include <QTimer>

#include "engine/async/frame_scheduler.h"
#include "engine/platform/keychain.h"
#include "engine/platform/platform_hooks.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/locale_scope.h"
#include "security/biometrics.h"
#include "security/testkit/security_test_fakes.h"
#include "security/unlock_hooks.h"
#include "security/security_hooks.h"
#include "security/unlock_screen.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_errors.h"

using namespace orlimar;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QDir fonts(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orlimar/fonts"));
  for (const QString& name : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files))
    QFontDatabase::addApplicationFont(fonts.filePath(name));

  // The arguments are read by position: state, then scheme, then language. With none given the
  // demo shows "unlock" in the light scheme and in English, and any second argument other than
  // "dark" also means light.
  const QString state = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("unlock");
  const bool dark = argc > 2 && QString::fromLocal8Bit(argv[2]) == QStringLiteral("dark");
  LocaleScope locale(QStringList{argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("en")});
  applyTheme(buildTheme(dark ? Brightness::dark : Brightness::light));

  // The directory is deleted when main returns. It and the other locals are captured by reference
  // in the service lambdas below, so they have to be declared before the window, which is then
  // destroyed first.
  QTemporaryDir root;
  const QString vaultDir = root.filePath(QStringLiteral("orlimar_vault"));
  // These two states show a first run, so no vault file is laid down for them.
  const bool hasVault = state != QStringLiteral("create") && state != QStringLiteral("needdir");
  if (hasVault) {
    QDir().mkpath(vaultDir);
    QFile marker(vaultDir + QStringLiteral("/vault.pvlt"));
    // Opening for writing is enough to create the file; it stays empty, since openVault below
    // never reads it.
    marker.open(QIODevice::WriteOnly);
  }

  auto keychain = std::make_shared<engine::MemoryKeychain>();
  engine::platformHooks().keychain = keychain;
  auto auth = std::make_shared<testing::FakeLocalAuth>();
  // Two settings separate the biometric states: "unlock" has the authenticator but no stored
  // password, "bio" has both, and the remaining states have neither.
  auth->supported = state == QStringLiteral("unlock") || state == QStringLiteral("bio");
  LocalAuth::backend() = auth;
  if (state == QStringLiteral("bio")) keychain->write(kVaultMasterPasswordKey, QStringLiteral("stored"));

  engine::Promise<std::shared_ptr<AppVault>> pendingOpen;  // the busy state never ends
  UnlockServices services;
  services.currentVaultDir = [&] {
    // A null directory, unlike a path with no vault in it, is how "needdir" differs from "create".
    return engine::makeReadyFuture(state == QStringLiteral("needdir") ? std::nullopt
                                                                      : std::optional<QString>(vaultDir));
  };
  auto& h = securityHooks().unlock;
  h.syncChannelIsICloud = [&] { return engine::makeReadyFuture(state == QStringLiteral("cloud")); };
  h.icloudDir = [] { return engine::makeReadyFuture(std::optional<QString>()); };
  h.switchToLocal = [](QWidget*, std::function<bool()>) { return engine::makeReadyFuture(false); };
  services.deviceId = [] { return engine::makeReadyFuture(std::int64_t{1}); };
  services.localStateDir = [&] { return engine::makeReadyFuture(root.path()); };
  services.kdfRecommend = [] { return engine::makeReadyFuture(KdfRecommendation{1, {}}); };
  // The generic parameter pack takes whatever arguments the screen passes, as none matter here.
  // Outside "busy" each attempt fails with the same exception, so a password typed by hand is
  // refused as well.
  services.openVault = [&](auto&&...) {
    if (state == QStringLiteral("busy")) return pendingOpen.future();
    return engine::makeFailedFuture<std::shared_ptr<AppVault>>(
        std::make_exception_ptr(NativeCallException(QStringLiteral("wrong password"))));
  };

  QWidget window;
  window.resize(QGuiApplication::primaryScreen()->availableSize());
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* navigator = new engine::Navigator(&window);
  layout->addWidget(navigator);
  engine::FrameScheduler::instance().watch(&window);
  auto* screen = new UnlockScreen(services);
  navigator->push(engine::fadeThrough(screen));
  window.show();
  window.activateWindow();

  if (state == QStringLiteral("wrong") || state == QStringLiteral("busy")) {
    // The delay lets the screen appear before the attempt starts. Passing the screen as context
    // drops the timer if the screen is destroyed first. The password field is found by its object
    // name, so renaming it in the screen means changing it here.
    QTimer::singleShot(900, screen, [screen] {
      screen->findChild<QLineEdit*>(QStringLiteral("unlockPassword"))->setText(QStringLiteral("hunter2"));
      screen->unlock();
    });
  }
  return QApplication::exec();
}
