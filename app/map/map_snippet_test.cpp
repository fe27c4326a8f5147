// The viewer's map card against a scripted "orlimar/map": one picture per position, appearance and
// pixel ratio, the place name looked up once after the position settles, the coordinate text, and
// the caches emptied on lock.

#include "map/map_snippet.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QLabel>
#include <QImage>

#include "engine/channels/method_channel.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/testing.h"
#include "map/map_install.h"
#include "map/map_services.h"
#include "map/map_services_channel.h"
#include "map/testkit/map_test_vault.h"
#include "shell/kit/theme.h"
#include "viewer/viewer_info_panel.h"

namespace orlimar {
namespace {

using engine::Value;
using engine::testkit::pumpEvents;
using engine::testkit::pumpUntil;
using testing::geoItem;

// Encodes a real PNG, because the card decodes the answer and an undecodable one would leave
// hasPicture() false.
QByteArray png(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(Qt::darkGreen);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Plays the runner's side of the channel. It logs the arguments of each request, so tests can
// count requests and look at what was asked. Pictures come back in the size asked for, unless
// heldSnapshot is set before the request: then the answer waits until the test fulfils the
// promise.
struct FakeMapServices {
  engine::MethodChannel channel{map_services_channel::name.toString(), engine::BinaryMessenger::platform()};
  std::vector<Value> snapshots;
  std::vector<Value> places;
  QString placeName = QStringLiteral("Paris, France");
  std::optional<engine::Promise<Value>> heldSnapshot;
  FakeMapServices() {
    channel.setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<Value> {
      if (call.method == map_services_channel::method::snapshot) {
        snapshots.push_back(call.arguments);
        if (heldSnapshot) {
          // Requests made while a promise is held all wait on that same one.
          auto f = heldSnapshot->future();
          co_return co_await f;
        }
        co_return Value(png(int(call.arguments[map_services_channel::key::w].toInt()),
                            int(call.arguments[map_services_channel::key::h].toInt())));
      }
      if (call.method == map_services_channel::method::place) {
        places.push_back(call.arguments);
        // Every position gets the same name, so tests tell lookups apart by their logged
        // arguments.
        co_return Value(placeName);
      }
      throw engine::NotImplementedException();
    });
  }
};

class MapCard : public ::testing::Test {
 protected:
  FakeMapServices services;
  // Delays pass only when a test advances this clock, so a place lookup or a resize reload cannot
  // start by itself.
  engine::FakeClock clock;
  // The caches belong to the process, so entries left by another test would answer requests this
  // one wants to count.
  void SetUp() override { clearMapServiceCaches(); }
  void TearDown() override {
    clearMapServiceCaches();
    // The brightness is shared as well; a test that sets it to light must not affect the next.
    P::setBrightness(Brightness::dark);
  }
  GeoMapSnippetArgs args(int32_t lat, int32_t lon) {
    GeoMapSnippetArgs a;
    a.item = geoItem("p", lat, lon);
    // With bytes and no vault the pin needs no outside read.
    a.thumbBytes = png(20, 20);
    return a;
  }
};

TEST(MapCardText, Coordinates) {
  // The value divided by a million gives the degrees, and the sign turns into the letter.
  EXPECT_EQ(mapCoordText(39908700, 116397500), QStringLiteral("39.9087° N · 116.3975° E"));
  EXPECT_EQ(mapCoordText(-33856800, 151215300), QStringLiteral("33.8568° S · 151.2153° E"));
  EXPECT_EQ(mapCoordText(48856600, -2294500), QStringLiteral("48.8566° N · 2.2945° W"));
}

TEST_F(MapCard, OnePicturePerPositionAndAppearance) {
  P::setBrightness(Brightness::light);
  // Never shown, so the card asks at the default width of 360.
  GeoMapSnippet first(args(39908700, 116397500), nullptr, clock);
  pumpUntil([&] { return first.hasPicture(); });
  ASSERT_EQ(services.snapshots.size(), 1u);
  const Value& asked = services.snapshots[0];
  // In the map datum, at 360 × 140 times the pixel ratio.
  EXPECT_EQ(asked["lat"].toInt(), 39910103);
  // The conversion moves this position by 1403 micro-degrees in latitude and 6244 in longitude.
  EXPECT_EQ(asked["lon"].toInt(), 116403744);
  EXPECT_EQ(asked["w"].toInt(), std::lround(360 * first.devicePixelRatioF()));
  EXPECT_EQ(asked["h"].toInt(), std::lround(140 * first.devicePixelRatioF()));
  EXPECT_FALSE(asked["dark"].toBool());

  GeoMapSnippet second(args(39908700, 116397500), nullptr, clock);
  // No events are pumped first: the constructor itself finds the picture in the cache.
  EXPECT_TRUE(second.hasPicture());
  EXPECT_EQ(services.snapshots.size(), 1u);

  P::setBrightness(Brightness::dark);
  // Position and ratio are the same as before, so the appearance alone makes the new key.
  GeoMapSnippet dark(args(39908700, 116397500), nullptr, clock);
  pumpUntil([&] { return dark.hasPicture(); });
  ASSERT_EQ(services.snapshots.size(), 2u);
  EXPECT_TRUE(services.snapshots[1]["dark"].toBool());
}

TEST_F(MapCard, AShownCardAsksForAPictureAsWideAsItselfAndKeepsTheOldOneMeanwhile) {
  QWidget window;
  window.resize(620, 200);
  GeoMapSnippet card(args(39908700, 116397500), &window, clock);
  card.setGeometry(0, 0, 620, GeoMapSnippet::kHeight);
  window.show();
  pumpUntil([&] { return card.hasPicture(); });
  const double ratio = card.devicePixelRatioF();
  ASSERT_FALSE(services.snapshots.empty());
  // The constructor has already asked for a picture 360 wide while the card was hidden, so the
  // last request is the one that counts.
  const Value& asked = services.snapshots.back();
  EXPECT_EQ(asked["w"].toInt(), std::lround(620 * ratio)) << "drawn at its own width, not scaled up from 360";
  EXPECT_EQ(asked["h"].toInt(), std::lround(140 * ratio));

  // Wider: the picture follows once the size settles; the old one shows meanwhile.
  services.heldSnapshot = engine::Promise<Value>();
  const size_t before = services.snapshots.size();
  // Each resize starts the delay again, so the three widths lead to one request, for 800.
  for (int w : {700, 760, 800}) card.resize(w, GeoMapSnippet::kHeight);
  pumpEvents();
  EXPECT_EQ(services.snapshots.size(), before) << "not while the size still changes";
  clock.advance(GeoMapSnippet::kResizeDelay);
  pumpUntil([&] { return services.snapshots.size() == before + 1; });
  EXPECT_EQ(services.snapshots.back()["w"].toInt(), std::lround(800 * ratio));
  // The new key differs from the old one in size alone, which is the case where reload() keeps the
  // picture.
  EXPECT_TRUE(card.hasPicture()) << "the narrower picture stays until the new one comes";
  services.heldSnapshot->setValue(Value(png(int(std::lround(800 * ratio)), int(std::lround(140 * ratio)))));
  pumpEvents();
  EXPECT_TRUE(card.hasPicture());
}

TEST_F(MapCard, PicturesBeyondTheCacheAreShownNotKept) {
  // Each round has its own latitude and so its own key. That makes 66 pictures for 64 places: the
  // last two are shown but not stored, and nothing is evicted for them.
  for (int i = 0; i < MapCardCaches::kPictureLimit + 2; ++i) {
    GeoMapSnippet card(args(i * 1000, 5000), nullptr, clock);
    pumpUntil([&] { return card.hasPicture(); });
    EXPECT_TRUE(card.hasPicture());
  }
  EXPECT_EQ(mapCardCaches().pictures.size(), MapCardCaches::kPictureLimit);
}

TEST_F(MapCard, PlaceNameAfterThePositionSettles) {
  GeoMapSnippet card(args(48856600, 2352200), nullptr, clock);
  EXPECT_EQ(card.barText(), QStringLiteral("48.8566° N · 2.3522° E"));
  // The delay is 350 ms, so the first position is still waiting when the second replaces it.
  clock.advance(std::chrono::milliseconds(200));
  card.setArgs(args(48856700, 2352300));
  // 400 ms have passed since the first position but only 200 since the second, so nothing may have
  // been asked yet.
  clock.advance(std::chrono::milliseconds(200));
  pumpEvents();
  EXPECT_TRUE(services.places.empty());
  // This brings the second position to 400 ms, past the delay, and its lookup goes out.
  clock.advance(std::chrono::milliseconds(200));
  pumpUntil([&] { return card.barText() == QStringLiteral("Paris, France"); });
  ASSERT_EQ(services.places.size(), 1u);
  // Only the second position was asked for, and it goes out unshifted, unlike the one in the
  // picture test.
  EXPECT_EQ(services.places[0]["lat"].toInt(), 48856700);
  // The name is remembered for the position.
  GeoMapSnippet again(args(48856700, 2352300), nullptr, clock);
  // The clock has not moved since this card was made, so the name can only come from the cache.
  EXPECT_EQ(again.barText(), QStringLiteral("Paris, France"));
  EXPECT_EQ(services.places.size(), 1u);
}

// A place name shows whole when the laid-out card has room for it, in any script.
TEST_F(MapCard, APlaceNameShowsWholeWhenTheCardHasRoom) {
  for (const QString& name :
       {QStringLiteral("New York, New York, United States"), QStringLiteral("東京都千代田区丸の内, 日本")}) {
    SCOPED_TRACE(name.toStdString());
    // Both rounds use the same position; without a clear the second would get the first name from
    // the cache.
    clearMapServiceCaches();
    services.placeName = name;
    QWidget window;
    auto* card = new GeoMapSnippet(args(40712800, -74006000), &window, clock);
    clock.advance(std::chrono::milliseconds(600));
    // barText() is the uncut name, so it says nothing yet about what the label shows.
    pumpUntil([&] { return card->barText() == name; });
    window.resize(640, 300);
    card->setGeometry(0, 0, 600, card->height());
    // The label gets its final width when the window is laid out, and its resize event makes the
    // card cut the text anew.
    window.show();
    pumpEvents();
    auto* label = card->findChild<QLabel*>(QStringLiteral("mapCardPlace"));
    ASSERT_TRUE(label);
    // Makes sure the card really has the room this test is about before the text is compared.
    EXPECT_GT(label->width(), label->fontMetrics().horizontalAdvance(name));
    EXPECT_EQ(label->text(), name);
  }
}

TEST_F(MapCard, LockingForgetsPicturesAndNamesAndDropsLateOnes) {
  {
    GeoMapSnippet card(args(1000, 2000), nullptr, clock);
    clock.advance(std::chrono::milliseconds(400));
    // The picture is asked for at once but the name only after its delay, so both have to be
    // awaited.
    pumpUntil([&] { return card.hasPicture() && !mapCardCaches().places.isEmpty(); });
  }
  // The card is gone by now; the caches live on without it.
  EXPECT_EQ(mapCardCaches().pictures.size(), 1);
  EXPECT_EQ(mapCardCaches().places.size(), 1);
  // Held before the next card is built, so that its picture is still on the way when the caches
  // are cleared.
  services.heldSnapshot = engine::Promise<Value>();
  GeoMapSnippet late(args(3000, 4000), nullptr, clock);
  // Once the request has arrived, the card has already noted the generation that the clear is
  // about to advance.
  pumpUntil([&] { return services.snapshots.size() == 2; });
  clearMapServiceCaches();
  EXPECT_TRUE(mapCardCaches().pictures.isEmpty());
  EXPECT_TRUE(mapCardCaches().places.isEmpty());
  services.heldSnapshot->setValue(Value(png(10, 10)));
  pumpEvents();
  EXPECT_TRUE(mapCardCaches().pictures.isEmpty());
  // The late picture is not shown either, although the card still exists and its key is unchanged.
  EXPECT_FALSE(late.hasPicture());
}

// The pin comes from the stored thumbnail; an item without one gets a plain
// pin, never a read of the whole item.
TEST_F(MapCard, ThePinNeverReadsTheWholeItem) {
  auto vault = std::make_shared<testing::GeoCatalogVault>();
  // A large image stands for the whole item, which the card must leave unread.
  vault->bytes.insert(QStringLiteral("p"), png(4000, 3000));
  GeoMapSnippetArgs a = args(39908700, 116397500);
  // Without bytes or a future the vault is the only source for the pin.
  a.thumbBytes.reset();
  a.vault = vault;
  GeoMapSnippet card(a, nullptr, clock);
  pumpUntil([&] { return vault->thumbReads > 0; });
  // Gives a wrongly started read of the whole item the chance to run before the counters are
  // compared.
  pumpEvents();
  EXPECT_EQ(vault->thumbReads, 1);
  EXPECT_EQ(vault->imageReads, 0);
}

TEST_F(MapCard, TakesThePlaceOfTheCoordinatesInTheViewer) {
  installMapAndPlaces();
  auto vault = std::make_shared<testing::GeoCatalogVault>();
  // The source captures this by reference, so assigning a new item below changes what the next
  // refresh sees.
  std::optional<VaultItem> shown = geoItem("p", 48856600, 2352200);
  ViewerOverrides overrides;
  int edits = 0;
  ViewerInfoSource source;
  source.item = [&] { return shown; };
  source.meta = [](const QString&) { return std::optional<MediaMeta>(); };
  source.overrides = [&]() -> const ViewerOverrides& { return overrides; };
  source.geoState = [] { return ViewerGeoState{}; };
  source.canRename = [] { return false; };
  source.editLocation = [&](const VaultItem&, std::optional<GeoE6>) { ++edits; };
  source.vault = vault;
  ViewerInfoPanel panel(source);
  panel.refresh();
  auto* card = panel.findChild<GeoMapSnippet*>(QStringLiteral("geoMapSnippet"));
  ASSERT_NE(card, nullptr);
  // The panel hands out the card's own button, so the click below goes through the card's onAdjust
  // to editLocation.
  ASSERT_EQ(panel.locationButton(), card->findChild<QWidget*>(QStringLiteral("mapCardAdjust")));
  static_cast<QAbstractButton*>(panel.locationButton())->click();
  EXPECT_EQ(edits, 1);

  // Without a location the add button stays.
  shown = geoItem("q");
  panel.refresh();
  pumpEvents();
  EXPECT_EQ(panel.findChild<GeoMapSnippet*>(QStringLiteral("geoMapSnippet")), nullptr);
}

}  // namespace
}  // namespace orlimar
