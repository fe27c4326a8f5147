// Pictures of the smart recognize dialog in light and dark: empty, with an
// error under pasted text, and in the compact form of a short window; saved
// as PNG files in the folder given as the first argument (default
// /tmp/smart_login). Run with QT_QPA_PLATFORM=offscreen or under a display.

#include "engine/async/frame_scheduler.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"
#include "l10n/locale_scope.h"
#include "password/smart_login_dialog.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/kit/theme.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTest>

using namespace orlimar;

namespace {

// Runs several passes, because handling one event can queue others, such as the layout and
// painting that follow a show.
void pump() {
  for (int i = 0; i < 8; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A backdrop for the dialog to lie over: twelve blocks in four columns and three rows. Block 5,
// for instance, lands at x 24 + 1 * 190 = 214 and y 24 + 1 * 150 = 174.
class Page : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), P::ink());
    for (int i = 0; i < 12; ++i) p.fillRect(24 + (i % 4) * 190, 24 + (i / 4) * 150, 170, 130, P::slate());
  }
};

// Builds a new window for each picture, so no text or route carries over from the one before.
// `act` runs once the dialog has settled, and frames are pumped again after it so that its effects
// show.
void shoot(const QString& file, QSize size, const std::function<void(QPlainTextEdit*, engine::Navigator*)>& act) {
  QWidget window;
  window.resize(size);
  auto* overlay = new engine::Overlay(&window);
  overlay->setGeometry(window.rect());
  auto* nav = new engine::Navigator;
  overlay->setContent(nav);
  auto* page = new Page;
  nav->push(engine::fadeThrough(page));
  window.show();
  pump();
  // The answer is not read, as the picture is taken while the dialog is still open.
  auto answer = showSmartLoginDialog(page);
  // The application's event loop is never started, so animations, frames and events are driven by
  // hand until the dialog's route is the current one.
  for (int i = 0; i < 4; ++i) {
    nav->finishAnimations();
    engine::FrameScheduler::instance().pumpFrame();
    pump();
  }
  // When the field is not found, `act` is skipped and the picture is saved all the same.
  auto* edit = nav->currentRoute()->page()->findChild<QPlainTextEdit*>(QStringLiteral("SmartLoginText"));
  if (edit && act) act(edit, nav);
  for (int i = 0; i < 4; ++i) {
    nav->finishAnimations();
    engine::FrameScheduler::instance().pumpFrame();
    pump();
  }
  window.grab().save(file);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The path is relative to the program's own folder. A missing folder gives an empty list, and
  // the run goes on without added fonts.
  const QDir fonts(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orlimar/fonts"));
  for (const QString& name : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files))
    QFontDatabase::addApplicationFont(fonts.filePath(name));
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/smart_login");
  QDir().mkpath(out);
  LocaleScope locale(QStringList{QStringLiteral("en")});
  engine::setReduceMotion(true);
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    applyTheme(buildTheme(brightness));
    const QString theme = brightness == Brightness::light ? QStringLiteral("light") : QStringLiteral("dark");
    shoot(QStringLiteral("%1/empty-%2.png").arg(out, theme), QSize(900, 760), {});
    // One line of text is typed and then confirmed, which brings up the error.
    shoot(QStringLiteral("%1/error-%2.png").arg(out, theme), QSize(900, 760),
          [](QPlainTextEdit* edit, engine::Navigator* nav) {
            QTest::keyClicks(edit, QStringLiteral("just one line"));
            QTest::mouseClick(nav->currentRoute()->page()->findChild<VaultDialogActions*>()->confirmButton(),
                              Qt::LeftButton);
          });
    shoot(QStringLiteral("%1/compact-%2.png").arg(out, theme), QSize(900, 340),
          [](QPlainTextEdit* edit, engine::Navigator*) {
            edit->setPlainText(QStringLiteral("site: forgeport.dev\nuser: wren"));
          });
  }
  return 0;
}
