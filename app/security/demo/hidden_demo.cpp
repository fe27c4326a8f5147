// A manual look at the hidden-visibility bar: include and only at a wide
// width, and only in a narrow column where the button takes its own line.
//
//   hidden_demo [light|dark] [language]
#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "l10n/locale_scope.h"
#include "security/hidden_bar.h"
#include "shell/kit/theme.h"

using namespace orlimar;

namespace {

// Fills itself with the theme's ink colour on each paint and reads P::ink() at that moment, so
// applyTheme must run before the window is first shown.
class Backdrop final : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), P::ink());
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QDir fonts(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orlimar/fonts"));
  for (const QString& name : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files))
    QFontDatabase::addApplicationFont(fonts.filePath(name));
  // Only the exact word "dark" picks the dark theme; a missing or different argument gives the
  // light one.
  const bool dark = argc > 1 && QString::fromLocal8Bit(argv[1]) == QStringLiteral("dark");
  LocaleScope locale(QStringList{argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("en")});
  applyTheme(buildTheme(dark ? Brightness::dark : Brightness::light));

  // Declared after app and locale, so it is destroyed before them and takes the bars its layout
  // has parented to it along.
  Backdrop window;
  window.resize(720, 420);
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  column->addWidget(new HiddenVisibilityBar(HiddenVisibility::include, [] {}));
  column->addWidget(new HiddenVisibilityBar(HiddenVisibility::only, [] {}));
  // At the initial 720 pixels the margins leave 720 - 48 = 672 for the other bars; this one stays
  // at 340 however wide the window gets.
  auto* narrow = new HiddenVisibilityBar(HiddenVisibility::only, [] {});
  narrow->setFixedWidth(340);
  column->addWidget(narrow);
  column->addWidget(new HiddenVisibilityBar(HiddenVisibility::exclude, [] {}));
  column->addStretch(1);
  window.show();
  return app.exec();
}
