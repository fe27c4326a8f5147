// The full-screen viewer on a vault of 100 photos of 12 megapixels
// (4000 × 3000 JPEG) in a temporary folder, in a 1920 × 1080 window:
//   open, preview cached — from the opener's call to the first frame that
//                          shows the original decoded at screen size, while
//                          the opener lends the photo's preview;
//   open, cold           — the same with nothing lent (thumbnail, original
//                          and decode all from the vault);
//   paging               — from a Right key press to the drawn frame of the
//                          next photo, with its neighbours already decoded.
// Figures are min / median / max (and the 95th percentile for paging).
//
//   build/bin/viewer_bench [runs]        (default 5)

#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "settings/key_value_store.h"
#include "settings/settings.h"
#include "vault/bridge/native_handles.h"
#include "vault/testkit/vault_test_support.h"
#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_install.h"
#include "viewer/viewer_pages.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace orlimar;
using orlimar::testing::await;

namespace {

struct Spread {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  void print(const char* what, bool p95 = false) const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    std::printf("  %-28s %8.2f / %8.2f / %8.2f ms", what, v.front(), v[v.size() / 2], v.back());
    if (p95) std::printf("   p95 %.2f ms", v[std::min(v.size() - 1, size_t(double(v.size()) * 0.95))]);
    std::printf("   (%zu samples)\n", v.size());
  }
};

double msSince(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }

QByteArray encode(const QImage& image, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", quality);
  return bytes;
}

// A photo-like 4000 × 3000 picture: gradients and shapes, distinct per index.
QImage photo(int index) {
  QImage image(4000, 3000, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient g(0, 0, 4000, 3000);
  g.setColorAt(0, QColor::fromHsv(index * 37 % 360, 180, 230));
  g.setColorAt(1, QColor::fromHsv((index * 37 + 120) % 360, 200, 60));
  p.fillRect(image.rect(), g);
  for (int k = 0; k < 40; ++k) {
    p.setBrush(QColor::fromHsv((index * 13 + k * 29) % 360, 160, 200));
    p.drawEllipse(QPoint((k * 397 + index * 71) % 4000, (k * 211 + index * 53) % 3000), 80 + k * 7, 60 + k * 5);
  }
  return image;
}

bool waitFor(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int photoCount = argc > 2 ? std::max(2, std::atoi(argv[2])) : 100;
  orlimar::testing::RealVault real;
  std::fprintf(stderr, "writing 100 photos of 12 MP…\n");
  QByteArray preview0;
  for (int i = 0; i < photoCount; ++i) {
    const QImage image = photo(i);
    if (i == 0) preview0 = encode(image.scaledToWidth(2048, Qt::SmoothTransformation), 80);
    await(real.vault->importBytes(QString(), QStringLiteral("p%1.jpg").arg(i, 3, 10, QChar('0')), encode(image, 90),
                                  uint64_t(1000 + i), std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::min(), 2));
  }
  std::vector<VaultItem> items = await(real.vault->list(QString()));
  std::sort(items.begin(), items.end(), [](const VaultItem& a, const VaultItem& b) { return a.name < b.name; });

  SettingsController settings(std::make_shared<orlimar::testing::MemoryPreferences>());
  QWidget window;
  SettingsScope::provide(&window, &settings);
  window.resize(1920, 1080);
  auto* nav = new engine::Navigator(&window);
  nav->resize(window.size());
  window.show();
  auto* base = new QWidget;
  nav->push(engine::fadeThrough(base));
  nav->finishAnimations();
  installMediaViewer();

  // Opening photo 0 through the opener's hook until its sharp frame.
  const auto openOnce = [&](bool lendPreview) -> double {
    MediaViewerRequest request;
    request.vault = real.vault;
    request.items = items;
    request.startIndex = 0;
    if (lendPreview)
      request.reuse.bestDisplay = [&](const QString& id) -> std::optional<MediaDisplaySource> {
        if (id != items[0].id) return std::nullopt;
        return MediaDisplaySource{preview0, MediaSourceKind::preview, std::nullopt};
      };
    bool sharp = false;
    QElapsedTimer t;
    t.start();
    auto closed = galleryCommandHooks().openMediaViewer(base, std::move(request));
    auto* screen = nav->currentRoute()->page()->findChild<MediaViewerScreen*>();
    QObject::connect(screen, &MediaViewerScreen::sharpFrameShown, screen, [&] { sharp = true; });
    if (!waitFor([&] { return sharp; }, 5000)) {
      auto* page = qobject_cast<ViewerImagePage*>(screen->pageFor(items[0].id));
      std::fprintf(stderr, "no sharp frame: page %d layer %d failed %d full %d visible %d size %dx%d\n",
                   page != nullptr, page ? page->shownLayer() : -1, page ? page->originalFailed() : -1,
                   page ? page->fullActivated() : -1, page ? page->isVisible() : -1, page ? page->width() : -1,
                   page ? page->height() : -1);
    }
    const double ms = msSince(t);
    nav->pop();
    nav->finishAnimations();
    await(closed);
    QCoreApplication::processEvents();
    return ms;
  };
  openOnce(true);  // warms the decoder plug-ins
  Spread cached, cold;
  for (int run = 0; run < runs; ++run) {
    cached.add(openOnce(true));
    cold.add(openOnce(false));
  }
  std::printf("viewer, 12 MP photos in a 1920 x 1080 window (min / median / max of %d runs):\n", runs);
  cached.print("open, preview cached");
  cold.print("open, cold");

  // Paging through the 100 photos: each step waits until the next page's
  // original is decoded (a cached neighbour), then times the key press
  // to the drawn frame.
  engine::setReduceMotion(true);
  MediaViewerRequest request;
  request.vault = real.vault;
  request.items = items;
  auto closed = galleryCommandHooks().openMediaViewer(base, std::move(request));
  nav->finishAnimations();
  auto* screen = nav->currentRoute()->page()->findChild<MediaViewerScreen*>();
  Spread paging, keyOnly;
  for (int i = 0; i + 1 < int(items.size()); ++i) {
    auto* next = qobject_cast<ViewerImagePage*>(screen->pageFor(items[size_t(i + 1)].id));
    if (!next || !waitFor([&] { return next->shownLayer() == 3; })) {
      std::fprintf(stderr, "neighbour %d not decoded\n", i + 1);
      continue;
    }
    QElapsedTimer t;
    t.start();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    QCoreApplication::sendEvent(screen, &press);
    const double handled = msSince(t);
    screen->window()->repaint();
    paging.add(msSince(t));
    keyOnly.add(handled);
    if (screen->index() != i + 1)
      std::fprintf(stderr, "paging stuck at %lld\n", static_cast<long long>(screen->index()));
  }
  paging.print("paging, cached neighbours", true);
  keyOnly.print("  of which the key's handling", true);
  nav->pop();
  nav->finishAnimations();
  await(closed);
  SettingsScope::provide(&window, nullptr);
  return 0;
}
