// A manual look at the security setting tiles, the recovery QR preview and
// the reset form, over an in-memory preference store (no vault is opened):
//
//   recovery_demo tiles|reset|resetbusy|readfail light|dark [language]
#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "engine/async/frame_scheduler.h"
#include "engine/platform/keychain.h"
#include "engine/platform/platform_hooks.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/locale_scope.h"
#include "security/recovery_qr.h"
#include "security/recovery_reset.h"
#include "security/testkit/security_test_fakes.h"
#include "security/security_tiles.h"
#include "security/unlock_hooks.h"
#include "settings/key_value_store.h"
#include "settings/settings.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/kit/theme.h"

using namespace orlimar;

// Every state builds the same scrolling page of tiles with the recovery preview below. The state
// only decides what the timers do once the window is shown: try a setting, or open the reset form
// and perhaps fill it in.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QDir fonts(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orlimar/fonts"));
  for (const QString& name : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files))
    QFontDatabase::addApplicationFont(fonts.filePath(name));

  const QString state = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("tiles");
  const bool dark = argc > 2 && QString::fromLocal8Bit(argv[2]) == QStringLiteral("dark");
  LocaleScope locale(QStringList{argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("en")});
  applyTheme(buildTheme(dark ? Brightness::dark : Brightness::light));
  engine::platformHooks().keychain = std::make_shared<engine::MemoryKeychain>();

  auto store = std::make_shared<orlimar::testing::MemoryStore>();
  // The "tiles" state depends on this key: its later choose(300) on the auto-lock tile is the
  // write that the store turns down.
  store->refusedKey = QStringLiteral("autoLockSeconds");
  // Stored before the controller is created, so the setting is already present when the controller
  // first gets the store.
  store->values.insert(QStringLiteral("restrict_web_rendering"), engine::PreferenceValue(false));
  // Lives on the stack and is lent to the page by pointer. Being declared before window, it is
  // destroyed after the window and the tiles in it.
  SettingsController settings(store);

  QWidget window;
  // Each dimension is capped separately: 1920 x 1040 of free screen gives 1000 x 900, while 1366 x
  // 728 gives 1000 x 728.
  window.resize(QGuiApplication::primaryScreen()->availableSize().boundedTo(QSize(1000, 900)));
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* navigator = new engine::Navigator(&window);
  layout->addWidget(navigator);
  engine::FrameScheduler::instance().watch(&window);

  auto* page = new QWidget;
  page->setAutoFillBackground(true);
  // This is a copy, so the colour takes effect only through setPalette below, and it is painted
  // only because the page fills its own background.
  QPalette palette = page->palette();
  palette.setColor(QPalette::Window, P::ink());
  page->setPalette(palette);
  // The tiles receive just a kind and a callback, so the page above them is where the settings are
  // handed over.
  SettingsScope::provide(page, &settings);
  auto* scroll = new QScrollArea(page);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  pageLayout->addWidget(scroll);
  auto* column = new QWidget;
  // With a resizable scroll area the holder follows the viewport; the column grows with it up to
  // 560 pixels and then stays centred in the remaining width.
  column->setMaximumWidth(560);
  auto* list = new QVBoxLayout(column);
  list->setContentsMargins(0, 16, 0, 16);
  list->setSpacing(2);
  auto fallback = [](const QString& message) { qInfo("fallback: %s", qPrintable(message)); };
  // Filled in by the loop, whose list includes autoLock, so the pointer is set before the timer
  // below uses it as context and target.
  SecurityTimingSettingTile* autoLock = nullptr;
  for (auto kind : {SecurityTimingKind::autoLock, SecurityTimingKind::verification, SecurityTimingKind::reveal}) {
    auto* tile = new SecurityTimingSettingTile(kind, fallback);
    if (kind == SecurityTimingKind::autoLock) autoLock = tile;
    list->addWidget(tile);
  }
  for (auto kind : {SecuritySwitchKind::hiddenEntry, SecuritySwitchKind::restrictedWeb, SecuritySwitchKind::geoIndex,
                    SecuritySwitchKind::captureGeo}) {
    list->addWidget(new SecuritySwitchSettingTile(kind, fallback));
  }
  const RecoveryQr qr = RecoveryQr::fromCode(QStringLiteral("ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567"));
  auto* preview = new RecoveryQrPreview(qr);
  list->addSpacing(16);
  list->addWidget(preview, 0, Qt::AlignHCenter);
  // The same 32 characters as the QR code above, here without the hyphens between the eight groups
  // of four.
  auto* id = new QLabel(recoveryKitIdentifier(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")));
  id->setAlignment(Qt::AlignCenter);
  id->setFont(monoFont(13));
  list->addWidget(id);
  list->addStretch(1);
  auto* holder = new QWidget;
  auto* holderLayout = new QHBoxLayout(holder);
  holderLayout->addWidget(column);
  // The layout has to be on holder before this call, otherwise the scroll area would not show it.
  // The scroll area owns holder from here on.
  scroll->setWidget(holder);
  navigator->push(engine::fadeThrough(page));
  window.show();

  if (state == QStringLiteral("tiles")) {
    // A refused auto-lock write shows its error card.
    QTimer::singleShot(300, autoLock, [autoLock] { autoLock->choose(300); });
  } else {
    // Only a path is put together here; nothing in this program creates the folder. Any state
    // other than "tiles", even a misspelt one, takes this branch and opens the reset form.
    const QString dir = QDir::temp().filePath(QStringLiteral("orlimar_demo_vault"));
    QTimer::singleShot(300, page, [page, dir, state] {
      (void)showRecoveryReset(page, dir);
      // Using page as context drops the callback if the page is gone by then. The wait gives the
      // form time to open.
      QTimer::singleShot(500, page, [page, state] {
        // Searches from the window because the form is not a child of page; if it has not opened,
        // the demo simply stops here.
        auto* form = page->window()->findChild<RecoveryResetForm*>();
        if (!form) return;
        if (state == QStringLiteral("resetbusy") || state == QStringLiteral("readfail")) {
          // Again the code shown in the preview, typed in lower case with spaces in place of
          // hyphens.
          form->codeField()->edit()->setText(QStringLiteral("abcd efgh ijkl mnop qrst uvwx yz23 4567"));
          form->passwordField()->edit()->setText(QStringLiteral("secret"));
          // The last letter differs from the password, "secreT" against "secret", so the first
          // submit carries a mismatch. "resetbusy" stops after it, while plain "reset" leaves the
          // fields empty.
          form->confirmField()->edit()->setText(QStringLiteral("secreT"));
          form->submit();
        }
        if (state == QStringLiteral("readfail")) {
          // Corrects the confirmation so that both passwords match, which lets the second submit
          // get past the comparison that the first one ran into.
          form->confirmField()->edit()->setText(QStringLiteral("secret"));
          form->submit();  // no vault in the folder: the reset fails
        }
      });
    });
  }
  return QApplication::exec();
}
