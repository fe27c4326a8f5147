/*
 * Tests the viewer's item list, its page windows and its cache of display sources with made-up
 * items and bytes. ViewerItems is fed either a ready list or a total with a loader lambda;
 * counting the loader's calls tells a remembered answer from a fresh load. ViewerSources sits on
 * such a list and draws on a Lender. Its test is one running story: each setIndexes() and evict()
 * works on what the earlier steps left held, so the order of the steps matters.
 */
#include "viewer/viewer_items.h"
#include "viewer/viewer_sources.h"

#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QSet>

#include <stdexcept>

namespace orlimar {
namespace {

using testing::await;
using testing::numberedItems;

VaultItem itemNamed(const QString& id) {
  VaultItem item;
  item.id = id;
  item.name = id + QStringLiteral(".jpg");
  return item;
}

QSet<QString> idSet(const QList<QString>& ids) { return QSet<QString>(ids.begin(), ids.end()); }

TEST(ViewerItems, AListAnswersInRangeAndNothingOutside) {
  ViewerItems items(numberedItems(3), std::nullopt, {});
  EXPECT_EQ(items.count(), 3);
  EXPECT_FALSE(items.itemAt(3));
  EXPECT_FALSE(items.itemAt(-1));
  auto one = items.ensureItem(1);
  // Listed items must be answered on the spot: the future is checked as finished without waiting.
  ASSERT_TRUE(one.isFinished());
  EXPECT_EQ(one.result()->id, QStringLiteral("item0001"));
}

TEST(ViewerItems, OneLoadPerIndexAndFailuresAreRememberedUntilCleared) {
  int calls = 0;
  // Keeps the load of index 7 open until the test sets its value, so two asks can overlap.
  engine::Promise<std::optional<VaultItem>> seven;
  ViewerItems items({}, 20, [&](qint64 index) -> engine::Future<std::optional<VaultItem>> {
    ++calls;
    if (index == 5) throw std::runtime_error("loader broke");
    if (index == 7) return seven.future();
    return engine::makeReadyFuture(std::optional<VaultItem>());
  });
  // A loader that throws at once: the index is remembered as failed.
  EXPECT_EQ(await(items.ensureItem(5)), std::nullopt);
  EXPECT_TRUE(items.loadFailed(5));
  EXPECT_EQ(await(items.ensureItem(5)), std::nullopt);
  EXPECT_EQ(calls, 1);
  // Two asks while the load runs share one load.
  auto a = items.ensureItem(7);
  auto b = items.ensureItem(7);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(calls, 2);
  seven.setValue(itemNamed(QStringLiteral("seven")));
  EXPECT_EQ(await(b)->id, QStringLiteral("seven"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return !items.isLoading(7); }));
  EXPECT_EQ(items.itemAt(7)->id, QStringLiteral("seven"));
  // The retry clears the mark and loads again.
  items.clearFailure(5);
  EXPECT_FALSE(items.loadFailed(5));
  EXPECT_EQ(await(items.ensureItem(5)), std::nullopt);
  EXPECT_EQ(calls, 3);
  // Out of range: no load.
  EXPECT_EQ(await(items.ensureItem(20)), std::nullopt);
  // Index 20 is one past the last of 20 items (0 to 19), so the count stays at 3.
  EXPECT_EQ(calls, 3);
}

TEST(ViewerItems, AtMost96LoadedAndNeverTheCurrentOne) {
  ViewerItems items({}, 1000, [](qint64 index) {
    return engine::makeReadyFuture(std::optional<VaultItem>(itemNamed(QString::number(index))));
  });
  items.setCurrent(1);
  // Fills the list exactly to its bound, 0 to 95, with 1 as the current item, so a further item
  // must push one out.
  for (qint64 i = 0; i < 96; ++i) items.remember(i, itemNamed(QString::number(i)));
  EXPECT_EQ(items.loadedIndexes().size(), 96u);
  items.remember(96, itemNamed(QStringLiteral("96")));
  const auto kept = items.loadedIndexes();
  EXPECT_EQ(kept.size(), 96u);
  EXPECT_FALSE(items.itemAt(0)) << "the oldest other than the current one leaves";
  EXPECT_TRUE(items.itemAt(1));
  // Now 1 is the oldest but is current, so it is passed over and 2 leaves instead.
  items.remember(97, itemNamed(QStringLiteral("97")));
  EXPECT_TRUE(items.itemAt(1));
  EXPECT_FALSE(items.itemAt(2));
  // Loads through the loader obey the same bound.
  for (qint64 i = 200; i < 400; ++i) await(items.ensureItem(i));
  ASSERT_TRUE(testsupport::waitUntil([&] { return !items.isLoading(399); }));
  EXPECT_EQ(items.loadedIndexes().size(), 96u);
  EXPECT_TRUE(items.itemAt(1));
}

TEST(ViewerWindows, PagesDrawTheirFullLayersWithinOneAndStayAliveWithinTwo) {
  struct Case {
    qint64 index, settled;
    ViewerPageWindow expected;
  };
  // The first flag holds up to one page from the settled index, the second up to two: 11 against
  // 10 gives both, 12 only the second, 13 neither.
  const Case cases[] = {
      {10, 10, {true, true}}, {11, 10, {true, true}},   {9, 10, {true, true}},   {12, 10, {false, true}},
      {8, 10, {false, true}}, {13, 10, {false, false}}, {7, 10, {false, false}}, {0, 100, {false, false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(viewerPageWindow(c.index, c.settled), c.expected) << c.index << " " << c.settled;
}

// A lender that holds every item's original and three-MiB previews.
struct Lender {
  QHash<QString, MediaDisplaySource> originals;
  int pendingAsked = 0;
  QList<QString> given;
  // The lambdas capture this, so the Lender must outlive whatever uses the result; the test below
  // declares it before the ViewerSources, so it is destroyed after it.
  MediaReuse reuse() {
    MediaReuse r;
    r.bestDisplay = [this](const QString& id) -> std::optional<MediaDisplaySource> {
      if (originals.contains(id)) return originals.value(id);
      return std::nullopt;
    };
    r.pendingDisplay = [this](const QString& id) -> std::optional<engine::Future<std::optional<MediaDisplaySource>>> {
      ++pendingAsked;
      return engine::makeReadyFuture(std::optional<MediaDisplaySource>(
          MediaDisplaySource{QByteArray(3 * 1024 * 1024, char(id.size())), MediaSourceKind::preview, std::nullopt}));
    };
    r.offerDisplay = [this](const QString& id, const MediaDisplaySource&) { given.push_back(id); };
    return r;
  }
};

TEST(ViewerWindows, OriginalsAndDisplaysStayInTheKeepWindow) {
  ViewerItems items(numberedItems(30), std::nullopt, {});
  Lender lender;
  for (int i = 0; i < 30; ++i)
    lender.originals.insert(QStringLiteral("item%1").arg(i, 4, 10, QChar('0')),
                            {QByteArray("o"), MediaSourceKind::original, std::nullopt});
  ViewerSources sources(nullptr, lender.reuse(), items);
  sources.setIndexes(10, 10);
  for (int i = 8; i <= 12; ++i)
    EXPECT_EQ(await(sources.original(QStringLiteral("item%1").arg(i, 4, 10, QChar('0')))), "o");
  EXPECT_EQ(sources.heldOriginals().size(), 5);
  sources.setIndexes(11, 10);
  // Two pages either side of 11 is 9 to 13: item0008 falls out, and item0013 is absent only
  // because it was not asked for.
  sources.evict();
  EXPECT_EQ(idSet(sources.heldOriginals()), (QSet<QString>{"item0009", "item0010", "item0011", "item0012"}));

  // Previews: three of 3 MiB in the window exceed 8 MiB; the oldest goes.
  lender.originals.clear();
  // With the lender's originals gone, bestDisplay has no answer and the bytes come from
  // pendingDisplay.
  for (const char* id : {"item0010", "item0011", "item0012"}) await(sources.display(QString::fromLatin1(id)));
  EXPECT_EQ(sources.displayIds(), (QList<QString>{"item0011", "item0012"}));
  EXPECT_EQ(sources.displayBytes(), 6 * 1024 * 1024);
  // A display two pages behind leaves at the next page forward.
  sources.setIndexes(14, 14);
  // Around 14 the window is 12 to 16, so item0012 just stays, item0011 goes, and 6 MiB become 3.
  sources.evict();
  EXPECT_TRUE(sources.displayIds().contains("item0012"));
  EXPECT_FALSE(sources.displayIds().contains("item0011"));
  EXPECT_EQ(sources.displayBytes(), 3 * 1024 * 1024);

  // Closed: everything goes and nothing more is handed out.
  sources.close();
  EXPECT_TRUE(sources.heldOriginals().isEmpty());
  EXPECT_TRUE(sources.displayIds().isEmpty());
  EXPECT_EQ(sources.displayBytes(), 0);
  // The two calls refuse differently after close(): display() answers with no value, original()
  // fails with ViewerClosedError.
  EXPECT_EQ(await(sources.display(QStringLiteral("item0013"))), std::nullopt);
  EXPECT_THROW(await(sources.original(QStringLiteral("item0013"))), ViewerClosedError);
}

}  // namespace
}  // namespace orlimar
