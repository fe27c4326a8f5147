/*
 * Checks the properties code on two levels. The pure functions and the folder walk run against
 * literal items and a table of folders that records its listings, which makes cycles, duplicates
 * and overflow easy to set up. The sheet itself runs on a real vault inside a window with a
 * navigator, where tests poll until asynchronous content appears and then compare label texts and
 * the current route. FolderSizeRow is also driven alone with hand-made futures, so that failure,
 * retry and early destruction happen at chosen moments.
 */
#include "engine/testkit/settle.h"
#include "gallery/gallery_properties.h"

#include "engine/async/frame_scheduler.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "security/vault_privacy_changes.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/kit/human_format.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QTimeZone>

#include <limits>
#include <map>
#include <memory>

namespace orlimar {
namespace {

using engine::testkit::pumpEvents;
using engine::testkit::settle;
using testing::await;
using testing::RealVault;
using Kind = PropertiesLine::Kind;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// 2^63, half the range: two of them sum to 2^64, exactly one more than kMax.
constexpr std::uint64_t kHalf = std::uint64_t(1) << 63;

// The id equals the name, so a folder's name is also its key in TableVault. Both coordinates get
// the smallest int32, as a zero latitude would count as a place and add a map line.
VaultItem item(const QString& name, bool folder = false) {
  VaultItem v;
  v.id = name;
  v.name = name;
  v.isFolder = folder;
  v.latE6 = std::numeric_limits<std::int32_t>::min();
  v.lonE6 = std::numeric_limits<std::int32_t>::min();
  return v;
}

std::vector<Kind> kinds(const std::vector<PropertiesLine>& lines) {
  std::vector<Kind> out;
  for (const PropertiesLine& line : lines) out.push_back(line.kind);
  return out;
}

// A vault whose folders are a fixed table; it records every listing.
class TableVault : public testing::ForwardingVault {
 public:
  std::map<QString, std::vector<VaultItem>> folders;
  std::vector<QString> listed;
  std::function<void()> onList;

  // Ignores the hidden mode and returns hidden children too, so the tests see the walk's own
  // filter at work. An unknown folder gives a failed future, not an empty list.
  engine::Future<std::vector<VaultItem>> listVisible(const QString& parentId, uint8_t) override {
    // Recorded before the lookup, so a listing that fails is counted as well.
    listed.push_back(parentId);
    if (onList) onList();
    const auto found = folders.find(parentId);
    if (found == folders.end()) {
      return engine::makeFailedFuture<std::vector<VaultItem>>(
          std::make_exception_ptr(std::runtime_error("no such folder")));
    }
    return engine::makeReadyFuture(std::vector<VaultItem>(found->second));
  }
};

class PropertiesTest : public ::testing::Test {
 protected:
  // Must stay above t: members are initialised in order, and t has to be taken after the locale is
  // set to English for the literal weekday names to match.
  LocaleScope locale{QStringList{QStringLiteral("en")}};
  const AppLocalizations& t = AppLocalizations::current();
};

TEST_F(PropertiesTest, SizesSumWithoutOverflow) {
  const struct {
    std::uint64_t a, b, sum;
  } cases[] = {
      {1500, 2'000'000, 2'001'500}, {kHalf, kHalf - 1, kMax},  // exact up to the last byte count
      {kHalf, kHalf, kMax},                                    // one past it saturates
      {kMax, kMax, kMax},           {kMax, 0, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(saturatingSizeSum(c.a, c.b), c.sum) << c.a << " + " << c.b;

  // A walk over files that together pass 2^64 bytes ends at the largest count.
  auto vault = std::make_shared<TableVault>();
  VaultItem huge = item("huge.bin");
  huge.size = kHalf;
  VaultItem other = item("other.bin");
  other.size = kHalf;
  VaultItem sub = item("sub", true);
  // The second file lies one level down, so the total is carried across two listings: 2^63 from
  // "top" plus 2^63 from "sub" passes the limit and saturates.
  vault->folders = {{"top", {huge, sub}}, {"sub", {other}}};
  EXPECT_EQ(engine::testkit::waitFor(folderContentSize(
                vault, "top", [] { return true; }, 0)),
            kMax);
  // Now the sum is exactly 2^64 − 1, the same value reached without an overflow.
  other.size = kHalf - 1;
  vault->folders["sub"] = {other};
  EXPECT_EQ(engine::testkit::waitFor(folderContentSize(
                vault, "top", [] { return true; }, 0)),
            kMax);
  // One byte less gives kMax − 1, which shows that the walk adds exactly and does not jump to the
  // limit early.
  other.size = kHalf - 2;
  vault->folders["sub"] = {other};
  EXPECT_EQ(engine::testkit::waitFor(folderContentSize(
                vault, "top", [] { return true; }, 0)),
            kMax - 1);
}

TEST_F(PropertiesTest, WalkListsEachFolderOnceCountsEachFileOnceAndStopsWhenTold) {
  auto vault = std::make_shared<TableVault>();
  VaultItem a = item("a.jpg");
  a.size = 10;
  VaultItem b = item("b.jpg");
  b.size = 100;
  VaultItem dotted = item(".secret.txt");  // hidden by its name alone
  dotted.size = 1000;
  // "loop" lists its parent and itself again; "a.jpg" appears twice.
  vault->folders = {{"top", {a, item("loop", true), dotted}}, {"loop", {a, b, item("top", true), item("loop", true)}}};
  // Counts a.jpg once and b.jpg once, 10 + 100. The hidden file's 1000 is left out in mode 0.
  EXPECT_EQ(engine::testkit::waitFor(folderContentSize(
                vault, "top", [] { return true; }, 0)),
            110u);
  // Two listings in all, although "loop" names both folders again.
  EXPECT_EQ(vault->listed, (std::vector<QString>{"top", "loop"}));
  // Mode 1 lets the hidden file in: 110 + 1000.
  EXPECT_EQ(engine::testkit::waitFor(folderContentSize(
                vault, "top", [] { return true; }, 1)),
            1110u);

  // The test is asked before and after each listing.
  for (const int stopAfter : {0, 1, 2}) {
    // With 0 the walk fails before it lists anything. With 1 it lists "top" and fails right after.
    // With 2 it accepts that listing and fails before "loop", so the count is still one.
    vault->listed.clear();
    int asked = 0;
    auto walk = folderContentSize(
        vault, "top", [&] { return asked++ < stopAfter; }, 0);
    // The walk's failure comes out of the wait as an exception, and the list of calls shows how
    // far it got.
    EXPECT_THROW(engine::testkit::waitFor(walk), std::runtime_error) << stopAfter;
    EXPECT_EQ(vault->listed.size(), std::size_t(stopAfter > 0 ? 1 : 0)) << stopAfter;
  }
  // A failed listing fails the walk.
  vault->folders.erase("loop");
  EXPECT_THROW(engine::testkit::waitFor(folderContentSize(
                   vault, "top", [] { return true; }, 0)),
               std::runtime_error);
}

TEST_F(PropertiesTest, TypesOriginsAndTimes) {
  const struct {
    const char* name;
    bool folder;
    QString type;
  } types[] = {
      {"Trips", true, t.typeFolder()},
      {"beach.JPG", false, t.typeImage()},
      {"clip.mov", false, t.typeVideo()},
      {"bank.pvsecret", false, t.typeSecret()},
      {"notes.md", false, t.typeText()},
      {"backup.tar.gz", false, "GZ"},
      {"README", false, ""},
      {"trips.jpg", true, t.typeFolder()},
  };
  // The table covers the order of the checks too: the folder "trips.jpg" stays a folder, an
  // upper-case extension still counts as an image, and a name without an extension gives an empty
  // text.
  for (const auto& c : types) EXPECT_EQ(propertiesTypeText(item(c.name, c.folder), t), c.type) << c.name;

  // Tests both ends of the range and the first value outside on each side.
  EXPECT_EQ(originLabel(t, 0), std::nullopt);
  EXPECT_EQ(originLabel(t, 1), t.originPhotoLibrary());
  EXPECT_EQ(originLabel(t, 6), t.originApp());
  EXPECT_EQ(originLabel(t, 7), std::nullopt);

  // Wednesday 2026-12-16 15:00 UTC.
  const QDateTime now(QDate(2026, 12, 16), QTime(15, 0), QTimeZone::utc());
  // Builds a time from the start of a UTC day, so the hour and minute are exact whatever the time
  // in now. A negative count gives a day in the future.
  const auto at = [&](int daysBefore, int hour, int minute) {
    return now.addDays(-daysBefore)
        .date()
        .startOfDay(QTimeZone::utc())
        .addSecs(hour * 3600 + minute * 60)
        .toMSecsSinceEpoch();
  };
  const struct {
    qint64 ms;
    QString text;
  } times[] = {
      {0, ""},
      {at(0, 9, 5), t.dayToday() + " · 09:05"},
      {at(1, 23, 59), t.dayYesterday() + " · 23:59"},
      {at(6, 8, 0), "Thursday · 08:00"},
      {at(7, 8, 0), "2026-12-09 · Wednesday · 08:00"},
      {at(-2, 10, 30), QLocale("en").toString(QDate(2026, 12, 18), QLocale::ShortFormat) + " · 10:30"},
  };
  // The weekday form ends between two rows: six days before Wednesday the 16th is Thursday the
  // 10th, while seven days before is again a Wednesday and needs the full date.
  for (const auto& c : times) EXPECT_EQ(humanTimeWeek(c.ms, now, t), c.text) << c.ms;
}

TEST_F(PropertiesTest, LinesFollowTheKindOfItem) {
  const QDateTime now(QDate(2026, 12, 16), QTime(15, 0), QTimeZone::utc());
  // Thirty days back is only a valid positive time here; this test compares the kinds of lines,
  // not the text of the dates.
  const std::uint64_t earlier = std::uint64_t(now.addDays(-30).toMSecsSinceEpoch());

  VaultItem photo = item("beach.jpg");
  photo.size = 1500;
  photo.addedMs = earlier;
  photo.originMs = 0;  // no capture time: no captured line
  photo.originKind = 3;
  photo.latE6 = 0;  // on the equator: still a place
  VaultItem video = item("clip.mp4");
  video.originMs = earlier;
  video.originKind = 7;  // no label: no source line
  video.caption = "Surf";
  VaultItem document = item("notes.txt");
  document.originMs = earlier;  // only photos and videos show a capture time
  // Filled with an origin, a caption and a place on purpose, to show that a folder drops them all
  // and keeps only its added time.
  VaultItem folder = item("Trips", true);
  folder.addedMs = earlier;
  folder.originMs = earlier;
  folder.originKind = 1;
  folder.caption = "ignored";
  folder.latE6 = 10;

  const struct {
    VaultItem item;
    std::vector<Kind> kinds;
  } cases[] = {
      {photo, {Kind::name, Kind::type, Kind::size, Kind::added, Kind::source, Kind::map}},
      {video, {Kind::name, Kind::type, Kind::size, Kind::captured, Kind::caption}},
      {document, {Kind::name, Kind::type, Kind::size}},
      {folder, {Kind::name, Kind::type, Kind::folderSize, Kind::added}},
  };
  // Compares whole lists, so a missing line, an extra line and a wrong order all fail.
  for (const auto& c : cases) EXPECT_EQ(kinds(propertiesLines(c.item, now, t)), c.kinds) << c.item.name.toStdString();

  const auto lines = propertiesLines(photo, now, t);
  EXPECT_EQ(lines[0].value, "beach.jpg");
  EXPECT_EQ(lines[2].value, "1.5 KB");
  // Index 4 is the source because the photo has no captured line; with a capture time it would
  // move to 5.
  EXPECT_EQ(lines[4].value, t.originCamera());
}

// ---- On a real vault ---------------------------------------------------------------------------

class PropertiesVaultTest : public PropertiesTest {
 protected:
  // Pushes a plain page first, so the sheet has a route below it and the tests can check that
  // closing leads back to that page.
  void SetUp() override {
    window->resize(800, 600);
    nav->setGeometry(window->rect());
    home = new QWidget;
    nav->push(engine::fadeThrough(home));
    window->show();
    settle(nav);
  }

  // Imports a file of the given length and returns its id; the content is filler, as only the size
  // matters.
  QString file(const QString& parent, const QString& name, int bytes) {
    return await(real.vault->importBytes(parent, name, QByteArray(bytes, 'x'), 0, 0, 0, 2));
  }

  // Declared before the window, so it is destroyed after it: the widgets go first while the vault
  // still exists. The navigator is a child of the window and is deleted with it.
  RealVault real;
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  engine::Navigator* nav = new engine::Navigator(window.get());
  QWidget* home = nullptr;
};

TEST_F(PropertiesVaultTest, FolderSizesFollowTheHiddenModeAndTheSheetShowsThem) {
  const QString empty = await(real.vault->createFolder("", "Empty"));
  const QString trips = await(real.vault->createFolder("", "Trips"));
  const QString day = await(real.vault->createFolder(trips, "Day one"));
  file(trips, "a.txt", 1500);
  file(day, "b.txt", 2'000'000);
  const QString hidden = file(day, "c.txt", 500'000);
  // Hidden by a flag on the item and not by its name, unlike the dotted file in the table test.
  await(real.vault->setHidden({hidden}, true));

  const auto always = [] { return true; };
  EXPECT_EQ(await(folderContentSize(real.vault, empty, always, 0)), 0u);
  // 1,500 + 2,000,000 without the hidden file; with it, the next line expects 500,000 more.
  EXPECT_EQ(await(folderContentSize(real.vault, trips, always, 0)), 2'001'500u);
  EXPECT_EQ(await(folderContentSize(real.vault, trips, always, 1)), 2'501'500u);

  const std::vector<QString> ids{trips};
  const VaultItem folder = await(real.vault->getMany(ids)).at(0);
  auto closed = showVaultItemProperties(home, real.vault, folder, 0);
  auto* row = window->findChild<FolderSizeRow*>("folderSizeRow");
  // Looks the row up again on each round, because the sheet builds its content only after its
  // check and the row may not exist at first.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    row = window->findChild<FolderSizeRow*>("folderSizeRow");
    return row && (row->size() || row->hasFailed());
  }));
  EXPECT_FALSE(row->hasFailed());
  EXPECT_EQ(row->shownValue(), "2.0 MB");
  QStringList values;
  for (auto* label : window->findChildren<QLabel*>("propertyValue")) values << label->text();
  // The size is read from the label on screen, so this also shows that the finished walk replaced
  // the calculating text inside the sheet.
  EXPECT_EQ(values.mid(0, 3), QStringList({"Trips", t.typeFolder(), "2.0 MB"}));
  EXPECT_EQ(values.size(), 4);  // and the added time

  auto* close = window->findChild<QAbstractButton*>("properties-close");
  ASSERT_TRUE(close);
  close->click();
  settle(nav);
  ASSERT_TRUE(testsupport::waitUntil([&] { return closed.isFinished(); }));
  // Only the sheet was popped: the page from SetUp is current again.
  EXPECT_EQ(nav->currentRoute(), engine::Route::of(home));
}

TEST_F(PropertiesVaultTest, TheSheetClosesOnceItsItemIsGone) {
  const QString id = file("", "notes.txt", 10);
  const std::vector<QString> ids{id};
  auto closed = showVaultItemProperties(home, real.vault, await(real.vault->getMany(ids)).at(0), 0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return window->findChild<QLabel*>("propertyValue") != nullptr; }));
  // The sheet must stay open while its item exists; otherwise the close expected below would prove
  // nothing.
  settle(nav);
  EXPECT_FALSE(closed.isFinished());

  await(real.vault->delete_(id));
  // Announces the change after the deletion has finished, so a check it sets off finds the item
  // gone.
  VaultPrivacyChanges::changed(real.vault);
  // Settles the navigator while waiting, as the future finishes only once the route has closed.
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return closed.isFinished(); }, testsupport::kWaitDeadline, [this] { settle(nav); }));
  EXPECT_EQ(nav->currentRoute(), engine::Route::of(home));
}

TEST_F(PropertiesVaultTest, TheFolderSizeCardOffersARetryAfterAFailedWalk) {
  int attempts = 0;
  // The loader fails on the first call and succeeds on the second, so the retry button alone
  // decides the outcome. It also checks that the row counts as mounted while a walk is being
  // started.
  auto* row = new FolderSizeRow(
      [&](std::function<bool()> mounted) {
        EXPECT_TRUE(mounted());
        if (++attempts == 1) {
          return engine::makeFailedFuture<std::uint64_t>(
              std::make_exception_ptr(std::runtime_error(kFolderQueryEnded)));
        }
        return engine::makeReadyFuture(std::uint64_t(999'950));
      },
      [](const QString& value) { return new QLabel(value); }, home);
  // The constructor only queues the first load, so nothing has been attempted until events are
  // processed.
  pumpEvents();
  ASSERT_TRUE(row->hasFailed());
  ASSERT_TRUE(row->failureCard() && row->failureCard()->actionButton());
  row->failureCard()->actionButton()->click();
  pumpEvents();
  EXPECT_EQ(attempts, 2);
  EXPECT_FALSE(row->hasFailed());
  // 999,950 bytes sit at the edge of rounding: with one decimal that would read 1000.0 KB, and the
  // text moves on to the next unit instead.
  EXPECT_EQ(row->shownValue(), "1.0 MB");

  // A row that is gone tells its walk so at the walk's next step.
  engine::Promise<std::uint64_t> pending;
  std::function<bool()> mounted;
  auto* second = new FolderSizeRow(
      [&](std::function<bool()> test) {
        // Keeps the row's test beyond the call, to ask it again after the row has been deleted.
        mounted = test;
        return pending.future();
      },
      [](const QString& value) { return new QLabel(value); }, home);
  pumpEvents();
  EXPECT_TRUE(second->isCalculating());
  EXPECT_EQ(second->shownValue(), t.calculating());
  ASSERT_TRUE(mounted && mounted());
  delete second;
  EXPECT_FALSE(mounted());
  // The result arrives after the row's deletion; handling the events afterwards shows that the
  // late value does not reach the destroyed widget.
  pending.setValue(1);
  pumpEvents();
}

}  // namespace
}  // namespace orlimar
