// A manual look at the map screens on the runner's offline map: the map of 10,000 geotagged items,
// the place picker and the viewer's map card, over an in-memory vault.
//
//   map_screens_demo map|pick|card|empty [dark] [few] [LANGUAGE]

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>
#include <QVBoxLayout>

#include <cmath>

#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/locale_scope.h"
#include "map/map_channel.h"
#include "map/map_datum.h"
#include "map/map_pick_screen.h"
#include "map/map_screen.h"
#include "map/map_services_channel.h"
#include "map/map_snippet.h"
#include "map/map_view.h"
#include "map/testkit/map_test_vault.h"
#include "shell/kit/theme.h"

using namespace orlimar;

namespace {

// Encodes one flat-coloured 96 by 72 image as a JPEG. The buffer writes straight into bytes, so
// the array holds the encoded picture once save returns.
QByteArray tile(const QColor& colour) {
  QImage image(96, 72, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG");
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  // Only the first argument chooses the screen, while "dark" and "few" are looked for in every
  // position. A run with just "dark" therefore gives what == "dark", which matches no named screen
  // and falls through to the map.
  const QString what = args.value(0, QStringLiteral("map"));
  P::setBrightness(args.contains(QStringLiteral("dark")) ? Brightness::dark : Brightness::light);
  QString language = QStringLiteral("en");
  // Any two-letter argument other than "en" becomes the language, and the last one wins. The other
  // option words have three letters or more, so they can't be mistaken for one.
  for (const QString& a : args)
    if (a.size() == 2 && a != u"en") language = a;
  LocaleScope locale;
  locale.setRequestedLanguage(language);

  // The view factory and the services handler are set up before a screen is built, so that a
  // screen asking for either in its constructor finds it.
  map::registerMapViewFactory(engine::PlatformViews::shared(), engine::BinaryMessenger::platform());
  engine::MethodChannel services(map_services_channel::name.toString(), engine::BinaryMessenger::platform());
  services.setMethodCallHandler(map::handleMapCall);

  auto vault = std::make_shared<orlimar::testing::GeoCatalogVault>();
  const QPointF centres[] = {{48.85, 2.35},   {52.52, 13.40},   {40.71, -74.0},  {35.68, 139.69}, {-33.87, 151.21},
                             {39.90, 116.40}, {-23.55, -46.63}, {19.43, -99.13}, {51.50, -0.12},  {1.35, 103.82}};
  const QColor colours[] = {QColor(0xE0, 0x7A, 0x5F), QColor(0x3D, 0x85, 0xC6), QColor(0x81, 0xB2, 0x9A),
                            QColor(0xF2, 0xCC, 0x8F), QColor(0x6D, 0x59, 0x7A)};
  // The fixed seed makes repeated runs of one build lay out the same items.
  QRandomGenerator random(7);
  const bool few = args.contains(QStringLiteral("few"));
  const int count = what == u"empty" ? 0 : few ? 10 : 10000;
  for (int i = 0; i < count; ++i) {
    const QPointF c = centres[i % 10];
    // With "few" the spread is 0, so the ten items sit exactly on the ten centres. Otherwise about
    // 70% fall within 0.3 degrees of their centre, which makes dense clusters, and the rest within
    // 4 degrees.
    const double spread = few ? 0 : random.bounded(1.0) < 0.7 ? 0.3 : 4.0;
    VaultItem item =
        orlimar::testing::geoItem(QStringLiteral("item%1").arg(i, 5, 10, QLatin1Char('0')),
                                  int32_t(std::llround((c.x() + (random.bounded(2.0) - 1) * spread) * 1e6)),
                                  int32_t(std::llround((c.y() + (random.bounded(2.0) - 1) * spread) * 1e6)),
                                  uint64_t(1600000000000) + uint64_t(i) * 60000);
    // Colours repeat every 5 items and centres every 10, so a centre keeps one colour: items 0, 10
    // and 20 share both.
    vault->thumbs[item.id] = tile(colours[i % 5]);
    vault->bytes[item.id] = vault->thumbs[item.id];
    item.size = uint64_t(vault->bytes[item.id].size());
    vault->items.push_back(item);
  }
  // One item without coordinates, so the vault itself has content while the map is given no
  // position.
  if (what == u"empty") vault->items.push_back(orlimar::testing::geoItem(QStringLiteral("plain")));

  auto* window = new QWidget;
  window->setWindowTitle(QStringLiteral("Orlimar"));
  window->resize(1280, 800);
  window->setAutoFillBackground(true);
  QPalette palette = window->palette();
  palette.setColor(QPalette::Window, P::slate());
  palette.setColor(QPalette::WindowText, P::text());
  window->setPalette(palette);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* nav = new engine::Navigator(window);
  layout->addWidget(nav);
  if (what == u"pick") {
    nav->push(engine::fadeThrough(new MapPickScreen(MicroDegrees{48856600, 2352200})));
  } else if (what == u"card") {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(40, 40, 40, 40);
    GeoMapSnippetArgs card;
    card.vault = vault;
    // Item 0 exists here, because only "empty" brings the count down to 0.
    card.item = vault->items[0];
    card.thumbBytes = vault->thumbs[card.item.id];
    card.onAdjust = [] {};
    auto* snippet = new GeoMapSnippet(card, page);
    snippet->setMaximumWidth(420);
    column->addWidget(snippet);
    column->addStretch(1);
    nav->push(engine::fadeThrough(page));
  } else {
    nav->push(engine::fadeThrough(new MapScreen(vault, std::nullopt, 0)));
  }
  window->show();
  return app.exec();
}
