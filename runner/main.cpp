#include <QApplication>
#include <QDir>
#include <QFontDatabase>

#include <clocale>

#include "engine/async/frame_scheduler.h"
#include "documents/html_web_view.h"
#include "engine/channels/binary_messenger.h"
#include "main/app_main.h"
#include "shell/dialogs/dialogs.h"
#include "window/main_host_window.h"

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
  // The web engine takes its schemes, and shares its GL contexts with the
  // window, only when told before the application starts.
  orlimar::registerHtmlPageScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orlimar"));
  QApplication::setOrganizationName(QStringLiteral("Orlimar"));
  QApplication::setQuitOnLastWindowClosed(true);
  orlimar::keepQtUserSettingsPrivate();
  // The media player parses numbers with the C locale.
  std::setlocale(LC_NUMERIC, "C");
  loadBundledFonts();

  orlimar::MainHostWindow window(orlimar::engine::BinaryMessenger::platform(),
                                 [](QWidget* root) { orlimar::appMain(root); });
  orlimar::engine::FrameScheduler::instance().watch(&window);
  window.show();
  return QApplication::exec();
}
