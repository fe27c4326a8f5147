// The map screen: pin thinning, the view's creation arguments, pin pictures from real thumbnails,
// and the page against a fake native view: loading, the title, the runner's thumb and select calls,
// the empty state and a failed load.

#include "map/map_screen.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QImage>
#include <QAbstractButton>
#include <QLabel>
#include <QTest>

#include "engine/channels/method_channel.h"
#include "engine/testkit/testing.h"
#include "engine/async/frame_scheduler.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "map/map_datum.h"
#include "map/map_view_channel.h"
#include "map/testkit/map_test_vault.h"
#include "viewer/media_viewer_screen.h"
#include "security/vault_privacy_changes.h"
#include "shell/feedback/action_feedback.h"

namespace orlimar {
namespace {

using engine::Value;
using engine::testkit::pumpUntil;
using engine::testkit::waitFor;
using testing::GeoCatalogVault;
using testing::geoItem;

// Lays the items out in rows of 100, step micro-degrees apart, with the index as capture value, so
// a higher index counts as the later capture. For n = 5001 the last item, g5000, stands alone at
// the start of row 50.
std::vector<VaultItem> grid(int n, int32_t step) {
  std::vector<VaultItem> items;
  for (int i = 0; i < n; ++i)
    items.push_back(geoItem(QStringLiteral("g%1").arg(i), (i / 100) * step, (i % 100) * step, uint64_t(i)));
  return items;
}

TEST(MapPins, ThinsOnlyAboveTheLimitByGrowingCells) {
  // The limit is inclusive: exactly 5,000 items pass untouched, whatever their spacing.
  EXPECT_EQ(downsampleMapPins(grid(5000, 30000)).size(), 5000u);
  // 5,001 items 30,000 µ° apart: 20,000 cells keep them apart, so the cell grows to 80,000: rows
  // 0 … 1,500,000 fall into 19 cells, columns 0 … 2,970,000 into 38.
  const auto thinned = downsampleMapPins(grid(5001, 30000));
  // Row 50 holds a single item, yet adds no partly filled cell row: 1,500,000 / 80,000 gives 18,
  // the cell row that rows 48 and 49 already fill across all 38 columns. Hence the full product,
  // 722.
  EXPECT_EQ(thinned.size(), size_t(19 * 38));
}

TEST(MapPins, LatestCaptureWinsACellAndZeroIsNotSplit) {
  // The spacing forces two growth steps. At 20,000 and at 80,000 each grid item still has its own
  // cell, 5,001 plus one for the items added below, so the cell reaches 320,000. There the grid
  // ends at column 92, while longitude 50,000,000 falls into column 156, so the added items share
  // a cell with no grid item.
  std::vector<VaultItem> items = grid(5001, 300000);
  // Three in one cell around the equator (-0.01° and +0.01° truncate to the same row).
  items.push_back(geoItem("early", -10000, 50000000, 5));
  items.push_back(geoItem("late", 10000, 50001000, 9));
  // Same capture value as "late" but seen after it: an equal capture must not replace the item
  // already chosen, so the result does not depend on a later duplicate.
  items.push_back(geoItem("tie", 5000, 50002000, 9));
  const auto pins = downsampleMapPins(items);
  QStringList ids;
  for (const VaultItem& p : pins) ids << p.id;
  EXPECT_TRUE(ids.contains("late"));
  EXPECT_FALSE(ids.contains("early"));
  EXPECT_FALSE(ids.contains("tie"));
  // The winner keeps the place of the first item of its cell.
  EXPECT_EQ(ids.indexOf("late"), int(pins.size()) - 1);
}

TEST(MapPins, ViewArgumentsAreInTheMapDatum) {
  const VaultItem beijing = geoItem("b", 39908700, 116397500);
  const VaultItem paris = geoItem("p", 48856600, 2352200);
  const Value args = mapViewArgs({beijing, paris}, beijing, true);
  const auto& pins = args["pins"].toList();
  ASSERT_EQ(pins.size(), 2u);
  // The datum shift depends on the place: Beijing moves by 1,403 micro-degrees of latitude and
  // 6,244 of longitude, while Paris below keeps its WGS-84 value. The centre gets the same shift
  // as the pin, or the view would open beside it.
  EXPECT_EQ(pins[0]["lat"].toInt(), 39910103);
  EXPECT_EQ(pins[0]["lon"].toInt(), 116403744);
  EXPECT_EQ(pins[1]["lat"].toInt(), 48856600);
  EXPECT_EQ(args["center"]["lon"].toInt(), 116403744);
  EXPECT_TRUE(args["dark"].toBool());
  // A focus without a location gives no centre.
  EXPECT_FALSE(mapViewArgs({paris}, geoItem("x"), false).contains("center"));
  EXPECT_FALSE(mapViewArgs({paris}, std::nullopt, false).contains("center"));
}

// A single flat colour is enough here, as the tests that use these bytes look at sizes or at
// whether a picture comes back, not at its content.
QByteArray jpeg(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG");
  return bytes;
}

// A HEIC photo made by libheif's own encoder from a plain orange picture.
QByteArray heic() {
  // The directory and both files in it are deleted on return, so the result has to be read into
  // memory before that.
  QTemporaryDir dir;
  QImage image(64, 48, QImage::Format_RGB32);
  image.fill(QColor(240, 120, 20));
  if (!image.save(dir.filePath("in.png"))) return {};
  QProcess enc;
  enc.start(QStringLiteral("heif-enc"), {"-q", "90", "-o", dir.filePath("out.heic"), dir.filePath("in.png")});
  // An encoder that cannot be started, takes over 60 seconds or exits with an error gives empty
  // bytes, which the caller asserts on; the test then fails there and not in the pin code.
  if (!enc.waitForFinished(60000) || enc.exitCode() != 0) return {};
  QFile out(dir.filePath("out.heic"));
  return out.open(QIODevice::ReadOnly) ? out.readAll() : QByteArray();
}

// A HEIC photo without a stored thumbnail (a cluster's cover, say) still makes a picture.
TEST(MapPins, AWholeHeicMakesAPinPicture) {
  const QByteArray bytes = heic();
  ASSERT_FALSE(bytes.isEmpty());
  const std::optional<QByteArray> png = waitFor(mapPinImage(bytes));
  ASSERT_TRUE(png);
  const QImage pin = QImage::fromData(*png, "PNG");
  const QColor centre = pin.pixelColor(pin.width() / 2, pin.height() / 2);
  // The encoding at quality 90 is lossy and changes the colour space, so each channel may be off
  // by up to 24 from the painted 240, 120, 20.
  EXPECT_NEAR(centre.red(), 240, 24);
  EXPECT_NEAR(centre.green(), 120, 24);
  EXPECT_NEAR(centre.blue(), 20, 24);
}

TEST(MapPins, PinPicturesAreSmallSquares) {
  // 400 x 200 is cropped to its centred 200 x 200 square and then scaled down to 128. The 40 x 60
  // picture below is cropped to 40 x 40 and keeps that size, since small pictures are not
  // enlarged.
  const std::optional<QByteArray> png = waitFor(mapPinImage(jpeg(400, 200)));
  ASSERT_TRUE(png);
  const QImage pin = QImage::fromData(*png, "PNG");
  EXPECT_EQ(pin.size(), QSize(128, 128));
  const std::optional<QByteArray> small = waitFor(mapPinImage(jpeg(40, 60)));
  ASSERT_TRUE(small);
  EXPECT_EQ(QImage::fromData(*small, "PNG").size(), QSize(40, 40));
  // Undecodable bytes complete the future with no value; it does not fail.
  EXPECT_EQ(waitFor(mapPinImage(QByteArray("not an image"))), std::nullopt);
}

// ---- The page

class MapPage : public ::testing::Test {
 protected:
  // The order of these members matters: they are destroyed from the last to the first, so the
  // screen goes before the views, the recorded arguments and the vault it works with.
  std::shared_ptr<GeoCatalogVault> vault = std::make_shared<GeoCatalogVault>();
  engine::PlatformViews views;
  std::vector<Value> created;
  std::unique_ptr<MapScreen> screen;

  void SetUp() override {
    // Every native view the page creates adds its arguments to created, so the size of that list
    // tells how often the map was built.
    views.registerViewFactory(kMapViewType, [this](qint64, const Value& args, QWidget* parent) {
      created.push_back(args);
      auto* w = new QWidget(parent);
      w->setObjectName("fakeMap");
      return w;
    });
  }
  // May be called again within a test: the new screen replaces the old one, while the vault and
  // created carry over.
  void open(std::optional<VaultItem> focus = std::nullopt) {
    screen = std::make_unique<MapScreen>(vault, focus, 0, MediaReuse{}, &views);
    screen->resize(800, 600);
    screen->show();
    // A failed load never sets geoItems, so the wait has to end on either outcome.
    pumpUntil([&] { return screen->geoItems().has_value() || screen->loadFailed(); });
  }
  // Plays the runner's side: a second channel with the same name on the shared messenger. The name
  // contains the view id, so a map must already be on the page; before that viewId() is -1.
  Value callView(const QString& method, Value args) {
    engine::MethodChannel runner(map_view_channel::channelName(screen->viewId()), engine::BinaryMessenger::platform());
    return waitFor(runner.invokeMethod(method, std::move(args)));
  }
};

TEST_F(MapPage, LoadsGeotaggedMediaIntoTheView) {
  // One item for each way through the load: "a" is shown, "b" has no location, "c" gets hidden
  // below, and "d" has a location but is a text file.
  vault->items = {geoItem("a", 1000000, 2000000), geoItem("b"), geoItem("c", 3000000, 4000000),
                  geoItem("d", 5, 6, 0, "d.txt")};
  vault->items[2].hidden = true;
  vault->thumbs["a"] = jpeg(64, 48);
  open();
  ASSERT_TRUE(screen->geoItems());
  ASSERT_EQ(screen->geoItems()->size(), 1u);  // hidden items stay out in mode 0
  // Counts "a" and "b": media without a location is included, hidden items and other files are
  // not. The title uses the geotagged count instead, which is 1.
  EXPECT_EQ(screen->mediaTotal(), 2);
  EXPECT_EQ(screen->title(), AppLocalizations::current().mapTitle() + QStringLiteral(" · 1"));
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["pins"].toList().size(), 1u);
  EXPECT_FALSE(created[0].contains("center"));
  EXPECT_TRUE(vault->filters.front().geoOnly);

  const Value pin = callView("thumb", "a");
  ASSERT_TRUE(pin.isBytes());
  EXPECT_EQ(QImage::fromData(pin.toBytes(), "PNG").size(), QSize(48, 48));
  // Not a loaded item: nothing, and the vault is not asked.
  const int reads = vault->thumbReads;
  // "c" does exist in the vault with a location, so the answer must come from the items the page
  // has loaded, not from a lookup in the vault.
  EXPECT_TRUE(callView("thumb", "c").isNull());
  EXPECT_TRUE(callView("select", Value::list({"zzz"})).isNull());
  EXPECT_EQ(vault->thumbReads, reads);
  EXPECT_EQ(screen->viewerRoute(), nullptr);
}

TEST_F(MapPage, AVideoWithoutThumbnailHasNoPinPicture) {
  vault->items = {geoItem("v", 1, 2, 0, "v.mp4"), geoItem("big", 1, 3)};
  // One byte over the limit, 1,048,577. Both items have decodable bytes in the vault, so a null
  // answer shows that they were not read, not that decoding failed.
  vault->items[1].size = MapScreen::kWholeItemLimit + 1;
  vault->bytes["v"] = jpeg(10, 10);
  vault->bytes["big"] = jpeg(10, 10);
  open();
  EXPECT_TRUE(callView("thumb", "v").isNull());
  EXPECT_TRUE(callView("thumb", "big").isNull());
  EXPECT_EQ(vault->imageReads, 0);
}

TEST_F(MapPage, EmptyStatesAndAFailedLoad) {
  const auto& t = AppLocalizations::current();
  // Looks the label up on each call, because open() replaces the whole screen; without an empty
  // state it gives an empty string.
  const auto emptyTitle = [&] {
    auto* label = screen->findChild<QLabel*>("mapEmptyTitle");
    return label ? label->text() : QString();
  };
  open();
  EXPECT_EQ(emptyTitle(), t.mapNoMedia());
  EXPECT_TRUE(created.empty());

  vault->items = {geoItem("a")};
  open();
  EXPECT_EQ(emptyTitle(), t.mapNoGeo());
  EXPECT_NE(screen->findChild<QWidget*>("mapBackfill"), nullptr);

  vault->failOpen = true;
  open();
  EXPECT_TRUE(screen->loadFailed());
  EXPECT_NE(screen->findChild<VaultFeedbackCard*>("mapLoadFailed"), nullptr);
  vault->failOpen = false;
  vault->items = {geoItem("a", 1, 2)};
  // Loads again on the same screen, so a failure is not final: the flag is cleared and the map
  // replaces the card.
  waitFor(screen->load());
  EXPECT_FALSE(screen->loadFailed());
  // Counts over the whole test: neither the empty states nor the failed load created a native
  // view.
  EXPECT_EQ(created.size(), 1u);
}

TEST_F(MapPage, APrivacyChangeOfItsVaultRebuildsTheMap) {
  vault->items = {geoItem("a", 1000000, 2000000), geoItem("h", 3000000, 4000000)};
  vault->items[1].hidden = true;
  vault->thumbs["a"] = jpeg(64, 48);
  open();
  ASSERT_EQ(created.size(), 1u);
  // Puts one entry into the thumbnail cache, so that the privacy change below has something to
  // clear.
  ASSERT_TRUE(callView("thumb", "a").isBytes());
  EXPECT_EQ(screen->thumbEntries(), 1);

  // Another vault's change leaves the map alone.
  VaultPrivacyChanges::changed(std::make_shared<GeoCatalogVault>());
  engine::testkit::pumpEvents();
  EXPECT_EQ(created.size(), 1u);

  // The vault has to change before the notice goes out, since the notice makes the page load
  // again.
  vault->items[1].hidden = false;
  VaultPrivacyChanges::changed(vault);
  // Checked before any events are pumped: the cached pictures are dropped within the notice
  // itself, not once the reload is done.
  EXPECT_EQ(screen->thumbEntries(), 0);
  pumpUntil([&] { return screen->geoItems().has_value(); });
  ASSERT_EQ(screen->geoItems()->size(), 2u);
  ASSERT_EQ(created.size(), 2u);  // a new view with the new pins
  EXPECT_EQ(created[1]["pins"].toList().size(), 2u);
}

TEST_F(MapPage, AFocusWithALocationCentresTheView) {
  vault->items = {geoItem("a", 39908700, 116397500)};
  engine::MethodChannel* seen = nullptr;
  QList<Value> centres;
  open(vault->items[0]);
  // Can be set up only after open(), as the channel name needs the id of the created view.
  engine::MethodChannel runner(map_view_channel::channelName(screen->viewId()), engine::BinaryMessenger::platform());
  runner.setMethodCallHandler([&](engine::MethodCall call) -> QCoro::Task<Value> {
    if (call.method == map_view_channel::method::setCenter) centres << call.arguments;
    co_return Value();
  });
  (void)seen;
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["center"]["lat"].toInt(), 39910103);
  pumpUntil([&] { return !centres.isEmpty(); });
  // The centre reaches the view twice in different forms: in the creation arguments, and then in
  // exactly one setCenter call whose list holds latitude before longitude, both in the map datum.
  ASSERT_EQ(centres.size(), 1);
  EXPECT_EQ(centres[0], Value::list({39910103, 116403744}));
}

// A cluster sheet on a 1366 x 768 window: it opens at 0.45 of the height and stays on screen,
// and a click or a double click on a photo or a video tile opens the viewer at that item.
TEST_F(MapPage, AClusterTileOpensTheViewerAtItsItem) {
  // Both items share one position, as the members of a cluster can.
  vault->items = {geoItem("p", 48137430, 11575490, 2000), geoItem("v", 48137430, 11575490, 1000, "v.mp4")};
  vault->thumbs["p"] = jpeg(64, 48);
  vault->bytes["p"] = jpeg(64, 48);
  QWidget window;
  window.resize(1366, 768);
  auto* nav = new engine::Navigator(&window);
  nav->setGeometry(window.rect());
  screen = std::make_unique<MapScreen>(vault, std::nullopt, 0, MediaReuse{}, &views);
  MapScreen* page = screen.release();  // the route owns the page
  nav->push(engine::makePageRoute(page));
  window.show();
  // Runs frames, animations and events in turn, three times, because each can cause more work for
  // the others; positions measured earlier could still be those of a moving sheet.
  const auto settle = [&] {
    for (int i = 0; i < 3; ++i) {
      engine::FrameScheduler::instance().pumpFrame();
      nav->finishAnimations();
      engine::testkit::pumpEvents();
    }
  };
  pumpUntil([&] { return page->geoItems().has_value(); });
  settle();
  engine::MethodChannel runner(map_view_channel::channelName(page->viewId()), engine::BinaryMessenger::platform());

  for (const bool twice : {false, true}) {
    for (const QString& name : {QStringLiteral("p.jpg"), QStringLiteral("v.mp4")}) {
      SCOPED_TRACE(name.toStdString() + (twice ? " double click" : " click"));
      // The reply is not awaited; the sheet's route appearing is the sign that the call was
      // handled.
      runner.invokeMethod(map_view_channel::method::select.toString(), Value::list({"v", "p"}));
      pumpUntil([&] { return page->clusterRoute() != nullptr; });
      settle();
      QWidget* sheet = page->clusterRoute()->frame()->findChild<QWidget*>("mapClusterSheet");
      ASSERT_NE(sheet, nullptr);
      const QRect onWindow(sheet->mapTo(&window, QPoint(0, 0)), sheet->size());
      // QRect::bottom() is top + height - 1, so a sheet flush with the window's lower edge gives
      // 767.
      EXPECT_LE(onWindow.bottom(), window.height());
      EXPECT_NEAR(page->clusterRoute()->frame()->height(), 768 * 0.45, 768 * 0.03);
      if (name == QStringLiteral("p.jpg") && !twice) {
        // Dragging the header up grows the sheet to 0.92 of the height, and no further.
        auto* header = sheet->findChild<QLabel*>();
        ASSERT_NE(header, nullptr);
        QTest::mousePress(header, Qt::LeftButton, {}, QPoint(10, 5));
        // Growing from about 346 to 707 pixels takes some 361 pixels of travel; the drag goes well
        // past that, so the upper stop is tested too.
        for (int y = -100; y >= -600; y -= 100) QTest::mouseMove(header, QPoint(10, y));
        QTest::mouseRelease(header, Qt::LeftButton, {}, QPoint(10, -600));
        settle();
        EXPECT_NEAR(page->clusterRoute()->frame()->height(), 768 * 0.92, 768 * 0.03);
        EXPECT_LE(QRect(sheet->mapTo(&window, QPoint(0, 0)), sheet->size()).bottom(), window.height());
      }
      QAbstractButton* tile = nullptr;
      for (auto* b : sheet->findChildren<QAbstractButton*>())
        if (b->toolTip() == name) tile = b;
      ASSERT_NE(tile, nullptr);
      // A double click as the window system delivers it: a click, then a
      // press reported as a double click, then its release.
      QTest::mouseClick(tile, Qt::LeftButton);
      if (twice) {
        QTest::mouseDClick(tile, Qt::LeftButton);
        QTest::mouseRelease(tile, Qt::LeftButton);
      }
      pumpUntil([&] { return page->viewerRoute() != nullptr; });
      // After a double click the viewer must still be the top route: the second press may not put
      // another page over it.
      ASSERT_EQ(nav->currentRoute(), page->viewerRoute());
      auto* viewer = nav->currentRoute()->frame()->findChild<MediaViewerScreen*>();
      ASSERT_NE(viewer, nullptr);
      const MediaViewerRequest& request = viewer->request();
      EXPECT_EQ(request.items.at(size_t(request.startIndex)).name, name);
      nav->removeRoute(page->viewerRoute());
      // The route pointers become null when their routes are deleted, so the sheet may already be
      // gone here.
      if (page->clusterRoute()) nav->removeRoute(page->clusterRoute());
      // Without this wait the next pass could take the old sheet for the new one, as it waits for
      // nothing but a non-null clusterRoute().
      pumpUntil([&] { return !page->viewerRoute() && !page->clusterRoute(); });
      settle();
    }
  }
  // Ends the routes and the page while the window and the runner channel still exist; left to the
  // window's destructor, this would happen after the runner is gone.
  delete nav;
}

}  // namespace
}  // namespace orlimar
