// A look at the object search page, to try by hand or under a desktop script: a generated photo
// with a few shapes, the tiny test models in place of the shipped ones (written with
// testdata/make_models.py), the page opened over a plain home page. Each submitted selection is
// printed and the page opens again on it, as photo search does; Escape on the home page quits.
//
//   object_search_demo [light|dark] [en|zh|ja|…] [WIDTHxHEIGHT]

#include "engine/async/frame_scheduler.h"
#include "engine/async/spawn.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"
#include "gallery_commands/visual_search_port.h"
#include "l10n/locale_scope.h"
#include "shell/kit/theme.h"
#include "vsearch/object_query.h"
#include "vsearch/object_search_install.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QPainter>
#include <QProcess>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include <cstdio>

using namespace orlimar;

namespace {

void loadFonts() {
  const QDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orlimar/fonts"));
  for (const QString& name : dir.entryList({QStringLiteral("*.ttf")}, QDir::Files))
    QFontDatabase::addApplicationFont(dir.filePath(name));
}

// 1280 × 960: the tiny detector's boxes land on the red card (20, 20)–(220, 120) and the blue disc
// (600, 400)–(800, 600); its outlines surround the middle of the yellow shape.
QImage photo() {
  QImage image(1280, 960, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 0, 960);
  sky.setColorAt(0, QColor(150, 190, 230));
  sky.setColorAt(1, QColor(60, 110, 90));
  p.fillRect(image.rect(), sky);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(200, 60, 50));
  p.drawRoundedRect(QRectF(20, 20, 200, 100), 12, 12);
  p.setBrush(QColor(40, 80, 200));
  p.drawEllipse(QRectF(600, 400, 200, 200));
  p.setBrush(QColor(240, 200, 60));
  p.drawEllipse(QRectF(210, 110, 280, 280));
  p.setBrush(QColor(250, 240, 200));
  p.drawEllipse(QRectF(290, 190, 120, 120));
  return image;
}

QCoro::Task<> loop(QWidget* home, QImage image, ObjectQuerySession session) {
  VisualSearchHooks& hooks = visualSearchHooks();
  hooks.prewarmObjectSearch();
  (void)hooks.prepareObjectQuery(image);
  for (;;) {
    auto chosen = co_await hooks.openObjectSearchPage(home, image, session, std::nullopt, [] { return true; });
    if (!chosen) {
      std::printf("closed without a selection\n");
      co_return;
    }
    const QRectF r = chosen->area;
    std::printf("selection: %.1f,%.1f %.1fx%.1f text=%s detection=%d level=%d box=%d point=%d\n", r.x(), r.y(),
                r.width(), r.height(), qPrintable(chosen->text.value_or(QStringLiteral("-"))), chosen->detectionIndex,
                chosen->level, chosen->box.has_value(), chosen->point.has_value());
    std::fflush(stdout);
    session.framing = chosen;
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  loadFonts();
  const QString tone = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("dark");
  const QString language = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("en");
  const QStringList size = (argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("1280x800")).split('x');
  LocaleScope locale(QStringList{language});
  applyTheme(buildTheme(tone == QLatin1String("light") ? Brightness::light : Brightness::dark));

  QTemporaryDir models;
  QProcess python;
  python.start(QStringLiteral(VSEARCH_PYTHON), {QStringLiteral(VSEARCH_MODEL_SCRIPT), models.path()});
  python.waitForFinished(120000);
  const ModelAssetReader readModel = [dir = models.path()](const QString& name) {
    const QString file = name == QLatin1String("rtmdet_tiny.onnx")              ? QStringLiteral("detector.onnx")
                         : name == QLatin1String("mobilesam_encoder_fp16.onnx") ? QStringLiteral("sam_encoder.onnx")
                         : name == QLatin1String("mobilesam_decoder_multi.onnx")
                             ? QStringLiteral("sam_decoder_levels.onnx")
                             : name;
    QFile f(dir + QLatin1Char('/') + file);
    f.open(QIODevice::ReadOnly);
    return engine::makeReadyFuture(f.readAll());
  };
  installObjectSearch(readModel);

  QWidget window;
  window.setWindowTitle(QStringLiteral("Object search"));
  window.resize(size.value(0).toInt(), size.value(1).toInt());
  auto* overlay = new engine::Overlay(&window);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(overlay);
  auto* navigator = new engine::Navigator;
  overlay->setContent(navigator);
  auto* home = new QWidget;
  home->setAutoFillBackground(true);
  navigator->push(engine::fadeThrough(home));
  engine::FrameScheduler::instance().watch(&window);
  window.show();

  ObjectQuerySession session{QByteArray("demo photo"), std::nullopt, std::nullopt, std::nullopt};
  QTimer::singleShot(300, &window,
                     [&] { engine::spawn(&window, loop(home, photo(), session), QStringLiteral("demo")); });
  return app.exec();
}
