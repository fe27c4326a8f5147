// The paged catalog reader, over an in-memory catalog (positions, eviction,
// stale replies) and over a real vault (re-opening after the core forgot
// the query).
#include "vault/paged_catalog.h"

#include "vault/vault_errors.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace orlimar {
namespace {

using testing::await;
using testing::MemoryCatalogVault;
using testing::numberedItems;

QString idAt(int raw) { return numberedItems(raw + 1).back().id; }

QStringList ids(const VaultItemList& items) {
  QStringList out;
  for (const VaultItem& item : *items) out << item.id;
  return out;
}

struct Pager {
  std::shared_ptr<MemoryCatalogVault> vault = std::make_shared<MemoryCatalogVault>();
  int changes = 0;
  std::unique_ptr<PagedCatalogQuery> query;

  explicit Pager(int count, QStringList excluded = {}) {
    vault->items = numberedItems(count);
    query = std::make_unique<PagedCatalogQuery>(
        vault, true, 0, false, [this] { ++changes; }, nullptr, excluded);
  }
  std::optional<VaultItem> item(qint64 index) { return await(query->item(index)); }
};

TEST(PagedCatalog, ExcludedPositionsShiftVisibleIndicesAndSections) {
  Pager pager(10, {idAt(3), idAt(5), QStringLiteral("not-in-query")});
  // Sections start at raw 0, 3 (only raw 3, excluded), 4 and 7.
  pager.vault->monthSections = {{0, 10}, {3, 20}, {4, 30}, {7, 40}};
  await(pager.query->open());

  EXPECT_EQ(pager.query->total(), 8);
  EXPECT_EQ(pager.item(3)->id, idAt(4));
  EXPECT_EQ(pager.item(4)->id, idAt(6));
  EXPECT_EQ(pager.item(7)->id, idAt(9));
  EXPECT_FALSE(pager.item(8));
  EXPECT_EQ(await(pager.query->indexOf(idAt(6))), 4);
  EXPECT_EQ(await(pager.query->indexOf(idAt(5))), std::nullopt);
  const std::vector<CatalogQuerySection> expected{{0, 10}, {3, 30}, {5, 40}};
  EXPECT_EQ(*pager.query->sections(false), expected);

  // Restoring one id brings its position back; the section of raw 3 returns.
  pager.query->restore({idAt(3)});
  EXPECT_EQ(pager.query->total(), 9);
  EXPECT_EQ(pager.item(3)->id, idAt(3));
  EXPECT_EQ(pager.query->sections(false)->size(), 4u);
}

TEST(PagedCatalog, ClearedExclusionsGiveBackTheNativeSectionList) {
  Pager pager(6, {idAt(1)});
  pager.vault->monthSections = {{0, 10}, {2, 20}};
  pager.vault->yearSections = {{0, 1}};
  await(pager.query->open());
  const std::vector<CatalogQuerySection> shifted{{0, 10}, {1, 20}};
  EXPECT_EQ(*pager.query->sections(false), shifted);

  pager.query->restore({idAt(1)});
  const CatalogSectionList months = pager.query->sections(false);
  EXPECT_EQ(*months, pager.vault->monthSections);
  EXPECT_EQ(pager.query->sections(true), pager.query->sections(true));

  // Hiding and bringing back an item, or hiding one outside the query, leaves the very same list.
  await(pager.query->exclude({idAt(4)}));
  EXPECT_NE(pager.query->sections(false), months);
  pager.query->restore({idAt(4)});
  EXPECT_EQ(pager.query->sections(false), months);
  await(pager.query->exclude({QStringLiteral("elsewhere")}));
  EXPECT_EQ(pager.query->sections(false), months);
}

TEST(PagedCatalog, ExcludingAnIdOutsideTheQueryOnlyHidesItFromLoadedItems) {
  Pager pager(5);
  await(pager.query->open());
  ASSERT_TRUE(pager.item(0));
  const VaultItemList before = pager.query->loadedItems();
  EXPECT_EQ(pager.query->loadedItems(), before);  // the same list while nothing changed

  await(pager.query->exclude({idAt(2), QStringLiteral("elsewhere")}));
  EXPECT_EQ(pager.query->total(), 4);
  EXPECT_EQ(ids(pager.query->loadedItems()), (QStringList{idAt(0), idAt(1), idAt(3), idAt(4)}));
  EXPECT_EQ(pager.query->loadedIndexById()->value(idAt(3)), 2);
  EXPECT_EQ(pager.query->loadedIndexOf(idAt(2)), std::nullopt);
  EXPECT_GE(pager.changes, 2);  // the open and the exclusion
}

TEST(PagedCatalog, TheSeventeenthPageEvictsTheLeastRecentlyUsedOne) {
  Pager pager(17 * 256);
  await(pager.query->open());
  int page0Notices = 0;
  int page1Notices = 0;
  pager.query->addPageListener(0, [&] { ++page0Notices; });
  pager.query->addPageListener(1, [&] { ++page1Notices; });
  for (int page = 0; page < 16; ++page) ASSERT_TRUE(pager.item(page * 256));
  ASSERT_TRUE(pager.query->peek(0));  // page 0 is now the most recently used
  page0Notices = page1Notices = 0;

  ASSERT_TRUE(pager.item(16 * 256));
  EXPECT_EQ(page1Notices, 1);
  EXPECT_EQ(page0Notices, 0);
  EXPECT_FALSE(pager.query->peek(256));
  EXPECT_TRUE(pager.query->peek(0));
  EXPECT_EQ(pager.query->loadedItems()->size(), 16u * 256u);
}

TEST(PagedCatalog, AnEmptyQueryAnswersNothing) {
  Pager pager(0);
  await(pager.query->open());
  EXPECT_EQ(pager.query->total(), 0);
  EXPECT_FALSE(pager.item(0));
  pager.query->prefetchAround(0);
  int visits = 0;
  await(pager.query->visitRange(0, 10, [&](const VaultItemList&) {
    ++visits;
    return engine::makeReadyFuture();
  }));
  EXPECT_EQ(visits, 0);
  EXPECT_EQ(pager.vault->pageReads, 0);
}

TEST(PagedCatalog, VisitRangeWalksPagesAndNoticesAChangedCatalog) {
  Pager pager(600, {idAt(300)});
  await(pager.query->open());
  QStringList seen;
  int calls = 0;
  await(pager.query->visitRange(400, 250, [&](const VaultItemList& items) {
    ++calls;
    seen << ids(items);
    return engine::makeReadyFuture();
  }));
  EXPECT_EQ(calls, 2);  // pages 0 and 1
  ASSERT_EQ(seen.size(), 151);
  EXPECT_EQ(seen.front(), idAt(250));
  EXPECT_EQ(seen.back(), idAt(401));
  EXPECT_FALSE(seen.contains(idAt(300)));

  // An exclusion during the walk ends it with a state error.
  auto changed = pager.query->visitRange(0, 599, [&](const VaultItemList&) {
    pager.query->restore({idAt(300)});
    return engine::makeReadyFuture();
  });
  EXPECT_THROW(await(changed), VaultStateError);
}

TEST(PagedCatalog, ReadRangeWalksInLargeReadsPastThePageCache) {
  const int chunk = int(PagedCatalogQuery::kRangeReadChunk);
  Pager pager(2 * chunk + 100, {idAt(chunk + 5)});
  await(pager.query->open());
  QStringList seen;
  int calls = 0;
  await(pager.query->readRange(2 * chunk + 98, 10, [&](const VaultItemList& items) {
    ++calls;
    seen << ids(items);
    return engine::makeReadyFuture();
  }));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(pager.vault->pageReads, 3);
  ASSERT_EQ(seen.size(), 2 * chunk + 99 - 10);  // visible 10 .. 2·chunk + 98, one raw position excluded
  EXPECT_EQ(seen.front(), idAt(10));
  EXPECT_EQ(seen.back(), idAt(2 * chunk + 99));
  EXPECT_FALSE(seen.contains(idAt(chunk + 5)));
  EXPECT_TRUE(pager.query->loadedItems()->empty());  // the page cache is left alone

  // A walk no longer wanted stops after the read in hand; a changed catalog ends it with a state error.
  calls = 0;
  await(pager.query->readRange(
      0, 2 * chunk, [&](const VaultItemList&) { return engine::makeReadyFuture(); }, [&] { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
  auto changed = pager.query->readRange(0, 2 * chunk, [&](const VaultItemList&) {
    pager.query->restore({idAt(chunk + 5)});
    return engine::makeReadyFuture();
  });
  EXPECT_THROW(await(changed), VaultStateError);
}

TEST(PagedCatalog, ReadRangeIdsWalksTheSameIdsAsReadRange) {
  const int chunk = int(PagedCatalogQuery::kRangeReadChunk);
  // Exclusions before, on and after a chunk edge shift the visible positions.
  Pager pager(2 * chunk + 100, {idAt(3), idAt(chunk - 1), idAt(chunk), idAt(2 * chunk + 50)});
  await(pager.query->open());
  const qint64 total = pager.query->total();
  for (const auto& [a, b] : std::vector<std::pair<qint64, qint64>>{
           {0, total - 1}, {total - 1, 0}, {2, 5}, {chunk - 3, chunk + 3}, {10, total + 40}, {-5, 4}}) {
    QStringList items;
    await(pager.query->readRange(a, b, [&](const VaultItemList& read) {
      items << ids(read);
      return engine::makeReadyFuture();
    }));
    QStringList idsOnly;
    await(pager.query->readRangeIds(a, b, [&](const VaultIdList& read) {
      for (const QString& id : *read) idsOnly << id;
      return engine::makeReadyFuture();
    }));
    EXPECT_EQ(idsOnly, items) << a << ".." << b;
    EXPECT_FALSE(idsOnly.contains(idAt(chunk)));
  }
  EXPECT_GT(pager.vault->idReads, 0);
  EXPECT_TRUE(pager.query->loadedItems()->empty());

  // A changed catalog ends the walk with a state error.
  auto changed = pager.query->readRangeIds(0, 2 * chunk, [&](const VaultIdList&) {
    pager.query->restore({idAt(3)});
    return engine::makeReadyFuture();
  });
  EXPECT_THROW(await(changed), VaultStateError);
}

TEST(PagedCatalog, AForgottenQueryIsReopenedOnceForAllFailedReads) {
  Pager pager(600);
  await(pager.query->open());
  ASSERT_EQ(pager.vault->opens, 1);
  pager.vault->forgetQueries();

  auto a = pager.query->item(10);
  auto b = pager.query->item(300);
  auto c = pager.query->indexOf(idAt(550));
  EXPECT_EQ(await(a)->id, idAt(10));
  EXPECT_EQ(await(b)->id, idAt(300));
  EXPECT_EQ(await(c), 550);
  EXPECT_EQ(pager.vault->opens, 2);
  EXPECT_EQ(pager.changes, 2);
}

TEST(PagedCatalog, AReadThatFailsAgainAfterTheReopenReachesTheCaller) {
  Pager pager(10);
  await(pager.query->open());
  pager.vault->forgetQueries();
  pager.vault->items.clear();  // the re-opened query is empty: page 0 reads as empty, no failure
  EXPECT_FALSE(pager.item(3));
  EXPECT_EQ(pager.vault->opens, 2);

  // A core that forgets every query it opens: one retry, then the failure.
  struct Forgetful : MemoryCatalogVault {
    engine::Future<std::vector<VaultItem>> catalogQueryPage(uint64_t, uint64_t, uint32_t) override {
      ++pageReads;
      return engine::makeFailedFuture<std::vector<VaultItem>>(
          std::make_exception_ptr(std::runtime_error("unknown catalog query")));
    }
  };
  auto forgetful = std::make_shared<Forgetful>();
  forgetful->items = numberedItems(10);
  PagedCatalogQuery query(forgetful, true, 0, false);
  await(query.open());
  EXPECT_THROW(await(query.item(0)), std::runtime_error);
  EXPECT_EQ(forgetful->pageReads, 2);
  EXPECT_EQ(forgetful->opens, 2);
}

TEST(PagedCatalog, AReplyForAnOlderGenerationIsDroppedAndAskedAgain) {
  Pager pager(600);
  await(pager.query->open());
  int page1Notices = 0;
  pager.query->addPageListener(1, [&] { ++page1Notices; });

  pager.vault->holdPages = true;
  auto stale = pager.query->item(300);  // page 1 of the first query, held back
  engine::testkit::pumpEvents();
  ASSERT_EQ(pager.vault->held.size(), 1u);

  // Meanwhile the catalog changed and the query is re-opened.
  pager.vault->items.erase(pager.vault->items.begin());  // raw 300 is now item0301
  pager.vault->forgetQueries();
  pager.vault->holdPages = false;
  EXPECT_EQ(await(pager.query->indexOf(idAt(1))), 0);
  ASSERT_EQ(pager.vault->opens, 2);

  pager.vault->releaseHeld();  // the old reply arrives late
  EXPECT_EQ(await(stale)->id, idAt(301));
  EXPECT_GE(page1Notices, 1);
  ASSERT_TRUE(pager.query->peek(300));
  EXPECT_EQ(pager.query->peek(300)->id, idAt(301));
}

TEST(PagedCatalog, ClosingWhileAPageLoadsStoresNothing) {
  Pager pager(600);
  await(pager.query->open());
  pager.vault->holdPages = true;
  auto pending = pager.query->item(10);
  engine::testkit::pumpEvents();
  ASSERT_EQ(pager.vault->held.size(), 1u);

  await(pager.query->close());
  EXPECT_EQ(pager.vault->closed.size(), 1u);
  pager.vault->releaseHeld();
  EXPECT_FALSE(await(pending));
  EXPECT_TRUE(pager.query->loadedItems()->empty());
  EXPECT_EQ(pager.query->total(), 0);

  const int reads = pager.vault->pageReads;
  EXPECT_FALSE(pager.item(0));
  EXPECT_EQ(await(pager.query->indexOf(idAt(1))), std::nullopt);
  EXPECT_EQ(pager.vault->pageReads, reads);
  EXPECT_EQ(pager.vault->opens, 1);
}

TEST(PagedCatalog, PrefetchLoadsTheNeighbourPages) {
  Pager pager(1000);
  await(pager.query->open());
  pager.query->prefetchAround(600);  // page 2, then 1 and 3 (the last one holds 232)
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return pager.query->loadedItems()->size() == 2u * 256u + 232u; }));
  EXPECT_TRUE(pager.query->peek(256));
  EXPECT_TRUE(pager.query->peek(999));
  EXPECT_FALSE(pager.query->peek(0));
}

// The same reader over the real vault core.
class PagedCatalogRealVault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ids_.clear();
    vault_ = new testing::RealVault;
    for (int i = 0; i < 300; ++i) {
      const QString id =
          await(vault_->vault->importBytes(QString(), QStringLiteral("p%1.jpg").arg(i), QByteArray(16, char(i)),
                                           uint64_t(1'600'000'000'000) + i, INT32_MIN, INT32_MIN, 1));
      ids_.append(id);
    }
  }
  static void TearDownTestSuite() {
    delete vault_;
    vault_ = nullptr;
  }
  static testing::RealVault* vault_;
  static QStringList ids_;  // in timeline order (origin times ascend)
};
testing::RealVault* PagedCatalogRealVault::vault_ = nullptr;
QStringList PagedCatalogRealVault::ids_;

TEST_F(PagedCatalogRealVault, ReadsTheTimelineAndReopensAfterTheCoreForgotTheQuery) {
  int changes = 0;
  PagedCatalogQuery query(vault_->vault, true, 0, true, [&] { ++changes; });
  await(query.open());
  ASSERT_EQ(query.total(), 300);
  EXPECT_EQ(await(query.item(0))->id, ids_[0]);
  EXPECT_EQ(await(query.indexOf(ids_[299])), 299);  // asked of the core: page 1 is not loaded

  await(query.exclude({ids_[0]}));
  EXPECT_EQ(query.total(), 299);
  EXPECT_EQ(await(query.item(0))->id, ids_[1]);

  // Close every query the core holds under the reader.
  const auto probe = await(vault_->vault->openCatalogQuery(CatalogQueryFilter{true, false, 0}, true, 0, false));
  for (uint64_t id = 0; id <= probe.queryId; ++id) await(vault_->vault->closeCatalogQuery(id));
  const int before = changes;
  auto a = query.item(270);
  auto b = query.indexOf(ids_[280]);
  EXPECT_EQ(await(a)->id, ids_[271]);
  EXPECT_EQ(await(b), 279);
  EXPECT_EQ(changes, before + 1);  // one re-open for both failures
  EXPECT_EQ(query.total(), 299);   // the exclusion survived the re-open
  EXPECT_EQ(await(query.item(298))->id, ids_[299]);
  await(query.close());
}

}  // namespace
}  // namespace orlimar
