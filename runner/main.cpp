#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFontDatabase>

#include <clocale>

#include "engine/async/frame_scheduler.h"
#include "documents/html_web_view.h"
#include "engine/channels/binary_messenger.h"
#include "engine/platform/process_protection.h"
#include "main/app_main.h"
#include "shell/dialogs/dialogs.h"
#include "window/main_host_window.h"
#include "window/open_file_bridge.h"

namespace {

// Fonts ship beside the binary in share/orlimar/fonts; DejaVu is the
// fallback when they are missing.
void loadBundledFonts() {
  const QDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orlimar/fonts"));
  for (const QString& name : dir.entryList({QStringLiteral("*.ttf")}, QDir::Files)) {
    QFontDatabase::addApplicationFont(dir.filePath(name));
  }
  if (QFontDatabase::families().contains(QStringLiteral("Geist"))) {
    QFont font(QStringLiteral("Geist"));
    font.setPointSizeF(QApplication::font().pointSizeF());
    QApplication::setFont(font);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any secret exists: no core dump and no trace of this process by
  // other programs of the user (the sanitizer build excepted).
  orlimar::engine::protectProcessMemory();
  // The web engine takes its schemes, and shares its GL contexts with the
  // window, only when told before the application starts.
  orlimar::registerHtmlPageScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orlimar"));
  QApplication::setOrganizationName(QStringLiteral("Orlimar"));
  QGuiApplication::setDesktopFileName(QStringLiteral("app.orlimar.Orlimar"));
  QApplication::setQuitOnLastWindowClosed(true);
  orlimar::keepQtUserSettingsPrivate();
  // The media player parses numbers with the C locale.
  std::setlocale(LC_NUMERIC, "C");

  // Files opened with the application. The first instance takes its name on
  // the session bus; a launch with files while it runs hands them over and ends.
  const QStringList opened = orlimar::openedFileArguments(QCoreApplication::arguments());
  orlimar::OpenFileBridge openFiles(orlimar::engine::BinaryMessenger::platform());
  const QDBusConnection session = QDBusConnection::sessionBus();
  if (!openFiles.publish(session) && !opened.isEmpty() && orlimar::sendOpenFiles(session, opened)) return 0;
  (void)openFiles.openFiles(opened);

  loadBundledFonts();

  orlimar::MainHostWindow window(orlimar::engine::BinaryMessenger::platform(),
                                 [](QWidget* root) { orlimar::appMain(root); });
  orlimar::engine::FrameScheduler::instance().watch(&window);
  window.show();
  return QApplication::exec();
}
