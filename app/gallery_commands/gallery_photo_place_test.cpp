// Photo search by text and place search on one level: fakes stand in for the visual search service
// and the map channel; the vault, the level and its command layer are real, time is the fake clock.

#include "engine/platform/scoped_override.h"
#include "gallery/gallery_level_testkit.h"
#include "gallery/gallery_filters.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_install.h"
#include "gallery_commands/gallery_photo_search.h"
#include "gallery_commands/gallery_place_search.h"
#include "gallery_commands/gallery_search.h"
#include "gallery_commands/gallery_search_controls.h"
#include "gallery_commands/place_list_port.h"
#include "gallery_commands/visual_search_port.h"

#include <QBuffer>
#include <QImage>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::GalleryLevelHarness;

QByteArray jpeg() {
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::darkGreen);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG");
  return bytes;
}

VaultItem geoItem(const QString& id, const QString& name, int32_t lat, int32_t lon, bool folder = false) {
  VaultItem item;
  item.id = id;
  item.name = name;
  item.latE6 = lat;
  item.lonE6 = lon;
  item.isFolder = folder;
  return item;
}

QStringList idsOf(const std::vector<VaultItem>& items) {
  QStringList out;
  for (const VaultItem& item : items) out << item.id;
  return out;
}

QStringList idsOf(const VaultItemList& items) { return items ? idsOf(*items) : QStringList(); }

// A visual search whose text searches answer from a table of hits, at once or when released.
class FakeController final : public VisualSearchController {
 public:
  std::vector<SearchHit> hits;
  bool hold = false;
  struct Call {
    QString text;
    QStringList exclude;
    std::optional<QStringList> include;
  };
  std::vector<Call> calls;
  std::vector<engine::Promise<std::vector<SearchHit>>> held;

  engine::Future<void> prepare() override { return engine::makeReadyFuture(); }
  bool textModelLoaded() const override { return true; }
  engine::Future<std::vector<SearchHit>> searchByText(const QString& text, const QStringList& exclude,
                                                      const std::optional<QStringList>& include) override {
    calls.push_back({text, exclude, include});
    if (!hold) return engine::makeReadyFuture(hits);
    held.emplace_back();
    return held.back().future();
  }
  engine::Future<std::vector<SearchHit>> searchByObject(const QImage&, const QRectF&, const QStringList&,
                                                        const std::optional<QStringList>&,
                                                        const std::optional<QString>&) override {
    return engine::makeReadyFuture(hits);
  }
  void release() {
    for (auto& promise : held) promise.setValue(hits);
    held.clear();
  }
};

// The map channel: one answer per lower-cased text, counting the lookups; with hold, the answers
// wait for release().
struct FakeChannel {
  QHash<QString, QVariantList> answers;
  QStringList asked;
  bool hold = false;
  std::vector<std::pair<QString, engine::Promise<QVariant>>> held;

  std::function<engine::Future<QVariant>(const QString&)> hook() {
    return [this](const QString& text) {
      asked << text;
      if (!hold) return engine::makeReadyFuture(QVariant(answers.value(text)));
      held.emplace_back(text, engine::Promise<QVariant>());
      return held.back().second.future();
    };
  }
  void release() {
    for (auto& [text, promise] : held) promise.setValue(QVariant(answers.value(text)));
    held.clear();
  }
};

QVariantMap placeEntry(const QString& name, int latMin, int latMax, int lonMin, int lonMax) {
  return {{QStringLiteral("name"), name},
          {QStringLiteral("latMin"), latMin},
          {QStringLiteral("latMax"), latMax},
          {QStringLiteral("lonMin"), lonMin},
          {QStringLiteral("lonMax"), lonMax}};
}

class PhotoPlaceSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installGalleryCommands();
    harness.preferences->values[QStringLiteral("visualSearchEnabled")] = true;
    // Two photos in Paris (one named for its cat), one in Tokyo, one without location.
    parisCat = importPhoto(QStringLiteral("cat on a roof.jpg"), 48'856'000, 2'352'000);
    parisTower = importPhoto(QStringLiteral("tower.jpg"), 48'858'000, 2'294'000);
    tokyo = importPhoto(QStringLiteral("東京 cat.jpg"), 35'676'000, 139'650'000);
    nowhere = importPhoto(QStringLiteral("cat indoors.jpg"), INT32_MIN, INT32_MIN);
    level = &harness.level(GalleryMode::media);
    commands = GalleryCommands::of(*level);
    ASSERT_NE(commands, nullptr);
    // These cases drive photo and place search through a bar of their own.
    commands->photoSearch().useSearchBar(nullptr);
    bar = dynamic_cast<DetachedPhotoSearchBar*>(&commands->photoSearch().bar());
    ASSERT_NE(bar, nullptr);
    bar->session = true;
    channel.answers[QStringLiteral("paris")] = {
        placeEntry(QStringLiteral("Paris"), 48'800'000, 48'900'000, 2'200'000, 2'400'000)};
  }

  QString importPhoto(const QString& name, int32_t lat, int32_t lon) {
    return await(harness.real.vault->importBytes(QString(), name, jpeg(), 1000, lat, lon, 2));
  }

  // Runs the event loop and the fake clock's due timers.
  void pump() {
    for (int i = 0; i < 20; ++i) {
      engine::testkit::settle();
      harness.clock.flush();
    }
  }
  // pump, then until the photo search is idle again.
  void settle() {
    pump();
    testsupport::waitUntil([&] { return !commands->photoSearch().searchBusy(); });
    engine::testkit::settle();
  }

  void installVisualSearch() {
    visual.emplace(visualSearchHooks());
    visualSearchHooks().obtainController = [this](std::shared_ptr<AppVault>) { return controller; };
    visualSearchHooks().sharedController = [this] { return controller; };
    visualSearchHooks().ensureTextReady = [] { return engine::makeReadyFuture(true); };
    textSearchStatus().setValue(TextSearchPhase::ready);
  }

  void TearDown() override { textSearchStatus().setValue(TextSearchPhase::unavailable); }

  GalleryLevelHarness harness;
  FakeChannel channel;
  engine::ScopedOverride<std::function<engine::Future<QVariant>(const QString&)>> channelHook{
      placeListHooks().geocandidates, channel.hook()};
  std::optional<engine::ScopedOverride<VisualSearchHooks>> visual;
  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
  QString parisCat, parisTower, tokyo, nowhere;
  GalleryScreen* level = nullptr;
  GalleryCommands* commands = nullptr;
  DetachedPhotoSearchBar* bar = nullptr;
};

TEST(CropToPng, ScalesTheClampedRegionToTheLongerSide) {
  QImage image(3000, 2000, QImage::Format_RGB32);
  image.fill(Qt::red);
  struct Case {
    QRectF region;
    int maxPixel;
    std::optional<QSize> size;
  };
  const std::vector<Case> cases = {
      {QRectF(0, 0, 2000, 1000), 512, QSize(512, 256)},
      {QRectF(100, 100, 100, 50), 512, QSize(100, 50)},        // small regions keep their size
      {QRectF(2500, 1500, 1000, 1000), 128, QSize(128, 128)},  // clamped to 500 × 500 first
      {QRectF(0, 0, 1000, 3), 128, QSize(128, 1)},             // a side never drops below 1
      {QRectF(3100, 0, 200, 200), 512, std::nullopt},          // outside the image
      {QRectF(10, 10, 0.5, 40), 512, std::nullopt},            // narrower than a pixel
  };
  for (const Case& c : cases) {
    const auto png = cropToPng(image, c.region, c.maxPixel);
    ASSERT_EQ(png.has_value(), c.size.has_value());
    if (!png) continue;
    const QImage decoded = QImage::fromData(*png, "PNG");
    EXPECT_EQ(decoded.size(), *c.size);
    EXPECT_EQ(decoded.pixelColor(0, 0), QColor(Qt::red));
  }
  EXPECT_THROW(cropToPng(image, QRectF(0, 0, 10, 10), 0), std::invalid_argument);
}

TEST(PlaceTokenCandidates, SplitsWordsAndShortCjkNames) {
  using Pairs = std::vector<std::pair<QString, QString>>;
  const auto p = [](const char* a, const char* b) { return std::pair{QString::fromUtf8(a), QString::fromUtf8(b)}; };
  struct Case {
    const char* text;
    Pairs candidates;
  };
  const std::vector<Case> cases = {
      {"paris cat", {p("paris", "cat"), p("cat", "paris")}},
      {"old  paris cat", {p("old", "paris cat"), p("paris", "old cat"), p("cat", "old paris")}},
      {"cat cat", {p("cat", "cat"), p("cat", "cat")}},  // an equal word elsewhere stays
      {"a paris", {}},                                  // one-letter words are no place words
      {"paris", {}},
      {"北京市", {p("北京", "市")}},
      {"北京天安门", {p("北京天安", "门"), p("北京天", "安门"), p("北京", "天安门")}},
      {"东京 cat", {p("东京", "cat"), p("cat", "东京")}},
      {"北京", {}},                 // too short to split
      {"北京天安门广场", {}},       // too long to guess
      {"a 北京市", {}},             // one word, but the text holds a space
      {"北京😀", {p("北京", "😀")}},  // counted in code points, not UTF-16 units
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(placeTokenCandidates(QString::fromUtf8(c.text)), c.candidates);
  }
}

TEST(ItemsInRegion, KeepsSectionItemsInsideTheBoxMatchingTheRest) {
  const GeoBox box{100, 0, 100, 0};
  const std::vector<VaultItem> items = {
      geoItem("in", "cat.jpg", 50, 50),
      geoItem("edge", "cat2.jpg", 100, 0),  // both ends inclusive
      geoItem("north", "cat3.jpg", 101, 50),
      geoItem("east", "cat4.jpg", 50, 101),
      geoItem("folder", "cat", 50, 50, true),
      geoItem("file", "cat.txt", 50, 50),  // a Files-section item
      geoItem("nowhere", "cat5.jpg", kNoLatitude, 50),
      geoItem("password", "cat.pvsecret", 50, 50),
      geoItem("dog", "dog.jpg", 50, 50),
      geoItem("mao", "猫.jpg", 50, 50),
  };
  EXPECT_EQ(idsOf(GalleryPlaceSearch::itemsInRegion(items, box, std::nullopt, GalleryMode::media)),
            (QStringList{"in", "edge", "dog", "mao"}));
  EXPECT_EQ(idsOf(GalleryPlaceSearch::itemsInRegion(items, box, QStringLiteral("cat"), GalleryMode::media)),
            (QStringList{"in", "edge"}));
  // The rest is matched with pinyin too.
  EXPECT_EQ(idsOf(GalleryPlaceSearch::itemsInRegion(items, box, QStringLiteral("mao"), GalleryMode::media)),
            (QStringList{"mao"}));
  // A box whose west edge lies east of its east edge holds nothing.
  EXPECT_TRUE(
      GalleryPlaceSearch::itemsInRegion(items, GeoBox{100, 0, 0, 100}, std::nullopt, GalleryMode::media).empty());
}

TEST(GeoCandidates, SkipsBrokenEntriesAndKeepsEqualPlacesOnce) {
  QVariantMap noName = placeEntry(QString(), 1, 2, 3, 4);
  QVariantMap missingBound = placeEntry(QStringLiteral("Lyon"), 1, 2, 3, 4);
  missingBound.remove(QStringLiteral("lonMax"));
  QVariantMap textBound = placeEntry(QStringLiteral("Nice"), 1, 2, 3, 4);
  textBound[QStringLiteral("latMin")] = QStringLiteral("1");
  const QVariantList answer = {placeEntry(QStringLiteral("Paris"), 1, 2, 3, 4),
                               noName,
                               missingBound,
                               textBound,
                               QStringLiteral("not a map"),
                               placeEntry(QStringLiteral("Paris"), 1, 2, 3, 4),
                               placeEntry(QStringLiteral("Paris"), 1, 2, 3, 5)};
  const auto places = parseGeoCandidates(answer);
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0], (GeoPlace{GeoBox{2, 1, 4, 3}, QStringLiteral("Paris")}));
  EXPECT_EQ(places[1].box.lonMax, 5);
  EXPECT_TRUE(parseGeoCandidates(QVariant(QStringLiteral("nothing"))).empty());

  // The datum conversion applies to every box.
  engine::ScopedOverride convert(placeListHooks().mapBoundsToWgs84, [](const GeoBox& b) {
    return GeoBox{b.latMax + 10, b.latMin + 10, b.lonMax, b.lonMin};
  });
  EXPECT_EQ(parseGeoCandidates(QVariantList{placeEntry(QStringLiteral("Paris"), 1, 2, 3, 4)}).front().box,
            (GeoBox{12, 11, 4, 3}));
}

TEST_F(PhotoPlaceSearchTest, UnavailableVisualSearchShowsTheTextModelIssue) {
  bar->automatic = false;
  bar->description = true;
  commands->photoSearch().searchByText(QStringLiteral("red car"));
  settle();
  const auto feedback = commands->photoSearch().currentFeedback();
  ASSERT_TRUE(feedback);
  EXPECT_EQ(feedback->issue, PhotoSearchIssue::textModel);
  EXPECT_TRUE(bar->contentShown);
  EXPECT_EQ(bar->query, QStringLiteral("red car"));
  EXPECT_TRUE(idsOf(bar->results).isEmpty());
  // Nothing starts by itself while the text model is unavailable.
  bar->automatic = true;
  bar->description = false;
  EXPECT_FALSE(commands->photoSearch().automaticTextSearchReady());
}

TEST_F(PhotoPlaceSearchTest, HitsBelowTheCutAreDroppedAndStaleResultsNeverShow) {
  installVisualSearch();
  // Default minimum 0.12: the best 0.9 cuts at 0.675, so 0.5 is left out.
  controller->hits = {{parisTower, 0.9}, {tokyo, 0.7}, {parisCat, 0.5}, {QStringLiteral("gone"), 0.95}};
  controller->hold = true;
  bar->automatic = false;
  bar->description = true;

  commands->photoSearch().searchByText(QStringLiteral("tower"));
  testsupport::waitUntil([&] { return !controller->calls.empty(); });
  pump();
  ASSERT_EQ(controller->calls.size(), 1u);
  EXPECT_EQ(controller->calls[0].text, QStringLiteral("tower"));
  EXPECT_TRUE(commands->photoSearch().searchBusy());
  // A new keystroke moves the generation on: the late answer is dropped.
  bar->bumpPhotoSearchGen();
  controller->release();
  settle();
  EXPECT_TRUE(idsOf(bar->results).isEmpty());
  EXPECT_FALSE(commands->photoSearch().currentFeedback());

  controller->hold = false;
  commands->photoSearch().searchByText(QStringLiteral("tower"));
  settle();
  EXPECT_EQ(idsOf(bar->results), (QStringList{parisTower, tokyo}));
  const auto feedback = commands->photoSearch().currentFeedback();
  ASSERT_TRUE(feedback);
  EXPECT_EQ(feedback->issue, PhotoSearchIssue::none);
  EXPECT_FALSE(feedback->lowConfidence);

  // Only weak hits and no names: the closest ones show, flagged.
  controller->hits = {{tokyo, 0.05}, {parisCat, 0.04}};
  commands->photoSearch().searchByText(QStringLiteral("sunset"));
  settle();
  EXPECT_EQ(idsOf(bar->results), (QStringList{tokyo, parisCat}));
  EXPECT_TRUE(commands->photoSearch().currentFeedback()->lowConfidence);
}

TEST_F(PhotoPlaceSearchTest, TypingDuringTheAutomaticDelayAbandonsTheSearch) {
  installVisualSearch();
  controller->hits = {{parisTower, 0.9}};
  bar->input = QStringLiteral("tower");
  ASSERT_TRUE(commands->photoSearch().automaticTextSearchReady());

  commands->photoSearch().searchByText(QStringLiteral("tower"), 240ms);
  engine::testkit::settle();
  harness.clock.advance(100ms);
  bar->bumpPhotoSearchGen();  // the next keystroke
  harness.clock.advance(300ms);
  settle();
  EXPECT_TRUE(controller->calls.empty());
  EXPECT_FALSE(commands->photoSearch().searchBusy());

  // Left alone, the same start runs after its delay; name results come first.
  bar->nameResults = std::pair{level->state().loadGen.current(),
                               std::make_shared<const std::vector<VaultItem>>(
                                   std::vector<VaultItem>{geoItem(parisCat, "cat on a roof.jpg", 0, 0)})};
  commands->photoSearch().searchByText(QStringLiteral("tower"), 240ms);
  engine::testkit::settle();
  harness.clock.advance(239ms);
  engine::testkit::settle();
  EXPECT_TRUE(controller->calls.empty());
  harness.clock.advance(1ms);
  settle();
  ASSERT_EQ(controller->calls.size(), 1u);
  EXPECT_EQ(idsOf(bar->results), (QStringList{parisCat, parisTower}));
}

TEST_F(PhotoPlaceSearchTest, APlaceWordScopesTheTextSearchToThePlace) {
  installVisualSearch();
  controller->hits = {{tokyo, 0.9}, {parisCat, 0.8}};
  bar->automatic = false;
  bar->description = true;
  commands->photoSearch().searchByText(QStringLiteral("paris cat"));
  settle();
  // "paris cat" finds no place itself; the word "paris" does, and only "cat" is embedded.
  EXPECT_EQ(channel.asked, (QStringList{"paris"}));
  ASSERT_EQ(controller->calls.size(), 1u);
  EXPECT_EQ(controller->calls[0].text, QStringLiteral("cat"));
  ASSERT_TRUE(controller->calls[0].include);
  EXPECT_EQ(QSet<QString>(controller->calls[0].include->begin(), controller->calls[0].include->end()),
            (QSet<QString>{parisCat, parisTower}));
  EXPECT_EQ(idsOf(bar->results), (QStringList{parisCat}));
  EXPECT_EQ(bar->query, QStringLiteral("paris cat"));

  // Words that name no place reach the channel at most twice per extraction.
  channel.asked.clear();
  commands->photoSearch().searchByText(QStringLiteral("red blue green"));
  settle();
  EXPECT_EQ(channel.asked, (QStringList{"red", "blue"}));
}

TEST_F(PhotoPlaceSearchTest, LookupsWaitForQuietAndFindThePlaceItems) {
  auto& places = commands->placeSearch();
  bar->input = QStringLiteral("p");
  places.scheduleGeoSearch(bar->input);
  harness.clock.advance(2s);
  settle();
  EXPECT_TRUE(channel.asked.isEmpty());

  bar->input = QStringLiteral("Pa");
  places.scheduleGeoSearch(bar->input);
  harness.clock.advance(400ms);
  bar->input = QStringLiteral("Paris ");
  places.scheduleGeoSearch(bar->input);
  harness.clock.advance(649ms);
  engine::testkit::settle();
  EXPECT_TRUE(channel.asked.isEmpty());
  harness.clock.advance(1ms);
  settle();
  testsupport::waitUntil([&] { return !places.geoPlaceChips().empty(); });
  EXPECT_EQ(channel.asked, (QStringList{"paris"}));
  ASSERT_EQ(places.geoPlaceChips().size(), 1u);
  const QStringList placeIds = idsOf(places.geoQueryItems());
  EXPECT_EQ(QSet<QString>(placeIds.begin(), placeIds.end()), (QSet<QString>{parisCat, parisTower}));

  // The place's photos follow the name results of the same text.
  bar->query = QStringLiteral("Paris");
  bar->results =
      std::make_shared<const std::vector<VaultItem>>(std::vector<VaultItem>{geoItem(nowhere, "cat indoors.jpg", 0, 0)});
  const QStringList shown = idsOf(places.searchWithGeo());
  ASSERT_EQ(shown.size(), 3);
  EXPECT_EQ(shown.front(), nowhere);
}

TEST_F(PhotoPlaceSearchTest, TheGeoCatalogIsReadOnceUntilInvalidated) {
  auto& places = commands->placeSearch();
  const GeoCatalogMap first = await(places.catalogMap());
  ASSERT_TRUE(first);
  EXPECT_EQ(QSet<QString>(first->keyBegin(), first->keyEnd()), (QSet<QString>{parisCat, parisTower, tokyo}));
  EXPECT_EQ(await(places.catalogMap()), first);  // shared while valid

  // A change of hidden visibility drops it: the next read is a new one under the new mode.
  places.invalidateGeoCatalog();
  EXPECT_FALSE(places.geoCatalog().cached());
  const GeoCatalogMap second = await(places.catalogMap());
  EXPECT_NE(second, first);
  auto& snapshot = places.geoCatalog();
  const GeoCatalogMap hiddenOnly = await(snapshot.read(level->vault(), 2));
  EXPECT_NE(hiddenOnly, second);
  EXPECT_TRUE(hiddenOnly->isEmpty());

  // A read overtaken by an invalidation answers null.
  const auto pending = snapshot.read(level->vault(), 0);
  snapshot.invalidate();
  EXPECT_EQ(await(pending), nullptr);
}

TEST_F(PhotoPlaceSearchTest, AReloadReappliesTheChosenPlace) {
  auto& places = commands->placeSearch();
  const GeoPlace paris{GeoBox{48'900'000, 48'800'000, 2'400'000, 2'200'000}, QStringLiteral("Paris")};
  await(places.applyGeoPlace(paris));
  ASSERT_TRUE(places.hasChosenPlace());
  const QStringList chosen = idsOf(places.chosenPlaceItems());
  EXPECT_EQ(QSet<QString>(chosen.begin(), chosen.end()), (QSet<QString>{parisCat, parisTower}));
  EXPECT_TRUE(bar->fieldText.startsWith(QChar(0x200B)));
  // Photo results of the place are shown.
  bar->query = QStringLiteral("roof");
  bar->contentShown = true;
  bar->results = std::make_shared<const std::vector<VaultItem>>(
      std::vector<VaultItem>{geoItem(parisTower, "tower.jpg", 0, 0), geoItem(parisCat, "cat on a roof.jpg", 0, 0)});
  const engine::Gen::Token gen = bar->photoSearchGen();

  // The tower photo moves to Tokyo; the next load takes it out of the place and its results.
  await(harness.real.vault->setGeo(parisTower, 35'676'000, 139'650'000));
  await(level->refresh(true));
  ASSERT_TRUE(testsupport::waitUntil([&] { return places.chosenPlaceItems().size() == 1; }));
  EXPECT_EQ(idsOf(places.chosenPlaceItems()), (QStringList{parisCat}));
  EXPECT_EQ(idsOf(bar->results), (QStringList{parisCat}));
  // The automatic photo search runs again on the place's new items.
  EXPECT_GT(bar->photoSearchGen(), gen);
  EXPECT_FALSE(bar->contentShown);
}

// A chosen place with nothing typed lists its items by date, oldest first,
// whatever order the place lookup found them in.
TEST_F(PhotoPlaceSearchTest, APlaceWithoutAQueryListsItsItemsByDate) {
  for (const auto& [name, ms] : {std::pair{"late.jpg", 9000}, std::pair{"early.jpg", 500}, std::pair{"mid.jpg", 4000}})
    await(harness.real.vault->importBytes(QString(), QString::fromLatin1(name), jpeg(), uint64_t(ms), 48'857'000,
                                          2'300'000, 2));
  await(level->refresh(true));
  commands->search().enterSearch();
  auto& places = commands->placeSearch();
  const GeoPlace paris{GeoBox{48'900'000, 48'800'000, 2'400'000, 2'200'000}, QStringLiteral("Paris")};
  await(places.applyGeoPlace(paris));
  bar->query.clear();
  settle();
  ASSERT_TRUE(level->searchReplacesListing());
  const VaultItemList shown = level->state().shownItems;
  ASSERT_EQ(shown->size(), 5u);
  const QStringList mine = {"early.jpg", "mid.jpg", "late.jpg"};
  QStringList names;
  for (const VaultItem& item : *shown)
    if (mine.contains(item.name)) names << item.name;
  EXPECT_EQ(names, mine);
  const bool origin = harness.settings().photoTimeUseOrigin();
  EXPECT_TRUE(std::is_sorted(shown->begin(), shown->end(), [origin](const VaultItem& a, const VaultItem& b) {
    return effectiveTimeMs(a, origin, origin) < effectiveTimeMs(b, origin, origin);
  }));
}

TEST_F(PhotoPlaceSearchTest, TypedTextShowsPhotoHitsAndPlaceItemsOnTheLevel) {
  installVisualSearch();
  controller->hits = {{tokyo, 0.9}};
  // The level's own search bar, as every level has it.
  GallerySearch& search = commands->search();
  commands->photoSearch().useSearchBar(&search.photoBar());
  auto& places = commands->placeSearch();

  search.enterSearch();
  search.acceptSearchInput({QStringLiteral("paris")});
  harness.clock.advance(220ms);  // the name search, then the automatic photo search
  pump();
  harness.clock.advance(240ms);
  pump();
  harness.clock.advance(650ms);  // the place lookup
  settle();
  ASSERT_TRUE(testsupport::waitUntil([&] { return !places.geoQueryItems().empty(); }));
  engine::testkit::settle();

  ASSERT_EQ(controller->calls.size(), 1u);
  EXPECT_EQ(controller->calls[0].text, QStringLiteral("paris"));
  EXPECT_EQ(channel.asked, (QStringList{"paris"}));
  EXPECT_TRUE(level->searchReplacesListing());
  const QStringList shown = idsOf(level->shownItems());
  ASSERT_EQ(shown.size(), 3);
  EXPECT_EQ(shown.front(), tokyo);  // the photo hit, then the place's photos
  EXPECT_EQ(QSet<QString>(shown.begin() + 1, shown.end()), (QSet<QString>{parisCat, parisTower}));

  // Clearing the field drops the place state and a chosen place with it.
  await(places.applyGeoPlace(GeoPlace{GeoBox{48'900'000, 48'800'000, 2'400'000, 2'200'000}, QStringLiteral("Paris")}));
  ASSERT_TRUE(places.hasChosenPlace());
  EXPECT_TRUE(search.field().text.startsWith(QChar(kSearchChipMarker)));
  search.clearSearchInput();
  EXPECT_FALSE(places.hasChosenPlace());
  EXPECT_TRUE(places.geoQueryItems().empty());
  EXPECT_FALSE(level->searchReplacesListing());
  EXPECT_EQ(idsOf(level->shownItems()).size(), 4);
}

TEST_F(PhotoPlaceSearchTest, NoVerdictBeforeThePlaceLookupHasAnswered) {
  GallerySearch& search = commands->search();
  commands->photoSearch().useSearchBar(&search.photoBar());
  auto& places = commands->placeSearch();
  GallerySearchControls& controls = commands->searchControls();
  // The bodies that say "No matches for" the text.
  const auto noMatches = [&] {
    const PhotoEmptyBody body = controls.photoEmptyBody();
    return body == PhotoEmptyBody::nameNoMatches || body == PhotoEmptyBody::smartSearchOff;
  };
  channel.hold = true;

  search.enterSearch();
  search.acceptSearchInput({QStringLiteral("zanzibar")});
  harness.clock.advance(220ms);  // the name search has answered: nothing
  pump();
  EXPECT_TRUE(places.lookupPending());  // the place lookup waits for quiet
  EXPECT_EQ(controls.photoEmptyBody(), PhotoEmptyBody::nothing);
  harness.clock.advance(650ms);
  pump();
  ASSERT_EQ(channel.asked, (QStringList{"zanzibar"}));
  EXPECT_TRUE(places.lookupPending());  // and now runs
  EXPECT_EQ(controls.photoEmptyBody(), PhotoEmptyBody::nothing);

  channel.release();  // no such place
  settle();
  EXPECT_FALSE(places.lookupPending());
  EXPECT_TRUE(noMatches());

  // A text too short to be looked up gets its verdict from the name search alone.
  search.acceptSearchInput({QStringLiteral("z")});
  harness.clock.advance(220ms);
  pump();
  EXPECT_FALSE(places.lookupPending());
  EXPECT_TRUE(noMatches());
}

}  // namespace

}  // namespace orlimar
