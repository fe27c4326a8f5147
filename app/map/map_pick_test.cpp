// The place picker: the replies it accepts, and the page against a fake native view — searching
// after the pause, on Return and once the map is ready, a single save, a bad centre, removal.

#include "map/map_pick_screen.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QListWidget>

#include "engine/channels/method_channel.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/testing.h"
#include "l10n/app_localizations.h"
#include "map/map_view_channel.h"

namespace orlimar {
namespace {

using engine::Value;
using engine::testkit::pumpEvents;
using engine::testkit::pumpUntil;

// A null name or addr leaves its key out of the map, so the "No addr" entry tests a missing key,
// not a null value. The position goes in unchecked, which lets a test pass a float.
Value place(Value name, Value addr, Value lat, Value lon) {
  Value m = Value::map({});
  if (!name.isNull()) m.insert("name", name);
  if (!addr.isNull()) m.insert("addr", addr);
  m.insert("lat", lat);
  m.insert("lon", lon);
  return m;
}

TEST(MapPickReplies, SearchResultsAreCheckedConvertedAndCapped) {
  Value::List list;
  // Coordinates go in as the map uses them and come out as WGS-84: Beijing moves by 1403
  // micro-degrees of latitude and 6244 of longitude.
  list.push_back(place("Beijing", "China", 39910103, 116403744));
  list.push_back(place("Bad lat", "x", 91000000, 0));
  list.push_back(place("No addr", Value(), 1, 2));
  list.push_back(place("Float", "x", 1.5, 2));
  list.push_back(Value("not a map"));
  // With Beijing these make 21 usable entries, cut to 12. P0 in the second place shows that the
  // four bad entries take up no slot, and that an empty address, unlike a missing one, is
  // accepted.
  for (int i = 0; i < 20; ++i) list.push_back(place(QStringLiteral("P%1").arg(i), "", i, -i));
  const auto results = parseMapSearch(Value(list));
  ASSERT_EQ(results.size(), 12u);
  EXPECT_EQ(results[0], (MapPlaceResult{"China", 39908700, 116397500, "Beijing"}));
  EXPECT_EQ(results[1].name, "P0");
  EXPECT_TRUE(parseMapSearch(Value()).empty());
}

TEST(MapPickReplies, CentreMustBeTwoIntegersOnTheGlobe) {
  // Paris comes back unchanged while Beijing is shifted, so both branches of the datum conversion
  // are covered.
  EXPECT_EQ(parseMapCenter(Value::list({48856600, 2352200})), (MicroDegrees{48856600, 2352200}));
  EXPECT_EQ(parseMapCenter(Value::list({39910103, 116403744})), (MicroDegrees{39908700, 116397500}));
  // The second value is one micro-degree past the date line, and 1.0 is refused although it is a
  // whole number, since the type counts.
  const Value bad[] = {Value::list({91000000, 0}),
                       Value::list({0, 180000001}),
                       Value::list({1, 2, 3}),
                       Value::list({1.0, 2}),
                       Value(),
                       Value("x")};
  for (const Value& v : bad) EXPECT_EQ(parseMapCenter(v), std::nullopt) << v.debugString().toStdString();
}

class PickPage : public ::testing::Test {
 protected:
  engine::PlatformViews views;
  engine::FakeClock clock;
  std::unique_ptr<engine::MethodChannel> runner;
  QStringList calls;
  QList<Value> searches;
  // Read when the "center" call arrives, so a test can change it after open() and before
  // confirm().
  Value centreReply = Value::list({10000000, 20000000});
  std::unique_ptr<MapPickScreen> page;
  std::vector<std::optional<MicroDegrees>> outcomes;

  void open(std::optional<MicroDegrees> initial, bool waitReady = true) {
    // The factory stands in for the native side: it opens a channel of the same name as the page's
    // for the id it is given, then records the calls the page makes.
    views.registerViewFactory(map_view_channel::viewType.toString(), [this](qint64 id, const Value&, QWidget* parent) {
      runner = std::make_unique<engine::MethodChannel>(map_view_channel::channelName(id),
                                                       engine::BinaryMessenger::platform());
      runner->setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<Value> {
        calls << call.method;
        if (call.method == map_view_channel::method::search) {
          searches << call.arguments;
          co_return Value::list({place("Paris", "France", 48856600, 2352200)});
        }
        if (call.method == map_view_channel::method::center) {
          co_return Value(centreReply);
        }
        co_return Value();
      });
      return new QWidget(parent);
    });
    page = std::make_unique<MapPickScreen>(initial, &views, nullptr, clock);
    QObject::connect(page.get(), &MapPickScreen::finished, [this](auto r) { outcomes.push_back(r); });
    page->resize(900, 600);
    page->show();
    // Without this wait the caller gets the page while it is still preparing, which the early
    // query test relies on.
    if (waitReady) pumpUntil([&] { return !page->preparing(); });
  }
  void type(const QString& text) {
    page->searchField()->setText(text);
    pumpEvents();
  }
};

TEST_F(PickPage, SearchesTwoCharactersAfterThePause) {
  open(std::nullopt);
  // Trimmed, this is one character, so even 500 ms, longer than the 400 ms delay, starts no search
  // and shows no message.
  type(" p ");
  clock.advance(std::chrono::milliseconds(500));
  pumpEvents();
  EXPECT_TRUE(searches.isEmpty());
  EXPECT_TRUE(page->feedbackText().isEmpty());
  type(" pa");
  // 399 ms and then 1 ms pin the delay to exactly 400 ms; the argument that arrives is the trimmed
  // "pa".
  clock.advance(std::chrono::milliseconds(399));
  pumpEvents();
  EXPECT_TRUE(searches.isEmpty());
  clock.advance(std::chrono::milliseconds(1));
  pumpUntil([&] { return !page->results().empty(); });
  ASSERT_EQ(searches.size(), 1);
  EXPECT_EQ(searches[0], Value("pa"));
  EXPECT_EQ(page->resultList()->count(), 1);
  // Return searches at once.
  page->submitQuery();
  pumpUntil([&] { return searches.size() == 2; });
  EXPECT_EQ(searches.size(), 2);
  EXPECT_EQ(page->removeButton(), nullptr);
}

TEST_F(PickPage, AQueryTypedBeforeTheMapIsReadyIsSearchedThen) {
  open(MicroDegrees{39908700, 116397500}, false);
  ASSERT_TRUE(page->preparing());
  // The fake clock is not advanced in this test, so the search has to come from the map becoming
  // ready, not from the typing delay.
  type("paris");
  pumpUntil([&] { return !page->preparing() && !searches.isEmpty(); });
  ASSERT_FALSE(calls.isEmpty());
  EXPECT_EQ(calls.first(), "setCenter");
  EXPECT_EQ(searches.size(), 1);
}

TEST_F(PickPage, SaveSendsOneCentreCallAndPopsWithWgs84) {
  open(MicroDegrees{1, 2});
  centreReply = Value::list({39910103, 116403744});
  page->confirm();
  // The second call comes while the first still waits for its reply and must not send another
  // "center".
  page->confirm();
  pumpUntil([&] { return !outcomes.empty(); });
  EXPECT_EQ(calls.count("center"), 1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], (MicroDegrees{39908700, 116397500}));
}

TEST_F(PickPage, ABadCentreKeepsThePageOpen) {
  open(std::nullopt);
  // Latitude 91 degrees is off the globe, so the reply is refused: saving ends, the message shows
  // and nothing is emitted.
  centreReply = Value::list({91000000, 0});
  page->confirm();
  pumpUntil([&] { return !page->saving(); });
  EXPECT_EQ(page->feedbackText(), AppLocalizations::current().mapPickFailed());
  EXPECT_TRUE(outcomes.empty());
}

TEST_F(PickPage, RemovingTheLocation) {
  open(MicroDegrees{1, 2});
  ASSERT_NE(page->removeButton(), nullptr);
  static_cast<QAbstractButton*>(page->removeButton())->click();
  // No events are pumped between the click and this check, so removal must report its result
  // within the click itself.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], (MicroDegrees{INT32_MIN, INT32_MIN}));
}

}  // namespace
}  // namespace orlimar
