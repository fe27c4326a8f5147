/*
 * Checks the gallery from its pure helpers up to whole levels running over a real vault. The first
 * tests feed filters, sorting and grid geometry with made-up items and compare exact results. The
 * level tests build a GalleryScreen over ControlledVault, which wraps the real vault and can hold
 * back or fail a read, so a test decides in which order results land. Timed behaviour runs on a
 * fake clock that the tests advance, while loads and paints are waited for by polling. Several
 * tests also set application-wide values such as the current vault, the progress mode or the
 * memory port, and these have to be put back for the tests that follow.
 */
#include "gallery/gallery_filters.h"
#include "gallery/gallery_level_testkit.h"
#include "support/wait_until.h"
#include "gallery/gallery_grid.h"
#include "gallery/gallery_screen.h"

#include "engine/async/combinators.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/settle.h"
#include "engine/async/frame_scheduler.h"
#include "engine/platform/memory_pressure.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/routes.h"
#include "engine/ui/navigator.h"
#include "documents/document_thumbnails.h"
#include "vault/vault_hooks.h"
#include "security/app_lifecycle.h"
#include "security/vault_privacy_changes.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "settings_actions/integrity.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QScopeGuard>
#include <QTest>

#include <memory>

namespace orlimar {
namespace {

using engine::testkit::settle;

using testing::await;
using testing::ForwardingVault;
using testing::RealVault;

// ---- Pure helpers -------------------------------------------------------------------------------------

VaultItem item(const QString& name, bool folder = false) {
  // The name doubles as the id, so expected id lists can be written as file names. The hidden mark
  // stays unset here, which is a different case from false: the listing test needs both.
  VaultItem v;
  v.id = name;
  v.name = name;
  v.isFolder = folder;
  return v;
}

TEST(GalleryFilters, ListingKeepsWhatTheLevelShows) {
  VaultItem live = item(QStringLiteral("clip.bin"));
  live.livePartnerId = QStringLiteral("partner");
  VaultItem markedHidden = item(QStringLiteral("beach.jpg"));
  markedHidden.id = QStringLiteral("marked");
  markedHidden.hidden = true;
  VaultItem unmarkedDot = item(QStringLiteral(".secret.png"));
  VaultItem dotButShown = item(QStringLiteral(".shown.png"));
  dotButShown.hidden = false;
  const std::vector<VaultItem> listing = {item(QStringLiteral(".passwords"), true),
                                          item(QStringLiteral("notes.PVSECRET")),
                                          item(QStringLiteral("x.pvsecret"), true),
                                          item(QStringLiteral("a.jpg")),
                                          item(QStringLiteral("movie.MOV")),
                                          item(QStringLiteral("report.pdf")),
                                          item(QStringLiteral("album"), true),
                                          live,
                                          markedHidden,
                                          unmarkedDot,
                                          dotButShown};

  struct Row {
    GalleryMode mode;
    HiddenVisibility visibility;
    QStringList expected;
  };
  const std::vector<Row> rows = {
      {GalleryMode::media,
       HiddenVisibility::exclude,
       {"x.pvsecret", "a.jpg", "movie.MOV", "album", "clip.bin", ".shown.png"}},
      {GalleryMode::files, HiddenVisibility::exclude, {"x.pvsecret", "report.pdf", "album"}},
      {GalleryMode::media, HiddenVisibility::only, {"marked", ".secret.png"}},
      {GalleryMode::media,
       HiddenVisibility::include,
       {"x.pvsecret", "a.jpg", "movie.MOV", "album", "clip.bin", "marked", ".secret.png", ".shown.png"}},
  };
  for (const Row& row : rows) {
    QStringList ids;
    for (const VaultItem& kept : filterListing(listing, row.mode, row.visibility)) ids << kept.id;
    EXPECT_EQ(ids, row.expected) << int(row.mode) << " " << int(row.visibility);
  }
}

// The two flags of effectiveTimeMs choose the origin time separately for media and for other
// files. With (true, false) a photo uses its origin time of 100, while a text file with the same
// times stays at its added time of 500.
TEST(GalleryFilters, TimesExtensionsAndOrder) {
  VaultItem photo = item(QStringLiteral("p.jpg"));
  photo.addedMs = 500;
  photo.originMs = 0;
  EXPECT_EQ(effectiveTimeMs(photo, true, false), 500);  // no origin time: the added time
  photo.originMs = 100;
  EXPECT_EQ(effectiveTimeMs(photo, true, false), 100);
  VaultItem text = item(QStringLiteral("t.txt"));
  text.addedMs = 500;
  text.originMs = 100;
  EXPECT_EQ(effectiveTimeMs(text, true, false), 500);  // the file setting decides for other files
  // The stored time is unsigned and the result signed. A plain cast of the largest value would
  // give -1 and sort the item as the oldest; clamping keeps it at the far future end.
  text.addedMs = ~uint64_t(0);
  EXPECT_EQ(effectiveTimeMs(text, true, false), std::numeric_limits<qint64>::max());

  // Only the part after the last dot counts, in lower case. No dot, or nothing after it, gives an
  // empty extension.
  EXPECT_EQ(ext(QStringLiteral("backup.tar.GZ")), QStringLiteral("gz"));
  EXPECT_EQ(ext(QStringLiteral("README")), QString());
  EXPECT_EQ(ext(QStringLiteral("trailing.")), QString());

  VaultItem big = item(QStringLiteral("b.png"));
  big.size = 900;
  VaultItem small = item(QStringLiteral("A.png"));
  small.size = 10;
  // The folder sits in the middle of the input and its name comes last in the alphabet, so it can
  // lead the result only through the rule that folders go first.
  const std::vector<VaultItem> items = {big, item(QStringLiteral("zeta"), true), small};
  const auto names = [](const std::vector<VaultItem>& sorted) {
    QStringList out;
    for (const VaultItem& v : sorted) out << v.name;
    return out;
  };
  EXPECT_EQ(names(sortedItems(items, SortField::name, true, false, false)), QStringList({"zeta", "A.png", "b.png"}));
  // Descending keeps folders first.
  EXPECT_EQ(names(sortedItems(items, SortField::size, false, false, false)), QStringList({"zeta", "b.png", "A.png"}));
}

// The edge is what is left of the width after 4 px and the 1.5 px gaps between columns. For 5
// columns at 1000 px: (1000 - 4 - 4 × 1.5) / 5 = 198. For 15 columns the gaps take 14 × 1.5 = 21,
// for 33 columns 32 × 1.5 = 48. The decode size is edge times pixel ratio, held within 256 to 1600
// for few columns and 48 to 512 for the 33-column level: 89.3 × 8 would be 715 and becomes 512.
TEST(GalleryGrid, Geometry) {
  struct Row {
    int level;
    double width;
    double ratio;
    int columns;
    double edge;
    int decode;
    int cap;
  };
  const std::vector<Row> rows = {
      {2, 1000, 1, 5, 198, 256, 280},    // decode size clamps up to 256 below 15 columns
      {2, 1000, 3, 5, 198, 594, 280},    // ratio × edge
      {0, 2000, 1, 1, 1996, 1600, 280},  // and down to 1600
      {3, 1000, 2, 15, (1000 - 4 - 21) / 15.0, 130, 600},
      {4, 334, 2, 33, (334 - 4 - 48) / 33.0, 48, 900},  // an edge of about 8.5 px decodes at 48
      {4, 3000, 8, 33, (3000 - 4 - 48) / 33.0, 512, 900},
  };
  for (const Row& row : rows) {
    const auto g = GalleryGridGeometry::forLevel(row.level, row.width, row.ratio);
    EXPECT_EQ(g.columns, row.columns) << row.level;
    EXPECT_DOUBLE_EQ(g.edge, row.edge) << row.level;
    EXPECT_DOUBLE_EQ(g.pitch, row.edge + 1.5) << row.level;
    EXPECT_EQ(g.decodeSize, row.decode) << row.level << " " << row.width;
    EXPECT_EQ(g.thumbCap, row.cap) << row.level;
  }
  const auto five = GalleryGridGeometry::forLevel(2, 1000, 1);
  EXPECT_DOUBLE_EQ(five.pitch, 199.5);
  // Eleven items in five columns need three rows, the last one part filled. The last row has no
  // gap below it, so one gap of 1.5 is taken off again: 4 + 598.5 - 1.5 = 601.
  EXPECT_DOUBLE_EQ(five.contentHeight(11), 4 + 3 * 199.5 - 1.5);
}

// ---- Levels over a real vault ------------------------------------------------------------------------------

// A real vault whose listings and timeline pages can be held back or made to
// fail, and whose deletions are recorded.
class ControlledVault : public ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;

  // Looked at when a call is made: switching it off lets later calls through but leaves those
  // already held waiting for release().
  bool holdListings = false;
  // How many of the next listings fail. Each failure counts it down, so a test that sets 1 gets
  // one failed load and a working retry. A failing call returns before the hold and never enters
  // heldListings.
  int failListings = 0;
  bool holdPages = false;
  // Held calls in the order they were made: the promise behind the future the caller got, and the
  // real read. Entries stay after their release, so indexes keep counting through a test until it
  // clears the list. A further held call may move the entries, so a reference to one is good only
  // while no new call comes in.
  std::vector<std::pair<engine::Promise<std::vector<VaultItem>>, engine::Future<std::vector<VaultItem>>>> heldListings;
  std::vector<std::pair<engine::Promise<std::vector<VaultItem>>, engine::Future<std::vector<VaultItem>>>> heldPages;
  QStringList deleted;

  engine::Future<std::vector<VaultItem>> listVisible(const QString& parentId, uint8_t hiddenMode) override {
    if (failListings > 0) {
      --failListings;
      return engine::makeFailedFuture<std::vector<VaultItem>>(
          std::make_exception_ptr(std::runtime_error("listing failed")));
    }
    // The real read is started even when the answer is held. Only the delivery is delayed, which
    // is what a slow vault looks like to the level.
    auto inner = ForwardingVault::listVisible(parentId, hiddenMode);
    return holdListings ? hold(heldListings, inner) : inner;
  }
  engine::Future<std::vector<VaultItem>> catalogQueryPage(uint64_t queryId, uint64_t offset, uint32_t count) override {
    auto inner = ForwardingVault::catalogQueryPage(queryId, offset, count);
    return holdPages ? hold(heldPages, inner) : inner;
  }
  engine::Future<void> delete_(const QString& id) override {
    // Noted before the call is forwarded, so a test can see that a deletion was asked for without
    // waiting for it to finish.
    deleted << id;
    return ForwardingVault::delete_(id);
  }

  static void release(
      std::pair<engine::Promise<std::vector<VaultItem>>, engine::Future<std::vector<VaultItem>>>& held) {
    // Waits for the real result first and then completes the caller's future with it. Meant for
    // one use per entry, since a promise takes a single value.
    held.first.setValue(await(held.second));
  }

 private:
  using Held = std::vector<std::pair<engine::Promise<std::vector<VaultItem>>, engine::Future<std::vector<VaultItem>>>>;
  // The list gets a copy of the promise while the caller's future comes from the local one. This
  // works because both copies stand for the same shared result.
  static engine::Future<std::vector<VaultItem>> hold(Held& into, engine::Future<std::vector<VaultItem>> inner) {
    engine::Promise<std::vector<VaultItem>> promise;
    into.emplace_back(promise, inner);
    return promise.future();
  }
};

// One plain colour lets a test recognise the picture from a single pixel of a grab, even after
// lossy encoding. WEBP is written by a Qt image plugin, so the tests that store such thumbnails
// need it installed.
QByteArray imageBytes(const QColor& color, const char* format, int side = 64) {
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

// Gives each test a fresh vault with a folder of three blue photos. The level under test gets the
// controlled wrapper, while setup and changes behind the level's back go to real.vault, so they
// are never held, failed or recorded. The two are different objects, which matters where notices
// are matched by vault.
class GalleryLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault = std::make_shared<ControlledVault>(real.vault);
    album = await(real.vault->createFolder(QString(), QStringLiteral("album")));
    for (int i = 0; i < 3; ++i) ids << importPhoto(album, i);
  }
  // The current vault is shared by the whole process. Left set, it would keep this test's vault
  // alive into the next one.
  void TearDown() override { appVault() = nullptr; }

  // n makes the name and the number 1000 + n, so photos of one test stay distinct as long as n
  // does. The picture is the same each time. An open level is not told about the new photo here:
  // tests reload it or raise the notice themselves.
  QString importPhoto(const QString& parent, int n) {
    return await(real.vault->importBytes(parent, QStringLiteral("p%1.jpg").arg(n), imageBytes(Qt::blue, "JPG"),
                                         uint64_t(1000 + n), std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::min(), 2));
  }
  // The level is not shown, and its first load has not reached the vault yet when this returns:
  // tests run settle() or wait for it. At 1000 px wide the grid has five columns, which the pixel
  // positions used below count on.
  std::unique_ptr<GalleryScreen> albumLevel() {
    auto level = std::make_unique<GalleryScreen>(vault, GalleryMode::media, HiddenVisibility::exclude,
                                                 std::vector<GalleryFolderEntry>{{album, QStringLiteral("album")}},
                                                 false, clock);
    level->resize(1000, 800);
    return level;
  }
  // Reads the list after pending deletes are taken out, not what the vault holds. It suits folder
  // levels; on the paged timeline the items come from the pager and state().items stays empty.
  static QStringList shownIds(const GalleryScreen& level) {
    QStringList out;
    for (const VaultItem& v : *level.state().shownItems) out << v.id;
    return out;
  }
  // Declared before scopedClock, which refers to it, so that it is also destroyed after it.
  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  RealVault real;
  std::shared_ptr<ControlledVault> vault;
  QString album;
  QStringList ids;
};

// Runs both landing orders. When the newer load lands first, the older one must be dropped
// afterwards. When the older lands first, it alone has to end the loading state, and the newer
// result then replaces it. Either way the added photo is shown and the applied generation is 2,
// that of the refresh.
TEST_F(GalleryLevelTest, OlderLoadNeverReplacesANewerOne) {
  for (const bool newerLandsFirst : {true, false}) {
    vault->holdListings = true;
    auto level = albumLevel();
    settle();  // the first load starts and waits
    ASSERT_EQ(vault->heldListings.size(), 1u);
    // Imported while the first load is already out, with n = 11 in the first round and 10 in the
    // second so that the names differ.
    const QString added = importPhoto(album, 10 + int(newerLandsFirst));
    auto newer = level->refresh(true);
    ASSERT_EQ(vault->heldListings.size(), 2u);
    auto& older = vault->heldListings[0];
    auto& newest = vault->heldListings[1];

    ControlledVault::release(newerLandsFirst ? newest : older);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !level->state().loading; }));
    ControlledVault::release(newerLandsFirst ? older : newest);
    await(newer);
    settle();
    EXPECT_TRUE(shownIds(*level).contains(added)) << newerLandsFirst;
    EXPECT_EQ(level->state().appliedLoadGen, 2u) << newerLandsFirst;
    // The next round expects its first load at index 0 again.
    vault->heldListings.clear();
    ids << added;
  }
}

// A privacy change must both start a new load and make the one in flight worthless, since that one
// was read under the old visibility. The first notice carries real.vault, the object inside the
// wrapper: levels compare the vault object itself, so it does nothing.
TEST_F(GalleryLevelTest, PrivacyChangeDropsTheLoadInFlight) {
  vault->holdListings = true;
  auto level = albumLevel();
  settle();
  ASSERT_EQ(vault->heldListings.size(), 1u);

  VaultPrivacyChanges::changed(real.vault, true);  // another vault object: ignored
  settle();
  EXPECT_EQ(vault->heldListings.size(), 1u);
  EXPECT_EQ(level->state().privacyEpoch, 0u);

  VaultPrivacyChanges::changed(vault, true);
  settle();
  ASSERT_EQ(vault->heldListings.size(), 2u);
  ControlledVault::release(vault->heldListings[0]);
  settle();
  // The promise is already fulfilled. Waiting on it and settling again gives the dropped load time
  // to run to its end, so that a wrongly applied result would show in the next two checks.
  await(vault->heldListings[0].first.future());
  settle();
  EXPECT_TRUE(level->state().loading);
  EXPECT_EQ(level->state().appliedLoadGen, 0u);

  ControlledVault::release(vault->heldListings[1]);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !level->state().loading; }));
  EXPECT_EQ(shownIds(*level).size(), 3);
}

// The false in the notice says that content changed but not privacy. The epoch therefore stays at
// 0 and the reload is silent, with the old items on screen until the new ones arrive.
TEST_F(GalleryLevelTest, SyncPullReloadsSilentlyInPlace) {
  auto level = albumLevel();
  level->show();
  ASSERT_TRUE(testsupport::waitUntil([&] { return !level->state().loading; }));
  const QString added = importPhoto(album, 20);
  VaultPrivacyChanges::changed(vault, false);  // a content-only notice: what a sync pull raises
  EXPECT_EQ(level->state().privacyEpoch, 0u);
  EXPECT_FALSE(level->state().loading);
  ASSERT_TRUE(testsupport::waitUntil([&] {
    EXPECT_EQ(level->currentBody()->objectName(), "galleryContent");  // never the loading box
    return shownIds(*level).contains(added);
  }));
}

TEST_F(GalleryLevelTest, FailedLoadsShowTryAgain) {
  // Spent by the level's own first load, so the click on the retry button below reads normally.
  vault->failListings = 1;
  auto level = albumLevel();
  level->show();
  ASSERT_TRUE(testsupport::waitUntil([&] { return level->currentBody()->objectName() == "galleryError"; }));
  EXPECT_FALSE(level->state().loading);

  auto* retry = level->findChild<QAbstractButton*>(QStringLiteral("galleryRetry"));
  ASSERT_NE(retry, nullptr);
  retry->click();
  ASSERT_TRUE(testsupport::waitUntil([&] { return level->currentBody()->objectName() == "galleryContent"; }));
  EXPECT_EQ(shownIds(*level).size(), 3);

  // A failed silent reload keeps the items; a failed reload the user waits for shows the error.
  vault->failListings = 1;
  // The caller learns of the failure through the future even when the level shows nothing of it.
  // Only the silent flag decides between keeping the grid and showing the error view.
  EXPECT_THROW(await(level->refresh(true)), std::runtime_error);
  EXPECT_EQ(level->currentBody()->objectName(), "galleryContent");
  vault->failListings = 1;
  EXPECT_THROW(await(level->refresh(false)), std::runtime_error);
  EXPECT_EQ(level->currentBody()->objectName(), "galleryError");
}

// Two reads are out when the level is disposed: its own first load and a refresh. Both results
// arrive afterwards and must leave the state as it was, with loading still true and generation 0.
// The refresh future still completes without an error, because a dropped load is not a failed one.
TEST_F(GalleryLevelTest, DisposeDuringAPendingReadTouchesNothing) {
  vault->holdListings = true;
  auto level = albumLevel();
  settle();
  ASSERT_EQ(vault->heldListings.size(), 1u);
  auto pending = level->refresh(false);
  level->dispose();
  ControlledVault::release(vault->heldListings[0]);
  ControlledVault::release(vault->heldListings[1]);
  await(pending);
  settle();
  EXPECT_TRUE(level->state().loading);
  EXPECT_EQ(level->state().appliedLoadGen, 0u);
  EXPECT_TRUE(level->state().shownItems->empty());

  // The same with the level destroyed while its read is out.
  auto gone = albumLevel();
  settle();
  ASSERT_EQ(vault->heldListings.size(), 3u);
  // Here the state is gone as well, so nothing can be compared. The load that resumes after the
  // release must notice this through its guard and not reach into freed memory.
  gone.reset();
  ControlledVault::release(vault->heldListings[2]);
  settle();
}

TEST_F(GalleryLevelTest, PendingDeletesAreCommittedByRelockAndDispose) {
  auto first = albumLevel();
  auto second = albumLevel();
  ASSERT_TRUE(testsupport::waitUntil([&] { return !first->state().loading && !second->state().loading; }));
  // Set directly, as if the user had deleted the items and could still undo. The shown list is
  // only recomputed by rebuild(), hence the call below.
  first->state().pendingDeleteIds = {ids[0]};
  second->state().pendingDeleteIds = {ids[1]};
  first->rebuild();
  EXPECT_FALSE(shownIds(*first).contains(ids[0]));  // held for undo: not shown

  // What the relock awaits before the vault closes: every live level's step.
  std::vector<engine::Future<void>> steps;
  for (const RelockPreCloseStep& step : relockPreCloseSteps()) steps.push_back(step());
  // All steps are started before any is awaited. The levels registered in the order they were
  // made, which gives the order of the recorded ids.
  await(engine::whenAll(std::move(steps)));
  EXPECT_EQ(vault->deleted, QStringList({ids[0], ids[1]}));
  EXPECT_TRUE(first->state().pendingDeleteIds.isEmpty());

  first->state().pendingDeleteIds = {ids[2]};
  // The destructor disposes the level, and that commits what is pending before it returns. The
  // count is 3 and not more because the relock emptied the set: ids[0] is not deleted a second
  // time.
  first.reset();
  EXPECT_EQ(vault->deleted.size(), 3);
  EXPECT_EQ(vault->deleted.last(), ids[2]);
  ASSERT_TRUE(testsupport::waitUntil([&] {
    const auto left = real.vault->listVisible(album, 0);
    return await(left).empty();
  }));
}

// What visual search sees of memory pressure, signal by signal: the grace
// while indexing, the breaker when pressure comes again 5 to 30 s into it,
// and at most one release a minute without indexing.
TEST(VisualIndexMemoryBreaker, GraceBreakerAndReleaseFollowTheTimeBetweenSignals) {
  using Step = VisualIndexMemoryBreaker::Step;
  // afterSeconds counts from the signal before, not from the start of the case. In the bounds case
  // the signals at 4 and then 1 therefore put the third one 5 s into the grace, where it trips.
  struct Signal {
    int afterSeconds;
    bool indexing;
    Step step;
    int disposed, paused, halted;  // totals after the signal
  };
  // In the last case the signals fall at 0, 30, 60 and 61 s. Exactly 60 s after the release still
  // gives nothing, and 61 s releases again. A trip counts in all three totals, as it disposes,
  // pauses and halts; a grace changes none of them.
  const struct Case {
    const char* name;
    std::vector<Signal> steps;
  } cases[] = {
      {"10 s into a grace trips; 3 s later without indexing releases nothing",
       {{0, true, Step::grace, 0, 0, 0}, {10, true, Step::tripped, 1, 1, 1}, {3, false, Step::none, 1, 1, 1}}},
      {"after the breaker, indexing that still runs starts a new grace",
       {{0, true, Step::grace, 0, 0, 0}, {10, true, Step::tripped, 1, 1, 1}, {3, true, Step::grace, 1, 1, 1}}},
      {"a grace 40 s old gives way to a new one, 2 s later nothing",
       {{0, true, Step::grace, 0, 0, 0}, {40, true, Step::grace, 0, 0, 0}, {2, true, Step::none, 0, 0, 0}}},
      {"the breaker's bounds: 5 s and 30 s into the grace trip it, 4 s does not",
       {{0, true, Step::grace, 0, 0, 0},
        {4, true, Step::none, 0, 0, 0},
        {1, true, Step::tripped, 1, 1, 1},
        {0, true, Step::grace, 1, 1, 1},
        {30, true, Step::tripped, 2, 2, 2}}},
      {"without indexing, visual search is released at most once a minute",
       {{0, false, Step::released, 1, 0, 0},
        {30, false, Step::none, 1, 0, 0},
        {30, false, Step::none, 1, 0, 0},
        {1, false, Step::released, 2, 0, 0}}},
  };
  for (const Case& c : cases) {
    // Clock, port and breaker are new for each case, so the totals start at 0 and no grace carries
    // over. The callbacks refer to the counters, which are declared before the override and so
    // outlive it.
    engine::FakeClock clock;
    bool indexing = false;
    int disposed = 0, paused = 0, halted = 0;
    VisualIndexMemoryPort port;
    port.operationInFlight = [&] { return indexing; };
    port.dispose = [&] { ++disposed; };
    port.halt = [&] { ++halted; };
    engine::ScopedOverride installed(visualIndexMemoryPort(), port);
    VisualIndexMemoryBreaker breaker(clock);
    int n = 0;
    for (const Signal& signal : c.steps) {
      // The time passes before the signal, and the indexing flag is set before the call because
      // the breaker asks the port for it while handling the signal.
      clock.advance(std::chrono::seconds(signal.afterSeconds));
      indexing = signal.indexing;
      const Step step = breaker.onPressure([&](std::chrono::milliseconds duration) {
        EXPECT_EQ(duration, std::chrono::milliseconds(std::chrono::seconds(600)));
        ++paused;
      });
      EXPECT_EQ(step, signal.step) << c.name << ", signal " << n;
      EXPECT_EQ(disposed, signal.disposed) << c.name << ", signal " << n;
      EXPECT_EQ(paused, signal.paused) << c.name << ", signal " << n;
      EXPECT_EQ(halted, signal.halted) << c.name << ", signal " << n;
      ++n;
    }
  }
}

// The application's pressure source reaches a shown level: its thumbnails go
// while its items stay, the shared object models go, and the first signal
// while indexing only starts a grace. Back in the foreground the level asks
// visual search to resume.
TEST_F(GalleryLevelTest, MemoryPressureFromTheSourceReleasesTheLevelAndForegroundResumesIndexing) {
  // Stored before the level opens, so that its first paints find a thumbnail for each photo and
  // the wait below can count to three.
  for (const QString& id : ids) await(real.vault->setThumbnail(id, imageBytes(Qt::red, "WEBP")));
  int modelsDisposed = 0, disposed = 0, resumed = 0;
  std::shared_ptr<AppVault> resumedVault;
  VisualIndexMemoryPort port;
  port.operationInFlight = [] { return true; };
  port.sessionExists = [] { return true; };
  port.dispose = [&] { ++disposed; };
  port.disposeObjectModels = [&] { ++modelsDisposed; };
  port.resume = [&](std::shared_ptr<AppVault> of, bool) {
    ++resumed;
    resumedVault = std::move(of);
    return engine::makeReadyFuture();
  };
  engine::ScopedOverride installed(visualIndexMemoryPort(), port);
  // A fresh breaker on the fake clock: a grace left in the process-wide one by an earlier test
  // would change what the first signal does.
  engine::ScopedOverride breaker(visualIndexMemoryBreaker(), VisualIndexMemoryBreaker(clock));
  auto level = albumLevel();
  level->show();
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    return !level->state().loading && level->thumbs().imageThumbCount() == 3;
  }));

  // The release happens within this call, so the counts are checked with no wait. Settling first
  // could let a repaint load the thumbnails again.
  engine::MemoryPressure::instance().report();
  EXPECT_EQ(level->thumbs().imageThumbCount(), 0);
  EXPECT_EQ(level->thumbs().pinCount(), 0);
  EXPECT_EQ(shownIds(*level).size(), 3) << "the items stay";
  EXPECT_EQ(modelsDisposed, 1);
  EXPECT_EQ(disposed, 0) << "the first signal while indexing is a grace";

  AppLifecycle::instance().report(AppLifecycleState::inactive);
  // Cleared after leaving the foreground, so that exactly the return to it is counted.
  resumed = 0;  // showing the window may already have reported the foreground
  AppLifecycle::instance().report(AppLifecycleState::resumed);
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(resumedVault, std::static_pointer_cast<AppVault>(vault));
}

// The process has one breaker, whatever the number of open levels: each
// signal, heard by every level, counts once, and a level opened during a
// grace starts none of its own.
TEST_F(GalleryLevelTest, OpenLevelsShareOneVisualIndexBreaker) {
  // With a breaker for each level, the second signal would be counted by photos and files
  // separately and halted would reach 2. These levels are never shown: they hear memory pressure
  // from their construction on.
  int disposed = 0, halted = 0;
  VisualIndexMemoryPort port;
  port.operationInFlight = [] { return true; };
  port.dispose = [&] { ++disposed; };
  port.halt = [&] { ++halted; };
  engine::ScopedOverride installed(visualIndexMemoryPort(), port);
  engine::ScopedOverride breaker(visualIndexMemoryBreaker(), VisualIndexMemoryBreaker(clock));
  auto photos = std::make_unique<GalleryScreen>(vault, GalleryMode::media, HiddenVisibility::exclude,
                                                std::vector<GalleryFolderEntry>{}, false, clock);
  auto files = std::make_unique<GalleryScreen>(vault, GalleryMode::files, HiddenVisibility::exclude,
                                               std::vector<GalleryFolderEntry>{}, false, clock);
  engine::MemoryPressure::instance().report();
  EXPECT_EQ(disposed + halted, 0) << "the first signal while indexing is one grace";

  clock.advance(std::chrono::seconds(10));
  // This level did not hear the first signal. The second comes 10 s into the shared grace, between
  // the 5 and 30 s bounds, so it trips although the newest level has seen only one.
  auto folder = albumLevel();  // opened during the grace
  engine::MemoryPressure::instance().report();
  EXPECT_EQ(halted, 1) << "the second signal trips the breaker once";
  EXPECT_EQ(disposed, 1);

  clock.advance(std::chrono::seconds(3));
  engine::MemoryPressure::instance().report();
  EXPECT_EQ(disposed, 1) << "indexing still running starts a new grace, nothing more";
  clock.advance(std::chrono::seconds(10));
  engine::MemoryPressure::instance().report();
  EXPECT_EQ(halted, 2);
  EXPECT_EQ(disposed, 2);
}

// The catalog knows the number of photos before any page has arrived, so the grid can lay out
// three cells and paint placeholders. The items come from the pager, which is why the state's own
// list stays empty.
TEST_F(GalleryLevelTest, TimelinePaintsPlaceholdersThenThumbnails) {
  for (const QString& id : ids) await(real.vault->setThumbnail(id, imageBytes(Qt::red, "WEBP")));
  vault->holdPages = true;
  appVault() = vault;
  GalleryScreen level(vault, GalleryMode::media, HiddenVisibility::exclude, {}, false, clock);
  level.resize(1000, 800);
  level.show();
  ASSERT_TRUE(testsupport::waitUntil([&] { return level.currentBody()->objectName() == "galleryContent"; }));
  ASSERT_TRUE(level.usingPagedTimeline());
  EXPECT_EQ(level.catalogLength(), 3);
  EXPECT_TRUE(level.state().items->empty());

  // Inside the first tile: with five columns it is 198 px wide, and it begins 42 px down, below
  // the section header.
  const QPoint firstCell(100, 100);
  // Grabbing renders the viewport, so each call is also a paint. Painting is what asks for missing
  // pages and thumbnails, and it counts in the paint tally.
  const auto redAt = [&] {
    const QColor c = level.grid()->viewport()->grab().toImage().pixelColor(firstCell);
    return c.red() > 200 && c.green() < 60 && c.blue() < 60;  // WebP keeps red near red
  };
  EXPECT_FALSE(redAt());  // the page is not there: a plain placeholder
  ASSERT_FALSE(vault->heldPages.empty());
  // The grid tells what it drew: three cells, each a placeholder.
  level.grid()->takePaintTally();
  (void)redAt();
  // Taking the tally also resets it. The take before the grab throws away earlier paints, so this
  // one holds that single grab.
  GalleryGridView::PaintTally drawn = level.grid()->takePaintTally();
  EXPECT_EQ(drawn.paints, 1);
  EXPECT_EQ(drawn.area, level.grid()->viewport()->rect());
  EXPECT_EQ(drawn.cells, 3);
  EXPECT_EQ(drawn.placeholders.size(), 3u);

  // Switched off before the loop: release() waits, and a page asked for meanwhile would otherwise
  // be added to the list being walked.
  vault->holdPages = false;
  for (auto& held : vault->heldPages) ControlledVault::release(held);
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    level.grid()->takePaintTally();
    const bool red = redAt();
    drawn = level.grid()->takePaintTally();
    return red && drawn.placeholders.empty();
  }));
  EXPECT_EQ(drawn.cells, 3);
  EXPECT_EQ(level.columns(), 5);
  EXPECT_DOUBLE_EQ(level.rowPitch(), level.grid()->geometry().edge + 1.5);
}

// A photo whose encrypted file had one byte changed: the integrity check
// finds it damaged, and the open level badges its tile at once, without a
// reload; locking (the reset) takes the badge away again.
TEST_F(GalleryLevelTest, TheIntegrityCheckBadgesADamagedTileAtOnce) {
  // Taken before the import. The object file that is not in this list belongs to the new photo,
  // and damageNewObject() finds it that way.
  const QStringList before = testing::vaultObjectFiles(real.vaultDir);
  const QString damaged = importPhoto(album, 7);
  integrityReset();
  // Findings are kept for the whole process. The guard clears them on a failed assertion too, and
  // runs after the level is destroyed, as it was declared first.
  const auto reset = qScopeGuard([] { integrityReset(); });
  appVault() = vault;
  std::unique_ptr<GalleryScreen> level = albumLevel();
  level->show();
  ASSERT_TRUE(testsupport::waitUntil([&] { return shownIds(*level).contains(damaged); }));
  const auto badgePixels = [&] {
    settle();
    return testing::integrityBadgePixels(level->grid()->viewport()->grab().toImage());
  };
  EXPECT_EQ(badgePixels(), 0);

  ASSERT_TRUE(testing::damageNewObject(real.vaultDir, before));
  // The check runs on the inner vault while the level shows the wrapper. Findings are keyed by
  // item id, so the badge still reaches the right tile.
  const auto found = await(runIntegrityCheck(real.vault, {}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(integrityIssues().value(), (QHash<QString, bool>{{damaged, false}}));
  EXPECT_GT(badgePixels(), 40);  // one badge, painted without any reload

  integrityReset();
  EXPECT_EQ(badgePixels(), 0);
}

TEST_F(GalleryLevelTest, SmallPhotosWithoutAStoredThumbnailShowTheirOwnPixels) {
  // The setup's photos are a few hundred bytes: they never get a stored thumbnail.
  appVault() = vault;
  // The paged timeline and the folder listing get their items in different ways, and both must end
  // up showing the blue of the photo itself.
  for (const bool timeline : {true, false}) {
    std::unique_ptr<GalleryScreen> level =
        timeline ? std::make_unique<GalleryScreen>(vault, GalleryMode::media, HiddenVisibility::exclude,
                                                   std::vector<GalleryFolderEntry>{}, false, clock)
                 : albumLevel();
    level->resize(1000, 800);
    level->show();
    ASSERT_TRUE(testsupport::waitUntil([&] { return level->currentBody()->objectName() == "galleryContent"; }));
    const auto blueAt = [&] {
      settle();
      const QColor c = level->grid()->viewport()->grab().toImage().pixelColor(QPoint(100, 100));
      return c.blue() > 200 && c.red() < 60 && c.green() < 60;
    };
    EXPECT_TRUE(testsupport::waitUntil(blueAt)) << timeline;
  }
}

// A photo of fine black and white squares, 2000 px across: its 512 px stored
// thumbnail is a grey blur, so only a sharper picture shows the squares.
TEST_F(GalleryLevelTest, LargeCellsShowASharperPictureThanTheStoredThumbnail) {
  // A square is 8 px wide. In a 512 px thumbnail it shrinks to 8 × 512 / 2000, about 2 px, and
  // blurs away. In the one-column cell, 996 px wide, it is still about 4 px.
  QImage squares(2000, 2000, QImage::Format_RGB32);
  for (int y = 0; y < squares.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(squares.scanLine(y));
    for (int x = 0; x < squares.width(); ++x) line[x] = ((x / 8 + y / 8) % 2) ? 0xFFFFFFFF : 0xFF000000;
  }
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  squares.save(&buffer, "JPG", 95);
  const QString folder = await(real.vault->createFolder(QString(), QStringLiteral("sharp")));
  const QString photo =
      await(real.vault->importBytes(folder, QStringLiteral("squares.jpg"), jpeg, 5000,
                                    std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
  const QString notes =
      await(real.vault->importBytes(folder, QStringLiteral("notes.txt"), QByteArray("notes\n"), 6000,
                                    std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
  appVault() = vault;
  appUnlocked().setValue(true);
  // Installs the document renderer for this test only, so that notes.txt can get a picture at all.
  engine::ScopedOverride<std::shared_ptr<DocumentThumbnailer>> renderer{vaultHooks().documentThumbnailer,
                                                                        makeDocumentThumbnailer()};
  // How much neighbouring pixels differ across the middle of the photo's tile.
  const auto sharpness = [](GalleryScreen& level, qint64 index) {
    const QRectF tile = level.grid()->itemViewportRect(index).value();
    const QImage shot = level.grid()->viewport()->grab().toImage();
    double sum = 0;
    int n = 0;
    const QPoint c = tile.center().toPoint();
    // Samples at most 60 px to each side of the centre and never beyond a third of the tile: for a
    // 65 px tile of the 15-column level that is 21.
    const int r = std::min(60, int(tile.width() / 3));
    for (int y = c.y() - r; y < c.y() + r; y += 3)
      for (int x = c.x() - r; x < c.x() + r; ++x, ++n)
        sum += std::abs(qGray(shot.pixel(x, y)) - qGray(shot.pixel(x + 1, y)));
    // The mean grey step between neighbours, from 0 to 255. With squares 4 px wide about every
    // fourth step is a full 255, giving some 64, well above the 40 asked for below. In a 65 px
    // tile a square is a quarter of a pixel, so the tile is even grey and stays under 20.
    return sum / n;
  };
  struct Case {
    int gridLevel;
    bool sharper;  // the cell is wider than 256 px and not dense
  };
  // Level 0 has one column and level 3 has fifteen, so the two cases lie on either side of the
  // limit for loading larger pictures.
  for (const Case c : {Case{0, true}, Case{3, false}}) {
    // Photos and Files of the folder, at that level.
    const auto open = [&](GalleryMode mode) {
      auto level = std::make_unique<GalleryScreen>(vault, mode, HiddenVisibility::exclude,
                                                   std::vector<GalleryFolderEntry>{{folder, QStringLiteral("sharp")}},
                                                   false, clock);
      level->resize(1000, 800);
      level->show();
      EXPECT_TRUE(testsupport::waitUntil([&] { return level->currentBody()->objectName() == "galleryContent"; }));
      level->grid()->setGridLevel(c.gridLevel);
      return level;
    };
    auto photos = open(GalleryMode::media);
    auto files = open(GalleryMode::files);
    const qint64 index = photos->catalogIndexOf(photo);
    ASSERT_GE(index, 0);
    ASSERT_GE(files->catalogIndexOf(notes), 0);
    // A load starts from a paint, so waiting alone would never bring the pictures. It returns true
    // so that it can stand in front of the real condition in each poll.
    const auto painted = [&] {
      settle();
      photos->grid()->viewport()->repaint();
      files->grid()->viewport()->repaint();
      return true;
    };
    if (c.sharper) {
      EXPECT_TRUE(testsupport::waitUntil([&] { return painted() && sharpness(*photos, index) > 40; }))
          << sharpness(*photos, index);
      // The text file's large render is laid over its card as well.
      EXPECT_TRUE(testsupport::waitUntil([&] { return painted() && files->thumbs().cachedHiRes(notes); }));
    } else {
      // The dense cells keep the stored thumbnails and load nothing larger.
      EXPECT_TRUE(testsupport::waitUntil([&] { return painted() && photos->thumbs().cachedThumb(photo); }));
      // Once more with the thumbnail cached, so that it is drawn when the sharpness is measured,
      // and a larger load, had one been wanted, would have had its chance to start.
      painted();
      EXPECT_LT(sharpness(*photos, index), 20);
      EXPECT_FALSE(photos->thumbs().cachedHiRes(photo));
      EXPECT_FALSE(files->thumbs().cachedHiRes(notes));
    }
  }
  // Undoes the unlock above, which is application-wide.
  appUnlocked().setValue(false);
}

TEST_F(GalleryLevelTest, TheKeyboardLandsOnTheBodyOfTheLevelShownAndFollowsItAsItFillsAndEmpties) {
  appVault() = vault;
  QWidget window;
  window.resize(1000, 800);
  auto* nav = new engine::Navigator(&window);
  nav->setGeometry(window.rect());
  window.show();
  window.activateWindow();
  // Qt gives a widget the focus only in an active window. Without this wait the focus checks would
  // depend on the window system's timing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  // A pushed level arrives with an animation. Each poll pumps a frame, ends running animations and
  // settles, so that the body is looked at when the route has come to rest.
  const auto shows = [&](GalleryScreen* level, const char* body) {
    return testsupport::waitUntil([&] {
      engine::FrameScheduler::instance().pumpFrame();
      nav->finishAnimations();
      settle();
      return level->currentBody()->objectName() == QLatin1String(body);
    });
  };
  const auto focused = [] {
    QWidget* focus = QApplication::focusWidget();
    return focus ? focus->objectName() : QStringLiteral("nothing");
  };

  // Given up by the unique_ptr because the route takes the level over from here.
  GalleryScreen* albumView = albumLevel().release();
  (void)nav->push(engine::fadeThrough(albumView));
  ASSERT_TRUE(shows(albumView, "galleryContent"));
  EXPECT_EQ(QApplication::focusWidget(), albumView->grid()) << qPrintable(focused());

  // A folder opened above it, empty at first, then filled and emptied again.
  const QString folder = await(real.vault->createFolder(album, QStringLiteral("empty")));
  auto* level = new GalleryScreen(vault, GalleryMode::media, HiddenVisibility::exclude,
                                  {{album, QStringLiteral("album")}, {folder, QStringLiteral("empty")}}, false, clock);
  (void)nav->push(engine::fadeThrough(level));
  ASSERT_TRUE(shows(level, "galleryEmpty"));
  EXPECT_TRUE(level->currentBody()->hasFocus()) << qPrintable(focused());
  // From empty to filled the body is swapped for another widget. Qt takes the focus off a widget
  // that gets hidden, so the level has to hand it to the new body, and again on the way back.
  const QString added = importPhoto(folder, 30);
  await(level->refresh(true));
  ASSERT_TRUE(shows(level, "galleryContent"));
  EXPECT_TRUE(level->currentBody()->hasFocus()) << qPrintable(focused());
  await(real.vault->delete_(added));
  await(level->refresh(true));
  ASSERT_TRUE(shows(level, "galleryEmpty"));
  EXPECT_TRUE(level->currentBody()->hasFocus()) << qPrintable(focused());
}

TEST_F(GalleryLevelTest, TimelineLaysOutTheCatalogSectionsBeforeItsPages) {
  vault->holdPages = true;
  appVault() = vault;
  GalleryScreen level(vault, GalleryMode::media, HiddenVisibility::exclude, {}, false, clock);
  level.resize(1000, 800);
  level.show();
  ASSERT_TRUE(testsupport::waitUntil([&] { return level.currentBody()->objectName() == "galleryContent"; }));
  ASSERT_TRUE(level.usingPagedTimeline());
  PagedCatalogQuery& query = *level.pagedTimeline();
  // Level 2 has 5 columns and level 4 has 33. The two use different groupings of the catalog, so
  // switching levels must also switch the sections.
  for (const int gridLevel : {2, 4}) {
    level.grid()->setGridLevel(gridLevel);
    const GalleryGridLayout& layout = level.grid()->layout();
    ASSERT_TRUE(layout.grouped());
    const auto catalog = query.sections(gridLevel == 4);
    ASSERT_TRUE(catalog);
    EXPECT_EQ(*layout.sections(), pagedSections(*catalog, 3));
    // The first row sits below its header, though no page has arrived yet.
    EXPECT_EQ(layout.itemRect(0)->top(), 42);
    // A point 20 px down lies over the header, which ends at 42, and must not count as an item.
    EXPECT_FALSE(level.grid()->itemAtViewport(QPointF(100, 20)));
    // The layout speaks in content positions and the grid is asked in viewport positions. The two
    // agree here because three photos fit and nothing is scrolled.
    EXPECT_EQ(level.grid()->itemAtViewport(layout.itemRect(2)->center()), 2);
  }
  EXPECT_FALSE(vault->heldPages.empty());
  // Lets the held pages finish while the level is alive, so no read is left waiting at the end of
  // the test.
  vault->holdPages = false;
  for (auto& held : vault->heldPages) ControlledVault::release(held);
  settle();
}

TEST_F(GalleryLevelTest, ProgressLineHoldsThenFadesAndANewStartIsLiveAtOnce) {
  auto level = albumLevel();
  level->show();
  auto* line = level->findChild<QWidget*>(QStringLiteral("galleryProgressLine"));
  ASSERT_NE(line, nullptr);
  // The progress value is shared by both sections. Its mode has to match the level's for the line
  // to be shown here.
  appProgressMode().setValue(GalleryMode::media);
  level->state().importing = true;
  level->startProgressLine();
  level->rebuild();
  EXPECT_TRUE(line->isVisible());

  appProgress().setValue(0.5);
  // Failure freezes the line where it was, at 0.5; success, tried further down, freezes it at 1.
  // The import flag goes off right after, so from then on it is the hold that keeps the line
  // visible.
  level->finishProgressLine(false);  // the last live value stays, no jump to 1
  level->state().importing = false;
  level->rebuild();
  EXPECT_TRUE(line->isVisible());
  EXPECT_EQ(level->state().progressLineValue, 0.5);
  // Steps up to the edge of kProgressHold: 419 ms still holds, 420 starts the fade. The frozen
  // value is dropped once the 360 ms of kProgressFade are over too, 780 ms after the finish.
  clock.advance(std::chrono::milliseconds(419));
  EXPECT_TRUE(line->isVisible());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(line->isVisible());  // fading
  clock.advance(std::chrono::milliseconds(360));
  EXPECT_FALSE(level->state().progressLineValue.has_value());

  // A new start while a finished line holds goes live at 0 at once.
  level->finishProgressLine(true);
  EXPECT_EQ(level->state().progressLineValue, 1.0);
  level->state().importing = true;
  level->startProgressLine();
  EXPECT_FALSE(level->state().progressLineValue.has_value());
  EXPECT_EQ(appProgress().value(), 0.0);
  EXPECT_TRUE(line->isVisible());
  // Longer than hold and fade together. Had the new start left the old timers running, the line
  // would be gone by now.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(line->isVisible());  // the cancelled hold does not end the live line
  appProgressMode().setValue(std::nullopt);
}

}  // namespace
}  // namespace orlimar
