// Whole-catalog walks, timeline order and the gallery's derived lists.
#include "vault/catalog_pages.h"

#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

namespace orlimar {
namespace {

using testing::await;
using testing::MemoryCatalogVault;
using testing::numberedItems;

// One call of the visitor, reduced to the page's size and the progress it was told.
struct Visit {
  std::size_t count;
  qint64 done;
  qint64 total;
  bool operator==(const Visit&) const = default;
};

// Runs a walk over an in-memory vault and records its visits. The visitor captures this, so a Walk
// has to outlive the future that run returns.
struct Walk {
  std::shared_ptr<MemoryCatalogVault> vault = std::make_shared<MemoryCatalogVault>();
  std::vector<Visit> visits;
  engine::Future<void> run(int items, std::function<bool()> isCancelled = {}, std::function<void()> inVisitor = {}) {
    vault->items = numberedItems(items);
    return visitVaultCatalogPages(
        vault, true,
        [this, inVisitor](const std::vector<VaultItem>& page, qint64 done, qint64 total) {
          // Recorded before inVisitor runs, so a page whose visit cancels or throws is still
          // counted.
          visits.push_back({page.size(), done, total});
          if (inVisitor) inVisitor();
          return engine::makeReadyFuture();
        },
        std::move(isCancelled));
  }
};

// Takes the walk through each way it can end: the last page, an empty catalog, cancellation
// midway, a failing visitor, and cancellation before the start. Wherever a query was opened,
// exactly one close is expected.
TEST(CatalogWalk, VisitsPagesOf512AndAlwaysClosesTheQuery) {
  {
    Walk walk;
    await(walk.run(1000));
    // 1000 items make a full page of 512 and a rest of 488; the second done value is cut to the
    // total instead of reading 1024.
    EXPECT_EQ(walk.visits, (std::vector<Visit>{{512, 512, 1000}, {488, 1000, 1000}}));
    EXPECT_EQ(walk.vault->closed.size(), 1u);
  }
  {
    Walk empty;
    await(empty.run(0));
    EXPECT_TRUE(empty.visits.empty());
    // A total of 0 is known only after opening, so the query is opened and closed although no page
    // is read.
    EXPECT_EQ(empty.vault->opens, 1);
    EXPECT_EQ(empty.vault->closed.size(), 1u);
  }
  {
    Walk cancelled;
    bool stop = false;
    // The first visit raises the flag, and the check at the top of the next pass sees it, so the
    // remaining two of three pages are not visited.
    await(cancelled.run(
        1500, [&] { return stop; }, [&] { stop = true; }));
    EXPECT_EQ(cancelled.visits.size(), 1u);
    EXPECT_EQ(cancelled.vault->closed.size(), 1u);
  }
  {
    Walk failing;
    // The throw leaves the visitor before it has made a future, so this covers a failure of the
    // call itself, not of an awaited result.
    auto run = failing.run(1000, {}, [] { throw std::runtime_error("visitor failed"); });
    EXPECT_THROW(await(run), std::runtime_error);
    EXPECT_EQ(failing.vault->closed.size(), 1u);
    EXPECT_EQ(failing.vault->openQueries(), 0u);
  }
  {
    Walk never;
    await(never.run(10, [] { return true; }));
    // Cancelled from the outset, the walk returns before it opens a query, so there is nothing to
    // close either.
    EXPECT_EQ(never.vault->opens, 0);
  }
}

// The default origin of 0 stands for an unknown origin time.
VaultItem timed(const char* id, uint64_t added, uint64_t origin = 0) {
  VaultItem item;
  item.id = QString::fromUtf8(id);
  item.addedMs = added;
  item.originMs = origin;
  return item;
}

TEST(CatalogWalk, TimelineOrder) {
  const QString upper = QStringLiteral("ABCDEF0123456789ABCDEF0123456789");
  const QString lower = upper.toLower();
  struct Case {
    const char* name;
    std::vector<VaultItem> items;
    bool useOrigin;
    QStringList expected;
  };
  // Each row gives its items in an order that differs from the expected one, except for the last.
  // In the unsigned row, the first byte C3 would be negative as a signed char and sort before "z"
  // (7A). In the origin row, "no-origin" falls back to its added time 20 and so precedes origin
  // time 50.
  const std::vector<Case> cases{
      {"by time first", {timed("b", 20), timed("a", 10)}, false, {"a", "b"}},
      {"canonical before other ids at the same time",
       {timed("zz-not-canonical", 5), timed("0123456789abcdef0123456789abcdef", 5), timed("", 5)},
       false,
       {"", "0123456789abcdef0123456789abcdef", "zz-not-canonical"}},
      {"shorter first on a common prefix", {timed("abcd", 1), timed("abc", 1)}, false, {"abc", "abcd"}},
      {"bytes compare unsigned", {timed("\xc3\xa9", 1), timed("z", 1)}, false, {"z", "\xc3\xa9"}},
      {"origin time when chosen and known",
       {timed("late-origin", 1, 50), timed("no-origin", 20, 0)},
       true,
       {"no-origin", "late-origin"}},
      {"added time when origin not chosen",
       {timed("late-origin", 1, 50), timed("no-origin", 20, 0)},
       false,
       {"late-origin", "no-origin"}},
  };
  for (const Case& c : cases) {
    QStringList got;
    for (const VaultItem& item : orderVaultTimelineSelection(c.items, c.useOrigin)) got << item.id;
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // Canonical ids that differ only in case compare equal: input order stays.
  std::vector<VaultItem> pair{timed("", 1), timed("", 1)};
  // Both items share the time 1, so only the ids could tell them apart.
  pair[0].id = lower;
  pair[1].id = upper;  // raw bytes would put it first
  const auto ordered = orderVaultTimelineSelection(pair, false);
  EXPECT_EQ(ordered[0].id, lower);
  EXPECT_EQ(ordered[1].id, upper);
}

// Makes a new list object on every call, even for the same ids, which lets the tests tell identity
// from equal content.
VaultItemList listOf(std::initializer_list<const char*> ids) {
  auto out = std::make_shared<std::vector<VaultItem>>();
  for (const char* id : ids) out->push_back(timed(id, 1));
  return out;
}

QStringList idsOf(const VaultItemList& list) {
  QStringList out;
  for (const VaultItem& item : *list) out << item.id;
  return out;
}

TEST(CatalogProjections, SearchProjectionKeepsItsResultWhileInputsStay) {
  VaultItemSearchProjection projection;
  const auto base = listOf({"a", "b", "c"});
  const auto extra = listOf({"c", "d", "d", "e"});
  const auto within = listOf({"c", "a", "zz"});

  // Without a search the base object itself comes back, not a copy.
  EXPECT_EQ(projection.select(base), base);
  const auto appended = projection.select(base, extra);
  // "c" is already in the base and the second "d" repeats an appended item, so each appears once.
  EXPECT_EQ(idsOf(appended), (QStringList{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(projection.select(base, extra), appended);

  const auto narrowed = projection.select(base, nullptr, within);
  // The order is the base's, though the search results name "c" first; "zz" is not in the base and
  // adds nothing.
  EXPECT_EQ(idsOf(narrowed), (QStringList{"a", "c"}));
  EXPECT_EQ(projection.select(base, nullptr, within), narrowed);
  EXPECT_NE(projection.select(listOf({"a", "c"}), nullptr, within), narrowed);  // another base list

  const auto emptyBase = listOf({});
  // An empty base is handed back as the same object, not replaced by the shared empty list.
  EXPECT_EQ(projection.select(emptyBase, nullptr, within), emptyBase);
  EXPECT_TRUE(projection.select(base, nullptr, listOf({}))->empty());
}

TEST(CatalogProjections, ExclusionProjectionReturnsItsPreviousResult) {
  VaultItemExclusionProjection projection;
  const auto base = listOf({"a", "b", "c"});
  EXPECT_EQ(projection.select(base, {}), base);
  const auto result = projection.select(base, {"b"});
  EXPECT_EQ(idsOf(result), (QStringList{"a", "c"}));
  EXPECT_EQ(projection.select(base, {"b"}), result);
  // Filtering the result again with the same ids gives that very object and not an equal copy.
  EXPECT_EQ(projection.select(result, {"b"}), result);
  // The base is unchanged, but other ids force a new list.
  EXPECT_NE(projection.select(base, {"c"}), result);
}

}  // namespace
}  // namespace orlimar
