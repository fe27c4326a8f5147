// A manual look at the lock overlay and the password screens, over fake
// services (no vault is opened):
//
//   lock_demo lock|change|changefail|form|progress|done|tile light|dark [language]
#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "engine/async/frame_scheduler.h"
#include "engine/platform/keychain.h"
#include "engine/platform/platform_hooks.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"
#include "l10n/locale_scope.h"
#include "security/app_lock.h"
#include "security/biometric_setting_tile.h"
#include "security/biometrics.h"
#include "security/lock_covers.h"
#include "security/password_dialogs.h"
#include "security/testkit/security_test_fakes.h"
#include "session/session_flags.h"
#include "security/security_hooks.h"
#include "security/vault_rebuild.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/frame/root_view.h"
#include "session/session.h"
#include "shell/kit/theme.h"
#include "vault/testkit/vault_test_support.h"

using namespace orlimar;

namespace {

// Stands in for the vault in the dialogs and tiles below. Only the two overridden calls are
// decided here: a rebuild reports whatever main puts into events, and a password change fails.
// Other calls keep the behaviour of ForwardingVault.
class DemoVault final : public orlimar::testing::ForwardingVault {
 public:
  // Public so that main can push progress by hand; whoever holds the stream returned by rebuild()
  // receives it.
  engine::StreamController<RebuildEvent> events;
  engine::EventStream<RebuildEvent> rebuild(const QString&, const QString&) override { return events.stream(); }
  // The error travels inside the returned future rather than being thrown at the call, so the
  // caller meets it where it waits for the result.
  engine::Future<void> changePassword(const QString&, const QString&) override {
    return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("wrong password")));
  }
};

// A page that shows what would sit behind the covers.
QWidget* galleryPage() {
  auto* page = new QWidget;
  page->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(page);
  auto* text = new QLabel(QStringLiteral("Private photos — 2 481 items"));
  text->setFont(baseFont(22, 600));
  layout->addWidget(text, 0, Qt::AlignCenter);
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QDir fonts(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orlimar/fonts"));
  for (const QString& name : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files))
    QFontDatabase::addApplicationFont(fonts.filePath(name));

  // The state comes first here, then the theme, then the language. An unknown state matches no
  // branch of the timer below and leaves just the gallery page on screen.
  const QString state = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("lock");
  const bool dark = argc > 2 && QString::fromLocal8Bit(argv[2]) == QStringLiteral("dark");
  LocaleScope locale(QStringList{argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("en")});
  applyTheme(buildTheme(dark ? Brightness::dark : Brightness::light));

  // Kept in a local as well as in the platform hooks, because the "tile" state writes an entry
  // into this same keychain later.
  auto keychain = std::make_shared<engine::MemoryKeychain>();
  engine::platformHooks().keychain = keychain;
  auto auth = std::make_shared<orlimar::testing::FakeLocalAuth>();
  // Biometrics are reported as unsupported, and this is set before the fake becomes the backend,
  // so no later user sees another answer.
  auth->supported = false;
  LocalAuth::backend() = auth;
  auto vault = std::make_shared<DemoVault>();
  // The global and the local share one object. An event added through vault therefore also reaches
  // code that fetched the vault from appVault().
  appVault() = vault;
  // The session starts out unlocked, so the "lock" state has to ask for the lock itself.
  appUnlocked().setValue(true);

  QWidget window;
  window.resize(QGuiApplication::primaryScreen()->availableSize());
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* overlay = new engine::Overlay(&window);
  layout->addWidget(overlay);
  auto* navigator = new engine::Navigator;
  setAppNavigator(navigator);
  // The widgets nest from the inside out: the lock wraps the navigator, the shield wraps the lock,
  // and the overlay holds the shield. Pages and dialogs pushed on the navigator thus lie beneath
  // both covers.
  auto* lock = new AppLock(navigator);
  overlay->setContent(new BackgroundPrivacyShield(lock));
  engine::FrameScheduler::instance().watch(&window);
  navigator->push(engine::makePageRoute(galleryPage()));
  window.show();
  window.activateWindow();

  // Capturing by reference works because app.exec() keeps main's locals alive while timers run.
  // The delay counts from here, but the callback cannot fire before the event loop starts. The
  // nested timers fire after this body has returned and copy what they need.
  QTimer::singleShot(300, &window, [&] {
    if (state == QStringLiteral("lock")) {
      (void)showChangePassword(navigator, vault);  // a dialog the overlay must hide
      lock->policy().systemLock();
    } else if (state == QStringLiteral("change") || state == QStringLiteral("changefail")) {
      (void)showChangePassword(navigator, vault);
      if (state == QStringLiteral("changefail")) {
        // The extra wait lets the dialog become the current route first; the form is looked up
        // inside that route's page, not in the gallery page beneath it.
        QTimer::singleShot(400, [navigator] {
          auto* form = navigator->currentRoute()->page()->findChild<ChangePasswordForm*>();
          form->fields()->current()->edit()->setText(QStringLiteral("old"));
          form->fields()->next()->edit()->setText(QStringLiteral("new"));
          // Differs from the new password only in the case of its first letter, "New" against
          // "new", so an exact comparison finds two different strings.
          form->fields()->confirm()->edit()->setText(QStringLiteral("New"));
          form->submit();
        });
      }
    } else if (state == QStringLiteral("form")) {
      VaultDialogOptions options;
      options.barrierDismissible = false;
      (void)showVaultDialog(navigator, new RebuildPasswordForm, options);
    } else if (state == QStringLiteral("progress")) {
      (void)showVaultDialog(navigator, new RebuildProgressDialog(vault, QStringLiteral("a"), QStringLiteral("b")));
      // Sent a moment after the dialog is opened, since the event is meant for a listener that has
      // already taken the stream. The lambda holds its own reference to the vault.
      QTimer::singleShot(200, [vault] { vault->events.add(RebuildEvent{437, 1000, false, 0}); });
    } else if (state == QStringLiteral("done")) {
      (void)showRebuildDone(navigator, RebuildEvent{1000, 1000, true, 2481});
    } else if (state == QStringLiteral("tile")) {
      // The in-memory keychain starts empty, so the entry is written before the tiles are built
      // and is there from their first look.
      keychain->write(kVaultMasterPasswordKey, QStringLiteral("stored"));
      auto* page = new QWidget;
      page->setAutoFillBackground(true);
      auto* column = new QVBoxLayout(page);
      column->addWidget(new BiometricSettingTile(vault));
      column->addWidget(new RebuildSettingTile(vault));
      column->addStretch(1);
      navigator->push(engine::makePageRoute(page));
    }
  });
  return app.exec();
}
