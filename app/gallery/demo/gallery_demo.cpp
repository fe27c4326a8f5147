// A look at the library screen: a new vault in a temporary folder with a few
// dozen generated photos (with thumbnails), a folder and some documents,
// shown in the vault shell's Photos and Files sections in light and dark.
// Writes PNG files to the folder given as the first argument (default /tmp)
// and, with a second argument "stay", keeps the window open afterwards.
//
//   QT_QPA_PLATFORM=offscreen gallery_demo /tmp/gallery

#include "engine/testkit/testing.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "gallery/gallery_screen.h"
#include "l10n/locale_scope.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "settings/settings.h"
#include "settings/testkit/memory_store.h"
#include "shell/frame/root_view.h"
#include "shell/frame/shell.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <limits>
#include <memory>

using namespace orlimar;

namespace {

// Looks beside the executable's own folder, so it works from any current directory; where the
// folder is missing the list is empty and no font is added. Needs the application object to exist.
void loadFonts() {
  const QDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orlimar/fonts"));
  for (const QString& name : dir.entryList({QStringLiteral("*.ttf")}, QDir::Files))
    QFontDatabase::addApplicationFont(dir.filePath(name));
}

// Keeps the event loop turning while it waits, so work that is delivered to this thread can go on,
// and sleeps a millisecond per round instead of spinning. It has no time limit: it returns only
// once the future has finished.
template<typename T>
decltype(auto) wait(const engine::Future<T>& future) {
  while (!future.isFinished()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return future.result();
}

// A landscape-ish picture: a sky gradient, a sun and a hill, in hues of n.
QImage picture(int n, QSize size) {
  // The same n and size give the same picture, so runs can be compared.
  QImage image(size, QImage::Format_RGB32);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // Steps the hue by 37 degrees and wraps it, since HSV hues run from 0 to 359: n = 10 gives 370,
  // thus 10. The other hues are offsets from this one, wrapped likewise.
  const int hue = (n * 37) % 360;
  QLinearGradient sky(0, 0, 0, size.height());
  sky.setColorAt(0, QColor::fromHsv(hue, 120, 240));
  sky.setColorAt(1, QColor::fromHsv((hue + 40) % 360, 200, 150));
  painter.fillRect(image.rect(), sky);
  painter.setBrush(QColor::fromHsv((hue + 180) % 360, 90, 255));
  painter.setPen(Qt::NoPen);
  // The centre moves from 0.2 to 0.74 of the width as n % 10 goes from 0 to 9. Both radii come
  // from the width, which keeps the sun round in portrait and landscape.
  painter.drawEllipse(QPointF(size.width() * (0.2 + 0.06 * (n % 10)), size.height() * 0.3), size.width() * 0.08,
                      size.width() * 0.08);
  painter.setBrush(QColor::fromHsv((hue + 90) % 360, 160, 110));
  // The centre lies below the picture, so only the top of the ellipse shows, rising to 0.55 of the
  // height; its radius of 0.8 widths makes it reach both sides.
  painter.drawEllipse(QPointF(size.width() * 0.5, size.height() * 1.1), size.width() * 0.8, size.height() * 0.55);
  return image;
}

// Returns empty bytes if Qt has no writer for the format; WEBP needs the image format plugin for
// it.
QByteArray encode(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format, 80);
  return bytes;
}

// Waits for each call before the next, so entries are made in a fixed order and each id is at hand
// for the step that uses it.
void fill(const std::shared_ptr<AppVault>& vault) {
  constexpr int32_t kNoGeo = std::numeric_limits<int32_t>::min();
  // A day in milliseconds, held in 64 bits: the last photo is 45 days on, 3888000000, more than a
  // signed 32-bit number holds.
  const uint64_t day = 24ull * 3600 * 1000;
  for (int n = 0; n < 46; ++n) {
    // Every third picture is portrait, 16 of the 46, so the grid shows both shapes.
    const QSize size = n % 3 == 0 ? QSize(480, 640) : QSize(640, 480);
    const QImage image = picture(n, size);
    const QString id =
        wait(vault->importBytes(QString(), QStringLiteral("IMG_%1.jpg").arg(1000 + n), encode(image, "JPG"),
                                1700000000000ull + uint64_t(n) * day, kNoGeo, kNoGeo, 2));
    // Scaling into 256 by 256 keeps the proportions: 640 by 480 becomes 256 by 192.
    wait(
        vault->setThumbnail(id, encode(image.scaled(256, 256, Qt::KeepAspectRatio, Qt::SmoothTransformation), "WEBP")));
  }
  const QString folder = wait(vault->createFolder(QString(), QStringLiteral("Receipts")));
  wait(vault->createFolder(QString(), QStringLiteral("Travel plans 2024")));
  wait(vault->importBytes(folder, QStringLiteral("march.txt"), QByteArray("paid"), 0, kNoGeo, kNoGeo, 2));
  // The contents are the same four bytes whatever the name ends in; only the names matter for the
  // list.
  for (const char* name : {"notes.txt", "contract.pdf", "budget.csv", "a rather long document name.md"})
    wait(vault->importBytes(QString(), QString::fromLatin1(name), QByteArray("text"), 0, kNoGeo, kNoGeo, 2));
}

}  // namespace

// Takes sixteen pictures: the empty vault in two sections, the filled one in two sections and two
// tones, then five list and folder views in each tone.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  loadFonts();
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp");
  const bool stay = argc > 2 && QString::fromLocal8Bit(argv[2]) == QLatin1String("stay");
  QDir().mkpath(out);
  LocaleScope locale(QStringList{QStringLiteral("en")});
  engine::setReduceMotion(true);

  // Holds the whole vault and is deleted when main returns, so nothing of the demo stays behind
  // but the pictures.
  QTemporaryDir root;
  QDir(root.path()).mkpath(QStringLiteral("state"));
  // The library has to be initialised before the vault is opened, and only once in the process.
  if (!NativeLib::instance().isInitialized()) wait(NativeLib::instance().init());
  auto vault = wait(AppVault::open(root.filePath(QStringLiteral("vault")), QStringLiteral("pw"), 7,
                                   root.filePath(QStringLiteral("state")), 1u));
  appVault() = vault;
  appUnlocked().setValue(true);
  installGalleryScreens();

  QWidget window;
  window.resize(1280, 820);
  auto* navigator = new engine::Navigator(&window);
  navigator->setGeometry(window.rect());
  setAppNavigator(navigator);
  window.show();
  auto* shell = new VaultShell(vault);
  (void)navigator->push(engine::fadeThrough(shell));

  // Lets the screen come to rest before a picture is taken. Forty rounds with 25 ms of sleep make
  // at least a second, and animations are finished in every round, because data that arrives late
  // may start new ones.
  const auto settle = [&] {
    for (int i = 0; i < 40; ++i) {
      engine::testkit::pumpEvents();
      navigator->finishAnimations();
      QThread::msleep(25);
    }
  };
  // The empty vault first, then the filled one.
  applyTheme(buildTheme(Brightness::dark));
  // The empty state is taken in the dark theme only, and before fill, which cannot be undone here.
  for (int section : {0, 1}) {
    shell->switchTo(section);
    settle();
    window.grab().save(QStringLiteral("%1/gallery_%2_empty.png")
                           .arg(out, section == 0 ? QStringLiteral("photos") : QStringLiteral("files")));
  }
  fill(vault);
  // These levels were opened on the empty vault, so they are told to load again. The result is not
  // waited for; the settle before each picture gives it time.
  for (const auto& level : liveGalleryLevels()) (void)level->refresh(true);
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    const QString tone = brightness == Brightness::light ? QStringLiteral("light") : QStringLiteral("dark");
    P::setAccent(QColor::fromRgba(0xFFF6C84F));
    applyTheme(buildTheme(brightness));
    for (int section : {0, 1}) {
      shell->switchTo(section);
      settle();
      window.grab().save(QStringLiteral("%1/gallery_%2_%3.png")
                             .arg(out, section == 0 ? QStringLiteral("photos") : QStringLiteral("files"), tone));
    }
  }
  // The list layout and the folder path bar, in levels of their own under settings.
  auto preferences = std::make_shared<orlimar::testing::MemoryStore>();
  // Both values go into the store before the controller is built on it.
  preferences->values.insert(QStringLiteral("mediaView"), qint64(2));
  preferences->values.insert(QStringLiteral("fileView"), qint64(2));
  SettingsController settings(preferences);
  QString parent;
  std::vector<GalleryFolderEntry> path;
  // Each new folder becomes the parent of the next, giving a chain five deep. path lists it from
  // the outermost folder inwards, and parent ends as the innermost, which receives the photos
  // below.
  for (const char* name : {"Archive", "Family", "Summer trips abroad", "Norway", "Lofoten and the far north"}) {
    parent = wait(vault->createFolder(parent, QString::fromUtf8(name)));
    path.push_back({parent, QString::fromUtf8(name)});
  }
  // These photos get no thumbnail, unlike those made by fill.
  for (int n = 0; n < 6; ++n)
    wait(vault->importBytes(parent, QStringLiteral("IMG_%1.jpg").arg(2000 + n),
                            encode(picture(n, QSize(64, 48)), "JPG"), 1700000000000ull + uint64_t(n) * 86400000ull,
                            std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    const QString tone = brightness == Brightness::light ? QStringLiteral("light") : QStringLiteral("dark");
    applyTheme(buildTheme(brightness));
    // std::tuple deduces const char* for both names, so the two entries have one type and can
    // share a list although the literals differ in length.
    for (const auto& [mode, name, width] :
         {std::tuple(GalleryMode::files, "files", 1100), std::tuple(GalleryMode::media, "photos", 640)}) {
      // A new host for each picture: the level is its child and goes with it at the end of the
      // round, while settings, declared outside the loops, outlives them all.
      QWidget host;
      // The settings are attached to the host before the level is created inside it.
      SettingsScope::provide(&host, &settings);
      host.resize(width, 640);
      auto* level =
          new GalleryScreen(vault, mode, HiddenVisibility::exclude, {}, false, engine::Clock::instance(), &host);
      level->resize(host.size());
      host.show();
      settle();
      host.grab().save(QStringLiteral("%1/gallery_list_%2_%3.png").arg(out, QString::fromLatin1(name), tone));
      if (mode == GalleryMode::media) {
        // A row swiped open shows its rename, move and delete actions.
        QWidget* rows = level->list()->viewport();
        // Starts 40 pixels in from the right edge, halfway down, and drags left.
        const QPointF from(rows->width() - 40.0, rows->height() / 2.0);
        const auto send = [rows](QEvent::Type type, QPointF at, Qt::MouseButtons held) {
          // Follows Qt's rules for mouse events: a move names no button as its cause, only those
          // held, and a release no longer lists its button as held.
          QMouseEvent event(type, at, rows->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                            held, Qt::NoModifier);
          QCoreApplication::sendEvent(rows, &event);
        };
        send(QEvent::MouseButtonPress, from, Qt::LeftButton);
        send(QEvent::MouseMove, from - QPointF(150, 0), Qt::LeftButton);
        // The second move covers the full width of the list, so the drag ends 40 pixels beyond its
        // left edge.
        send(QEvent::MouseMove, from - QPointF(rows->width(), 0), Qt::LeftButton);
        send(QEvent::MouseButtonRelease, from - QPointF(rows->width(), 0), Qt::NoButton);
        settle();
        host.grab().save(QStringLiteral("%1/gallery_list_swiped_%2.png").arg(out, tone));
      }
    }
    // The same five-level path is shown in a wide and a narrow window, to see how the bar copes
    // when room is short.
    for (const int width : {1100, 520}) {
      QWidget host;
      SettingsScope::provide(&host, &settings);
      host.resize(width, 420);
      auto* level = new GalleryScreen(vault, GalleryMode::media, HiddenVisibility::exclude, path, false,
                                      engine::Clock::instance(), &host);
      // The handler does nothing, as no step on the path is taken here.
      level->setFolderNavigation([](int) {});
      level->resize(host.size());
      host.show();
      settle();
      host.grab().save(QStringLiteral("%1/gallery_folder_%2_%3.png").arg(out).arg(width).arg(tone));
    }
  }
  if (stay) return app.exec();
  // The navigator is a child of window and dies with it when main returns, so the global pointer
  // is cleared first.
  setAppNavigator(nullptr);
  // Waits while the application can still process events, and before the temporary folder is
  // deleted.
  wait(vault->close());
  return 0;
}
