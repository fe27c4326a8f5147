// A manual look at the recovery page of kept original photos: a real vault
// in a temporary folder with three optimised photos (one of them changed
// since), shown in a window for the desktop tool to click through.
//
//   photo_recovery_demo [light|dark] [language]     e.g. photo_recovery_demo dark zh

#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/locale_scope.h"
#include "optimization/photo_recovery_page.h"
#include "session/session_flags.h"
#include "shell/feedback/vault_source.h"
#include "shell/frame/root_view.h"
#include "shell/kit/theme.h"
#include "sync/sync_launch.h"
#include "vault/testkit/vault_test_support.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFontDatabase>
#include <QTemporaryDir>

using namespace orlimar;

namespace {

// Builds filler bytes, not a picture that decodes. The tag in the first byte makes the contents
// differ between photos, and the size must be at least 1 for that write.
QByteArray photo(qsizetype size, char tag) {
  QByteArray bytes(size, 'x');
  bytes[0] = tag;
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  const QDir fonts(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orlimar/fonts"));
  for (const QString& name : fonts.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files))
    QFontDatabase::addApplicationFont(fonts.filePath(name));
  // A missing argument reads as an empty string, so the theme is light unless the word is exactly
  // "dark".
  applyTheme(buildTheme(args.value(1) == QLatin1String("dark") ? Brightness::dark : Brightness::light));
  LocaleScope locale{QStringList{args.value(2, QStringLiteral("en"))}};

  orlimar::testing::RealVault real;
  // Imports a photo, then replaces it with a smaller one under the same tag. The hash is taken
  // from the very bytes that were imported, so it describes the original and not its replacement.
  const auto replace = [&](const QString& name, qsizetype size, qsizetype smaller, char tag) {
    const QByteArray bytes = photo(size, tag);
    const QString id = orlimar::testing::await(real.vault->importBytes(QString(), name, bytes, 0, 0, 0, 0));
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    return orlimar::testing::await(real.vault->optimizePhotoRecoverable(id, sha, photo(smaller, tag)));
  };
  replace(QStringLiteral("Harbour at dusk.jpg"), 4200000, 2600000, 'a');
  replace(QStringLiteral("IMG_2044.HEIC"), 3100000, 1900000, 'b');
  const QString gone = replace(QStringLiteral("Market.jpg"), 2500000, 1500000, 'c');
  // Deleted after its replacement, so this photo differs from the other two, which stay as they
  // were optimised.
  orlimar::testing::await(real.vault->delete_(gone));
  launchSync(real.vault, real.root.path(), QStringLiteral("none"));
  // Set before the page opens, because photoLibraryChanged() does nothing while the app counts as
  // locked.
  appUnlocked().setValue(true);

  QWidget window;
  window.resize(1280, 800);
  auto* navigator = new engine::Navigator(&window);
  // The window has no layout, so the navigator is given its size by hand.
  navigator->setGeometry(window.rect());
  setAppNavigator(navigator);
  // The section's check answers yes for the whole demo, so it does not hold the page back.
  VaultSectionScope section{[] { return true; }};
  VaultSectionScope::provide(&window, &section);
  window.show();
  navigator->push(engine::fadeThrough(makePhotoRecoveryPage(real.vault)));
  const int code = app.exec();
  // The section is a local destroyed before the window, so the window must let go of its pointer
  // first. The navigator is unregistered for the same reason: it dies with the window.
  VaultSectionScope::provide(&window, nullptr);
  setAppNavigator(nullptr);
  return code;
}
