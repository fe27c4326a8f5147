// A manual look at the recovery code row and the recovery kit dialog, with
// the runner's real kit channel behind it.
//
//   recovery_kit_demo            the row on a settings-like page
//   recovery_kit_demo dialog     the row, then a new code in the kit dialog
//   recovery_kit_demo dark ...   the same in the dark scheme
//   recovery_kit_demo de ...     the same in one of the catalogue's languages

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "engine/async/future.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "settings_actions/recovery_tile.h"
#include "services/recovery_kit_bridge.h"
#include "session/session.h"
#include "shell/kit/theme.h"
#include "shell/feedback/vault_source.h"
#include "vault/testkit/vault_test_support.h"

using namespace orlimar;

namespace {

// A vault that already answers the two questions the row asks.
struct DemoVault : orlimar::testing::ForwardingVault {
  engine::Future<bool> hasRecovery() override { return engine::makeReadyFuture(false); }
  engine::Future<QString> generateRecovery() override {
    // As the vault core gives it: no separators.
    return engine::makeReadyFuture(QStringLiteral("K7QFM2XAPL4D7ZRTWN3CHB6EUY5SGJ2V"));
  }
};

void loadFonts() {
  const QDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orlimar/fonts"));
  for (const QString& name : dir.entryList({QStringLiteral("*.ttf")}, QDir::Files))
    QFontDatabase::addApplicationFont(dir.filePath(name));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  loadFonts();
  const QStringList args = app.arguments();
  if (args.contains(QStringLiteral("dark"))) P::setBrightness(Brightness::dark);
  applyTheme(buildTheme(P::brightness()));
  LocaleScope locale(QStringList{QStringLiteral("en")});
  for (const QString& arg : args)
    if (AppLocalizations::supportedLanguages().contains(arg)) locale.setRequestedLanguage(arg);

  QWidget window;
  window.resize(760, 860);
  auto* overlay = new engine::Overlay(&window);
  overlay->setGeometry(window.rect());
  auto* navigator = new engine::Navigator;
  overlay->setContent(navigator);
  VaultSectionScope section([] { return true; });
  VaultSectionScope::provide(&window, &section);

  auto vault = std::make_shared<DemoVault>();
  appVault() = vault;

  auto* page = new QWidget;
  page->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(24, 24, 24, 24);
  auto* heading = new QLabel(QStringLiteral("Security"), page);
  heading->setFont(textStyle(TextRole::titleLarge).font);
  column->addWidget(heading);
  auto* tile = new RecoverySettingTile(vault, page);
  column->addWidget(tile);
  column->addStretch();
  navigator->push(engine::fadeThrough(page));

  // The runner's end of the kit channel.
  auto bridge = std::make_shared<RecoveryKitBridge>(&window);
  engine::MethodChannel kit(recovery_kit_channel::name.toString(), engine::BinaryMessenger::platform());
  kit.setMethodCallHandler([bridge](engine::MethodCall call) { return bridge->handle(std::move(call)); });

  window.show();
  QObject::connect(&window, &QObject::destroyed, [] {});
  auto resize = [&] { overlay->setGeometry(window.rect()); };
  QTimer::singleShot(0, &window, resize);
  if (args.contains(QStringLiteral("dialog"))) QTimer::singleShot(600, tile, [tile] { tile->tap(); });
  return QApplication::exec();
}
