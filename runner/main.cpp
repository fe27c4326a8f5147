#include <QApplication>
#include <QMainWindow>

#include "main/app_main.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orlimar"));
  QMainWindow window;
  auto* root = new QWidget(&window);
  window.setCentralWidget(root);
  orlimar::runApp(root);
  window.resize(1200, 800);
  window.show();
  return QApplication::exec();
}
