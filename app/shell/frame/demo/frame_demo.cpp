// A look at the application frame: the vault shell (sidebar and capsule),
// the start page and the exit guard's dialogs, in light and dark, written as
// PNG files to the folder given as the first argument (default /tmp).
//
//   QT_QPA_PLATFORM=offscreen frame_demo /tmp/frame

#include "engine/testkit/testing.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/locale_scope.h"
#include "shell/frame/desktop_exit.h"
#include "shell/frame/root_view.h"
#include "shell/frame/shell.h"
#include "shell/kit/theme.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>

#include <memory>

using namespace orlimar;

namespace {

void loadFonts() {
  // Found relative to the executable, not the working directory. If the folder is missing, the
  // list is empty and the pictures use whatever fonts the system offers.
  const QDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orlimar/fonts"));
  for (const QString& name : dir.entryList({QStringLiteral("*.ttf")}, QDir::Files)) {
    QFontDatabase::addApplicationFont(dir.filePath(name));
  }
}

void settle(engine::Navigator* navigator) {
  // Finishing one animation can post events that start another, so both steps are repeated. The
  // fixed count keeps an endlessly restarting animation from hanging the program, and the pump
  // after the loop delivers what the last round posted.
  for (int i = 0; i < 4; ++i) {
    engine::testkit::pumpEvents();
    navigator->finishAnimations();
  }
  engine::testkit::pumpEvents();
}

struct Scene {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  engine::Navigator* navigator = nullptr;
  std::unique_ptr<DesktopExitGuard> guard;

  explicit Scene(QSize size) {
    window->resize(size);
    guard = nullptr;
    navigator = new engine::Navigator(window.get());
    // The window has no layout, so the navigator is given the full size by hand.
    navigator->setGeometry(QRect(QPoint(), size));
    setAppNavigator(navigator);
    window->show();
  }
  void save(const QString& path) {
    settle(navigator);
    window->grab().save(path);
  }
};

void applyLook(Brightness brightness) {
  // fromRgba() reads the value as alpha, red, green, blue: FF is full opacity, then F6, C8 and 4F.
  P::setAccent(QColor::fromRgba(0xFFF6C84F));
  P::setFrostedStyle(true);
  applyTheme(buildTheme(brightness));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  loadFonts();
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp");
  QDir().mkpath(out);
  // An optional second argument picks the language of the pictures.
  LocaleScope locale(QStringList{argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("en")});
  engine::setReduceMotion(true);  // the pictures show where every animation ends

  // Each tone writes seven pictures: two for each of the two shell sizes, one start page and two
  // exit dialogs, so a full run leaves 14 files.
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    const QString tone = brightness == Brightness::light ? QStringLiteral("light") : QStringLiteral("dark");
    applyLook(brightness);

    for (const auto& [size, name] :
         {std::pair{QSize(1280, 820), QStringLiteral("wide")}, std::pair{QSize(900, 640), QStringLiteral("narrow")}}) {
      Scene scene(size);
      auto* shell = new VaultShell(nullptr);
      (void)scene.navigator->push(engine::fadeThrough(shell));
      // The three-argument arg() replaces all markers in one pass, so a folder name that itself
      // contains "%2" is left as it is.
      scene.save(QStringLiteral("%1/shell_%2_%3.png").arg(out, name, tone));
      shell->switchTo(2);
      scene.save(QStringLiteral("%1/shell_%2_%3_passwords.png").arg(out, name, tone));
    }

    {
      Scene scene(QSize(1000, 680));
      (void)scene.navigator->push(engine::makePageRoute(RootViewParts::unlockScreen()));
      scene.save(QStringLiteral("%1/start_%2.png").arg(out, tone));
    }

    {
      // The exit guard: an existing document saving, then a new entry's question.
      Scene scene(QSize(1000, 680));
      (void)scene.navigator->push(engine::fadeThrough(new VaultShell(nullptr)));
      DesktopExitGuard guard(nullptr);
      // dirty and saving are captured by reference below, so they are declared before the
      // participant that uses them.
      bool dirty = true;
      engine::Promise<bool> saving;
      auto doc = DesktopExitParticipant::create({.isDirty = [&dirty] { return dirty; },
                                                 .isNew = [] { return false; },
                                                 .saveSilently = [&saving] { return saving.future(); },
                                                 .snapshot = {},
                                                 .matches = {}});
      doc->registerParticipant();
      // The promise is still open at this point, which holds the exit in its saving state while
      // the picture is taken.
      auto decision = guard.requestExit();
      scene.save(QStringLiteral("%1/exit_saving_%2.png").arg(out, tone));
      // Cleared before the promise is fulfilled, so code that asks again after the save sees a
      // clean document.
      dirty = false;
      saving.setValue(true);
      engine::testkit::waitFor(decision);
      doc->dispose();

      // This one stays dirty and its silent save answers false, so the request cannot be settled
      // by saving.
      auto entry = DesktopExitParticipant::create({.isDirty = [] { return true; },
                                                   .isNew = [] { return true; },
                                                   .saveSilently = [] { return engine::makeReadyFuture(false); },
                                                   .snapshot = [] { return std::any(1); },
                                                   .matches = [](const std::any&) { return true; }});
      entry->registerParticipant();
      auto question = guard.requestExit();
      scene.save(QStringLiteral("%1/exit_question_%2.png").arg(out, tone));
      entry->dispose();
      // Takes the question away without choosing an answer. The request is then pumped to its end
      // while the guard, the entry and the scene still exist.
      scene.navigator->pop();
      settle(scene.navigator);
      engine::testkit::pumpUntil([&] { return question.isFinished(); });
    }
  }
  // The last scene's window is destroyed by now, so the global pointer to its navigator is cleared
  // before the application object goes.
  setAppNavigator(nullptr);
  return 0;
}
