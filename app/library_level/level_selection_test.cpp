// The selection of a level: clicks, Ctrl-clicks and Shift-click ranges (also
// over pages of the paged timeline), clean-up after reloads, marquee hits and
// the compact id set.
#include "library_level/level_selection.h"

#include "vault/paged_catalog.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

namespace orlimar {
namespace {

using testing::await;
using testing::MemoryCatalogVault;
using testing::numberedItems;

QStringList split(const char* text) { return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts); }

std::optional<QString> opt(const char* id) { return *id ? std::optional(QString::fromLatin1(id)) : std::nullopt; }

// A selection in a given state: the ids selected, the anchor and the focus
// placed by marquee hits (the anchor goes to the first hit, the focus to the last).
struct Fixture {
  LevelSelection selection;
  int changes = 0;
  Fixture(bool files, const char* selected, const char* anchor, const char* focus, bool explicitMode = false)
      : selection(files) {
    if (explicitMode) selection.enterExplicitSelectMode();
    selection.applyMarqueeHits(split(selected), {});
    selection.applyMarqueeHits({QString::fromLatin1(anchor), QString::fromLatin1(focus)}, selection.selected());
    selection.changed = [this] { ++changes; };
  }
};

TEST(LevelSelection, ToggleTable) {
  struct Case {
    bool files;
    bool explicitMode;
    const char* selected;
    const char* anchor;
    const char* focus;
    const char* toggled;
    const char* wantSelected;
    const char* wantAnchor;
    const char* wantFocus;
    bool wantMode;
  };
  const Case cases[] = {
      // Files: anchor and focus follow the toggled item, or the last selected one.
      {true, false, "a", "a", "a", "a", "", "", "", false},
      {true, true, "a", "a", "a", "a", "", "", "", true},
      {true, false, "a b", "a", "b", "c", "a b c", "c", "c", true},
      {true, false, "a b c", "a", "c", "c", "a b", "b", "b", true},
      // Photos: the anchor moves to the toggled item even when deselected; the focus stays.
      {false, false, "a b", "a", "b", "b", "a", "b", "b", true},
      {false, false, "a", "a", "a", "c", "a c", "c", "a", true},
      {false, false, "a", "a", "a", "a", "", "a", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.files ? "files " : "photos ") + c.selected + " toggle " + c.toggled);
    Fixture f(c.files, c.selected, c.anchor, c.focus, c.explicitMode);
    ASSERT_EQ(f.selection.anchorId(), opt(c.anchor));
    ASSERT_EQ(f.selection.focusId(), opt(c.focus));
    const int gen = f.selection.selectionGen();
    f.selection.toggleWithAnchor(QString::fromLatin1(c.toggled));
    EXPECT_EQ(f.selection.selected().toList(), split(c.wantSelected));
    EXPECT_EQ(f.selection.anchorId(), opt(c.wantAnchor));
    EXPECT_EQ(f.selection.focusId(), opt(c.wantFocus));
    EXPECT_EQ(f.selection.selectMode(), c.wantMode);
    EXPECT_GT(f.selection.selectionGen(), gen);
    EXPECT_EQ(f.changes, 1);
  }
}

TEST(LevelSelection, ClickThenShiftClickRangeInListOrder) {
  const QStringList shown = split("a b c d e f");
  LevelSelection selection(true);
  selection.selectOne(QStringLiteral("e"));
  EXPECT_TRUE(selection.selectMode());
  EXPECT_EQ(selection.anchorId(), QStringLiteral("e"));
  // Both directions select the same items, in list order; anchor and focus stay.
  for (const auto& [from, to] : {std::pair("e", "b"), std::pair("b", "e")}) {
    EXPECT_TRUE(selection.selectRange(QString::fromLatin1(from), QString::fromLatin1(to), shown));
    EXPECT_EQ(selection.selected().toList(), split("b c d e"));
    EXPECT_EQ(selection.anchorId(), QStringLiteral("e"));
  }
  // An id no longer shown changes nothing.
  EXPECT_FALSE(selection.selectRange(QStringLiteral("a"), QStringLiteral("gone"), shown));
  EXPECT_EQ(selection.selected().toList(), split("b c d e"));
}

struct PagedFixture {
  std::shared_ptr<MemoryCatalogVault> vault = std::make_shared<MemoryCatalogVault>();
  std::unique_ptr<PagedCatalogQuery> query;
  explicit PagedFixture(int count) {
    vault->items = numberedItems(count);
    query = std::make_unique<PagedCatalogQuery>(vault, true, 0, false);
    await(query->open());
  }
  static QString id(int i) { return QStringLiteral("item%1").arg(i, 4, 10, QLatin1Char('0')); }
  static QStringList ids(int from, int to) {
    QStringList out;
    for (int i = from; i <= to; ++i) out << id(i);
    return out;
  }
};

TEST(LevelSelection, ShiftClickRangeAcrossPagesOfTheTimeline) {
  PagedFixture paged(700);
  LevelSelection selection(false);
  const auto owns = [&selection](int intent) { return intent == selection.selectionGen(); };
  selection.selectOne(PagedFixture::id(600));
  // Reverse order across three pages: the same items, in timeline order.
  EXPECT_TRUE(await(selection.selectRange(*paged.query, PagedFixture::id(600), PagedFixture::id(100), owns)));
  EXPECT_EQ(selection.selected().toList(), PagedFixture::ids(100, 600));
  EXPECT_EQ(selection.anchorId(), PagedFixture::id(600));

  // An id the query does not hold changes nothing.
  EXPECT_FALSE(await(selection.selectRange(*paged.query, PagedFixture::id(1), QStringLiteral("missing"), owns)));
  EXPECT_EQ(selection.selected().size(), 501);

  // A newer action while pages load: the range ends without writing.
  PagedFixture held(700);
  held.vault->holdPages = true;
  auto stale = selection.selectRange(*held.query, PagedFixture::id(0), PagedFixture::id(690), owns);
  selection.toggleWithAnchor(PagedFixture::id(5));
  held.vault->holdPages = false;
  held.vault->releaseHeld();
  EXPECT_FALSE(await(stale));
  EXPECT_EQ(selection.selected().size(), 502);
  EXPECT_TRUE(selection.selected().contains(PagedFixture::id(5)));
}

TEST(LevelSelection, SelectAllOfTheTimelineShowsProgressThenEndsTheWait) {
  PagedFixture paged(1000);
  LevelSelection selection(false);
  std::vector<double> progress;
  selection.changed = [&] {
    if (selection.selectionWait() && selection.selectionWait()->progress)
      progress.push_back(*selection.selectionWait()->progress);
  };
  const auto owns = [&selection](int intent) { return intent == selection.selectionGen(); };
  EXPECT_TRUE(await(selection.selectAll(*paged.query, owns)));
  EXPECT_EQ(selection.selected().toList(), PagedFixture::ids(0, 999));
  EXPECT_TRUE(selection.selectMode());
  EXPECT_FALSE(selection.selectionWait());
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);

  // The level loses the work while pages load (its query changed, say):
  // nothing is selected and the wait indicator goes.
  PagedFixture held(1000);
  held.vault->holdPages = true;
  bool owned = true;
  auto lost = selection.selectAll(*held.query, [&owned](int) { return owned; });
  EXPECT_TRUE(selection.selectionWait());
  owned = false;
  held.vault->holdPages = false;
  held.vault->releaseHeld();
  EXPECT_FALSE(await(lost));
  EXPECT_FALSE(selection.selectionWait());
  EXPECT_TRUE(selection.selected().isEmpty());
}

TEST(LevelSelection, ReloadsKeepFocusAndAnchorOnRemainingItems) {
  struct Case {
    const char* listed;
    const char* wantSelected;
    const char* wantAnchor;
    const char* wantFocus;
    int wantChanges;
  };
  // Selected a b c d, anchor b, focus d.
  const Case cases[] = {
      {"a b c d x", "a b c d", "b", "d", 0},  // everything still there: no update
      {"a b c", "a b c", "b", "c", 1},        // only the focus went: the anchor stays
      {"a c", "a c", "c", "c", 1},            // focus and anchor went: both on the last selected
      {"x", "", "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    Fixture f(true, "a b c d", "b", "d");
    f.selection.retainSelectionIn(split(c.listed));
    EXPECT_EQ(f.selection.selected().toList(), split(c.wantSelected));
    EXPECT_EQ(f.selection.anchorId(), opt(c.wantAnchor));
    EXPECT_EQ(f.selection.focusId(), opt(c.wantFocus));
    EXPECT_EQ(f.changes, c.wantChanges);
    EXPECT_EQ(f.selection.selectMode(), *c.wantSelected != 0);
  }
}

TEST(LevelSelection, MarqueeHitsOverABase) {
  Fixture f(true, "a b", "a", "b");
  const SelectionIdSet base = f.selection.selected();
  f.selection.applyMarqueeHits(split("c b d"), base);
  EXPECT_EQ(f.selection.selected().toList(), split("a b c d"));
  EXPECT_EQ(f.selection.anchorId(), QStringLiteral("c"));
  EXPECT_EQ(f.selection.focusId(), QStringLiteral("d"));
  // Dragging back over nothing leaves exactly the base.
  f.selection.applyMarqueeHits({}, base);
  EXPECT_TRUE(f.selection.selected().sameIds(base));
  EXPECT_EQ(f.selection.anchorId(), QStringLiteral("a"));
  EXPECT_EQ(f.selection.focusId(), QStringLiteral("b"));
  const int changes = f.changes;
  f.selection.applyMarqueeHits({}, base);
  EXPECT_EQ(f.changes, changes);
  // Without a base and without hits: nothing selected, select mode only when explicit.
  f.selection.applyMarqueeHits({}, {});
  EXPECT_TRUE(f.selection.selected().isEmpty());
  EXPECT_FALSE(f.selection.selectMode());
}

TEST(LevelSelection, KeyboardTargets) {
  const std::vector<VaultItem> shown = numberedItems(4);
  const QString a = shown[0].id, c = shown[2].id, d = shown[3].id;
  for (const bool files : {true, false}) {
    SCOPED_TRACE(files ? "files" : "photos");
    LevelSelection selection(files);
    selection.selectOne(c);
    selection.toggleWithAnchor(c);  // nothing selected; Photos keeps the focus on c
    EXPECT_EQ(selection.keyboardTargetIds(), files ? QStringList() : QStringList{c});
    const auto target = selection.focusOrSelected(shown);
    EXPECT_EQ(target ? target->id : QString(), files ? QString() : c);
  }
  // Photos toggles leave the focus where it was, here outside the selection:
  // commands act on the first selected item.
  LevelSelection photos(false);
  photos.selectOne(c);
  photos.toggleWithAnchor(a);
  photos.toggleWithAnchor(d);
  photos.toggleWithAnchor(c);
  EXPECT_EQ(photos.focusId(), c);
  EXPECT_EQ(photos.keyboardTargetIds(), (QStringList{a, d}));
  EXPECT_EQ(photos.focusOrSelected(shown)->id, a);
  EXPECT_FALSE(photos.focusOrSelected({}));
}

TEST(SelectionIdSet, HoldsVaultAndOtherIdsInInsertionOrder) {
  QStringList hex;
  for (int i = 0; i < 2000; ++i)
    hex << QString::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, QLatin1Char('0')) +
               QString::number(quint64(i), 16).rightJustified(16, QLatin1Char('0'));
  const QStringList odd{QStringLiteral("item0001"), QStringLiteral("ABCDEF0123456789ABCDEF0123456789"),
                        QStringLiteral("é-ü")};
  SelectionIdSet set;
  QStringList expected;
  for (int i = 0; i < hex.size(); ++i) {
    EXPECT_TRUE(set.insert(hex[i]));
    expected << hex[i];
    if (i < odd.size()) {
      EXPECT_TRUE(set.insert(odd[i]));
      expected << odd[i];
    }
  }
  EXPECT_FALSE(set.insert(hex[10]));
  EXPECT_EQ(set.toList(), expected);
  // Removing most of them (the first ones too) keeps order, first and last.
  for (int i = 0; i < 1900; ++i) {
    EXPECT_TRUE(set.remove(hex[i]));
    expected.removeOne(hex[i]);
  }
  EXPECT_FALSE(set.remove(hex[0]));
  EXPECT_FALSE(set.contains(hex[0]));
  for (const QString& id : odd) EXPECT_TRUE(set.contains(id));
  EXPECT_TRUE(set.insert(hex[0]));
  expected << hex[0];
  EXPECT_EQ(set.toList(), expected);
  EXPECT_EQ(set.first(), expected.front());
  EXPECT_EQ(set.last(), hex[0]);
  EXPECT_EQ(set.size(), expected.size());

  // 100,000 vault ids stay far below a string per id.
  SelectionIdSet large;
  for (int i = 0; i < 100000; ++i) large.insert(QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')));
  EXPECT_EQ(large.size(), 100000);
  EXPECT_LT(large.bytes(), std::size_t(8) << 20);
}

}  // namespace
}  // namespace orlimar
