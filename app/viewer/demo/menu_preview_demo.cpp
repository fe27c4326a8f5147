// A look at the preview cards of item menus and at a zoomed photo page: a
// new vault in a temporary folder with a photo, a short video (made with
// ffmpeg when it is installed), a password item and a folder; each card in
// light and dark, then the viewer zoomed in on the photo and the photo as
// a live photo held down. Writes PNG files
// to the folder given as the first argument (default /tmp).
//
//   QT_QPA_PLATFORM=offscreen viewer_menu_demo /tmp/menu

#include "engine/ui/motion.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "l10n/locale_scope.h"
#include "settings/settings.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"
#include "vault/testkit/vault_test_support.h"
#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_live_photo.h"
#include "viewer/viewer_menu_preview.h"
#include "viewer/viewer_pages.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <limits>

using namespace orlimar;

namespace {

// Blocks the caller but keeps the event loop turning, so work that reports back to this thread can
// finish the future. There is no time limit: a future that stays unfinished keeps the demo here.
// decltype(auto) passes on the exact type that result() returns.
template<typename T>
decltype(auto) wait(const engine::Future<T>& future) {
  while (!future.isFinished()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return future.result();
}

// Runs the event loop for a fixed time, for changes that offer no future to wait on, such as
// thumbnails arriving and layouts following them.
void settle(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
}

// Paints the test photo in memory and returns it as JPEG bytes. The ground starts at 760 and is
// 306 high, which reaches the image's lower edge at 1066.
QByteArray photo() {
  QImage image(1600, 1066, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient sky(0, 0, 0, image.height());
  sky.setColorAt(0, QColor(120, 170, 240));
  sky.setColorAt(1, QColor(250, 210, 170));
  p.fillRect(image.rect(), sky);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(255, 220, 120));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(1150, 320), 120, 120);
  p.setBrush(QColor(60, 120, 80));
  p.drawRect(0, 760, 1600, 306);
  // Painting has to end before the image is read for encoding.
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG", 88);
  return bytes;
}

// Returns empty bytes when ffmpeg can't be started, takes longer than 60 seconds or leaves no
// readable file. The caller imports the result either way, so the item is in the vault even
// without a playable clip.
QByteArray video(const QString& dir) {
  const QString out = QDir(dir).filePath(QStringLiteral("clip.mp4"));
  QProcess ffmpeg;
  ffmpeg.start(QStringLiteral("ffmpeg"),
               {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostdin"), QStringLiteral("-y"),
                QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("testsrc2=duration=3:size=480x270:rate=25"), QStringLiteral("-c:v"),
                QStringLiteral("libx264"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), out});
  if (!ffmpeg.waitForFinished(60000)) return {};
  QFile file(out);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One card of each item in a row, in one brightness, saved as menu-cards-TONE.png.
void shootCards(const std::shared_ptr<AppVault>& vault, const std::vector<VaultItem>& items,
                SettingsController& settings, Brightness brightness, const QString& out) {
  const QString tone = brightness == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
  QWidget board;
  // Cards look their settings up through the widgets above them, so the scope is set before the
  // first card is made. It is taken away again before the board is destroyed.
  SettingsScope::provide(&board, &settings);
  QPalette palette = board.palette();
  palette.setColor(QPalette::Window,
                   brightness == Brightness::dark ? QColor(0x0B, 0x0D, 0x12) : QColor(0xE9, 0xEB, 0xF0));
  board.setPalette(palette);
  board.setAutoFillBackground(true);
  auto* row = new QHBoxLayout(&board);
  // The layout holds the board at its size hint, so the saved picture is as large as the cards
  // need.
  row->setSizeConstraint(QLayout::SetFixedSize);
  row->setSpacing(24);
  row->setContentsMargins(24, 24, 24, 24);
  for (const VaultItem& item : items) {
    ItemMenuPreviewArgs args;
    args.vault = vault;
    args.item = item;
    // The whole image stands in for a thumbnail: the bytes read from the vault are passed on
    // unscaled, wrapped in the optional that the card expects.
    args.thumbnail = [vault](const QString& id, quint64) {
      return vault->readImage(id).then(
          nullptr, [](const engine::Future<QByteArray>& bytes) { return std::optional<QByteArray>(bytes.result()); });
    };
    // Answers at once with no picture, so the video's card has to do without a ready thumbnail.
    args.videoThumbnail = [](const QString&) { return engine::makeReadyFuture(std::optional<QByteArray>()); };
    auto* card = new ItemMenuPreview(args, &board);
    row->addWidget(card, 0, Qt::AlignTop);
    // A card may change size once its content has arrived, and the board then has to be measured
    // again.
    QObject::connect(card, &ItemMenuPreview::changed, &board, [&board] { board.adjustSize(); });
  }
  board.show();
  // Time for the cards to load their content. The board is then sized once more and given another
  // 300 ms before the grab.
  settle(2500);
  board.adjustSize();
  settle(300);
  board.grab().save(QDir(out).filePath(QStringLiteral("menu-cards-%1.png").arg(tone)));
  SettingsScope::provide(&board, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QDir fonts(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orlimar/fonts"));
  for (const QString& name : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files))
    QFontDatabase::addApplicationFont(fonts.filePath(name));
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp");
  QDir().mkpath(out);
  LocaleScope locale(QStringList{QStringLiteral("en")});
  // Set before any viewer is built, so that route transitions take no time and a grab doesn't
  // catch one half way.
  engine::setReduceMotion(true);

  QTemporaryDir root;
  QDir(root.path()).mkpath(QStringLiteral("state"));
  // The native library has to be ready before the vault is opened.
  if (!NativeLib::instance().isInitialized()) wait(NativeLib::instance().init());
  auto vault = wait(AppVault::open(root.filePath(QStringLiteral("vault")), QStringLiteral("pw"), 7,
                                   root.filePath(QStringLiteral("state")), 1u));
  // Waits for each import to finish, so the listing below sees all four items.
  const auto add = [&](const QString& name, const QByteArray& bytes) {
    wait(vault->importBytes(QString(), name, bytes, 1700000000000ull, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::min(), 2));
  };
  add(QStringLiteral("Beach evening.jpg"), photo());
  add(QStringLiteral("Test pattern.mp4"), video(root.path()));
  add(QStringLiteral("Bank account.pvsecret"), QByteArray("{}"));
  add(QStringLiteral("A rather long document name that needs two lines.bin"), QByteArray(100, 'x'));
  std::vector<VaultItem> items = wait(vault->list(QString()));
  // This folder is not in the vault. It is a hand-made item added to the list, enough for a card
  // that shows a folder.
  VaultItem folder;
  folder.id = QStringLiteral("f");
  folder.name = QStringLiteral("Holidays 2024");
  folder.isFolder = true;
  items.push_back(folder);

  SettingsController settings(std::make_shared<orlimar::testing::MemoryPreferences>());
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    P::setBrightness(brightness);
    shootCards(vault, items, settings, brightness, out);
  }

  // The viewer zoomed in on the photo about a point right of its centre.
  P::setBrightness(Brightness::dark);
  QWidget host;
  SettingsScope::provide(&host, &settings);
  host.resize(1100, 720);
  host.show();
  MediaViewerRequest request;
  request.vault = vault;
  // A fallback, replaced in the loop below by the item whose name ends in .jpg, since the
  // listing's order is not relied on.
  request.items = {items[0]};
  for (const VaultItem& item : items)
    if (item.name.endsWith(QStringLiteral(".jpg"))) request.items = {item};
  auto* screen = new MediaViewerScreen(request, engine::Clock::instance(), &host);
  screen->setGeometry(host.rect());
  screen->show();
  settle(2000);
  // The host is 1100 by 720 with its centre at (550, 360), so the anchor lies 250 to the right of
  // it and 60 above.
  screen->zoomCurrent(2.5, QPointF(800, 300));
  settle(500);
  host.grab().save(QDir(out).filePath(QStringLiteral("viewer-zoomed.png")));
  // The first viewer goes before the second is made on the same host and vault.
  delete screen;

  // The photo as a live photo whose clip is the video, held down.
  for (const VaultItem& item : items)
    if (item.name.endsWith(QStringLiteral(".mp4"))) request.items[0].livePartnerId = item.id;
  screen = new MediaViewerScreen(request, engine::Clock::instance(), &host);
  screen->setGeometry(host.rect());
  screen->show();
  settle(2000);
  // Without a built image page or its live part, both live pictures are skipped and the demo still
  // ends normally.
  if (auto* page = qobject_cast<ViewerImagePage*>(screen->pageFor(request.items[0].id)); page && page->live()) {
    page->live()->holdStart();
    // Waits at most 100 times 50 ms, about five seconds, for playback. The picture is taken after
    // that even if the clip did not start.
    for (int i = 0; i < 100 && page->live()->state() != ViewerLivePhoto::State::playing; ++i) settle(50);
    settle(800);
    host.grab().save(QDir(out).filePath(QStringLiteral("viewer-live-playing.png")));
    page->live()->holdEnd();
    settle(300);
    host.grab().save(QDir(out).filePath(QStringLiteral("viewer-live-released.png")));
  }
  SettingsScope::provide(&host, nullptr);
  // The viewer reads from the vault, so it is deleted before the vault is closed.
  delete screen;
  wait(vault->close());
  return 0;
}
