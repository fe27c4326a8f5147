// A look at the full-screen viewer: a new vault in a temporary folder with a
// landscape and a portrait photo, a small PNG and a video (made with
// ffmpeg, played on its page), opened over a
// plain page through the library's opener hook, in light and dark, with the
// chrome hidden, on the video's page, and on a page still loading or whose
// load failed. Writes PNG files to the folder given as the first argument
// (default /tmp) and, with a second argument "stay", keeps the window open
// (the landscape photo then plays the video while it is pressed and held).
//
//   QT_QPA_PLATFORM=offscreen viewer_demo /tmp/viewer

#include "engine/testkit/testing.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "l10n/locale_scope.h"
#include "settings/settings.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"
#include "vault/testkit/vault_test_support.h"
#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_install.h"
#include "viewer/testkit/viewer_video_test_support.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

using namespace orlimar;

namespace {

template<typename T>
decltype(auto) wait(const engine::Future<T>& future) {
  while (!future.isFinished()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return future.result();
}

QByteArray encode(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format, 88);
  return bytes;
}

// A landscape-like picture: sky, sun, hills.
QImage picture(QSize size, int hue) {
  QImage image(size, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient sky(0, 0, 0, size.height());
  sky.setColorAt(0, QColor::fromHsv(hue, 120, 250));
  sky.setColorAt(1, QColor::fromHsv((hue + 30) % 360, 60, 255));
  p.fillRect(image.rect(), sky);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 220, 120));
  p.drawEllipse(QPointF(size.width() * 0.72, size.height() * 0.3), size.width() * 0.08, size.width() * 0.08);
  p.setBrush(QColor::fromHsv((hue + 120) % 360, 150, 120));
  QPainterPath hills;
  hills.moveTo(0, size.height());
  hills.cubicTo(size.width() * 0.3, size.height() * 0.45, size.width() * 0.6, size.height() * 0.9, size.width(),
                size.height() * 0.6);
  hills.lineTo(size.width(), size.height());
  p.drawPath(hills);
  return image;
}

// The demo's items, by name: two photos, a small PNG and a clip.
std::vector<VaultItem> fillVault(AppVault& vault, const QString& root) {
  const auto add = [&](const QString& name, const QByteArray& bytes, int n) {
    wait(vault.importBytes(QString(), name, bytes, 1700000000000ull + uint64_t(n) * 86400000ull,
                           std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
  };
  add(QStringLiteral("a_landscape.jpg"), encode(picture({3000, 2000}, 200), "JPG"), 0);
  add(QStringLiteral("b_portrait.jpg"), encode(picture({1200, 1800}, 20), "JPG"), 1);
  add(QStringLiteral("c_small.png"), encode(picture({240, 160}, 280), "PNG"), 2);
  // A real clip when ffmpeg is there (else bytes no player can read).
  QByteArray clip = orlimar::testing::makeClip(root, {QStringLiteral("libx264"), 960, 540, 8.0, 0, 30});
  if (clip.isEmpty()) clip = QByteArray(2048, '\0');
  add(QStringLiteral("d_clip.mp4"), clip, 3);
  std::vector<VaultItem> items = wait(vault.list(QString()));
  std::sort(items.begin(), items.end(), [](const VaultItem& a, const VaultItem& b) { return a.name < b.name; });
  return items;
}

// The viewer's request with the chrome's commands as the library passes
// them (they do nothing here).
MediaViewerRequest demoRequest(std::shared_ptr<AppVault> vault, const std::vector<VaultItem>& items) {
  MediaViewerRequest request;
  request.vault = std::move(vault);
  request.items = items;
  request.onShare = [](const VaultItem&) { return engine::makeReadyFuture(); };
  request.onShareChoice = [](const VaultItem&, QWidget*) { return engine::makeReadyFuture(); };
  request.onDelete = [](const VaultItem&) { return engine::makeReadyFuture(false); };
  request.onMove = request.onDuplicate = request.onShare;
  request.onCopy = [](const VaultItem&) {};
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QDir fonts(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orlimar/fonts"));
  for (const QString& name : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files))
    QFontDatabase::addApplicationFont(fonts.filePath(name));
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp");
  const bool stay = argc > 2 && QString::fromLocal8Bit(argv[2]) == QLatin1String("stay");
  QDir().mkpath(out);
  LocaleScope locale(QStringList{QStringLiteral("en")});
  engine::setReduceMotion(true);

  QTemporaryDir root;
  QDir(root.path()).mkpath(QStringLiteral("state"));
  if (!NativeLib::instance().isInitialized()) wait(NativeLib::instance().init());
  auto vault = wait(AppVault::open(root.filePath(QStringLiteral("vault")), QStringLiteral("pw"), 7,
                                   root.filePath(QStringLiteral("state")), 1u));
  const std::vector<VaultItem> items = fillVault(*vault, root.path());

  SettingsController settings(std::make_shared<orlimar::testing::MemoryPreferences>());
  QWidget window;
  SettingsScope::provide(&window, &settings);
  window.resize(1280, 820);
  auto* navigator = new engine::Navigator(&window);
  navigator->setGeometry(window.rect());
  // The viewer follows the window when it is resized by hand.
  auto* fill = new QVBoxLayout(&window);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(navigator);
  window.show();
  auto* opener = new QLabel(QStringLiteral("The library beneath"));
  opener->setAlignment(Qt::AlignCenter);
  (void)navigator->push(engine::fadeThrough(opener));
  installMediaViewer();

  const auto settle = [&] {
    for (int i = 0; i < 40; ++i) {
      engine::testkit::pumpEvents();
      navigator->finishAnimations();
      QThread::msleep(25);
    }
  };
  const auto shot = [&](const QString& name) {
    settle();
    window.grab().save(QStringLiteral("%1/viewer_%2.png").arg(out, name));
  };
  const auto screen = [&] { return navigator->currentRoute()->page()->findChild<MediaViewerScreen*>(); };
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    const QString tone = brightness == Brightness::light ? QStringLiteral("light") : QStringLiteral("dark");
    applyTheme(buildTheme(brightness));
    MediaViewerRequest request = demoRequest(vault, items);
    auto closed = openMediaViewer(opener, request);
    shot(QStringLiteral("landscape_") + tone);
    screen()->toggleInfo();
    shot(QStringLiteral("info_") + tone);
    screen()->toggleInfo();
    // A window taller than wide: the portrait bars with the bottom toolbar.
    window.resize(600, 860);
    navigator->setGeometry(window.rect());
    shot(QStringLiteral("tall_") + tone);
    window.resize(1280, 820);
    navigator->setGeometry(window.rect());
    for (const char* name : {"portrait_", "small_", "video_"}) {
      screen()->go(1);
      shot(QString::fromLatin1(name) + tone);
    }
    screen()->toggleChrome();
    shot(QStringLiteral("video_nochrome_") + tone);
    navigator->pop();
    wait(closed);

    // The paged timeline: the second page loads for ever, the third fails.
    engine::Promise<std::optional<VaultItem>> never;
    request.items.clear();
    request.totalCount = 3;
    request.startIndex = 1;
    request.itemLoader = [&](qint64 index) {
      if (index == 1) return never.future();
      if (index == 2) return engine::makeReadyFuture(std::optional<VaultItem>());
      return engine::makeReadyFuture(std::optional<VaultItem>(items[size_t(index)]));
    };
    closed = openMediaViewer(opener, request);
    shot(QStringLiteral("loading_") + tone);
    screen()->go(1);
    shot(QStringLiteral("failed_") + tone);
    navigator->pop();
    wait(closed);
  }
  if (stay) {
    MediaViewerRequest request;
    request.vault = vault;
    request.items = items;
    // Kept open, the landscape photo is a live photo whose clip is the video.
    request.items[0].livePartnerId = items[3].id;
    (void)openMediaViewer(opener, request);
    app.exec();
  }
  SettingsScope::provide(&window, nullptr);
  wait(vault->close());
  return 0;
}
